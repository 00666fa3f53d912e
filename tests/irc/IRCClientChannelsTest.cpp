/*
 * Runs an IRC client against a scripted server on a clock that moves when a test advances it, and
 * checks how its channel memberships pass between left, joining, joined and error. Each test
 * starts a configuration and registers, then plays the server: it reads what the client wrote,
 * sends a reply, and looks at the reports the fixture collected. Lines must be read in the order
 * the client writes them, since a line left unread would be taken for the answer to a later step.
 * Statuses change as replies are handled, so a test waits for a report or a PING round trip before
 * it reads the client's state.
 */
#include <gtest/gtest.h>

#include "IRCClientSession.h"
#include "IRCClientTestPeer.h"

namespace velkin::irc {
namespace {

// Memberships are told apart by id and not by channel name, so two of them can carry the same
// name, as when idB takes over #a from a closed idA.
constexpr const char* idA = "11111111-1111-4111-8111-111111111111";
constexpr const char* idB = "22222222-2222-4222-8222-222222222222";
constexpr const char* idC = "33333333-3333-4333-8333-333333333333";

// The report's text for a join without an answer. validateJoin words the same state differently,
// so the time-out test checks both sentences.
const std::string timedOutText =
    "The server did not confirm this join. Wait for its reply or reconnect this network before retrying.";

class IRCClientChannelsTest : public IRCClientSession {
protected:
    // Nothing else was written before the server's PING was answered.
    void expectNothingBeforePong() {
        // The PONG comes after whatever the client had already written, so a stray JOIN or PART
        // would be read here instead and fail the comparison. This shows that nothing was sent
        // without waiting for time to pass. It also means that every earlier server line has been
        // handled.
        server.send("PING :sync");
        EXPECT_EQ(server.nextLine(), "PONG :sync");
    }

