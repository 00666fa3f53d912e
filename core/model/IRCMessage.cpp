/*
 * Splits one IRC line from left to right into tags, source, command and parameters, and cuts a
 * source into nickname, username and hostname. A single position moves through the line:
 * findCharacter gives the end of a section and skipSpaces carries the position over the spaces to
 * the next one. Separator tests rest on isWholeCharacter, which asks ICU whether a neighbouring
 * scalar joins the ASCII byte. The scanning helpers therefore take the whole text with offsets
 * instead of a cut-out piece, so a neighbour just outside a range still counts.
 */
#include "core/model/IRCMessage.h"
#include "core/platform/ASCII.h"

#include <unicode/uchar.h>

namespace velkin::model {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool isASCIIByte(unsigned char c) { return c < 0x80; }

// Decodes the well-formed scalar starting at `at`; anything else reads as U+FFFD, which
// neither extends nor prepends to a grapheme cluster.
char32_t scalarAt(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The lead byte gives the length, and a stray continuation byte counts as length 1 and is
    // refused below. For C3 A9 the length is 2, the mask 0x1F leaves 3, and 3 << 6 | 0x29 is
    // U+00E9. ASCII also ends as U+FFFD, so callers test for it first.
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (length == 1 || lead >= 0xF8 || at + length > text.size()) return U'\uFFFD';
    char32_t scalar = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return U'\uFFFD';
        scalar = (scalar << 6) | (next & 0x3F);
    }
    return scalar > 0x10FFFF ? U'\uFFFD' : scalar;
}

// The scalar that ends just before `at`.
char32_t scalarBefore(std::string_view text, std::size_t at) {
    // Needs `at` above 0. Steps back over at most three continuation bytes, enough for the longest
    // UTF-8 scalar, so malformed input cannot make the walk long.
    std::size_t start = at - 1;
    while (start > 0 && at - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        --start;
    return scalarAt(text, start);
}

bool extendsPrevious(char32_t scalar) {
    const auto kind = u_getIntPropertyValue(static_cast<UChar32>(scalar), UCHAR_GRAPHEME_CLUSTER_BREAK);
    return kind == U_GCB_EXTEND || kind == U_GCB_ZWJ || kind == U_GCB_SPACING_MARK;
}

bool prependsToNext(char32_t scalar) {
    return u_getIntPropertyValue(static_cast<UChar32>(scalar), UCHAR_GRAPHEME_CLUSTER_BREAK) ==
           U_GCB_PREPEND;
}

// Whether the ASCII byte at `at` is a whole character of its own. An ASCII scalar joins a
// grapheme cluster only with a following Extend, ZWJ or SpacingMark scalar or a preceding
// Prepend scalar (CR LF aside, which never reaches the parser).
bool isWholeCharacter(std::string_view text, std::size_t at) {
    // A space followed by U+0301 is an accented character and separates nothing. ASCII neighbours
    // skip the property lookup, which keeps ordinary lines cheap.
    const std::size_t next = at + 1;
    if (next < text.size() && !isASCIIByte(static_cast<unsigned char>(text[next])) &&
        extendsPrevious(scalarAt(text, next)))
        return false;
    if (at > 0 && !isASCIIByte(static_cast<unsigned char>(text[at - 1])) &&
        prependsToNext(scalarBefore(text, at)))
        return false;
    return true;
}

bool isCharacter(std::string_view text, std::size_t at, char c) {
    return at < text.size() && text[at] == c && isWholeCharacter(text, at);
}

// The first whole character `c` in [from, end), or `end`.
std::size_t findCharacter(std::string_view text, char c, std::size_t from, std::size_t end) {
    for (std::size_t i = from; i < end; ++i)
        if (text[i] == c && isWholeCharacter(text, i)) return i;
    // Callers compare the result with `end` to learn that nothing was found, and can also use it
    // directly as the end of the last piece.
    return end;
}

std::size_t skipSpaces(std::string_view text, std::size_t from) {
    while (isCharacter(text, from, ' ')) ++from;
    return from;
}

// Unescapes text[from, end), reading characters in the context of the whole text.
std::string unescapeRange(std::string_view text, std::size_t from, std::size_t end) {
    // One pass, so the result of an escape is never read as the start of another: "\\s" in the
    // input gives a backslash and an "s", not a space. Escapes only shorten the text, so the
    // reservation suffices.
    std::string value;
    value.reserve(end - from);
    std::size_t i = from;
    while (i < end) {
        if (!isCharacter(text, i, '\\')) {
            value += text[i++];
            continue;
        }
        if (++i == end) break;  // a lone "\" at the end is dropped
        const char escaped = text[i];
        const bool whole = isWholeCharacter(text, i);
        if (whole && escaped == ':') value += ';';
        else if (whole && escaped == 's') value += ' ';
        else if (whole && escaped == 'r') value += '\r';
        else if (whole && escaped == 'n') value += '\n';
        else value += escaped;  // any other character stands for itself; its rest follows
        ++i;
    }
    return value;
}

void parseTags(std::string_view line, std::size_t from, std::size_t end,
               std::map<std::string, std::string, std::less<>>& tags) {
    std::size_t item = from;
    while (item < end) {
        const std::size_t itemEnd = findCharacter(line, ';', item, end);
        const std::size_t equals = findCharacter(line, '=', item, itemEnd);
        // An item with an empty key, as in ";;" or "=x", is skipped. A key without "=" gets the
        // empty value, just like "key=", and a repeated key keeps its last value: "a=1;b;a=2"
        // gives a "2" and b "".
        if (equals > item) {
            std::string key(line.substr(item, equals - item));
            tags[std::move(key)] =
                equals < itemEnd ? unescapeRange(line, equals + 1, itemEnd) : std::string();
        }
        item = itemEnd + 1;
    }
}

bool isCommand(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!letter && !(c >= '0' && c <= '9')) return false;
    }
    return true;
}


}  // namespace

