#include "core/model/IgnoreRule.h"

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
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    auto id = reader->string("id");
    if (!id) return id.error();
    auto kindText = reader->string("kind");
    if (!kindText) return kindText.error();
    auto kind = ignoreKindFromString(*kindText);
    if (!kind) return json::decodeError("kind", "is not one of \"account\", \"hostmask\" or \"nickname\"");
    auto pattern = reader->string("pattern");
    if (!pattern) return pattern.error();
    auto actionText = reader->string("action");
    if (!actionText) return actionText.error();
    auto action = ignoreActionFromString(*actionText);
    if (!action) return json::decodeError("action", "is not one of \"hide\" or \"silence\"");
    return IgnoreRule{std::move(*id), *kind, std::move(*pattern), *action};
}

namespace {

struct IgnoreMaskParts {
    std::string_view nick, user, host;
};

// Exactly one "!" and one "@" after it, each part non-empty, no "@" in the nick.
std::optional<IgnoreMaskParts> ignoreMaskParts(std::string_view mask) {
    auto bang = mask.find('!');
    if (bang == std::string_view::npos || mask.find('!', bang + 1) != std::string_view::npos) return std::nullopt;
    auto nick = mask.substr(0, bang);
    auto rest = mask.substr(bang + 1);
    auto at = rest.find('@');
    if (at == std::string_view::npos || rest.find('@', at + 1) != std::string_view::npos) return std::nullopt;
    IgnoreMaskParts parts{nick, rest.substr(0, at), rest.substr(at + 1)};
    if (parts.nick.empty() || parts.nick.find('@') != std::string_view::npos || parts.user.empty() ||
        parts.host.empty())
        return std::nullopt;
    return parts;
}

// Byte-wise glob with "*" and "?"; equality is tried before the star.
bool ignoreGlob(std::string_view pattern, std::string_view subject) {
    std::size_t p = 0, s = 0;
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
        } else if (star) {
            s = ++starSubject;
            p = *star + 1;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace

bool IgnoreRule::matches(const IRCUserIdentity& identity, IRCCaseMapping mapping) const {
    switch (kind) {
        case IgnoreKind::account:
            if (!identity.account || identity.account->empty() || *identity.account == "*") return false;
            return ircFold(pattern, IRCCaseMapping::ascii) == ircFold(*identity.account, IRCCaseMapping::ascii);
        case IgnoreKind::nickname:
            return ircFold(pattern, mapping) == ircFold(identity.nickname, mapping);
        case IgnoreKind::hostmask: {
            auto parts = ignoreMaskParts(pattern);
            if (!parts || !identity.username || !identity.hostname) return false;
            return ignoreGlob(ircFold(parts->nick, mapping), ircFold(identity.nickname, mapping)) &&
                   ignoreGlob(ircFold(parts->user, IRCCaseMapping::ascii), ircFold(*identity.username, IRCCaseMapping::ascii)) &&
                   ignoreGlob(ircFold(parts->host, IRCCaseMapping::ascii), ircFold(*identity.hostname, IRCCaseMapping::ascii));
        }
    }
    return false;
}

std::optional<IgnoreAction> IgnoreRule::actionFor(const IRCUserIdentity& identity, const std::vector<IgnoreRule>& rules,
                                               IRCCaseMapping mapping) {
    bool matched = false;
    for (const auto& rule : rules) {
        if (!rule.matches(identity, mapping)) continue;
        if (rule.action == IgnoreAction::hide) return IgnoreAction::hide;
        matched = true;
    }
    if (matched) return IgnoreAction::silence;
    return std::nullopt;
}

}  // namespace velkin::model