    // Takes idA on #a all the way to joined and consumes the JOIN and MODE lines on the way, so
    // the caller's next read sees what the caller itself causes. A failed ASSERT leaves just this
    // helper; the calling test still goes on.
    void joinedOne(std::optional<std::string> key = std::nullopt) {
        start(configuration({channel(idA, "#a", key)}));
        registerWith();
        // A prefix is enough because the key is optional: joinedOne("old") makes the client write
        // "JOIN #a :old".
        ASSERT_TRUE(server.expectPrefix("JOIN #a"));
        server.send(":velkin!u@h JOIN #a");
        // The client asks for the channel's modes once it sees its own join. Reading that line
        // here keeps it out of the caller's way.
        ASSERT_TRUE(server.expectLine("MODE #a"));
        ASSERT_TRUE(waitForStatus(idA, "joined"));
    }
};

TEST_F(IRCClientChannelsTest, JoinsEnabledSavedChannelsAtTheWelcomeWithTheirKeys) {
    // The false turns #b off: it gets no JOIN at the welcome and reports left, while #a and #c
    // around it are joined in their configured order.
    start(configuration({channel(idA, "#a", "k1"), channel(idB, "#b", std::nullopt, false), channel(idC, "#c")}));
    registerWith();
    EXPECT_EQ(server.nextLine(), "JOIN #a :k1");
    EXPECT_EQ(server.nextLine(), "JOIN #c");
    expectNothingBeforePong();
    EXPECT_EQ(lastReport(idA)->status, "joining");
    EXPECT_EQ(lastReport(idB)->status, "left");

    // The server's echo of our own JOIN is what completes the join. Until it arrives the
    // membership stays at joining, however long ago the line was written.
    server.send(":velkin!u@h JOIN #a");
    EXPECT_EQ(server.nextLine(), "MODE #a");
    ASSERT_TRUE(waitForStatus(idA, "joined"));
    EXPECT_EQ(ownJoins, std::vector<std::string>{"#a"});
    // The key the JOIN carried was the saved one: nothing new to remember.
    EXPECT_TRUE(keyChanges.empty());
    // Looking up "#A" finds the membership saved as "#a", because names are compared under the
    // server's case mapping.
    EXPECT_EQ(client->membership("#A"), client->membershipWithID(idA));
    // The key never leaks into reported texts.
    EXPECT_EQ(client->redactChannelKeys("wrong key k1"), "wrong key [redacted]");
}

TEST_F(IRCClientChannelsTest, AKeyThatContainsAnotherIsHiddenWhole) {
    // The shorter key comes first: hidden first, it would leave the rest of the longer in view.
    start(configuration({channel(idA, "#a", "sesame"), channel(idB, "#b", "opensesame")}));
    registerWith();
    // With "sesame" replaced first, "opensesame" would become "open[redacted]" and show half of
    // the longer key.
    EXPECT_EQ(client->redactChannelKeys("keys opensesame and sesame"), "keys [redacted] and [redacted]");
}

TEST_F(IRCClientChannelsTest, UnconfirmedJoinTimesOutAndALateConfirmationStillCounts) {
    start(configuration({channel(idA, "#a")}));
    registerWith();
    ASSERT_EQ(server.nextLine(), "JOIN #a");

    // The limit is 30 seconds. At 29 the join is still open and the next second ends it, so both
    // sides of the edge are checked.
    loop.advance(29s);
    EXPECT_EQ(lastReport(idA)->status, "joining");
    loop.advance(1s);
    EXPECT_EQ(lastReport(idA), (ChannelReport{idA, "error", timedOutText}));
    ASSERT_TRUE(failures.back().second);
    // Unlike a refusal, a time-out is not marked as retryable: the server may still answer the
    // first JOIN, and a second one would make that answer ambiguous.
    EXPECT_EQ(*failures.back().second, (channels::ChannelJoinFailure{"timeout", false}));
    // The error status alone does not free the channel. A new join is turned down until the server
    // replies or the connection is made anew.
    EXPECT_EQ(client->validateJoin("#a", std::nullopt).error().description,
              "The previous join has an uncertain outcome. Wait for the server's reply or reconnect this network "
              "before retrying.");

    // The late echo is handled like one in time: the MODE query goes out, the roster becomes
    // active and an empty failure is reported to clear the earlier one.
    server.send(":velkin!u@h JOIN #a");
    EXPECT_EQ(server.nextLine(), "MODE #a");
    ASSERT_TRUE(waitForStatus(idA, "joined"));
    EXPECT_TRUE(client->membershipWithID(idA)->roster.active());
    EXPECT_FALSE(failures.back().second);  // the failure is cleared
}

TEST_F(IRCClientChannelsTest, LeavingAfterATimeOutStillParts) {
    start(configuration({channel(idA, "#a")}));
    registerWith();
    ASSERT_EQ(server.nextLine(), "JOIN #a");
    loop.advance(30s);
    // The client cannot know whether the server let it in, so it sends the PART although the
    // membership stands at error. Without it the user could remain in a channel shown as left.
    client->leave(idA);
    EXPECT_EQ(server.nextLine(), "PART #a :Leaving channel");
    EXPECT_EQ(lastReport(idA)->status, "left");
    EXPECT_FALSE(client->membershipWithID(idA)->enabled);
}

TEST_F(IRCClientChannelsTest, APartOfAChannelThatNoLongerExistsIsAnswered) {
    start(configuration({channel(idA, "#a")}));
    registerWith();
    ASSERT_EQ(server.nextLine(), "JOIN #a");
    loop.advance(30s);
    client->leave(idA);
    ASSERT_EQ(server.nextLine(), "PART #a :Leaving channel");
    // After an unanswered JOIN the channel may not exist at all, and then the PART is answered
    // with 403 and no PART echo. That reply must count as the answer, or pendingParts would stay
    // above 0 and block later joins.
    server.send(":irc.test 403 velkin #a :No such channel");
    // Besides showing that nothing more was sent, the round trip makes sure the 403 has been
    // handled before the membership is read.
    expectNothingBeforePong();
    EXPECT_EQ(client->membershipWithID(idA)->pendingParts, 0);
    EXPECT_TRUE(client->validateJoin("#a", std::nullopt));
}

// One refusal: the raw server line, the failure code and the sentence expected from it. The code
// also names the test instance, so it must be unique among the cases and made of characters that
// gtest accepts in a name.
struct RefusalCase {
    std::string line;
    std::string code;
    std::string sentence;
};

class IRCClientJoinRefusalTest : public IRCClientChannelsTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(IRCClientJoinRefusalTest, ServerRefusalEndsTheJoinWithItsSentence) {
    const auto& c = GetParam();
    start(configuration({channel(idA, "#a")}));
    registerWith();
    ASSERT_EQ(server.nextLine(), "JOIN #a");
    server.send(c.line);
    ASSERT_TRUE(waitForStatus(idA, "error"));
    EXPECT_EQ(lastReport(idA)->error, c.sentence);
    ASSERT_TRUE(failures.back().second);
    EXPECT_EQ(failures.back().second->code, c.code);
    EXPECT_TRUE(failures.back().second->canRetry);
    // With the attempt gone, the membership is free for another join.
    EXPECT_FALSE(client->membershipWithID(idA)->joinAttempt);
    // The time-out is disarmed.
    const auto count = channelReports.size();
    // 31 seconds is past the 30-second limit. A timer left running would add a time-out report
    // over the refusal, and the count would grow.
    loop.advance(31s);
    EXPECT_EQ(channelReports.size(), count);
}

// The 473 case answers for "#A" while the client joined "#a", so the refusal has to be matched
// under the case mapping and not by plain equality. The 477 case carries the general code
// "unavailable", whose sentence names no single cause.
INSTANTIATE_TEST_SUITE_P(
    Numerics, IRCClientJoinRefusalTest,
    ::testing::Values(
        RefusalCase{":irc.test 475 velkin #a :Cannot join channel (+k)", "password",
                    "A channel password is required, or the saved password is no longer correct."},
        RefusalCase{":irc.test 473 velkin #A :Cannot join channel (+i)", "inviteOnly",
                    "This channel is invite-only. Ask a channel operator for an invitation, then retry."},
        RefusalCase{":irc.test 474 velkin #a :Banned", "banned",
                    "You are banned from this channel. Ask a channel operator to review the ban before retrying."},
        RefusalCase{":irc.test 471 velkin #a :Full", "full",
                    "This channel is full. Try again when space becomes available."},
        RefusalCase{":irc.test 477 velkin #a :Register first", "unavailable",
                    "The server could not join this channel. Check its name and network requirements before "
                    "retrying."}),
    [](const auto& info) { return info.param.code; });

TEST_F(IRCClientChannelsTest, NumericFromAUserIsNoRefusalButStillNamesTheChannel) {
    start(configuration({channel(idA, "#a")}));
    registerWith();
    ASSERT_EQ(server.nextLine(), "JOIN #a");
    // The prefix has the nick!user@host form of a user, whereas refusals come from a server name
    // such as irc.test. The line is therefore shown as a plain "IRC 475" error on the channel and
    // does not get the password sentence.
    server.send(":mallory!m@evil 475 velkin #a :fake");
    ASSERT_TRUE(waitForStatus(idA, "error"));
    EXPECT_EQ(lastReport(idA)->error, "IRC 475: fake");
    // The entry is there but holds no failure, so a device is not asked for a password because of
    // this line.
    EXPECT_FALSE(failures.back().second);  // no join failure recorded
}

TEST_F(IRCClientChannelsTest, ServerForcedPartAndKickEndTheMembership) {
    start(configuration({channel(idA, "#a"), channel(idB, "#b")}));
    registerWith();
    ASSERT_EQ(server.nextLine(), "JOIN #a");
    ASSERT_EQ(server.nextLine(), "JOIN #b");
    server.send(":velkin!u@h JOIN #a");
    server.send(":velkin!u@h JOIN #b");
    // Both joins lead to a MODE query. Waiting for the second one also takes the first off the
    // stream, which the last check of this test needs.
    ASSERT_TRUE(server.expectLine("MODE #b"));
    ASSERT_TRUE(waitForStatus(idB, "joined"));

    // The client asked for no PART here, so its own nickname in the prefix means the server
    // removed it. The error is a fixed sentence that leaves out the reason "forced".
    server.send(":velkin!u@h PART #a :forced");
    ASSERT_TRUE(waitForStatus(idA, "error"));
    EXPECT_EQ(lastReport(idA)->error, "The server ended your channel membership.");

    // A KICK may come without a reason, and the report then fills in "No reason provided".
    server.send(":op!o@h KICK #b velkin");
    ASSERT_TRUE(waitForStatus(idB, "error"));
    EXPECT_EQ(lastReport(idB)->error, "You were removed from #b: No reason provided");
    expectNothingBeforePong();  // not rejoined
}

TEST_F(IRCClientChannelsTest, MembershipErrorsHideTheConfigurationsSecretsToo) {
    // A membership's error reaches devices as reported: the server password must not be in
    // it any more than a channel key.
    auto config = configuration({channel(idA, "#a", "k1"), channel(idB, "#b")});
    // The password must be in the configuration before start, because the client is built from it.
    config.serverPassword = "hunter2";
    start(config);
    registerWith();
    ASSERT_EQ(server.nextLine(), "JOIN #a :k1");
    ASSERT_EQ(server.nextLine(), "JOIN #b");
    server.send(":velkin!u@h JOIN #a");
    server.send(":velkin!u@h JOIN #b");
    ASSERT_TRUE(server.expectLine("MODE #b"));
    ASSERT_TRUE(waitForStatus(idB, "joined"));

    // One reason carries both secrets, the server password and the key of #a, and each is replaced
    // on its own.
    server.send(":op!o@h KICK #a velkin :hunter2 or k1");
    ASSERT_TRUE(waitForStatus(idA, "error"));
    EXPECT_EQ(lastReport(idA)->error, "You were removed from #a: [redacted] or [redacted]");
    // #b has no key of its own, so this covers the server password alone, and on another path: a
    // numeric's text instead of a kick's reason.
    server.send(":irc.test 442 velkin #b :Say hunter2 first");
    ASSERT_TRUE(waitForStatus(idB, "error"));
    EXPECT_EQ(lastReport(idB)->error, "IRC 442: Say [redacted] first");
}

// ircu refuses a nickname change while banned in a channel with a 437 naming the channel:
// the change fails, and the channel goes on.
TEST_F(IRCClientChannelsTest, AChannelsRefusalOfANicknameChangeEndsTheChangeNotTheChannel) {
    joinedOne();
    auto change = client->changeNickname("maya");
    ASSERT_EQ(server.nextLine(), "NICK maya");
    // Taken before the 437, so that even a repeated joined report would be noticed below.
    const auto reports = channelReports.size();
    // The numeric's target is the channel, so read by itself it would look like a channel error.
    // The nickname change still waiting for its answer is what claims it.
    server.send(":irc.test 437 velkin #a :Cannot change nickname while banned on channel");
    auto result = settle(std::move(change));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description, "The IRC server refused the nickname change (437). Choose another nickname.");
    expectNothingBeforePong();
    EXPECT_EQ(channelReports.size(), reports);
    EXPECT_EQ(lastReport(idA)->status, "joined");
}

TEST_F(IRCClientChannelsTest, ClosingWaitsForThePartBeforeTheChannelIsJoinedAgain) {
    joinedOne();
    client->closeMembership(idA);
    EXPECT_EQ(server.nextLine(), "PART #a :Leaving channel");
    // A closed membership gives up its name at once, but it stays reachable by id until its PART
    // is answered.
    EXPECT_EQ(client->membership("#a"), nullptr);

    // The new membership reuses the name under another id. It reports joining straight away, yet
    // its JOIN is held back, since a PART answer arriving after it could not be told apart from
    // one that ends the new membership.
    ASSERT_TRUE(client->join(channel(idB, "#a"), std::nullopt));
    EXPECT_EQ(lastReport(idB)->status, "joining");
    EXPECT_TRUE(client->membershipWithID(idB)->waitingForPart);
    expectNothingBeforePong();  // no JOIN yet

    // 442 says we are not in the channel, which settles the PART as well as an echo would. The old
    // membership is then dropped and the waiting JOIN released, in this order.
    server.send(":irc.test 442 velkin #a :You're not on that channel");
    EXPECT_EQ(server.nextLine(), "JOIN #a");
    EXPECT_EQ(client->membershipWithID(idA), nullptr);
    EXPECT_FALSE(client->membershipWithID(idB)->waitingForPart);
}

TEST_F(IRCClientChannelsTest, UnansweredPartOfAClosedChannelFailsTheConnection) {
    joinedOne();
    client->closeMembership(idA);
    ASSERT_EQ(server.nextLine(), "PART #a :Leaving channel");
    // A PART gets 15 seconds. After that the client cannot tell whether it is still in the
    // channel, so it drops the connection and starts over, here with a first delay of one second.
    loop.advance(15s);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(),
              (StatusReport{"reconnecting", "The server did not confirm leaving a closed channel. Retrying in 1s."}));
    EXPECT_EQ(client->membershipWithID(idA), nullptr);  // the reset dropped it
}

