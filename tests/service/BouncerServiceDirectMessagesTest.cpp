/*
 * Covers private traffic from arrival to what the user sees: which conversation a line, notice,
 * rename or refusal belongs to, what is stored and counted, and what may notify. Some tests speak
 * IRC to a scripted server on the shared loop; others seed the store, build the service without
 * starting the network and call its handlers directly. The saved nickname mapping decides when two
 * spellings mean one person, so it runs through most of the conversation tests. The remaining
 * tests follow the commands run after registration, paced by the loop's clock, and the CTCP
 * requests and DCC offers that arrive as private lines.
 */
#include "core/service/BouncerService.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/dcc/DCCDownloads.h"
#include "core/push/PushCandidate.h"
#include "service/BouncerServiceLiveFixture.h"

namespace velkin::service {
namespace {

using testing::failsWith;

// Gives a test two ways in. connectLive registers with the scripted server and collects push
// candidates; buildOffline prepares the store and leaves the network unstarted, for tests that
// call the service's handlers themselves.
class BouncerServiceDirectMessagesTest : public testing::BouncerServiceLiveFixture {
protected:
    // Filled by the listener that connectLive installs, in the order the service reports them. It
    // stays empty in tests that use buildOffline.
    std::vector<push::PushCandidate> candidates;

    // Builds the service on an unstarted network holding these conversations.
    void buildOffline(std::vector<store::DirectConversation> conversations,
                      model::IRCCaseMapping mapping = model::IRCCaseMapping::rfc1459) {
        // The rows are tied to the config as it stands now, so a test has to assign its config
        // before this call. Replacing it later would leave the conversations under another
        // network's id.
        for (auto& conversation : conversations) {
            conversation.networkId = config.id;
            ASSERT_TRUE(store->saveDirectConversation(conversation));
        }
        // The mapping is saved before the service is built, so that the conversations are compared
        // under it from the start.
        ASSERT_TRUE(store->saveDirectMapping(config.id, mapping));
        build({config});
    }

    void connectLive(const std::vector<store::DirectConversation>& direct = {}) {
        connect(direct);
        // Registered after connect returns, so what happened while connecting is not collected.
        service->listenForPushCandidates([this](const push::PushCandidate& candidate) { candidates.push_back(candidate); });
    }

    // The network id is left empty here; buildOffline fills it in. Each call makes a new id, so a
    // test keeps the returned value to refer to the conversation later.
    static store::DirectConversation saved(std::string nickname, bool collisionInbox = false) {
        return store::DirectConversation{newID(), "", std::move(nickname), collisionInbox, std::nullopt};
    }

    std::vector<DirectMessageState> direct() { return stateOf(config.id).directMessages; }

    // Compares the spelling exactly, without folding: looking for "MAYA" does not find "maya".
    // That lets a test check which spelling the conversation kept.
    std::optional<DirectMessageState> directNamed(std::string_view nickname) {
        for (const auto& conversation : direct())
            if (conversation.nickname == nickname) return conversation;
        return std::nullopt;
    }

    // Sends lines and runs the loop until the conversation's stored lines reach `count`.
    bool storedCount(const std::string& scope, std::size_t count) {
        // Reaching more than the count also ends the wait, so a test for an exact number has to
        // check the size itself.
        return loop.runUntil([&] { return stored(scope).size() >= count; });
    }
};

TEST_F(BouncerServiceDirectMessagesTest, PrivateLineAndActionCreateOneConversationWithFlags) {
    connectLive();
    // Taken after registration, so the difference counts only what the two private lines cause.
    const auto before = metadataChanges();
    server.send(":maya!m@host PRIVMSG velkin :hello velkin");
    ASSERT_TRUE(loop.runUntil([&] { return directNamed("maya").has_value(); }));
    const std::string id = directNamed("maya")->id;
    // The literal is split because a hex escape takes in every hex digit after it: unsplit, the A
    // and C of ACTION would become part of the escape.
    server.send(":MAYA!m@host PRIVMSG velkin :\x01" "ACTION waves\x01");
    ASSERT_TRUE(storedCount(id, 2));

    EXPECT_EQ(direct().size(), 1u);  // the second line found the same peer under folding
    EXPECT_EQ(metadataChanges(), before + 1);
    auto lines = stored(id);
    EXPECT_EQ(lines[0].text, "hello velkin");
    EXPECT_TRUE(lines[0].mention);  // the own nickname in the text
    EXPECT_FALSE(lines[0].outgoing);
    EXPECT_EQ(lines[1].text, "\x01" "ACTION waves\x01");
    // The line keeps the sender's spelling as it came, although it was filed under the
    // conversation opened for "maya".
    EXPECT_EQ(lines[1].sender, "MAYA");
    EXPECT_FALSE(lines[1].mention);
    auto state = store->readState(id);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->unreadCount, 2);
    EXPECT_EQ(state->mentionCount, 1);
    // One candidate for each line: the action notifies too, though it mentions nobody.
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_TRUE(candidates[0].direct);
    EXPECT_TRUE(candidates[0].mention);
    EXPECT_EQ(candidates[0].conversationId, id);
    EXPECT_EQ(candidates[0].identity.hostname, "host");

