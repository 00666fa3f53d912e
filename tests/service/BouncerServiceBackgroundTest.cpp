// History work the service spreads over many turns of the loop: erasing a removed
// network's history and rebuilding code blocks of marked conversations. Both run on a real
// file, since what matters is what the next start finds in it.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/model/NetworkConfiguration.h"
#include "core/platform/Crypto.h"
#include "core/platform/Loop.h"
#include "core/push/PushNotifications.h"
#include "core/service/BouncerService.h"
#include "core/service/HistoryRequests.h"
#include "core/service/SyncJournal.h"
#include "core/store/Store.h"
#include "store/StoreTestSupport.h"
#include "service/ServiceOnFile.h"
#include "support/TempDirectory.h"

namespace velkin::service {
namespace {

using namespace std::chrono_literals;

class BouncerServiceBackgroundTest : public ::testing::Test, protected testing::ServiceOnFile {
protected:
    model::NetworkConfiguration removed = network(), kept = network();
    std::string channelId = newID();

    void SetUp() override {
        // Queued conversations are erased in id order: the channel first, for the counts below.
        channelId = "00000000-0000-4000-8000-000000000001";
        removed.id = "ffffffff-ffff-4fff-bfff-ffffffffffff";
        removed.channels = {model::ChannelConfiguration{channelId, "#velkin", true, std::nullopt}};
        open();
        ASSERT_TRUE(store->saveNetworks({removed, kept}));
    }

    void TearDown() override { stop(); }

    // The daemon stops and starts again on the same file.
    void restart() {
        stop();
        raw.reset();
        store.reset();
        open();
        start();
    }

    // Lines of one sender a second apart at most, stored in one commit.
    std::vector<std::int64_t> appendLines(const std::string& scope, const std::vector<std::string>& texts) {
        std::vector<std::int64_t> ids;
        EXPECT_TRUE(store->beginGroup());
        for (const auto& text : texts) {
            store::MessageAppend line;
            line.scope = scope;
            line.sender = "bob";
            line.text = text;
            line.time = "2026-03-01T10:00:00.000Z";
            line.delivery = model::Delivery::received;
            auto stored = store->appendMessage(line);
            EXPECT_TRUE(stored) << stored.error().description;
            ids.push_back(stored ? stored->id : 0);
        }
        EXPECT_TRUE(store->commitGroup());
        return ids;
    }
    std::vector<std::int64_t> appendLines(const std::string& scope, int count) {
        std::vector<std::string> texts;
        for (int i = 0; i < count; ++i) texts.push_back("line " + std::to_string(i));
        return appendLines(scope, texts);
    }

    // A preview's answer, once its count has run its turns of the loop.
    Result<HistoryStoragePreview> previewed(const HistoryStoragePreviewRequest& request, const std::string& principal,
                                            bool canManage, platform::WallTime now) {
        auto counted = service->previewHistoryStorage(request, principal, canManage, now);
        for (int turn = 0; turn < 1000 && !counted.settled(); ++turn) loop.runReady();
        if (!counted.peek()) return APIError::internal();
        return *counted.peek();
    }

    // Many received lines of one sender, written past the store for speed: the file's
    // triggers keep what goes with them.
    void insertLines(const std::string& scope, std::int64_t count) {
        raw->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(count) + ") INSERT INTO messages(scope, sender, text, time, outgoing, delivery) " +
                     "SELECT '" + scope + "', 'bob', 'line', '2026-03-01T10:00:00.000Z', 0, 'received' FROM n");
    }

    std::string count(const std::string& sql) { return raw->value(sql); }
    std::string lines(const std::string& scope) {
        return count("SELECT count(*) FROM messages WHERE scope = '" + scope + "'");
    }
};

TEST_F(BouncerServiceBackgroundTest, RemovedNetworkLeavesAtOnceAndItsHistoryInBatches) {
    constexpr int batch = store::Store::erasureBatchLines;
    appendLines(channelId, 2 * batch + 100);
    appendLines(removed.id, 1);
    appendLines(kept.id, 1);
    start();

    auto answered = service->removeNetwork(removed.id);
    ASSERT_TRUE(answered) << answered.error().description;
    ASSERT_EQ(answered->networks.size(), 1u);
    EXPECT_EQ(answered->networks[0].id, kept.id);
    auto saved = store->networks();
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->size(), 1u);
    EXPECT_EQ((*saved)[0].id, kept.id);
    // The reply leaves before any line is erased.
    EXPECT_EQ(count("SELECT count(*) FROM messages"), std::to_string(2 * batch + 102));

    // One batch per turn; the loop serves other work in between.
    loop.advance(1ms);
    EXPECT_EQ(count("SELECT count(*) FROM messages"), std::to_string(batch + 102));
    ASSERT_TRUE(service->receiveNetworkStatus(kept.id, "irc.example.net", "still here", "2026-03-01T10:00:01.000Z",
                                              model::MessageKind::plain));
    loop.advance(1ms);
    EXPECT_EQ(count("SELECT count(*) FROM messages"), "103");

    // Stopped half-way, the next start finishes the erasure.
    restart();
    EXPECT_EQ(count("SELECT count(*) FROM messages"), "103");
    for (int turn = 0; turn < 100; ++turn) loop.advance(1ms);
    EXPECT_EQ(lines(channelId), "0");
    EXPECT_EQ(lines(removed.id), "0");
    EXPECT_EQ(lines(kept.id), "2");
    EXPECT_EQ(count("SELECT count(*) FROM read_positions WHERE scope IN ('" + channelId + "','" + removed.id + "')"),
              "0");
    EXPECT_EQ(count("SELECT count(*) FROM history_erasures"), "0");
}