TEST_F(IRCClientChannelsTest, PasswordsOfJoins) {
    start(configuration({channel(idA, "#a", "saved")}));
    // A password given for a join needs a registered connection, so this is turned down before
    // anything is written.
    EXPECT_EQ(client->join(channel(idB, "#b"), "pw").error().description,
              "Connect this network before entering a channel password.");
    registerWith();
    ASSERT_EQ(server.nextLine(), "JOIN #a :saved");
    server.send(":irc.test 475 velkin #a :Cannot join channel (+k)");
    ASSERT_TRUE(waitForStatus(idA, "error"));

    // An explicitly empty password joins without the saved key.
    ASSERT_TRUE(client->join(channel(idA, "#a", "saved"), ""));
    EXPECT_EQ(server.nextLine(), "JOIN #a");
    // The JOIN from the step above is still unanswered, and one channel can have just one attempt
    // at a time.
    EXPECT_EQ(client->validateJoin("#a", "x").error().description,
              "This channel is already joined or awaiting its join reply.");
    // The space makes the key impossible to send in a JOIN, so it is rejected as bad input with
    // status 400.
    EXPECT_EQ(client->validateJoin("#new", "bad key").error().status, 400);

    for (int i = 0; i < 64; ++i) ASSERT_TRUE(client->validateJoin("#new", "pw" + std::to_string(i)));
    // Fill the table through real joins of a channel that is refused each time.
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(client->join(channel(idC, "#c"), "pw" + std::to_string(i))) << i;
        ASSERT_EQ(server.nextLine(), "JOIN #c :pw" + std::to_string(i));
        server.send(":irc.test 475 velkin #c :Cannot join channel (+k)");
        // The next join of #c would be turned down while this attempt is open, so each round waits
        // until the refusal has been handled.
        ASSERT_TRUE(loop.runUntil([&] { return !client->membershipWithID(idC)->joinAttempt; }));
    }
    // The loop used pw0 to pw63, which fills the table of 64. pw65 would be a new entry and is
    // refused, while pw3 is already in it and passes.
    EXPECT_EQ(client->validateJoin("#c", "pw65").error().description,
              "Reconnect this network before trying more channel passwords.");
    EXPECT_TRUE(client->validateJoin("#c", "pw3"));  // already tried: accepted again
    // A password stays hidden in reported texts even when the server refused it, because the
    // client still remembers having tried it.
    EXPECT_EQ(client->redactChannelKeys("key pw12").find("pw"), std::string::npos);
}

