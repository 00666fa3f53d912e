// The history tools through the real daemon: search, export, the storage report and a
// clean-up over the administrator API, on a history written into the data folder before
// the daemon starts. The network stays disabled: no IRC server takes part.

#include <future>
#include <iostream>
#include <iterator>

#include <gtest/gtest.h>

#include "e2e/DaemonHarness.h"
#include "e2e/SeededHistory.h"
#include "support/InspIRCd.h"
#include "support/TempDirectory.h"

namespace {

using namespace velkin::e2e;

// Each test gets a fresh data folder with one disabled network and a channel of 30,000 lines,
// stored before the daemon opens the file, and then works through the administrator API alone.
// Fixed ids let the requests name the channel without looking it up. The expected counts and texts
// follow from the seeded pattern, in which every thousandth line is a needle line from alice. The
// clean-up test overlaps a parked sync and a running deletion on separate threads, to show that
// the daemon answers other requests in between.
constexpr const char* roadNetwork = "3b7d0f1e-8c2a-4e55-9d3b-5a6c7e8f9012";
constexpr const char* roadChannel = "6a1e2c3d-4b5f-4a67-8b9c-0d1e2f3a4b5c";
// Enough batches of the clean-up that requests made meanwhile land between them.
constexpr int roadLines = 30'000;

class HistoryToolsRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(data);
        fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
        // The network and channel are saved first, since the lines are seeded under the channel's
        // id; both must be finished before the daemon starts on the file.
        ASSERT_TRUE(saveDisabledNetwork(data / "history.sqlite3", roadNetwork, roadChannel, "#road"));
        ASSERT_TRUE(seedHistory(data / "history.sqlite3", roadChannel, roadLines));
        daemon = std::make_unique<Daemon>(data, adminPort, std::vector<std::string>{}, errors);
        // The token is read after the listening line because the folder is new and the daemon
        // itself writes the token.
        ASSERT_TRUE(daemon->listeningLine());
        api.emplace(adminPort, readToken(data));
    }
    void TearDown() override {
        // The error file lies in the temporary folder, which goes with the fixture, so it is
        // printed here while it still exists.
        if (!HasFailure()) return;
        std::ifstream file(errors);
        std::cout << "velkin's standard error:\n" << std::string(std::istreambuf_iterator<char>(file), {}) << "\n";
    }

    // The status and the sentence of a refusal.
    void expectRefusal(const std::optional<APIReply>& reply, int status, const std::string& sentence) const {
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, status) << bj::serialize(reply->body);
        // Searching the serialized body finds the sentence in whichever field it sits, and a part
        // of it is enough.
        EXPECT_NE(bj::serialize(reply->body).find(sentence), std::string::npos) << bj::serialize(reply->body);
    }
    // The qualified name is needed: inside the class, a plain storedLines() would find this method
    // and not the helper.
    std::int64_t storedLines() const { return velkin::e2e::storedLines(*api); }

    // Declared first because the paths below are built from it, and destroyed last, so the daemon
    // is gone before its folder is removed.
    velkin::testing::TempDirectory temporary;
    fs::path data = temporary / "data";
    fs::path errors = temporary / "velkin.err";
    std::uint16_t adminPort = velkin::testing::freeLoopbackPort();
    std::unique_ptr<Daemon> daemon;
    std::optional<AdministratorAPI> api;
};

