/*
 * Checks what users and devices submit before it is stored or sent: channel and nicknames,
 * identity texts, passwords, connect commands, SASL credentials, endpoints and messages. Each rule
 * is a free function without shared state that stops at the first problem and answers with a 400
 * error and a sentence. Rules returning Status only accept or refuse; those returning Result also
 * hand back the value to use, so callers must take that value rather than their input. For the
 * optional settings, an empty optional means "not set".
 */
#include "core/model/Validation.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/model/ConnectCommand.h"
#include "core/model/IRCMessage.h"
#include "core/model/SASLCredentials.h"
#include "core/model/SendRequest.h"
#include "core/platform/ASCII.h"
#include "core/platform/Crypto.h"
#include "core/platform/Unicode.h"

namespace velkin::model::Validation {

namespace unicode = platform::unicode;

namespace {

// Limits are compared with string sizes, so they count bytes, except the command count: "#"
// followed by 25 two-byte letters is 51 bytes and is refused as a channel.
constexpr std::size_t channelMaximum = 50;
constexpr std::size_t nicknameMaximum = 30;
constexpr std::size_t serverNicknameMaximum = 128;
constexpr std::size_t identMaximum = 30;
constexpr std::size_t realNameMaximum = 200;
constexpr std::size_t displayNameMaximum = 100;
constexpr std::size_t serverPasswordMaximum = 400;
constexpr std::size_t connectCommandCountMaximum = 20;
constexpr std::size_t connectCommandTotalMaximum = 10240;
// One IRC line as typed, its leading slash included.
constexpr std::size_t connectCommandMaximum = IRCMessage::maximumLineBytes + 1;
constexpr std::size_t saslUsernameMaximum = 255;
constexpr std::size_t saslPasswordMaximum = 1024;
constexpr std::size_t hostMaximum = 253;

APIError invalid(const char* sentence) { return APIError{400, sentence}; }


// "[", "\", "]", "^", "_", "`", "{", "|", "}".
bool isNicknamePunctuation(char32_t c) { return (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7D); }

// True for empty text, so callers that need content must test for emptiness first.
template <class Predicate>
bool allScalars(std::string_view text, Predicate predicate) {
    auto scalars = unicode::scalars(text);
    return std::all_of(scalars.begin(), scalars.end(), predicate);
}

// Takes a std::string because inet_pton needs a terminating NUL; it returns 1 only for a
// well-formed address.
bool isIPv6Literal(const std::string& host) {
    in6_addr address{};
    return inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

// Shared by the real name and display name rules, which differ only in limit and wording.
Result<std::optional<std::string>> trimmedText(const std::optional<std::string>& text, std::size_t maximum,
                                               const char* sentence) {
    if (!text) return std::optional<std::string>();
    // Both tests see the text before trimming: a 200-byte real name with one space after it counts
    // 201 bytes and is refused, not shortened.
    if (text->size() > maximum || unicode::containsControl(*text)) return invalid(sentence);
    auto trimmed = unicode::trimWhitespace(*text);
    // Text of nothing but whitespace becomes "not set" instead of an empty name.
    if (trimmed.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(trimmed));
}

}  // namespace

Status channel(std::string_view name) {
    constexpr const char* sentence =
        "Use one channel beginning with # or &, up to 50 bytes, without spaces, commas, or colons.";
    if (name.empty() || (name.front() != '#' && name.front() != '&')) return invalid(sentence);
    // The prefix alone names no channel, so "#" is refused; the prefix also counts towards the
    // maximum.
    if (name.size() < 2 || name.size() > channelMaximum) return invalid(sentence);
    // Every refused scalar is ASCII, and UTF-8 never uses ASCII bytes inside a longer sequence,
    // so a byte test is exact here.
    for (unsigned char byte : name)
        if (byte < 0x21 || byte == ',' || byte == ':' || byte == 0x7F) return invalid(sentence);
    return {};
}

Status nickname(std::string_view nickname) {
    constexpr const char* sentence =
        "Use an IRC nickname of 1–30 ASCII letters, digits, or nickname punctuation; start with a letter or "
        "punctuation.";
    auto scalars = unicode::scalars(nickname);
    // The emptiness test must come first, since front() on an empty sequence is undefined. A digit
    // or hyphen is refused here but allowed later: "1bob" and "-bob" fail, "bob-1" passes.
    if (scalars.empty() || !(platform::ascii::isLetter(scalars.front()) || isNicknamePunctuation(scalars.front())))
        return invalid(sentence);
    if (nickname.size() > nicknameMaximum) return invalid(sentence);
    for (char32_t c : scalars)
        if (!(platform::ascii::isLetter(c) || platform::ascii::isDigit(c) || c == U'-' || isNicknamePunctuation(c))) return invalid(sentence);
    return {};
}

// Looser than the nickname rule: non-ASCII letters and a leading digit pass. What it refuses has a
// meaning in IRC syntax: spaces and commas separate parameters and targets, a colon opens the last
// parameter, and "!" and "@" divide a nick!user@host prefix.
Status serverNickname(std::string_view nickname) {
    constexpr const char* sentence = "Use a nickname up to 128 bytes without spaces, controls, commas, colons, !, or @.";
    if (nickname.empty() || nickname.size() > serverNicknameMaximum) return invalid(sentence);
    bool acceptable = allScalars(nickname, [](char32_t c) {
        return !unicode::isControl(c) && !unicode::isWhitespaceOrLineBreak(c) && c != U',' && c != U':' &&
               c != U'!' && c != U'@';
    });
    if (!acceptable) return invalid(sentence);
    return {};
}

Result<std::optional<std::string>> ident(const std::optional<std::string>& ident) {
    // An empty ident means "not set"; any other is returned unchanged, since it is never trimmed
    // and a space in it is refused.
    if (!ident || ident->empty()) return std::optional<std::string>();
    constexpr const char* sentence = "Use an ident of 1–30 ASCII letters, digits, dots, underscores, or hyphens.";
    if (ident->size() > identMaximum) return invalid(sentence);
    bool acceptable = allScalars(*ident, [](char32_t c) {
        return platform::ascii::isLetter(c) || platform::ascii::isDigit(c) || c == U'.' || c == U'_' || c == U'-';
    });
    if (!acceptable) return invalid(sentence);
    return ident;
}

Result<std::optional<std::string>> realName(const std::optional<std::string>& realName) {
    return trimmedText(realName, realNameMaximum,
                       "Use a real name up to 200 bytes, without control characters or line breaks.");
}

Result<std::optional<std::string>> displayName(const std::optional<std::string>& displayName) {
    return trimmedText(displayName, displayNameMaximum,
                       "Use a display name up to 100 bytes, without control characters or line breaks.");
}

Result<std::optional<std::string>> serverPassword(const std::optional<std::string>& password) {
    // Only a password of zero bytes counts as "not set"; a single space is a password and is kept.
    if (!password || password->empty()) return std::optional<std::string>();
    if (password->size() > serverPasswordMaximum || unicode::containsControl(*password))
        return invalid("Use a server password up to 400 bytes, without control characters or line breaks.");
    // Spaces at the ends may be part of the password; it is sent as given.
    return password;
}

Result<std::optional<std::vector<std::string>>> connectCommands(
    const std::optional<std::vector<std::string>>& commands) {
    if (!commands) return std::optional<std::vector<std::string>>();
    constexpr const char* tooMany = "Save at most 20 connect commands, totaling no more than 10 KiB.";
    if (commands->size() > connectCommandCountMaximum) return invalid(tooMany);
    std::size_t total = 0;
    // Sizes are summed as given, before trimming, so blank entries count towards the total as they
    // do towards the number of commands.
    for (const auto& command : *commands) total += command.size();
    if (total > connectCommandTotalMaximum) return invalid(tooMany);

    std::vector<std::string> accepted;
    for (const auto& command : *commands) {
        // One bad command refuses the whole list. The control test runs before trimming, so a tab
        // at the end of a command is an error, not stray space.
        if (command.size() > connectCommandMaximum || unicode::containsControl(command))
            return invalid("Each connect command must fit one IRC line without control characters or line breaks.");
        auto trimmed = unicode::trim(command, unicode::isSpace);
        // Blank entries are dropped without an error, so the accepted list may be shorter than the
        // one given.
        if (trimmed.empty()) continue;
        // The parser's own sentence speaks of slash commands typed in a conversation; a saved
        // list needs the rule for connect commands instead.
        if (!ConnectCommand::parse(trimmed))
            return invalid(
                "Use one IRC command per line. Join and part need a channel; msg needs a nickname and message. "
                "Conversation-only commands are unavailable here.");
        // Parsing serves only as a test; what is kept is the trimmed text, not the parsed command.
        accepted.push_back(std::move(trimmed));
    }
    // A list that was empty or held only blank entries comes back as "not set", so callers never
    // receive an empty list.
    if (accepted.empty()) return std::optional<std::vector<std::string>>();
    return std::optional<std::vector<std::string>>(std::move(accepted));
}

Status sasl(const SASLCredentials* credentials, bool tls, bool allowInsecureLoopback, std::string_view host) {
    // A null pointer means SASL is not configured, which is fine with or without TLS.
    if (!credentials) return {};
    // PLAIN sends the password in the clear; without TLS only a loopback peer may see it.
    bool loopback = host == "127.0.0.1" || host == "::1";
    // Loopback is judged by the exact text of the host: "localhost" does not qualify, and the two
    // literals qualify only when the caller also allows it.
    if (!tls && !(allowInsecureLoopback && loopback))
        return invalid("SASL PLAIN authentication requires a verified TLS connection.");
    const auto& username = credentials->username;
    const auto& password = credentials->password;
    // NUL is refused because PLAIN uses it to separate the fields (see
    // SASLCredentials::plainChunks); one inside the name would shift where the password starts.
    bool acceptable = !username.empty() && username.size() <= saslUsernameMaximum && !password.empty() &&
                      password.size() <= saslPasswordMaximum && username.find('\0') == std::string::npos &&
                      password.find('\0') == std::string::npos;
    if (!acceptable)
        return invalid(
            "Enter an account name of 1–255 bytes and password of 1–1024 bytes, without NUL characters.");
    return {};
}

Status endpoint(std::string_view host, int port, bool /*tls*/, bool /*allowInsecureLoopback*/) {
    constexpr const char* hostSentence = "Enter a hostname or IP address without a scheme or port.";
    if (host.empty() || host.size() > hostMaximum) return invalid(hostSentence);
    if (host.front() == '-' || host.back() == '-') return invalid(hostSentence);
    // Only ASCII passes, so an internationalised name must come in its encoded form. Brackets fail
    // too: an IPv6 address is written "::1", not "[::1]".
    bool acceptable = std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return platform::ascii::isLetter(c) || platform::ascii::isDigit(c) || c == '.' || c == '-' || c == ':';
    });
    if (!acceptable) return invalid(hostSentence);
    // A colon belongs only in an IPv6 literal; in a name it would smuggle a port in
    // ("irc.example:6697") and the connection would fail to resolve it.
    if (host.find(':') != std::string_view::npos && !isIPv6Literal(std::string(host))) return invalid(hostSentence);
    // The port arrives as an int, so values beyond 16 bits, such as 65536, are caught here rather
    // than wrapping when narrowed.
    if (port < 1 || port > 65535) return invalid("Port must be between 1 and 65535.");
    return {};
}

Status messageText(std::string_view text) {
    // The length 3 is needed: the set starts with NUL, and without it the view would be empty and
    // match nothing. Other control characters, IRC formatting codes among them, pass.
    if (text.empty() || text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
        return invalid("Message must contain text without NUL or line breaks.");
    return {};
}

Result<std::string> message(const SendRequest& request, std::string_view channel) {
    auto clientId = platform::UUID::parse(request.clientId);
    if (!clientId) return invalid("clientId must be a UUID.");
    // Returns the text's error at once, so the size below is worked out only for text that is a
    // single line.
    TRY(messageText(request.text));
    // The line as it will be written, without its line ending: for "#general" the command, channel
    // and separator take 8 + 8 + 2 = 18 bytes before the text.
    std::size_t lineSize = std::strlen("PRIVMSG ") + channel.size() + std::strlen(" :") + request.text.size();
    if (lineSize > IRCMessage::maximumLineBytes)
        return invalid("Message must fit one IRC line (512 bytes including framing), without NUL or line breaks.");
    // Gives back the id in one spelling, so the same UUID sent in upper and lower case compares
    // equal.
    return clientId->lowercase();
}

}  // namespace velkin::model::Validation
