#include "core/service/Sending.h"

#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/Loop.h"
#include "core/service/SyncJournal.h"
#include "core/store/Store.h"
#include "store/StoreTestSupport.h"

namespace velkin::service {
namespace {

using irc::MessageWriteOutcome;
using model::ChatMessage;
using model::Delivery;

// The send road's view of a service that is not there: lines go to the real store, writes
// wait until the test settles them, and everything the road asks or changes is recorded.
class RecordingSendingContext final : public SendingContext {
public:
    struct Write {
        MessageWrite message;
        std::vector<ChatMessage> rowsWhenWritten;  // the conversation's stored lines as the write began
        Promise<MessageWriteOutcome> outcome;
    };

    RecordingSendingContext(platform::Loop& loop, store::Store& store) : loop(loop), store(store) {}

    bool connection = true;
    Status refusal;  // what the connection says of every message
    std::vector<Write> writes;
    std::vector<std::pair<std::string, std::string>> typingEnded;  // principal, conversation
    std::vector<std::vector<std::string>> refreshedPeers;

    bool hasConnection(const NetworkRecord&) const override { return connection; }
    std::string ownNickname(const NetworkRecord&) const override { return "velkin"; }
    Status checkMessage(const NetworkRecord&, std::string_view, std::string_view,
                        const std::optional<model::MessageReplyTarget>&, bool) const override {
        return refusal;
    }
    Result<ChatMessage> presented(ChatMessage message, const std::string&) override { return message; }

    Result<ChatMessage> storeLine(const store::MessageAppend& line,
                                  const std::function<void(ChatMessage&)>& stored) override {
        auto message = TRY(store.appendMessage(line));
        if (stored) stored(message);
        return message;
    }
    void endTyping(NetworkRecord&, const std::string& principal, const std::string& conversationId) override {
        typingEnded.emplace_back(principal, conversationId);
    }
    void refreshDirectStates(NetworkRecord&, std::vector<std::string> keys) override {
        refreshedPeers.push_back(std::move(keys));
    }
    // While `turnsHeld`, writes wait here for their turn, as while the store's thread starts
    // its log over.
    bool turnsHeld = false;
    std::vector<std::function<void()>> heldTurns;
    void inWriteTurn(std::function<void()> write) override {
        if (turnsHeld)
            heldTurns.push_back(std::move(write));
        else
            write();
    }
    Future<MessageWriteOutcome> writeMessage(NetworkRecord&, const MessageWrite& message) override {
        auto [promise, future] = makePromise<MessageWriteOutcome>(loop);
        auto rows = store.messages(message.conversationId, 10);
        writes.push_back({message, rows ? *rows : std::vector<ChatMessage>{}, promise});
        return std::move(future);
    }

private:
    platform::Loop& loop;
    store::Store& store;
};

class SendingTest : public ::testing::Test {
protected:
    static constexpr const char* clientId = "6f1c2a34-9b7d-4e21-8a55-0c3d2e1f4a6b";
    const std::string networkId = "network";
    const std::string channel = "c-velkin";
    const std::string maya = "d-maya";
    const std::string nickserv = "d-nickserv";
    const std::string inbox = "d-inbox";
    const std::string sharedLower = "d-ann";
    const std::string sharedUpper = "d-Ann";
    const std::string spaced = "d-spaced";
    const std::string ownName = "d-own";

