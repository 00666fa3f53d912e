/*
 * Sends messages through the service to a scripted server and compares what the caller, the store,
 * the sync journal and the server each end up with. A send is stored first as "uncertain", then
 * becomes "submitted" once written or "failed" once it is certain not to arrive. The clientId ties
 * a request to its row, so a repeat is answered from the store and writes nothing. Live tests set
 * the offered capabilities before connect(), start a send, await the server's lines and only then
 * settle the future. The refusal tests build a service with no connection, so their requests must
 * be answered without a server.
 */
#include "core/service/BouncerService.h"

#include <gtest/gtest.h>

#include "core/irc/IRCWritePacer.h"
#include "service/BouncerServiceLiveFixture.h"
#include "support/Patterns.h"

namespace velkin::service {
namespace {

class BouncerServiceSendingTest : public testing::BouncerServiceLiveFixture {
protected:
    // Shared by each request that request() builds, so calling it twice with the same text makes a
    // repeat. A test that wants a second message must put in another id, or it gets the stored row
    // or a 409.
    const std::string clientId = "6f1c2a34-9b7d-4e21-8a55-0c3d2e1f4a6b";
    // Its id is made here, so a test can address the conversation as soon as connect({nickserv})
    // has returned, without looking it up in the state.
    store::DirectConversation nickserv{newID(), "", "NickServ", false, std::nullopt};

    // With no conversation given, the request goes to the fixture's channel.
    model::SendRequest request(std::string text, std::string conversationId = "") {
        return model::SendRequest{clientId, conversationId.empty() ? channel.id : conversationId, std::move(text)};
    }

    // Message changes in journal order, activity lines left out so that counts cover chat lines
    // only. A row appears once per journalled change: one that goes from "uncertain" to
    // "submitted" is listed twice.
    std::vector<SyncJournal::Message> journalledMessages() {
        std::vector<SyncJournal::Message> messages;
        for (const auto& entry : service->syncJournal().entries())
            if (auto* message = std::get_if<SyncJournal::Message>(&entry.change); message && !message->message.activity)
                messages.push_back(*message);
        return messages;
    }

    // Counts every line the server received, not only messages. Tests take it before and after a
    // step, so a PONG or QUIT written in between counts as well.
    std::size_t linesWritten() const { return server.transcript().size(); }

    // A two-line batch for the channel, on a connection whose server labels and echoes own
    // messages, so that the batch waits for its echo once written.
    model::SendRequest echoedBatch() {
        // Must be set before connect(), because capabilities are agreed during registration.
        offeredCapabilities = "draft/multiline=max-bytes=4096 batch message-tags echo-message labeled-response";
        connect();
        auto batch = request("line one\nline two");
        batch.multiline = true;
        batch.floodProtection = false;
        return batch;
    }

    // Narrows the changes to the fixture's channel, since a server's refusal is journalled for the
    // network's status conversation too. The erasing works on a copy; the service's journal keeps
    // its entries.
    std::vector<SyncJournal::Message> channelJournal() {
        auto journalled = journalledMessages();
        std::erase_if(journalled, [&](const auto& change) { return change.conversationId != channel.id; });
        return journalled;
    }

