/*
 * Takes a request target apart in a fixed order: the fragment is cut off first, then the query,
 * and what remains is the path. Each part is checked while still encoded, and decoding follows
 * only when all of them pass, because percentDecode reads two digits after a "%" without looking
 * at the length. The query is split before it is decoded, so escaped separators stay inside names
 * and values. Header lookups scan the list in arrival order and return views into it.
 */
#include "core/api/HTTPRequest.h"
#include "core/platform/ASCII.h"

#include <algorithm>
#include <charconv>

namespace velkin::api {

namespace {

// The -1 for a character that is no hex digit is what isWellFormed tests for; percentDecode relies
// on never meeting it.
int hexValue(char c) {
    if (platform::ascii::isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// RFC 3986 pchar without pct-encoded (checked separately): unreserved, sub-delims, ":", "@".
bool isPathCharacter(char c) {
    if (platform::ascii::isLetter(c) || platform::ascii::isDigit(c)) return true;
    return std::string_view("-._~!$&'()*+,;=:@").find(c) != std::string_view::npos;
}

// Checks one component: every character allowed, every "%" followed by two hex digits.
bool isWellFormed(std::string_view text, std::string_view extra) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 refuses it,
            // while "%41" passes.
            if (i + 2 >= text.size()) return false;
            if (hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) return false;
            i += 2;
            continue;
        }
        if (!isPathCharacter(c) && extra.find(c) == std::string_view::npos) return false;
    }
    return true;
}

// Only called on well-formed text.
std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // "%2F" gives 2 * 16 + 15 = 47, a "/". Any byte can come out, zero included, and the
            // result is not checked as UTF-8.
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// "a=1&&b" gives three items: "a" with "1", an empty name without a value, and "b" without a
// value. A "+" stays a "+".
std::vector<QueryItem> splitQuery(std::string_view query) {
    std::vector<QueryItem> items;
    if (query.empty()) return items;
    std::size_t start = 0;
    while (true) {
        auto end = query.find('&', start);
        auto slice = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Only the first "=" divides an item, so "a=b=c" has the value "b=c", and "a=" has an
        // empty value rather than none.
        auto equals = slice.find('=');
        if (equals == std::string_view::npos)
            items.push_back({percentDecode(slice), std::nullopt});
        else
            items.push_back({percentDecode(slice.substr(0, equals)), percentDecode(slice.substr(equals + 1))});
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return items;
}

APIError invalidURL() { return APIError{400, "Invalid request URL."}; }

}  // namespace

// The views point into `headers` and must not outlive the head or a change to its list.
std::vector<std::string_view> HTTPRequestHead::values(std::string_view name) const {
    std::vector<std::string_view> found;
    for (const auto& [field, value] : headers)
        if (platform::ascii::equalsIgnoringCase(field, name)) found.emplace_back(value);
    return found;
}

std::optional<std::string_view> HTTPRequestHead::first(std::string_view name) const {
    for (const auto& [field, value] : headers)
        if (platform::ascii::equalsIgnoringCase(field, name)) return std::string_view(value);
    return std::nullopt;
}

Result<RequestURL> RequestURL::parse(std::string_view target) {
    // A fragment never reaches a route; it only has to be well formed.
    auto hash = target.find('#');
    // Cut before the search for "?", since a "?" after "#" belongs to the fragment: "/a#b?c" has
    // no query.
    if (hash != std::string_view::npos) {
        if (!isWellFormed(target.substr(hash + 1), "/?")) return invalidURL();
        target = target.substr(0, hash);
    }
    std::string_view query;
    bool hasQuery = false;
    auto question = target.find('?');
    if (question != std::string_view::npos) {
        query = target.substr(question + 1);
        hasQuery = true;
        target = target.substr(0, question);
    }
    // "//" opens an authority (network-path form).
    if (target.starts_with("//")) return invalidURL();
    // A ":" in the first segment is either a scheme (absolute form) or not a URI reference
    // at all (a relative path's first segment may not hold one).
    auto firstSegment = target.substr(0, target.find('/'));
    // "/x:1" passes because its first segment is empty; "x:1/a" does not.
    if (firstSegment.find(':') != std::string_view::npos) return invalidURL();
    if (!isWellFormed(target, "/")) return invalidURL();
    if (hasQuery && !isWellFormed(query, "/?")) return invalidURL();

    RequestURL url;
    url.path = percentDecode(target);
    url.query = std::string(query);
    url.queryItems = splitQuery(query);
    return url;
}

std::optional<std::int64_t> canonicalQueryInteger(std::string_view text) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Printing the value back catches what from_chars lets through, such as "007" and "-0". Empty
    // text and values beyond 64 bits already fail in from_chars.
    if (error != std::errc{} || end != text.data() + text.size() || std::to_string(value) != text)
        return std::nullopt;
    return value;
}

}  // namespace velkin::api
