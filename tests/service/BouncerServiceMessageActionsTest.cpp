#include "core/service/BouncerService.h"

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/irc/IRCClient.h"
#include "core/platform/ASCII.h"
#include "core/store/Store.h"
#include "service/BouncerServiceLiveFixture.h"
#include "store/StoreTestSupport.h"
#include "support/Patterns.h"

namespace velkin::service {
namespace {

using Outcome = std::pair<int, std::string>;

class BouncerServiceMessageActionsTest : public testing::BouncerServiceLiveFixture {
protected:
    static constexpr const char* firstClient = "0a6f4c1e-8a55-4a7b-9f2b-0c3d4e5f6a01";
    static constexpr const char* secondClient = "0a6f4c1e-8a55-4a7b-9f2b-0c3d4e5f6a02";

    void SetUp() override {
        BouncerServiceLiveFixture::SetUp();
        offeredCapabilities = "message-tags batch echo-message labeled-response account-tag draft/message-redaction";
    }

    void connectLoggedIn() {
        connect();
        server.send(":irc.test 900 velkin velkin!me@host velkin :You are now logged in as velkin");
        sync();
    }
    // Lines are read in order: once the PONG is back, everything sent before was handled.
    void sync() {
        server.send("PING :sync");
        ASSERT_TRUE(server.expectLine("PONG :sync"));
    }

    // A line in the channel with its msgid, as the server relays it; its stored id.
    std::int64_t relay(const std::string& msgid, const std::string& text, const std::string& from = "bob",
                       const std::string& account = "bob") {
        const auto before = storedChat(channel.id).size();
        server.send("@msgid=" + msgid + ";account=" + account + " :" + from + "!b@h PRIVMSG #velkin :" + text);
        EXPECT_TRUE(loop.runUntil([&] { return storedChat(channel.id).size() == before + 1; }));
        return storedChat(channel.id).back().id;
    }

    // The line the device action put on the wire, and its label.
    std::pair<std::string, std::string> wireLine() {
        auto line = server.nextLine().value_or("");
        std::string label;
        if (auto match = velkin::testing::searchFirst(line, "label=([0-9a-f-]+)")) label = (*match)[1];
        return {line, label};
    }

    // A device's action, inside a write turn for the full expression, as the HTTP handler runs it.
    struct ActionsInTurn {
        testing::ServiceInTurns::Call turn;
        MessageActionRoutes* operator->() const { return &turn->messageActionRoutes(); }
    };
    ActionsInTurn actions() { return ActionsInTurn{service.operator->()}; }

    static Outcome outcome(const Result<model::ChatMessage>& result) {
        if (result) return {0, result->text};
        return {result.error().status, result.error().description};
    }
    model::ChatMessage line(std::int64_t id) {
        auto found = store->messageForInteraction(channel.id, id);
        EXPECT_TRUE(found);
        return found.value_or(model::ChatMessage{});
    }
};

TEST_F(BouncerServiceMessageActionsTest, AReactionIsSentOnceAndConfirmedByItsEcho) {
    connectLoggedIn();
    const auto id = relay("m1", "hello");
    model::MessageReactionRequest request{channel.id, id, firstClient, "👍", true};
    auto future = actions()->reactToMessage(request);
    auto [sent, label] = wireLine();
    EXPECT_EQ(sent, "@+draft/react=👍;+reply=m1;label=" + label + " TAGMSG #velkin");
    server.send("@account=velkin;label=" + label + ";msgid=r1;+draft/react=👍;+reply=m1 :velkin!me@host TAGMSG #velkin");
    auto confirmed = settle(std::move(future));
    ASSERT_TRUE(confirmed) << confirmed.error().description;
    ASSERT_TRUE(confirmed->reactions);
    ASSERT_EQ(confirmed->reactions->size(), 1u);
    EXPECT_TRUE(confirmed->reactions->front().reacted);

    // The same clientId in capitals: answered from the receipt, nothing written.
    request.clientId = platform::ascii::uppercased(firstClient);
    auto repeated = settle(actions()->reactToMessage(request));
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->id, id);
    server.send("PING :after");
    EXPECT_EQ(server.nextLine(), "PONG :after");  // no action line before it