    // A new conversation journals its read state before its first line.
    const auto& entries = service->syncJournal().entries();
    // Searches by conversation id, since the journal also holds entries for other conversations
    // and other kinds of change.
    auto readState = std::ranges::find_if(entries, [&](const auto& entry) {
        const auto* change = std::get_if<SyncJournal::ReadStateChanged>(&entry.change);
        return change && change->readState.conversationId == id;
    });
    auto message = std::ranges::find_if(entries, [&](const auto& entry) {
        const auto* change = std::get_if<SyncJournal::Message>(&entry.change);
        return change && change->conversationId == id;
    });
    // Needed before the comparison below: if there were no message entry, its iterator would be
    // the end and any read state would seem to precede it. With a real message, the comparison
    // also fails when the read state is absent.
    ASSERT_NE(message, entries.end());
    EXPECT_TRUE(readState < message);
}

TEST_F(BouncerServiceDirectMessagesTest, NoticesFromNickServerAndOwnEchoLandWhereTheyBelong) {
    auto maya = saved("maya");
    connectLive({maya});
    server.send(":maya!m@host NOTICE velkin :ping me");
    ASSERT_TRUE(storedCount(maya.id, 1));
    server.send(":NickServ!s@services NOTICE velkin :This nickname is registered.");
    server.send(":irc.test NOTICE velkin :*** Server notice");
    // The prefix is the client's own nickname, so this is its own notice coming back. It is filed
    // by its target, "Maya", which folds to the saved "maya".
    server.send(":velkin!v@host NOTICE Maya :on my way");
    // The own notice was sent last, so by the time it is stored the two notices before it have
    // been read.
    ASSERT_TRUE(storedCount(maya.id, 2));
    ASSERT_TRUE(loop.runUntil([&] { return storedTexts(config.id).size() >= 3; }));

    auto lines = stored(maya.id);
    EXPECT_EQ(lines[0].kind, model::MessageKind::notice);
    EXPECT_FALSE(lines[0].outgoing);
    EXPECT_EQ(lines[1].text, "on my way");
    EXPECT_TRUE(lines[1].outgoing);
    auto state = store->readState(maya.id);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->unreadCount, 1);  // the own notice does not count

    auto texts = storedTexts(config.id);
    EXPECT_NE(std::ranges::find(texts, "This nickname is registered."), texts.end());
    EXPECT_EQ(direct().size(), 1u);  // a notice never creates a conversation
    // Only the peer's notice in its own conversation may notify.
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_TRUE(candidates[0].direct);
    EXPECT_EQ(candidates[0].conversationId, maya.id);
}

TEST_F(BouncerServiceDirectMessagesTest, NoticeIsStoredRedactedButHighlightedAsReceived) {
    auto maya = saved("maya");
    config = network();
    config.serverPassword = "hunter22";
    // The highlight word is the very text that gets redacted. Once stored, the line no longer
    // contains it, so a mention can only come from matching the text as received.
    config.highlightWords = std::vector<std::string>{"hunter22"};
    buildOffline({maya});
    ASSERT_TRUE(service->receivePrivateNotice(config.id, model::IRCUserIdentity{"maya"}, "pass is hunter22",
                                              "2026-03-04T05:06:07.890Z", false, false, loop.now(), std::nullopt));
    auto lines = stored(maya.id);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "pass is [redacted]");
    EXPECT_TRUE(lines[0].mention);
    // The space makes this nickname invalid, and the whole rule comes back in the refusal.
    EXPECT_TRUE(failsWith(Result<void>(service->receivePrivateNotice(
                              config.id, model::IRCUserIdentity{"bad nick"}, "x", "2026-03-04T05:06:07.890Z", false,
                              false, loop.now(), std::nullopt)),
                          400, "Use a nickname up to 128 bytes without spaces, controls, commas, colons, !, or @."));
}

