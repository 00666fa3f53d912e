#pragma once
// Whether an incoming line notifies, decided here and nowhere else. The service asks it for
// every line a connection reports (channel lines, private lines, private notices) and files
// the answer with the stored line; the push engine asks it for each device's rule, and again
// before it posts, since the ignore rules may have changed during the coalescing second.
//
// The decision comes in two moments because a hidden line must not even open a
// conversation: `IncomingSender` first, from who sent the line, then `lineNotification` once
// the conversation the line is filed in is known. Pure functions without state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/IRCCaseMapping.h"
#include "core/model/IRCMessage.h"
#include "core/model/IgnoreRule.h"
#include "core/push/PushCandidate.h"
#include "core/push/PushSettingsRecords.h"

namespace velkin::push {

struct IncomingSender {
    bool own = false;  // ours: sent by us, or our own line relayed back to us
    // Where the sender stands with the network's ignore rules; never read for our own lines.
    std::optional<model::IgnoreAction> ignored;

    static IncomingSender of(bool own, const model::IRCUserIdentity& identity,
                             const std::vector<model::IgnoreRule>& ignoreRules, model::IRCCaseMapping mapping);
    static IncomingSender of(bool own, const model::IRCUserIdentity& identity,
                             const std::optional<std::vector<model::IgnoreRule>>& ignoreRules,
                             model::IRCCaseMapping mapping);
    // "hide" leaves no trace of the line: nothing is stored, nothing notifies.
    bool hidden() const { return ignored == model::IgnoreAction::hide; }
};

struct LineNotification {
    bool highlighted = false;         // stored, shown and pushed as a mention
    bool countsUnread = false;        // counts in the conversation's unread count
    bool countsNotification = false;  // counts in its notification count (and the badge)
    bool offered = false;             // offered to the push engine once stored
};

// Whether a line from this sender in this conversation notifies at all: never our own, a
// silenced (or hidden) sender's, or a line in the network's status conversation.
bool notifies(const IncomingSender& sender, bool statusConversation);

// What a stored incoming line counts and whether it is offered. `mention` is the connection's
// finding that the line names our nickname; the network's highlight words are matched only
// when that could still change the answer.
LineNotification lineNotification(const IncomingSender& sender, bool statusConversation, bool mention,
                                  std::string_view text, const std::optional<std::vector<std::string>>& highlightWords);

// Whether a device wants an offered line, under its rule for the conversation (none: the
// default, which takes private lines and mentions).
bool deviceWants(std::optional<PushPolicy> rule, const PushCandidate& candidate);

}  // namespace velkin::push
