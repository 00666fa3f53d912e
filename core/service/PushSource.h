#pragma once
// What the push engine reads of the service (the readable preview of a stored line, the
// badge number) and what the service offers it (stored incoming lines worth a
// notification). Owned by the service, on its loop; included only by the service's own
// implementation files.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/push/PushCandidate.h"
#include "core/push/PushPreviewContent.h"
#include "core/service/BouncerService.h"
#include "core/service/PushBadgeTotals.h"

namespace velkin::service {

class BouncerService::PushSource {
public:
    explicit PushSource(BouncerService& service) : service(service) {}

    // What the push engine reads of the service, held weakly.
    push::PushServiceLink link();
    // The readable preview of a stored incoming line.
    Result<push::PushPreviewContent> preview(const push::PushCandidate& candidate);
    // Settles once `badge` of these networks counts nothing at once: at once unless read
    // states are still being counted after a start, which it waits for.
    Future<void> badgeCounted(const std::set<std::string>& networkIds);
    // Unread notification counts of the taken networks' conversations that are not muted:
    // a channel's mentions, a private conversation's every line; at most 9999.
    Result<std::int64_t> badge(const std::set<std::string>& networkIds,
                               const std::set<std::string>& mutedConversationIds);

    // Set once by the runtime; unset means nobody listens, and nothing is offered.
    void listen(std::function<void(const push::PushCandidate&)> next) { listener = std::move(next); }
    // Offers a stored incoming line that `push::lineNotification` found worth offering, once
    // its commit is on disk; inside an open line group it is held until the group is
    // committed.
    void offerLine(const Network& network, const std::string& conversationId, const model::ChatMessage& message,
                   const push::LineNotification& notification, const model::IRCUserIdentity& sender);
    // The candidates held by the line group just ended: offered once it committed, dropped
    // with it otherwise.
    std::vector<push::PushCandidate> takeHeld() { return std::exchange(held, {}); }
    void offer(const push::PushCandidate& candidate) {
        if (listener) listener(candidate);
    }

    // The badge's running totals follow the store's cached read states and the networks'
    // conversation lists: these make them track a network's lists again, a private
    // conversation just opened, and forget what leaves.
    void trackChannels(const Network& network);
    void trackDirect(const Network& network);
    void trackOpened(const Network& network, const std::string& conversationId);
    void forgetConversation(const std::string& conversationId) { totals.remove(conversationId); }
    void forgetNetwork(const std::string& networkId) { totals.removeNetwork(networkId); }
    // The store's observer of cached read states.
    void readStateChanged(const std::string& scope, const store::ReadState* after) { totals.changed(scope, after); }

private:
    // The badge counted conversation by conversation, after a read state failed to count.
    Result<std::int64_t> orderedBadge(const std::set<std::string>& networkIds,
                                      const std::set<std::string>& mutedConversationIds);

    BouncerService& service;
    PushBadgeTotals totals;
    std::function<void(const push::PushCandidate&)> listener;
    std::vector<push::PushCandidate> held;
};

}  // namespace velkin::service
