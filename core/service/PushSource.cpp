/*
 * Supplies push notifications with what they need from the service: candidates for new lines,
 * preview texts and badge numbers. The track methods mirror the service's conversation lists into
 * the running totals, and `badge` answers from those totals after having the store count what is
 * still uncounted, falling back to a direct walk if that fails. `link` wraps these calls in
 * closures that hold the service weakly, so they can be called after it has gone. The methods that
 * check the loop have to be called on it.
 */
#include "core/service/PushSource.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "core/model/IRCFormatting.h"
#include "core/push/NotificationDecision.h"
#include "core/push/PushNotifications.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/service/ChangesOnDisk.h"
#include "core/service/ConversationNames.h"
#include "core/store/Store.h"

namespace velkin::service {

namespace {

// Badges stop at this number, so both ways of counting may end early once they reach it.
constexpr std::int64_t pushBadgeLimit = 9999;
// The literal is split because a hex escape takes in every hex digit that follows; joined up, the
// A and C of ACTION would become part of it.
constexpr std::string_view pushActionPrefix = "\x01" "ACTION ";

// Both ends have to match: "\x01ACTION waves\x01" is an action, while the same text without its
// closing \x01 is shown as plain text.
bool pushIsAction(std::string_view text) {
    return text.size() > pushActionPrefix.size() && text.starts_with(pushActionPrefix) && text.back() == '\x01';
}

}  // namespace

Result<push::PushPreviewContent> BouncerService::PushSource::preview(const push::PushCandidate& candidate) {
    service.checkLoop();
    using push::PushPreviewContent;
    auto found = std::ranges::find_if(service.networks, [&](const auto& n) { return n->config.id == candidate.networkId; });
    if (found == service.networks.end()) return unknownNetwork();
    const auto& network = **found;
    auto owner = service.networkID(candidate.conversationId);
    // The network's own id names its status conversation, which is refused here, as is a
    // conversation that belongs to no network or to another one than the candidate says.
    if (candidate.conversationId == candidate.networkId || !owner || *owner != candidate.networkId)
        return APIError{400, "Choose a saved conversation on this network."};
    auto message = TRY(service.store.messageForInteraction(candidate.conversationId, candidate.messageId));

    auto channel = std::ranges::find(network.config.channels, candidate.conversationId, &model::ChannelConfiguration::id);
    auto sender = PushPreviewContent::clean(message.sender, 160);
    // A sender can be empty once cleaned; the fallback keeps the title and an action's text from
    // starting with nothing.
    if (sender.empty()) sender = "Elvane";
    PushPreviewContent content;
    // Channel messages name both sender and channel; in a private conversation the sender alone is
    // the title. The joined text is cleaned again to keep the whole within 240.
    content.title = channel != network.config.channels.end()
                        ? PushPreviewContent::clean(sender + " in " + channel->name, 240)
                        : PushPreviewContent::clean(sender, 240);
    content.subtitle = PushPreviewContent::clean(network.config.displayName.value_or(network.config.host), 160);
    // An action is unwrapped and put after the sender, so "waves" from nick reads "* nick waves".
    if (pushIsAction(message.text))
        content.body = PushPreviewContent::clean(
            "* " + sender + " " + std::string(model::IRCFormatting::withoutActionWrapper(message.text)), 1000);
    else
        content.body = PushPreviewContent::clean(message.text, 1000);
    // Checked after cleaning, since a message with text can still come out empty.
    if (content.body.empty()) content.body = "New message";
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(service.loop.wallNow().time_since_epoch()).count();
    // Valid for 120 seconds from the loop's present time, not from when the message was sent:
    // built at 1000, it expires at 1120.
    content.expiresAt = seconds + 120;
    return content;
}

Result<std::int64_t> BouncerService::PushSource::badge(const std::set<std::string>& networkIds,
                                               const std::set<std::string>& mutedConversationIds) {
    service.checkLoop();
    // The conversations not counted yet (after a start, or after a failed group) are counted
    // first; their counts reach the totals through the store's observer.
    for (const auto& network : service.networks) {
        const auto& id = network->config.id;
        if (!networkIds.contains(id)) continue;
        const auto* counted = totals.network(id);
        if (!counted || counted->uncounted.empty()) continue;
        // Copied out first because each `readState` below can change the totals through the
        // observer, which would alter the `uncounted` set while it is being walked. Muted
        // conversations are left out: uncounted, they add nothing to the total.
        std::vector<std::string> uncounted;
        for (const auto& scope : counted->uncounted)
            if (!mutedConversationIds.contains(scope)) uncounted.push_back(scope);
        // The state itself is not used; the read is made for its effect on the totals. One failure
        // abandons them for the ordered walk.
        for (const auto& scope : uncounted)
            if (auto state = service.store.readState(scope); !state) return orderedBadge(networkIds, mutedConversationIds);
    }
    // Each network adds its running total less its muted conversations' own counts.
    std::unordered_map<std::string_view, std::int64_t> muted;
    // Only counted conversations have a share, so an uncounted muted one is not subtracted from a
    // total it never entered. The map's keys view strings held in `totals`, which stays unchanged
    // from here to the end.
    for (const auto& conversationId : mutedConversationIds)
        if (auto share = totals.share(conversationId); share && networkIds.contains(*share->networkId))
            muted[*share->networkId] += share->count;
    std::int64_t total = 0;
    for (const auto& id : networkIds) {
        const auto* counted = totals.network(id);
        if (!counted) continue;
        auto mutedShare = muted.find(id);
        // A network with a total of 12, of which 5 belong to muted conversations, adds 7.
        total += counted->total - (mutedShare == muted.end() ? 0 : mutedShare->second);
        if (total >= pushBadgeLimit) return pushBadgeLimit;
    }
    return total;
}

Future<void> BouncerService::PushSource::badgeCounted(const std::set<std::string>& networkIds) {
    service.checkLoop();
    // One network with uncounted conversations is enough to wait for the store's counting;
    // otherwise the future is ready at once. Networks without totals are passed over, as `badge`
    // does.
    for (const auto& id : networkIds)
        if (const auto* counted = totals.network(id); counted && !counted->uncounted.empty())
            return service.readStatesCounted();
    return makeReadyFuture<void>(service.loop, Status{});
}

Result<std::int64_t> BouncerService::PushSource::orderedBadge(const std::set<std::string>& networkIds,
                                                  const std::set<std::string>& mutedConversationIds) {
    // Only after a state failed to count: the conversations in list order, as far as the
    // badge gets before the first that cannot be read, so that a badge full before it is
    // still given and the failure otherwise.
    std::int64_t total = 0;
    // Adds one conversation and tells whether the badge is now full. Muted ones are skipped before
    // the read, so an unreadable muted conversation does not fail the badge.
    auto add = [&](const std::string& scope, bool channel) -> Result<bool> {
        if (mutedConversationIds.contains(scope)) return false;
        auto state = TRY(service.store.readState(scope));
        auto count = channel ? state.notificationMentionCount : state.notificationCount;
        // Adds no more than the room left: at 9990, a count of 50 adds 9 and the total stops at
        // 9999.
        total += std::min(count.value_or(0), pushBadgeLimit - total);
        return total >= pushBadgeLimit;
    };
    for (const auto& network : service.networks) {
        if (!networkIds.contains(network->config.id)) continue;
        for (const auto& channel : network->config.channels) {
            auto full = TRY(add(channel.id, true));
            if (full) return pushBadgeLimit;
        }
        for (const auto& conversation : network->directMessages) {
            auto full = TRY(add(conversation.id, false));
            if (full) return pushBadgeLimit;
        }
    }
    return total;
}

// Each closure locks the anchor for the length of one call. With the service gone, look-ups answer
// as if nothing were known, while calls that return a `Result` fail with 503.
push::PushServiceLink BouncerService::PushSource::link() {
    push::PushServiceLink link;
    WeakAnchor weak = service.anchor;
    link.networkID = [weak](const std::string& conversationId) -> std::optional<std::string> {
        auto self = weak.lock();
        if (!self) return std::nullopt;
        return (*self)->networkID(conversationId);
    };
    // Hands out copies of the ignore rules and the mapping, so the caller holds no reference into
    // the service's network list.
    link.network = [weak](const std::string& networkId) -> std::optional<push::PushServiceLink::Network> {
        auto self = weak.lock();
        if (!self) return std::nullopt;
        for (const auto& network : (*self)->networks)
            if (network->config.id == networkId)
                return push::PushServiceLink::Network{network->config.ignoreRules.value_or(std::vector<model::IgnoreRule>{}),
                                                      network->mapping};
        return std::nullopt;
    };
    link.networkIds = [weak] {
        std::vector<std::string> ids;
        if (auto self = weak.lock())
            for (const auto& network : (*self)->networks) ids.push_back(network->config.id);
        return ids;
    };
    link.notificationIsUnread = [weak](const std::string& conversationId, std::int64_t messageId) -> Result<bool> {
        auto self = weak.lock();
        if (!self) return APIError{503, "Push notifications are unavailable."};
        return (*self)->store.notificationIsUnread(conversationId, messageId);
    };
    link.preview = [weak](const push::PushCandidate& candidate) -> Result<push::PushPreviewContent> {
        auto self = weak.lock();
        if (!self) return APIError{503, "Push notifications are unavailable."};
        return (*self)->pushSource->preview(candidate);
    };
    // Holds the loop by pointer because a future has to be made even without the service; the loop
    // must therefore outlive the link.
    link.badgeCounted = [weak, eventLoop = &service.loop](const std::set<std::string>& networkIds) -> Future<void> {
        auto self = weak.lock();
        if (!self) return makeReadyFuture<void>(*eventLoop, Status{});
        return (*self)->pushSource->badgeCounted(networkIds);
    };
    link.badge = [weak](const std::set<std::string>& networkIds,
                        const std::set<std::string>& muted) -> Result<std::int64_t> {
        auto self = weak.lock();
        if (!self) return APIError{503, "Push notifications are unavailable."};
        return (*self)->pushSource->badge(networkIds, muted);
    };
    return link;
}

// Replaces the network's tracked channels with its present list. Channels no longer on it leave
// the totals, while its private conversations, being of the other kind, are untouched.
void BouncerService::PushSource::trackChannels(const Network& network) {
    std::vector<std::string> scopes;
    scopes.reserve(network.config.channels.size());
    for (const auto& channel : network.config.channels) scopes.push_back(channel.id);
    totals.assign(network.config.id, PushBadgeTotals::Kind::channel, scopes,
                        [&](const std::string& scope) { return service.store.cachedReadState(scope); });
}

// Does the same for private conversations, leaving channels alone.
void BouncerService::PushSource::trackDirect(const Network& network) {
    std::vector<std::string> scopes;
    scopes.reserve(network.directMessages.size());
    for (const auto& conversation : network.directMessages) scopes.push_back(conversation.id);
    totals.assign(network.config.id, PushBadgeTotals::Kind::direct, scopes,
                        [&](const std::string& scope) { return service.store.cachedReadState(scope); });
}

// Adds a single private conversation without going through the whole list; one already tracked for
// this network stays as it is.
void BouncerService::PushSource::trackOpened(const Network& network, const std::string& conversationId) {
    totals.add(network.config.id, conversationId, PushBadgeTotals::Kind::direct,
               service.store.cachedReadState(conversationId));
}

void BouncerService::PushSource::offerLine(const Network& network, const std::string& conversationId,
                                        const model::ChatMessage& message, const push::LineNotification& notification,
                                        const model::IRCUserIdentity& sender) {
    // Without a listener no candidate is built or held, so lines stored before one is set are not
    // offered later.
    if (!listener) return;
    push::PushCandidate candidate{network.config.id, conversationId, message.id, notification.highlighted,
                                  network.directMessages.contains(conversationId), sender};
    // While a group is open the line is not committed yet, so the candidate is kept in `held`
    // instead of being offered.
    if (service.store.groupOpen()) {
        held.push_back(std::move(candidate));
        return;
    }
    // Stored on its own: the commit that returned holds it.
    service.changesOnDisk->offerOnDisk(service.store.commitsWritten(), service.store.commitsDurable(),
                                       {std::move(candidate)});
}

push::PushServiceLink BouncerService::pushLink() { return pushSource->link(); }

void BouncerService::listenForPushCandidates(std::function<void(const push::PushCandidate&)> listener) {
    // Takes over the listener that `offerLine` checks for; until one is set, that method does
    // nothing.
    pushSource->listen(std::move(listener));
}

}  // namespace velkin::service
