// The inbound dispatcher of IRCClient, driven through a scripted server: each test
// registers, sends the lines of one case and reads what reached the report callbacks.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/irc/IRCClient.h"
#include "support/FakeIRCServer.h"
#include "support/IRCClientRecorder.h"

namespace velkin::irc {
namespace {

using namespace std::chrono_literals;

// Plays the server's side for one client on a manual clock and compares what the dispatcher
// reports, in order. Callbacks turn reports into strings and pass them to record(), which can stop
// the client and leaves out the prefixes listed in quiet; status changes go to a list of their
// own. connect() registers and, if asked, joins #velkin, then handle() sends a case's lines and
// returns their reports after a PING round trip. Fields such as storeResult choose what the
// callbacks answer; joinKey has to be set before connect().
const std::string channelId = "5d7a4a1e-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
// 2026-01-02T03:04:05.678Z
const platform::WallTime fixedNow = platform::WallTime(std::chrono::milliseconds(1767323045678));
// The same instant as fixedNow, written as reports show it. Lines without a time tag are expected
// to carry it, so the two must change together.
const std::string fixedStamp = "2026-01-02T03:04:05.678Z";

// Gives nickname!user@host/account with "-" for each absent part, so alice without an account
// reads alice!a@h/-.
std::string describe(const model::IRCUserIdentity& who) {
    return who.nickname + "!" + who.username.value_or("-") + "@" + who.hostname.value_or("-") + "/" +
           who.account.value_or("-");
}

// "none" means that there was no reference at all. A reference whose fields are absent prints "-"
// for each instead, so a test can tell the two apart.
std::string describe(const std::optional<model::IRCMessageReference>& reference) {
    if (!reference) return "none";
    return "id=" + reference->serverId.value_or("-") + ",reply=" + reference->replyServerId.value_or("-") +
           ",account=" + reference->serverAccount.value_or("-") + ",target=" + reference->wireTarget.value_or("-");
}

class IRCDispatcherTest : public ::testing::Test {
protected:
    // Declared before the server and the client, which both receive it, so that it outlives them
    // when the fixture is destroyed.
    platform::Loop loop{platform::Loop::Time::manual};
    velkin::testing::FakeIRCServer server{loop};
    std::unique_ptr<IRCClient> client;
    std::vector<std::string> events;
    std::vector<std::string> statuses;
    // What stopped the client, beside each status.
    std::vector<irc::ErrorSource> sources;
    bool answerCTCP = true;
    bool wantInvitationLine = true;
    // A callback may ask for the client to be stopped right inside it.
    std::string stopOn;
    // Answer of the channel, direct and private notice callbacks, and of the CTCP one when it is
    // an error. It starts as success; a case puts an error in it to play a store that cannot
    // write.
    Status storeResult;
    std::optional<std::string> joinKey;
    int syncCount = 0;
    // Channel status, topic and management reports, recorded only by the cases about them.
    bool watchChannelState = false;
    Status keyResult;

    // Sets the wall time before a client exists, so that lines without a time tag get a known
    // stamp.
    void SetUp() override { loop.setWallTime(fixedNow); }

    // Reports a case does not look at; the own identity learned from our own lines changes
    // what devices may do, which most cases do not care about.
    std::vector<std::string> quiet{"interaction-support"};

    void record(std::string event) {
        // The stop comes before the quiet filter, so a report that a case does not record can
        // still trigger it. The event is stored after the stop, which is why a case can find it as
        // the last entry.
        if (!stopOn.empty() && event.starts_with(stopOn)) client->stop();
        for (const auto& prefix : quiet)
            if (event.starts_with(prefix)) return;
        events.push_back(std::move(event));
    }

    bool contains(std::string_view prefix) const {
        return std::ranges::any_of(events, [&](const std::string& e) { return e.starts_with(prefix); });
    }

    model::NetworkConfiguration configuration(bool withChannel) {
        model::NetworkConfiguration config;
        config.id = "0c5d4d5e-5b4b-4a5e-9a4e-3b4d5e6f7a8b";
        config.host = "127.0.0.1";
        config.port = server.port();
        config.tls = false;
        config.nick = "velkin";
        // Gives the redaction cases a server password that must not appear in reported texts.
        config.serverPassword = "hunter2";
        // The key is copied into the configuration here, so a case has to set joinKey before it
        // calls connect().
        if (withChannel) config.channels.push_back({channelId, "#velkin", true, joinKey});
        return config;
    }