    // A repeat answers the stored row as it stands and writes nothing.
    void expectRepeatAnswered(const model::SendRequest& sent, std::int64_t id, model::Delivery delivery) {
        // Taken before the repeat is sent, so any line the repeat caused would show as a
        // difference.
        const auto written = linesWritten();
        auto again = settle(sendMessage(sent));
        ASSERT_TRUE(again) << again.error().description;
        EXPECT_EQ(again->id, id);
        EXPECT_EQ(again->delivery, delivery);
        EXPECT_EQ(linesWritten(), written);
    }
};

TEST_F(BouncerServiceSendingTest, NewClientIdWritesOneLineAndMovesTheRowToSubmitted) {
    connect();
    auto future = sendMessage(request("hello there"));
    // Stored before anything reaches the server.
    auto rows = storedChat(channel.id);
    ASSERT_EQ(rows.size(), 1u);
    // The future is not settled yet and no server line has been awaited. The row must already
    // exist as "uncertain", so that an interrupted send leaves a trace that claims neither success
    // nor failure.
    EXPECT_EQ(rows[0].delivery, model::Delivery::uncertain);
    EXPECT_EQ(rows[0].clientId, clientId);

    ASSERT_TRUE(server.expectLine("PRIVMSG #velkin :hello there"));
    auto sent = settle(std::move(future));
    ASSERT_TRUE(sent) << sent.error().description;
    // The same row is updated in place; a second row would give the answer another id.
    EXPECT_EQ(sent->id, rows[0].id);
    EXPECT_EQ(sent->delivery, model::Delivery::submitted);
    EXPECT_TRUE(sent->outgoing);
    EXPECT_EQ(sent->sender, "velkin");
    EXPECT_EQ(storedChat(channel.id)[0].delivery, model::Delivery::submitted);

    auto journalled = journalledMessages();
    // Two changes for one row: storing it, then its move to "submitted". Only the first carries a
    // read state, as a change of delivery leaves the read position alone.
    ASSERT_EQ(journalled.size(), 2u);
    EXPECT_EQ(journalled[0].message.delivery, model::Delivery::uncertain);
    EXPECT_TRUE(journalled[0].readState);
    EXPECT_EQ(journalled[1].message.delivery, model::Delivery::submitted);
    EXPECT_FALSE(journalled[1].readState);
    // An own line is never unread.
    EXPECT_EQ(store->readState(channel.id)->unreadCount, 0);
}

TEST_F(BouncerServiceSendingTest, RepeatedClientIdAnswersTheStoredRowAndWritesNothing) {
    connect();
    auto first = settle(sendMessage(request("once")));
    ASSERT_TRUE(first) << first.error().description;
    ASSERT_TRUE(server.expectLine("PRIVMSG #velkin :once"));
    // Taken after the PRIVMSG has arrived, so that line is part of the baseline.
    const auto written = linesWritten();

    // Client ids are compared without regard to letter case: "6F1C2A34-..." has to find the row
    // stored for "6f1c2a34-...".
    auto upper = request("once");
    // The cast is needed because std::toupper is undefined for negative values, which a plain char
    // may hold.
    for (auto& c : upper.clientId) c = char(std::toupper(static_cast<unsigned char>(c)));
    auto again = settle(sendMessage(upper));
    ASSERT_TRUE(again) << again.error().description;
    EXPECT_EQ(again->id, first->id);
    EXPECT_EQ(again->delivery, model::Delivery::submitted);

    // Also while the network is down: the repeat needs no connection.
    ASSERT_TRUE(service->disconnect(config.id));
    auto offline = settle(sendMessage(request("once")));
    ASSERT_TRUE(offline) << offline.error().description;
    EXPECT_EQ(offline->id, first->id);

    // The network is still disconnected here, yet the answer is 409 and not 503: a clientId reused
    // with other text is detected before the connection is looked at.
    EXPECT_TRUE(testing::failsWith(settle(sendMessage(request("changed"))), 409,
                                   "This clientId already belongs to a different message or conversation."));
    // Four sends were made with this clientId, and only the first left a row.
    EXPECT_EQ(storedChat(channel.id).size(), 1u);
    EXPECT_EQ(linesWritten(), written + 1);  // the QUIT of the disconnect, no PRIVMSG
    EXPECT_EQ(server.transcript().back(), "QUIT :Client disconnected");
}

TEST_F(BouncerServiceSendingTest, RefusalsOfALiveConnectionComeBeforeStoring) {
    connect();
    auto batch = request("line one\nline two");
    batch.multiline = true;
    EXPECT_TRUE(testing::failsWith(settle(sendMessage(batch)), 409,
                                   "This network no longer supports multiline messages. Send the lines separately."));

    // The server takes the bouncer out of the channel. The line is handled only when the loop
    // runs, so the test waits for the status to change before it sends.
    server.send(":velkin!u@h PART #velkin");
    ASSERT_TRUE(loop.runUntil([&] { return channelStatus(channel.id) != "joined"; }));
    // This request reuses the clientId of the refused batch with other text. It gets 503 and not
    // the 409 for a reused id, which shows that the refused batch did not claim the id.
    EXPECT_TRUE(testing::failsWith(settle(sendMessage(request("late"))), 503, "The IRC channel is not joined."));
    EXPECT_TRUE(storedChat(channel.id).empty());
}

// A clientId that a close command or a closed private-message command spent never becomes a
// message, even on a live connection that would take the line.
TEST_F(BouncerServiceSendingTest, ClientIdsSpentByOtherRequestsAreRefusedBeforeStoring) {
    connect();
    const std::string closeId = "3c5d7e9f-1a2b-4c3d-8e4f-5a6b7c8d9e0f";
    const std::string closedDirectId = "4d6e8f0a-2b3c-4d4e-9f5a-6b7c8d9e0f1a";
    const store::CloseCommandReceipt closed{closeId, config.id, std::nullopt, "/close", "gone"};
    {
        // The receipts are written to the store directly, and this scope ends before the first
        // send.
        store::Store::TestSetupOutsideTurns setup(*store);
        ASSERT_TRUE(store->closeConversation("gone", store->networks().value(), closed));
        // This receipt points at "gone", which the call above has just closed. That is what leads
        // to the second sentence below.
        ASSERT_TRUE(store->saveDirectCommandReceipt(
            store::DirectCommandReceipt{closedDirectId, config.id, "", model::IRCCaseMapping::ascii, "", "gone"}));
    }

    struct Case {
        std::string clientId;
        std::string sentence;
    };
    for (const auto& [id, sentence] : std::vector<Case>{
             {closeId, "This clientId already belongs to a close command."},
             {closedDirectId,
              "This message belongs to a closed private conversation. Start a new message to send again."}}) {
        // The text and the joined channel would be accepted with a fresh id, so only the spent
        // clientId can cause the refusal.
        auto sending = request("hi");
        sending.clientId = id;
        EXPECT_TRUE(testing::failsWith(settle(sendMessage(sending)), 409, sentence)) << id;
    }
    EXPECT_TRUE(storedChat(channel.id).empty());
}

TEST_F(BouncerServiceSendingTest, MultilineBatchIsWrittenAndSubmittedWithoutEcho) {
    offeredCapabilities = "draft/multiline=max-bytes=4096,max-lines=8 batch message-tags";
    connect();
    // Both limits are read from the capability's value: max-bytes=4096 and max-lines=8 become
    // {4096, 8}.
    EXPECT_EQ(stateOf(config.id).multiline, (ircext::IRCMultilineLimits{4096, 8}));
    auto batch = request("line one\nline two");
    batch.multiline = true;
    batch.floodProtection = false;
    auto future = sendMessage(batch);
    auto opening = server.expectPrefix("BATCH +");
    ASSERT_TRUE(opening);
    // "BATCH +" takes seven characters, and the reference after it is a UUID of 36. The lines that
    // follow must carry the same reference, or the server could not tell which batch they belong
    // to.
    const std::string reference = opening->substr(7, 36);
    EXPECT_EQ(*opening, "BATCH +" + reference + " draft/multiline #velkin");
    // Read one after another, the lines must come in the order typed, with the closing line last
    // and nothing in between.
    EXPECT_EQ(server.nextLine(), "@batch=" + reference + " PRIVMSG #velkin :line one");
    EXPECT_EQ(server.nextLine(), "@batch=" + reference + " PRIVMSG #velkin :line two");
    EXPECT_EQ(server.nextLine(), "BATCH -" + reference);
    // The server did not offer echo-message, so there is no echo to wait for and writing the batch
    // is enough for "submitted".
    auto sent = settle(std::move(future));
    ASSERT_TRUE(sent) << sent.error().description;
    EXPECT_EQ(sent->delivery, model::Delivery::submitted);
    // The batch is stored as one message with its line break, not as one row per line.
    EXPECT_EQ(sent->text, "line one\nline two");
    EXPECT_EQ(storedChat(channel.id)[0].delivery, model::Delivery::submitted);

    // Devices stop being offered batches as soon as the server withdraws them.
    server.send("CAP velkin DEL :draft/multiline");
    // Withdrawing the capability clears the limits but must not cost the connection, which the
    // next check confirms.
    ASSERT_TRUE(loop.runUntil([&] { return !stateOf(config.id).multiline; }));
    EXPECT_EQ(stateOf(config.id).status, model::ConnectionStatus::connected);
}

TEST_F(BouncerServiceSendingTest, MultilineBatchRefusedByTheServerIsStoredAsFailed) {
    auto batch = echoedBatch();
    auto future = sendMessage(batch);
    // With labeled-response agreed, the opening line starts with the label tag instead of "BATCH
    // +".
    auto opening = server.expectPrefix("@label=");
    ASSERT_TRUE(opening);
    // The first group captures the label, which the server's answer has to repeat. The batch
    // reference is matched but not kept.
    const auto match = velkin::testing::matchWhole(*opening, "@label=([0-9a-f-]{36}) BATCH \\+[0-9a-f-]{36} .*");
    ASSERT_TRUE(match) << *opening;
    // Once the closing line is out, the whole batch is written and only the server's answer is
    // still due.
    ASSERT_TRUE(server.expectPrefix("BATCH -"));
    // Another multiline send waits for this one and stores nothing.
    auto second = request("another\nbatch");
    // A different id is needed here: with the shared one the request would be refused as a changed
    // message, also with 409, and the wait would go untested.
    second.clientId = "0d9e8f7a-6b5c-4d3e-8f1a-2b3c4d5e6f70";
    second.multiline = true;
    EXPECT_TRUE(testing::failsWith(settle(sendMessage(second)), 409,
                                   "Wait for the current multiline message before sending another."));

    // The label ties this FAIL to the waiting batch.
    server.send("@label=" + (*match)[1] + " :irc.test FAIL BATCH MULTILINE_INVALID :Invalid multiline batch");
    auto sent = settle(std::move(future));
    ASSERT_TRUE(sent) << sent.error().description;
    // A refusal by the server settles the future with the row marked "failed", not with an error,
    // because the message had been stored.
    EXPECT_EQ(sent->delivery, model::Delivery::failed);
    auto rows = storedChat(channel.id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].delivery, model::Delivery::failed);
    // The refusal itself is also a status line of the network; the channel sees two changes.
    auto journalled = channelJournal();
    // The first change stores the row as "uncertain", the second marks it "failed"; the second
    // multiline send added neither a row nor a change.
    ASSERT_EQ(journalled.size(), 2u);
    EXPECT_EQ(journalled[1].message.id, rows[0].id);
    EXPECT_EQ(journalled[1].message.delivery, model::Delivery::failed);
    EXPECT_FALSE(journalled[1].readState);
    expectRepeatAnswered(batch, rows[0].id, model::Delivery::failed);
}

// Only the server's refusal is final: a batch nobody confirmed may have arrived, so its row
// stays "uncertain" and a repeat answers it without writing it again.
TEST_F(BouncerServiceSendingTest, AnUnconfirmedBatchStaysUncertainAndIsNeverWrittenAgain) {
    auto batch = echoedBatch();
    auto future = sendMessage(batch);
    ASSERT_TRUE(server.expectPrefix("BATCH -"));
    // The heartbeat is answered so that only the batch can time out.
    loop.advance(std::chrono::seconds(60));
    ASSERT_TRUE(server.expectLine("PING :velkin"));
    server.send("PONG :velkin");
    // The PONG to this PING shows that the heartbeat's answer, sent just before it, has been read.
    // Only then may the clock move on.
    server.send("PING :answered");
    ASSERT_TRUE(server.expectLine("PONG :answered"));
    // By the end of this second minute the wait for the echo is over, while the answered heartbeat
    // keeps the connection up.
    loop.advance(std::chrono::seconds(60));

    auto sent = settle(std::move(future));
    ASSERT_TRUE(sent) << sent.error().description;
    EXPECT_EQ(sent->delivery, model::Delivery::uncertain);
    auto rows = storedChat(channel.id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].delivery, model::Delivery::uncertain);
    // The row was stored as "uncertain" and stays so, so running out of time adds no second
    // change.
    EXPECT_EQ(channelJournal().size(), 1u);
    expectRepeatAnswered(batch, rows[0].id, model::Delivery::uncertain);
}

