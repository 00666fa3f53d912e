/*
 * Answers two questions in turn: what an incoming line counts as, and whether one device wants it.
 * An IncomingSender is built first from the ignore rules, and lineNotification combines it with
 * the conversation and the text. deviceWants looks only at the candidate and the device's rule.
 */
#include "core/push/NotificationDecision.h"

#include "core/model/HighlightWords.h"

namespace velkin::push {

IncomingSender IncomingSender::of(bool own, const model::IRCUserIdentity& identity,
                                  const std::vector<model::IgnoreRule>& ignoreRules, model::IRCCaseMapping mapping) {
    // Returns before the rules are read, so a rule that matches our own identity cannot silence or
    // hide our lines.
    if (own) return {.own = true, .ignored = std::nullopt};
    return {.own = false, .ignored = model::IgnoreRule::actionFor(identity, ignoreRules, mapping)};
}

IncomingSender IncomingSender::of(bool own, const model::IRCUserIdentity& identity,
                                  const std::optional<std::vector<model::IgnoreRule>>& ignoreRules,
                                  model::IRCCaseMapping mapping) {
    // Without a rule list nobody counts as ignored, but `own` is still kept.
    if (!ignoreRules) return {.own = own, .ignored = std::nullopt};
    return of(own, identity, *ignoreRules, mapping);
}

bool notifies(const IncomingSender& sender, bool statusConversation) {
    return !sender.own && !sender.ignored && !statusConversation;
}

LineNotification lineNotification(const IncomingSender& sender, bool statusConversation, bool mention,
                                  std::string_view text, const std::optional<std::vector<std::string>>& highlightWords) {
    // Our own lines are never news to us; a silenced sender's still count as unread.
    const bool highlighted = !sender.own && !statusConversation &&
                             (mention || (highlightWords && model::HighlightWords::matches(text, *highlightWords)));
    // A mention from a silenced sender gives highlighted and countsUnread true, countsNotification
    // and offered false.
    return {
        .highlighted = highlighted,
        .countsUnread = !sender.own,
        .countsNotification = !sender.own && !sender.ignored,
        .offered = notifies(sender, statusConversation),
    };
}

bool deviceWants(std::optional<PushPolicy> rule, const PushCandidate& candidate) {
    if (!rule) return candidate.direct || candidate.mention;
    switch (*rule) {
        case PushPolicy::all: return true;
        // Stricter than no rule: a private line without a mention is dropped here.
        case PushPolicy::mentions: return candidate.mention;
        case PushPolicy::muted: return false;
    }
    return false;
}

}  // namespace velkin::push
