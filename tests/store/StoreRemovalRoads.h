#pragma once
// The roads by which the daemon removes history from a store, on a manual loop driven a turn
// at a time: a clean-up or retention pass (service::BatchedHistoryRemover), the erasure of a removed
// conversation (service::RemovedConversationEraser) and the purge each of them ends with
// (service::RemovedTextScrubber). Tests of what a removal leaves in the file drive these rather than
// the store's steps, so that they hold whatever the steps are.
//
// A turn runs one ready handler (a removal's step posts the next one), or else lets the clock
// move a millisecond for the tasks that wait on it (the purge's and the erasure's steps).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "core/platform/AsioLoop.h"
#include "core/platform/Future.h"
#include "core/platform/Loop.h"
#include "core/service/RemovedConversationEraser.h"
#include "core/service/RemovedTextScrubber.h"
#include "core/service/BatchedHistoryRemover.h"
#include "core/service/SyncJournal.h"
#include "core/service/WriteTurns.h"
#include "core/store/Store.h"

namespace velkin::store::testing {

class RemovalRoads {
public:
    // As the daemon's start does, a file that owes a purge gets one.
    explicit RemovalRoads(Store& store) : RemovalRoads(store, nullptr) {}
    // For a store that syncs in the background and tells the roads' copies on `storesLoop`
    // (the loop given to `Store::syncInBackground`), which the roads then run on.
    RemovalRoads(Store& store, platform::Loop& storesLoop) : RemovalRoads(store, &storesLoop) {}
    RemovalRoads(const RemovalRoads&) = delete;
    ~RemovalRoads() { stop(); }

    // A clean stop, as the service's: a removal under way fails at its next turn.
    void stop() {
        if (stopped) return;
        stopped = true;
        removal.shutdown();
        erasure.shutdown();
        purge.shutdown();
        journal.shutdown();
        loop.runReady();
    }

    // A copy back a road asks of the store's thread ends the turn that asked for it (the clock
    // standing still), so that what the check after the turn finds is what the copy left.
    void turn() {
        // The store's word that writes may go on is posted to the loop of its reports, which
        // these tests may leave alone: each turn asks instead.
        turns.resume();
        if (platform::asioContext(loop).poll_one() == 0 && !store.logCopyAwaited())
            loop.advance(std::chrono::milliseconds(1));
        if (store.logCopyAwaited()) loop.runUntil([&] { return !store.logCopyAwaited(); });
        if (afterTurn) afterTurn();
    }
    // Runs after every turn, of the purge beside a removal's too: what each step left is
    // what a stop or a backup at that moment finds.
    void watchTurns(std::function<void()> check) { afterTurn = std::move(check); }

    Future<void> remove(const Store::HistoryRemovalFilter& filter) {
        return removal.remove(filter.scope, filter.through, filter.cutoff, {});
    }
    // What a received deletion asks for after it changed a line.
    void requestPurge() { purge.request(); }
    // The purge a received deletion asks for, run to its end between two turns of a removal, as
    // the daemon's loop runs its steps between the removal's: false when it never ends.
    bool purgeBetweenTurns() {
        // The store's thread tells its copies on the roads' loop: the purge runs there, its
        // steps between the removal's as on the daemon's loop.
        if (sharedLoop) {
            purge.request();
            return finishPurge();
        }
        platform::Loop beside{platform::Loop::Time::manual};
        service::RemovedTextScrubber now(beside, store, turns);
        now.request();
        for (int turn = 0; turn < turnLimit; ++turn) {
            if (!now.running()) return true;
            turns.resume();
            beside.advance(std::chrono::milliseconds(1));
            if (afterTurn) afterTurn();
        }
        return false;
    }
    void requestErasure() { erasure.request(); }
    // The store's word that writes may go on, for a test that runs the roads' loop itself.
    void resumeTurns() { turns.resume(); }
    bool purging() const { return purge.running(); }

    // Runs turns until the removal settled and the purge it requested is through; false when
    // either never ends.
    bool finish(const Future<void>& removed) {
        for (int turns = 0; turns < turnLimit; ++turns) {
            if (removed.peek() && !purge.running()) return true;
            turn();
        }
        return false;
    }
    // Runs turns until no erasure waits and the purge is through.
    bool finishErasure() {
        for (int turns = 0; turns < turnLimit; ++turns) {
            auto pending = store.erasurePending();
            if (!pending) return false;
            if (!*pending) break;
            turn();
        }
        // The erasure's last step, which finds nothing left, asks for the purge a pause later.
        for (int turns = 0; turns < 10; ++turns) turn();
        return finishPurge();
    }
    bool finishPurge() {
        for (int turns = 0; turns < turnLimit; ++turns) {
            if (!purge.running()) return true;
            turn();
        }
        return false;
    }

    static constexpr int turnLimit = 200'000;

private:
    RemovalRoads(Store& store, platform::Loop* storesLoop)
        : store(store),
          ownLoop(storesLoop ? nullptr : std::make_unique<platform::Loop>(platform::Loop::Time::manual)),
          loop(storesLoop ? *storesLoop : *ownLoop),
          sharedLoop(storesLoop != nullptr),
          journal(loop),
          purge(loop, store, turns),
          removal(loop, store, turns, journal, purge),
          erasure(loop, store, turns, purge) {
        if (store.purgeOwing()) purge.request();
    }

    Store& store;
    std::unique_ptr<platform::Loop> ownLoop;
    platform::Loop& loop;
    bool sharedLoop;
    service::SyncJournal journal;
    service::WriteTurns turns{[this] { return store.tryWriteTurn(); }, [this] { store.endWriteTurn(); }};
    service::RemovedTextScrubber purge;
    service::BatchedHistoryRemover removal;
    service::RemovedConversationEraser erasure;
    std::function<void()> afterTurn;
    bool stopped = false;
};

}  // namespace velkin::store::testing