TEST_F(BouncerServiceBackgroundTest, ErasedHistoryLeavesNoCopyInTheFileOnceThePurgeIsThrough) {
    appendLines(channelId, 700);
    appendLines(channelId, {"the vault code is plumbagoquixotic"});
    appendLines(kept.id, {"a kept line about zebras"});
    start();
    ASSERT_TRUE(service->removeNetwork(removed.id));
    for (int turn = 0; turn < 100 && count("SELECT count(*) FROM history_erasures") != "0"; ++turn) loop.advance(1ms);
    ASSERT_EQ(lines(channelId), "0");
    // Gone from every answer, but the write-ahead log still holds pages from before.
    EXPECT_TRUE(store::testing::databaseFilesHold(path(), "plumbagoquixotic"));

    loop.advance(1ms);
    ASSERT_TRUE(service->textScrubber().running());
    for (int turn = 0; turn < 1000 && service->textScrubber().running(); ++turn) loop.advance(1ms);
    EXPECT_FALSE(service->textScrubber().running());
    EXPECT_FALSE(store::testing::databaseFilesHold(path(), "plumbagoquixotic"));
    EXPECT_EQ(std::filesystem::file_size(path() + "-wal"), 0u);
    EXPECT_EQ(count("SELECT count(*) FROM message_search WHERE message_search MATCH 'zebras'"), "1");
    EXPECT_EQ(count("SELECT count(*) FROM message_search WHERE message_search MATCH 'line'"), "1");
}

// A reader that stays for minutes (a long backup) keeps the log from being emptied; the
// purge keeps asking, less and less often but at least once a minute.
TEST_F(BouncerServiceBackgroundTest, APurgeHeldUpForMinutesFinishesWithinAMinuteOfTheReadersEnd) {
    appendLines(channelId, {"the vault code is plumbagoquixotic"});
    store::testing::RawDatabase reader(path());
    reader.execute("BEGIN");
    ASSERT_EQ(reader.value("SELECT count(*) FROM messages"), "1");
    start();
    ASSERT_TRUE(service->removeNetwork(removed.id));
    for (int turn = 0; turn < 100 && count("SELECT count(*) FROM history_erasures") != "0"; ++turn) loop.advance(1ms);
    ASSERT_EQ(lines(channelId), "0");

    for (int minute = 0; minute < 10; ++minute) loop.advance(60s);
    EXPECT_TRUE(service->textScrubber().running());
    EXPECT_TRUE(store::testing::databaseFilesHold(path(), "plumbagoquixotic"));

    reader.execute("COMMIT");
    loop.advance(60s);
    EXPECT_FALSE(service->textScrubber().running());
    EXPECT_FALSE(store::testing::databaseFilesHold(path(), "plumbagoquixotic"));
    EXPECT_EQ(std::filesystem::file_size(path() + "-wal"), 0u);
}

TEST_F(BouncerServiceBackgroundTest, ClosedChannelLeavesAtOnceItsHistoryGoesInBatchesAcrossARestartThenThePurge) {
    constexpr int batch = store::Store::erasureBatchLines;
    appendLines(channelId, 2 * batch + 99);
    appendLines(channelId, {"the vault code is plumbagoquixotic"});
    appendLines(kept.id, {"a kept line about zebras"});
    start();

    auto answered = service->closeConversation({removed.id, channelId});
    ASSERT_TRUE(answered) << answered.error().description;
    auto saved = store->networks();
    ASSERT_TRUE(saved);
    for (const auto& network : *saved) EXPECT_TRUE(network.channels.empty()) << network.id;
    EXPECT_EQ(count("SELECT count(*) FROM read_positions WHERE scope = '" + channelId + "'"), "0");
    // The reply leaves before any line is erased; then one batch per turn.
    EXPECT_EQ(lines(channelId), std::to_string(2 * batch + 100));
    loop.advance(1ms);
    EXPECT_EQ(lines(channelId), std::to_string(batch + 100));

    // Stopped half-way, the next start finishes the erasure and the purge after it; the
    // channel stays closed.
    restart();
    saved = store->networks();
    ASSERT_TRUE(saved);
    for (const auto& network : *saved) EXPECT_TRUE(network.channels.empty()) << network.id;
    EXPECT_EQ(lines(channelId), std::to_string(batch + 100));
    for (int turn = 0; turn < 100 && count("SELECT count(*) FROM history_erasures") != "0"; ++turn) loop.advance(1ms);
    EXPECT_EQ(lines(channelId), "0");
    EXPECT_EQ(lines(kept.id), "1");
    loop.advance(1ms);
    for (int turn = 0; turn < 1000 && service->textScrubber().running(); ++turn) loop.advance(1ms);
    EXPECT_FALSE(service->textScrubber().running());
    EXPECT_FALSE(store::testing::databaseFilesHold(path(), "plumbagoquixotic"));
    EXPECT_EQ(std::filesystem::file_size(path() + "-wal"), 0u);
    EXPECT_EQ(count("SELECT count(*) FROM message_search WHERE message_search MATCH 'zebras'"), "1");
}

