// The account registration waiting for the server's answer, on the manual clock: each way it
// ends without one leaves the user unsure, with the sentence that says so, and only the
// answer ends it as written or refused.

#include "core/irc/IRCAccountRegistrationWait.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "irc/RawWriteStatus.h"

namespace velkin::irc {
namespace {

// One way for the wait to end, with the result expected from it. The loop is handed to the action
// because the time-out case ends the wait by moving the clock alone.
struct WaitCase {
    const char* name;
    std::function<void(IRCAccountRegistrationWait&, platform::Loop&)> end;
    bool unconfirmed;
    int status;  // 0 when written
    std::string text;
};

class IRCAccountRegistrationWaitTest : public ::testing::TestWithParam<WaitCase> {};

// Each case starts a fresh wait, ends it once, and then tries to end it again to show that the
// first result stands.
TEST_P(IRCAccountRegistrationWaitTest, EndsOnceWithWhatBecameOfIt) {
    const auto& c = GetParam();
    platform::Loop loop{platform::Loop::Time::manual};
    IRCAccountRegistrationWait wait{loop};
    std::optional<Result<RawWriteOutcome>> settled;
    wait.begin().onSettled([&](Result<RawWriteOutcome> r) { settled = std::move(r); });
    EXPECT_TRUE(wait.waiting());
    c.end(wait, loop);
    // The future's callback is delivered through the loop, so the result is looked at only after
    // the ready work has run.
    loop.runReady();
    // Refusals and doubtful endings also arrive as a successful Result. What became of the request
    // is told by the outcome inside it.
    ASSERT_TRUE(settled && *settled);
    // The outcome can itself be empty, so it is tested before its ending is read.
    EXPECT_EQ(**settled && (**settled)->ending == RawWriteEnding::unconfirmed, c.unconfirmed);
    const auto status = rawWriteStatus(*settled);
    EXPECT_EQ(status ? 0 : status.error().status, c.status);
    if (!status) {
        EXPECT_EQ(status.error().description, c.text);
    }
    EXPECT_FALSE(wait.waiting());
    // Nothing of it ends it again, its time-out least of all.
    wait.finish(rawWriteOutcome(RawWriteFate::answered));
    // Moving on by the full limit passes the moment at which the original timer would have fired,
    // so a timer left running would show up here.
    loop.advance(IRCAccountRegistrationWait::timeLimit);
    loop.runReady();
    EXPECT_EQ(rawWriteStatus(*settled) ? 0 : rawWriteStatus(*settled).error().status, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, IRCAccountRegistrationWaitTest,
    ::testing::Values(
        WaitCase{"Unanswered",
                 [](auto& wait, auto& loop) {
                     // One millisecond before the limit the wait must still be open; the last
                     // millisecond brings it to exactly the limit and ends it.
                     loop.advance(IRCAccountRegistrationWait::timeLimit - std::chrono::milliseconds(1));
                     loop.runReady();
                     EXPECT_TRUE(wait.waiting());
                     loop.advance(std::chrono::milliseconds(1));
                 },
                 true, 504,
                 "The network did not confirm account creation. Check whether the account exists before trying again."},
        WaitCase{"WriteFailed", [](auto& wait, auto&) { wait.writeFailed(); }, true, 503,
                 "Account creation could not be confirmed. Check whether the account exists before trying again."},
        WaitCase{"ConnectionChanged", [](auto& wait, auto&) { wait.connectionChanged(); }, true, 503,
                 "The connection changed before confirming account creation. Check whether the account exists before "
                 "trying again."},
        WaitCase{"Answered", [](auto& wait, auto&) { wait.finish(rawWriteOutcome(RawWriteFate::answered)); }, false, 0,
                 ""},
        WaitCase{"Refused",
                 [](auto& wait, auto&) { wait.finish(refusedRawWrite(APIError{409, "Account name taken."})); }, false,
                 409, "Account name taken."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkin::irc
