#pragma once
// The states of a network's connection and of a channel membership, as code compares them.
// Devices see each state as its wire word, and only `wireName` spells those words.

#include <optional>
#include <string_view>

namespace velkin::model {

// A network's connection as devices see it. "idle" is a network not connected: disabled,
// stopped, or not yet started.
enum class ConnectionStatus { idle, connecting, reconnecting, connected, error };
std::string_view wireName(ConnectionStatus status);  // "idle", "connecting", "reconnecting", "connected", "error"
std::optional<ConnectionStatus> parseConnectionStatus(std::string_view word);

// A saved channel on its connection: not in the channel, a JOIN in flight, in the channel,
// or refused with a sentence.
enum class MembershipStatus { joining, joined, left, error };
std::string_view wireName(MembershipStatus status);  // "joining", "joined", "left", "error"
std::optional<MembershipStatus> parseMembershipStatus(std::string_view word);

}  // namespace velkin::model