TEST_F(BouncerServiceBackgroundTest, ExportsPreviewsAndReportsStartedAfterACloseAreUntouchedByItsErasure) {
    using namespace std::chrono;
    constexpr int batch = store::Store::erasureBatchLines;
    const auto now = sys_days{2026y / June / 1};
    loop.setWallTime(now);
    appendLines(channelId, 3 * batch);
    const auto keptIds = appendLines(kept.id, 250);
    appendLines(channelId, batch);
    // The closed channel's lines and the first ten kept ones are older than 30 days.
    raw->execute("UPDATE message_storage SET received_at = " +
                 std::to_string(duration_cast<seconds>(now.time_since_epoch()).count()));
    raw->execute("UPDATE message_storage SET received_at = 0 WHERE message_id <= " + std::to_string(keptIds[9]) +
                 " OR message_id > " + std::to_string(keptIds.back()));
    start();
    auto revision = [&] { return store->historyPolicy().value().revision; };
    auto revisionNumber = [](const std::string& text) { return std::stoll(text.substr(text.find('.') + 1)); };
    const auto before = revision();

    // The lines leave history with the answer, as far as any device can tell.
    ASSERT_TRUE(service->closeConversation({removed.id, channelId}));
    const auto closed = revision();
    EXPECT_EQ(revisionNumber(closed), revisionNumber(before) + 4 * batch);
    const auto epoch = service->syncJournal().epoch();
    auto started = service->startHistoryExport({kept.id}, "device-a", now);
    ASSERT_TRUE(started) << started.error().description;
    EXPECT_EQ(started->historyRevision, closed);

    loop.advance(1ms);
    ASSERT_EQ(lines(channelId), std::to_string(3 * batch));
    const auto preview = previewed({std::nullopt, 30, true}, "local", true, now);
    ASSERT_TRUE(preview) << preview.error().description;
    EXPECT_EQ(preview->messageCount, 10);
    EXPECT_EQ(preview->throughMessageId, keptIds.back());
    auto report = service->storageStatus(true);
    ASSERT_TRUE(report) << report.error().description;
    EXPECT_EQ(report->messageCount, 250);
    EXPECT_EQ(report->historyRevision, closed);
    auto page = service->historyExport({started->exportId, 0, 200}, "device-a", now);
    ASSERT_TRUE(page) << page.error().description;
    EXPECT_EQ(page->messages.size(), 200u);

    loop.advance(1ms);
    ASSERT_EQ(lines(channelId), std::to_string(2 * batch));
    page = service->historyExport({started->exportId, page->nextAfter, 200}, "device-a", now);
    ASSERT_TRUE(page) << page.error().description;
    EXPECT_EQ(page->messages.size(), 50u);
    EXPECT_FALSE(page->hasMore);
    EXPECT_EQ(revision(), closed);
    EXPECT_EQ(service->syncJournal().epoch(), epoch);

    // Applied while the erasure runs, the preview removes what it counted; the closed
    // channel's lines it meets on the way go too, and count for nothing. Those beyond its
    // bounds are left to the erasure.
    auto applied = service->applyHistoryStorage({preview->previewId}, "local", true, now, {});
    ASSERT_TRUE(applied) << applied.error().description;
    for (int turn = 0; turn < 5; ++turn) loop.advance(0s);
    ASSERT_TRUE(applied->settled());
    ASSERT_TRUE(applied->peek() && *applied->peek()) << applied->peek()->error().description;
    EXPECT_EQ((*applied->peek())->messageCount, 240);
    EXPECT_EQ(revisionNumber((*applied->peek())->historyRevision), revisionNumber(closed) + 10);
    EXPECT_EQ(lines(channelId), std::to_string(batch));
    EXPECT_EQ(lines(kept.id), "240");
    for (int turn = 0; turn < 100 && count("SELECT count(*) FROM history_erasures") != "0"; ++turn) loop.advance(1ms);
    EXPECT_EQ(count("SELECT count(*) FROM history_erasures"), "0");
    EXPECT_EQ(revisionNumber(revision()), revisionNumber(closed) + 10);
}

TEST_F(BouncerServiceBackgroundTest, RetentionPassRemovesLinesStoredBeforeTheCutoffAndRunsHourlyAfterItsEnd) {
    using namespace std::chrono;
    const auto start = sys_days{2026y / June / 1};
    loop.setWallTime(start);
    const auto ids = appendLines(channelId, 1001);
    appendLines(kept.id, {"recent"});
    // Recorded 30 days before the first pass (30 s after the start): strictly before is
    // removed, exactly at the cutoff stays.
    const double cutoff = duration<double>((start + 30s - days{30}).time_since_epoch()).count();
    raw->execute("UPDATE message_storage SET received_at = " + std::to_string(cutoff - 0.5) +
                 " WHERE message_id < " + std::to_string(ids.back()));
    raw->execute("UPDATE message_storage SET received_at = " + std::to_string(cutoff) +
                 " WHERE message_id = " + std::to_string(ids.back()));
    ASSERT_TRUE(store->setHistoryRetention(30));
    this->start();
    const auto epoch = service->syncJournal().epoch();

    loop.advance(29s);
    EXPECT_EQ(lines(channelId), "1001");
    loop.advance(1s);
    for (int turn = 0; turn < 5; ++turn) loop.advance(0s);
    EXPECT_EQ(lines(channelId), "1");
    EXPECT_EQ(lines(kept.id), "1");
    EXPECT_NE(service->syncJournal().epoch(), epoch);
    EXPECT_TRUE(service->textScrubber().running());

    // The next pass comes an hour after this one ended.
    raw->execute("UPDATE message_storage SET received_at = 0");
    loop.advance(3599s);
    EXPECT_EQ(lines(channelId), "1");
    loop.advance(1s);
    for (int turn = 0; turn < 5; ++turn) loop.advance(0s);
    EXPECT_EQ(lines(channelId), "0");
    EXPECT_EQ(lines(kept.id), "0");
}

TEST_F(BouncerServiceBackgroundTest, RetentionPassKeepsEverythingForeverAndNothingAfterShutdown) {
    appendLines(channelId, 3);
    raw->execute("UPDATE message_storage SET received_at = 0");
    start();
    const auto epoch = service->syncJournal().epoch();
    loop.advance(30s);
    for (int turn = 0; turn < 5; ++turn) loop.advance(0s);
    EXPECT_EQ(lines(channelId), "3");
    EXPECT_EQ(service->syncJournal().epoch(), epoch);

    {
        store::Store::TestSetupOutsideTurns setup(*store);
        ASSERT_TRUE(store->setHistoryRetention(90));
    }
    service->shutdown();
    loop.advance(3600s);
    EXPECT_EQ(lines(channelId), "3");
}