    std::shared_ptr<velkin::testing::IRCClientRecorder> callbacks() {
        auto c = std::make_shared<velkin::testing::IRCClientRecorder>();
        c->onStatus = [this](const irc::StatusChange& event) {
            const auto& status = event.status;
            const auto& error = event.error;
            const auto& nick = event.nick;
            // One string per change: status, error or "-", then nickname, as in "connected -
            // velkin2".
            statuses.push_back(std::string(model::wireName(status)) + " " + error.value_or("-") + " " + nick);
            // Pushed together with the status text, so the last entries of both lists belong to
            // the same change.
            sources.push_back(event.source);
        };
        c->onChannelLine = [this](const irc::ChannelLine& event) {
            const auto& id = event.conversationId;
            const auto& who = event.sender;
            const auto& text = event.text;
            const auto& time = event.time;
            const bool mention = event.mention == irc::Mention::yes;
            const bool own = event.origin == irc::Origin::own;
            const auto kind = velkin::testing::kindWord(event.kind);
            const auto& reference = event.reference;
            // The configured id is shown as #velkin; any other id appears as it is and would make
            // the comparison fail.
            record("message " + (id == channelId ? "#velkin" : id) + " " + describe(who) + " [" + text + "] " +
                   time + " mention=" + std::to_string(mention) + " own=" + std::to_string(own) + " " +
                   kind.value_or("-") + " " + describe(reference));
            return storeResult;
        };
        c->onDirectLine = [this](const irc::DirectLine& event) {
            const auto& who = event.sender;
            const auto& text = event.text;
            const auto& time = event.time;
            const bool mention = event.mention == irc::Mention::yes;
            const auto& reference = event.reference;
            record("direct " + describe(who) + " [" + text + "] " + time + " mention=" + std::to_string(mention) +
                   " " + describe(reference));
            return storeResult;
        };
        c->onPrivateNotice = [this](const irc::PrivateNotice& event) {
            const auto& who = event.sender;
            const auto& text = event.text;
            const auto& time = event.time;
            const bool mention = event.mention == irc::Mention::yes;
            const bool own = event.origin == irc::Origin::own;
            const auto& reference = event.reference;
            record("notice " + describe(who) + " [" + text + "] " + time + " mention=" + std::to_string(mention) +
                   " own=" + std::to_string(own) + " " + describe(reference));
            return storeResult;
        };
        c->onServerLine = [this](const irc::ServerLine& event) {
            const auto& sender = event.sender;
            const auto& text = event.text;
            const auto& time = event.time;
            const auto kind = velkin::testing::kindWord(event.kind);
            record("server " + sender + " [" + text + "] " + time + " " + kind.value_or("-"));
            // Reports success even while storeResult holds an error, so cases about failing
            // storage fail in the message and CTCP callbacks and not here.
            return Status{};
        };
        c->onCTCP = [this](const irc::CTCPQuery& event) -> Result<bool> {
            const auto& who = event.sender;
            const auto& request = event.request;
            record("ctcp " + describe(who) + " " + request.command + " [" + request.argument + "]");
            // The request is recorded before the failure is returned, so a case can see that it
            // got this far.
            if (!storeResult) return storeResult.error();
            return answerCTCP;
        };
        c->onInvitation = [this](const irc::ReceivedInvitation& event) -> Result<bool> {
            const auto& channel = event.channel;
            const auto& who = event.inviter;
            record("invitation " + channel + " " + describe(who));
            return wantInvitationLine;
        };
        c->onTyping = [this](const irc::PeerTyping& event) {
            const auto& target = event.target;
            const auto& who = event.sender;
            const auto& status = event.status;
            record("typing " + target + " " + who.nickname + " " + std::string(ircext::typingStatusText(status)));
        };
        c->onTypingCleared = [this](const irc::TypingCleared& event) {
            const auto& target = event.target;
            const auto& nickname = event.nickname;
            record("typing-cleared " + target.value_or("*") + " " + nickname);
        };
        c->onTypingSupportChanged = [this](bool allowed) { record("typing-support " + std::to_string(allowed)); };
        c->onInteractionSupportChanged = [this] { record("interaction-support"); };
        c->onDirectError = [this](const irc::DirectError& event) {
            const auto& nickname = event.nickname;
            const auto& text = event.text;
            record("direct-error " + nickname + " [" + text + "]");
        };
        c->onActivity = [this](const irc::ChannelActivity& event) {
            const auto& sender = event.sender;
            const auto& text = event.text;
            const auto& kind = event.activity;
            record("activity " + kind + " " + sender + " [" + text + "]");
            return Status{};
        };
        c->onMembersChanged = [this](const std::string&) { record("members"); };
        c->onProfilesChanged = [this] { record("profiles"); };
        c->onPeerNickname = [this](const irc::PeerNickname& event) {
            const auto& from = event.previous;
            const auto& to = event.replacement;
            record("peer-nick " + from + " " + to);
            return Status{};
        };
        c->onCaseMapping = [this](model::IRCCaseMapping mapping) {
            record("casemapping " + std::to_string(static_cast<int>(mapping)));
            return Status{};
        };
        c->onChannelKeyChanged = [this](const irc::ChannelKeyChange& event) {
            const auto& key = event.key;
            record("key " + key.value_or("none"));
            return keyResult;
        };
        c->onOwnJoin = [this](const std::string& channel) {
            record("own-join " + channel);
            return Status{};
        };
        c->onMembership = [this](const irc::MembershipChange& event) {
            const auto& status = event.status;
            const auto& topic = event.topic;
            if (!watchChannelState) return;
            record("channel " + std::string(model::wireName(status)) + (topic ? " [" + topic->text + "] " + topic->setBy.value_or("-") + " " +
                                                      topic->setAt.value_or("-")
                                                : " none"));
        };
        c->onManagementChanged = [this](const irc::ManagementChange& event) {
            const auto& m = event.management;
            if (!watchChannelState) return;
            std::string modes = "+";
            // Letters follow this table and not the server's order: +ntk is shown as +tnk. A user
            // limit is added at the end with its number, as in +tnl10.
            for (auto [on, letter] : {std::pair{m.inviteOnly, 'i'}, {m.moderated, 'm'}, {m.topicRestricted, 't'},
                                      {m.secret, 's'}, {m.noExternalMessages, 'n'}, {m.hasKey, 'k'}})
                if (on) modes += letter;
            if (m.userLimit) modes += "l" + std::to_string(*m.userLimit);
            std::string rights;
            for (auto [on, letter] : {std::pair{m.canManageModes, 'M'}, {m.canManageBans, 'B'},
                                      {m.canEditTopic, 'T'}, {m.canInvite, 'I'}})
                if (on) rights += letter;
            record(std::string("management ") + (m.modesKnown ? "known " : "unknown ") + modes + " " + rights);
        };
        return c;
    }

