/*
 * Runs history clean-up as a preview followed by an apply, both on the service's loop. A preview
 * fixes its bounds, is held as a session and counts matching lines in steps spread over loop
 * turns. An apply finds that session by id and caller, claims the remover, stores the retention if
 * it changes, and removes within the same bounds. The session carries the shared state: `started`
 * makes later applies join as waiters, `finished` and `outcome` let them be answered after the
 * end. Callbacks hold the service weakly, so they can outlast it and still fail their promises.
 */
#include <chrono>

#include "core/platform/Crypto.h"
#include "core/service/BatchedHistoryRemover.h"
#include "core/service/PreviewedCleanup.h"
#include "core/store/Store.h"

namespace velkin::service {

namespace {

// Keeps fractions of a second: a time 1500 ms after the epoch gives 1.5.
double unixSeconds(platform::WallTime time) { return std::chrono::duration<double>(time.time_since_epoch()).count(); }

}  // namespace

// Nothing is stored here, so a refusal at any step leaves no held preview behind. Admission comes
// first, before permission and conversation are looked at.
Result<HistoryStoragePreview> BouncerService::PreviewedCleanup::check(const HistoryStoragePreviewRequest& request,
                                                                  bool canManage, platform::WallTime now) {
    TRY(previews.admit(now));
    if (request.changesRetention && !canManage)
        return APIError{403, "Change history retention on the computer running your bouncer."};
    if (request.conversationId) TRY(service.conversationNetwork(*request.conversationId));

    HistoryStoragePreview preview;
    preview.conversationId = request.conversationId;
    preview.retentionDays = request.retentionDays;
    preview.changesRetention = request.changesRetention;
    if (request.retentionDays) {
        // Days are blocks of 24 hours back from `now`, not calendar days: 30 days put the cutoff
        // exactly 720 hours earlier. Without a retention period no cutoff is set, and only the
        // message bound below limits the removal.
        const auto cutoff = now - std::chrono::hours(24) * *request.retentionDays;
        preview.cutoffSeconds = unixSeconds(cutoff);
        preview.cutoff = platform::formatISO8601Seconds(cutoff);
    }
    // Fixes the upper bound once. The count and the later removal both use this id, so the apply
    // does not work from whatever is newest by then.
    preview.throughMessageId = TRY(service.store.historyHighWatermark(request.conversationId));
    return preview;
}

Future<HistoryStoragePreview> BouncerService::PreviewedCleanup::preview(const HistoryStoragePreviewRequest& request,
                                                                    const std::string& principal, bool canManage,
                                                                    platform::WallTime now) {
    service.checkLoop();
    auto checked = check(request, canManage, now);
    if (!checked) return makeReadyFuture<HistoryStoragePreview>(service.loop, std::move(checked.error()));
    HistoryStoragePreview& preview = *checked;
    preview.expires = now + HistoryStoragePreviews::lifetime;
    preview.expiresAt = platform::formatISO8601Seconds(preview.expires);
    preview.previewId = platform::UUID::random().lowercase();
    auto session = std::make_shared<HistoryStoragePreviewSession>();
    // The session takes its own copy, so the id and expiry have to be set before this line, and
    // moving `preview` into an early answer below leaves the held one intact.
    session->preview = preview;
    session->principal = principal;
    // "Forever" removes nothing.
    session->counting = !request.changesRetention || request.retentionDays.has_value();
    // Held while it counts, so that counts under way take their places among the held
    // previews; its id is not known to anyone before the answer.
    previews.hold(session);
    // With nothing to count, the answer is ready at once and `messageCount` stays as it was
    // created.
    if (!session->counting) return makeReadyFuture<HistoryStoragePreview>(service.loop, std::move(preview));

    // What the count needs between turns, after the call itself has returned: the fixed bounds,
    // the progress so far, the held session and the promise to settle.
    struct Counting {
        store::Store::HistoryRemovalFilter filter;
        store::Store::HistoryRemovalCounting counting;
        std::shared_ptr<HistoryStoragePreviewSession> session;
        Promise<HistoryStoragePreview> promise;
    };
    auto [promise, future] = makePromise<HistoryStoragePreview>(service.loop);
    auto counting = std::make_shared<Counting>(Counting{
        {request.conversationId, preview.throughMessageId, preview.cutoffSeconds},
        {},
        std::move(session),
        std::move(promise)});
    // One bounded step per turn: history of millions of lines takes many turns, between
    // which every other event is served.
    auto step = std::make_shared<std::function<void()>>();
    // The step refers to itself only weakly, since a strong reference stored inside it would be a
    // cycle that never frees it. Between turns the queued closure holds the strong one.
    WeakAnchor anchor = service.anchor;
    *step = [anchor, counting, weakStep = std::weak_ptr(step)] {
        auto owner = anchor.lock();
        auto& session = *counting->session;
        if (!owner) {
            counting->promise.fail(APIError{503, "The bouncer is shutting down."});
            return;
        }
        // Three results are possible: an error, false when more history remains to be counted, and
        // true when the count is complete. Progress is kept in `counting->counting`.
        auto done = (*owner)->store.countHistoryRemoval(counting->filter, counting->counting);
        // A count that failed gives up its held preview before the caller hears of it, so bounds
        // without a count are not left to be applied.
        if (!done) {
            (*owner)->cleanup->previews.drop(session.preview.previewId);
            counting->promise.fail(done.error());
            return;
        }
        if (*done) {
            // Updates the held session first and answers from it, so the caller's count and the
            // one kept for the apply are the same.
            session.counting = false;
            session.preview.messageCount = counting->counting.count;
            counting->promise.resolve(session.preview);
            return;
        }
        if (auto again = weakStep.lock()) (*owner)->loop.execute([again] { (*again)(); });
    };
    // The first step runs inside the caller: a small count answers at once.
    (*step)();
    return std::move(future);
}

// Refusals come back at once as the outer error; once the caller is registered as a waiter, every
// later outcome, a failed retention change included, arrives through the future.
Result<Future<HistoryStorageStatus>> BouncerService::PreviewedCleanup::apply(const HistoryStorageApplyRequest& request,
                                                                         const std::string& principal, bool canManage,
                                                                         platform::WallTime now,
                                                                         std::function<Status()> reauthorize) {
    service.checkLoop();
    auto session = previews.find(request.previewId, principal, now);
    // Another caller's preview is refused as if it had expired: its id tells them nothing.
    if (!session) return APIError{409, "This history preview expired. Review the current history before trying again."};
    // Permission is checked again, because the `canManage` given now may differ from the one given
    // with the preview.
    const auto& preview = session->preview;
    if (preview.changesRetention && !canManage)
        return APIError{403, "Change history retention on the computer running your bouncer."};
    if (preview.conversationId) {
        TRY(service.conversationNetwork(*preview.conversationId));
    }

    auto [promise, future] = makePromise<HistoryStorageStatus>(service.loop);
    if (session->started) {
        // Applied again: the one clean-up answers every apply of its preview.
        session->waiters.push_back({std::move(promise), canManage});
        // Once finished, nothing else will come along to settle this waiter. Earlier waiters were
        // already taken off the list, so only the new one is answered.
        if (session->finished) settleWaiters(*session);
        return std::move(future);
    }
    // Has to follow the `started` check, or a repeated apply would collide with the claim of its
    // own clean-up. From here on each ending has to release the claim, through `finish` or
    // directly after a successful removal.
    if (!service.remover->claim()) return APIError{409, "A history cleanup is already running. Try again shortly."};
    session->started = true;
    // Registered before any step that can end the clean-up, because `finish` answers only the
    // waiters already on the list.
    session->waiters.push_back({std::move(promise), canManage});

    if (preview.changesRetention) {
        if (auto set = service.store.setHistoryRetention(preview.retentionDays); !set) {
            finish(*session, set.error());
            return std::move(future);
        }
        // Retention without a cutoff means keeping history forever: the setting is stored and
        // there is nothing to remove.
        if (!preview.cutoffSeconds) {
            finish(*session, {});
            return std::move(future);
        }
    }
    WeakAnchor anchor = service.anchor;
    service.remover
        ->remove(preview.conversationId, preview.throughMessageId, preview.cutoffSeconds, std::move(reauthorize))
        .onSettled([anchor, session](Result<void> removed) {
            auto owner = anchor.lock();
            if (owner) {
                auto& cleanup = *(*owner)->cleanup;
                // A failed removal ends here with its error. After a successful one the claim is
                // released before the wait for the disk, so another clean-up need not wait for
                // that.
                if (!removed) return cleanup.finish(*session, removed.error());
                (*owner)->remover->release();
                return cleanup.concludeOnDisk(session);
            }
            // The service is gone and no report can follow; the callers still hear why.
            for (auto& waiter : session->waiters)
                waiter.promise.fail(APIError{503, "History cleanup paused while the bouncer shuts down."});
        });
    return std::move(future);
}

// Releases the claim before the waiters are answered, so a caller that reacts by starting another
// clean-up does not meet this one's claim.
void BouncerService::PreviewedCleanup::finish(HistoryStoragePreviewSession& session, Status outcome) {
    service.remover->release();
    conclude(session, std::move(outcome));
}

// The outcome is stored before settling because `settleWaiters` reads it, and it stays in the
// session for applies that come later.
void BouncerService::PreviewedCleanup::conclude(HistoryStoragePreviewSession& session, Status outcome) {
    session.finished = true;
    session.outcome = std::move(outcome);
    settleWaiters(session);
}

void BouncerService::PreviewedCleanup::concludeOnDisk(const std::shared_ptr<HistoryStoragePreviewSession>& session) {
    WeakAnchor anchor = service.anchor;
    // A false return is taken as nothing left to wait for, and the session is then concluded
    // directly below. Otherwise the callback concludes it, or registers again after a failed sync
    // that lost no lines.
    const bool waits = service.whenChangesOnDisk([anchor, session](const Status& synced) {
        auto owner = anchor.lock();
        if (!owner) {
            for (auto& waiter : session->waiters)
                waiter.promise.fail(APIError{503, "History cleanup paused while the bouncer shuts down."});
            return;
        }
        auto& self = **owner;
        if (synced) return self.cleanup->conclude(*session, {});
        // The disk lost lines it had accepted: nothing is told on disk again until a restart.
        if (self.store.linesLost()) return self.cleanup->conclude(*session, synced.error());
        // A failed sync (a copy's, the purge's emptying included) leaves unknown whether the
        // batches would survive a power cut, until the store's recovery has copied its log into
        // a synced file and reports them on disk: the removal stands meanwhile, and its answer
        // waits for that report instead of telling of a failure that removed nothing.
        self.cleanup->concludeOnDisk(session);
    });
    if (!waits) conclude(*session, {});
}

void BouncerService::PreviewedCleanup::settleWaiters(HistoryStoragePreviewSession& session) {
    // Takes the list away first, so each waiter is answered once and one added during the loop
    // goes onto a fresh list.
    auto waiters = std::move(session.waiters);
    session.waiters.clear();
    for (auto& waiter : waiters) {
        if (!session.outcome) {
            waiter.promise.fail(session.outcome.error());
            continue;
        }
        // The report is made per waiter, since callers of the same clean-up may differ in
        // `canManage`.
        waiter.promise.settle(service.storageStatus(waiter.canManage));
    }
}

Future<HistoryStoragePreview> BouncerService::previewHistoryStorage(const HistoryStoragePreviewRequest& request,
                                                                    const std::string& principal, bool canManage,
                                                                    platform::WallTime now) {
    return cleanup->preview(request, principal, canManage, now);
}

// `reauthorize` is used only when this call starts a removal; an apply that joins a running or
// finished clean-up relies on the one given first.
Result<Future<HistoryStorageStatus>> BouncerService::applyHistoryStorage(const HistoryStorageApplyRequest& request,
                                                                         const std::string& principal, bool canManage,
                                                                         platform::WallTime now,
                                                                         std::function<Status()> reauthorize) {
    return cleanup->apply(request, principal, canManage, now, std::move(reauthorize));
}

}  // namespace velkin::service