TEST_F(IRCClientChannelsTest, AcceptedPasswordIsRememberedForReconnecting) {
    start(configuration({channel(idA, "#a")}));
    registerWith();
    ASSERT_EQ(server.nextLine(), "JOIN #a");
    server.send(":irc.test 475 velkin #a :Cannot join channel (+k)");
    ASSERT_TRUE(waitForStatus(idA, "error"));
    // The password comes with the join and not from the configuration. It is remembered once the
    // server's echo shows that it was right.
    ASSERT_TRUE(client->join(channel(idA, "#a"), "sesame"));
    ASSERT_EQ(server.nextLine(), "JOIN #a :sesame");
    server.send(":velkin!u@h JOIN #a");
    ASSERT_TRUE(waitForStatus(idA, "joined"));
    EXPECT_EQ(keyChanges, (std::vector<std::pair<std::string, std::optional<std::string>>>{{idA, "sesame"}}));
    EXPECT_EQ(client->configuration().channels[0].joinKey, "sesame");

    // A reconnect joins with it and every membership is first reset.
    server.disconnect();
    ASSERT_TRUE(loop.runUntil([&] { return !client->registered(); }));
    EXPECT_EQ(lastReport(idA)->status, "left");
    // The client waits one second before it reconnects. On the manual clock this passes when the
    // test says so.
    loop.advance(1s);
    registerWith();
    EXPECT_EQ(server.nextLine(), "JOIN #a :sesame");
}