TEST_F(HistoryToolsRoadTest, SearchFindsWordsAndSendersAndRefusesMalformedQueries) {
    auto found = api->get("/v2/search?q=needle%20haystack&limit=100");
    ASSERT_TRUE(found);
    ASSERT_EQ(found->status, 200) << bj::serialize(found->body);
    const auto& results = found->body.at("results").as_array();
    ASSERT_EQ(results.size(), static_cast<std::size_t>(roadLines / 1000));
    EXPECT_EQ(results.at(0).at("conversationId").as_string(), roadChannel);
    EXPECT_EQ(results.at(0).at("message").at("text").as_string(),
              "needle in the haystack " + std::to_string(roadLines - 1));
    EXPECT_FALSE(found->body.at("hasMore").as_bool());

    // The sender under the network's case mapping; a phrase only where its words touch.
    auto bob = api->get("/v2/search?q=chatter&sender=BOB");
    ASSERT_TRUE(bob);
    ASSERT_EQ(bob->status, 200) << bj::serialize(bob->body);
    // Without a limit the answer stops at 50 results, although more of bob's lines may match.
    ASSERT_EQ(bob->body.at("results").as_array().size(), 50u);
    for (const auto& result : bob->body.at("results").as_array())
        EXPECT_EQ(result.at("message").at("sender").as_string(), "Bob");
    auto none = api->get("/v2/search?q=needle&sender=bob");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->body.at("results").as_array().empty());  // every needle line is alice's
    auto alice = api->get("/v2/search?q=needle&sender=ALICE&conversationId=" + std::string(roadChannel));
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->body.at("results").as_array().size(), static_cast<std::size_t>(roadLines / 1000));
    // %22 is a quotation mark, which makes the words a phrase. The stored text has "in the"
    // between them, so nothing matches, while the same words unquoted found 30 lines above.
    auto apart = api->get("/v2/search?q=%22needle%20haystack%22");
    ASSERT_TRUE(apart);
    EXPECT_TRUE(apart->body.at("results").as_array().empty()) << bj::serialize(apart->body);

    expectRefusal(api->get("/v2/search?q=needle&q=haystack"), 400, "Invalid search query.");
    // 101 is the first value past the allowed range.
    expectRefusal(api->get("/v2/search?q=needle&limit=101"), 400, "Search limit must be between 1 and 100.");
    expectRefusal(api->get("/v2/search?q=%20%20"), 400, "characters without control characters.");
    expectRefusal(api->get("/v2/search?q=needle&networkId=3b7d0f1e-8c2a-4e55-9d3b-000000000000"), 400,
                  "This search network is no longer saved.");
}

TEST_F(HistoryToolsRoadTest, ExportReadsItsSnapshotPageByPage) {
    auto started = api->post("/v2/history/export", bj::object{{"conversationId", roadChannel}});
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200) << bj::serialize(started->body);
    EXPECT_EQ(started->body.at("conversationName").as_string(), "#road");
    EXPECT_EQ(started->body.at("messageCount").as_int64(), roadLines);
    const std::string exportId(started->body.at("exportId").as_string());

    auto first = api->get("/v2/history/export?exportId=" + exportId + "&limit=200");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << bj::serialize(first->body);
    const auto& lines = first->body.at("messages").as_array();
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_EQ(lines.at(0).at("text").as_string(), "chatter about the build 0");
    EXPECT_TRUE(first->body.at("hasMore").as_bool());
    const auto after = first->body.at("nextAfter").as_int64();
    auto second = api->get("/v2/history/export?exportId=" + exportId + "&after=" + std::to_string(after));
    ASSERT_TRUE(second);
    ASSERT_EQ(second->status, 200) << bj::serialize(second->body);
    EXPECT_EQ(second->body.at("messages").at(0).at("text").as_string(), "chatter about the build 200");

    expectRefusal(api->get("/v2/history/export?exportId=" + exportId + "&limit=201"), 400,
                  "Invalid export page bounds.");
    // An export id that was never issued gets the same answer as an expired one.
    expectRefusal(api->get("/v2/history/export?exportId=8d1e2c3d-4b5f-4a67-8b9c-0d1e2f3a4b5c"), 409,
                  "This export expired. Start a new export.");
    expectRefusal(api->post("/v2/history/export?format=json", bj::object{{"conversationId", roadChannel}}), 400,
                  "Export creation does not accept query parameters.");
}

