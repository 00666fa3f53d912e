// The long poll of devices: the journal's delta turned into the reply a device applies,
// incremental or full.

#include <algorithm>
#include <memory>

#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/service/DirectProfiles.h"
#include "core/service/Typing.h"
#include "core/store/Store.h"

namespace velkin::service {

BouncerService::SyncPoll BouncerService::sync(const std::optional<std::string>& conversationId,
                                              const std::optional<std::string>& cursor) {
    checkLoop();
    // Asked on every poll, parked or not, so the lookups stay wanted while a device looks.
    directProfiles->requestSelected(selectedConversation(conversationId));
    // The journal keys the cursor to the id as the device sent it, even one naming no
    // conversation, so the device's next poll with it still matches.
    auto poll = journal->poll(cursor, conversationId);
    // The reply is built when the journal answers, up to the poll time-out later; the
    // service may be gone by then.
    // A full reply, which lists every read state, waits for their counts, a bounded step per
    // turn; an incremental one takes its states from the journal.
    WeakAnchor weak = anchor;
    auto* eventLoop = &loop;
    auto reply = poll.future.then([weak, conversationId, eventLoop](SyncJournal::Delta delta) -> Future<BouncerSync> {
        auto service = weak.lock();
        if (!service) return makeReadyFuture<BouncerSync>(*eventLoop, APIError::internal());
        auto counted = delta.reset ? (*service)->readStatesCounted() : makeReadyFuture<void>(*eventLoop, Status{});
        if (counted.peek()) return (*service)->onceShownOnDisk((*service)->syncReply(delta, conversationId));
        return counted.then([weak, eventLoop, conversationId, delta = std::move(delta)]() -> Future<BouncerSync> {
            auto service = weak.lock();
            if (!service) return makeReadyFuture<BouncerSync>(*eventLoop, APIError::internal());
            return (*service)->onceShownOnDisk((*service)->syncReply(delta, conversationId));
        });
    });
    return SyncPoll{std::move(poll.id), std::move(reply)};
}

Result<BouncerSync> BouncerService::syncReply(const SyncJournal::Delta& delta,
                                              const std::optional<std::string>& conversationId) {
    checkLoop();
    // Every read of the reply from one snapshot, locked once.
    auto snapshot = store.readSnapshot();
    // Resolved again: the conversation may have gone while the poll waited.
    auto selected = selectedConversation(conversationId);
    BouncerSync reply;
    reply.cursor = delta.cursor;
    reply.conversationId = selected;
    auto policy = TRY(store.historyPolicy());
    reply.historyRevision = std::move(policy.revision);
    if (delta.reset) return fullSyncReply(std::move(reply), selected);

    auto messages = TRY(presented(delta.messages, selected, true));
    // Earlier lines redrawn by the new ones count too: past the limit the device reloads.
    if (messages.size() > SyncJournal::maximumDeltaMessages) return fullSyncReply(std::move(reply), selected);
    reply.messages = std::move(messages);
    if (delta.metadataChanged) {
        reply.networks.emplace();
        for (const auto& network : networks) reply.networks->push_back(network->state);
    }
    if (!delta.readStates.empty()) reply.readStates = delta.readStates;
    if (delta.membersChanged) reply.members = selectedMembers(selected);
    if (delta.metadataChanged || delta.profilesChanged) reply.profiles = directProfiles->selectedProfiles(selected);
    if (selected && (delta.metadataChanged || delta.typingChanged)) reply.typing = typing->selectedTyping(*selected);
    return reply;
}

Future<BouncerSync> BouncerService::onceShownOnDisk(Result<BouncerSync> reply) {
    checkLoop();
    if (!reply || !reply->reset) return makeReadyFuture(loop, std::move(reply));
    auto [promise, answered] = makePromise<BouncerSync>(loop);
    auto held = std::make_shared<BouncerSync>(std::move(*reply));
    const bool waits = whenChangesOnDisk([promise, held](const Status& synced) {
        if (synced)
            promise.resolve(std::move(*held));
        else
            promise.fail(synced.error());
    });
    if (!waits) promise.resolve(std::move(*held));
    return std::move(answered);
}

Result<BouncerSync> BouncerService::fullSyncReply(BouncerSync reply, const std::optional<std::string>& selected) {
    TRY(shownReadsOnDisk());
    reply.reset = true;
    reply.messages.clear();
    if (selected) {
        auto newest = TRY(store.messages(*selected, static_cast<std::int64_t>(SyncJournal::maximumDeltaMessages)));
        reply.messages = TRY(presented(std::move(newest), selected, false));
    }
    reply.networks.emplace();
    for (const auto& network : networks) reply.networks->push_back(network->state);
    reply.readStates = TRY(readStates());
    reply.members = selectedMembers(selected);
    reply.profiles = directProfiles->selectedProfiles(selected);
    if (selected) reply.typing = typing->selectedTyping(*selected);
    return reply;
}

std::optional<channels::ChannelMembersJSON> BouncerService::selectedMembers(
    const std::optional<std::string>& selected) const {
    if (!selected) return std::nullopt;
    auto place = conversationIndex->find(*selected);
    if (!place || place->kind != ConversationKind::channel) return std::nullopt;
    const auto& network = static_cast<const Network&>(*place->network);
    // Written straight from the roster: a channel of many thousand members is neither
    // copied as rows nor built as a JSON value first. The reply takes the list's buffer
    // over as its own, so the buffer keeps room for the rest of the reply.
    constexpr std::size_t replyRoom = 256 * 1024;
    channels::ChannelMembersJSON list;
    platform::json::Writer out(list.text);
    if (network.client && network.client->writeMembers(*selected, out, replyRoom)) return list;
    // A stopped network, or a channel without a membership, has no roster to show.
    return channels::ChannelMembersJSON::of(channels::ChannelMembers::unavailable);
}

}  // namespace velkin::service
