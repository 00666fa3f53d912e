/*
 * Sends requests for the storage report, search, history cleanup and export to the handler, over a
 * store filled with two networks and five short messages. The expected counts all follow from that
 * data: four messages belong to reported conversations, three of them can be found by search, and
 * one has a scope that no network owns. Cleanup and export take two steps, where a POST returns an
 * id that the next request must hand back. The parameterized suites reuse the same store and send
 * one refused request per row.
 */
#include <algorithm>
#include <chrono>
#include <vector>

#include "core/api/HTTPHandler.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/model/NetworkConfiguration.h"
#include "core/service/BouncerService.h"
#include "core/store/Store.h"
#include "api/ServiceRouteFixture.h"
#include "support/Patterns.h"

namespace velkin::api {
namespace {

using testing::HandlerHarness;

// The data is laid down again for each test, so one that removes history leaves the others' counts
// alone.
class HTTPHandlerStorageRoutesTest : public testing::ServiceRouteFixture {
protected:
    // A lower-case UUID, unlike the short ids beside it, because the preview and export requests
    // below name this channel. Its last digit is a letter, so the preview table has an upper-case
    // form of the same id to send.
    static constexpr const char* channelA = "00000000-0000-4000-8000-00000000000a";

    void fillStore() override {
        model::NetworkConfiguration named, bare;
        named.id = "net-a";
        named.host = "irc.example.net";
        named.displayName = "Example";
        named.nick = "velkin";
        named.enabled = false;
        named.channels = {model::ChannelConfiguration{channelA, "#velkin", true, std::nullopt},
                          model::ChannelConfiguration{"chan-b", "#quiet", false, std::nullopt}};
        // Copying first and then overriding keeps the shared settings equal. The channels must be
        // cleared, or both networks would hold the same channel ids, and the display name is reset
        // so that the report has to fall back to the host.
        bare = named;
        bare.id = "net-b";
        bare.displayName.reset();
        bare.host = "irc.other.org";
        bare.channels.clear();
        ASSERT_TRUE(store->saveNetworks({named, bare}));
        ASSERT_TRUE(store->saveDirectConversation({"dm-a", "net-a", "maya"}));
        // A scope is the conversation a line belongs to: the channel gets two lines, the direct
        // conversation one, and net-b's own id puts one in its status conversation. "orphan"
        // matches nothing saved. The order matters too, since later lines count as newer in the
        // search and export tests.
        for (auto scope : {channelA, channelA, "dm-a", "net-b", "orphan"}) {
            store::MessageAppend line;
            line.scope = scope;
            line.sender = "bob";
            line.text = "hello";
            // All five lines share this time, so it can't decide which is newest; the tests page
            // by message id instead.
            line.time = "2026-03-01T10:00:00.000Z";
            line.delivery = model::Delivery::received;
            ASSERT_TRUE(store->appendMessage(line));
        }
    }
};

// Each network lists its status conversation first, then its channels as saved, then its direct
// conversations, and empty ones stay in the list with zero counts. At 32 bytes a line, net-a has 3
// lines and 96 bytes, net-b has 1 and 32, which gives the total of 4 and 128.
TEST_F(HTTPHandlerStorageRoutesTest, ReportListsEveryConversationOfEveryNetworkInOrder) {
    auto reply = harness.answer("GET", "/v2/storage");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // One line: sender 3 + text 5 + time 24 bytes. The orphan line is in no row and no total.
    const std::string expected =
        R"({"apiVersion":2,"retentionDays":null,"historyRevision":")" + store->historyPolicy().value().revision +
        R"(","legacyRetentionStartsAt":null,"databaseBytes":DB,"reusableBytes":FREE,"estimatedContentBytes":128,)"
        R"("messageCount":4,"canManage":true,"networks":[)"
        R"({"networkId":"net-a","name":"Example","messageCount":3,"estimatedContentBytes":96,"conversations":[)"
        R"({"canClear":true,"conversationId":"net-a","name":"Status","kind":"status","messageCount":0,"estimatedContentBytes":0},)"
        R"({"canClear":true,"conversationId":"00000000-0000-4000-8000-00000000000a","name":"#velkin","kind":"channel","messageCount":2,"estimatedContentBytes":64},)"
        R"({"canClear":true,"conversationId":"chan-b","name":"#quiet","kind":"channel","messageCount":0,"estimatedContentBytes":0},)"
        R"({"canClear":true,"conversationId":"dm-a","name":"maya","kind":"direct","messageCount":1,"estimatedContentBytes":32}]},)"
        R"({"networkId":"net-b","name":"irc.other.org","messageCount":1,"estimatedContentBytes":32,"conversations":[)"
        R"({"canClear":true,"conversationId":"net-b","name":"Status","kind":"status","messageCount":1,"estimatedContentBytes":32}]}]})";
    auto body = HandlerHarness::json(reply);
    // Read after the reply, so the equality below also needs the report to leave the database
    // file's size unchanged.
    const auto disk = store->historyDiskUsage().value();
    EXPECT_EQ(body.at("databaseBytes").as_int64(), disk.bytes);
    std::string text = reply.body;
    // The two disk sizes vary between runs, so they are swapped for the markers DB and FREE before
    // the text is compared. The quoted key with its colon is 16 characters long, which puts the
    // replacement on the first digit.
    text.replace(text.find("\"databaseBytes\":") + 16, std::to_string(disk.bytes).size(), "DB");
    // This key is looked up anew because the first replacement may have shifted the text behind
    // it.
    text.replace(text.find("\"reusableBytes\":") + 16, std::to_string(body.at("reusableBytes").as_int64()).size(),
                 "FREE");
    // Comparing raw text rather than parsed JSON also fixes the order of the keys and the absence
    // of spaces.
    EXPECT_EQ(text, expected);
}