    void SetUp() override {
        auto opened = store::Store::open(folder.file("history.sqlite3"));
        ASSERT_TRUE(opened) << opened.error().description;
        store = std::move(*opened);

        model::NetworkConfiguration config;
        config.id = networkId;
        config.nick = "velkin";
        config.channels = {{channel, "#velkin", true, std::nullopt}};
        auto peer = [&](const std::string& id, const std::string& nickname, bool collisionInbox = false) {
            return store::DirectConversation{id, networkId, nickname, collisionInbox, std::nullopt};
        };
        network = std::make_unique<NetworkRecord>(
            std::move(config),
            std::vector{peer(maya, "maya"), peer(nickserv, "NickServ"), peer(inbox, "zed", true),
                        peer(sharedLower, "ann"), peer(sharedUpper, "Ann"), peer(spaced, "two words"),
                        peer(ownName, "Velkin")},
            model::IRCCaseMapping::rfc1459);
        network->state.status = ConnectionStatus::connected;
        network->state.nick = "velkin";
        network->state.channels[0].status = MembershipStatus::joined;

        context = std::make_unique<RecordingSendingContext>(loop, *store);
        sending = std::make_unique<Sending>(loop, *store, index, journal, *context);
    }

    model::SendRequest request(std::string text, std::string conversationId = "") const {
        return model::SendRequest{clientId, conversationId.empty() ? channel : conversationId, std::move(text)};
    }

    // The reply once the loop has run what is ready; none while it waits for its write.
    template <class T>
    std::optional<Result<T>> settled(Future<T>& future) {
        loop.runReady();
        if (auto* result = future.peek()) return *result;
        return std::nullopt;
    }

    Result<ChatMessage> sentAndWritten(const model::SendRequest& sent, MessageWriteOutcome outcome) {
        auto future = sending->send(sent, std::nullopt, std::nullopt);
        if (context->writes.empty()) return APIError{500, "nothing was written"};
        context->writes.back().outcome.resolve(outcome);
        auto result = settled(future);
        if (!result) return APIError{500, "the write's outcome was not answered"};
        return std::move(*result);
    }

    std::vector<ChatMessage> rows(const std::string& conversationId) {
        auto messages = store->messages(conversationId, 10);
        EXPECT_TRUE(messages);
        return messages ? *messages : std::vector<ChatMessage>{};
    }

    std::vector<SyncJournal::Message> journalled() {
        std::vector<SyncJournal::Message> messages;
        for (const auto& entry : journal.entries())
            if (auto* message = std::get_if<SyncJournal::Message>(&entry.change)) messages.push_back(*message);
        return messages;
    }

    store::testing::TemporaryFolder folder;
    platform::Loop loop{platform::Loop::Time::manual};
    std::unique_ptr<store::Store> store;
    std::unique_ptr<NetworkRecord> network;
    ConversationIndex index{[this](std::size_t slot) { return slot == 0 ? network.get() : nullptr; }};
    SyncJournal journal{loop};
    std::unique_ptr<RecordingSendingContext> context;
    std::unique_ptr<Sending> sending;
};

TEST_F(SendingTest, StoresTheLineUncertainBeforeWritingItAndSubmittedOnceWritten) {
    auto future = sending->send(request("hello there"), std::nullopt, std::string("phone"));
    ASSERT_EQ(context->writes.size(), 1u);
    const auto& write = context->writes[0];
    ASSERT_EQ(write.rowsWhenWritten.size(), 1u);
    const ChatMessage& stored = write.rowsWhenWritten[0];
    EXPECT_EQ(stored.delivery, Delivery::uncertain);
    EXPECT_EQ(stored.clientId, clientId);
    EXPECT_EQ(stored.sender, "velkin");
    EXPECT_TRUE(stored.outgoing);
    EXPECT_EQ(write.message.messageId, stored.id);
    EXPECT_EQ(write.message.text, "hello there");
    EXPECT_EQ(write.message.conversationId, channel);
    EXPECT_EQ(write.message.nickname, std::nullopt);
    EXPECT_TRUE(write.message.paced);
    // The stored line ends the device's typing.
    EXPECT_EQ(context->typingEnded, (std::vector<std::pair<std::string, std::string>>{{"phone", channel}}));

    // No answer until the connection says how the write ended.
    EXPECT_FALSE(settled(future));
    EXPECT_EQ(rows(channel)[0].delivery, Delivery::uncertain);

    context->writes[0].outcome.resolve(MessageWriteOutcome::written);
    auto sent = settled(future);
    ASSERT_TRUE(sent && *sent) << (sent ? sent->error().description : "unanswered");
    EXPECT_EQ((*sent)->id, stored.id);
    EXPECT_EQ((*sent)->delivery, Delivery::submitted);
    EXPECT_EQ(rows(channel)[0].delivery, Delivery::submitted);
    auto changes = journalled();
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back().message.id, stored.id);
    EXPECT_EQ(changes.back().message.delivery, Delivery::submitted);
}

// However the write ended, the row says what is known of it, the device is answered with
// that row, and a repeat of the same request is answered from it without writing again.
struct WriteEnding {
    std::string name;
    std::variant<MessageWriteOutcome, APIError> ending;
    Delivery stored;
    std::optional<APIError> answer;  // the first send's error, when it fails
    bool journalled;                 // the new delivery reached the journal

