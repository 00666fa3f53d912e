#include "core/service/ReadStateCounting.h"

#include "core/store/Store.h"

namespace velkin::service {

ReadStateCounting::ReadStateCounting(platform::Loop& loop, store::Store& store, Held held)
    : loop(loop),
      store(store),
      held(std::move(held)),
      linesLeft(store::Store::readStateStepLines),
      anchor(std::make_shared<ReadStateCounting*>(this)) {}

ReadStateCounting::~ReadStateCounting() {
    for (auto& waiter : waiters) waiter.promise.fail(APIError{503, "The bouncer is shutting down."});
}

std::optional<store::ReadState> ReadStateCounting::forJournal(const std::string& scope,
                                                              const std::function<Future<void>()>& count,
                                                              std::function<void(const store::ReadState&)> journal) {
    if (const auto* cached = store.cachedReadState(scope)) return *cached;
    if (journalledWhenCounted.contains(scope)) return std::nullopt;
    auto started = count();
    // Its first step, which runs at once, may have finished it.
    if (const auto* cached = store.cachedReadState(scope)) return *cached;
    journalledWhenCounted.insert(scope);
    started.onSettled([life = std::weak_ptr(anchor), scope, journal = std::move(journal)](Status done) {
        auto alive = life.lock();
        if (!alive) return;
        ReadStateCounting& counting = **alive;
        counting.journalledWhenCounted.erase(scope);
        if (!done) return;
        if (const auto* state = counting.store.cachedReadState(scope)) journal(*state);
    });
    return std::nullopt;
}

Future<void> ReadStateCounting::counted(std::vector<std::string> scopes) {
    auto [promise, future] = platform::makePromise<void>(loop);
    Waiter waiter{std::move(scopes), 0, std::move(promise)};
    // Served at once with what the turn has left: a conversation already counted answers
    // in the caller's turn. The waiters before it get the next turn's budget first.
    if (!settleIfDone(waiter)) waiters.push_back(std::move(waiter));
    postTurnIfNeeded();
    return std::move(future);
}

Result<bool> ReadStateCounting::advance(Waiter& waiter) {
    auto& scopes = waiter.scopes;
    while (waiter.next < scopes.size()) {
        const auto& scope = scopes[waiter.next];
        if (store.readStateCached(scope)) {
            ++waiter.next;
            continue;
        }
        if (linesLeft <= 0 || countsLeft <= 0) return false;
        // Gone (closed, or its network removed): its count was dropped with it, and counting
        // it again would cache the state of a conversation that no longer exists.
        if (!held(scope)) {
            ++waiter.next;
            continue;
        }
        --countsLeft;
        std::int64_t examined = 0;
        auto done = TRY(store.countReadState(scope, linesLeft, &examined));
        linesLeft -= examined;
        if (!done) return false;
        ++waiter.next;
    }
    return true;
}

bool ReadStateCounting::settleIfDone(Waiter& waiter) {
    auto done = advance(waiter);
    if (done && !*done) return false;
    if (done)
        waiter.promise.resolve();
    else
        waiter.promise.fail(done.error());
    return true;
}

void ReadStateCounting::serveWaiters() {
    // A waiter the budget stopped does not hold back later ones whose conversations are
    // counted already.
    std::erase_if(waiters, [this](Waiter& waiter) { return settleIfDone(waiter); });
}

void ReadStateCounting::postTurnIfNeeded() {
    const bool spent = linesLeft < store::Store::readStateStepLines || countsLeft < maximumCountsPerTurn;
    if (turnPosted || (waiters.empty() && !spent)) return;
    turnPosted = true;
    loop.execute([weak = std::weak_ptr(anchor)] {
        if (auto owner = weak.lock()) (*owner)->turn();
    });
}

void ReadStateCounting::turn() {
    turnPosted = false;
    linesLeft = store::Store::readStateStepLines;
    countsLeft = maximumCountsPerTurn;
    serveWaiters();
    postTurnIfNeeded();
}

}  // namespace velkin::service