TEST_F(BouncerServiceDirectMessagesTest, PeerRenameFollowsTheConversationAndRefusalMarksIt) {
    auto maya = saved("maya");
    connectLive({maya});
    // The server spells the nickname "Maya"; the refusal still has to find the conversation saved
    // as "maya".
    server.send(":irc.test 401 velkin Maya :No such nick/channel");
    ASSERT_TRUE(loop.runUntil([&] { return directNamed("maya") && directNamed("maya")->error.has_value(); }));
    // The error is made of the numeric and the server's own text.
    EXPECT_EQ(*directNamed("maya")->error, "IRC 401: No such nick/channel");
    const auto before = metadataChanges();
    // Sent after the count was taken and before the rename. Once the rename shows, this refusal
    // has been handled too, so a single change in total means that it added none.
    server.send(":irc.test 401 velkin nobody :No such nick/channel");

    server.send(":maya!m@host NICK :maya_away");
    ASSERT_TRUE(loop.runUntil([&] { return directNamed("maya_away").has_value(); }));
    // The id is unchanged, so the stored lines stay with the conversation under its new name.
    EXPECT_EQ(directNamed("maya_away")->id, maya.id);
    EXPECT_FALSE(directNamed("maya_away")->error);  // a rename clears the refusal
    EXPECT_EQ(metadataChanges(), before + 1);  // the unknown nickname's refusal journalled nothing

    // Stored, so a restart keeps the new nickname.
    service->shutdown();
    // The second service is built on the same store, so the new nickname can only come from what
    // the first one saved.
    build({config});
    ASSERT_TRUE(directNamed("maya_away"));
}

TEST_F(BouncerServiceDirectMessagesTest, PeerLineClearsARefusal) {
    auto maya = saved("maya");
    config = network();
    buildOffline({maya});
    service->directMessageError(config.id, "MAYA", "IRC 401: No such nick");
    ASSERT_TRUE(directNamed("maya")->error);
    // Taken after the refusal is recorded, so the one change counted below is the line clearing
    // it.
    const auto before = metadataChanges();
    ASSERT_TRUE(service->receiveDirectMessage(config.id, "maya", "back", "2026-03-04T05:06:07.890Z", false,
                                              std::nullopt, std::nullopt));
    EXPECT_FALSE(directNamed("maya")->error);
    EXPECT_EQ(metadataChanges(), before + 1);
}

TEST_F(BouncerServiceDirectMessagesTest, AmbiguousNicknamesAreKeptApartAfterAMappingChange) {
    config = network();
    // Under ascii only letters fold, so these are two people. Under rfc1459 the brackets and
    // braces are upper and lower case of the same characters, and both names become "{x}".
    buildOffline({saved("[x]"), saved("{x}")}, model::IRCCaseMapping::ascii);
    EXPECT_FALSE(directNamed("[x]")->error);

    // The change makes two existing conversations collide. Both stay and both are marked, because
    // their histories cannot be told apart by nickname any more.
    ASSERT_TRUE(service->directMappingChanged(config.id, model::IRCCaseMapping::rfc1459));
    const std::string ambiguous(store::DirectConversation::ambiguousSentence);
    EXPECT_EQ(directNamed("[x]")->error, ambiguous);
    EXPECT_EQ(directNamed("{x}")->error, ambiguous);
    // Opening by this nickname would have to pick one of the two, so it is refused instead.
    EXPECT_TRUE(failsWith(service->openDirectMessage({config.id, "{X}"}), 409, ambiguous));

    const std::string time = "2026-03-04T05:06:07.890Z";
    // Neither line goes to the conversation of the same spelling. Both land in a third one, the
    // collision inbox, in the order they came.
    ASSERT_TRUE(service->receiveDirectMessage(config.id, "[X]", "one", time, false, std::nullopt, std::nullopt));
    ASSERT_TRUE(service->receiveDirectMessage(config.id, "{x}", "two", time, false, std::nullopt, std::nullopt));
    auto states = direct();
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[2].error, std::string(store::DirectConversation::collisionInboxSentence));
    EXPECT_EQ(storedTexts(states[2].id), (std::vector<std::string>{"one", "two"}));
    // A private notice from that nickname cannot tell which history it belongs to.
    ASSERT_TRUE(service->receivePrivateNotice(config.id, model::IRCUserIdentity{"[x]"}, "hi", time, true, false,
                                              loop.now(), std::nullopt));
    // The conversation whose id is the network's own holds the status lines.
    auto status = stored(config.id);
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status.back().text, "hi");
    EXPECT_FALSE(status.back().mention);
    // Renaming a nickname two conversations share changes nothing.
    ASSERT_TRUE(service->peerNicknameChanged(config.id, "[x]", "y"));
    EXPECT_FALSE(directNamed("y"));
}