TEST_F(BouncerServiceSendingTest, AServicesReplyThatRepeatsTheTypedPasswordIsStoredWithoutIt) {
    connect({nickserv});
    // The command has to go out before the reply comes: the password to remove from the reply is
    // the one typed here.
    auto future = sendMessage(request("SET PASSWORD newpass22", nickserv.id));
    ASSERT_TRUE(server.expectLine("PRIVMSG NickServ :SET PASSWORD newpass22"));
    ASSERT_TRUE(settle(std::move(future)));
    server.send(":NickServ!s@services NOTICE velkin :The password for velkin has been changed to newpass22.");
    // The own line is the first row and the reply the second, so two rows mean the reply has been
    // stored.
    ASSERT_TRUE(loop.runUntil([&] { return storedTexts(nickserv.id).size() >= 2; }));
    // Only the password is replaced; the words around it and the full stop stay.
    EXPECT_EQ(storedTexts(nickserv.id).back(), "The password for velkin has been changed to [redacted].");
}

TEST_F(BouncerServiceSendingTest, ServicesPasswordIsSentButNeverStoredOrShown) {
    connect({nickserv});
    auto future = sendMessage(request("IDENTIFY velkin hunter22", nickserv.id));
    ASSERT_TRUE(server.expectLine("PRIVMSG NickServ :IDENTIFY velkin hunter22"));
    auto sent = settle(std::move(future));
    ASSERT_TRUE(sent) << sent.error().description;
    EXPECT_EQ(sent->text, "IDENTIFY velkin [redacted]");
    EXPECT_EQ(storedTexts(nickserv.id), std::vector<std::string>{"IDENTIFY velkin [redacted]"});
    // Devices follow the journal, so each change must be free of the password, not just the stored
    // row.
    for (const auto& journalled : journalledMessages())
        EXPECT_EQ(journalled.message.text.find("hunter22"), std::string::npos);

    // The device repeats what it typed: the stored row answers it.
    auto again = settle(sendMessage(request("IDENTIFY velkin hunter22", nickserv.id)));
    ASSERT_TRUE(again) << again.error().description;
    EXPECT_EQ(again->id, sent->id);

    // Ordinary words to services are stored as typed.
    auto help = request("HELP", nickserv.id);
    // A fresh id, since the shared one now belongs to the IDENTIFY line.
    help.clientId = newID();
    auto shown = settle(sendMessage(help));
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->text, "HELP");
}