TEST_F(HTTPHandlerStorageRoutesTest, ReportTakesNoQuery) {
    // An item without a value counts as a query just as much as a pair does.
    for (auto target : {"/v2/storage?x=1", "/v2/storage?canManage"}) {
        auto reply = harness.answer("GET", target);
        EXPECT_EQ(reply.status, 400) << target;
        EXPECT_EQ(HandlerHarness::error(reply), "Storage does not accept query parameters.") << target;
    }
}

struct SearchRefusal {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits or underscores.
    std::string name;
    // Appended to the path as it stands, so it carries its own question mark and percent escapes.
    std::string query;
    std::string sentence;
};

// WithParamInterface is used rather than TestWithParam, which would bring in a second
// ::testing::Test base beside the fixture's.
class HTTPHandlerSearchQueryTest : public HTTPHandlerStorageRoutesTest,
                                   public ::testing::WithParamInterface<SearchRefusal> {};

TEST_P(HTTPHandlerSearchQueryTest, RefusesWithTheRuleItBreaks) {
    auto reply = harness.answer("GET", "/v2/search" + GetParam().query);
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(HandlerHarness::error(reply), GetParam().sentence);
}

// Answers faults in the shape of the query: missing, unknown, repeated or valueless items, or too
// much of it. The long row makes a target of 13 + 4090 = 4103 characters and gets this sentence
// rather than the one about characters, so the length rule wins.
const std::string invalidSearch = "Invalid search query.";
// Besides blanks and control characters, this covers the invisible U+200B, sent as %E2%80%8B. The
// row with 201 letters is one past the limit.
const std::string badText = "Search for 1\u2013200 characters without control characters.";
// The braces row is built to be 36 characters long, 34 of the id plus two braces, so having a
// UUID's length is not enough.
const std::string badIds = "Search networkId and conversationId must be UUIDs.";
// An empty sender is refused and not taken as "no filter"; 129 letters is one byte too many.
const std::string badSender = "Search sender must be one nickname, up to 128 bytes.";
// Only plain digits without a leading zero pass: "01" is refused, and so is "+1", whose plus is
// sent as %2B so that it survives decoding.
const std::string badBefore = "Search before must be a positive message ID.";
const std::string badLimit = "Search limit must be between 1 and 100.";
// Its letters are in upper case, and the last two rows still get past the form check to the
// lookup, so search accepts either case where preview and export ids must be lower case.
const std::string uuid = "5F1C7A52-0D44-4A8E-9A51-7C1D1F5B0001";

