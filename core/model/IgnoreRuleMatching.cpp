// Matching ignore rules against the users seen on lines.

#include "core/model/IgnoreRule.h"

#include "core/platform/ASCII.h"

namespace velkin::model {

namespace {

// Borrowed views, valid while the mask string they were cut from lives.
struct IgnoreMaskParts {
    std::string_view nick;
    std::string_view user;
    std::string_view host;
};

// Exactly one "!" and one "@" after it, with three non-empty parts; no "@" in the nick.
std::optional<IgnoreMaskParts> ignoreMaskParts(std::string_view mask) {
    const auto bang = mask.find('!');
    if (bang == std::string_view::npos || mask.find('!', bang + 1) != std::string_view::npos) return std::nullopt;
    const std::string_view nick = mask.substr(0, bang);
    const std::string_view rest = mask.substr(bang + 1);
    const auto at = rest.find('@');
    if (at == std::string_view::npos || rest.find('@', at + 1) != std::string_view::npos) return std::nullopt;
    IgnoreMaskParts parts{nick, rest.substr(0, at), rest.substr(at + 1)};
    // Emptiness is tested after the cuts: "!u@h" leaves an empty nick and is refused, as are
    // "n!@h" and "n!u@".
    if (parts.nick.empty() || parts.nick.find('@') != std::string_view::npos || parts.user.empty() ||
        parts.host.empty())
        return std::nullopt;
    return parts;
}

// "*" any run of bytes, "?" one byte; equality is tried before the star.
bool ignoreGlob(std::string_view pattern, std::string_view subject) {
    std::size_t p = 0, s = 0;
    // Position of the last star; a mismatch returns to it instead of failing. For "*b" and "abb",
    // "b" first matches at position 1 with one byte left over, so the star grows to "ab" and "b"
    // then meets the final byte.
    std::optional<std::size_t> star;
    std::size_t starSubject = 0;
    while (s < subject.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == subject[s])) {
            ++p;
            ++s;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p;
            starSubject = s;
            ++p;
        } else if (!star) {
            return false;
        } else {
            // `starSubject` moves forward with each retry and never back, so the loop ends.
            s = ++starSubject;
            p = *star + 1;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace

bool IgnoreRule::matches(const IRCUserIdentity& identity, IRCCaseMapping mapping) const {
    namespace ascii = platform::ascii;
    switch (kind) {
    case IgnoreKind::account:
        // Rejected before comparing, so a rule whose own pattern is empty or "*" cannot match a
        // sender without an account.
        if (!identity.account || identity.account->empty() || *identity.account == "*") return false;
        return ascii::lowercased(pattern) == ascii::lowercased(*identity.account);
    case IgnoreKind::nickname:
        return ircFold(pattern, mapping) == ircFold(identity.nickname, mapping);
    case IgnoreKind::hostmask: {
        auto parts = ignoreMaskParts(pattern);
        if (!parts || !identity.username || !identity.hostname) return false;
        // The mask is split before folding because the nick follows the network's mapping and the
        // rest ASCII case. The folded temporaries live until the whole expression ends, so the
        // views `ignoreGlob` takes stay valid.
        return ignoreGlob(ircFold(parts->nick, mapping), ircFold(identity.nickname, mapping)) &&
               ignoreGlob(ascii::lowercased(parts->user), ascii::lowercased(*identity.username)) &&
               ignoreGlob(ascii::lowercased(parts->host), ascii::lowercased(*identity.hostname));
    }
    }
    return false;
}

std::optional<IgnoreAction> IgnoreRule::actionFor(const IRCUserIdentity& identity,
                                                  const std::optional<std::vector<IgnoreRule>>& rules,
                                                  IRCCaseMapping mapping) {
    if (!rules) return std::nullopt;
    std::optional<IgnoreAction> answer;
    for (const auto& rule : *rules) {
        if (!rule.matches(identity, mapping)) continue;
        // Ends the search at once, because nothing later can outrank a hide; after a silence the
        // search goes on.
        if (rule.action == IgnoreAction::hide) return IgnoreAction::hide;
        answer = IgnoreAction::silence;
    }
    return answer;
}

}  // namespace velkin::model