TEST_F(IRCClientChannelsTest, KeyThatCannotBeSavedStopsTheClient) {
    start(configuration({channel(idA, "#a")}));
    registerWith();
    ASSERT_EQ(server.nextLine(), "JOIN #a");
    server.send(":irc.test 475 velkin #a :Cannot join channel (+k)");
    ASSERT_TRUE(waitForStatus(idA, "error"));
    // The fixture's key callback now answers with this error. It is set before the join that
    // carries a new key, because that is the join whose success triggers the save.
    keySaveResult = APIError{500, "disk full"};
    ASSERT_TRUE(client->join(channel(idA, "#a"), "sesame"));
    ASSERT_EQ(server.nextLine(), "JOIN #a :sesame");
    server.send(":velkin!u@h JOIN #a");
    // A key that cannot be stored would be missing at the next reconnect, so the client turns
    // itself off instead of going on as joined.
    ASSERT_TRUE(loop.runUntil([&] { return !client->enabled(); }));
    EXPECT_EQ(statuses.back(),
              (StatusReport{"error",
                            "Cannot save the channel password for reconnecting. Check local storage before "
                            "reconnecting."}));
    // The key is saved before the join is announced, so a failed save leaves no own join reported.
    EXPECT_TRUE(ownJoins.empty());
}