TEST_F(BouncerServiceBackgroundTest, CleanupPreviewBelongsToItsCallerForTenMinutesAndOneCleanupRunsAtATime) {
    appendLines(channelId, 1000);
    start();
    const auto now = loop.wallNow();
    const HistoryStoragePreviewRequest clear{channelId, std::nullopt, false};
    auto preview = previewed(clear, "device-a", false, now);
    ASSERT_TRUE(preview) << preview.error().description;
    EXPECT_EQ(preview->messageCount, 1000);
    EXPECT_FALSE(preview->cutoff);
    auto status = [](const auto& result) { return result ? 0 : result.error().status; };

    const HistoryStoragePreviewRequest forever{std::nullopt, std::nullopt, true};
    EXPECT_EQ(status(previewed(forever, "device-a", false, now)), 403);
    EXPECT_EQ(status(service->applyHistoryStorage({preview->previewId}, "device-b", false, now, {})), 409);
    EXPECT_EQ(status(service->applyHistoryStorage({preview->previewId}, "device-a", false, now + 600s, {})), 409);

    // A line that arrives after the preview is beyond its bounds and stays.
    appendLines(channelId, {"late"});
    auto opened = service->sync(channelId, std::nullopt);
    loop.runReady();
    ASSERT_TRUE(opened.future.peek() && *opened.future.peek());
    auto parked = service->sync(channelId, (*opened.future.peek())->cursor);
    ASSERT_TRUE(parked.id);
    int checks = 0;
    auto first = service->applyHistoryStorage({preview->previewId}, "device-a", false, now, [&]() -> Status {
        ++checks;
        return {};
    });
    ASSERT_TRUE(first) << first.error().description;
    auto again = service->applyHistoryStorage({preview->previewId}, "device-a", false, now, {});
    ASSERT_TRUE(again);
    auto other = previewed(clear, "device-a", false, now);
    ASSERT_TRUE(other);
    EXPECT_EQ(status(service->applyHistoryStorage({other->previewId}, "device-a", false, now, {})), 409);
    for (int turn = 0; turn < 5; ++turn) loop.advance(0s);
    ASSERT_TRUE(first->settled());
    ASSERT_TRUE(again->settled());
    EXPECT_EQ(checks, 3);  // 500, 500, then the batch that finds only the late line beyond the bounds
    EXPECT_EQ(lines(channelId), "1");
    EXPECT_TRUE(first->peek() && *first->peek());
    EXPECT_TRUE(service->textScrubber().running());
    // A parked device poll is answered with a reset: its view lost lines.
    ASSERT_TRUE(parked.future.peek() && *parked.future.peek());
    EXPECT_TRUE((*parked.future.peek())->reset);

    // At most 32 previews are held; expired ones make room.
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(previewed(clear, "device-a", false, now));
    EXPECT_EQ(status(previewed(clear, "device-a", false, now)), 429);
    EXPECT_TRUE(previewed(clear, "device-a", false, now + 601s));
}

TEST_F(BouncerServiceBackgroundTest, PreviewOfALongHistoryCountsInStepsBetweenOtherWork) {
    using namespace std::chrono;
    constexpr std::int64_t step = store::Store::removalCountStepLines;
    // More lines than three steps of the count examine; all but the last `step` lines are
    // older than any retention period.
    constexpr std::int64_t stored = 3 * step + 5000, old = stored - step;
    insertLines(channelId, stored);
    raw->execute("UPDATE message_storage SET received_at = CASE WHEN message_id <= " + std::to_string(old) +
                 " THEN 0 ELSE 4000000000 END");
    const auto now = sys_days{2026y / June / 1};
    loop.setWallTime(now);
    restart();
    struct Case {
        const char* name;
        HistoryStoragePreviewRequest request;
        std::int64_t expected;
        int turnsWhileCounting;  // steps the count takes after the one in the call, but its last
    };
    const Case cases[] = {
        {"every conversation", {std::nullopt, std::nullopt, false}, stored, int(stored / step) - 1},
        {"retention", {std::nullopt, 30, true}, old, int(old / step) - 1},
    };
    std::string retentionPreview;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const auto through = store->historyHighWatermark(std::nullopt).value();
        std::optional<double> cutoff;
        if (each.request.retentionDays)
            cutoff = duration<double>((now - days(*each.request.retentionDays)).time_since_epoch()).count();
        ASSERT_EQ(store->historyRemovalCount({std::nullopt, through, cutoff}).value(), each.expected);

        auto counting = service->previewHistoryStorage(each.request, "local", true, now);
        EXPECT_FALSE(counting.settled());
        // Work posted after the request runs between the count's steps.
        int turnsWhileCounting = 0;
        std::function<void()> other = [&] {
            if (counting.settled()) return;
            ++turnsWhileCounting;
            loop.execute(other);
        };
        loop.execute(other);
        for (int turn = 0; turn < 10 && !counting.settled(); ++turn) loop.runReady();
        ASSERT_TRUE(counting.peek() && *counting.peek());
        const auto& preview = **counting.peek();
        EXPECT_EQ(turnsWhileCounting, each.turnsWhileCounting);
        EXPECT_EQ(preview.messageCount, each.expected);
        EXPECT_EQ(preview.throughMessageId, through);
        EXPECT_EQ(preview.retentionDays, each.request.retentionDays);
        EXPECT_EQ(preview.expires, now + 600s);
        retentionPreview = preview.previewId;
    }

    // Held as before: its caller applies it, and it removes what it counted.
    auto applied = service->applyHistoryStorage({retentionPreview}, "local", true, now, {});
    ASSERT_TRUE(applied) << applied.error().description;
    for (int turn = 0; turn < 300 && !applied->settled(); ++turn) loop.advance(0s);
    ASSERT_TRUE(applied->peek() && *applied->peek());
    EXPECT_EQ((*applied->peek())->messageCount, stored - old);
    EXPECT_EQ(lines(channelId), std::to_string(stored - old));
}

TEST_F(BouncerServiceBackgroundTest, ReadStatesAreCountedInStepsAfterTheStartWhichDoesNotWaitForThem) {
    constexpr std::int64_t step = store::Store::readStateStepLines;
    // Two steps of unread lines and more, written past the store for speed.
    constexpr std::int64_t stored = 2 * step + 5000;
    insertLines(channelId, stored);
    appendLines(kept.id, 3);
    restart();
    const std::vector<std::string> scopes{channelId, removed.id, kept.id};
    auto cached = [&] {
        return std::ranges::count_if(scopes, [&](const auto& scope) { return store->readStateCached(scope); });
    };
    service->startEnabledNetworks();
    EXPECT_EQ(cached(), 0);

    // Work posted after the start runs between the count's steps.
    int turnsWhileCounting = 0;
    std::function<void()> other = [&] {
        if (cached() == std::ssize(scopes)) return;
        ++turnsWhileCounting;
        loop.execute(other);
    };
    loop.execute(other);
    loop.runReady();
    EXPECT_EQ(cached(), std::ssize(scopes));
    EXPECT_EQ(turnsWhileCounting, int(stored / step));
    // What a fresh count of each gives.
    auto fresh = store::Store::open(path());
    ASSERT_TRUE(fresh);
    for (const auto& scope : scopes) EXPECT_EQ(store->readState(scope).value(), (*fresh)->readState(scope).value());
    EXPECT_EQ(store->readState(channelId).value().unreadCount, stored);
}

