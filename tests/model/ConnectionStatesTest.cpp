#include "core/model/ConnectionStates.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

using namespace velkin::model;

namespace {

template <class State, class Parse>
void expectWords(const std::vector<std::pair<State, std::string_view>>& words, Parse parse) {
    for (const auto& [state, word] : words) {
        EXPECT_EQ(wireName(state), word);
        EXPECT_EQ(parse(word), state) << word;
    }
}

// The words devices read; a state reaching them under another spelling breaks every client.
TEST(ConnectionStatesTest, EachStateHasItsWireWordAndReadsBackFromIt) {
    expectWords<ConnectionStatus>({{ConnectionStatus::idle, "idle"},
                                   {ConnectionStatus::connecting, "connecting"},
                                   {ConnectionStatus::reconnecting, "reconnecting"},
                                   {ConnectionStatus::connected, "connected"},
                                   {ConnectionStatus::error, "error"}},
                                  parseConnectionStatus);
    expectWords<MembershipStatus>({{MembershipStatus::joining, "joining"},
                                   {MembershipStatus::joined, "joined"},
                                   {MembershipStatus::left, "left"},
                                   {MembershipStatus::error, "error"}},
                                  parseMembershipStatus);
}

TEST(ConnectionStatesTest, OtherWordsAreNoState) {
    for (std::string_view word : {"", "Connected", "joined ", "disconnected", "online", "joined"})
        EXPECT_EQ(parseConnectionStatus(word), std::nullopt) << word;
    for (std::string_view word : {"", "Joined", "idle", "connected", "part"})
        EXPECT_EQ(parseMembershipStatus(word), std::nullopt) << word;
}

}  // namespace
