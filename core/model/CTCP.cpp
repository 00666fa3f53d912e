/*
 * Turns CTCP text, the part of a PRIVMSG between two U+0001 bytes, into a Request and back.
 * Incoming text passes through request, and the result goes to reply for an automatic answer,
 * which comes back without its U+0001 frame, or to replyDescription for display. An outgoing
 * command passes through query, which runs wire just for its checks, so a caller that wants the
 * line calls wire itself. RateLimit holds the only state that lasts between calls.
 */
#include "core/model/CTCP.h"

#include <algorithm>
#include <vector>

#include "core/model/IRCMessage.h"
#include "core/model/Validation.h"
#include "core/platform/ASCII.h"
#include "core/platform/Time.h"
#include "core/platform/Unicode.h"

namespace velkin::model::CTCP {

namespace unicode = platform::unicode;

namespace {

constexpr std::size_t commandMaximum = 32;
constexpr std::size_t argumentMaximum = 256;
constexpr std::size_t framedMaximum = 400;
constexpr char frame = '\x01';
const std::string versionReply = "VERSION Elvane 0.1.0";
const std::string clientInfoReply = "CLIENTINFO ACTION CLIENTINFO DCC PING TIME VERSION";


// Cuts at spaces into at most three parts; the third keeps the rest of the text as typed.
std::vector<std::string_view> splitQuery(std::string_view text) {
    // The parts are views into text, which must outlive them. Runs of spaces between parts are
    // skipped: "maya  PING  a b" gives "maya", "PING" and "a b".
    std::vector<std::string_view> parts;
    std::size_t position = 0;
    while (parts.size() < 2) {
        position = text.find_first_not_of(' ', position);
        if (position == std::string_view::npos) return parts;
        auto end = text.find(' ', position);
        parts.push_back(text.substr(position, end == std::string_view::npos ? std::string_view::npos : end - position));
        if (end == std::string_view::npos) return parts;
        position = end;
    }
    auto rest = text.find_first_not_of(' ', position);
    if (rest != std::string_view::npos) parts.push_back(text.substr(rest));
    return parts;
}

bool isSpaceOrTab(char32_t c) { return c == U' ' || c == U'\t'; }

}  // namespace

std::optional<Request> request(std::string_view text) {
    // The length test comes first because front and back need a non-empty text; the minimum of two
    // keeps a lone U+0001 from counting as both ends.
    if (text.size() > framedMaximum || text.size() < 2 || text.front() != frame || text.back() != frame)
        return std::nullopt;
    auto inner = text.substr(1, text.size() - 2);
    if (inner.empty() || unicode::containsControl(inner)) return std::nullopt;
    auto space = inner.find(' ');
    auto name = inner.substr(0, space);
    if (name.empty() || !std::all_of(name.begin(), name.end(), platform::ascii::isLetter<char>)) return std::nullopt;
    // Only the first space separates: "PING  7" has the argument " 7", which lets reply echo a
    // token exactly as it came.
    return Request{platform::ascii::uppercased(name), space == std::string_view::npos ? std::string() : std::string(inner.substr(space + 1))};
}

std::optional<std::string> reply(const Request& request, std::chrono::system_clock::time_point now) {
    const auto& command = request.command;
    const bool bare = request.argument.empty();
    if (command == "VERSION" && bare) return versionReply;
    if (command == "CLIENTINFO" && bare) return clientInfoReply;
    if (command == "TIME" && bare) return "TIME " + platform::formatISO8601Seconds(now);
    if (command == "PING") {
        if (bare) return std::string("PING");
        // Up to 393 bytes can follow "PING " inside a 400-byte frame. An argument over the limit
        // gets no reply, since a shortened echo would not match what was sent.
        if (request.argument.size() > argumentMaximum) return std::nullopt;
        return "PING " + request.argument;
    }
    return std::nullopt;
}

std::optional<std::string> replyDescription(const Request& reply, std::optional<std::uint64_t> roundTripMilliseconds) {
    if (reply.command == "ACTION" || reply.command == "DCC") return std::nullopt;
    if (reply.command == "PING" && roundTripMilliseconds)
        return "CTCP PING reply: " + std::to_string(*roundTripMilliseconds) + " ms";
    std::string text = "CTCP " + reply.command + " reply";
    return reply.argument.empty() ? text + "." : text + ": " + reply.argument;
}

bool RateLimit::admit(std::string_view nickname, std::chrono::steady_clock::time_point now) {
    while (!replies.empty() && now - replies.front().second >= window) replies.pop_front();
    // Expired entries are gone by now, so the size is the count within the window. A refusal
    // records nothing, so repeated requests do not lengthen the wait: after a reply at 0 s, the
    // same nickname is refused at 1 s and admitted at 2 s.
    if (replies.size() >= maximumReplies) return false;
    for (const auto& [recorded, at] : replies)
        if (recorded == nickname && now - at < perNickname) return false;
    replies.emplace_back(std::string(nickname), now);
    return true;
}

Result<Query> query(std::string_view arguments) {
    auto parts = splitQuery(arguments);
    if (parts.size() < 2)
        return APIError{400, "Use /ctcp nickname request [arguments], for example /ctcp maya VERSION."};
    if (!std::all_of(parts[1].begin(), parts[1].end(), platform::ascii::isLetter<char>))
        return APIError{400,
                        "Use a CTCP request name containing ASCII letters, such as VERSION, TIME, CLIENTINFO, or PING."};
    Request request{platform::ascii::uppercased(parts[1]), parts.size() > 2 ? unicode::trim(parts[2], isSpaceOrTab) : std::string()};
    Query result{std::string(parts[0]), std::move(request)};
    // The line itself is dropped here; the call makes a query that cannot be sent fail while the
    // command is being read.
    TRY(wire(result.nickname, result.request));
    return result;
}

Result<std::string> wire(std::string_view nickname, const Request& request) {
    TRY(model::Validation::serverNickname(nickname));
    if (nickname.find_first_of("*?") != std::string_view::npos ||
        std::string_view("#&+!$").find(nickname.front()) != std::string_view::npos)
        return APIError{400, "Send CTCP to one nickname, not a channel or wildcard target."};
    const auto& command = request.command;
    // all_of is true for an empty range, hence the separate empty test. Lower case is refused, not
    // folded, so the exact comparisons with ACTION and DCC below catch every spelling that gets
    // this far.
    bool commandValid = !command.empty() && command.size() <= commandMaximum &&
                        std::all_of(command.begin(), command.end(), platform::ascii::isUpper<char>);
    if (!commandValid || request.argument.size() > argumentMaximum || unicode::containsControl(request.argument))
        return APIError{400,
                        "Use a CTCP request of up to 32 ASCII letters and arguments of up to 256 UTF-8 bytes, "
                        "without controls or line breaks."};
    if (command == "ACTION") return APIError{400, "Use /me in a conversation to send an action."};
    if (command == "DCC")
        return APIError{400, "Use Settings → Downloads to manage DCC offers. /ctcp sends informational queries."};
    std::string line = "PRIVMSG " + std::string(nickname) + " :" + frame + command;
    if (!request.argument.empty()) line += ' ' + request.argument;
    line += frame;
    // Without the nickname the line has at most 301 bytes: 8 for "PRIVMSG ", 2 for " :", 2 frame
    // bytes, 32 for the name, a space and 256 for the argument. The nickname uses up the rest.
    if (line.size() > IRCMessage::maximumLineBytes) return APIError{400, "The CTCP query must fit one IRC line."};
    // Separators are read by character: a nickname that begins with a combining mark (or ends
    // with a prepended scalar) fuses with the space beside it, and the line, its echo and the
    // replies would no longer read with the nickname as the target.
    auto parsed = IRCMessage::parse(line);
    if (!parsed || parsed->parameters.size() != 2 || parsed->parameters[0] != nickname)
        return APIError{400, "Use a nickname that does not begin with a combining mark."};
    return line;
}

}  // namespace velkin::model::CTCP