TEST_F(BouncerServiceBackgroundTest, HistoryPageWaitsForItsCountAndGivesWhatTheCountedPathGives) {
    constexpr std::int64_t step = store::Store::readStateStepLines;
    insertLines(channelId, step + 5000);
    restart();
    auto waited = service->history(channelId, std::nullopt, 50);
    ASSERT_TRUE(waited) << waited.error().description;
    const auto expected = serializedHistoryPage(*waited);

    // Started again, nothing is counted: the page waits for the count.
    restart();
    auto counting = service->countedHistory(channelId, std::nullopt, 50);
    EXPECT_FALSE(counting.settled());
    EXPECT_FALSE(store->readStateCached(channelId));
    bool ranBetween = false;
    loop.execute([&] { ranBetween = !counting.settled(); });
    loop.runReady();
    EXPECT_TRUE(ranBetween);
    ASSERT_TRUE(counting.peek() && *counting.peek()) << counting.peek()->error().description;
    EXPECT_EQ(serializedHistoryPage(**counting.peek()), expected);

    // Counted, the next page answers at once.
    auto ready = service->countedHistory(channelId, std::nullopt, 50);
    ASSERT_TRUE(ready.peek() && *ready.peek());
    EXPECT_EQ(serializedHistoryPage(**ready.peek()), expected);

    auto unknown = service->countedHistory("00000000-0000-4000-8000-0000000000ff", std::nullopt, 50);
    ASSERT_TRUE(unknown.peek());
    EXPECT_FALSE(*unknown.peek());
}

// The whole state and a full sync reply list every read state: started again with a count
// under way, each waits for the counts, which run a step per turn with other work between,
// and gives what the counted service gives.
TEST_F(BouncerServiceBackgroundTest, StateAndFullSyncWaitForTheCountsAndGiveWhatTheCountedPathGives) {
    constexpr std::int64_t step = store::Store::readStateStepLines;
    insertLines(channelId, step + 5000);
    appendLines(kept.id, 3);
    restart();
    auto counted = service->state(channelId);
    ASSERT_TRUE(counted) << counted.error().description;
    const auto expectedState = counted->serialized();
    const auto expectedStates = counted->readStates;

    const auto waitsAcrossTurns = [&](auto& pending) {
        EXPECT_FALSE(pending.settled());
        bool ranBetween = false;
        loop.execute([&] { ranBetween = !pending.settled(); });
        loop.runReady();
        EXPECT_TRUE(ranBetween) << "answered in the turn that asked";
    };
    {
        restart();
        ASSERT_TRUE(store->countReadState(channelId, step / 2));
        auto waiting = service->countedState(channelId);
        waitsAcrossTurns(waiting);
        ASSERT_TRUE(waiting.peek() && *waiting.peek()) << waiting.peek()->error().description;
        EXPECT_EQ((*waiting.peek())->serialized(), expectedState);
        auto ready = service->countedState(channelId);
        ASSERT_TRUE(ready.peek() && *ready.peek());
        EXPECT_EQ((*ready.peek())->serialized(), expectedState);
    }
    {
        restart();
        ASSERT_TRUE(store->countReadState(channelId, step / 2));
        auto poll = service->sync(channelId, std::nullopt);
        waitsAcrossTurns(poll.future);
        ASSERT_TRUE(poll.future.peek() && *poll.future.peek()) << poll.future.peek()->error().description;
        const auto& reply = **poll.future.peek();
        EXPECT_TRUE(reply.reset);
        EXPECT_EQ(reply.readStates, std::optional(expectedStates));
    }
}

// Lines stored while their conversation is still being counted (the first moments after a
// start) do not finish the count at once: it goes on a step per turn and journals the state
// when done, and every reply gives the state the fully counted file gives.
TEST_F(BouncerServiceBackgroundTest, LinesStoredDuringTheirConversationsCountLeaveTheStateToTheCount) {
    constexpr std::int64_t step = store::Store::readStateStepLines;
    insertLines(kept.id, 2 * step + 5000);
    restart();
    for (const auto* text : {"notice one", "notice two"})
        ASSERT_TRUE(service->receiveNetworkStatus(kept.id, "irc.example.net", text, "2026-03-01T10:00:01.000Z",
                                                  model::MessageKind::plain));
    EXPECT_FALSE(store->readStateCached(kept.id)) << "counted in the turn of the line";

    int turns = 0;
    std::function<void()> other = [&] {
        if (store->readStateCached(kept.id)) return;
        ++turns;
        loop.execute(other);
    };
    loop.execute(other);
    auto poll = service->sync(std::nullopt, std::nullopt);
    loop.runReady();
    EXPECT_GE(turns, 1);
    ASSERT_TRUE(poll.future.peek() && *poll.future.peek()) << poll.future.peek()->error().description;
    const auto& reply = **poll.future.peek();
    auto fresh = store::Store::open(path());
    ASSERT_TRUE(fresh);
    const auto expected = (*fresh)->readState(kept.id).value();
    EXPECT_EQ(expected.unreadCount, 2 * step + 5000 + 2);
    ASSERT_TRUE(reply.readStates);
    EXPECT_EQ(std::ranges::count(*reply.readStates, expected), 1);
}

// A push's badge waits for the read states still being counted, instead of counting them at
// once; counted, it answers at once.
TEST_F(BouncerServiceBackgroundTest, PushBadgeWaitsForTheCountsUnderWay) {
    constexpr std::int64_t step = store::Store::readStateStepLines;
    insertLines(channelId, 2 * step + 5000);
    restart();
    auto waiting = service->pushLink().badgeCounted({removed.id, kept.id});
    EXPECT_FALSE(waiting.settled());
    EXPECT_FALSE(store->readStateCached(channelId));
    loop.runReady();
    ASSERT_TRUE(waiting.peek() && *waiting.peek());
    EXPECT_TRUE(store->readStateCached(channelId));
    EXPECT_TRUE(service->pushLink().badgeCounted({removed.id}).settled());
    EXPECT_EQ(service->pushLink().badge({removed.id, kept.id}, {}).value(), 0);  // received lines are no mentions
}