    // Registers with the given capabilities acknowledged; with a channel, joins it too.
    void connect(std::string capabilities = "", bool withChannel = false) {
        client = std::make_unique<IRCClient>(configuration(withChannel), loop, nullptr, std::nullopt, callbacks());
        client->connect();
        ASSERT_TRUE(server.waitForClient());
        ASSERT_EQ(server.nextLine(), "CAP LS 302");
        server.send(":irc.test CAP * LS :" + capabilities);
        // With an empty list no CAP REQ is awaited, and the next line expected from the client is
        // CAP END.
        if (!capabilities.empty()) {
            auto request = server.expectPrefix("CAP REQ");
            ASSERT_TRUE(request);
            server.send(":irc.test CAP velkin ACK :" + request->substr(std::string("CAP REQ :").size()));
        }
        ASSERT_TRUE(server.expectLine("CAP END"));
        server.send(":irc.test 001 velkin :Welcome");
        server.send(":irc.test 376 velkin :End of MOTD");
        if (withChannel) {
            // A key is expected as the last parameter, after a colon: "JOIN #velkin :sesame".
            ASSERT_TRUE(server.expectLine(joinKey ? "JOIN #velkin :" + *joinKey : "JOIN #velkin"));
            server.send(":velkin!v@host JOIN #velkin");
            // After its own join the client asks for the channel modes. The question is left open
            // here, so the first 324 that a case sends is taken as the answer to it.
            ASSERT_TRUE(server.expectLine("MODE #velkin"));
            // We are operator and alice and bob are plain members; the rights and roster reports
            // in the cases start from this.
            server.send(":irc.test 353 velkin = #velkin :@velkin alice bob");
            server.send(":irc.test 366 velkin #velkin :End of NAMES");
        }
        sync();
        // Clears the reports of registration and join. The statuses stay, so cases look at the
        // last one or clear the list themselves.
        events.clear();
    }

    // Every line sent before has been handled once the server has the PONG.
    void sync() {
        const std::string token = "sync" + std::to_string(++syncCount);
        // Each call uses a new token, so an earlier PONG cannot be taken for this one.
        server.send("PING :" + token);
        ASSERT_TRUE(server.expectLine("PONG :" + token));
    }

    std::vector<std::string> handle(std::initializer_list<std::string_view> lines) {
        events.clear();
        for (auto line : lines) server.send(line);
        sync();
        return events;
    }
};

using Events = std::vector<std::string>;

TEST_F(IRCDispatcherTest, PrivateMessagesAndNotices) {
    connect("message-tags server-time account-tag");
    // The tag's 09.5 seconds are reported as 09.500, and our nickname in the text gives mention=1.
    // The sender's typing state is cleared before the message itself is reported.
    EXPECT_EQ(handle({"@time=2025-05-06T07:08:09.5Z;msgid=m1;account=acct;+reply=r0 :alice!a@h PRIVMSG velkin :hi velkin"}),
              (Events{"typing-cleared velkin alice",
                      "direct alice!a@h/acct [hi velkin] 2025-05-06T07:08:09.500Z mention=1 "
                      "id=m1,reply=r0,account=acct,target=velkin"}));
    // A notice never answers a message: its reply id is dropped.
    EXPECT_EQ(handle({"@msgid=n1;+reply=r0 :alice!a@h NOTICE velkin :psst"}),
              (Events{"typing-cleared velkin alice",
                      "notice alice!a@h/- [psst] " + fixedStamp + " mention=0 own=0 id=n1,reply=-,account=-,target=velkin"}));
    // Messages for someone else, and our own private messages from the wire, are not reported.
    EXPECT_EQ(handle({":alice!a@h PRIVMSG other :hi", ":velkin!v@h PRIVMSG alice :hi"}),
              (Events{"typing-cleared other alice", "typing-cleared alice velkin"}));
}

TEST_F(IRCDispatcherTest, SecretsNeverLeaveInReportedTexts) {
    connect();
    auto events = handle({":alice!a@h PRIVMSG velkin :the password is hunter2",
                          ":irc.test NOTICE velkin :hunter2 is the server password",
                          ":alice!a@h INVITE velkin #other", ":irc.test 401 velkin bob :hunter2 is gone"});
    int texts = 0;
    for (const auto& event : events) {
        // The reported text starts at the bracket. Events without one, such as the invitation
        // itself, have no text to search.
        auto open = event.find('[');
        if (open == std::string::npos) continue;
        ++texts;
        EXPECT_EQ(event.find("hunter2", open), std::string::npos) << event;
    }
    // Makes sure that the loop really looked at texts: four lines went in, and at least five
    // bracketed texts must have come out.
    EXPECT_GE(texts, 5);
}

TEST_F(IRCDispatcherTest, AChannelPasswordThatContainsTheServerPasswordIsHiddenWhole) {
    connect();
    // Tried, not yet confirmed: only the connection knows it.
    ASSERT_TRUE(client->join({"7f8e9d0c-1b2a-4c3d-8e4f-5a6b7c8d9e0f", "#other", true, std::nullopt}, "openhunter2"));
    // The longer password contains the shorter one. Replacing the shorter first would leave
    // "open[redacted]" and give part of the channel password away, so the whole word has to go in
    // one piece.
    auto events = handle({":alice!a@h PRIVMSG velkin :try openhunter2 there"});
    // Without this check the loop below would pass even if no direct message had been reported.
    ASSERT_TRUE(std::ranges::any_of(events, [](const std::string& event) { return event.starts_with("direct"); }));
    for (const auto& event : events) {
        if (event.starts_with("direct")) {
            EXPECT_NE(event.find("[try [redacted] there]"), std::string::npos) << event;
        }
    }
}

TEST_F(IRCDispatcherTest, APasswordInATypedServicesLineIsHiddenInTheReply) {
    connect();
    (void)client->sendRaw("NS SET PASSWORD newpw22");
    ASSERT_TRUE(server.expectLine("NS SET PASSWORD newpw22"));
    // This password is in no configuration; the client can know it just from the services line
    // typed above. The full stop behind it is not part of it and stays in the text.
    auto events = handle({":NickServ!s@services NOTICE velkin :Your password is now newpw22."});
    ASSERT_TRUE(std::ranges::any_of(events, [](const std::string& event) { return event.starts_with("notice"); }));
    for (const auto& event : events) {
        if (event.starts_with("notice")) {
            EXPECT_NE(event.find("[Your password is now [redacted].]"), std::string::npos) << event;
        }
    }
}

TEST_F(IRCDispatcherTest, ServerNoticeIsOneStatusLine) {
    connect();
    // A notice from the server's own name goes to the status line and not to onPrivateNotice. Its
    // report comes before typing-cleared, the other way round from a user's message.
    EXPECT_EQ(handle({":irc.test NOTICE velkin :Server restarting"}),
              (Events{"server irc.test [Server restarting] " + fixedStamp + " notice", "typing-cleared velkin irc.test"}));
    // An unknown numeric still reaches the status conversation.
    auto events = handle({":irc.test 999 velkin :Something odd"});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].starts_with("server irc.test [")) << events[0];
}

