// Device actions on a joined channel, on the scripted server with the manual clock.

#include "IRCDispatcherSession.h"
#include "core/platform/JSON.h"
#include "support/StateReference.h"

namespace velkin::irc {

namespace {

// Drives one joined channel through the client's management actions and compares three things: the
// lines the client writes, the outcome an action settles with, and the channel state left behind.
// An action goes out through manage, the scripted server's reply comes in through handle, and
// outcomeOf runs the loop until the future settles. The client takes one channel action at a time,
// so a step that leaves one unresolved blocks the next, and the order of steps within a test
// matters. The last tests compare two ways of producing the member list: writing it straight as
// JSON, and serializing the rows of members.
class IRCClientChannelChangesTest : public IRCDispatcherSession {
protected:
    // The limits are small on purpose of the cut-off test: ten characters for a topic and five for
    // a key. The three prefix modes decide which rank actions the member rows can offer.
    void SetUp() override { connect("", {"#room"}, "PREFIX=(ohv)@%+ CHANMODES=beI,k,l,imnpst TOPICLEN=10 KEYLEN=5"); }

    // Builds the request from JSON, so an action passes through the same parsing as a real request
    // body. The fields are raw JSON members without a leading comma and are not escaped here:
    // manage("topic", R"("text":"hello")") ends the body with "action":"topic","text":"hello"}.
    Future<void> manage(std::string action, std::string fields = "") {
        auto body = R"({"networkId":"n","conversationId":")" + std::string(channelId) + R"(","action":")" + action +
                    "\"" + (fields.empty() ? "" : "," + fields) + "}";
        auto value = platform::json::parse(body);
        auto request = model::ChannelManagementRequest::fromJSON(*value);
        EXPECT_TRUE(request) << body;
        return client->manageChannel(*request);
    }

    // Registers for the result first, then syncs so that the client has handled what the server
    // sent, then runs the loop until the callback has fired. An empty return means that the future
    // had not settled when the loop stopped.
    std::optional<Status> settled(Future<void>& future) {
        std::optional<Status> result;
        future.onSettled([&](Status s) { result = std::move(s); });
        sync();
        loop.runUntil([&] { return result.has_value(); });
        return result;
    }

    // Folds the three states into one comparable text: no result is "pending", success is "ok",
    // and a failure is its status and description, as in "409 A channel action is still awaiting
    // the server...".
    static std::string outcome(const std::optional<Status>& result) {
        if (!result) return "pending";
        if (*result) return "ok";
        return std::to_string(result->error().status) + " " + result->error().description;
    }

    std::string outcomeOf(Future<void>& future) { return outcome(settled(future)); }