// A mark behind the newest line of a long conversation counts what is left after it a step
// per turn, and answers what the file gives; a mark through the newest line answers at once.
TEST_F(BouncerServiceBackgroundTest, MarkReadBehindTheNewestLineCountsTheRestInSteps) {
    constexpr std::int64_t step = store::Store::readStateStepLines;
    insertLines(channelId, 2 * step + 5000);
    const auto first = std::stoll(count("SELECT MIN(id) FROM messages WHERE scope = '" + channelId + "'"));
    const auto newest = std::stoll(count("SELECT MAX(id) FROM messages WHERE scope = '" + channelId + "'"));
    restart();
    auto counted = service->readStatesCounted(channelId);
    loop.runReady();
    ASSERT_TRUE(counted.settled());

    auto marked = service->markRead({channelId, first});
    EXPECT_FALSE(marked.settled());
    bool ranBetween = false;
    loop.execute([&] { ranBetween = !marked.settled(); });
    loop.runReady();
    EXPECT_TRUE(ranBetween);
    ASSERT_TRUE(marked.peek() && *marked.peek()) << marked.peek()->error().description;
    auto fresh = store::Store::open(path());
    ASSERT_TRUE(fresh);
    EXPECT_EQ(**marked.peek(), (*fresh)->readState(channelId).value());
    EXPECT_EQ((*marked.peek())->unreadCount, 2 * step + 5000 - 1);

    auto through = service->markRead({channelId, newest});
    ASSERT_TRUE(through.peek() && *through.peek());
    EXPECT_EQ((*through.peek())->unreadCount, 0);
}

// Requests that wait for counts together share one budget of lines a turn: however many
// wait, a turn examines at most one step's worth, counting nothing twice, and every one is
// answered with what the counted file gives, the one that came a turn later included.
TEST_F(BouncerServiceBackgroundTest, WaitingRequestsShareOneBudgetOfLinesATurn) {
    constexpr std::int64_t step = store::Store::readStateStepLines;
    insertLines(channelId, 8 * step + 500);
    insertLines(kept.id, step + 500);
    const auto firstKept = std::stoll(count("SELECT MIN(id) FROM messages WHERE scope = '" + kept.id + "'"));
    restart();
    // Lines the counts examined since the last call.
    std::int64_t seen = store->readStateLinesExamined();
    auto examined = [&] {
        const auto now = store->readStateLinesExamined();
        return now - std::exchange(seen, now);
    };

    auto marked = service->markRead({kept.id, firstKept});
    auto page = service->countedHistory(channelId, std::nullopt, 50);
    auto state = service->countedState(std::nullopt);
    auto badge = service->pushLink().badgeCounted({removed.id, kept.id});
    auto samePage = service->countedHistory(channelId, std::nullopt, 50);
    // A full sync reply asks for its counts on the turn after the poll.
    auto poll = service->sync(std::nullopt, std::nullopt);
    const auto settled = [&] {
        return marked.settled() && page.settled() && state.settled() && badge.settled() && samePage.settled() &&
               poll.future.settled();
    };
    EXPECT_LE(examined(), step) << "in the turn that asked";
    EXPECT_FALSE(settled());

    // Work posted after the requests runs once between two turns of counting.
    std::vector<std::int64_t> perTurn;
    std::function<void()> other = [&] {
        perTurn.push_back(examined());
        if (!settled()) loop.execute(other);
    };
    loop.execute(other);
    loop.runReady();
    ASSERT_TRUE(settled());
    for (std::size_t turn = 0; turn < perTurn.size(); ++turn) EXPECT_LE(perTurn[turn], step) << "turn " << turn;
    // The unread lines after each read position, each examined once.
    EXPECT_EQ(store->readStateLinesExamined(), (8 * step + 500) + (step + 500 - 1));

    auto fresh = store::Store::open(path());
    ASSERT_TRUE(fresh);
    const auto channelState = (*fresh)->readState(channelId).value();
    ASSERT_TRUE(marked.peek() && *marked.peek()) << marked.peek()->error().description;
    EXPECT_EQ(**marked.peek(), (*fresh)->readState(kept.id).value());
    for (auto* each : {&page, &samePage}) {
        ASSERT_TRUE(each->peek() && *each->peek()) << each->peek()->error().description;
        EXPECT_EQ((*each->peek())->readState, channelState);
    }
    ASSERT_TRUE(state.peek() && *state.peek()) << state.peek()->error().description;
    EXPECT_EQ(std::ranges::count((*state.peek())->readStates, channelState), 1);
    ASSERT_TRUE(badge.peek() && *badge.peek());
    ASSERT_TRUE(poll.future.peek() && *poll.future.peek()) << poll.future.peek()->error().description;
    ASSERT_TRUE((*poll.future.peek())->readStates);
    EXPECT_EQ(std::ranges::count(*(*poll.future.peek())->readStates, channelState), 1);
}

// A conversation that leaves while its count is under way is not counted any further: the
// whole state that waited is answered without it, a mark that waited for it is refused as for
// any unknown conversation, and its state is neither cached again nor journalled, not even
// for the line or the mark that started the count.
TEST_F(BouncerServiceBackgroundTest, AConversationThatLeavesDuringItsCountIsNotCountedAgain) {
    constexpr std::int64_t step = store::Store::readStateStepLines;
    const auto time = "2026-03-01T10:00:01.000Z";
    struct Case {
        const char* name;
        std::string scope;
        std::function<bool()> storeLine;  // a line whose journal entry waits for the count
        std::function<bool()> leave;
    };
    const Case cases[] = {
        {"closed channel", channelId,
         [&] {
             return service
                 ->receiveChannelMessage(removed.id, channelId, model::IRCUserIdentity{"maya"}, "hi", time, false,
                                         false, model::MessageKind::plain, std::nullopt)
                 .has_value();
         },
         [&] { return service->closeConversation({removed.id, channelId}).has_value(); }},
        {"removed network", removed.id,
         [&] {
             return service->receiveNetworkStatus(removed.id, "irc.example.net", "notice", time, model::MessageKind::plain)
                 .has_value();
         },
         [&] { return service->removeNetwork(removed.id).has_value(); }},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // More lines than several requests' steps together: the count is under way when it goes.
        insertLines(each.scope, 5 * step + 500);
        const auto first = std::stoll(count("SELECT MIN(id) FROM messages WHERE scope = '" + each.scope + "'"));
        restart();
        ASSERT_TRUE(each.storeLine());
        auto marked = service->markRead({each.scope, first});
        auto waiting = service->countedState(std::nullopt);
        EXPECT_FALSE(marked.settled());
        EXPECT_FALSE(waiting.settled());

        // A turn of counting, then the conversation goes.
        std::int64_t examinedAtLeave = 0;
        loop.execute([&] {
            ASSERT_TRUE(each.leave());
            examinedAtLeave = store->readStateLinesExamined();
        });
        loop.runReady();
        ASSERT_GT(examinedAtLeave, 0);
        ASSERT_TRUE(waiting.peek() && *waiting.peek()) << waiting.peek()->error().description;
        ASSERT_TRUE(marked.peek() && !*marked.peek()) << "marked a conversation that left";
        EXPECT_EQ(marked.peek()->error().description, "Unknown conversation. Refresh before using this conversation.");
        EXPECT_EQ(store->readStateLinesExamined(), examinedAtLeave) << "counted after it left";
        EXPECT_FALSE(store->readStateCached(each.scope));
        EXPECT_EQ(std::ranges::count((*waiting.peek())->readStates, each.scope, &store::ReadState::conversationId), 0);
        const auto& entries = service->syncJournal().entries();
        EXPECT_TRUE(std::ranges::none_of(entries, [&](const SyncJournal::Entry& entry) {
            const auto* changed = std::get_if<SyncJournal::ReadStateChanged>(&entry.change);
            return changed && changed->readState.conversationId == each.scope;
        }));
    }
}

