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

    // Whether the rule applies to the sender: an account compared in ASCII case, a nickname
    // under the network's mapping, a nick!user@host mask by glob (nick under the mapping,
    // user and host in ASCII case).
    bool matches(const IRCUserIdentity& identity, IRCCaseMapping mapping) const;
    // The action for a sender: "hide" when a matching hide rule exists, else "silence" when any rule matched.
    static std::optional<IgnoreAction> actionFor(const IRCUserIdentity& identity, const std::vector<IgnoreRule>& rules,
                                              IRCCaseMapping mapping);

    bool operator==(const IgnoreRule&) const = default;
};

}  // namespace velkin::model