    // The client's lines since the last call, the test's own PING answers aside.
    std::vector<std::string> written() {
        std::vector<std::string> lines;
        for (auto& line : sent(""))
            if (!line.starts_with("PONG :sync")) lines.push_back(std::move(line));
        return lines;
    }
};

// Given to an action that comes after one whose result is in doubt. While the earlier action is
// still within its time limit the client answers with a different 409 text, so the two phases can
// be told apart.
const std::string uncertainText =
    "409 The previous channel action has an uncertain outcome. Wait for the server's reply or reconnect this network "
    "before making another channel change.";

// Walks one topic change through three phases: waiting, when another action is refused as "still
// awaiting"; timed out, when the refusal becomes uncertainText; and settled by the late echo, when
// the next action goes out again.
TEST_F(IRCClientChannelChangesTest, SilenceIsUncertainUntilALateEchoSettlesIt) {
    // Drops the lines of connecting and joining, so that the comparison below sees the action's
    // line alone.
    written();
    auto topic = manage("topic", R"("text":"hello")");
    EXPECT_EQ(written(), std::vector<std::string>{"TOPIC #room :hello"});
    // Refused by the client itself: the 409 comes without any line to the server, which the empty
    // list below proves.
    auto second = manage("moderated", R"("enabled":true)");
    EXPECT_EQ(outcomeOf(second), "409 A channel action is still awaiting the server. Wait for its result before trying another.");
    EXPECT_TRUE(written().empty());

    // Another user's TOPIC is no confirmation.
    handle({":alice!a@h TOPIC #room :hello"});
    // The manual clock jumps straight to the limit. Had alice's line counted as the confirmation,
    // the outcome below would be "ok" and not the 504.
    loop.advance(IRCClient::channelChangeTimeLimit);
    EXPECT_EQ(outcomeOf(topic),
              "504 The server did not confirm this channel action. Its outcome is uncertain; wait for the server or "
              "reconnect before making another channel change.");
    auto blocked = manage("moderated", R"("enabled":true)");
    EXPECT_EQ(outcomeOf(blocked), uncertainText);

    // Our own nickname with the requested topic is the awaited echo. The topic's future has
    // already failed with 504 and stays so; what the echo changes is that the next action is let
    // through.
    handle({":velkin!v@host TOPIC #room :hello"});
    auto moderated = manage("moderated", R"("enabled":true)");
    EXPECT_EQ(written(), std::vector<std::string>{"MODE #room +m"});
    handle({":velkin!v@host MODE #room +m"});
    EXPECT_EQ(outcomeOf(moderated), "ok");
}

// The client has to work with the text as the server will keep it, for the topic as well as for
// the key.
TEST_F(IRCClientChannelChangesTest, ServerLimitsCutTopicsAndKeys) {
    // The text has 20 characters and TOPICLEN is 10, so the echo carries "a topic fa", and the
    // action must accept that as its own confirmation.
    auto topic = manage("topic", R"("text":"a topic far too long")");
    handle({":velkin!v@host TOPIC #room :a topic fa"});
    EXPECT_EQ(outcomeOf(topic), "ok");

    // KEYLEN=5 leaves "abcde" of the eight letters. The cut key is also the one to remember for
    // joining, since the full one would not match what the channel holds.
    auto key = manage("key", R"("enabled":true,"text":"abcdefgh")");
    handle({":velkin!v@host MODE #room +k abcde"});
    EXPECT_EQ(outcomeOf(key), "ok");
    auto* membership = client->membershipWithID(channelId);
    ASSERT_TRUE(membership);
    EXPECT_EQ(membership->joinKey, std::optional<std::string>("abcde"));
    // The key the server keeps is the one a removal without text sends.
    written();
    auto removal = manage("key", R"("enabled":false)");
    EXPECT_EQ(written(), std::vector<std::string>{"MODE #room -k :abcde"});
    handle({":velkin!v@host MODE #room -k abcde"});
    EXPECT_EQ(outcomeOf(removal), "ok");
    // Read through the pointer taken before the removal: the confirmed -k has to clear the key in
    // that same membership.
    EXPECT_EQ(membership->joinKey, std::nullopt);
}

// A server may show "*" in place of the key. The client then has to keep the key the action asked
// for, or it would remember "*" as the key to join with.
TEST_F(IRCClientChannelChangesTest, HiddenKeyEchoTakesTheActionsKey) {
    auto key = manage("key", R"("enabled":true,"text":"pass")");
    handle({":velkin!v@host MODE #room +k *"});
    EXPECT_EQ(outcomeOf(key), "ok");
    auto* membership = client->membershipWithID(channelId);
    ASSERT_TRUE(membership);
    EXPECT_EQ(membership->modes.key, std::optional<std::string>("pass"));
    EXPECT_EQ(membership->joinKey, std::optional<std::string>("pass"));
    // Redaction looks for the key the client knows, so it works here because "pass" was stored and
    // not the star from the echo.
    EXPECT_EQ(client->redactChannelKeys("the key pass"), "the key [redacted]");
}

// Runs each reply against a fresh action and checks both the outcome and whether the reply is also
// shown. The cases share one connection, so each has to settle its action before the next can
// start.
TEST_F(IRCClientChannelChangesTest, RefusalsAnswerTheActionAndAreNotShown) {
    struct RefusalCase {
        std::string action, fields, reply, outcome;
    };
    // An opening that the numeric cases complete with their own number, such as "482). Check your
    // privileges...". The FAIL reply to MODE has no number, so its text is written out without the
    // brackets.
    const std::string refused = "409 The IRC server refused this channel action (";
    const std::string invitationRefused =
        "409 The IRC server refused this invitation. Check the nickname and your channel privileges.";
    const std::string invitationUncertain =
        "409 The server could not confirm this invitation. Check its outcome, then wait for confirmation or reconnect "
        "before trying again.";
    // The replies differ in what ties them to the action: 482 names the channel, 472 the mode
    // letter m, and FAIL the command. For invitations, 443 and the FAIL here name both carol and
    // #room, which makes them definite refusals; 341 is the confirmation.
    const std::vector<RefusalCase> cases{
        {"topic", R"("text":"x")", ":irc.test 482 velkin #room :You're not channel operator",
         refused + "482). Check your privileges and the channel settings."},
        {"moderated", R"("enabled":true)", ":irc.test 472 velkin m :is an unknown mode",
         refused + "472). Check your privileges and the channel settings."},
        {"moderated", R"("enabled":true)", ":irc.test FAIL MODE #room :Nope",
         "409 The IRC server refused this channel action. Check your privileges and the channel settings."},
        {"invite", R"("nickname":"carol")", ":irc.test 341 velkin carol #room", "ok"},
        {"invite", R"("nickname":"carol")", ":irc.test 443 velkin carol #room :is already on channel", invitationRefused},
        {"invite", R"("nickname":"carol")", ":irc.test FAIL INVITE carol #room :no", invitationRefused},
    };
    for (const auto& c : cases) {
        auto future = manage(c.action, c.fields);
        // A refusal is consumed; a confirmation is shown like any reply.
        const auto shown = handle({c.reply});
        if (c.outcome != "ok") {
            EXPECT_EQ(shown, Events{}) << c.reply;
        }
        EXPECT_EQ(outcomeOf(future), c.outcome) << c.reply;
    }
    // Uncertain invitation outcomes block until the connection resets.
    const std::vector<std::string> uncertainReplies{":irc.test 401 velkin carol :No such nick",
                                                    ":irc.test FAIL INVITE #room :no"};
    // Neither reply identifies the invitation fully: 401 names carol but no channel, and this FAIL
    // names the channel but no nickname. The outcome is therefore reported as unconfirmed and the
    // client stays blocked.
    for (const auto& reply : uncertainReplies) {
        auto future = manage("invite", R"("nickname":"carol")");
        handle({reply});
        EXPECT_EQ(outcomeOf(future), invitationUncertain) << reply;
        // A change of a quite different kind is blocked as well, because the block covers channel
        // changes and not just further invitations.
        auto blocked = manage("moderated", R"("enabled":false)");
        EXPECT_EQ(outcomeOf(blocked), uncertainText);
        // A refusal of the unresolved invitation settles it.
        handle({":irc.test 482 velkin #room :You're not channel operator"});
    }
}

// A 472 for x does not belong to a pending +m. Were it taken as the refusal, the action would fail
// before the echo that confirms it.
TEST_F(IRCClientChannelChangesTest, AnotherModeLetterIsNoRefusal) {
    auto future = manage("moderated", R"("enabled":true)");
    handle({":irc.test 472 velkin x :is an unknown mode"});
    handle({":velkin!v@host MODE #room +m"});
    EXPECT_EQ(outcomeOf(future), "ok");
}

// A kickban is two steps in sequence: the KICK is written once the server has echoed the ban. A
// refusal in the second step must still report that the first one took effect.
TEST_F(IRCClientChannelChangesTest, KickbanWhoseKickIsRefused) {
    written();
    auto future = manage("kickban", R"("nickname":"alice","mask":"*!*@a.example","text":"bye")");
    // The ban alone is out at this point, with the KICK held back until its echo arrives.
    EXPECT_EQ(written(), std::vector<std::string>{"MODE #room +b *!*@a.example"});
    handle({":velkin!v@host MODE #room +b *!*@a.example"});
    EXPECT_EQ(written(), std::vector<std::string>{"KICK #room alice :bye"});
    handle({":irc.test 482 velkin #room :You're not channel operator"});
    // The text joins the partial result to the usual refusal wording with its number, so the
    // reader learns that the ban is in place.
    EXPECT_EQ(outcomeOf(future),
              "409 The ban was applied, but the kick was not confirmed. The IRC server refused this channel action "
              "(482). Check your privileges and the channel settings.");
}

// Losing the connection settles a pending action with 503 at once, without waiting for the time
// limit.
TEST_F(IRCClientChannelChangesTest, PendingActionFailsWhenTheConnectionResets) {
    auto future = manage("op", R"("nickname":"bob")");
    server.send("ERROR :Closing link");
    // Waits on the future directly and not through settled, because that one syncs with the server
    // first and the connection is being closed here.
    std::optional<Status> result;
    future.onSettled([&](Status s) { result = std::move(s); });
    loop.runUntil([&] { return result.has_value(); });
    EXPECT_EQ(outcome(result),
              "503 The IRC connection changed before confirming the channel action. Check its outcome before retrying.");
}

// The offered actions depend on whose row it is. Our own row has "deop" and lacks kick, ban and
// kickban, while alice's has all three along with a suggested mask.
TEST_F(IRCClientChannelChangesTest, MembersCarryTheActionsWeMayTake) {
    auto members = client->members(channelId);
    ASSERT_TRUE(members);
    ASSERT_EQ(members->items.size(), 3u);
    EXPECT_EQ(members->items[0].nickname, "velkin");
    EXPECT_EQ(members->items[0].actions, (std::vector<std::string>{"deop", "rank:+h", "voice"}));
    EXPECT_EQ(members->items[1].actions,
              (std::vector<std::string>{"op", "rank:+h", "voice", "kick", "ban", "kickban"}));
    EXPECT_EQ(members->items[1].suggestedBanMask, std::optional<std::string>("alice!*@*"));
    // An unknown conversation yields no list at all, which is different from an empty one.
    EXPECT_FALSE(client->members("other"));
}

// The list written straight from the roster is, byte for byte, the serialized rows of
// `members`: with and without actions, while collecting and after, for rows with every
// field, awkward texts and composed and decomposed nicknames.
TEST_F(IRCClientChannelChangesTest, MembersWrittenAsJSONAreTheSerializedRows) {
    // A reference to the client's live roster, so the changes below reach both ways of listing it.
    auto& roster = client->membershipWithID(channelId)->roster;
    auto written = [&] {
        std::string text;
        platform::json::Writer out(text);
        EXPECT_TRUE(client->writeMembers(channelId, out));
        return text;
    };
    auto serialized = [&] { return platform::json::serialize(testing::referenceJSON(*client->members(channelId))); };
    // Fills the list with what JSON has to escape or keep as it is: quotes, a backslash, control
    // characters, a tab, an emoji and both spellings of an accented e. In the rfc1459 mapping [
    // and { are one letter in two cases, so "{Bot}" there names the member "[bot]" again.
    auto fill = [&] {
        roster.join("caf\u00e9", "u/s\"r", "h\x01ost", "acc\"t\\", "Q <q@example.com> \x1f tab\t/");
        roster.join("cafe\u0301", "us", "ho.st", std::nullopt, "plain");
        roster.join("[bot]", "*", "h");
        roster.receive({channels::ChannelRoster::Event::Bot{"[bot]", true}});
        roster.join("{Bot}");
        roster.join("\U0001F600");
        roster.updateAway("alice", "out \"to\" lunch \x7f");
        roster.updateAway("bob", std::nullopt);
        roster.mode({"bob", "h", true});
        roster.mode({"caf\u00e9", "v", true});
        roster.mode({"caf\u00e9", "o", true});
    };

    fill();
    EXPECT_EQ(written(), serialized());  // complete, we are an operator: actions and ban masks
    ASSERT_NE(serialized().find("suggestedBanMask"), std::string::npos);
    ASSERT_NE(serialized().find("avatars"), std::string::npos);

    roster.mode({"velkin", "o", false});
    EXPECT_EQ(written(), serialized());  // no rights: empty action lists

    // Starts a new list, which counts as incomplete until finishNames. The nickname with a
    // backslash needs escaping too.
    roster.begin(client->caseMapping(), roster.features());
    roster.names("@velkin +alice!a@b \\zed");
    fill();
    EXPECT_EQ(written(), serialized());  // collecting
    roster.finishNames();
    EXPECT_EQ(written(), serialized());

    roster.clear();
    EXPECT_EQ(written(), serialized());  // no list
    EXPECT_EQ(written(), R"({"items":[],"complete":false})");

    std::string none;
    platform::json::Writer out(none);
    // For an unknown conversation the writer must stay untouched, without so much as an opening
    // brace.
    EXPECT_FALSE(client->writeMembers("other", out));
    EXPECT_TRUE(none.empty());
}

// Rows share what follows from their modes: every set of prefixes, with the own user at
// every rank, as the own row or another's, and with more distinct sets than a list keeps
// apart, still writes each row as `members` lists it.
TEST_F(IRCClientChannelChangesTest, MembersWrittenForEveryPrefixSetAreTheSerializedRows) {
    auto& roster = client->membershipWithID(channelId)->roster;
    auto written = [&] {
        std::string text;
        platform::json::Writer out(text);
        EXPECT_TRUE(client->writeMembers(channelId, out));
        return text;
    };
    auto serialized = [&] { return platform::json::serialize(testing::referenceJSON(*client->members(channelId))); };
    // Every subset of the symbols, highest first, as one name each.
    auto everySet = [](const std::string& symbols) {
        std::string names;
        // Bit i of the counter picks symbol i, and since the symbols run from high to low the
        // prefixes come out in that order. With "@%+", set 5 has bits 0 and 2 and gives
        // "@+m5!u2@h/5"; set 0 gives a name without prefixes.
        for (unsigned set = 0; set < (1u << symbols.size()); ++set) {
            std::string prefixes;
            for (std::size_t i = 0; i < symbols.size(); ++i)
                if (set & (1u << i)) prefixes += symbols[i];
            names += " " + prefixes + "m" + std::to_string(set) + "!u" + std::to_string(set % 3) + "@h/" +
                     std::to_string(set);
        }
        return names;
    };
    // A copy, so it stays as it is while the roster is begun again with other features further
    // down.
    const auto features = roster.features();
    for (std::string own : {"", "+", "%", "%+", "@", "@+", "@%+"}) {
        SCOPED_TRACE("own prefixes \"" + own + "\"");
        roster.begin(client->caseMapping(), features);
        roster.names(own + "velkin" + everySet("@%+") + " plain");
        roster.finishNames();
        EXPECT_EQ(written(), serialized());
    }
    // The last pass left us with "@%+", so actions and masks must appear. Without this check two
    // lists that both lacked them would compare equal and prove nothing.
    ASSERT_NE(serialized().find("\"kickban\""), std::string::npos);
    ASSERT_NE(serialized().find("suggestedBanMask"), std::string::npos);

    // Eight prefix modes known to the list, 256 sets of them.
    auto many = features;
    // Eight symbols give 1 << 8 = 256 sets. The change is made on a copy, leaving the original
    // features for the last list.
    many.receive("PREFIX=(qaohvxyz)~&@%+!?*");
    roster.begin(client->caseMapping(), many);
    roster.names("@velkin" + everySet("~&@%+!?*"));
    roster.finishNames();
    EXPECT_EQ(written(), serialized());

    // A list keyed under another mapping than the connection's: two rows both name us.
    handle({":velkin!v@host NICK :v[k]"});
    // In ascii, [ and { are different characters, so "v[k]" and "v{k}" become two rows, while the
    // connection's mapping takes both for our nickname. "v{K}x" has one letter more and must
    // remain somebody else.
    roster.begin(model::IRCCaseMapping::ascii, features);
    roster.names("@v[k] @v{k} %v{K}x +alice bob");
    roster.finishNames();
    EXPECT_EQ(written(), serialized());
    ASSERT_NE(serialized().find("\"kick\""), std::string::npos);
}

}  // namespace

}  // namespace velkin::irc