std::optional<IRCMessage> IRCMessage::parse(std::string_view line) {
    // The explicit length 3 is needed because the literal begins with NUL and would otherwise be
    // taken as empty.
    if (line.empty() || line.find_first_of(std::string_view("\0\r\n", 3)) != npos)
        return std::nullopt;

    IRCMessage message;
    const std::size_t size = line.size();
    std::size_t pos = 0;

    if (isCharacter(line, 0, '@')) {
        const std::size_t space = findCharacter(line, ' ', 1, size);
        // Here `size` means that no separating space was found, so no command can follow and the
        // line is refused.
        if (space == size) return std::nullopt;
        parseTags(line, 1, space, message.tags);
        pos = skipSpaces(line, space);
    }

    if (isCharacter(line, pos, ':')) {
        const std::size_t space = findCharacter(line, ' ', pos + 1, size);
        if (space == size) return std::nullopt;
        message.prefix = std::string(line.substr(pos + 1, space - pos - 1));
        pos = skipSpaces(line, space);
    }

    // When the line ends after its tags or source, `pos` equals `size`, the command is empty and
    // isCommand refuses it.
    const std::size_t commandEnd = findCharacter(line, ' ', pos, size);
    const std::string_view command = line.substr(pos, commandEnd - pos);
    if (!isCommand(command)) return std::nullopt;
    message.command = platform::ascii::uppercased(command);
    pos = skipSpaces(line, commandEnd);

    while (pos < size) {
        // Tested before each addition, the trailing parameter included: fifteen are accepted, and
        // a sixteenth refuses the whole line instead of being cut off. Spaces after the last
        // parameter do not count.
        if (message.parameters.size() == maximumParameters) return std::nullopt;
        // A byte test, so trailing text may begin with a combining mark without being split at its
        // spaces. The rest is taken as it is, even when empty: "PRIVMSG #a :" has the parameters
        // "#a" and "".
        if (line[pos] == ':') {
            message.parameters.emplace_back(line.substr(pos + 1));
            break;
        }
        const std::size_t end = findCharacter(line, ' ', pos, size);
        message.parameters.emplace_back(line.substr(pos, end - pos));
        pos = skipSpaces(line, end);
    }
    return message;
}

std::optional<std::string> IRCMessage::sender() const {
    if (!prefix) return std::nullopt;
    const std::string_view source = *prefix;
    // A separator that is absent counts as the end of the source, so the smaller position works
    // for "nick!user@host", "nick@host" and a bare server name alike.
    const std::size_t end =
        std::min(findCharacter(source, '!', 0, source.size()), findCharacter(source, '@', 0, source.size()));
    return std::string(source.substr(0, end));
}

std::optional<IRCUserhost> IRCMessage::userhost() const {
    if (!prefix) return std::nullopt;
    const std::string_view source = *prefix;
    const std::size_t bang = findCharacter(source, '!', 0, source.size());
    if (bang == source.size()) return std::nullopt;
    // The search starts after the "!", so an "@" before it is ignored. Only the first one found
    // splits: "n!u@h@x" has the username "u" and the hostname "h@x".
    const std::size_t at = findCharacter(source, '@', bang + 1, source.size());
    if (at == source.size()) return std::nullopt;
    IRCUserhost userhost{std::string(source.substr(bang + 1, at - bang - 1)),
                         std::string(source.substr(at + 1))};
    if (userhost.username.empty() || userhost.hostname.empty()) return std::nullopt;
    return userhost;
}

std::string unescapeTagValue(std::string_view value) { return unescapeRange(value, 0, value.size()); }

}  // namespace velkin::model