    friend void PrintTo(const WriteEnding& ending, std::ostream* out) { *out << ending.name; }
};

class SendingWriteEndingTest : public SendingTest, public ::testing::WithParamInterface<WriteEnding> {};

TEST_P(SendingWriteEndingTest, TheRowTellsWhatIsKnownAndARepeatIsAnsweredFromIt) {
    const auto& c = GetParam();
    auto future = sending->send(request("once"), std::nullopt, std::nullopt);
    ASSERT_EQ(context->writes.size(), 1u);
    const auto before = journalled().size();
    if (auto* outcome = std::get_if<MessageWriteOutcome>(&c.ending))
        context->writes[0].outcome.resolve(*outcome);
    else
        context->writes[0].outcome.fail(std::get<APIError>(c.ending));
    auto first = settled(future);
    ASSERT_TRUE(first);
    if (c.answer) {
        ASSERT_FALSE(*first);
        EXPECT_EQ(first->error().status, c.answer->status);
        EXPECT_EQ(first->error().description, c.answer->description);
    } else {
        ASSERT_TRUE(*first) << first->error().description;
        EXPECT_EQ((*first)->delivery, c.stored);
    }
    auto stored = rows(channel);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].delivery, c.stored);
    EXPECT_EQ(journalled().size(), before + (c.journalled ? 1 : 0));

    // The network may even be down: the repeat needs no connection.
    context->connection = false;
    auto again = sending->send(request("once"), std::nullopt, std::nullopt);
    auto repeat = settled(again);
    ASSERT_TRUE(repeat && *repeat) << (repeat ? repeat->error().description : "unanswered");
    EXPECT_EQ((*repeat)->id, stored[0].id);
    EXPECT_EQ((*repeat)->delivery, c.stored);
    EXPECT_EQ(context->writes.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, SendingWriteEndingTest,
    ::testing::Values(
        WriteEnding{"Written", MessageWriteOutcome::written, Delivery::submitted, std::nullopt, true},
        WriteEnding{"RefusedByTheServer", MessageWriteOutcome::refusedByServer, Delivery::failed, std::nullopt, true},
        WriteEnding{"Unconfirmed", MessageWriteOutcome::unconfirmed, Delivery::uncertain, std::nullopt, false},
        WriteEnding{"NotWritten", MessageWriteOutcome::notWritten, Delivery::uncertain, std::nullopt, false},
        // A write broken off inside the bouncer: its sentence, and still nobody knows.
        WriteEnding{"BrokenOff", APIError{409, "The connection closed."}, Delivery::uncertain,
                    APIError{409, "The connection closed."}, false}),
    [](const auto& info) { return info.param.name; });

// What the server said of a line before its write was seen to end stands: the write's own
// outcome moves the row only where that news left it "uncertain", and each change of its
// delivery reaches the journal once.
struct NewsBeforeTheWrite {
    std::string name;
    bool echoedAfterRefusal;  // the refusal was about something else: the line came back
    MessageWriteOutcome outcome;
    Delivery stored;
    std::size_t journalled;  // changes of the row after it was stored
};