TEST_F(BouncerServiceBackgroundTest, ExportBelongsToItsCallerForFifteenMinutesAndAtMost32AreLive) {
    const auto ids = appendLines(channelId, 250);
    start();
    const auto now = loop.wallNow();
    auto started = service->startHistoryExport({channelId}, "device-a", now);
    ASSERT_TRUE(started) << started.error().description;
    EXPECT_EQ(started->messageCount, 250);
    EXPECT_EQ(started->throughMessageId, ids.back());

    // Another caller's export is refused as if it had expired: its id tells them nothing.
    const HistoryExportQuery first{started->exportId, 0, 200};
    const std::string expired = "This export expired. Start a new export.";
    for (const auto& [principal, at] : {std::pair{std::string("device-b"), now},
                                        std::pair{std::string("administrator"), now},
                                        std::pair{std::string("device-a"), now + 900s}}) {
        auto page = service->historyExport(first, principal, at);
        ASSERT_FALSE(page) << principal;
        EXPECT_EQ(page.error().status, 409);
        EXPECT_EQ(page.error().description, expired);
    }

    // A line stored after the start is beyond the snapshot.
    appendLines(channelId, {"late"});
    auto page = service->historyExport(first, "device-a", now + 899s);
    ASSERT_TRUE(page) << page.error().description;
    EXPECT_EQ(page->messages.size(), 200u);
    EXPECT_TRUE(page->hasMore);
    auto last = service->historyExport({started->exportId, page->nextAfter, 200}, "device-a", now + 899s);
    ASSERT_TRUE(last) << last.error().description;
    ASSERT_EQ(last->messages.size(), 50u);
    EXPECT_EQ(last->messages.back().id, ids.back());
    EXPECT_FALSE(last->hasMore);

    // At most 32 exports live at once, whoever started them; expired ones make room.
    for (int i = 1; i < 32; ++i)
        ASSERT_TRUE(service->startHistoryExport({channelId}, "device-" + std::to_string(i % 3), now));
    auto refused = service->startHistoryExport({channelId}, "device-z", now);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 429);
    EXPECT_EQ(refused.error().description, "Too many history exports. Try again shortly.");
    EXPECT_TRUE(service->startHistoryExport({channelId}, "device-z", now + 900s));
}

TEST_F(BouncerServiceBackgroundTest, CleanupStopsWhenItsCallerIsNoLongerAuthorizedOrTheServiceStops) {
    appendLines(channelId, 1200);
    start();
    const auto now = loop.wallNow();
    const HistoryStoragePreviewRequest clear{channelId, std::nullopt, false};
    auto preview = previewed(clear, "device-a", false, now).value();
    int checks = 0;
    auto cleanup = service->applyHistoryStorage({preview.previewId}, "device-a", false, now, [&]() -> Status {
        if (++checks == 2) return APIError{401, "A paired device token is required."};
        return {};
    });
    ASSERT_TRUE(cleanup);
    for (int turn = 0; turn < 5; ++turn) loop.advance(0s);
    ASSERT_TRUE(cleanup->peek());
    EXPECT_EQ(cleanup->peek()->error().status, 401);
    EXPECT_EQ(lines(channelId), "700");

    auto next = previewed(clear, "device-a", false, now).value();
    auto stopped = service->applyHistoryStorage({next.previewId}, "device-a", false, now, {});
    ASSERT_TRUE(stopped);
    stop();
    ASSERT_TRUE(stopped->peek());
    EXPECT_EQ(stopped->peek()->error().description, "History cleanup paused while the bouncer shuts down.");
    EXPECT_EQ(lines(channelId), "700");
}

TEST_F(BouncerServiceBackgroundTest, MarkedConversationIsRebuiltInSlicesUntilNoMarkIsLeft) {
    auto block = appendLines(channelId, {"```cpp", "int x = 1;", "```"});
    auto prose = appendLines(channelId, 600);
    raw->execute("INSERT INTO message_code_rebuilds(scope, after_id) VALUES('" + channelId + "', 0)");
    auto presented = [&] {
        auto blocks = store->codePresentations(channelId, block);
        EXPECT_TRUE(blocks);
        return blocks ? blocks->size() : 0u;
    };
    EXPECT_EQ(presented(), 0u);

    start();
    const auto epoch = service->syncJournal().epoch();
    loop.advance(1ms);
    EXPECT_EQ(count("SELECT after_id FROM message_code_rebuilds"), std::to_string(prose[252]));
    // A line stored meanwhile waits for the rebuild.
    auto late = appendLines(channelId, {"```"});
    EXPECT_EQ(count("SELECT count(*) FROM message_code_pending"), "1");

    for (int turn = 0; turn < 100; ++turn) loop.advance(1ms);
    EXPECT_EQ(count("SELECT count(*) FROM message_code_rebuilds"), "0");
    EXPECT_EQ(count("SELECT count(*) FROM message_code_pending"), "0");
    EXPECT_EQ(presented(), 3u);
    EXPECT_EQ(count("SELECT part FROM message_code WHERE message_id = " + std::to_string(late[0])), "start");
    // Devices reload the new formatting once the conversation is done.
    EXPECT_NE(service->syncJournal().epoch(), epoch);
}