TEST_F(IRCClientChannelsTest, ServerKeyChangesAreRemembered) {
    joinedOne("old");
    // The membership's modes are set by hand and the method is called through the test peer, so
    // each call sees a state just as it would be after the given mode change.
    auto& m = *client->membershipWithID(idA);
    m.modes.flags.insert('k');
    m.modes.key = "new";
    EXPECT_TRUE(IRCClientTestPeer::rememberChannelKey(*client, m, {{"k", true, "new"}}, false));
    m.modes.key.reset();  // hidden by the server: the saved key stays
    EXPECT_TRUE(IRCClientTestPeer::rememberChannelKey(*client, m, {{"k", true, std::nullopt}}, false));
    m.modes.flags.erase('k');
    EXPECT_TRUE(IRCClientTestPeer::rememberChannelKey(*client, m, {{"k", false, std::nullopt}}, false));
    // A change of another mode says nothing about the key, so no removal is reported a second
    // time. The four calls leave two key changes: "new" and the removal.
    EXPECT_TRUE(IRCClientTestPeer::rememberChannelKey(*client, m, {{"m", true, std::nullopt}}, false));
    EXPECT_EQ(keyChanges,
              (std::vector<std::pair<std::string, std::optional<std::string>>>{{idA, "new"}, {idA, std::nullopt}}));
    EXPECT_EQ(client->configuration().channels[0].joinKey, std::nullopt);
}

TEST_F(IRCClientChannelsTest, UnrepresentableSavedKeyIsNotSent) {
    start(configuration({channel(idA, "#a", "two words"), channel(idB, "#b")}));
    registerWith();
    // The first line read is already the JOIN of #b: the key with a space stops #a alone, and the
    // channels after it are still joined.
    EXPECT_EQ(server.nextLine(), "JOIN #b");
    EXPECT_EQ(lastReport(idA),
              (ChannelReport{idA, "error", "The saved channel password is invalid. Enter a replacement before joining."}));
    ASSERT_TRUE(failures.size() >= 2);
    EXPECT_EQ(client->membershipWithID(idA)->status, model::MembershipStatus::error);
}