TEST_F(IRCDispatcherTest, CTCPRequestsAreAnsweredWithinTheRateLimit) {
    connect();
    // Sent without handle(), whose sync would look for a PONG: here the answer has to be the very
    // next line that the client writes.
    server.send(":alice!a@h PRIVMSG velkin :\x01VERSION\x01");
    EXPECT_EQ(server.nextLine(), "NOTICE alice :\x01VERSION Elvane 0.1.0\x01");
    // The same nickname again within 2 seconds (also spelled otherwise) is neither
    // answered nor reported.
    EXPECT_EQ(handle({":ALICE!a@h PRIVMSG velkin :\x01PING 123\x01"}), (Events{"typing-cleared velkin ALICE"}));
    // Both the loop's clock and the wall time are moved on by two seconds, which is just enough to
    // end the pause for this nickname.
    loop.advance(2s);
    loop.setWallTime(fixedNow + 2s);
    events.clear();
    server.send(":alice!a@h PRIVMSG velkin :\x01PING 123\x01");
    // A PING answer returns the argument unchanged, here 123, so the asker can match it with the
    // request.
    EXPECT_EQ(server.nextLine(), "NOTICE alice :\x01PING 123\x01");
    EXPECT_EQ(events, (Events{"typing-cleared velkin alice", "ctcp alice!a@h/- PING [123]"}));
    // Channel requests and unparsable ones are dropped.
    EXPECT_EQ(handle({":bob!b@h PRIVMSG #elsewhere :\x01VERSION\x01", ":bob!b@h PRIVMSG velkin :\x01VER5ION\x01"}),
              (Events{"typing-cleared #elsewhere bob", "typing-cleared velkin bob"}));
}

TEST_F(IRCDispatcherTest, RateLimitAdmitsEightRequestsInTenSeconds) {
    connect();
    // Declining the answers shows what is counted: eight requests are reported although no reply
    // is written, so the limit applies to requests and not to replies.
    answerCTCP = false;
    std::vector<std::string> lines;
    // Nine different nicknames keep the two-second limit per nickname out of the picture. The
    // clock does not move, so all nine fall into the same ten seconds and the last is dropped.
    for (int i = 0; i < 9; ++i)
        lines.push_back(":user" + std::to_string(i) + "!u@h PRIVMSG velkin :\x01VERSION\x01");
    events.clear();
    for (const auto& line : lines) server.send(line);
    sync();
    EXPECT_EQ(std::ranges::count_if(events, [](const std::string& e) { return e.starts_with("ctcp "); }), 8);
}

TEST_F(IRCDispatcherTest, FailedCTCPHandlingEndsTheClientOnlyForDCC) {
    connect();
    storeResult = APIError{500, "disk full"};
    // A failure while handling an ordinary request leaves the client running.
    handle({":alice!a@h PRIVMSG velkin :\x01VERSION\x01"});
    EXPECT_TRUE(client->enabled());
    EXPECT_TRUE(contains("ctcp alice"));
    // The literal is split because D and C are hexadecimal digits and would otherwise be read as
    // part of the \x01 escape. ACTION is split off for the same reason elsewhere.
    server.send(":bob!b@h PRIVMSG velkin :\x01" "DCC SEND f 1 2 3\x01");
    // Waits for the state itself, because a client that has stopped cannot be counted on to answer
    // the PING of sync().
    ASSERT_TRUE(loop.runUntil([&] { return !client->enabled(); }));
    EXPECT_TRUE(contains("ctcp bob!b@h/- DCC [SEND f 1 2 3]"));
    EXPECT_EQ(statuses.back(), "error Cannot persist an incoming DCC offer. velkin");
    EXPECT_EQ(sources.back(), irc::ErrorSource::storage);
}

TEST_F(IRCDispatcherTest, CTCPReplyIsDescribedAsPrivateNotice) {
    connect();
    // Just the first line gives a notice. An ACTION inside a NOTICE and a CTCP reply from the
    // server itself leave nothing but the cleared typing state.
    EXPECT_EQ(handle({":alice!a@h NOTICE velkin :\x01VERSION irssi 1.4\x01", ":alice!a@h NOTICE velkin :\x01" "ACTION x\x01",
                      ":irc.test NOTICE velkin :\x01VERSION x\x01"}),
              (Events{"typing-cleared velkin alice",
                      "notice alice!a@h/- [CTCP VERSION reply: irssi 1.4] " + fixedStamp + " mention=0 own=0 "
                      "id=-,reply=-,account=-,target=velkin",
                      "typing-cleared velkin alice", "typing-cleared velkin irc.test"}));
}

TEST_F(IRCDispatcherTest, InvitationsForUsAndNotifications) {
    connect("invite-notify server-time", true);
    // One invitation makes two reports: first onInvitation, whose result then decides whether the
    // status line follows. The second half of the case turns that line off.
    EXPECT_EQ(handle({":alice!a@h INVITE velkin #other"}),
              (Events{"invitation #other alice!a@h/-", "server alice [alice invited you to #other.] " + fixedStamp + " -"}));
    wantInvitationLine = false;
    EXPECT_EQ(handle({":alice!a@h INVITE velkin #other"}), (Events{"invitation #other alice!a@h/-"}));
    // Exactly a day old is too old; a second younger is not.
    EXPECT_EQ(handle({"@time=2026-01-01T03:04:05.678Z :alice!a@h INVITE velkin #old",
                      "@time=2026-01-01T03:04:06.678Z :alice!a@h INVITE velkin #young",
                      "@batch=b1 :alice!a@h INVITE velkin #replayed"}),
              (Events{"invitation #young alice!a@h/-"}));
    // An invitation for someone else does not pass through onInvitation. It is shown as a status
    // line for the channel we are in and dropped for the one we are not in.
    EXPECT_EQ(handle({":alice!a@h INVITE bob #velkin", ":alice!a@h INVITE bob #notjoined"}),
              (Events{"server alice [alice invited bob to #velkin.] " + fixedStamp + " -"}));
}