class SendingNewsBeforeTheWriteTest : public SendingTest, public ::testing::WithParamInterface<NewsBeforeTheWrite> {};

TEST_P(SendingNewsBeforeTheWriteTest, TheWriteChangesOnlyWhatIsStillUnknown) {
    const auto& c = GetParam();
    auto future = sending->send(request("once"), std::nullopt, std::nullopt);
    ASSERT_EQ(context->writes.size(), 1u);
    const auto before = journalled().size();
    const std::int64_t id = rows(channel)[0].id;
    ASSERT_TRUE(sending->refusedByServer(channel, id));
    if (c.echoedAfterRefusal) {
        ASSERT_TRUE(sending->echoedAfterRefusal(channel, id));
    }
    context->writes[0].outcome.resolve(c.outcome);
    auto sent = settled(future);
    ASSERT_TRUE(sent && *sent) << (sent ? sent->error().description : "unanswered");
    EXPECT_EQ((*sent)->delivery, c.stored);
    EXPECT_EQ(rows(channel)[0].delivery, c.stored);
    EXPECT_EQ(journalled().size(), before + c.journalled);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, SendingNewsBeforeTheWriteTest,
    ::testing::Values(
        NewsBeforeTheWrite{"RefusedThenWritten", false, MessageWriteOutcome::written, Delivery::failed, 1},
        NewsBeforeTheWrite{"RefusedTwice", false, MessageWriteOutcome::refusedByServer, Delivery::failed, 1},
        NewsBeforeTheWrite{"EchoedThenWritten", true, MessageWriteOutcome::written, Delivery::submitted, 2},
        NewsBeforeTheWrite{"EchoedThenRefused", true, MessageWriteOutcome::refusedByServer, Delivery::failed, 3}),
    [](const auto& info) { return info.param.name; });

TEST_F(SendingTest, AUsedClientIdAnswersOnlyItsOwnMessage) {
    auto first = sentAndWritten(request("once"), MessageWriteOutcome::written);
    ASSERT_TRUE(first) << first.error().description;

    // The same id in capitals is the same id.
    auto upper = request("once");
    for (auto& c : upper.clientId) c = char(std::toupper(static_cast<unsigned char>(c)));
    auto again = sending->send(upper, std::nullopt, std::nullopt);
    auto repeat = settled(again);
    ASSERT_TRUE(repeat && *repeat);
    EXPECT_EQ((*repeat)->id, first->id);

    const std::string otherMessage = "This clientId already belongs to a different message or conversation.";
    for (const auto& changed : {request("changed"), request("once", maya)}) {
        auto refused = sending->send(changed, std::nullopt, std::nullopt);
        auto answer = settled(refused);
        ASSERT_TRUE(answer && !*answer) << changed.text << " in " << changed.conversationId;
        EXPECT_EQ(answer->error().status, 409);
        EXPECT_EQ(answer->error().description, otherMessage);
    }
    EXPECT_EQ(rows(channel).size(), 1u);
    EXPECT_TRUE(rows(maya).empty());
    EXPECT_EQ(context->writes.size(), 1u);
}

// The id of the network's private conversation with this nickname.
std::string peerNamed(const NetworkRecord& network, const std::string& nickname) {
    for (const auto& conversation : network.directMessages)
        if (conversation.nickname == nickname) return conversation.id;
    return "";
}

// Every refusal comes before anything is stored or written, and leaves the device typing.
struct SendRefusal {
    std::string name;
    // Arranges the case and names the conversation sent to.
    std::function<std::string(NetworkRecord&, RecordingSendingContext&)> conversation;
    int status;
    std::string sentence;

    friend void PrintTo(const SendRefusal& refusal, std::ostream* out) { *out << refusal.name; }
};

class SendingRefusalTest : public SendingTest, public ::testing::WithParamInterface<SendRefusal> {};

