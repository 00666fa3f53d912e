#pragma once
// Loop-confined futures and promises.
//
// A Future settles exactly once with a Result. Its continuation runs on a later turn of the
// loop, never inside the call that settles it, so a settling caller is never re-entered.
// Promises may be copied (a reply handler and a time-out may each hold one): the first
// settlement wins and later ones are ignored. When the last copy of a promise is dropped
// unsettled, its future fails with the internal error, so no caller waits forever.
// Nothing here is thread-safe: promises are settled and futures consumed on the loop.

#include <cassert>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/platform/APIError.h"
#include "core/platform/Loop.h"

namespace velkin::platform {

template <class T>
class Future;
template <class T>
class Promise;

namespace detail {

template <class T>
struct FutureState : std::enable_shared_from_this<FutureState<T>> {
    explicit FutureState(Loop& loop) : loop(&loop) {}

    Loop* loop;
    std::optional<Result<T>> result;
    std::move_only_function<void(Result<T>)> continuation;

    bool settle(Result<T> value) {
        if (result) return false;
        result.emplace(std::move(value));
        dispatch();
        return true;
    }

    void dispatch() {
        if (!result || !continuation) return;
        loop->execute([self = this->shared_from_this()] {
            auto fn = std::move(self->continuation);
            self->continuation = nullptr;
            fn(std::move(*self->result));
        });
    }
};

// Shared by every copy of one promise; the last copy to go settles an unsettled future.
template <class T>
struct PromiseCore {
    explicit PromiseCore(std::shared_ptr<FutureState<T>> state) : state(std::move(state)) {}
    PromiseCore(const PromiseCore&) = delete;
    PromiseCore& operator=(const PromiseCore&) = delete;
    ~PromiseCore() {
        if (!state->result) state->settle(APIError::internal());
    }
    std::shared_ptr<FutureState<T>> state;
};

template <class R>
struct Unwrap {
    using Value = R;
};
template <class U>
struct Unwrap<Result<U>> {
    using Value = U;
};
template <class U>
struct Unwrap<Future<U>> {
    using Value = U;
};

// g++ 12 at -O2 can take a value moved out of `value` for uninitialized once a continuation is
// inlined into its callback, although every caller has checked that `value` holds one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
template <class T, class F>
auto invokeWith(F& fn, Result<T>& value) {
    if constexpr (std::is_void_v<T>)
        return fn();
    else
        return fn(std::move(*value));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace detail

template <class T>
class Promise {
public:
    explicit Promise(std::shared_ptr<detail::FutureState<T>> state)
        : core(std::make_shared<detail::PromiseCore<T>>(std::move(state))) {}

    // Each gives whether this call settled the future (false when it was already settled).
    bool settle(Result<T> value) const { return core->state->settle(std::move(value)); }
    bool fail(APIError error) const { return settle(Result<T>(std::move(error))); }

    template <class U = T>
        requires(!std::is_void_v<U>)
    bool resolve(U value) const {
        return settle(Result<T>(std::move(value)));
    }
    template <class U = T>
        requires std::is_void_v<U>
    bool resolve() const {
        return settle(Result<T>());
    }

    bool settled() const { return core->state->result.has_value(); }

private:
    std::shared_ptr<detail::PromiseCore<T>> core;
};

template <class T>
class [[nodiscard]] Future {
public:
    explicit Future(std::shared_ptr<detail::FutureState<T>> state) : state(std::move(state)) {}

    bool settled() const { return state->result.has_value(); }
    // The settled result while no continuation has taken it; for tests and ready checks.
    const Result<T>* peek() const { return state->result && !taken ? &*state->result : nullptr; }
    // The settled result, taken now in place of a continuation; none while unsettled.
    std::optional<Result<T>> takeSettled() {
        if (!state->result || taken) return std::nullopt;
        taken = true;
        return std::move(*state->result);
    }

    // Runs `fn` with the result on a later loop turn. At most one continuation per future.
    void onSettled(std::move_only_function<void(Result<T>)> fn) {
        assert(!state->continuation && !taken);
        taken = true;
        state->continuation = std::move(fn);
        state->dispatch();
    }

    // Chains work on success; an error passes through without calling `fn`. `fn` takes the
    // value (nothing for Future<void>) and gives a plain value, a Result or a Future.
    template <class F>
    auto then(F fn) {
        using R = decltype(detail::invokeWith<T>(fn, std::declval<Result<T>&>()));
        using U = typename detail::Unwrap<R>::Value;
        auto next = std::make_shared<detail::FutureState<U>>(*state->loop);
        Promise<U> promise(next);
        onSettled([promise, fn = std::move(fn)](Result<T> result) mutable {
            if (!result) {
                promise.fail(std::move(result.error()));
            } else if constexpr (std::is_same_v<R, Future<U>>) {
                detail::invokeWith<T>(fn, result).onSettled(
                    [promise](Result<U> inner) { promise.settle(std::move(inner)); });
            } else if constexpr (std::is_same_v<R, Result<U>>) {
                promise.settle(detail::invokeWith<T>(fn, result));
            } else if constexpr (std::is_void_v<U>) {
                detail::invokeWith<T>(fn, result);
                promise.resolve();
            } else {
                promise.resolve(detail::invokeWith<T>(fn, result));
            }
        });
        return Future<U>(std::move(next));
    }

    // Races the result against a timer: whichever settles first wins, the other is ignored.
    Future<T> withTimeout(Duration limit, APIError timeoutError) {
        auto next = std::make_shared<detail::FutureState<T>>(*state->loop);
        Promise<T> promise(next);
        auto timer = std::make_shared<TaskHandle>(
            state->loop->schedule(limit, [promise, timeoutError] { promise.fail(timeoutError); }));
        onSettled([promise, timer](Result<T> result) {
            timer->cancel();
            promise.settle(std::move(result));
        });
        return Future<T>(std::move(next));
    }

private:
    std::shared_ptr<detail::FutureState<T>> state;
    bool taken = false;
};

template <class T>
std::pair<Promise<T>, Future<T>> makePromise(Loop& loop) {
    auto state = std::make_shared<detail::FutureState<T>>(loop);
    return {Promise<T>(state), Future<T>(state)};
}

template <class T>
Future<T> makeReadyFuture(Loop& loop, Result<T> value) {
    auto [promise, future] = makePromise<T>(loop);
    promise.settle(std::move(value));
    return std::move(future);
}

}  // namespace velkin::platform

namespace velkin {
using platform::Future;
using platform::makePromise;
using platform::makeReadyFuture;
using platform::Promise;
}  // namespace velkin
