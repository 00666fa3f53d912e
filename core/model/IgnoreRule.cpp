/*
 * Converts ignore rules to and from JSON, checks patterns and rule lists, and picks the action for
 * a sender. For a decision, the sender's identity is folded once into a `FoldedIgnoreSubject`;
 * `ruleMatches` then compares a rule with it, folding the pattern byte by byte as it reads.
 * `normalizedPattern` gives a checked pattern in lower case, while `validate` uses it just as a
 * test and leaves the rules unchanged. Matching therefore does not depend on patterns having been
 * normalised. Nicknames follow the network's case mapping, the other parts plain ASCII case.
 */
#include "core/model/IgnoreRule.h"

#include <algorithm>
#include <set>

#include "core/model/Validation.h"
#include "core/platform/ASCII.h"
#include "core/platform/Crypto.h"
#include "core/platform/JSON.h"

namespace velkin::model {

namespace json = platform::json;

std::string_view toString(IgnoreKind kind) {
    switch (kind) {
        case IgnoreKind::account: return "account";
        case IgnoreKind::hostmask: return "hostmask";
        case IgnoreKind::nickname: return "nickname";
    }
    return "nickname";
}

std::optional<IgnoreKind> ignoreKindFromString(std::string_view text) {
    if (text == "account") return IgnoreKind::account;
    if (text == "hostmask") return IgnoreKind::hostmask;
    if (text == "nickname") return IgnoreKind::nickname;
    return std::nullopt;
}

std::string_view toString(IgnoreAction action) {
    switch (action) {
        case IgnoreAction::hide: return "hide";
        case IgnoreAction::silence: return "silence";
    }
    return "hide";
}

std::optional<IgnoreAction> ignoreActionFromString(std::string_view text) {
    if (text == "hide") return IgnoreAction::hide;
    if (text == "silence") return IgnoreAction::silence;
    return std::nullopt;
}

boost::json::value IgnoreRule::toJSON() const {
    boost::json::object object;
    object["id"] = id;
    object["kind"] = toString(kind);
    object["pattern"] = pattern;
    object["action"] = toString(action);
    return object;
}

Result<IgnoreRule> IgnoreRule::fromJSON(const boost::json::value& value) {
    IgnoreRule rule;
    json::Fields fields(value);
    // Checks the shape alone: the id's form, the pattern's rule and duplicates are left to
    // `validate`, so a rule read here can still be refused there.
    fields.required("id", rule.id)
        .required("kind", rule.kind, ignoreKindFromString, "is not one of \"account\", \"hostmask\" or \"nickname\"")
        .required("pattern", rule.pattern)
        .required("action", rule.action, ignoreActionFromString, "is not one of \"hide\" or \"silence\"");
    return fields.finish(std::move(rule));
}

}  // namespace velkin::model

