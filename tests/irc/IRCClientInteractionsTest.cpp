/*
 * Drives edits, reactions and redactions through the client in both directions against a scripted
 * server. An outgoing action is written with a label, and its future settles when a line with that
 * label comes back, the confirmation time runs out or the connection ends. An action that is read
 * from the server and accepted reaches onInteraction, which records it in reported and returns
 * whatever answer holds, so a test sets answer before sending the line it should apply to. Edits
 * and reactions need the account from loggedIn, which therefore follows startWith.
 */
#include "irc/IRCClientSession.h"
#include "irc/IRCClientTestPeer.h"
#include "support/Patterns.h"

namespace velkin::irc {
namespace {

using Action = model::IRCMessageInteraction;

// Enough for all four flags in interactionContext. Leaving out account-tag alone turns canEdit
// off.
constexpr std::string_view allCapabilities =
    "message-tags batch echo-message labeled-response account-tag draft/message-redaction";

class IRCClientInteractionsTest : public IRCClientSession {
protected:
    // Holds copies, because the event passes its fields by reference and the tests look at them
    // after the callback has returned.
    struct Reported {
        std::string target;
        model::IRCUserIdentity sender;
        Action action;
        std::string time;
        std::optional<std::string> eventId;
    };
    std::vector<Reported> reported;
    // What the service answers for a reported action.
    std::function<Result<InteractionEffect>(const Reported&)> answer = [](const Reported&) {
        // The id equals the default messageId of send, so the confirmed message is the one that
        // was asked for. A test that answers with 99 gets an error instead.
        model::ChatMessage message;
        message.id = 7;
        return Result<InteractionEffect>{message};
    };

    // The handler is set before the client is built from the callbacks. It looks up answer on each
    // call, so a test can swap it in mid-connection.
    void startWith(std::string_view capabilities = allCapabilities) {
        auto c = callbacks();
        c->onInteraction = [this](const irc::ReceivedInteraction& event) {
            const auto& target = event.target;
            const auto& sender = event.sender;
            const auto& action = event.interaction;
            const auto& time = event.time;
            const auto& eventId = event.eventId;
            // Recorded before answer runs, so an action that is then refused or fails to store
            // still counts in reported.
            reported.push_back({target, sender, action, time, eventId});
            return answer(reported.back());
        };
        client = std::make_unique<IRCClient>(configuration(), loop, nullptr, std::nullopt, c);
        client->connect();
        registerWith(capabilities);
    }
    // Numeric 900 supplies nick, user, host and account in one line. The loop has to run until the
    // client has read it, or an edit sent right after would be refused for want of an identity.
    void loggedIn() {
        server.send(":irc.test 900 velkin velkin!me@host alice :You are now logged in as alice");
        ASSERT_TRUE(loop.runUntil([&] { return IRCClientTestPeer::ownIdentity(*client).has_value(); }));
    }

