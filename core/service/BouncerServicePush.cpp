// What the push engine asks of the service: the readable preview of a stored line and the
// badge number, both read-only.

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "core/model/IRCFormatting.h"
#include "core/push/PushNotifications.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/service/PushBadgeTotals.h"
#include "core/store/Store.h"

namespace velkin::service {

namespace {

constexpr std::int64_t pushBadgeLimit = 9999;
// The literal is split because a hex escape takes every hex digit that follows: joined up, the A
// and C of ACTION would become part of the character code.
constexpr std::string_view pushActionPrefix = "\x01" "ACTION ";

// The prefix is 8 characters long, so a match needs at least 9, the last being the closing control
// character. The size test comes first and keeps `back()` from an empty text.
bool pushIsAction(std::string_view text) {
    return text.size() > pushActionPrefix.size() && text.starts_with(pushActionPrefix) && text.back() == '\x01';
}

}  // namespace

Result<push::PushPreviewContent> BouncerService::pushPreview(const push::PushCandidate& candidate) {
    checkLoop();
    using push::PushPreviewContent;
    auto found = std::ranges::find_if(networks, [&](const auto& n) { return n->config.id == candidate.networkId; });
    if (found == networks.end()) return APIError{409, "Unknown network."};
    const auto& network = **found;
    auto owner = networkID(candidate.conversationId);
    // The network's own id is refused as well as a conversation of another network, so status
    // lines get no preview.
    if (candidate.conversationId == candidate.networkId || !owner || *owner != candidate.networkId)
        return APIError{400, "Choose a saved conversation on this network."};
    auto message = TRY(store.messageForInteraction(candidate.conversationId, candidate.messageId));

    auto channel = std::ranges::find(network.config.channels, candidate.conversationId, &model::ChannelConfiguration::id);
    auto sender = PushPreviewContent::clean(message.sender, 160);
    if (sender.empty()) sender = "Elvane";
    PushPreviewContent content;
    // A channel line is titled like `ana in #tea`, a private one just `ana`. The channel is looked
    // up by id, and anything not found among the channels is titled as private.
    content.title = channel != network.config.channels.end()
                        ? PushPreviewContent::clean(sender + " in " + channel->name, 240)
                        : PushPreviewContent::clean(sender, 240);
    content.subtitle = PushPreviewContent::clean(network.config.displayName.value_or(network.config.host), 160);
    if (pushIsAction(message.text))
        content.body = PushPreviewContent::clean(
            "* " + sender + " " + std::string(model::IRCFormatting::withoutActionWrapper(message.text)), 1000);
    else
        content.body = PushPreviewContent::clean(message.text, 1000);
    // A text that cleans down to nothing still needs something to show.
    if (content.body.empty()) content.body = "New message";
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(loop.wallNow().time_since_epoch()).count();
    // Whole seconds since the epoch, with the fraction cut off: at 1000.9 the preview expires at
    // 1120.
    content.expiresAt = seconds + 120;
    return content;
}

// Works from running totals and reads the store only for conversations not counted yet. The result
// is at most 9999.
Result<std::int64_t> BouncerService::pushBadge(const std::set<std::string>& networkIds,
                                               const std::set<std::string>& mutedConversationIds) {
    checkLoop();
    // The conversations not counted yet (after a start, or after a failed group) are counted
    // first; their counts reach the totals through the store's observer.
    for (const auto& network : networks) {
        const auto& id = network->config.id;
        if (!networkIds.contains(id)) continue;
        const auto* totals = badgeTotals->network(id);
        if (!totals || totals->uncounted.empty()) continue;
        // A copy, because each read below can change the totals, and with them the set being
        // walked.
        std::vector<std::string> uncounted;
        for (const auto& scope : totals->uncounted)
            if (!mutedConversationIds.contains(scope)) uncounted.push_back(scope);
        // One unreadable state makes the totals incomplete, so the slower ordered count decides
        // the answer.
        for (const auto& scope : uncounted)
            if (auto state = store.readState(scope); !state) return orderedBadge(networkIds, mutedConversationIds);
    }
    // Each network adds its running total less its muted conversations' own counts.
    std::unordered_map<std::string_view, std::int64_t> muted;
    // Muted conversations of networks that were not asked for are left out. The map's keys are
    // views of ids held elsewhere, so those ids must outlive it.
    for (const auto& conversationId : mutedConversationIds)
        if (auto share = badgeTotals->share(conversationId); share && networkIds.contains(*share->networkId))
            muted[*share->networkId] += share->count;
    std::int64_t total = 0;
    for (const auto& id : networkIds) {
        const auto* totals = badgeTotals->network(id);
        if (!totals) continue;
        auto mutedShare = muted.find(id);
        // A network with a total of 12 whose muted conversations hold 5 adds 7.
        total += totals->total - (mutedShare == muted.end() ? 0 : mutedShare->second);
        // Tested after each network: 9990 and then 20 make 10010, which is returned as 9999.
        if (total >= pushBadgeLimit) return pushBadgeLimit;
    }
    return total;
}

// Lets a caller wait until the counts are in before it asks for the badge. It is ready at once
// when no named network has uncounted conversations; unlike `pushBadge` it does not look at
// muting.
Future<void> BouncerService::pushBadgeCounted(const std::set<std::string>& networkIds) {
    checkLoop();
    for (const auto& id : networkIds)
        if (const auto* totals = badgeTotals->network(id); totals && !totals->uncounted.empty())
            return readStatesCounted();
    return makeReadyFuture<void>(loop, Status{});
}

Result<std::int64_t> BouncerService::orderedBadge(const std::set<std::string>& networkIds,
                                                  const std::set<std::string>& mutedConversationIds) {
    // Only after a state failed to count: the conversations in list order, as far as the
    // badge gets before the first that cannot be read, so that a badge full before it is
    // still given and the failure otherwise.
    std::int64_t total = 0;
    // Adds one conversation and tells whether the badge is full. A muted one is skipped before its
    // state is read, so it cannot fail the count. Channels count mentions, private conversations
    // all their notifications.
    auto add = [&](const std::string& scope, bool channel) -> Result<bool> {
        if (mutedConversationIds.contains(scope)) return false;
        auto state = TRY(store.readState(scope));
        auto count = channel ? state.notificationMentionCount : state.notificationCount;
        // Adds no more than the room left: at 9990 a count of 25 adds 9 and the badge is full.
        total += std::min(count.value_or(0), pushBadgeLimit - total);
        return total >= pushBadgeLimit;
    };
    for (const auto& network : networks) {
        if (!networkIds.contains(network->config.id)) continue;
        for (const auto& channel : network->config.channels) {
            // A failed read ends the count with its error, but only if the badge was not full
            // before: 9999 and then an unreadable state gives 9999, 10 and then the same state
            // gives the error.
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

// Builds the callbacks through which the push engine reaches the service. Each holds only a weak
// anchor and locks it on every call, so the link does not keep the anchor alive. Once the anchor
// is gone, lookups answer with nothing, the id list is empty and the calls that return a result
// fail with 503.
push::PushServiceLink BouncerService::pushLink() {
    push::PushServiceLink link;
    WeakAnchor weak = anchor;
    link.networkID = [weak](const std::string& conversationId) -> std::optional<std::string> {
        auto self = weak.lock();
        if (!self) return std::nullopt;
        return (*self)->networkID(conversationId);
    };
    link.network = [weak](const std::string& networkId) -> std::optional<push::PushServiceLink::Network> {
        auto self = weak.lock();
        if (!self) return std::nullopt;
        // A network without ignore rules is given an empty list, so the engine need not tell the
        // two cases apart.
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
        return (*self)->pushPreview(candidate);
    };
    // The loop is captured on its own because the ready future needs it even when the service
    // cannot be reached, so the loop must outlive this link.
    link.badgeCounted = [weak, eventLoop = &loop](const std::set<std::string>& networkIds) -> Future<void> {
        auto self = weak.lock();
        if (!self) return makeReadyFuture<void>(*eventLoop, Status{});
        return (*self)->pushBadgeCounted(networkIds);
    };
    link.badge = [weak](const std::set<std::string>& networkIds,
                        const std::set<std::string>& muted) -> Result<std::int64_t> {
        auto self = weak.lock();
        if (!self) return APIError{503, "Push notifications are unavailable."};
        return (*self)->pushBadge(networkIds, muted);
    };
    return link;
}

}  // namespace velkin::service
