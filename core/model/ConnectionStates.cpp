/*
 * Maps connection and membership states to their wire words and back. One table per enum serves
 * both directions, so a word is spelled once; a new state needs an entry and a larger count there.
 */
#include "core/model/ConnectionStates.h"

#include "core/platform/WireWords.h"

namespace velkin::model {

namespace {

constexpr platform::WireWords<ConnectionStatus, 5> connectionWords{{
    {ConnectionStatus::idle, "idle"},
    {ConnectionStatus::connecting, "connecting"},
    {ConnectionStatus::reconnecting, "reconnecting"},
    {ConnectionStatus::connected, "connected"},
    {ConnectionStatus::error, "error"},
}};

// "left" and "joined" belong to this table alone, but "error" is in both, so a word must go to the
// parser of its own enum.
constexpr platform::WireWords<MembershipStatus, 4> membershipWords{{
    {MembershipStatus::joining, "joining"},
    {MembershipStatus::joined, "joined"},
    {MembershipStatus::left, "left"},
    {MembershipStatus::error, "error"},
}};

}  // namespace

std::string_view wireName(ConnectionStatus status) { return platform::wordOf<connectionWords>(status); }

std::optional<ConnectionStatus> parseConnectionStatus(std::string_view word) {
    return platform::stateOfWord<connectionWords>(word);
}

std::string_view wireName(MembershipStatus status) { return platform::wordOf<membershipWords>(status); }

std::optional<MembershipStatus> parseMembershipStatus(std::string_view word) {
    return platform::stateOfWord<membershipWords>(word);
}

}  // namespace velkin::model
