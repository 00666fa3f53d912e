#include "core/model/ConnectionStates.h"

#include <array>
#include <utility>

namespace velkin::model {

namespace {

// Each state beside its word; the order is the enum's.
constexpr std::array connectionWords{
    std::pair{ConnectionStatus::idle, std::string_view("idle")},
    std::pair{ConnectionStatus::connecting, std::string_view("connecting")},
    std::pair{ConnectionStatus::reconnecting, std::string_view("reconnecting")},
    std::pair{ConnectionStatus::connected, std::string_view("connected")},
    std::pair{ConnectionStatus::error, std::string_view("error")},
};

constexpr std::array membershipWords{
    std::pair{MembershipStatus::joining, std::string_view("joining")},
    std::pair{MembershipStatus::joined, std::string_view("joined")},
    std::pair{MembershipStatus::left, std::string_view("left")},
    std::pair{MembershipStatus::error, std::string_view("error")},
};

constexpr bool inEnumOrder(const auto& words) {
    for (std::size_t i = 0; i < words.size(); ++i)
        if (static_cast<std::size_t>(words[i].first) != i) return false;
    return true;
}
static_assert(inEnumOrder(connectionWords) && inEnumOrder(membershipWords));

template <typename State, std::size_t count>
std::optional<State> stateOfWord(const std::array<std::pair<State, std::string_view>, count>& words, std::string_view word) {
    for (const auto& [state, text] : words)
        if (text == word) return state;
    return std::nullopt;
}

}  // namespace

std::string_view wireName(ConnectionStatus status) { return connectionWords[static_cast<std::size_t>(status)].second; }

std::optional<ConnectionStatus> parseConnectionStatus(std::string_view word) { return stateOfWord(connectionWords, word); }

std::string_view wireName(MembershipStatus status) { return membershipWords[static_cast<std::size_t>(status)].second; }

std::optional<MembershipStatus> parseMembershipStatus(std::string_view word) { return stateOfWord(membershipWords, word); }

}  // namespace velkin::model