TEST_F(IRCClientChannelsTest, ChannelsAreFoundByNameAcrossCaseMappingsKicksRejoinsAndClosing) {
    // A changed case mapping produces no channel report to wait for. The answered PING shows that
    // the 005 line sent before it has been handled.
    auto synced = [&](const std::string& token) {
        server.send("PING :" + token);
        return server.expectLine("PONG :" + token);
    };
    start(configuration({channel(idA, "#a[x]"), channel(idB, "#b")}));
    registerWith();
    ASSERT_EQ(server.nextLine(), "JOIN #a[x]");
    ASSERT_EQ(server.nextLine(), "JOIN #b");
    server.send(":velkin!u@h JOIN #A{X}");  // the same channel under rfc1459
    server.send(":velkin!u@h JOIN #B");
    ASSERT_TRUE(server.expectLine("MODE #b"));
    ASSERT_TRUE(waitForStatus(idA, "joined"));
    ASSERT_TRUE(waitForStatus(idB, "joined"));
    EXPECT_EQ(client->membership("#A{x}"), client->membershipWithID(idA));
    EXPECT_EQ(client->membership("#B"), client->membershipWithID(idB));
    EXPECT_EQ(client->membership("#c"), nullptr);

    // Under ascii brackets and braces are different names; back under rfc1459 they match again.
    server.send(":irc.test 005 velkin CASEMAPPING=ascii :are supported");
    ASSERT_TRUE(synced("ascii"));
    EXPECT_EQ(client->membership("#A{x}"), nullptr);
    // Letters still match without regard to case under ascii; just the bracket and brace pairs
    // have become distinct.
    EXPECT_EQ(client->membership("#A[X]"), client->membershipWithID(idA));
    server.send(":irc.test 005 velkin CASEMAPPING=rfc1459 :are supported");
    ASSERT_TRUE(synced("rfc1459"));
    EXPECT_EQ(client->membership("#a{x}"), client->membershipWithID(idA));

    // Kicked, the channel is no longer found by name; joined again, it is.
    server.send(":op!o@h KICK #B velkin");
    ASSERT_TRUE(waitForStatus(idB, "error"));
    // Kicked and closed memberships are not found by name although their ids still work, so a
    // lookup by name returns a channel we are really in.
    EXPECT_EQ(client->membership("#b"), nullptr);
    ASSERT_TRUE(client->join(channel(idB, "#b"), std::nullopt));
    ASSERT_TRUE(server.expectLine("JOIN #b"));
    server.send(":velkin!u@h JOIN #b");
    ASSERT_TRUE(waitForStatus(idB, "joined"));
    EXPECT_EQ(client->membership("#b"), client->membershipWithID(idB));

    // Closed, the old membership waits for its PART while a new one of the same name waits
    // to join; the answer removes the old one and the new one takes the name.
    client->closeMembership(idA);
    ASSERT_TRUE(server.expectLine("PART #a[x] :Leaving channel"));
    EXPECT_EQ(client->membership("#a[x]"), nullptr);
    // Another spelling of the closed channel. It must be recognised as the same name under
    // rfc1459, or the JOIN would go out before the PART is answered.
    ASSERT_TRUE(client->join(channel(idC, "#A{X}"), std::nullopt));
    EXPECT_TRUE(client->membershipWithID(idC)->waitingForPart);
    EXPECT_EQ(client->membership("#a[x]"), nullptr);
    server.send(":velkin!u@h PART #a[x]");
    // The JOIN uses the new membership's own spelling, and the server's echo then comes back in
    // yet another one that still has to match.
    ASSERT_TRUE(server.expectLine("JOIN #A{X}"));
    EXPECT_EQ(client->membershipWithID(idA), nullptr);
    server.send(":velkin!u@h JOIN #a[x]");
    ASSERT_TRUE(waitForStatus(idC, "joined"));
    EXPECT_EQ(client->membership("#a{x}"), client->membershipWithID(idC));
    EXPECT_EQ(client->membership("#b"), client->membershipWithID(idB));
}

TEST_F(IRCClientChannelsTest, SecondSpellingOfAChannelIsAnAlias) {
    // No CASEMAPPING has been announced, so rfc1459 applies and the two names are one channel. The
    // first configured membership gets it and the second is set to error without a JOIN.
    start(configuration({channel(idA, "#a[x]"), channel(idB, "#A{x}")}));
    registerWith();
    EXPECT_EQ(server.nextLine(), "JOIN #a[x]");
    expectNothingBeforePong();
    EXPECT_EQ(lastReport(idB),
              (ChannelReport{idB, "error", "This channel is an alias of another configured membership on this network."}));
    EXPECT_TRUE(client->membershipWithID(idB)->aliasConflict);
}

}  // namespace
}  // namespace velkin::irc