    request.value = "👎";
    EXPECT_EQ(outcome(settle(actions()->reactToMessage(request))),
              (Outcome{409, "This clientId already belongs to a different message action."}));
}

TEST_F(BouncerServiceMessageActionsTest, RefusalsBeforeTheReservationLeaveNoReceipt) {
    connectLoggedIn();
    const auto id = relay("m1", "hello");
    const auto foreign = relay("m2", "not mine", "eve", "eve");
    const std::vector<std::pair<model::MessageEditRequest, Outcome>> cases = {
        {{channel.id, id, firstClient, "a\nb"}, {400, "Message must contain text without NUL or line breaks."}},
        {{"unknown", id, firstClient, "x"}, {409, "Unknown conversation. Refresh before using this conversation."}},
        {{channel.id, 0, firstClient, "x"}, {400, "Message IDs must be positive."}},
        {{channel.id, foreign, firstClient, "x"},
         {409, "Editing requires your authenticated IRC account and server support in a joined channel."}},
    };
    for (const auto& [request, expected] : cases) EXPECT_EQ(outcome(settle(actions()->editMessage(request))), expected);
    EXPECT_EQ(store->interactionReceiptState(firstClient).value(), std::nullopt);

    EXPECT_EQ(outcome(settle(actions()->redactMessage({channel.id, id, firstClient, std::string(301, 'r')}))),
              (Outcome{400, "Use a deletion reason of up to 300 bytes without control characters."}));
    EXPECT_EQ(outcome(settle(actions()->reactToMessage({channel.id, id, "not-a-uuid", "ok", true}))),
              (Outcome{400, "Interaction requests require a UUID clientId and positive message ID."}));
}

TEST_F(BouncerServiceMessageActionsTest, AnOwnEditIsConfirmedAndRepeatsAreAnsweredFromTheReceipt) {
    connectLoggedIn();
    // A line of ours from another client of the user, as stored with its echo.
    store::MessageAppend own;
    own.scope = channel.id;
    own.sender = "velkin";
    own.text = "frist";
    own.time = "2026-03-01T10:00:00.000Z";
    own.outgoing = true;
    own.delivery = model::Delivery::submitted;
    own.reference = model::IRCMessageReference::validated("own1", std::nullopt, "velkin", "#velkin", std::nullopt);
    auto stored = [&] {
        store::Store::TestSetupOutsideTurns setup(*store);
        return store->appendMessage(own);
    }();
    ASSERT_TRUE(stored);
    const auto id = stored->id;
    model::MessageEditRequest request{channel.id, id, firstClient, "first"};
    auto future = actions()->editMessage(request);
    auto [sent, label] = wireLine();
    EXPECT_EQ(sent, "@+draft/edit=own1;+draft/edit-text=first;label=" + label + " TAGMSG #velkin");
    server.send("@label=" + label + ";account=velkin;msgid=e1;time=2026-03-01T10:00:05.000Z;+draft/edit=own1;+draft/edit-text=first "
                ":velkin!me@host TAGMSG #velkin");
    EXPECT_EQ(outcome(settle(std::move(future))), (Outcome{0, "first"}));
    EXPECT_EQ(line(id).text, "first");

    // A second action while the first waits is refused, and a failed one stays failed.
    auto waiting = actions()->editMessage({channel.id, id, secondClient, "second"});
    (void)wireLine();
    EXPECT_EQ(outcome(settle(actions()->editMessage({channel.id, id, secondClient, "second"}))),
              (Outcome{409, "This message action was already attempted and will not be sent again. Refresh to check "
                            "its outcome."}));
    loop.advance(irc::IRCPendingInteractions::confirmationTime);
    EXPECT_EQ(settle(std::move(waiting)).error().status, 504);
    EXPECT_EQ(store->interactionReceiptState(secondClient).value(), model::MessageInteractionReceiptState::failed);
}

TEST_F(BouncerServiceMessageActionsTest, IncomingEditsReactionsAndDeletionsReachHistory) {
    connectLoggedIn();
    const auto id = relay("m1", "original words");
    server.send("@account=eve;msgid=x1;+draft/edit=m1;+draft/edit-text=hijacked :eve!e@h TAGMSG #velkin");
    server.send("@account=bob;msgid=x2;+draft/edit=m1;+draft/edit-text=better\\swords :bob!b@h TAGMSG #velkin");
    ASSERT_TRUE(loop.runUntil([&] { return line(id).text == "better words"; }));
    server.send("@msgid=x3;+draft/react=🎉;+reply=m1 :carol!c@h TAGMSG #velkin");
    ASSERT_TRUE(loop.runUntil([&] {
        auto shown = service->presented({line(id)}, channel.id, false);
        return shown && shown->front().reactions && shown->front().reactions->size() == 1;
    }));
    auto shown = service->presented({line(id)}, channel.id, false);
    EXPECT_TRUE(shown->front().editedAt);

    server.send(":op!o@h REDACT #velkin m1 :rude");
    ASSERT_TRUE(loop.runUntil([&] { return line(id).kind == model::MessageKind::redacted; }));
    EXPECT_EQ(line(id).text, "Message deleted");
    shown = service->presented({line(id)}, channel.id, false);
    ASSERT_TRUE(shown->front().redaction);
    EXPECT_EQ(shown->front().redaction->sender, "op");
    EXPECT_TRUE(shown->front().reactions->empty());
    const auto& change = service->syncJournal().entries().back().change;
    ASSERT_TRUE(std::holds_alternative<SyncJournal::Message>(change));
    EXPECT_TRUE(std::get<SyncJournal::Message>(change).readState);
}

// A received private line was stored with our nickname of that moment as its wire target;
// a deletion of it is addressed to the peer (ours) or to our current nickname (the peer's).
TEST_F(BouncerServiceMessageActionsTest, DeletionsOfReceivedPrivateLinesReachTheirConversation) {
    const store::DirectConversation maya{newID(), "", "maya", false, std::nullopt};
    connect({maya});
    server.send(":irc.test 900 velkin velkin!me@host velkin :You are now logged in as velkin");
    server.send("@msgid=d1 :maya!m@h PRIVMSG velkin :first secret");
    server.send("@msgid=d2 :maya!m@h PRIVMSG velkin :second secret");
    ASSERT_TRUE(loop.runUntil([&] { return storedChat(maya.id).size() == 2; }));
    sync();
    const auto first = storedChat(maya.id)[0].id;
    const auto second = storedChat(maya.id)[1].id;
    auto kind = [&](std::int64_t id) { return store->messageForInteraction(maya.id, id).value().kind; };

    auto future = actions()->redactMessage({maya.id, first, firstClient, std::nullopt});
    auto [sent, label] = wireLine();
    EXPECT_EQ(sent, "@label=" + label + " REDACT maya d1");
    server.send("@label=" + label + ";msgid=x1 :velkin!me@host REDACT maya d1");
    auto deleted = settle(std::move(future));
    ASSERT_TRUE(deleted) << deleted.error().description;
    EXPECT_EQ(deleted->kind, model::MessageKind::redacted);
    EXPECT_EQ(store->interactionReceiptState(firstClient).value(), model::MessageInteractionReceiptState::applied);

    // Our nickname changed since the line arrived; the peer addresses her deletion to the new one.
    server.send(":velkin!me@host NICK velkin_");
    server.send("@msgid=x2 :maya!m@h REDACT velkin_ d2");
    EXPECT_TRUE(loop.runUntil([&] { return kind(second) == model::MessageKind::redacted; }));
}

// Private lines outlive the peer's nickname: the conversation follows her rename, and a
// deletion of a line from before it, hers or ours, goes to the nickname she has now.
TEST_F(BouncerServiceMessageActionsTest, DeletionsInAPrivateConversationReachThePeerUnderHerNewNickname) {
    const store::DirectConversation maya{newID(), "", "maya", false, std::nullopt};
    connect({maya});
    server.send(":irc.test 900 velkin velkin!me@host velkin :You are now logged in as velkin");
    server.send("@msgid=d1 :maya!m@h PRIVMSG velkin :hers");
    ASSERT_TRUE(loop.runUntil([&] { return storedChat(maya.id).size() == 1; }));
    auto ours = settle(sendMessage(model::SendRequest{secondClient, maya.id, "ours"}));
    ASSERT_TRUE(ours) << ours.error().description;
    auto written = server.expectPrefix("@label=");
    ASSERT_TRUE(written);
    const std::string echoLabel = written->substr(7, 36);
    ASSERT_EQ(*written, "@label=" + echoLabel + " PRIVMSG maya :ours");
    server.send("@label=" + echoLabel + ";msgid=d2 :velkin!me@host PRIVMSG maya :ours");
    ASSERT_TRUE(loop.runUntil([&] { return store->interactionTarget(maya.id, ours->id, true).has_value(); }));

    server.send(":maya!m@h NICK maya2");
    ASSERT_TRUE(loop.runUntil([&] { return stateOf(config.id).directMessages.at(0).nickname == "maya2"; }));
    const auto hers = storedChat(maya.id)[0].id;
    auto kind = [&](std::int64_t id) { return store->messageForInteraction(maya.id, id).value().kind; };

    struct Case {
        std::int64_t id;
        std::string clientId;
        std::string msgid;
    };
    for (const auto& c : {Case{hers, newID(), "d1"}, Case{ours->id, newID(), "d2"}}) {
        auto future = actions()->redactMessage({maya.id, c.id, c.clientId, std::nullopt});
        auto [sent, label] = wireLine();
        EXPECT_EQ(sent, "@label=" + label + " REDACT maya2 " + c.msgid);
        server.send("@label=" + label + ";msgid=x" + c.msgid + " :velkin!me@host REDACT maya2 " + c.msgid);
        auto deleted = settle(std::move(future));
        ASSERT_TRUE(deleted) << c.msgid << ": " << deleted.error().description;
        EXPECT_EQ(kind(c.id), model::MessageKind::redacted) << c.msgid;
    }
}

TEST_F(BouncerServiceMessageActionsTest, AnEditThatOutgrowsTheLimitOnceSecretsAreHiddenLeavesTheConnectionUp) {
    serverPassword = "pw";
    connectLoggedIn();
    const auto id = relay("m1", "short");
    std::string text(3960, 'x');
    for (int i = 0; i < 20; ++i) text += "pw";
    server.send("@account=bob;msgid=x1;+draft/edit=m1;+draft/edit-text=" + text + " :bob!b@h TAGMSG #velkin");
    server.send("PING :still");
    ASSERT_TRUE(server.expectLine("PONG :still"));
    EXPECT_EQ(stateOf(config.id).status, model::ConnectionStatus::connected);
    EXPECT_EQ(line(id).text, "short");
}

// The same on a real file: what a deletion leaves behind is read from the bytes.
class BouncerServiceMessageActionsFileTest : public BouncerServiceMessageActionsTest {
protected:
    store::testing::TemporaryFolder folder;