TEST_F(BouncerServiceSendingTest, PrivateConversationLinesGoToThePeer) {
    connect({store::DirectConversation{newID(), "", "maya", false, std::nullopt}});
    auto conversation = stateOf(config.id).directMessages.at(0).id;
    auto sent = settle(sendMessage(request("hi maya", conversation)));
    ASSERT_TRUE(sent) << sent.error().description;
    // The line is addressed to the peer's nickname; the conversation's id stays inside the
    // bouncer.
    EXPECT_TRUE(server.expectLine("PRIVMSG maya :hi maya"));
}

TEST_F(BouncerServiceSendingTest, ReplyQuotesTheStoredLine) {
    connect();
    // The question is handed to the service directly, without a line from the server; its id is
    // then read from the store.
    ASSERT_TRUE(service->receiveChannelMessage(config.id, channel.id, model::IRCUserIdentity{"maya"}, "question?",
                                               "2026-03-04T05:06:07.890Z", false, false, model::MessageKind::plain, std::nullopt));
    const auto questionId = storedChat(channel.id)[0].id;
    auto asked = request("answer");
    asked.replyToMessageId = questionId;
    auto sent = settle(sendMessage(asked));
    ASSERT_TRUE(sent) << sent.error().description;
    // The server gets the quoted sender's name before the text, so "answer" goes out as "maya:
    // answer". The link to the question itself is kept in the reply of the stored message.
    EXPECT_TRUE(server.expectLine("PRIVMSG #velkin :maya: answer"));
    ASSERT_TRUE(sent->reply);
    EXPECT_EQ(sent->reply->messageId, questionId);
    EXPECT_EQ(sent->reply->text, "question?");

    // A reply to an own line not yet confirmed is refused.
    auto toUncertain = request("more");
    // Needs an id of its own, or it would be taken for a changed version of "answer" before the
    // reply is looked at.
    toUncertain.clientId = newID();
    toUncertain.replyToMessageId = sent->id + 1000;
    EXPECT_TRUE(testing::failsWith(
        settle(sendMessage(toUncertain)), 409,
        "The original message is unavailable in this conversation. Cancel the reply to send a new message."));
}