TEST_F(IRCDispatcherTest, TypingTags) {
    connect("message-tags", true);
    // The roster reports caused by the server's support line are not what this case is about.
    quiet.push_back("members");
    // Makes "@" and "+" valid in front of a channel name, so that @#velkin below is read as an
    // address within #velkin.
    handle({":irc.test 005 velkin STATUSMSG=@+ :are supported"});
    // #VELKIN is reported under the configured spelling. The TAGMSG to @#velkin has no typing tag
    // and clears alice's state in #velkin. An unknown value, a target that is not us and our own
    // tag report nothing.
    EXPECT_EQ(handle({"@+typing=active :alice!a@h TAGMSG #VELKIN", "@+typing=active :alice!a@h TAGMSG velkin",
                      "@+typing=bogus :alice!a@h TAGMSG velkin", ":alice!a@h TAGMSG @#velkin",
                      "@+typing=paused :alice!a@h TAGMSG someoneelse", "@+typing=done :velkin!v@h TAGMSG #velkin"}),
              (Events{"typing #velkin alice active", "typing velkin alice active", "typing-cleared #velkin alice"}));
    // The support reports count from here on. "*,-typing" denies all tags except typing, so it
    // changes the other interactions alone; the second line denies typing itself and switches its
    // support off.
    quiet.clear();
    // Once the server denies the tag, typing is neither allowed nor read.
    EXPECT_EQ(handle({":irc.test 005 velkin CLIENTTAGDENY=*,-typing :are supported", ":irc.test 005 velkin CLIENTTAGDENY=typing :are supported",
                      "@+typing=active :alice!a@h TAGMSG velkin"}),
              (Events{"interaction-support", "typing-support 0", "interaction-support"}));
}

TEST_F(IRCDispatcherTest, UndeliverableMessagesReachTheConversation) {
    connect();
    // The same numeric covers nicknames and channels. The one for alice goes to her conversation,
    // while #chan is no nickname and must not produce a direct error.
    auto events = handle({":irc.test 401 velkin alice :No such nick/channel", ":irc.test 401 velkin #chan :No such channel"});
    EXPECT_EQ(std::ranges::count(events, "direct-error alice [IRC 401: No such nick/channel]"), 1) << events.size();
    EXPECT_EQ(std::ranges::count_if(events, [](const std::string& e) { return e.starts_with("direct-error"); }), 1);
}

TEST_F(IRCDispatcherTest, ChannelMessagesActionsAndOwnLines) {
    connect("", true);
    // The notice is matched to #velkin but keeps the wire spelling #Velkin in its reference. Our
    // own line is reported with own=1, as echo-message is not in use here. #other is not joined,
    // so its notice leaves just a cleared typing state.
    EXPECT_EQ(handle({":alice!a@h PRIVMSG #velkin :\x01" "ACTION waves\x01", ":alice!a@h NOTICE #Velkin :hello velkin",
                      ":velkin!v@h PRIVMSG #velkin :mine", ":alice!a@h NOTICE #other :nope"}),
              (Events{"typing-cleared #velkin alice",
                      "message #velkin alice!a@h/- [\x01" "ACTION waves\x01] " + fixedStamp + " mention=0 own=0 - none",
                      "typing-cleared #velkin alice",
                      "message #velkin alice!a@h/- [hello velkin] " + fixedStamp + " mention=1 own=0 notice "
                      "id=-,reply=-,account=-,target=#Velkin",
                      "typing-cleared #velkin velkin",
                      "message #velkin velkin!v@h/- [mine] " + fixedStamp + " mention=0 own=1 - none",
                      "typing-cleared #other alice"}));
}

TEST_F(IRCDispatcherTest, OwnEchoIsNeverReportedAsMessage) {
    connect("echo-message", true);
    // With echo-message the server sends our own lines back to us. The same line that the case
    // above reports with own=1 now clears the typing state and reports no message.
    EXPECT_EQ(handle({":velkin!v@h PRIVMSG #velkin :mine"}), (Events{"typing-cleared #velkin velkin"}));
}

TEST_F(IRCDispatcherTest, StoreFailureStopsTheClientAndLaterLinesAreDropped) {
    connect("", true);
    storeResult = APIError{500, "Disk full."};
    events.clear();
    server.send(":alice!a@h PRIVMSG #velkin :one");
    server.send(":alice!a@h PRIVMSG #velkin :two");
    ASSERT_TRUE(server.expectLine("QUIT :Client disconnected"));
    // Both lines were sent, but the first one's failed save stops the client, so the second must
    // not reach the callback.
    EXPECT_EQ(std::ranges::count_if(events, [](const std::string& e) { return e.starts_with("message"); }), 1);
    EXPECT_FALSE(client->enabled());
    EXPECT_EQ(statuses.back(), "error Cannot persist incoming messages: Disk full. velkin");
    EXPECT_EQ(sources.back(), irc::ErrorSource::storage);
}

TEST_F(IRCDispatcherTest, CallbackThatStopsTheClientEndsTheLine) {
    connect("", true);
    // Set after connect(), so that no report during registration can stop the client first. The
    // typing report is the first one a channel message causes.
    stopOn = "typing-cleared";
    events.clear();
    server.send(":alice!a@h PRIVMSG #velkin :hello");
    ASSERT_TRUE(server.expectLine("QUIT :Client disconnected"));
    // record() stores the event after stopping the client, so it is the last one. The message
    // report that would normally follow must be missing.
    EXPECT_EQ(events.back(), "typing-cleared #velkin alice");
    EXPECT_FALSE(contains("message"));
}

