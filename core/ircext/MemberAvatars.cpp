/*
 * Finds the one e-mail address in a realname and turns it into an avatar reference. The realname
 * is cut into tokens, each token holding an "@" is lowercased and checked against a strict ASCII
 * address form, and the surviving address is hashed. Two different valid addresses cancel each
 * other out. The references also read and write themselves as JSON.
 */
#include "core/ircext/MemberAvatars.h"

#include <algorithm>

#include "core/platform/Crypto.h"
#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"
#include "core/platform/Unicode.h"

namespace velkin::ircext {

namespace json = platform::json;
namespace unicode = platform::unicode;

namespace {

// The longest line body a connection accepts; a longer realname cannot have come from it.
constexpr std::size_t maximumRealnameBytes = 8703;

bool lowerLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Accepts lower-case letters only, so a candidate has to be lowercased before it gets here. Dots
// may separate parts but not lead, trail or repeat: "a.b" passes, "a..b" does not.
bool validLocalPart(std::string_view local) {
    if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.' ||
        local.find("..") != std::string_view::npos)
        return false;
    constexpr std::string_view punctuation = ".#$%&'*+-=?^_`|~";
    return std::ranges::all_of(
        local, [&](char c) { return lowerLetterOrDigit(c) || punctuation.find(c) != std::string_view::npos; });
}

bool validLabel(std::string_view label) {
    return !label.empty() && label.size() <= 63 && lowerLetterOrDigit(label.front()) &&
           lowerLetterOrDigit(label.back()) &&
           std::ranges::all_of(label, [](char c) { return lowerLetterOrDigit(c) || c == '-'; });
}

// Keeps empty pieces, so "a..b" gives "a", "" and "b", and empty text gives one empty piece;
// validLabel then refuses the empty ones. The pieces are views into `text`, which must outlive
// them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        auto end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return pieces;
        start = end + 1;
    }
}

bool validDomain(std::string_view domain) {
    if (domain.size() > 253) return false;
    auto labels = split(domain, '.');
    if (labels.size() < 2 || !std::ranges::all_of(labels, validLabel)) return false;
    auto top = labels.back();
    return top.starts_with("xn--") ||
           (top.size() >= 2 && std::ranges::all_of(top, [](char c) { return c >= 'a' && c <= 'z'; }));
}

bool validEmail(std::string_view address) {
    if (address.size() > 254) return false;
    auto parts = split(address, '@');
    // Exactly two parts means exactly one "@".
    return parts.size() == 2 && validLocalPart(parts[0]) && validDomain(parts[1]);
}

bool separatesTokens(char32_t c) {
    return unicode::isWhitespaceOrLineBreak(c) || std::u32string_view(U"<>()[]\",;:").find(c) != std::u32string_view::npos;
}

// Begins with one empty token, so back() is valid from the first character on. Neighbouring
// separators leave empty tokens, which the caller skips because they hold no "@".
std::vector<std::string> tokens(std::string_view text) {
    std::vector<std::string> result(1);
    for (char32_t c : unicode::scalars(text)) {
        if (separatesTokens(c)) result.emplace_back();
        else unicode::appendUTF8(result.back(), c);
    }
    return result;
}

std::optional<std::string> email(const std::optional<std::string>& realname) {
    // Most realnames hold no address at all, and member lists ask for every member's: that
    // answer comes first, from one quick search.
    if (!realname || realname->find('@') == std::string::npos) return std::nullopt;
    // Checked before splitting, because a line break would otherwise count as an ordinary
    // separator.
    if (realname->size() > maximumRealnameBytes ||
        realname->find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
        return std::nullopt;
    std::optional<std::string> found;
    for (const auto& token : tokens(*realname)) {
        if (token.find('@') == std::string::npos) continue;
        std::string candidate = unicode::lowercase(token);
        while (candidate.ends_with('.')) candidate.pop_back();
        if (!validEmail(candidate)) continue;
        // A realname naming two different addresses says nothing certain about either.
        if (found && *found != candidate) return std::nullopt;
        found = std::move(candidate);
    }
    return found;
}

}  // namespace

void AvatarReference::write(json::Writer& out) const {
    out.beginObject();
    out.key("source");
    out.string(source);
    out.key("id");
    out.string(id);
    out.endObject();
}

Result<AvatarReference> AvatarReference::fromJSON(const boost::json::value& value) {
    auto reader = TRY(json::Reader::of(value));
    auto source = TRY(reader.string("source"));
    auto id = TRY(reader.string("id"));
    return AvatarReference{std::move(source), std::move(id)};
}

std::optional<std::vector<AvatarReference>> MemberAvatars::references(const std::optional<std::string>& realname) {
    auto address = email(realname);
    if (!address) return std::nullopt;
    // The hash covers the lowercased address, so different spellings of its letter case lead to
    // the same id.
    return std::vector<AvatarReference>{{"gravatar", platform::hexLower(platform::sha256(*address))}};
}

}  // namespace velkin::ircext