struct RefusalCase {
    std::string name;
    // Builds the request inside the running test, because the ids of the network and channel do
    // not exist yet when the cases are listed.
    std::function<model::SendRequest(const model::NetworkConfiguration&, const std::string& channelId)> make;
    int status;
    std::string sentence;
};

// Uses the fixture without a live connection: the channel is configured but never joined.
class BouncerServiceSendRefusalTest : public testing::BouncerServiceFixture,
                                      public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(BouncerServiceSendRefusalTest, RefusesBeforeStoring) {
    auto config = network();
    // The qualified name is required: the new variable is already in scope in its own initializer
    // and hides the fixture function of the same name.
    auto channel = BouncerServiceFixture::channel("#velkin");
    config.channels = {channel};
    build({config});
    const auto& c = GetParam();
    std::optional<Result<model::ChatMessage>> result;
    sendMessage(c.make(config, channel.id)).onSettled([&](auto settled) { result = std::move(settled); });
    // Runs only what is ready and does not move the clock, so a refusal that waited for a timer or
    // the network would leave the result empty.
    loop.runReady();
    ASSERT_TRUE(result);
    EXPECT_TRUE(testing::failsWith(*result, c.status, c.sentence));
    EXPECT_TRUE(storedChat(channel.id).empty());
    // The network's own conversation is checked too, as the StatusConversation case sends there.
    EXPECT_TRUE(stored(config.id).empty());
}