TEST_F(IRCDispatcherTest, MembershipLinesReportActivityAndRoster) {
    connect("", true);
    // A kick clears the typing state of the kicked carol, not of bob who kicked her. dave is not
    // in the roster, so his QUIT gives no activity and no roster report; the "*" stands for a
    // report without a target.
    EXPECT_EQ(handle({":carol!c@h JOIN #velkin", ":alice!a@h PART #velkin :bye", ":bob!b@h KICK #velkin carol :spam",
                      ":dave!d@h QUIT :gone"}),
              (Events{"activity join carol [carol joined #velkin]", "members", "typing-cleared #velkin alice",
                      "activity part alice [alice left #velkin (bye)]", "members", "typing-cleared #velkin carol",
                      "activity kick bob [bob kicked carol (spam)]", "members", "typing-cleared * dave"}));
    // A rename clears typing under both the old and the new nickname. The roster report comes
    // before peer-nick, and the later QUIT is matched under the new name.
    EXPECT_EQ(handle({":bob!b@h NICK robert", ":robert!b@h QUIT"}),
              (Events{"typing-cleared * bob", "typing-cleared * robert", "activity nick bob [bob is now known as robert]",
                      "members", "peer-nick bob robert", "typing-cleared * robert", "activity quit robert [robert quit]",
                      "members"}));
    // Only a change of a member's prefix changes the roster.
    EXPECT_EQ(handle({":op!o@h MODE #velkin +v velkin", ":op!o@h MODE #velkin +o velkin", ":op!o@h MODE #velkin +k secret"}),
              (Events{"activity mode op [op set mode +v velkin]", "members", "activity mode op [op set mode +o velkin]",
                      "activity mode op [op set mode +k [parameters hidden]]", "key secret"}));
}

TEST_F(IRCDispatcherTest, QuitAndNicknameActivityHidesTheChannelKey) {
    joinKey = "sesame";
    connect("", true);
    // The new nickname equals the channel key. It is hidden in the activity text alone; the sender
    // field, the typing reports and peer-nick keep the real name.
    EXPECT_EQ(handle({":bob!b@h NICK sesame", ":sesame!b@h QUIT :the key is sesame"}),
              (Events{"typing-cleared * bob", "typing-cleared * sesame",
                      "activity nick bob [bob is now known as [redacted]]", "members", "peer-nick bob sesame",
                      "typing-cleared * sesame", "activity quit sesame [[redacted] quit (the key is [redacted])]",
                      "members"}));
    // A key learnt from the server is hidden from then on; it replaced the saved one.
    EXPECT_EQ(handle({":op!o@h MODE #velkin +k opensesame", ":alice!a@h QUIT :opensesame, not sesame"}),
              (Events{"activity mode op [op set mode +k [parameters hidden]]", "key opensesame",
                      "typing-cleared * alice", "activity quit alice [alice quit ([redacted], not sesame)]",
                      "members"}));
}

TEST_F(IRCDispatcherTest, OwnNicknameChangeReportsStatus) {
    connect("", true);
    // Our own rename gives no peer-nick report, which the rename of another member does. The new
    // nickname reaches the status list instead, with "-" because there is no error.
    EXPECT_EQ(handle({":velkin!v@h NICK velkin2"}),
              (Events{"typing-cleared * velkin", "typing-cleared * velkin2",
                      "activity nick velkin [velkin is now known as velkin2]", "members", "members"}));
    EXPECT_EQ(client->nick(), "velkin2");
    EXPECT_EQ(statuses.back(), "connected - velkin2");
}

// After the welcome a refusal only concerns a nickname change, pending or not; the user
// still learns of it.
TEST_F(IRCDispatcherTest, NicknameRefusalsAfterTheWelcomeAreReported) {
    connect("", true);
    // Four of the replies name the nickname that was refused. The 461 counts because the command
    // it names is NICK, here written in lower case.
    for (auto [line, numeric] : {std::pair{":irc.test 432 velkin bad* :Erroneous nickname", "432"},
                                 {":irc.test 433 velkin taken :Nickname is already in use", "433"},
                                 {":irc.test 436 velkin taken :Nickname collision", "436"},
                                 {":irc.test 437 velkin taken :Nick/channel is temporarily unavailable", "437"},
                                 {":irc.test 461 velkin nick :Not enough parameters", "461"}}) {
        // Cleared in each round, so the comparison covers exactly one change. Its status stays
        // connected and the refusal is carried as the error text beside it.
        statuses.clear();
        handle({line});
        EXPECT_EQ(statuses, (std::vector<std::string>{std::string("connected The IRC server refused the nickname change (") +
                                                      numeric + "). Choose another nickname. velkin"}))
            << line;
    }
    // Other commands' 461 and a channel's 437 are not about the nickname.
    statuses.clear();
    handle({":irc.test 461 velkin TOPIC :Not enough parameters",
            ":irc.test 437 velkin #velkin :Nick/channel is temporarily unavailable"});
    EXPECT_TRUE(statuses.empty()) << statuses.front();
    EXPECT_TRUE(client->enabled());
}

// RFC 3339 lets a server write its time with an offset and in either case.
TEST_F(IRCDispatcherTest, TimeTagsWithOffsetsAreReadInUTC) {
    connect("message-tags server-time");
    // The offset is subtracted to get UTC: 09:08:09.5 at +02:00 is 07:08:09.500, and 01:38:09 at
    // -05:30 is 07:08:09.000. An offset of 24 hours is not valid, so the line gets the current
    // time as if it had no tag.
    for (auto [time, expected] : {std::pair{"2025-05-06T09:08:09.5+02:00", "2025-05-06T07:08:09.500Z"},
                                  {"2025-05-06T01:38:09-05:30", "2025-05-06T07:08:09.000Z"},
                                  {"2025-05-06t07:08:09.25z", "2025-05-06T07:08:09.250Z"},
                                  {"2025-05-06T07:08:09-00:00", "2025-05-06T07:08:09.000Z"},
                                  {"2025-05-06T07:08:09+24:00", fixedStamp.c_str()}}) {
        auto events = handle({std::string("@time=") + time + " :alice!a@h PRIVMSG velkin :hi"});
        // The first event is the cleared typing state and the second the message, which is the one
        // read below.
        ASSERT_EQ(events.size(), 2u) << time;
        EXPECT_NE(events[1].find(std::string("[hi] ") + expected + " "), std::string::npos) << events[1];
    }
}

