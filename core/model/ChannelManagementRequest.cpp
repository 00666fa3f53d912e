/*
 * Reads a channel action from JSON and holds the text rules for topics, ban masks, channel
 * passwords and JOIN lines. fromJSON fills the fields without applying those rules, so whoever
 * uses a request must call topic, banMask or key for the field concerned. New passwords are judged
 * by key, character by character, while joinLine applies a looser byte test to saved ones.
 */
#include "core/model/ChannelManagementRequest.h"

#include "core/model/IRCMessage.h"
#include "core/platform/JSON.h"
#include "core/platform/Unicode.h"

namespace velkin::model {

namespace unicode = platform::unicode;

namespace {

constexpr std::size_t keyMaximum = 128;
constexpr std::size_t maskMaximum = 200;

// A key byte below "!" or DEL would end or corrupt the line, a comma would start a second key.
bool keyRepresentable(std::string_view key) {
    if (key.empty()) return false;
    // The bytes must be unsigned: as signed values, those of 0x80 and above would be negative,
    // fall below 0x21 and refuse every non-ASCII password.
    for (unsigned char c : key)
        if (c < 0x21 || c == 0x7F || c == ',') return false;
    return true;
}

// A key travels as a JOIN or MODE parameter; a space, comma or colon would split or end it.
bool isKeyScalar(char32_t c) {
    return !unicode::isControl(c) && !unicode::isWhitespaceOrLineBreak(c) && c != U',' && c != U':';
}

// A comma would list two masks and a colon would end the parameters; an IPv6 host is
// refused with it, which a "*!user@*" style mask still covers.
bool isMaskScalar(char32_t c) {
    return !unicode::isControl(c) && !unicode::isWhitespaceOrLineBreak(c) && c != U',' && c != U':';
}

bool maskShaped(std::string_view mask) {
    auto bang = mask.find('!');
    // Each position is tested for 0 and npos so that no part is empty. For "*!user@*", bang is 1,
    // userhost is "user@*" and at is 4; 5 is less than 6, so a host follows.
    if (bang == 0 || bang == std::string_view::npos || mask.find('!', bang + 1) != std::string_view::npos) return false;
    auto userhost = mask.substr(bang + 1);
    auto at = userhost.find('@');
    if (at == 0 || at == std::string_view::npos || userhost.find('@', at + 1) != std::string_view::npos) return false;
    return at + 1 < userhost.size();
}

}  // namespace

Result<ChannelManagementRequest> ChannelManagementRequest::fromJSON(const boost::json::value& value) {
    namespace json = platform::json;
    ChannelManagementRequest request;
    json::Fields fields(value);
    fields.required("networkId", request.networkId)
        .required("conversationId", request.conversationId)
        .required("action", request.action)
        .optional("text", request.text)
        .optional("enabled", request.enabled)
        .optional("limit", request.limit)
        .optional("nickname", request.nickname)
        .optional("mask", request.mask)
        .optional("mode", request.mode);
    return fields.finish(std::move(request));
}

bool ChannelManagementRequest::fitsLine(std::string_view line) { return line.size() <= IRCMessage::maximumLineBytes; }

Status ChannelManagementRequest::topic(std::string_view text, std::string_view channel) {
    // The length 3 is needed because the literal begins with NUL and would otherwise read as an
    // empty set. An empty topic passes, and its line "TOPIC #channel :" clears the topic.
    bool acceptable = text.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos &&
                      fitsLine("TOPIC " + std::string(channel) + " :" + std::string(text));
    if (!acceptable) return APIError{400, "The topic must fit one IRC line without NUL or line breaks."};
    return {};
}

Status ChannelManagementRequest::banMask(std::string_view mask) {
    bool acceptable = mask.size() <= maskMaximum && maskShaped(mask) && mask != "*!*@*";
    if (acceptable)
        for (char32_t c : unicode::scalars(mask))
            if (!isMaskScalar(c)) acceptable = false;
    if (!acceptable) return APIError{400, "Use a specific nick!user@host ban mask, up to 200 bytes, without spaces or controls."};
    return {};
}

Status ChannelManagementRequest::key(std::string_view key) {
    // The limit counts bytes, not characters: 42 three-byte characters make 126 bytes and pass, 43
    // make 129 and fail.
    bool acceptable = !key.empty() && key.size() <= keyMaximum;
    if (acceptable)
        for (char32_t c : unicode::scalars(key))
            if (!isKeyScalar(c)) acceptable = false;
    if (!acceptable)
        return APIError{400, "Use a channel password of 1–128 bytes without spaces, controls, commas, or colons."};
    return {};
}

Result<std::string> ChannelManagementRequest::joinLine(std::string_view channel,
                                                      const std::optional<std::string>& key) {
    std::string line = "JOIN " + std::string(channel);
    // No key and an empty key differ: the first gives a plain JOIN, the second is refused by
    // keyRepresentable.
    if (key) {
        if (!keyRepresentable(*key))
            return APIError{400, "The saved channel password cannot be represented safely on IRC."};
        // The colon marks the last parameter, so a saved password that itself begins with a colon
        // survives: ":x" is sent as "::x" and read back as ":x".
        line += " :" + *key;
    }
    if (line.size() > IRCMessage::maximumLineBytes)
        return APIError{400, "The saved channel password exceeds the IRC line limit."};
    return line;
}

}  // namespace velkin::model
