/*
 * Holds the promise for one registration and settles it once, by whichever comes first: the
 * caller's outcome, a failed write, a changed connection or the time limit. All of these go
 * through `finish`, which does nothing when no registration waits, so late or repeated calls are
 * harmless. `begin` has to come before the line is written, or a write failure would find nothing
 * to end.
 */
#include "core/irc/IRCAccountRegistrationWait.h"

#include <string>
#include <utility>

namespace velkin::irc {

namespace {

const std::string registrationWriteFailedText =
    "Account creation could not be confirmed. Check whether the account exists before trying again.";
const std::string accountRegistrationTimedOutText =
    "The network did not confirm account creation. Check whether the account exists before trying again.";
const std::string registrationConnectionChangedText =
    "The connection changed before confirming account creation. Check whether the account exists before trying again.";

}  // namespace

Future<RawWriteOutcome> IRCAccountRegistrationWait::begin() {
    auto [promise, future] = makePromise<RawWriteOutcome>(loop);
    // The handle is the registration's, so the time-out goes with this object.
    auto timeout = loop.schedule(timeLimit, [this] {
        finish(rawWriteOutcome(RawWriteFate::unanswered, APIError{504, accountRegistrationTimedOutText}));
    });
    // Call `begin` only while `waiting` is false: `emplace` replaces a registration still pending,
    // and `finish` could then no longer resolve its promise.
    pending.emplace(Pending{std::move(promise), std::move(timeout)});
    return std::move(future);
}

void IRCAccountRegistrationWait::writeFailed() {
    finish(rawWriteOutcome(RawWriteFate::transportFailed, APIError{503, registrationWriteFailedText}));
}

void IRCAccountRegistrationWait::connectionChanged() {
    // A registration its connection changed under may have gone out; its answer never came.
    finish(rawWriteOutcome(RawWriteFate::unanswered, APIError{503, registrationConnectionChangedText}));
}

void IRCAccountRegistrationWait::finish(RawWriteOutcome outcome) {
    if (!pending) return;
    // The registration is taken out before its promise resolves, so code run by the resolution
    // sees `waiting` as false and may begin another.
    auto ended = std::move(*pending);
    pending.reset();
    ended.timeout.cancel();
    ended.promise.resolve(std::move(outcome));
}

}  // namespace velkin::irc