TEST_F(IRCDispatcherTest, ChannelModeReplyAtJoinIsNotShownButALaterOneIs) {
    connect("", true);
    // connect() left the client's own mode question open. This reply answers it and is used up
    // silently; the next one answers nothing the client asked and is shown, with the key's value
    // hidden.
    EXPECT_EQ(handle({":irc.test 324 velkin #velkin +nt"}), Events{});
    EXPECT_EQ(handle({":irc.test 324 velkin #velkin +ntk key"}),
              (Events{"server irc.test [324: #velkin +ntk [parameters hidden]] " + fixedStamp + " -"}));
}

// Servers follow the mode reply with the channel's creation time (329). Shown, it would add
// a status line per channel at every reconnect.
TEST_F(IRCDispatcherTest, CreationTimeOfAJoinedChannelIsNotShown) {
    connect("", true);
    // The server does not confirm this join, so #other is still being joined when its 329 arrives
    // below.
    ASSERT_TRUE(client->join({"7f8e9d0c-1b2a-4c3d-8e4f-5a6b7c8d9e0f", "#other", true, std::nullopt}, std::nullopt));
    // The mode reply answers the question asked at the join and is not shown either. The second
    // 329 spells the channel in capitals and must be matched all the same.
    EXPECT_EQ(handle({":irc.test 324 velkin #velkin +nt", ":irc.test 329 velkin #velkin 1700000000",
                      ":irc.test 329 velkin #VELKIN 1700000000"}),
              Events{});
    // A channel we are not in, or are still joining, keeps its status line.
    EXPECT_EQ(handle({":irc.test 329 velkin #elsewhere 1700000000", ":irc.test 329 velkin #other 1700000000"}),
              (Events{"server irc.test [329: #elsewhere 1700000000] " + fixedStamp + " -",
                      "server irc.test [329: #other 1700000000] " + fixedStamp + " -"}));
}

TEST_F(IRCDispatcherTest, ServerSupportAcrossSeveralLines) {
    connect("", true);
    // The support reports are part of this comparison, so nothing is left out. The CASEMAPPING
    // token comes twice, but casemapping 0 is expected once: an unchanged mapping is not reported
    // again.
    quiet.clear();
    EXPECT_EQ(handle({":irc.test 005 velkin PREFIX=(qov)~@+ CHANTYPES=# :are supported",
                      ":irc.test 005 velkin CASEMAPPING=ascii :are supported",
                      ":irc.test 005 velkin CASEMAPPING=ascii :are supported",
                      ":irc.test 353 velkin = #velkin :~carol"}),
              (Events{"interaction-support", "members", "interaction-support", "members", "profiles",
                      "casemapping 0", "interaction-support"}));
}

TEST_F(IRCDispatcherTest, LinesAfterOurKillBelongToAnOldConnection) {
    connect("", true);
    events.clear();
    // Both lines arrive in one read; the second belongs to a connection the client gave up.
    server.sendRaw(":op!o@h KILL velkin :flood\r\n:alice!a@h PRIVMSG #velkin :late\r\n");
    // Waits for the status and not for a PONG, because the connection that would carry it has been
    // given up.
    ASSERT_TRUE(loop.runUntil([&] { return !statuses.empty() && statuses.back().starts_with("reconnecting"); }));
    loop.runReady();
    // Keeps begin() + 3 inside the list. Further reports may follow while the client gets ready to
    // reconnect, so just the first three are compared.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(Events(events.begin(), events.begin() + 3),
              (Events{"typing-cleared * velkin", "activity kill op [velkin was killed by op (flood)]", "members"}));
    EXPECT_FALSE(contains("message"));
    EXPECT_EQ(statuses.back(), "reconnecting velkin was killed by op (flood). Retrying in 1s. velkin");
}

TEST_F(IRCDispatcherTest, MemberMetadataNeedsItsCapabilityAndShape) {
    connect("away-notify account-notify", true);
    // Three of the five lines count: both plain AWAY lines and ACCOUNT. The AWAY with too many
    // parameters has the wrong shape, and chghost was not negotiated; those two are dropped
    // without even clearing the typing state.
    EXPECT_EQ(handle({":alice!a@h AWAY :lunch", ":alice!a@h AWAY two params :x", ":alice!a@h CHGHOST u2 h2",
                      ":alice!a@h AWAY", ":alice!a@h ACCOUNT acct"}),
              (Events{"typing-cleared * alice", "members", "typing-cleared * alice", "members",
                      "typing-cleared * alice", "members"}));
    // Losing away-notify forgets every member's away state.
    handle({":alice!a@h AWAY :again"});
    EXPECT_EQ(handle({":irc.test CAP velkin DEL :away-notify"}), (Events{"typing-support 0", "profiles", "members"}));
}