    struct Sent {
        Future<model::ChatMessage> future;
        std::string line;
        std::string label;
    };
    // Sends one action and reads the single line it puts on the wire. Actions that are refused up
    // front write no line, so the tests for those call sendInteraction directly.
    Sent send(const Action& action, std::int64_t messageId = 7, const std::string& target = "#chan") {
        auto future = client->sendInteraction(action, target, messageId);
        auto line = server.nextLine().value_or("");
        std::string label;
        // The first group is the label without its key. Without a label the string stays empty,
        // which a test can assert on before building a reply from it.
        if (auto match = velkin::testing::searchFirst(line, "label=([0-9a-f-]+)")) label = (*match)[1];
        return {std::move(future), line, label};
    }
    // Takes the future by value and runs the loop until its callback has stored a result. Status
    // 599 marks a future that did not settle within the wait, so it shows up as a mismatch and not
    // as a hang.
    Result<model::ChatMessage> settle(Future<model::ChatMessage> future) {
        std::optional<Result<model::ChatMessage>> result;
        future.onSettled([&](Result<model::ChatMessage> r) { result = std::move(r); });
        if (!loop.runUntil([&] { return result.has_value(); })) return APIError{599, "unsettled"};
        return *result;
    }
    // Flattens a result into one comparable pair: success with message 7 becomes {0, "7"}, a
    // failure becomes its status and description.
    static std::pair<int, std::string> outcome(const Result<model::ChatMessage>& result) {
        if (result) return {0, std::to_string(result->id)};
        return {result.error().status, result.error().description};
    }
};

TEST_F(IRCClientInteractionsTest, FlagsFollowCapabilitiesAndDeniedTags) {
    startWith();
    loggedIn();
    struct Case {
        std::string isupport;
        bool edit, react, unreact;
    };
    // All rows run on one connection, so each line has to replace the denial before it. With
    // "*,-reply,-draft/unreact" everything is denied except two tags, which leaves only unreact.
    // Denying draft/edit-text takes away edits alone, and denying draft/react leaves edits and
    // unreact.
    const std::vector<Case> cases = {
        {"-CLIENTTAGDENY", true, true, true},
        {"CLIENTTAGDENY=*", false, false, false},
        {"CLIENTTAGDENY=*,-reply,-draft/unreact", false, false, true},
        {"CLIENTTAGDENY=draft/edit-text", false, true, true},
        {"CLIENTTAGDENY=draft/react", true, false, true},
    };
    for (const auto& c : cases) {
        server.send(":irc.test 005 velkin " + c.isupport + " :are supported by this server");
        server.send(":irc.test PONG irc.test :" + c.isupport);
        // Each row differs from the one above it in at least one flag, so from the second row on
        // the wait cannot pass on the previous state.
        ASSERT_TRUE(loop.runUntil([&] {
            return client->interactionContext().canEdit == c.edit && client->interactionContext().canReact == c.react &&
                   client->interactionContext().canUnreact == c.unreact;
        })) << c.isupport;
        const auto context = client->interactionContext();
        // Holds in all five rows, even under "*", because a redaction is a REDACT command of its
        // own and not a client tag on TAGMSG.
        EXPECT_TRUE(context.canRedact);
        EXPECT_EQ(context.account, "alice");
        ASSERT_TRUE(context.actor);
        // The key is a JSON array naming the kind of identity and its value, so an account cannot
        // be confused with an identity of another kind that has the same text.
        EXPECT_EQ(context.actor->key, R"(["account","alice"])");
    }
}

TEST_F(IRCClientInteractionsTest, WithoutAccountTagNoEditsButTheRest) {
    startWith("message-tags batch echo-message labeled-response draft/message-redaction");
    loggedIn();
    const auto context = client->interactionContext();
    // Edits depend on the sender's account, which other clients learn from account-tag; reactions
    // and redactions do without it.
    EXPECT_FALSE(context.canEdit);
    EXPECT_TRUE(context.canReact);
    EXPECT_TRUE(context.canUnreact);
    EXPECT_TRUE(context.canRedact);
}

TEST_F(IRCClientInteractionsTest, AnEchoWithTheLabelConfirmsTheAction) {
    startWith();
    loggedIn();
    auto sent = send(Action{Action::Reaction{"abc", "👍", true}});
    ASSERT_FALSE(sent.label.empty()) << sent.line;
    EXPECT_EQ(sent.line, "@+draft/react=👍;+reply=abc;label=" + sent.label + " TAGMSG #chan");
    // The echo repeats the reaction and its target as well as the label, since a differing action
    // under the right label is an error. The fraction .5 reaches the callback as .500.
    server.send("@account=alice;label=" + sent.label + ";msgid=ev1;time=2026-03-01T10:00:00.5Z;+draft/react=👍;+reply=abc "
                ":velkin!me@host TAGMSG #chan");
    EXPECT_EQ(outcome(settle(std::move(sent.future))), (std::pair<int, std::string>{0, "7"}));
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].eventId, "ev1");
    EXPECT_EQ(reported[0].time, "2026-03-01T10:00:00.500Z");
}