// Every kind of removal through the service, on a real file: within 10 s of its end on the
// loop's clock, and after a clean stop at any moment after its end (once the next start's
// purge is through, for a bulk removal stopped before its own), no byte of a removed line's
// text is in the file, its write-ahead log or the log's shared-memory index.
enum class Removal { network, privateConversation, cleanup, retentionPass };
enum class StopAfterRemoval { atOnce, tenSecondsLater };

class BouncerServiceRemovedTextTest : public BouncerServiceBackgroundTest,
                                      public ::testing::WithParamInterface<std::tuple<Removal, StopAfterRemoval>> {
protected:
    store::DirectConversation direct;  // of the removed network
    std::string scope;                 // of the removed lines
    std::set<std::string> removedWords, keptWords;

    void remove(Removal removal) {
        switch (removal) {
        case Removal::network:
            ASSERT_TRUE(service->removeNetwork(removed.id));
            break;
        case Removal::privateConversation:
            ASSERT_TRUE(service->closeConversation({removed.id, direct.id}));
            break;
        case Removal::cleanup: {
            const auto now = loop.wallNow();
            auto preview = previewed({channelId, std::nullopt, false}, "device-a", false, now);
            ASSERT_TRUE(preview) << preview.error().description;
            ASSERT_TRUE(service->applyHistoryStorage({preview->previewId}, "device-a", false, now, {}));
            break;
        }
        case Removal::retentionPass:
            {
                store::Store::TestSetupOutsideTurns setup(*store);
                ASSERT_TRUE(store->setHistoryRetention(30));
            }
            raw->execute("UPDATE message_storage SET received_at = 0 WHERE message_id IN (SELECT id FROM messages "
                         "WHERE scope = '" + scope + "')");
            // The first pass comes 30 s after the start.
            loop.advance(30s);
            break;
        }
    }

    // What a clean stop of the daemon does: the service stops, then the file is closed.
    void stopCleanly() {
        stop();
        raw.reset();
        store.reset();
    }
};

TEST_P(BouncerServiceRemovedTextTest, NoRemovedWordIsLeftInTheFilesWithinTenSecondsOrAfterACleanStop) {
    const auto [removal, stopAfter] = GetParam();
    direct = {newID(), removed.id, "maya", false, std::nullopt};
    ASSERT_TRUE(store->saveDirectConversation(direct));
    scope = removal == Removal::privateConversation ? direct.id : channelId;
    // Every tenth line is the kept network's.
    auto words = store::testing::storeWordLines(*store, 1000, [&](int i) { return i % 10 == 0 ? kept.id : scope; });
    removedWords = words[scope];
    keptWords = words[kept.id];
    start();
    remove(removal);
    // The removal is over once it asks for the purge, which waits a millisecond: the removal's
    // batches run a turn each, at once or (erasure) a millisecond apart.
    const auto removing = [&] {
        loop.advance(0s);
        return !service->textScrubber().running();
    };
    for (int turn = 0; turn < 1000 && removing(); ++turn) loop.advance(1ms);
    ASSERT_TRUE(service->textScrubber().running());
    ASSERT_EQ(lines(scope), "0");
    if (stopAfter == StopAfterRemoval::tenSecondsLater) {
        loop.advance(10s);
        EXPECT_FALSE(service->textScrubber().running());
        EXPECT_EQ(store::testing::wordsInDatabaseFiles(path(), removedWords), std::set<std::string>{});
    }
    stopCleanly();
    open();
    // A clean-up or retention pass of more than a batch leaves the words to the purge's rebuild
    // of the index; a stop before it is through leaves the rest, recorded, to the next start.
    const bool bulk = removal == Removal::cleanup || removal == Removal::retentionPass;
    if (bulk && stopAfter == StopAfterRemoval::atOnce) {
        ASSERT_TRUE(store->searchRebuildOwing());
        start();
        for (int turn = 0; turn < 1000 && service->textScrubber().running(); ++turn) loop.advance(1ms);
        EXPECT_FALSE(service->textScrubber().running());
        EXPECT_EQ(store::testing::wordsInDatabaseFiles(path(), removedWords), std::set<std::string>{});
        stopCleanly();
        open();
    }
    EXPECT_FALSE(store->searchRebuildOwing());
    EXPECT_EQ(store::testing::wordsInDatabaseFiles(path(), removedWords), std::set<std::string>{});
    EXPECT_EQ(count("SELECT count(*) FROM message_search"), std::to_string(keptWords.size()));
    for (const auto& word : keptWords) {
        ASSERT_EQ(count("SELECT count(*) FROM message_search WHERE message_search MATCH '" + word + "'"), "1") << word;
    }
}

void PrintTo(Removal removal, std::ostream* out) {
    constexpr const char* names[] = {"RemovedNetwork", "ClosedPrivateConversation", "Cleanup", "RetentionPass"};
    *out << names[static_cast<int>(removal)];
}
void PrintTo(StopAfterRemoval stop, std::ostream* out) {
    *out << (stop == StopAfterRemoval::atOnce ? "StoppedAtOnce" : "StoppedTenSecondsLater");
}

std::string removalCaseName(const ::testing::TestParamInfo<std::tuple<Removal, StopAfterRemoval>>& info) {
    std::ostringstream name;
    PrintTo(std::get<0>(info.param), &name);
    PrintTo(std::get<1>(info.param), &name);
    return name.str();
}

INSTANTIATE_TEST_SUITE_P(Removals, BouncerServiceRemovedTextTest,
                         ::testing::Combine(::testing::Values(Removal::network, Removal::privateConversation,
                                                              Removal::cleanup, Removal::retentionPass),
                                            ::testing::Values(StopAfterRemoval::atOnce,
                                                              StopAfterRemoval::tenSecondsLater)),
                         removalCaseName);

}  // namespace
}  // namespace velkin::service
