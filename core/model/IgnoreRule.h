#pragma once
// One ignore rule of a network: which senders it matches (by account, hostmask or
// nickname) and what happens to their lines ("hide" drops them, "silence" keeps them
// without notifying).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/IRCCaseMapping.h"
#include "core/model/IRCMessage.h"
#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"

namespace velkin::model {

enum class IgnoreKind { account, hostmask, nickname };
enum class IgnoreAction { hide, silence };

std::string_view toString(IgnoreKind kind);  // "account", "hostmask", "nickname"
std::optional<IgnoreKind> ignoreKindFromString(std::string_view text);
std::string_view toString(IgnoreAction action);  // "hide", "silence"
std::optional<IgnoreAction> ignoreActionFromString(std::string_view text);

struct IgnoreRule {
    std::string id;  // a UUID
    IgnoreKind kind = IgnoreKind::nickname;
    std::string pattern;
    IgnoreAction action = IgnoreAction::hide;

    // All four keys are required; a kind or action outside the known texts does not read.
    boost::json::value toJSON() const;
    static Result<IgnoreRule> fromJSON(const boost::json::value& value);

    bool operator==(const IgnoreRule&) const = default;

    // At most this many rules, with distinct ids, per network.
    static constexpr std::size_t maximumRules = 128;

    // The stored form of a pattern of this kind (folded in ASCII), or the 400 that says
    // what a valid one looks like.
    static Result<std::string> normalizedPattern(std::string_view pattern, IgnoreKind kind);
    // A whole saved list: its size, unique UUID ids and a valid pattern for each rule.
    static Status validate(const std::vector<IgnoreRule>& rules);
    // Whether this rule applies to a user seen on a line. A pattern that cannot be split
    // never matches.
    bool matches(const IRCUserIdentity& identity, IRCCaseMapping mapping) const;
    // "hide" when a matching rule hides, else "silence" when any rule matches, else none.
    static std::optional<IgnoreAction> actionFor(const IRCUserIdentity& identity,
                                              const std::optional<std::vector<IgnoreRule>>& rules,
                                              IRCCaseMapping mapping);
    static std::optional<IgnoreAction> actionFor(const IRCUserIdentity& identity, const std::vector<IgnoreRule>& rules,
                                              IRCCaseMapping mapping);

    // Byte-wise wildcard match: "?" is one byte, "*" any run. A literal byte is tried before
    // a star, so a star facing a star in the subject is taken as that one byte. Exposed for
    // tests.
    static bool glob(std::string_view pattern, std::string_view subject);
};

}  // namespace velkin::model
