// Lines that arrive together are stored together: one commit, one sync to disk.
//
// Every line is durable before anything reports it: the journal holds its changes and the
// push candidates wait until the group's commit succeeds and is on disk. A line stored on its
// own (no group began), in a write turn as every write of the loop, waits the same way for
// its own commit. The sync may come
// later, from the store's thread (Store::syncInBackground); the groups stored meanwhile do
// not wait for it, and their changes and candidates follow it in order. Lines whose search
// entries the commit could not write are indexed afterwards, on the loop.

#include <utility>

#include "core/push/NotificationDecision.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/service/DirectProfiles.h"
#include "core/service/ChangesOnDisk.h"
#include "core/service/LineGroupQueue.h"
#include "core/service/PushSource.h"
#include "core/service/SearchIndexCatchUp.h"
#include "core/service/WriteTurns.h"
#include "core/store/Store.h"

namespace velkin::service {

bool BouncerService::deliverLineGroup(const std::function<void()>& deliver) {
    WeakAnchor alive = anchor;
    ++lineGroupDepth;
    deliver();
    if (alive.expired()) return false;
    if (--lineGroupDepth > 0) return true;
    // A partner who quit or renamed in every joined channel is read once, not per channel;
    // only the networks whose connections noted changes are read.
    directProfiles->readNoted();
    return true;
}

void BouncerService::queueLineGroup(std::function<std::size_t()> deliver, std::function<void(const Status&)> stored) {
    checkLoop();
    lineGroups->queue(std::move(deliver), std::move(stored));
}

std::optional<Status> BouncerService::storeLineGroup(const std::function<void()>& deliver) {
    checkLoop();
    if (store.groupOpen()) {
        (void)deliverLineGroup(deliver);
        return Status{};
    }
    auto begun = store.tryBeginGroup();
    if (begun && !*begun) return std::nullopt;
    if (!begun) {
        // Busy or failing storage: each line takes its own transaction, as without groups, in
        // the write turn every write of the loop takes. None is free while the store's thread
        // starts its log over (it may have begun since the group's turn ended): the lines
        // wait for it untaken, as a group's do. A line whose own commit fails ends its
        // connection with the storage's sentence, as outside a group.
        if (!store.tryWriteTurn()) return std::nullopt;
        // The runtime's store outlives the service, which a line's report may destroy.
        store::Store& lineStore = store;
        (void)deliverLineGroup(deliver);
        lineStore.endWriteTurn();
        return Status{};
    }
    journal->hold();
    // The runtime's store outlives the service, which a line's report may destroy.
    store::Store& groupStore = store;
    if (!deliverLineGroup(deliver)) return groupStore.commitGroup();

    auto committed = store.commitGroup();
    auto candidates = pushSource->takeHeld();
    if (!committed) {
        journal->discardHeld();
        for (const auto& network : networks) {
            // A private conversation the group opened (or renamed) went with it: the records in
            // memory follow the store again, or the peer's next lines would be stored under an
            // id that no saved record names and that the next start never finds.
            if (auto saved = store.directConversations(network->config.id)) {
                for (auto& conversation : *saved)
                    if (const auto* held = network->directMessages.find(conversation.id))
                        conversation.error = held->error;
                network->directMessages.assign(std::move(*saved));
                pushSource->trackDirect(*network);
                refreshDirectStates(*network);
            }
            // So did an invitation it saved or took away (an INVITE, an own JOIN): devices are
            // shown the inbox the next start finds.
            if (auto inbox = store.channelInvitations(network->config.id)) {
                network->invitations = std::move(*inbox);
                network->state.channelInvitations = network->invitations.items;
            }
        }
        // The held changes are gone, and with them whatever else they told (read states,
        // members, metadata): every device reloads instead of missing them.
        journal->invalidate();
        return Status{committed.error()};
    }
    changesOnDisk->committed(store.commitsWritten(), store.commitsDurable(), std::move(candidates));
    if (store.searchIndexBehind()) searchCatchUp->request();
    return Status{};
}

bool BouncerService::whenChangesOnDisk(std::function<void(const Status& synced)> then) {
    checkLoop();
    // Once the disk lost lines no commit is told on disk again until a restart: the change is
    // told that fault, on a later turn as any answer of the disk's, rather than nothing.
    if (store.linesLost() && store.commitsDurable() < store.commitsWritten()) {
        // Dropped with the service, as its waiters are.
        loop.execute([weak = WeakAnchor(anchor), then = std::move(then), fault = *store.unsyncedFault()] {
            if (!weak.expired()) then(fault);
        });
        return true;
    }
    return changesOnDisk->wait(store.commitsWritten(), store.commitsDurable(), std::move(then));
}

void BouncerService::inWriteTurn(std::function<void()> write) {
    checkLoop();
    writeTurns->run(std::move(write));
}

}  // namespace velkin::service
