/*
 * Compares names by folding both sides and matching the results, and writes a parsed UUID back in
 * lower case so that ids can be compared as plain text. Malformed ids are refused with a 400, ids
 * that name nothing with a 409.
 */
#include "core/service/ConversationNames.h"

#include "core/platform/Crypto.h"

namespace velkin::service {

bool sameNickname(std::string_view a, std::string_view b, model::IRCCaseMapping mapping) {
    return model::ircFold(a, mapping) == model::ircFold(b, mapping);
}

bool sameSavedChannelName(std::string_view a, std::string_view b) {
    return sameNickname(a, b, model::IRCCaseMapping::ascii);
}

std::optional<std::string> exactUUID(std::string_view text) {
    // The parser takes only the 36-byte form: no braces, no URN prefix, no missing dashes.
    auto uuid = platform::UUID::parse(text);
    if (!uuid) return std::nullopt;
    return uuid->lowercase();
}

// Only the form of the id is checked; whether anything holds it is for the caller to find out.
Result<std::string> exactUUID(std::string_view text, std::string_view refusal) {
    if (auto id = exactUUID(text)) return *id;
    return APIError{400, std::string(refusal)};
}

APIError unknownConversation() {
    return APIError{409, "Unknown conversation. Refresh before using this conversation."};
}

APIError unknownNetwork() { return APIError{409, "Unknown network."}; }

}  // namespace velkin::service