// The cases share one connection and run in order, because the first group must leave reported
// empty and the acknowledged edit stays pending across the mismatch.
TEST_F(IRCClientInteractionsTest, RefusalsAndMismatchesFailThePendingAction) {
    startWith();
    loggedIn();
    using Outcome = std::pair<int, std::string>;

    auto failed = send(Action{Action::Edit{"abc", "new"}});
    server.send("@label=" + failed.label + " :irc.test FAIL TAGMSG INVALID :no");
    EXPECT_EQ(outcome(settle(std::move(failed.future))), (Outcome{409, "The IRC server rejected this message action."}));

    auto acked = send(Action{Action::Edit{"abc", "new"}});
    // An ACK says only that the server has handled the line. The edit stays pending and fails
    // later, when the confirmation time is over.
    server.send("@label=" + acked.label + " :irc.test ACK");
    auto other = send(Action{Action::Reaction{"abc", "ok", true}});
    // The label is right but the reaction is "no" where "ok" was sent, so the action fails without
    // reaching onInteraction.
    server.send("@account=alice;label=" + other.label + ";+draft/react=no;+reply=abc :velkin!me@host TAGMSG #chan");
    EXPECT_EQ(outcome(settle(std::move(other.future))),
              (Outcome{409, "The server returned a different message action. Refresh before trying again."}));
    EXPECT_TRUE(reported.empty());

    // Nothing but the ACK has arrived for the edit, so the clock alone ends it, with 504 for an
    // unknown outcome and not 409 for a refusal.
    loop.advance(IRCPendingInteractions::confirmationTime);
    EXPECT_EQ(outcome(settle(std::move(acked.future))),
              (Outcome{504, "The server did not confirm this message action. Its outcome is uncertain; refresh before "
                            "trying again."}));

    answer = [](const Reported&) {
        model::ChatMessage message;
        message.id = 99;
        return Result<InteractionEffect>{message};
    };
    auto elsewhere = send(Action{Action::Redact{"abc", std::nullopt}});
    // The label ties this to the request although the prefix is op and not velkin. The service
    // then names message 99 where 7 was requested, and the action fails.
    server.send("@label=" + elsewhere.label + " :op!o@h REDACT #chan abc");
    EXPECT_EQ(outcome(settle(std::move(elsewhere.future))),
              (Outcome{409, "The original message is unavailable or this action was rejected."}));

    // The echo's content refused, or the history failing to take it: the device is told
    // why, and the connection stays.
    answer = [](const Reported&) {
        // Two layers of result: the outer one says the service worked, the inner one carries the
        // refusal. An APIError in the outer layer, as in the next case, means the action could not
        // be stored.
        return Result<InteractionEffect>{InteractionEffect(std::unexpect, RefusedInteraction{{400, "too long"}})};
    };
    auto refused = send(Action{Action::Edit{"abc", "new"}});
    server.send("@account=alice;label=" + refused.label + ";+draft/edit=abc;+draft/edit-text=new :velkin!me@host "
                "TAGMSG #chan");
    EXPECT_EQ(outcome(settle(std::move(refused.future))), (Outcome{400, "too long"}));
    answer = [](const Reported&) { return Result<InteractionEffect>{APIError{500, "disk"}}; };
    auto unstored = send(Action{Action::Edit{"abc", "new"}});
    server.send("@account=alice;label=" + unstored.label + ";+draft/edit=abc;+draft/edit-text=new :velkin!me@host "
                "TAGMSG #chan");
    EXPECT_EQ(outcome(settle(std::move(unstored.future))), (Outcome{500, "disk"}));
    // Both failures belonged to labelled actions of our own, so they went to the waiting future
    // and did not end the connection.
    EXPECT_TRUE(client->registered());
}