// Can serve many cases because each one runs with a fixture of its own, and a refused request
// stores nothing.
const std::string validId = "0b1c2d3e-4f50-4617-a829-3a4b5c6d7e8f";

// No case has a joined channel, yet only the last one is refused for that. The others answer 400
// or 409, so the request itself is judged before the state of the connection.
INSTANTIATE_TEST_SUITE_P(
    Requests, BouncerServiceSendRefusalTest,
    ::testing::Values(
        RefusalCase{"UnknownConversation", [](auto&, auto&) { return model::SendRequest{validId, "nowhere", "hi"}; }, 409,
                    "Unknown conversation. Refresh before using this conversation."},
        RefusalCase{"StatusConversation", [](auto& n, auto&) { return model::SendRequest{validId, n.id, "hi"}; }, 400,
                    "Network status is read-only. Choose a channel or person to send a message."},
        RefusalCase{"ClientIdNotUUID", [](auto&, auto& c) { return model::SendRequest{"abc", c, "hi"}; }, 400,
                    "clientId must be a UUID."},
        RefusalCase{"EmptyText", [](auto&, auto& c) { return model::SendRequest{validId, c, ""}; }, 400,
                    "Message must contain text without NUL or line breaks."},
        RefusalCase{"LineBreak", [](auto&, auto& c) { return model::SendRequest{validId, c, "a\nb"}; }, 400,
                    "Message must contain text without NUL or line breaks."},
        RefusalCase{"MultilineBlank",
                    [](auto&, auto& c) {
                        // Line breaks are allowed in a multiline message, so what fails here is
                        // that no line holds more than a space.
                        model::SendRequest r{validId, c, " \n \n"};
                        r.multiline = true;
                        return r;
                    },
                    400, "Multiline messages must contain text, without NUL or carriage returns, up to 64 KiB."},
        RefusalCase{"ReplyIdZero",
                    [](auto&, auto& c) {
                        model::SendRequest r{validId, c, "hi"};
                        // Zero is the nearest value outside the range, as ids start at 1.
                        r.replyToMessageId = 0;
                        return r;
                    },
                    400, "Reply message IDs must be positive."},
        RefusalCase{"ChannelNotJoined", [](auto&, auto& c) { return model::SendRequest{validId, c, "hi"}; }, 503,
                    "The IRC channel is not joined."}),
    [](const auto& info) { return info.param.name; });