TEST_P(SendingRefusalTest, RefusesBeforeStoringOrWriting) {
    const auto& c = GetParam();
    const std::string conversationId = c.conversation(*network, *context);
    auto future = sending->send(request("hi", conversationId), std::nullopt, std::string("phone"));
    auto answer = settled(future);
    ASSERT_TRUE(answer && !*answer);
    EXPECT_EQ(answer->error().status, c.status);
    EXPECT_EQ(answer->error().description, c.sentence);
    EXPECT_TRUE(rows(conversationId).empty());
    EXPECT_TRUE(context->writes.empty());
    EXPECT_TRUE(context->typingEnded.empty());
    EXPECT_TRUE(journalled().empty());
}

const std::string channelNotJoined = "The IRC channel is not joined.";
const std::string networkNotConnected = "Connect this network before sending a message.";

INSTANTIATE_TEST_SUITE_P(
    Destinations, SendingRefusalTest,
    ::testing::Values(
        SendRefusal{"UnknownConversation", [](auto&, auto&) { return std::string("nowhere"); }, 409,
                    "Unknown conversation. Refresh before using this conversation."},
        SendRefusal{"NetworkStatus", [](auto& network, auto&) { return network.config.id; }, 400,
                    "Network status is read-only. Choose a channel or person to send a message."},
        SendRefusal{"ChannelSwitchedOff",
                    [](auto& network, auto&) {
                        network.config.channels[0].enabled = false;
                        return network.config.channels[0].id;
                    },
                    503, channelNotJoined},
        SendRefusal{"ChannelNotJoinedNow",
                    [](auto& network, auto&) {
                        network.state.channels[0].status = MembershipStatus::joining;
                        return network.config.channels[0].id;
                    },
                    503, channelNotJoined},
        SendRefusal{"CollisionInbox", [](auto& network, auto&) { return peerNamed(network, "zed"); }, 409,
                    std::string(store::DirectConversation::ambiguousSentence)},
        SendRefusal{"NicknameTwoConversationsShare", [](auto& network, auto&) { return peerNamed(network, "Ann"); },
                    409, std::string(store::DirectConversation::ambiguousSentence)},
        SendRefusal{"NicknameNoServerSends", [](auto& network, auto&) { return peerNamed(network, "two words"); },
                    400, "Use a nickname up to 128 bytes without spaces, controls, commas, colons, !, or @."},
        SendRefusal{"OwnNickname", [](auto& network, auto&) { return peerNamed(network, "Velkin"); }, 409,
                    "This saved nickname is now your own. Open a conversation with another nickname."},
        SendRefusal{"NetworkReconnecting",
                    [](auto& network, auto&) {
                        network.state.status = ConnectionStatus::reconnecting;
                        return peerNamed(network, "maya");
                    },
                    503, networkNotConnected},
        SendRefusal{"NoConnection",
                    [](auto& network, auto& context) {
                        context.connection = false;
                        return network.config.channels[0].id;
                    },
                    503, networkNotConnected},
        SendRefusal{"TheConnectionRefuses",
                    [](auto& network, auto& context) {
                        context.refusal = APIError{409, "Wait for the current multiline message before sending another."};
                        return network.config.channels[0].id;
                    },
                    409, "Wait for the current multiline message before sending another."}),
    [](const auto& info) { return info.param.name; });