    void SetUp() override {
        BouncerServiceMessageActionsTest::SetUp();
        auto opened = store::Store::open(path());
        ASSERT_TRUE(opened) << opened.error().description;
        store = std::move(*opened);
    }
    // The store closes before its folder goes.
    void TearDown() override {
        BouncerServiceMessageActionsTest::TearDown();
        store.reset();
    }
    std::string path() const { return folder.file("history.sqlite3"); }
};

TEST_F(BouncerServiceMessageActionsFileTest, ADeletedLineLeavesNoBytesInTheFileOnceThePurgeIsThrough) {
    using namespace std::chrono_literals;
    connectLoggedIn();
    const auto id = relay("m1", "meet at xylophonewombat");
    // The edit keeps the first text as its original: both must go.
    server.send("@account=bob;msgid=x1;+draft/edit=m1;+draft/edit-text=meet\\sat\\squillfeatherbarn :bob!b@h TAGMSG "
                "#velkin");
    ASSERT_TRUE(loop.runUntil([&] { return line(id).text == "meet at quillfeatherbarn"; }));
    server.send("@msgid=m3;account=dave;+reply=m1 :dave!d@h PRIVMSG #velkin :me too");
    ASSERT_TRUE(loop.runUntil([&] { return storedChat(channel.id).size() == 2; }));
    const auto quotingID = storedChat(channel.id).back().id;
    ASSERT_TRUE(line(quotingID).reply);
    EXPECT_EQ(line(quotingID).reply->text, "meet at quillfeatherbarn");
    const std::vector<std::string> words{"xylophonewombat", "quillfeatherbarn"};
    for (const auto& word : words) EXPECT_TRUE(store::testing::databaseFilesHold(path(), word)) << word;

    server.send(":op!o@h REDACT #velkin m1 :spam");
    ASSERT_TRUE(loop.runUntil([&] { return line(id).kind == model::MessageKind::redacted; }));
    ASSERT_TRUE(service->textScrubber().running());
    for (int turn = 0; turn < 1000 && service->textScrubber().running(); ++turn) loop.advance(1ms);
    EXPECT_FALSE(service->textScrubber().running());

    // The log may hold pages written since (the formatting rebuild), never the old text.
    for (const auto& word : words) EXPECT_FALSE(store::testing::databaseFilesHold(path(), word)) << word;
    const auto quoting = line(quotingID);
    ASSERT_TRUE(quoting.reply);
    EXPECT_EQ(quoting.reply->text, std::nullopt);
}

// Many deleted lines among kept ones, where the file's pages split and merge: once the
// purge is through, and after a clean stop, no word of theirs is left in any of the files.
TEST_F(BouncerServiceMessageActionsFileTest, DeletedLinesAmongKeptOnesLeaveNoWordInTheFilesNorAfterAStop) {
    using namespace std::chrono_literals;
    connectLoggedIn();
    constexpr int count = 400;
    std::set<std::string> deleted, kept;
    for (int i = 0; i < count; ++i) {
        const auto word = store::testing::uniqueWord(i);
        server.send("@msgid=m" + std::to_string(i) + ";account=bob :bob!b@h PRIVMSG #velkin :about " + word + " today");
        (i % 10 == 0 ? kept : deleted).insert(word);
    }
    sync();
    for (int i = 0; i < count; ++i) {
        if (i % 10 != 0) server.send(":op!o@h REDACT #velkin m" + std::to_string(i) + " :spam");
    }
    sync();
    store::testing::RawDatabase raw(path());
    ASSERT_EQ(raw.value("SELECT count(*) FROM messages WHERE kind = 'redacted'"), std::to_string(deleted.size()));
    for (int turn = 0; turn < 1000 && service->textScrubber().running(); ++turn) loop.advance(1ms);
    EXPECT_FALSE(service->textScrubber().running());
    EXPECT_EQ(store::testing::wordsInDatabaseFiles(path(), deleted), std::set<std::string>{});

    service->shutdown();
    service.reset();
    loop.runReady();
    store.reset();
    EXPECT_EQ(store::testing::wordsInDatabaseFiles(path(), deleted), std::set<std::string>{});
    for (const auto& word : kept)
        EXPECT_EQ(raw.value("SELECT count(*) FROM message_search WHERE message_search MATCH '" + word + "'"), "1");
}

// Another program (a backup tool, the sqlite3 shell) reads the file from before the
// deletion: the log cannot be emptied until it is done, and nothing else would try again.
TEST_F(BouncerServiceMessageActionsFileTest, APurgeThatAReaderHeldUpIsTriedAgainUntilNoCopyIsLeft) {
    using namespace std::chrono_literals;
    connectLoggedIn();
    const auto id = relay("m1", "meet at xylophonewombat");
    store::testing::RawDatabase reader(path());
    reader.execute("BEGIN");
    ASSERT_EQ(reader.value("SELECT count(*) FROM messages WHERE text LIKE '%xylophonewombat%'"), "1");

    server.send(":op!o@h REDACT #velkin m1 :spam");
    ASSERT_TRUE(loop.runUntil([&] { return line(id).kind == model::MessageKind::redacted; }));
    // Attempts while it reads give up at once instead of holding the loop for the store's
    // busy timeout of 3 seconds, which one that waited for the reader would take in full; the
    // purge stays due.
    for (platform::Duration pause : {platform::Duration(1ms), platform::Duration(1s), platform::Duration(2s),
                                     platform::Duration(4s)}) {
        const auto started = std::chrono::steady_clock::now();
        loop.advance(pause);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << pause.count();
        EXPECT_TRUE(service->textScrubber().running()) << pause.count();
    }
    EXPECT_TRUE(store::testing::databaseFilesHold(path(), "xylophonewombat"));

    reader.execute("COMMIT");
    for (int second = 0; second < 60 && service->textScrubber().running(); ++second) loop.advance(1s);
    EXPECT_FALSE(service->textScrubber().running());
    EXPECT_FALSE(store::testing::databaseFilesHold(path(), "xylophonewombat"));
}

// Killed between a deletion's commit and its purge: the next start purges what it left.
TEST_F(BouncerServiceMessageActionsFileTest, AStartAfterAKillBeforeThePurgeLeavesNoCopyOfTheDeletedText) {
    using namespace std::chrono_literals;
    connectLoggedIn();
    const auto id = relay("m1", "meet at xylophonewombat");
    // Copied from the log into the file itself, as any checkpoint since would have.
    store::testing::RawDatabase(path()).execute("PRAGMA wal_checkpoint(TRUNCATE)");
    server.send(":op!o@h REDACT #velkin m1 :spam");
    ASSERT_TRUE(loop.runUntil([&] { return line(id).kind == model::MessageKind::redacted; }));
    ASSERT_TRUE(service->textScrubber().running());

    // What the kill leaves: the file and its log as they are now, without the shared index.
    store::testing::TemporaryFolder next;
    const auto left = next.file("history.sqlite3");
    std::filesystem::copy_file(path(), left);
    std::filesystem::copy_file(path() + "-wal", left + "-wal");
    ASSERT_TRUE(store::testing::databaseFilesHold(left, "xylophonewombat"));

    auto reopened = store::Store::open(left);
    ASSERT_TRUE(reopened) << reopened.error().description;
    auto restarted = BouncerService::create(**reopened, loop, false);
    ASSERT_TRUE(restarted) << restarted.error().description;
    EXPECT_TRUE((*restarted)->textScrubber().running());
    for (int turn = 0; turn < 1000 && (*restarted)->textScrubber().running(); ++turn) loop.advance(1ms);
    EXPECT_FALSE((*restarted)->textScrubber().running());
    EXPECT_FALSE(store::testing::databaseFilesHold(left, "xylophonewombat"));
    (*restarted)->shutdown();
}

}  // namespace
}  // namespace velkin::service