TEST_F(HistoryToolsRoadTest, CleanupResetsAParkedSyncWhileOtherRequestsAreAnswered) {
    // Kept until the end, where its historyRevision is compared with the one after the clean-up.
    auto report = api->get("/v2/storage");
    ASSERT_TRUE(report);
    ASSERT_EQ(report->status, 200) << bj::serialize(report->body);
    EXPECT_EQ(report->body.at("messageCount").as_int64(), roadLines);
    EXPECT_TRUE(report->body.at("canManage").as_bool());
    EXPECT_TRUE(report->body.at("retentionDays").is_null());
    expectRefusal(api->get("/v2/storage?fresh=1"), 400, "Storage does not accept query parameters.");

    // Started before the clean-up on purpose, so that the last part of the test can show its
    // snapshot being refused.
    auto exported = api->post("/v2/history/export", bj::object{{"conversationId", roadChannel}});
    ASSERT_TRUE(exported);
    ASSERT_EQ(exported->status, 200);
    expectRefusal(api->post("/v2/storage/preview", bj::object{{"retentionDays", 7}}), 400,
                  "Invalid JSON request or missing fields.");
    // A preview counts what would go and deletes nothing; the deletion starts when its id is
    // passed to apply.
    auto preview = api->post("/v2/storage/preview", bj::object{{"conversationId", roadChannel}});
    ASSERT_TRUE(preview);
    ASSERT_EQ(preview->status, 200) << bj::serialize(preview->body);
    EXPECT_EQ(preview->body.at("messageCount").as_int64(), roadLines);
    expectRefusal(api->post("/v2/storage/apply", bj::object{{"previewId", "8d1e2c3d-4b5f-4a67-8b9c-0d1e2f3a4b5c"}}),
                  409, "This history preview expired.");

    auto first = api->get("/v2/sync?conversationId=" + std::string(roadChannel));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << bj::serialize(first->body);
    const std::string cursor(first->body.at("cursor").as_string());
    // With a current cursor and nothing new to report, the daemon holds this request open, so it
    // needs its own thread. The 200 ms without an answer are taken as proof that it is parked.
    auto parked = std::async(std::launch::async, [this, cursor] {
        return api->get("/v2/sync?conversationId=" + std::string(roadChannel) + "&cursor=" + cursor);
    });
    // The poll is parked once its wait shows in the daemon; the report is answered meanwhile.
    ASSERT_EQ(parked.wait_for(200ms), std::future_status::timeout);

    // Capturing preview by reference is sound because applied is declared later: its future is
    // destroyed first, and that destructor waits for the thread to finish.
    auto applied = std::async(std::launch::async, [this, &preview] {
        return api->post("/v2/storage/apply", bj::object{{"previewId", preview->body.at("previewId")}});
    });
    // Between the batches the loop keeps answering: a report in the middle sees part of the
    // channel gone.
    bool sawPartial = false;
    while (applied.wait_for(0ms) != std::future_status::ready) {
        const auto lines = storedLines();
        ASSERT_GE(lines, 0);
        // Only a count strictly between 0 and 30,000 proves that a report was answered in
        // mid-deletion; either end could come from before or after it.
        sawPartial = sawPartial || (lines > 0 && lines < roadLines);
    }
    EXPECT_TRUE(sawPartial);

    auto cleared = applied.get();
    ASSERT_TRUE(cleared);
    ASSERT_EQ(cleared->status, 200) << bj::serialize(cleared->body);
    EXPECT_EQ(cleared->body.at("messageCount").as_int64(), 0);
    EXPECT_NE(cleared->body.at("historyRevision"), report->body.at("historyRevision"));

    auto reset = parked.get();
    ASSERT_TRUE(reset);
    ASSERT_EQ(reset->status, 200) << bj::serialize(reset->body);
    // The parked poll is released by the clean-up itself and told to reset, since its cursor
    // refers to history that is gone.
    EXPECT_TRUE(reset->body.at("reset").as_bool());

    // The export started before the clean-up no longer reads its snapshot.
    expectRefusal(api->get("/v2/history/export?exportId=" + std::string(exported->body.at("exportId").as_string())),
                  409, "History changed during export.");
    auto empty = api->get("/v2/search?q=needle");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->body.at("results").as_array().empty());
}

}  // namespace