INSTANTIATE_TEST_SUITE_P(
    Queries, HTTPHandlerSearchQueryTest,
    ::testing::Values(
        SearchRefusal{"NoItems", "", invalidSearch}, SearchRefusal{"NoText", "?limit=5", invalidSearch},
        SearchRefusal{"UnknownName", "?q=a&Q=b", invalidSearch}, SearchRefusal{"Repeated", "?q=a&q=b", invalidSearch},
        SearchRefusal{"WithoutValue", "?q", invalidSearch},
        SearchRefusal{"SevenItems", "?q=a&networkId=a&conversationId=a&sender=a&before=1&limit=1&x=1", invalidSearch},
        SearchRefusal{"LongTarget", "?q=" + std::string(4'090, 'a'), invalidSearch},
        SearchRefusal{"BeforeZero", "?q=a&before=0", badBefore},
        SearchRefusal{"BeforeLeadingZero", "?q=a&before=01", badBefore},
        SearchRefusal{"BeforePlus", "?q=a&before=%2B1", badBefore},
        SearchRefusal{"LimitHigh", "?q=a&limit=101", badLimit}, SearchRefusal{"LimitZero", "?q=a&limit=0", badLimit},
        SearchRefusal{"OnlyBlanks", "?q=%20%09", badText}, SearchRefusal{"Control", "?q=a%01b", badText},
        SearchRefusal{"FormatScalar", "?q=a%E2%80%8Bb", badText},
        SearchRefusal{"TooManyCharacters", "?q=" + std::string(201, 'a'), badText},
        SearchRefusal{"ShortId", "?q=a&networkId=abc", badIds},
        SearchRefusal{"IdWithBraces", "?q=a&conversationId=%7B" + uuid.substr(0, 34) + "%7D", badIds},
        SearchRefusal{"SenderBlank", "?q=a&sender=a%20b", badSender},
        SearchRefusal{"SenderEmpty", "?q=a&sender=", badSender},
        SearchRefusal{"SenderLong", "?q=a&sender=" + std::string(129, 'n'), badSender},
        SearchRefusal{"UnsavedNetwork", "?q=a&networkId=" + uuid, "This search network is no longer saved."},
        SearchRefusal{"UnsavedConversation", "?q=a&conversationId=" + uuid,
                      "This search conversation does not belong to the selected network, or is no longer saved."}),
    [](const auto& info) { return info.param.name; });

// Three lines can match: two in the channel and one in the direct conversation.
TEST_F(HTTPHandlerStorageRoutesTest, SearchFindsChannelAndPrivateLinesNewestFirstButNeverStatusLines) {
    // Every stored line says "hello": the status line and the orphan are outside every scope.
    auto reply = harness.answer("GET", "/v2/search?q=HELLO&limit=2");
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto body = HandlerHarness::json(reply);
    EXPECT_EQ(body.at("apiVersion").as_int64(), 2);
    // A reference into body, which has to stay alive while the results are read.
    auto& results = body.at("results").as_array();
    ASSERT_EQ(results.size(), 2u);
    // The direct line was saved after both channel lines, so it comes first; the second result is
    // the later of the channel's two.
    EXPECT_EQ(results[0].at("conversationId").as_string(), "dm-a");
    EXPECT_EQ(results[0].at("networkId").as_string(), "net-a");
    EXPECT_EQ(results[0].at("message").at("text").as_string(), "hello");
    EXPECT_EQ(results[1].at("conversationId").as_string(), "00000000-0000-4000-8000-00000000000a");
    // With limit=2 and three matches, one is left over.
    EXPECT_TRUE(body.at("hasMore").as_bool());

    // Paging back hands in the smallest id of the current page. The bound is exclusive: the line
    // with that id is not repeated, so just the channel's first line remains.
    const auto oldest = results[1].at("message").at("id").as_int64();
    auto older = HandlerHarness::json(harness.answer("GET", "/v2/search?q=hello&before=" + std::to_string(oldest)));
    EXPECT_EQ(older.at("results").as_array().size(), 1u);
    EXPECT_FALSE(older.at("hasMore").as_bool());
    // Senders are compared without regard to case, as "BOB" finds the lines from "bob".
    auto bySender = HandlerHarness::json(harness.answer("GET", "/v2/search?q=hello&sender=BOB"));
    EXPECT_EQ(bySender.at("results").as_array().size(), 3u);
    // Filters on who wrote the line and not on the conversation's partner: the direct conversation
    // is with maya, but its one line came from bob.
    auto otherSender = HandlerHarness::json(harness.answer("GET", "/v2/search?q=hello&sender=maya"));
    EXPECT_TRUE(otherSender.at("results").as_array().empty());
}

// There is no sentence field because the decoder gives the same answer for each of these bodies.
struct PreviewRefusal {
    std::string name;
    std::string body;
};

class HTTPHandlerPreviewBodyTest : public HTTPHandlerStorageRoutesTest,
                                   public ::testing::WithParamInterface<PreviewRefusal> {};

TEST_P(HTTPHandlerPreviewBodyTest, RefusesEveryOtherFormWithTheDecodersSentence) {
    auto reply = harness.answer("POST", "/v2/storage/preview", GetParam().body);
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(HandlerHarness::error(reply), "Invalid JSON request or missing fields.");
}

// A preview names either a conversation or a period, so neither and both are refused. Null is a
// real value for the period, meaning forever, but not for the conversation. Days must be a number
// and one of the accepted periods: 7 is not, and "30" fails as text.
INSTANTIATE_TEST_SUITE_P(
    Bodies, HTTPHandlerPreviewBodyTest,
    ::testing::Values(PreviewRefusal{"Empty", "{}"}, PreviewRefusal{"NullConversation", R"({"conversationId":null})"},
                      PreviewRefusal{"SevenDays", R"({"retentionDays":7})"},
                      PreviewRefusal{"Both", R"({"conversationId":"00000000-0000-4000-8000-00000000000a","retentionDays":null})"},
                      PreviewRefusal{"UpperCaseId", R"({"conversationId":"00000000-0000-4000-8000-00000000000A"})"},
                      PreviewRefusal{"TextDays", R"({"retentionDays":"30"})"}),
    [](const auto& info) { return info.param.name; });

TEST_F(HTTPHandlerStorageRoutesTest, ForeverPreviewSetsThePeriodAndRemovesNothing) {
    for (auto target : {"/v2/storage/preview?x", "/v2/storage/apply?x"}) {
        auto refused = harness.answer("POST", target, "{}");
        EXPECT_EQ(refused.status, 400) << target;
    }
    {
        // The guard covers just this block and is gone before the next request is sent.
        store::Store::TestSetupOutsideTurns setup(*store);
        // Starting from 30 days makes the later null a visible change and not merely the initial
        // state.
        ASSERT_TRUE(store->setHistoryRetention(30));
    }
    auto preview = harness.answer("POST", "/v2/storage/preview", R"({"retentionDays":null})");
    ASSERT_EQ(preview.status, 200) << preview.body;
    auto body = HandlerHarness::json(preview);
    // All eight keys are present whatever was asked; those that don't apply, such as the
    // conversation and the cutoff here, are null.
    EXPECT_EQ(body.size(), 8u);
    EXPECT_TRUE(body.at("conversationId").is_null());
    EXPECT_TRUE(body.at("retentionDays").is_null());
    EXPECT_TRUE(body.at("cutoff").is_null());
    EXPECT_EQ(body.at("messageCount").as_int64(), 0);
    // Even with nothing to remove, the preview records the newest message id at that moment, taken
    // over the whole history because no scope is given.
    EXPECT_EQ(body.at("throughMessageId").as_int64(), store->historyHighWatermark(std::nullopt).value());

    // Applying sends just the preview's id, so the choice made in the preview can't be altered at
    // this step.
    auto applied = harness.answer("POST", "/v2/storage/apply",
                                  R"({"previewId":")" + std::string(body.at("previewId").as_string()) + R"("})");
    ASSERT_EQ(applied.status, 200) << applied.body;
    auto report = HandlerHarness::json(applied);
    EXPECT_TRUE(report.at("retentionDays").is_null());
    EXPECT_EQ(report.at("messageCount").as_int64(), 4);
}

TEST_F(HTTPHandlerStorageRoutesTest, ConversationCleanupAnswersWithTheReportAfterItsBatches) {
    auto preview = HandlerHarness::json(
        harness.answer("POST", "/v2/storage/preview", R"({"conversationId":"00000000-0000-4000-8000-00000000000a"})"));
    EXPECT_EQ(preview.at("messageCount").as_int64(), 2);
    EXPECT_TRUE(preview.at("cutoff").is_null());
    auto applied = harness.answer("POST", "/v2/storage/apply",
                                  R"({"previewId":")" + std::string(preview.at("previewId").as_string()) + R"("})");
    ASSERT_EQ(applied.status, 200) << applied.body;
    auto report = HandlerHarness::json(applied);
    // Removing the channel's two lines from the four leaves the direct line and net-b's status
    // line.
    EXPECT_EQ(report.at("messageCount").as_int64(), 2);
    // Index 0 is the status conversation, so index 1 is the cleaned channel; it keeps its row with
    // a count of zero.
    EXPECT_EQ(report.at("networks").as_array()[0].at("conversations").as_array()[1].at("messageCount").as_int64(), 0);

    // An id that was never issued gets the same answer as an expired preview.
    auto unknown = harness.answer("POST", "/v2/storage/apply", R"({"previewId":"nothing"})");
    EXPECT_EQ(unknown.status, 409);
    EXPECT_EQ(HandlerHarness::error(unknown),
              "This history preview expired. Review the current history before trying again.");
}

TEST_F(HTTPHandlerStorageRoutesTest, ExportReadsItsSnapshotPageByPageUntilHistoryChangesOrItExpires) {
    EXPECT_EQ(HandlerHarness::error(harness.answer("POST", "/v2/history/export?x=1", "{}")),
              "Export creation does not accept query parameters.");
    auto started = harness.answer("POST", "/v2/history/export", std::string(R"({"conversationId":")") + channelA + "\"}");
    ASSERT_EQ(started.status, 200) << started.body;
    // The descriptor's writer gives every key in its order.
    EXPECT_TRUE(velkin::testing::matchWhole(
        started.body, std::string(R"(\{"apiVersion":2,"exportId":"[0-9a-f-]{36}","conversationId":")") + channelA +
                          R"(","networkName":"Example","conversationName":"#velkin","throughMessageId":[0-9]+,)"
                          R"("messageCount":2,"historyRevision":"[^"]+","expiresAt":"[^"]+"\})"))
        << started.body;
    auto descriptor = HandlerHarness::json(started);
    EXPECT_EQ(descriptor.at("networkName").as_string(), "Example");
    EXPECT_EQ(descriptor.at("conversationName").as_string(), "#velkin");
    EXPECT_EQ(descriptor.at("messageCount").as_int64(), 2);
    const std::string id(descriptor.at("exportId").as_string());
    // The upper end of the snapshot: pages stop at this id, and asking for anything after a higher
    // one is refused.
    const auto through = descriptor.at("throughMessageId").as_int64();

    // The limit comes before the id on purpose, as the items may stand in either order.
    auto first = HandlerHarness::json(harness.answer("GET", "/v2/history/export?limit=1&exportId=" + id));
    ASSERT_EQ(first.at("messages").as_array().size(), 1u);
    EXPECT_TRUE(first.at("hasMore").as_bool());
    // The cursor for the next page: passing it back as "after" continues behind the last line
    // already read.
    const auto next = first.at("nextAfter").as_int64();
    // Without a limit the page takes what is left, here the second of two lines.
    auto second = HandlerHarness::json(
        harness.answer("GET", "/v2/history/export?exportId=" + id + "&after=" + std::to_string(next)));
    ASSERT_EQ(second.at("messages").as_array().size(), 1u);
    // On the last page the cursor reaches the snapshot's end, which together with hasMore tells
    // the reader to stop.
    EXPECT_EQ(second.at("nextAfter").as_int64(), through);
    EXPECT_FALSE(second.at("hasMore").as_bool());

    struct Refusal {
        std::string query;
        int status;
        std::string sentence;
    };
    const std::string invalid = "Invalid export query.", bounds = "Invalid export page bounds.";
    std::string upper = id;
    // Export ids match in lower case only, so the same id in capitals is refused as a malformed
    // query and not as an expired export.
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // The rows go from shape to bounds to state. A thousand digits counts as a malformed query,
    // while "-1", "01" and a limit of 201 are bad page bounds. One past the snapshot's end has its
    // own sentence, and a well-formed id that names no export gives 409 instead of 400.
    for (const auto& refusal : std::vector<Refusal>{
             {"", 400, invalid},
             {"?after=0", 400, invalid},
             {"?exportId=" + upper, 400, invalid},
             {"?exportId=" + id + "&exportId=" + id, 400, invalid},
             {"?exportId=" + id + "&limit", 400, invalid},
             {"?exportId=" + id + "&after=" + std::string(1'000, '1'), 400, invalid},
             {"?exportId=" + id + "&after=-1", 400, bounds},
             {"?exportId=" + id + "&after=01", 400, bounds},
             {"?exportId=" + id + "&limit=201", 400, bounds},
             {"?exportId=" + id + "&after=" + std::to_string(through + 1), 400, "The export page is outside its snapshot."},
             {"?exportId=" + std::string(channelA), 409, "This export expired. Start a new export."}}) {
        auto reply = harness.answer("GET", "/v2/history/export" + refusal.query);
        // The query is cut to 80 characters so that the thousand-digit row doesn't flood a failure
        // message.
        EXPECT_EQ(reply.status, refusal.status) << refusal.query.substr(0, 80);
        EXPECT_EQ(HandlerHarness::error(reply), refusal.sentence) << refusal.query.substr(0, 80);
    }

    // Removing any stored history ends every export started before it.
    {
        store::Store::TestSetupOutsideTurns setup(*store);
        // The orphan line is in no exported conversation, yet removing it is enough to end the
        // export. It was saved three lines after the channel's last one, so the bound of through +
        // 10 leaves room for its id.
        ASSERT_TRUE(store->removeHistoryBatch({std::string("orphan"), through + 10, std::nullopt}, 10));
    }
    auto changed = harness.answer("GET", "/v2/history/export?exportId=" + id);
    EXPECT_EQ(changed.status, 409);
    EXPECT_EQ(HandlerHarness::error(changed),
              "History changed during export. Start a new export to include the current history.");
    // A new export starts from the history as it is now, so the removal above no longer counts
    // against it.
    auto fresh = HandlerHarness::json(
        harness.answer("POST", "/v2/history/export", std::string(R"({"conversationId":")") + channelA + "\"}"));
    const std::string freshId(fresh.at("exportId").as_string());
    // Shows that the export works before the clock moves, so the next refusal comes from its age.
    EXPECT_EQ(harness.answer("GET", "/v2/history/export?exportId=" + freshId).status, 200);
    // Moves the loop's clock without waiting; at exactly 900 seconds the export is already gone.
    loop.advance(std::chrono::seconds(900));
    EXPECT_EQ(HandlerHarness::error(harness.answer("GET", "/v2/history/export?exportId=" + freshId)),
              "This export expired. Start a new export.");
}

}  // namespace
}  // namespace velkin::api