TEST_F(IRCDispatcherTest, TopicRepliesAndLiveTopics) {
    connect("server-time", true);
    // Turns on the channel reports that the other cases ignore. The 1700000000 in the 333 below is
    // in seconds since 1970 and is reported as 2023-11-14T22:13:20.000Z.
    watchChannelState = true;
    // The setter can come before the text; both arrive as one topic.
    EXPECT_EQ(handle({":irc.test 333 velkin #velkin alice 1700000000", ":irc.test 332 velkin #velkin :hello world"}),
              (Events{"channel joined [hello world] alice 2023-11-14T22:13:20.000Z"}));
    // A live topic names its setter in full, op!o@h, and takes its time from the server's tag. The
    // activity line comes before the channel report.
    EXPECT_EQ(handle({"@time=2026-01-02T03:04:05Z :op!o@h TOPIC #velkin :new topic"}),
              (Events{"activity topic op [op changed the topic to: new topic]",
                      "channel joined [new topic] op!o@h 2026-01-02T03:04:05.000Z"}));
    // A late reply does not bring back the old topic; a topic set without server time has no time.
    EXPECT_EQ(handle({":irc.test 332 velkin #velkin :stale", ":op!o@h TOPIC #velkin :",
                      ":op!o@h TOPIC #elsewhere :not ours"}),
              (Events{"activity topic op [op cleared the topic]", "channel joined [] op!o@h -"}));
}

TEST_F(IRCDispatcherTest, ModeLinesRememberTheKeyAndReportTheView) {
    joinKey = "oldkey";
    connect("", true);
    watchChannelState = true;
    // A hidden key in the snapshot is the one we joined with: nothing to save.
    EXPECT_EQ(handle({":irc.test 324 velkin #velkin +ntk *"}), (Events{"management known +tnk MBTI"}));
    // Each change of the key is handed over to be saved before the new view is reported. Removal
    // works with "*" in place of the key, so the old value need not be known.
    EXPECT_EQ(handle({":op!o@h MODE #velkin +k newkey", ":op!o@h MODE #velkin -k *"}),
              (Events{"activity mode op [op set mode +k [parameters hidden]]", "key newkey",
                      "management known +tnk MBTI", "activity mode op [op set mode -k [parameters hidden]]",
                      "key none", "management known +tn MBTI"}));
    // The client's own configuration has to forget the key as well, because a later join would
    // take it from there.
    EXPECT_EQ(client->configuration().channels[0].joinKey, std::nullopt);
    // Losing our operator rank takes the rights with it; a limit shows in the view.
    EXPECT_EQ(handle({":op!o@h MODE #velkin -o+l velkin 10"}),
              (Events{"activity mode op [op set mode -o+l velkin 10]", "management known +tnl10 MBTI", "members",
                      "management known +tnl10 I"}));
}

TEST_F(IRCDispatcherTest, KeyThatCannotBeSavedStopsTheClient) {
    connect("", true);
    watchChannelState = true;
    // The callback for saving the key now fails, while the message callbacks would still succeed.
    keyResult = APIError{500, "Disk full."};
    server.send(":op!o@h MODE #velkin +k newkey");
    server.send(":op!o@h MODE #velkin +m");
    ASSERT_TRUE(server.expectLine("QUIT :Client disconnected"));
    loop.runReady();
    EXPECT_FALSE(client->enabled());
    // One activity for two mode lines: the second arrives after the failed save has stopped the
    // client and is dropped.
    EXPECT_EQ(std::ranges::count_if(events, [](const std::string& e) { return e.starts_with("activity"); }), 1);
    EXPECT_TRUE(contains("key newkey"));
    EXPECT_EQ(statuses.back(),
              "error Cannot save the channel password for reconnecting. Check local storage before reconnecting. velkin");
}

// Any channel operator can set a key our JOIN line could not carry; it must not cost us
// the network. The saved key stays and a later carriable key is still remembered.
TEST_F(IRCDispatcherTest, KeyTheJoinLineCannotCarryIsNotRemembered) {
    joinKey = "oldkey";
    connect("", true);
    // 600 characters do not fit into an IRC line of 512 bytes. The keys tried below fail for other
    // reasons: one holds a DEL byte, the other a comma, which separates keys in a JOIN.
    const std::string longKey(600, 'k');
    handle({":irc.test 324 velkin #velkin +k " + longKey});
    for (std::string key : {std::string("a\x7f" "b"), std::string("a,b")}) handle({":op!o@h MODE #velkin +k " + key});
    EXPECT_TRUE(client->enabled());
    // The space keeps the prefix to key reports alone; none may have been made for the three
    // refused keys.
    EXPECT_FALSE(contains("key "));
    EXPECT_EQ(client->configuration().channels[0].joinKey, "oldkey");
    EXPECT_EQ(statuses.back(), "connected - velkin");
    handle({":op!o@h MODE #velkin +k newkey"});
    EXPECT_TRUE(contains("key newkey"));
    EXPECT_EQ(client->configuration().channels[0].joinKey, "newkey");
}

TEST_F(IRCDispatcherTest, CompleteSnapshotWithoutKeyForgetsTheSavedOne) {
    joinKey = "oldkey";
    connect("", true);
    watchChannelState = true;
    // The first 324 answers the client's own question and is complete, so a missing k means that
    // the channel has no key. The saved one is dropped and reported as "key none".
    EXPECT_EQ(handle({":irc.test 324 velkin #velkin +n"}), (Events{"key none", "management known +n MBTI"}));
    // Once known, a snapshot is only shown; its key is neither saved nor displayed.
    EXPECT_EQ(handle({":irc.test 324 velkin #velkin +k other"}),
              (Events{"management known +n MBTI",
                      "server irc.test [324: #velkin +k [parameters hidden]] " + fixedStamp + " -"}));
}

TEST_F(IRCDispatcherTest, SnapshotWithoutItsLimitLeavesModesUnknown) {
    connect("", true);
    watchChannelState = true;
    // The letter l needs a number, and none follows. The other modes are shown, but the view stays
    // marked unknown and leaves the limit out, because the reply was not complete.
    EXPECT_EQ(handle({":irc.test 324 velkin #velkin +ntl"}), (Events{"management unknown +tn MBTI"}));
    // A later complete snapshot still counts.
    EXPECT_EQ(handle({":irc.test 324 velkin #velkin +nl 3"}), (Events{"management known +nl3 MBTI",
                                                                     "server irc.test [324: #velkin +nl 3] " +
                                                                         fixedStamp + " -"}));
}

}  // namespace
}  // namespace velkin::irc