TEST_F(BouncerServiceSendingTest, PrivateConversationOfADisconnectedNetworkIsRefused) {
    auto config = network();
    auto direct = store::DirectConversation{newID(), config.id, "maya", false, std::nullopt};
    // Saved before build(), so the service finds the conversation when it starts.
    ASSERT_TRUE(store->saveDirectConversation(direct));
    build({config});
    std::optional<Result<model::ChatMessage>> result;
    sendMessage(model::SendRequest{clientId, direct.id, "hi"}).onSettled([&](auto settled) { result = std::move(settled); });
    loop.runReady();
    ASSERT_TRUE(result);
    EXPECT_TRUE(testing::failsWith(*result, 503, "Connect this network before sending a message."));

    // A saved nickname that became the own one.
    auto own = store::DirectConversation{newID(), config.id, "Velkin", false, std::nullopt};
    {
        store::Store::TestSetupOutsideTurns setup(*store);
        ASSERT_TRUE(store->saveDirectConversation(own));
    }
    // The first service is destroyed before another is built on the same store; the new one then
    // reads the conversation saved above.
    service.reset();
    build({config});
    // The result still holds the 503 from the first send, so the 409 checked below proves that
    // this send replaced it. The clientId is free to use again because the first send was refused.
    sendMessage(model::SendRequest{clientId, own.id, "hi"}).onSettled([&](auto settled) { result = std::move(settled); });
    loop.runReady();
    EXPECT_TRUE(testing::failsWith(*result, 409,
                                   "This saved nickname is now your own. Open a conversation with another nickname."));
}

TEST_F(BouncerServiceSendingTest, ASendStillWaitingToGoOutWhenTheConnectionEndsIsFailedAndNeverWritten) {
    connect();
    // Idle long enough for a whole burst; then a paste longer than one.
    loop.advance(irc::IRCWritePacer::interval * irc::IRCWritePacer::burst);
    // Must be larger than the burst, so that some lines are still waiting when the connection
    // ends.
    constexpr int lines = 9;
    std::vector<Future<model::ChatMessage>> sends;
    for (int i = 0; i < lines; ++i)
        sends.push_back(sendMessage(model::SendRequest{newID(), channel.id, "paste " + std::to_string(i)}));
    // The burst goes out and its sends are answered (the server does not echo) before the
    // connection ends: a send whose write the end overtakes answers "uncertain" instead.
    for (std::size_t i = 0; i < irc::IRCWritePacer::burst; ++i) {
        ASSERT_TRUE(server.expectLine("PRIVMSG #velkin :paste " + std::to_string(i)));
        auto answer = settle(std::move(sends[i]));
        ASSERT_TRUE(answer) << i << " " << answer.error().description;
        EXPECT_EQ(answer->delivery, model::Delivery::submitted);
    }
    // Everything from index `burst` on is still held back by the pacer at this point.
    server.disconnect();

    for (int i = static_cast<int>(irc::IRCWritePacer::burst); i < lines; ++i) {
        auto answer = settle(std::move(sends[i]));
        // A send that never went out answers with an error, although its row exists and is marked
        // "failed" below.
        ASSERT_FALSE(answer) << i;
        EXPECT_EQ(answer.error().status, 503);
        EXPECT_EQ(answer.error().description, "Connect this network before sending a message.");
    }
    // The written lines were answered "submitted" at their write; no PONG showed the server read
    // them before the connection ended, so they are "uncertain" now. The waiting ones never went out.
    for (const auto& row : storedChat(channel.id)) {
        // Recovers the index from the text: "paste 7" without its first six characters gives 7.
        // Indexes below `burst` were written, the rest were not.
        const int i = std::stoi(row.text.substr(std::string_view("paste ").size()));
        EXPECT_EQ(row.delivery, i < static_cast<int>(irc::IRCWritePacer::burst) ? model::Delivery::uncertain
                                                                                 : model::Delivery::failed)
            << row.text;
    }

    // The next connection writes none of them.
    loop.advance(std::chrono::seconds(1));
    acceptRegistration(server);
    ASSERT_TRUE(server.expectLine("JOIN #velkin"));
    // Ten intervals are more than the nine lines would need at one line per interval, so anything
    // left in the queue would have gone out by now.
    loop.advance(irc::IRCWritePacer::interval * 10);
    // The PONG marks the point up to which the server's lines are examined.
    server.send("PING :after");
    ASSERT_TRUE(server.expectLine("PONG :after"));
    // "paste 8" is the last of the nine and was still waiting at the disconnect, so it could only
    // appear if a waiting line had been carried over.
    for (const auto& line : server.transcript()) EXPECT_FALSE(line.ends_with("paste 8")) << line;
}

}  // namespace
}  // namespace velkin::service