TEST_F(BouncerServiceDirectMessagesTest, OpenFindsByFoldingAndRefusesOwnAndInvalidNicknames) {
    auto maya = saved("maya");
    connectLive({maya});
    // Finds the saved conversation under folding, so no second one appears.
    auto opened = service->openDirectMessage({config.id, "MAYA"});
    ASSERT_TRUE(opened) << opened.error().description;
    EXPECT_EQ(opened->conversationId, maya.id);
    EXPECT_EQ(direct().size(), 1u);
    // The own nickname is also recognised in another case.
    EXPECT_TRUE(failsWith(service->openDirectMessage({config.id, "VELKIN"}), 400,
                          "Choose another person's nickname for a private conversation."));
    EXPECT_TRUE(failsWith(service->openDirectMessage({newID(), "maya"}), 409, "Unknown network."));
    // A nickname may not start with a digit.
    EXPECT_FALSE(service->openDirectMessage({config.id, "9lives"}));

    // Opening a conversation with a stranger creates it at once, before any line has been
    // exchanged.
    auto created = service->openDirectMessage({config.id, "bob"});
    ASSERT_TRUE(created);
    ASSERT_TRUE(directNamed("bob"));
    EXPECT_EQ(created->conversationId, directNamed("bob")->id);
}

// Connect commands: run in saved order, one second apart on the loop's clock, before the
// saved channels are joined.
class BouncerServiceConnectCommandsTest : public testing::BouncerServiceLiveFixture {
protected:
    // Configures the commands and one saved channel, then plays the registration up to the end of
    // the MOTD. It returns without reading what follows, so each test checks the commands and the
    // join for itself.
    void startWith(std::vector<std::string> commands) {
        config = loopbackNetwork();
        config.channels = {channel};
        config.connectCommands = std::move(commands);
        build({config});
        service->startEnabledNetworks();
        ASSERT_TRUE(server.waitForClient());
        ASSERT_EQ(server.nextLine(), "CAP LS 302");
        server.send("CAP * LS :");
        ASSERT_TRUE(server.expectLine("CAP END"));
        server.send(":irc.test 001 velkin :Welcome");
        server.send(":irc.test 376 velkin :End of MOTD");
    }

    // Lines the client wrote after the registration lines, up to now.
    std::vector<std::string> written() {
        std::vector<std::string> lines;
        bool started = false;
        for (const auto& line : server.transcript()) {
            // Heartbeat lines are left out because advancing the clock may cause them, and they
            // would disturb the exact lists the tests compare.
            if (started && !line.starts_with("PING") && !line.starts_with("PONG")) lines.push_back(line);
            // Set after the check above, so that CAP END itself is not collected.
            started = started || line == "CAP END";
        }
        return lines;
    }
};

TEST_F(BouncerServiceConnectCommandsTest, RunInOrderOneSecondApartThenJoin) {
    // One command of each sort: a client command that becomes a PRIVMSG, a raw line sent as
    // written, and a join.
    startWith({"/msg NickServ IDENTIFY secret", "MODE velkin +x", "/join #extra"});
    ASSERT_TRUE(server.expectLine("PRIVMSG NickServ :IDENTIFY secret"));
    loop.runReady();
    EXPECT_EQ(written().size(), 1u);  // the next one waits for the clock
    // Stopping one millisecond short, then adding it, pins the gap to exactly one second.
    loop.advance(std::chrono::milliseconds(999));
    loop.runReady();
    EXPECT_EQ(written().size(), 1u);
    loop.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(server.expectLine("MODE velkin +x"));
    loop.advance(std::chrono::seconds(1));
    ASSERT_TRUE(server.expectLine("JOIN #extra"));
    // The saved channel waits a second after the last command as well, as if it were one more
    // step.
    loop.advance(std::chrono::seconds(1));
    ASSERT_TRUE(server.expectLine("JOIN #velkin"));
    EXPECT_EQ(written(), (std::vector<std::string>{"PRIVMSG NickServ :IDENTIFY secret", "MODE velkin +x",
                                                   "JOIN #extra", "JOIN #velkin"}));
    // The services password never reaches history, and /join saved the channel.
    for (const auto& text : storedTexts(config.id)) EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    auto channels = stateOf(config.id).channels;
    EXPECT_TRUE(std::ranges::any_of(channels, [](const auto& c) { return c.name == "#extra"; }));
}

