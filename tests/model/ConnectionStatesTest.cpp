#include "core/model/ConnectionStates.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

using namespace velkin::model;

namespace {

// The words devices read; a state reaching them under another spelling breaks every client.
TEST(ConnectionStatesTest, EachStateHasItsWireWordAndReadsBackFromIt) {
    const std::pair<ConnectionStatus, std::string_view> connection[] = {
        {ConnectionStatus::idle, "idle"},
        {ConnectionStatus::connecting, "connecting"},
        {ConnectionStatus::reconnecting, "reconnecting"},
        {ConnectionStatus::connected, "connected"},
        {ConnectionStatus::error, "error"},
    };
    for (const auto& [status, word] : connection) {
        EXPECT_EQ(wireName(status), word);
        EXPECT_EQ(parseConnectionStatus(word), status) << word;
    }
    const std::pair<MembershipStatus, std::string_view> membership[] = {
        {MembershipStatus::joining, "joining"},
        {MembershipStatus::joined, "joined"},
        {MembershipStatus::left, "left"},
        {MembershipStatus::error, "error"},
    };
    for (const auto& [status, word] : membership) {
        EXPECT_EQ(wireName(status), word);
        EXPECT_EQ(parseMembershipStatus(word), status) << word;
    }
}

TEST(ConnectionStatesTest, OtherWordsAreNoState) {
    for (std::string_view word : {"", "Connected", "joined ", "disconnected", "online", "joined\0"}) {
        EXPECT_EQ(parseConnectionStatus(word), std::nullopt) << word;
    }
    EXPECT_EQ(parseMembershipStatus("idle"), std::nullopt);
    EXPECT_EQ(parseMembershipStatus("connected"), std::nullopt);
    EXPECT_EQ(parseConnectionStatus("joined"), std::nullopt);
    EXPECT_EQ(parseConnectionStatus("left"), std::nullopt);
}

}  // namespace