TEST_F(SendingTest, AServicesPasswordIsWrittenButNeverStored) {
    auto future = sending->send(request("IDENTIFY velkin hunter22", nickserv), std::nullopt, std::nullopt);
    ASSERT_EQ(context->writes.size(), 1u);
    EXPECT_EQ(context->writes[0].message.text, "IDENTIFY velkin hunter22");
    EXPECT_EQ(context->writes[0].message.nickname, "NickServ");
    ASSERT_EQ(context->writes[0].rowsWhenWritten.size(), 1u);
    EXPECT_EQ(context->writes[0].rowsWhenWritten[0].text, "IDENTIFY velkin [redacted]");
    context->writes[0].outcome.resolve(MessageWriteOutcome::written);
    auto sent = settled(future);
    ASSERT_TRUE(sent && *sent);
    EXPECT_EQ((*sent)->text, "IDENTIFY velkin [redacted]");
    for (const auto& change : journalled()) EXPECT_EQ(change.message.text.find("hunter22"), std::string::npos);

    // The device repeats what it typed; the stored form answers it.
    auto again = sending->send(request("IDENTIFY velkin hunter22", nickserv), std::nullopt, std::nullopt);
    auto repeat = settled(again);
    ASSERT_TRUE(repeat && *repeat);
    EXPECT_EQ((*repeat)->id, (*sent)->id);
    EXPECT_EQ(context->writes.size(), 1u);
}

// A private line the server refused leaves its reason beside the conversation until the
// next line to the peer is stored.
TEST_F(SendingTest, AStoredPrivateLineClearsThePeersLastError) {
    const auto position = *network->directMessages.position(maya);
    network->directMessages.setError(position, "No such nick");

    // Refused: the reason stays.
    context->connection = false;
    auto refused = sending->send(request("hi", maya), std::nullopt, std::nullopt);
    ASSERT_TRUE(settled(refused));
    EXPECT_EQ(network->directMessages[position].error, "No such nick");
    EXPECT_TRUE(context->refreshedPeers.empty());

    context->connection = true;
    auto sent = sending->send(request("hi", maya), std::nullopt, std::nullopt);
    ASSERT_EQ(context->writes.size(), 1u);
    EXPECT_EQ(context->writes[0].message.nickname, "maya");
    EXPECT_EQ(network->directMessages[position].error, std::nullopt);
    EXPECT_EQ(context->refreshedPeers, std::vector<std::vector<std::string>>{{"maya"}});
    std::size_t metadata = 0;
    for (const auto& entry : journal.entries()) metadata += std::holds_alternative<SyncJournal::Metadata>(entry.change);
    EXPECT_EQ(metadata, 1u);

    // A line to a peer without an error changes nothing of the conversations.
    auto next = request("more", maya);
    next.clientId = "0d9e8f7a-6b5c-4d3e-8f1a-2b3c4d5e6f70";
    auto more = sending->send(next, std::nullopt, std::nullopt);
    EXPECT_EQ(context->writes.size(), 2u);
    EXPECT_EQ(context->refreshedPeers.size(), 1u);
}

// What happens to the conversation while its write is under way decides the answer; the
// road holds no network of its own to go stale.
struct WhileWriting {
    std::string name;
    std::function<void(NetworkRecord&, const std::string& databasePath)> change;
    std::string sentence;

    friend void PrintTo(const WhileWriting& change, std::ostream* out) { *out << change.name; }
};

class SendingWhileWritingTest : public SendingTest, public ::testing::WithParamInterface<WhileWriting> {};

