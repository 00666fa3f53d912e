/*
 * Checks the sync, history, read-mark, state, network and channel routes by their status, error
 * sentence and JSON body. The store starts with one network holding one channel, and messages are
 * handed straight to the bouncer, so no IRC server takes part. The sync tests first take a cursor
 * from an immediate reply and then send it back, which parks the request until a message, the
 * clock or a closed connection ends it. Time moves only when a test advances the loop, so the
 * timeout is tested without waiting.
 */
#include "core/api/HTTPHandler.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/model/NetworkConfiguration.h"
#include "core/platform/Crypto.h"
#include "core/runtime/BouncerHostLifecycle.h"
#include "core/service/BouncerService.h"
#include "core/store/Store.h"
#include "api/ServiceRouteFixture.h"

namespace velkin::api {
namespace {

using testing::HandlerHarness;

class HTTPHandlerServiceRoutesTest : public testing::ServiceRouteFixture {
protected:
    // GoogleTest builds a new fixture for each test, so every test has its own ids. They are set
    // during construction and are ready by the time the fillStore() override can be reached.
    std::string networkId = platform::UUID::random().lowercase();
    std::string channelId = platform::UUID::random().lowercase();

    void fillStore() override { ASSERT_TRUE(store->saveNetworks({oneChannelNetwork(networkId, channelId)})); }

    // Each message gets the same timestamp, so tests that look at order depend on the order of
    // arrival and not on the time. A failed assertion here ends only this helper, not the calling
    // test.
    void receive(const std::string& text) {
        ASSERT_TRUE(bouncer->receiveChannelMessage(networkId, channelId, model::IRCUserIdentity{"maya"}, text,
                                                   "2026-03-04T05:06:07.890Z", false, false, model::MessageKind::plain,
                                                   std::nullopt));
    }