TEST_F(IRCClientInteractionsTest, ThirtyTwoPendingAndAReconnectFailsThem) {
    startWith();
    loggedIn();
    std::vector<Future<model::ChatMessage>> pending;
    // Each call reads its own line, so all 32 are on the wire and unconfirmed when the next one is
    // tried.
    for (int i = 0; i < 32; ++i) pending.push_back(send(Action{Action::Reaction{"id" + std::to_string(i), "ok", true}}).future);
    // The 33rd is refused with 429 before anything is written. It does not go through send, which
    // would wait for a line.
    auto refused = client->sendInteraction(Action{Action::Reaction{"x", "ok", true}}, "#chan", 7);
    EXPECT_EQ(outcome(settle(std::move(refused))),
              (std::pair<int, std::string>{429, "Too many message actions are awaiting confirmation."}));

    server.disconnect();
    for (auto& future : pending)
        EXPECT_EQ(settle(std::move(future)).error().description,
                  "The connection changed before confirming this message action. Refresh before trying again.");
    // The identity belongs to the connection, so the next one has to learn it again before edits
    // are possible.
    EXPECT_FALSE(IRCClientTestPeer::ownIdentity(*client));
}

TEST_F(IRCClientInteractionsTest, WithoutIdentityOnlyDeletionsAreSent) {
    startWith();
    // No 900 has arrived, so the edit is refused before it is written. The next line read from the
    // server is the REDACT, which shows that nothing went out for the edit.
    EXPECT_EQ(settle(client->sendInteraction(Action{Action::Edit{"abc", "x"}}, "#chan", 7)).error().status, 409);
    auto deletion = send(Action{Action::Redact{"abc", "spam"}});
    EXPECT_EQ(deletion.line, "@label=" + deletion.label + " REDACT #chan abc :spam");
}

TEST_F(IRCClientInteractionsTest, IncomingActionsAreReadOrLeftAlone) {
    startWith();
    // An empty effect is a success that yields no message, which is enough for actions that nobody
    // here is waiting on.
    answer = [](const Reported&) { return Result<InteractionEffect>{std::nullopt}; };
    server.send("@+draft/edit=abc;+draft/edit-text=hi :bob!b@h TAGMSG #chan");                 // no account
    server.send("@account=bob;+draft/edit=abc;+draft/edit-text=hi :bob!b@h TAGMSG #chan");     // reported
    server.send("@+draft/react=ok;+reply=abc :bob TAGMSG #chan");                             // no user@host
    server.send("@msgid=" + std::string(1025, 'm') + ";+draft/react=ok;+reply=abc :bob!b@h TAGMSG #chan");
    server.send(":op!o@h REDACT #chan abc :why");
    // Of the five lines, the second, fourth and fifth are reported. The REDACT comes last, so once
    // it is in, the two that were passed over have been read as well.
    ASSERT_TRUE(loop.runUntil([&] { return reported.size() == 3; }));
    EXPECT_TRUE(std::holds_alternative<Action::Edit>(reported[0].action.action));
    // The msgid of 1025 characters is dropped while its reaction is kept, so an overlong id costs
    // only the id.
    EXPECT_EQ(reported[1].eventId, std::nullopt);
    EXPECT_EQ(reported[2].sender.nickname, "op");

    // Someone else's action whose content is refused leaves the connection up; a failure
    // to store one ends it, whatever status it carries.
    answer = [](const Reported&) {
        return Result<InteractionEffect>{InteractionEffect(std::unexpect, RefusedInteraction{{400, "too long"}})};
    };
    server.send(":op!o@h REDACT #chan abc");
    ASSERT_TRUE(loop.runUntil([&] { return reported.size() == 4; }));
    EXPECT_TRUE(client->registered());
    // The status is the same 400 as in the refusal above, but it sits in the outer result. The
    // layer and not the number decides whether the connection ends.
    answer = [](const Reported&) { return Result<InteractionEffect>{APIError{400, "disk"}}; };
    server.send(":op!o@h REDACT #chan abc");
    ASSERT_TRUE(loop.runUntil([&] { return !statuses.empty() && statuses.back().status == "error"; }));
    EXPECT_EQ(statuses.back().error, "Cannot persist a message action.");
}

}  // namespace
}  // namespace velkin::irc
