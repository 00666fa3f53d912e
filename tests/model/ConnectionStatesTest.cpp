/*
 * Pins the spelling of connection and membership states in both directions. The first test hands
 * each state with its word, and the matching parse function, to the shared helper expectWireWords.
 * The second feeds the parsers words they must turn into no state at all.
 */
#include "core/model/ConnectionStates.h"

#include <gtest/gtest.h>

#include <string_view>

#include "support/WireWords.h"

using namespace velkin::model;
using velkin::testing::expectWireWords;

namespace {

// The words devices read; a state reaching them under another spelling breaks every client.
TEST(ConnectionStatesTest, EachStateHasItsWireWordAndReadsBackFromIt) {
    expectWireWords<ConnectionStatus>({{ConnectionStatus::idle, "idle"},
                                       {ConnectionStatus::connecting, "connecting"},
                                       {ConnectionStatus::reconnecting, "reconnecting"},
                                       {ConnectionStatus::connected, "connected"},
                                       {ConnectionStatus::error, "error"}},
                                      parseConnectionStatus, {});
    expectWireWords<MembershipStatus>({{MembershipStatus::joining, "joining"},
                                       {MembershipStatus::joined, "joined"},
                                       {MembershipStatus::left, "left"},
                                       {MembershipStatus::error, "error"}},
                                      parseMembershipStatus, {});
}

TEST(ConnectionStatesTest, OtherWordsAreNoState) {
    // Matching is exact: a capital letter, a trailing space or an empty word gives nullopt. The
    // two vocabularies stay apart as well, so joined is no connection status and idle is no
    // membership status.
    for (std::string_view word : {"", "Connected", "joined ", "disconnected", "online", "joined"})
        EXPECT_EQ(parseConnectionStatus(word), std::nullopt) << word;
    for (std::string_view word : {"", "Joined", "idle", "connected", "part"})
        EXPECT_EQ(parseMembershipStatus(word), std::nullopt) << word;
}

}  // namespace