    // With no cursor, sync answers at once. The cursor it returns stands at the present end, so
    // sending it back with nothing new makes the next request park.
    std::string firstCursor() {
        auto reply = answer("GET", "/v2/sync?conversationId=" + channelId);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return std::string(json(reply).at("cursor").as_string());
    }
};

// MARK: sync

struct RefusedQuery {
    std::string name;
    std::string query;
};

class HTTPHandlerSyncQueryTest : public HTTPHandlerServiceRoutesTest,
                                 public ::testing::WithParamInterface<RefusedQuery> {};

TEST_P(HTTPHandlerSyncQueryTest, RefusesTheQuery) {
    auto reply = answer("GET", "/v2/sync?" + GetParam().query);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(error(reply), "Invalid sync query. Specify one bounded conversationId and cursor at most.");
    // A refused query must not leave a poll parked behind it.
    EXPECT_EQ(bouncer->syncJournal().waitingPolls(), 0u);
}

// The rows cover too many items, a repeated or unknown name, a name without a value, oversized
// values and bytes that are not UTF-8. In the last group, FF cannot occur in UTF-8 at all, and C3
// opens a two-byte sequence that 28 does not continue.
INSTANTIATE_TEST_SUITE_P(Queries, HTTPHandlerSyncQueryTest,
                         ::testing::Values(RefusedQuery{"TwoCursors", "cursor=a&cursor=b"},
                                           RefusedQuery{"NoValue", "conversationId"},
                                           RefusedQuery{"ThirdItem", "conversationId=a&cursor=b&x=c"},
                                           RefusedQuery{"OtherName", "conversation=a"},
                                           RefusedQuery{"LongConversation", "conversationId=" + std::string(129, 'c')},
                                           RefusedQuery{"LongCursor", "cursor=" + std::string(513, 'c')},
                                           // A cursor made for such an id could not be read back.
                                           RefusedQuery{"ConversationNotUTF8", "conversationId=%FF"},
                                           RefusedQuery{"CursorNotUTF8", "cursor=%C3%28"},
                                           RefusedQuery{"LongTarget", [] {
                                               // Bounded values, but percent-encoded past 1,024 bytes.
                                               std::string id, cursor;
                                               // Each %41 takes three characters and decodes to one
                                               // letter, so the id is 300 characters in the target
                                               // but only 100 bytes decoded.
                                               for (int i = 0; i < 100; ++i) id += "%41";
                                               // 750 characters here and 300 above already exceed
                                               // 1,024, while the decoded cursor is just 250 bytes.
                                               // Only the length of the target is left as a reason
                                               // to refuse.
                                               for (int i = 0; i < 250; ++i) cursor += "%41";
                                               return "conversationId=" + id + "&cursor=" + cursor;
                                           }()}),
                         [](const auto& info) { return info.param.name; });

TEST_F(HTTPHandlerServiceRoutesTest, SyncTargetOfExactly1024BytesPasses) {
    // A foreign cursor percent-encoded to the wanted length: answered at once with a reset.
    auto target = [&](std::size_t length) {
        std::string text = "/v2/sync?conversationId=" + channelId + "&cursor=";
        // The fixed part is 68 characters with a 36-character id, so 1,024 leaves 956: 318 triples
        // make 954 and two plain letters fill the rest. For 1,025 the room is 957, exactly 319
        // triples. The decoded cursor is then 319 bytes against 320 before, so the refused request
        // has the shorter cursor and only the target length can explain the difference.
        const auto room = length - text.size();
        for (std::size_t i = 0; i < room / 3; ++i) text += "%41";
        return text + std::string(room % 3, 'A');
    };
    ASSERT_EQ(target(1'024).size(), 1'024u);
    auto passed = answer("GET", target(1'024));
    EXPECT_EQ(passed.status, 200) << passed.body;
    // The made-up cursor is not an error: the client is told to start over with a full reply.
    EXPECT_EQ(json(passed).at("reset"), true);
    auto refused = answer("GET", target(1'025));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(error(refused), "Invalid sync query. Specify one bounded conversationId and cursor at most.");
}

TEST_F(HTTPHandlerServiceRoutesTest, FirstSyncIsAFullReplyInTheDeviceShape) {
    receive("hello");
    auto reply = answer("GET", "/v2/sync?conversationId=" + channelId);
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto body = json(reply);
    EXPECT_EQ(body.at("apiVersion"), 2);
    EXPECT_EQ(body.at("reset"), true);
    EXPECT_EQ(body.at("conversationId"), channelId.c_str());
    EXPECT_EQ(body.at("messages").as_array().size(), 1u);
    EXPECT_TRUE(body.contains("networks"));
    EXPECT_TRUE(body.contains("readStates"));
    EXPECT_TRUE(body.contains("members"));
    EXPECT_TRUE(body.at("historyRevision").is_string());

    // An empty value is accepted here, while the bare name without an equals sign is refused in
    // the table above.
    auto empty = json(answer("GET", "/v2/sync?conversationId="));
    EXPECT_TRUE(empty.at("conversationId").is_null()) << "an empty id selects nothing";
}

TEST_F(HTTPHandlerServiceRoutesTest, ParkedSyncIsAnsweredAfterTenSecondsWithOnlyTheBasics) {
    auto cursor = firstCursor();
    // Nothing has happened since the cursor was taken, so the request parks and send() returns
    // without a reply.
    auto& parked = send("GET", "/v2/sync?conversationId=" + channelId + "&cursor=" + cursor);
    EXPECT_FALSE(parked.reply());
    // Stops one millisecond short of the limit to show that the poll does not end early; the next
    // step lands exactly on it.
    loop.advance(service::SyncJournal::pollTimeout - std::chrono::milliseconds(1));
    loop.runReady();
    EXPECT_FALSE(parked.reply());
    loop.advance(std::chrono::milliseconds(1));
    loop.runReady();
    auto reply = parked.reply();
    ASSERT_TRUE(reply);
    auto body = json(*reply);
    EXPECT_EQ(body.at("reset"), false);
    // With no change to report, the client gets back the cursor it sent and can poll again with
    // it.
    EXPECT_EQ(body.at("cursor"), cursor.c_str());
    EXPECT_TRUE(body.at("messages").as_array().empty());
    // A first sync carries these parts; an idle one leaves the keys out altogether rather than
    // sending them empty.
    for (auto key : {"networks", "readStates", "members"}) EXPECT_FALSE(body.contains(key)) << key;
}

TEST_F(HTTPHandlerServiceRoutesTest, ParkedSyncWakesForANewMessage) {
    auto cursor = firstCursor();
    auto& parked = send("GET", "/v2/sync?conversationId=" + channelId + "&cursor=" + cursor);
    // The message arrives while the poll waits; running the ready work then delivers the reply
    // without moving the clock.
    receive("wake up");
    loop.runReady();
    auto reply = parked.reply();
    ASSERT_TRUE(reply);
    auto body = json(*reply);
    ASSERT_EQ(body.at("messages").as_array().size(), 1u);
    EXPECT_EQ(body.at("messages").as_array()[0].at("text"), "wake up");
    // The reply also brings the read state of the one channel along with its new message.
    EXPECT_EQ(body.at("readStates").as_array().size(), 1u);
}

TEST_F(HTTPHandlerServiceRoutesTest, ClosedConnectionCancelsItsParkedSync) {
    auto cursor = firstCursor();
    auto& parked = send("GET", "/v2/sync?conversationId=" + channelId + "&cursor=" + cursor);
    ASSERT_EQ(bouncer->syncJournal().waitingPolls(), 1u);
    parked.handler->channelInactive();
    // The waiting slot is given back during the close itself, before the loop runs again.
    EXPECT_EQ(bouncer->syncJournal().waitingPolls(), 0u);
    // Lets any leftover completion run, so that a write to the closed channel would be counted
    // below.
    loop.runReady();
    EXPECT_EQ(parked.channel.writes, 0);

    // A connection freed right after its close: the failed poll's completion finds nothing.
    auto& dropped = send("GET", "/v2/sync?conversationId=" + channelId + "&cursor=" + cursor);
    dropped.handler->channelInactive();
    dropped.handler.reset();
    loop.runReady();
    EXPECT_EQ(bouncer->syncJournal().waitingPolls(), 0u);
}

TEST_F(HTTPHandlerServiceRoutesTest, The129thWaitingSyncIsRefused) {
    auto target = "/v2/sync?conversationId=" + channelId + "&cursor=" + firstCursor();
    // Fills every waiting slot with the same parked request. The cursor was taken once beforehand,
    // and nothing changes meanwhile to wake them.
    for (std::size_t i = 0; i < service::SyncJournal::maximumWaiters; ++i) send("GET", target);
    // One more is answered immediately with 429 instead of being parked.
    auto reply = answer("GET", target);
    EXPECT_EQ(reply.status, 429);
    EXPECT_EQ(error(reply), "Too many pending sync requests.");
}

// MARK: history

struct HistoryQuery {
    std::string name;
    std::string query;  // after "conversationId=<channel>"
    std::string sentence;
};

class HTTPHandlerHistoryQueryTest : public HTTPHandlerServiceRoutesTest,
                                    public ::testing::WithParamInterface<HistoryQuery> {};

TEST_P(HTTPHandlerHistoryQueryTest, RefusesTheQuery) {
    auto query = GetParam().query;
    // The channel id is random for each test, so the table cannot contain it. A leading & marks
    // the rows that need it put in front; the others are sent as they stand.
    if (query.starts_with("&")) query = "conversationId=" + channelId + query;
    auto reply = answer("GET", "/v2/history?" + query);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(error(reply), GetParam().sentence);
}

// Several rows pin the order of checks. FourItems has two anchors as well, yet expects the general
// sentence, so the number of items, four with the conversation, is judged first. The message ids
// must be plain decimal: a sign, including a plus sent as %2B, and a leading zero are refused.
INSTANTIATE_TEST_SUITE_P(
    Queries, HTTPHandlerHistoryQueryTest,
    ::testing::Values(HistoryQuery{"NoConversation", "limit=5", "Invalid history query."},
                      HistoryQuery{"EmptyConversation", "conversationId=", "Invalid history query."},
                      HistoryQuery{"LongConversation", "conversationId=" + std::string(129, 'c'),
                                   "Invalid history query."},
                      HistoryQuery{"OtherName", "&cursor=1", "Invalid history query."},
                      HistoryQuery{"FourItems", "&before=1&after=2&limit=3", "Invalid history query."},
                      HistoryQuery{"ConversationNotUTF8", "conversationId=%FF", "Invalid history query."},
                      HistoryQuery{"TwoAnchors", "&before=1&after=2", "Specify only one history anchor."},
                      // Anchors are counted before any of their values is read.
                      HistoryQuery{"TwoAnchorsOneInvalid", "&before=0&after=2", "Specify only one history anchor."},
                      HistoryQuery{"BeforeZero", "&before=0", "Invalid history message ID."},
                      HistoryQuery{"Negative", "&around=-1", "Invalid history message ID."},
                      HistoryQuery{"PlusSign", "&after=%2B1", "Invalid history message ID."},
                      HistoryQuery{"LeadingZero", "&before=01", "Invalid history message ID."},
                      HistoryQuery{"LimitZero", "&limit=0", "History limit must be between 1 and 100."},
                      HistoryQuery{"Limit101", "&limit=101", "History limit must be between 1 and 100."},
                      HistoryQuery{"LimitWord", "&limit=ten", "History limit must be between 1 and 100."}),
    [](const auto& info) { return info.param.name; });

TEST_F(HTTPHandlerServiceRoutesTest, HistoryPagesThroughTheRoute) {
    for (int i = 0; i < 150; ++i) receive("line " + std::to_string(i));
    auto newest = json(answer("GET", "/v2/history?conversationId=" + channelId));
    ASSERT_TRUE(newest.contains("messages")) << serialize(newest);
    auto messages = newest.at("messages").as_array();
    ASSERT_EQ(messages.size(), 100u) << "100 by default";
    EXPECT_EQ(messages.back().at("text"), "line 149");
    EXPECT_EQ(newest.at("hasMoreBefore"), true);
    EXPECT_EQ(newest.at("hasMoreAfter"), false);
    EXPECT_TRUE(newest.at("readState").at("latestMessageId").is_int64());

    auto firstId = messages.front().at("id").as_int64();
    auto before = json(answer("GET", "/v2/history?conversationId=" + channelId +
                                         "&before=" + std::to_string(firstId) + "&limit=20"));
    ASSERT_EQ(before.at("messages").as_array().size(), 20u);
    // The anchor itself is left out: the page holds the 20 messages just before it and ends at the
    // preceding id. This counts on the ids being consecutive, which holds because one channel
    // received them all in a row.
    EXPECT_EQ(before.at("messages").as_array().back().at("id").as_int64(), firstId - 1);

    // Zero is refused for before but accepted for around, where it gives the oldest messages. The
    // conversation comes last here, so the order of the items does not matter.
    auto oldest = json(answer("GET", "/v2/history?limit=3&around=0&conversationId=" + channelId));
    ASSERT_EQ(oldest.at("messages").as_array().size(), 3u);
    EXPECT_EQ(oldest.at("messages").as_array()[0].at("text"), "line 0");

    // The query itself is well formed, so an unknown conversation is a 409 and not one of the 400
    // query errors.
    auto unknown = answer("GET", "/v2/history?conversationId=unknown");
    EXPECT_EQ(unknown.status, 409);
}

// MARK: read marks and snapshot

TEST_F(HTTPHandlerServiceRoutesTest, ReadMarksThroughTheRoute) {
    receive("one");
    // Only one message was stored, so the last row of a one-row read is the one just received.
    auto id = store->messages(channelId, 1)->back().id;
    auto body = R"({"conversationId":")" + channelId + R"(","throughMessageId":)" + std::to_string(id) + "}";
    auto reply = answer("POST", "/v2/read?ignored=1", body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json(reply).at("readThroughMessageId").as_int64(), id);
    // Marking through the only message leaves nothing unread.
    EXPECT_EQ(json(reply).at("unreadCount").as_int64(), 0);

    auto missing = answer("POST", "/v2/read", R"({"conversationId":"x"})");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(error(missing), "Invalid JSON request or missing fields.");
    // The field is present with the right type, so zero gets past the JSON check and is refused
    // for its value, with another sentence.
    auto zero = answer("POST", "/v2/read", R"({"conversationId":")" + channelId + R"(","throughMessageId":0})");
    EXPECT_EQ(zero.status, 400);
    EXPECT_EQ(error(zero), "Message IDs must be positive.");
}

TEST_F(HTTPHandlerServiceRoutesTest, StateSelectsTheOneConversationIdItIsGiven) {
    receive("hello");
    // Unlike sync, this route passes over names it does not know.
    auto selected = answer("GET", "/v2/state?other=1&conversationId=" + channelId);
    ASSERT_EQ(selected.status, 200) << selected.body;
    EXPECT_EQ(json(selected).at("conversationId"), channelId.c_str());
    EXPECT_EQ(json(selected).at("messages").as_array().size(), 1u);
    EXPECT_TRUE(json(selected).contains("members"));

    // Without a value, or naming nothing, the snapshot simply selects nothing.
    for (std::string query : {"", "?other=1", "?conversationId", "?conversationId=unknown"}) {
        auto reply = answer("GET", "/v2/state" + query);
        ASSERT_EQ(reply.status, 200) << query << ": " << reply.body;
        EXPECT_TRUE(json(reply).at("conversationId").is_null()) << query;
        EXPECT_TRUE(json(reply).at("messages").as_array().empty()) << query;
    }

    // The second item has no value but still counts, so the request is ambiguous and is refused
    // rather than settled in favour of the first.
    auto twice = answer("GET", "/v2/state?conversationId=" + channelId + "&conversationId");
    EXPECT_EQ(twice.status, 400);
    EXPECT_EQ(error(twice), "Specify at most one conversationId.");
}

TEST_F(HTTPHandlerServiceRoutesTest, NetworkRoutesReachTheService) {
    // These routes do not look at the query.
    auto disconnect = answer("POST", "/v2/networks/disconnect?any=1", R"({"networkId":")" + networkId + R"("})");
    EXPECT_EQ(disconnect.status, 200) << disconnect.body;
    // A random UUID is well formed but names no network, which gives 409.
    auto unknown = answer("POST", "/v2/networks/connect?x", R"({"networkId":")" +
                                                              platform::UUID::random().lowercase() + R"("})");
    EXPECT_EQ(unknown.status, 409) << unknown.body;
    // Comes last because it takes away the only network, leaving the list empty.
    auto removed = answer("POST", "/v2/networks/remove?x=1&y", R"({"networkId":")" + networkId + R"("})");
    ASSERT_EQ(removed.status, 200) << removed.body;
    EXPECT_TRUE(json(removed).at("networks").as_array().empty());
}

TEST_F(HTTPHandlerServiceRoutesTest, ChannelRoutesReachTheService) {
    // Ends in a comma on purpose: each request below adds its remaining fields and the closing
    // brace.
    const std::string ids = R"({"networkId":")" + networkId + R"(","conversationId":")" + channelId + R"(",)";
    auto queried = answer("POST", "/v2/channels/manage?x=1", ids + R"("action":"topic","text":"t"})");
    EXPECT_EQ(queried.status, 400);
    EXPECT_EQ(error(queried), "Channel actions do not accept query parameters.");
    queried = answer("POST", "/v2/channels/preview?x", ids + R"("text":"t"})");
    EXPECT_EQ(error(queried), "Channel preview does not accept query parameters.");

    // The same body as the first request but without the query. It now gets as far as the
    // connection check, which shows that the query is judged earlier.
    auto stopped = answer("POST", "/v2/channels/manage", ids + R"("action":"topic","text":"t"})");
    EXPECT_EQ(stopped.status, 409);
    EXPECT_EQ(error(stopped), "Connect this network before managing its channels.");
    auto preview = answer("POST", "/v2/channels/preview", ids + "\"text\":\"\\u0002hi\"}");
    ASSERT_EQ(preview.status, 200) << preview.body;
    EXPECT_EQ(json(preview).at("formatting").at("plainText").as_string(), "hi");

    // An explicit null is a valid value for beforeChannelId.
    auto reordered = answer("POST", "/v2/channels/reorder?ignored",
                            R"({"networkId":")" + networkId + R"(","channelId":")" + channelId + R"(","beforeChannelId":null})");
    EXPECT_EQ(reordered.status, 200) << reordered.body;
    // Leaving the key out is not the same as null: the request counts as incomplete and is
    // refused.
    auto missingKey = answer("POST", "/v2/channels/reorder",
                             R"({"networkId":")" + networkId + R"(","channelId":")" + channelId + R"("})");
    EXPECT_EQ(missingKey.status, 400);
}

}  // namespace
}  // namespace velkin::api