TEST_P(SendingWhileWritingTest, TheAnswerSaysWhatBecameOfTheConversation) {
    const auto& c = GetParam();
    auto future = sending->send(request("hello"), std::nullopt, std::nullopt);
    ASSERT_EQ(context->writes.size(), 1u);
    c.change(*network, folder.file("history.sqlite3"));
    context->writes[0].outcome.resolve(MessageWriteOutcome::written);
    auto answer = settled(future);
    ASSERT_TRUE(answer && !*answer);
    EXPECT_EQ(answer->error().status, 409);
    EXPECT_EQ(answer->error().description, c.sentence);
    EXPECT_EQ(journalled().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, SendingWhileWritingTest,
    ::testing::Values(
        WhileWriting{"Closed",
                     [](NetworkRecord& network, const std::string&) {
                         network.config.channels.clear();
                         network.state.channels.clear();
                     },
                     "This conversation was closed while the message was being sent."},
        WhileWriting{"HistoryCleared",
                     [](NetworkRecord&, const std::string& path) {
                         store::testing::RawDatabase(path).execute("DELETE FROM messages");
                     },
                     "This message's history was cleared while it was being sent."}),
    [](const auto& info) { return info.param.name; });

// A write that settles after the road is gone finds nothing to record: the device is told
// so, and the row stays as it was.
TEST_F(SendingTest, AWriteSettlingAfterTheRoadIsGoneAnswersAnInternalError) {
    auto future = sending->send(request("late"), std::nullopt, std::nullopt);
    ASSERT_EQ(context->writes.size(), 1u);
    sending.reset();
    context->writes[0].outcome.resolve(MessageWriteOutcome::written);
    auto answer = settled(future);
    ASSERT_TRUE(answer && !*answer);
    EXPECT_EQ(answer->error().status, 500);
    EXPECT_EQ(rows(channel)[0].delivery, Delivery::uncertain);
}

// The connection ended before the server showed it had these written lines: in a write turn,
// each still "submitted" goes back to "uncertain" and devices are told; a refused line stays
// "failed", and nothing is written again. The store's refusal is reported once.
TEST_F(SendingTest, UnconfirmedLinesGoBackToUncertainInAWriteTurn) {
    auto sent = [&](const std::string& text, MessageWriteOutcome outcome) {
        auto row = sentAndWritten(model::SendRequest{platform::UUID::random().lowercase(), channel, text}, outcome);
        EXPECT_TRUE(row) << text;
        return row ? row->id : 0;
    };
    const auto first = sent("first", MessageWriteOutcome::written);
    const auto refused = sent("refused", MessageWriteOutcome::refusedByServer);
    const auto unwritten = sent("unwritten", MessageWriteOutcome::notWritten);
    const auto last = sent("last", MessageWriteOutcome::written);
    const auto writes = context->writes.size();
    const auto journalledBefore = journalled().size();

    std::vector<APIError> failures;
    context->turnsHeld = true;
    sending->unconfirmed({{first, channel}, {refused, channel}, {unwritten, channel}, {last, channel}},
                         [&](const APIError& error) { failures.push_back(error); });
    EXPECT_EQ(rows(channel)[0].delivery, Delivery::submitted);  // its turn has not come
    ASSERT_EQ(context->heldTurns.size(), 1u);
    context->turnsHeld = false;
    context->heldTurns[0]();

    std::map<std::int64_t, Delivery> deliveries;
    for (const auto& row : rows(channel)) deliveries[row.id] = row.delivery;
    EXPECT_EQ(deliveries, (std::map<std::int64_t, Delivery>{{first, Delivery::uncertain},
                                                           {refused, Delivery::failed},
                                                           {unwritten, Delivery::uncertain},
                                                           {last, Delivery::uncertain}}));
    auto changes = journalled();
    ASSERT_EQ(changes.size(), journalledBefore + 2);
    EXPECT_EQ(changes[journalledBefore].message.id, first);
    EXPECT_EQ(changes[journalledBefore + 1].message.id, last);
    EXPECT_EQ(changes.back().message.delivery, Delivery::uncertain);
    EXPECT_EQ(context->writes.size(), writes);
    EXPECT_TRUE(failures.empty());

    // A store that refuses the change: reported once, and the rest left as they are.
    const auto again = sent("again", MessageWriteOutcome::written);
    const auto more = sent("more", MessageWriteOutcome::written);
    store::testing::RawDatabase(folder.file("history.sqlite3"))
        .execute("CREATE TRIGGER refuse BEFORE UPDATE OF delivery ON messages BEGIN SELECT RAISE(ABORT, 'refused'); END");
    sending->unconfirmed({{again, channel}, {more, channel}}, [&](const APIError& error) { failures.push_back(error); });
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].status, 500);
    for (const auto& row : rows(channel)) {
        if (row.id != again && row.id != more) continue;
        EXPECT_EQ(row.delivery, Delivery::submitted) << row.text;
    }
}

}  // namespace
}  // namespace velkin::service