namespace velkin::model {

namespace {

// Views into the mask handed to `ignoreMaskParts`; they hold no text of their own, so that string
// must outlive them.
struct IgnoreMaskParts {
    std::string_view nick;
    std::string_view user;
    std::string_view host;
};

// Exactly one "!" and exactly one "@" after it, with no part empty.
std::optional<IgnoreMaskParts> ignoreMaskParts(std::string_view mask) {
    const auto bang = mask.find('!');
    if (bang == std::string_view::npos || mask.find('!', bang + 1) != std::string_view::npos) return std::nullopt;
    const auto nick = mask.substr(0, bang);
    const auto rest = mask.substr(bang + 1);
    // An "@" before the "!" is refused too: "a@b!c@d" gives no parts, while "*!user@host" gives
    // "*", "user" and "host".
    if (nick.empty() || nick.find('@') != std::string_view::npos) return std::nullopt;
    const auto at = rest.find('@');
    if (at == std::string_view::npos || rest.find('@', at + 1) != std::string_view::npos) return std::nullopt;
    IgnoreMaskParts parts{nick, rest.substr(0, at), rest.substr(at + 1)};
    if (parts.user.empty() || parts.host.empty()) return std::nullopt;
    return parts;
}

bool printableWithoutSpaces(std::string_view text) {
    // Empty text passes, so callers must refuse it by other means. Bytes of 0x80 and up fail
    // whether `char` is signed (they are negative) or unsigned (they exceed 0x7E).
    return std::ranges::all_of(text, [](char c) { return c >= 0x21 && c <= 0x7E; });
}

std::string asciiFolded(std::string_view text) { return ircFold(text, IRCCaseMapping::ascii); }

// One byte folded as `ircFold` folds it: only ASCII bytes change, so folding byte by byte
// is exact and lets a pattern be compared without a folded copy.
char foldedByte(char c, IRCCaseMapping mapping) {
    if (platform::ascii::isUpper(c)) return platform::ascii::toLower(c);
    if (mapping != IRCCaseMapping::ascii) {
        if (c == '[') return '{';
        if (c == '\\') return '|';
        if (c == ']') return '}';
        if (c == '^' && mapping == IRCCaseMapping::rfc1459) return '~';
    }
    return c;
}

bool foldedEqual(std::string_view pattern, std::string_view foldedSubject, IRCCaseMapping mapping) {
    // Folding swaps one byte for one byte, so texts of unequal length cannot match and one counter
    // can index both.
    if (pattern.size() != foldedSubject.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i)
        if (foldedByte(pattern[i], mapping) != foldedSubject[i]) return false;
    return true;
}

// The one glob: each pattern byte passes through `fold` as it is read (the subject comes
// folded already). A literal byte is tried before a star, so a star facing a star in the
// subject is taken as that one byte.
template <class Fold>
bool globBytes(std::string_view pattern, std::string_view subject, Fold fold) {
    std::size_t p = 0;
    std::size_t s = 0;
    // `star` remembers the last star met and `starSubject` the subject position where the text
    // after it is being tried. With "a*c" and "abcbc" the star first covers nothing, then "b"; "c"
    // matches at position 2, but subject is left over, so the star grows through "bc" to "bcb" and
    // the last "c" ends both texts.
    std::optional<std::size_t> star;
    std::size_t starSubject = 0;
    while (s < subject.size()) {
        const char c = p < pattern.size() ? fold(pattern[p]) : '\0';
        if (p < pattern.size() && (c == '?' || c == subject[s])) {
            ++p;
            ++s;
        } else if (p < pattern.size() && c == '*') {
            star = p;
            starSubject = s;
            ++p;
        } else if (!star) {
            return false;
        } else {
            // Gives the last star one more byte and restarts right after it. Earlier stars need no
            // retry, because the last one can absorb whatever they would have.
            s = ++starSubject;
            p = *star + 1;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The subject is used up, so what remains of the pattern must be stars: "ab*" matches "ab",
    // "ab?" does not.
    return p == pattern.size();
}

bool foldedGlob(std::string_view pattern, std::string_view subject, IRCCaseMapping mapping) {
    return globBytes(pattern, subject, [mapping](char c) { return foldedByte(c, mapping); });
}

// The identity folded once, so that a long rule list folds only its patterns.
struct FoldedIgnoreSubject {
    std::string nickname;                 // under the network's mapping
    std::optional<std::string> username;  // the rest in ASCII
    std::optional<std::string> hostname;
    std::optional<std::string> account;

    FoldedIgnoreSubject(const IRCUserIdentity& identity, IRCCaseMapping mapping)
        : nickname(ircFold(identity.nickname, mapping)) {
        if (identity.username) username = asciiFolded(*identity.username);
        if (identity.hostname) hostname = asciiFolded(*identity.hostname);
        // An empty account or "*" stays absent, so no account rule can match a sender who is not
        // logged in.
        if (identity.account && !identity.account->empty() && *identity.account != "*")
            account = asciiFolded(*identity.account);
    }
};

bool ruleMatches(const IgnoreRule& rule, const FoldedIgnoreSubject& subject, IRCCaseMapping mapping) {
    constexpr auto ascii = IRCCaseMapping::ascii;
    switch (rule.kind) {
        case IgnoreKind::account: return subject.account && foldedEqual(rule.pattern, *subject.account, ascii);
        case IgnoreKind::nickname: return foldedEqual(rule.pattern, subject.nickname, mapping);
        case IgnoreKind::hostmask: {
            auto parts = ignoreMaskParts(rule.pattern);
            // Even "*!*@host" fails while the username is unknown, since an absent part is not
            // treated as matching a star.
            if (!parts || !subject.username || !subject.hostname) return false;
            return foldedGlob(parts->nick, subject.nickname, mapping) &&
                   foldedGlob(parts->user, *subject.username, ascii) &&
                   foldedGlob(parts->host, *subject.hostname, ascii);
        }
    }
    return false;
}

}  // namespace

Result<std::string> IgnoreRule::normalizedPattern(std::string_view pattern, IgnoreKind kind) {
    switch (kind) {
        case IgnoreKind::account: {
            constexpr std::string_view forbidden = "*?!@,:";
            if (pattern.empty() || pattern.size() > 64 || !printableWithoutSpaces(pattern) ||
                pattern.find_first_of(forbidden) != std::string_view::npos)
                return APIError{400, "Enter one account name without spaces or wildcards."};
            return asciiFolded(pattern);
        }
        case IgnoreKind::hostmask: {
            auto parts = pattern.size() <= 256 && printableWithoutSpaces(pattern) ? ignoreMaskParts(pattern)
                                                                                 : std::nullopt;
            auto wild = [](std::string_view part) {
                return std::ranges::all_of(part, [](char c) { return c == '*' || c == '?'; });
            };
            // A mask with nothing but wildcards in all three parts is refused: "*!*@*" and
            // "?*!*@*" fail, while "*!*@*.net" passes because its host has literal bytes.
            if (!parts || (wild(parts->nick) && wild(parts->user) && wild(parts->host)))
                return APIError{400, "Enter a hostmask such as *!username@hostname. A mask cannot match everyone."};
            return asciiFolded(pattern);
        }
        case IgnoreKind::nickname:
            TRY(Validation::nickname(pattern));
            // The network's case mapping is not known here, so only ASCII letters are lowered:
            // "Foo[1]" becomes "foo[1]". `ruleMatches` applies the mapping later, which under
            // rfc1459 makes it equal to "foo{1}".
            return asciiFolded(pattern);
    }
    return APIError::internal();
}

Status IgnoreRule::validate(const std::vector<IgnoreRule>& rules) {
    const APIError tooMany{400, "Keep at most 128 unique ignore rules per network."};
    if (rules.size() > maximumRules) return tooMany;
    // The set holds views into `rules`, which stays unchanged meanwhile. Ids are compared byte for
    // byte, so two that differ in letter case count as different.
    std::set<std::string_view> ids;
    for (const auto& rule : rules)
        if (!ids.insert(rule.id).second) return tooMany;
    for (const auto& rule : rules) {
        // The length test holds ids to the 36-character hyphenated form, whatever other spellings
        // the parser may accept.
        if (rule.id.size() != 36 || !platform::UUID::parse(rule.id))
            return APIError{400, "Ignore rules require UUID identifiers."};
        TRY(normalizedPattern(rule.pattern, rule.kind));
    }
    return {};
}

bool IgnoreRule::matches(const IRCUserIdentity& identity, IRCCaseMapping mapping) const {
    return ruleMatches(*this, FoldedIgnoreSubject(identity, mapping), mapping);
}

std::optional<IgnoreAction> IgnoreRule::actionFor(const IRCUserIdentity& identity, const std::vector<IgnoreRule>& rules,
                                               IRCCaseMapping mapping) {
    if (rules.empty()) return std::nullopt;
    const FoldedIgnoreSubject subject(identity, mapping);
    std::optional<IgnoreAction> found;
    for (const auto& rule : rules) {
        if (!ruleMatches(rule, subject, mapping)) continue;
        // A matching hide rule settles the answer wherever it stands in the list. A silence is
        // just remembered, because a later hide must still win: silence then hide, both matching,
        // gives hide.
        if (rule.action == IgnoreAction::hide) return IgnoreAction::hide;
        found = IgnoreAction::silence;
    }
    return found;
}

std::optional<IgnoreAction> IgnoreRule::actionFor(const IRCUserIdentity& identity,
                                               const std::optional<std::vector<IgnoreRule>>& rules,
                                               IRCCaseMapping mapping) {
    if (!rules) return std::nullopt;
    return actionFor(identity, *rules, mapping);
}

bool IgnoreRule::glob(std::string_view pattern, std::string_view subject) {
    // No folding here: "A*" does not match "abc", so callers that ignore case must fold both texts
    // first.
    return globBytes(pattern, subject, [](char c) { return c; });
}

}  // namespace velkin::model