TEST_F(BouncerServiceConnectCommandsTest, FailureIsReportedAndSkipsTheRest) {
    // "/part" of a channel not saved is refused by the service; the third never runs.
    startWith({"MODE velkin +x", "/part #elsewhere", "/join #never"});
    // The first command goes out without any wait. The second falls due a second later and fails,
    // and the saved channel is joined then, with no further advance.
    ASSERT_TRUE(server.expectLine("MODE velkin +x"));
    loop.advance(std::chrono::seconds(1));
    ASSERT_TRUE(server.expectLine("JOIN #velkin"));
    // Long enough for the third command to have run if it were still queued.
    loop.advance(std::chrono::seconds(5));
    loop.runReady();
    EXPECT_EQ(written(), (std::vector<std::string>{"MODE velkin +x", "JOIN #velkin"}));
    auto texts = storedTexts(config.id);
    // The number counts from one, so 2 is the "/part". The line names the position and not the
    // command's text.
    EXPECT_NE(std::ranges::find(texts, "Connect command 2 could not be completed. Check network settings and "
                                       "server replies."),
              texts.end());
    // A failed command leaves the connection up.
    EXPECT_EQ(stateOf(config.id).status, model::ConnectionStatus::connected);
}

TEST_F(BouncerServiceDirectMessagesTest, CTCPRequestsAreAnsweredAndDCCOffersReachTheInbox) {
    connectLive();
    server.send(":maya!m@host PRIVMSG velkin :\x01VERSION\x01");
    // Only the start of the answer is fixed, so the version text may change freely.
    ASSERT_TRUE(server.expectPrefix("NOTICE maya :\x01VERSION "));

    // The user learns of every offer, and of why one was refused; the connection goes on.
    server.send(":omar!o@host PRIVMSG velkin :\x01" "DCC SEND \"my notes.txt\" 16909060 5000 12\x01");
    // DCC gives the IPv4 address as one decimal number. Here it is 10 × 2^24 + 1, in the private
    // range whose first byte is 10, so the offer is refused; the first offer's number starts with
    // byte 1 and is public.
    server.send(":zed!z@host PRIVMSG velkin :\x01" "DCC SEND notes.txt 167772161 5000 12\x01");
    // Checks the sender as well, so that only a line the service wrote itself counts, not the same
    // words from a peer.
    auto hasLine = [&](const std::string& text) {
        auto status = stored(config.id);
        return std::ranges::any_of(status, [&](const auto& line) { return line.text == text && line.sender == "Elvane"; });
    };
    ASSERT_TRUE(loop.runUntil([&] {
        return hasLine("omar offered my notes.txt via DCC. Open Settings → Downloads to review.") &&
               hasLine("DCC offer from zed: DCC downloads require a public IPv4 address; local and reserved "
                       "addresses are blocked.");
    }));
    auto inbox = service->dccDownloads().list();
    // The refused offer left a status line but no entry in the inbox.
    ASSERT_EQ(inbox.transfers.size(), 1u);
    EXPECT_EQ(inbox.transfers[0].networkId, config.id);
    EXPECT_EQ(inbox.transfers[0].sender, "omar");
    EXPECT_EQ(inbox.transfers[0].size, 12);
    // Neither the version request nor the offers opened a private conversation, although all came
    // as private messages.
    EXPECT_TRUE(direct().empty());
    EXPECT_EQ(stateOf(config.id).status, model::ConnectionStatus::connected);

    // An offer the inbox cannot save is told as such, not in the words of what broke.
    std::filesystem::remove_all(service->dccDownloads().directory());
    // A valid offer, but the inbox directory was just removed, so saving it fails.
    server.send(":ida!i@host PRIVMSG velkin :\x01" "DCC SEND other.txt 16909060 5000 12\x01");
    ASSERT_TRUE(loop.runUntil([&] { return hasLine("DCC offer from ida: The offer could not be saved."); }));
    EXPECT_EQ(stateOf(config.id).status, model::ConnectionStatus::connected);

    // Removing the network forgets its offers.
    ASSERT_TRUE(service->removeNetwork(config.id));
    EXPECT_TRUE(service->dccDownloads().list().transfers.empty());
}

}  // namespace
}  // namespace velkin::service
