// Lines arriving on a slow disk: the loop commits each group without waiting for its sync,
// answers a device's state meanwhile, and reports the lines only once they are on disk.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/NetworkSettings.h"
#include "core/push/PushCandidate.h"
#include "core/service/BouncerService.h"
#include "core/service/HistoryRequests.h"
#include "core/service/InvitationExpiry.h"
#include "service/BouncerServiceFixture.h"
#include "support/SlowDisk.h"
#include "support/TempDirectory.h"

namespace velkin::service {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

std::int64_t linesInFile(const std::string& path, const std::string& where = {}) {
    sqlite3* db = nullptr;
    std::int64_t count = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        const std::string sql = "SELECT COUNT(*) FROM messages " + where;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            count = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close_v2(db);
    return count;
}

// A sync takes half a second, as on a device throttled to a few writes a second. A turn that
// waited for one would take at least as long; the turns' own times (under 100 ms, about 50 ms
// under the sanitizers) are recorded beside the test's result.
constexpr auto syncTime = std::chrono::milliseconds(500);

class BouncerServiceSlowDiskTest : public testing::BouncerServiceFixture {
protected:
    velkin::testing::SlowDisk disk{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    velkin::testing::TempDirectory folder;
    std::string path = (folder / "history.sqlite3").string();
    model::NetworkConfiguration config = network();
    model::ChannelConfiguration channel = BouncerServiceFixture::channel("#velkin");
    std::vector<push::PushCandidate> candidates;

    void SetUp() override {
        auto opened = store::Store::open(path);
        ASSERT_TRUE(opened) << opened.error().description;
        store = std::move(*opened);
        ASSERT_TRUE(store->syncInBackground(loop));
        config.channels = {channel};
        build({config});
        service->listenForPushCandidates([this](const push::PushCandidate& candidate) { candidates.push_back(candidate); });
        disk.slowDown(std::chrono::milliseconds(0), syncTime);
    }

    Status receive(const std::string& text) {
        return service->receiveChannelMessage(config.id, channel.id, model::IRCUserIdentity{"maya"}, text,
                                              "2026-03-04T05:06:07.890Z", false, false, model::MessageKind::plain,
                                              std::nullopt);
    }
    // A line as the IRC connection reports it inside the group the queue stores: without the
    // write turn the fixture gives each call the test makes.
    Status receiveInQueuedGroup(const std::string& text) {
        return service.get()->receiveChannelMessage(config.id, channel.id, model::IRCUserIdentity{"maya"}, text,
                                                    "2026-03-04T05:06:07.890Z", false, false,
                                                    model::MessageKind::plain, std::nullopt);
    }

    std::vector<std::string> journalledTexts() const {
        std::vector<std::string> texts;
        for (const auto& entry : service->syncJournal().entries())
            if (const auto* message = std::get_if<SyncJournal::Message>(&entry.change))
                texts.push_back(message->message.text);
        return texts;
    }
};

TEST_F(BouncerServiceSlowDiskTest, GroupsCommitWithoutWaitingForTheSyncAndAreReportedOnceOnDisk) {
    constexpr int groups = 12;
    constexpr int linesPerGroup = 10;
    auto first = service->sync(channel.id, std::nullopt);
    loop.runReady();
    ASSERT_TRUE(first.future.peek() && *first.future.peek());
    auto poll = service->sync(channel.id, (*first.future.peek())->cursor);
    ASSERT_TRUE(poll.id);

    std::vector<std::string> sent;
    std::vector<Clock::time_point> committedAt;
    std::chrono::milliseconds longestGroup{0}, longestState{0};
    const std::uint64_t waitsBefore = store->busyWaits();
    for (int group = 0; group < groups; ++group) {
        const auto started = Clock::now();
        Status stored = *service->storeLineGroup([&] {
            for (int line = 0; line < linesPerGroup; ++line) {
                sent.push_back("line " + std::to_string(group) + "." + std::to_string(line));
                ASSERT_TRUE(receive(sent.back()));
            }
        });
        ASSERT_TRUE(stored) << stored.error().description;
        committedAt.push_back(Clock::now());
        longestGroup = std::max(longestGroup, since(started));
        // The device's state, between two groups, as GET /v2/state asks for it.
        const auto asked = Clock::now();
        ASSERT_TRUE(service->state());
        longestState = std::max(longestState, since(asked));
        if (group == 0) {
            // Committed, and so in the file for any connection, and not yet told to anyone.
            EXPECT_EQ(linesInFile(path), linesPerGroup);
            EXPECT_TRUE(journalledTexts().empty());
            EXPECT_TRUE(candidates.empty());
            EXPECT_FALSE(poll.future.peek());
        }
        loop.runReady();
    }
    // Neither a sync nor a lock a sync holds met the loop: a loaded machine's slow turn says
    // nothing of the disk, so the times are figures, not the check.
    EXPECT_EQ(velkin::testing::SlowDisk::syncsOnMakersThread(), 0) << "the loop synced";
    EXPECT_EQ(store->busyWaits(), waitsBefore) << "a statement of the loop waited for a lock";
    RecordProperty("longest_group_ms", static_cast<int>(longestGroup.count()));
    RecordProperty("longest_state_ms", static_cast<int>(longestState.count()));

    // Each line reaches the journal and the push source once its group's sync is done, in
    // the order the lines came.
    std::vector<std::chrono::milliseconds> toDevice(groups);
    std::size_t reported = 0;
    ASSERT_TRUE(loop.runUntil([&] {
        const auto journalled = journalledTexts().size();
        while (reported < journalled && reported / linesPerGroup < groups) {
            if (reported % linesPerGroup == 0)
                toDevice[reported / linesPerGroup] = since(committedAt[reported / linesPerGroup]);
            reported += linesPerGroup;
        }
        return journalled == sent.size();
    }));
    EXPECT_EQ(journalledTexts(), sent);
    ASSERT_EQ(candidates.size(), sent.size());
    EXPECT_TRUE(std::is_sorted(candidates.begin(), candidates.end(),
                               [](const auto& a, const auto& b) { return a.messageId < b.messageId; }));
    auto* answer = poll.future.peek();
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ((*answer)->messages.front().text, sent.front());
    const auto slowest = *std::max_element(toDevice.begin(), toDevice.end());
    RecordProperty("slowest_commit_to_device_ms", static_cast<int>(slowest.count()));
    EXPECT_GE(velkin::testing::SlowDisk::syncs(), 1);
    EXPECT_GE(slowest, syncTime) << "a line reached the journal before its sync";
}

// A change stored on the loop is answered once the store's thread reports it on disk.
TEST_F(BouncerServiceSlowDiskTest, AnswersToChangesWaitForTheirSync) {
    ASSERT_TRUE(receive("not yet on disk"));
    bool answered = false;
    ASSERT_TRUE(service->whenChangesOnDisk([&](const Status& synced) { answered = synced.has_value(); }));
    EXPECT_FALSE(answered);
    ASSERT_TRUE(loop.runUntil([&] { return answered; }));
    EXPECT_FALSE(service->whenChangesOnDisk([](const Status&) { ADD_FAILURE() << "nothing was left to sync"; }));
}

// A poll answered in full reads its lines from the store, where the newest commit is not on
// disk yet: the answer waits for that commit's sync, as a delta's lines wait in the journal,
// and carries the store's error where the sync failed.
TEST_F(BouncerServiceSlowDiskTest, AFullSyncReplyShowsNoLineBeforeItsCommitIsOnDisk) {
    disk.slowDown(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "its sync fails" : "its sync succeeds");
        const std::string text = fails ? "lost with its sync" : "held for its sync";
        disk.holdSyncs();
        Status stored = *service->storeLineGroup([&] { ASSERT_TRUE(receive(text)); });
        ASSERT_TRUE(stored) << stored.error().description;
        if (fails) velkin::testing::SlowDisk::failLogSyncs(1);
        auto full = service->sync(channel.id, std::nullopt);
        while (loop.runReady() > 0) {
        }
        EXPECT_FALSE(full.future.settled()) << "a full reply showed a line whose commit was not on disk";
        disk.letSyncsGo();
        ASSERT_TRUE(loop.runUntil([&] { return full.future.settled(); }));
        const auto* answer = full.future.peek();
        ASSERT_TRUE(answer);
        if (fails) {
            ASSERT_FALSE(*answer) << "answered in full after the sync of what it read failed";
            EXPECT_TRUE((*answer).error().description.starts_with("History storage failed: "))
                << (*answer).error().description;
            // Recovered: the disk holds the line again, and shows it.
            ASSERT_TRUE(loop.runUntil([&] { return store->commitsDurable() == store->commitsWritten(); }));
            continue;
        }
        ASSERT_TRUE(*answer) << (*answer).error().description;
        ASSERT_TRUE((*answer)->reset);
        ASSERT_FALSE((*answer)->messages.empty());
        EXPECT_EQ((*answer)->messages.back().text, text);
    }
}

// One sync of the log fails and the next succeeds. The group after the failure is committed,
// and its answer, the poll it wakes and its push wait until the log was copied back into the
// file, the file synced and the log started over: told by the order of the disk's syncs.
TEST_F(BouncerServiceSlowDiskTest, AfterAFailedSyncNothingIsToldUntilTheLogIsCopiedBackAndStartedOver) {
    using Disk = velkin::testing::SlowDisk;
    auto first = service->sync(channel.id, std::nullopt);
    loop.runReady();
    ASSERT_TRUE(first.future.peek() && *first.future.peek());
    std::string cursor = (*first.future.peek())->cursor;
    disk.slowDown(std::chrono::milliseconds(0), std::chrono::milliseconds(20));
    Disk::recordSyncs();
    Disk::failLogSyncs(1);
    ASSERT_TRUE(*service->storeLineGroup([&] { ASSERT_TRUE(receive("covered by the failed sync")); }));
    ASSERT_TRUE(loop.runUntil([&] {
        const auto notes = Disk::noted();
        return std::find(notes.begin(), notes.end(), "log sync failed") != notes.end();
    }));
    loop.runReady();
    // No device is sent what the failed sync covered, nor reloads it: the poll stays parked,
    // and the reads a reload makes answer with the storage's error.
    service->listenForPushCandidates([](const push::PushCandidate&) { Disk::note("pushed"); });
    auto poll = service->sync(channel.id, cursor);
    ASSERT_FALSE(poll.future.peek());
    if (!store->unsyncedFault()) Disk::note("recovered before the reads");
    else {
        auto reload = service->sync(channel.id, std::nullopt);
        loop.runReady();
        ASSERT_TRUE(reload.future.peek());
        EXPECT_FALSE(*reload.future.peek()) << "a reload was answered from the store";
        for (auto refused : {service->state(channel.id).error().description,
                             service->history(channel.id, std::nullopt, 50).error().description})
            EXPECT_TRUE(refused.starts_with("History storage failed: ")) << refused;
    }
    bool polled = false;
    std::optional<BouncerSync> delta;
    poll.future.onSettled([&](Result<BouncerSync> answer) {
        polled = true;
        if (answer) delta = std::move(*answer);
        Disk::note("polled");
    });
    bool answered = false;
    auto answer = [&](const Status& synced) {
        EXPECT_TRUE(synced);
        answered = true;
        Disk::note("answered");
    };
    // Stored in a group once the store takes one (its thread may be starting the log over).
    service->queueLineGroup(
        [&] {
            EXPECT_TRUE(receiveInQueuedGroup("after the failure"));
            return std::size_t(1);
        },
        [&](const Status& stored) {
            EXPECT_TRUE(stored);
            if (!service->whenChangesOnDisk(answer)) answer(Status{});
        });
    ASSERT_TRUE(loop.runUntil([&] { return answered && polled; }));
    ASSERT_TRUE(loop.runUntil([&] {
        const auto notes = Disk::noted();
        return std::find(notes.begin(), notes.end(), "pushed") != notes.end();
    }));

    const auto notes = Disk::noted();
    std::string trace;
    for (const auto& note : notes) trace += note + "; ";
    SCOPED_TRACE(trace);
    auto at = [&](const std::string& what, std::size_t from = 0) -> std::ptrdiff_t {
        for (auto index = from; index < notes.size(); ++index)
            if (notes[index] == what) return std::ptrdiff_t(index);
        return -1;
    };
    const auto failure = at("log sync failed");
    ASSERT_GE(failure, 0);
    EXPECT_GE(at("log synced", failure + 1), 0) << "no sync succeeded after the failure";
    const auto fileSynced = at("file synced", failure + 1);
    ASSERT_GE(fileSynced, 0);
    const auto newLog = at("log synced", fileSynced + 1);
    ASSERT_GE(newLog, 0);
    for (const char* told : {"answered", "polled", "pushed"}) EXPECT_GT(at(told), newLog) << told;
    ASSERT_TRUE(delta);
    EXPECT_FALSE(delta->reset);
    std::vector<std::string> texts;
    for (const auto& message : delta->messages) texts.push_back(message.text);
    // The line the failed sync covered, on disk since the recovery (the next may follow).
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "covered by the failed sync");
    EXPECT_EQ(store->commitsDurable(), store->commitsWritten());
}

// The roads outside a line group: lines stored one by one when no group begins, and a
// device's read mark. The store's thread holds its sync; nothing reaches a parked poll or the
// push source until the sync is done, and then it does. The lines take the daemon's road (the
// queue's posted group), which holds no turn of the test's.
TEST_F(BouncerServiceSlowDiskTest, LinesStoredOneByOneAndReadMarksWakeNothingBeforeTheirSync) {
    using velkin::testing::SlowDisk;
    disk.slowDown(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
    ASSERT_TRUE(loop.runUntil([&] { return store->commitsDurable() == store->commitsWritten(); }));
    auto parkPoll = [&](const std::optional<std::string>& conversationId) {
        auto first = service->sync(conversationId, std::nullopt);
        loop.runReady();
        EXPECT_TRUE(first.future.peek() && *first.future.peek());
        auto parked = service->sync(conversationId, (*first.future.peek())->cursor);
        EXPECT_TRUE(parked.id) << "the poll did not park";
        return parked;
    };
    // Everything the loop would do at once is done, with the sync still held.
    auto settle = [&] {
        ASSERT_TRUE(loop.runUntil([] { return SlowDisk::waitingSyncs() >= 1; })) << "no sync was asked";
        loop.runReady();
    };

    // No group begins (its write lock refused, as by a failing disk): each line is committed
    // on its own.
    auto poll = parkPoll(channel.id);
    disk.holdSyncs();
    disk.refuseNextWriteLock();
    const auto before = store->commitsWritten();
    std::optional<Status> stored;
    service->queueLineGroup(
        [&] {
            EXPECT_TRUE(receiveInQueuedGroup("first alone"));
            EXPECT_TRUE(receiveInQueuedGroup("second alone"));
            return std::size_t(2);
        },
        [&](const Status& outcome) { stored = outcome; });
    ASSERT_TRUE(loop.runUntil([&] { return stored.has_value(); }));
    ASSERT_TRUE(*stored) << stored->error().description;
    ASSERT_FALSE(store->groupOpen());
    ASSERT_GE(store->commitsWritten(), before + 2) << "the lines were stored as a group";
    EXPECT_EQ(linesInFile(path), 2);
    settle();
    EXPECT_FALSE(poll.future.peek()) << "a poll learnt of lines before their sync";
    EXPECT_TRUE(candidates.empty()) << "a push went out for lines before their sync";
    EXPECT_TRUE(journalledTexts().empty());

    // Each line follows its own commit's sync, in order.
    disk.letSyncsGo();
    ASSERT_TRUE(loop.runUntil(
        [&] { return journalledTexts().size() == 2 && candidates.size() == 2 && poll.future.peek(); }));
    EXPECT_EQ(journalledTexts(), (std::vector<std::string>{"first alone", "second alone"}));
    ASSERT_TRUE(poll.future.peek() && *poll.future.peek());
    const auto& woken = **poll.future.peek();
    ASSERT_FALSE(woken.messages.empty());
    EXPECT_EQ(woken.messages.front().text, "first alone");
    EXPECT_EQ(store->commitsDurable(), store->commitsWritten());

    // Another device's poll, and a read mark whose commit waits for its sync.
    auto otherDevice = parkPoll(std::nullopt);
    disk.holdSyncs();
    auto marked = service->markRead(ReadRequest{channel.id, candidates.back().messageId});
    loop.runReady();
    ASSERT_TRUE(marked.peek() && *marked.peek()) << "the mark was not stored";
    ASSERT_LT(store->commitsDurable(), store->commitsWritten());
    settle();
    EXPECT_FALSE(otherDevice.future.peek()) << "a poll learnt of a read mark before its sync";

    disk.letSyncsGo();
    ASSERT_TRUE(loop.runUntil([&] { return otherDevice.future.peek() != nullptr; }));
    ASSERT_TRUE(*otherDevice.future.peek());
    const auto& read = **otherDevice.future.peek();
    ASSERT_TRUE(read.readStates);
    ASSERT_EQ(read.readStates->size(), 1u);
    EXPECT_EQ(read.readStates->front().conversationId, channel.id);
    EXPECT_EQ(candidates.size(), 2u);
}

// The log's checkpoint sequence, in its header: one more each time it started over.
std::uint32_t logStartOvers(const std::string& path) {
    std::ifstream log(path + "-wal", std::ios::binary);
    unsigned char header[16] = {};
    if (!log.read(reinterpret_cast<char*>(header), sizeof header)) return 0;
    return std::uint32_t(header[12]) << 24 | std::uint32_t(header[13]) << 16 | std::uint32_t(header[14]) << 8 |
           header[15];
}

// Lines without a pause: the store's thread starts the log over now and then, the line groups
// paused meanwhile. No sync of it runs on the loop, and every line is stored and reported
// once, in order.
TEST_F(BouncerServiceSlowDiskTest, TheLogStartsOverOffTheLoopWhileLinesKeepComing) {
    constexpr int reads = 300;
    constexpr int linesPerRead = 3;
    disk.slowDown(std::chrono::milliseconds(1), std::chrono::milliseconds(20));
    std::vector<std::string> sent;
    int stored = 0;
    int failed = 0;
    std::uintmax_t longestLog = 0;
    for (int read = 0; read < reads; ++read) {
        service->queueLineGroup(
            [&, read] {
                for (int line = 0; line < linesPerRead; ++line) {
                    sent.push_back("line " + std::to_string(read) + "." + std::to_string(line));
                    EXPECT_TRUE(receiveInQueuedGroup(sent.back()));
                }
                return std::size_t(linesPerRead);
            },
            [&](const Status& outcome) { ++(outcome ? stored : failed); });
        loop.runReady();
        std::error_code noLog;
        longestLog = std::max(longestLog, std::filesystem::file_size(path + "-wal", noLog));
    }
    ASSERT_TRUE(loop.runUntil([&] { return stored + failed == reads; }));
    // Then lines now and then: a copy that sees no commit ends with a start-over.
    int trickled = 0;
    auto last = Clock::now();
    ASSERT_TRUE(loop.runUntil([&] {
        if (logStartOvers(path) >= 1) return true;
        if (since(last) < std::chrono::milliseconds(200)) return false;
        last = Clock::now();
        ++trickled;
        sent.push_back("trickle " + std::to_string(trickled));
        service->queueLineGroup(
            [&, text = sent.back()] {
                EXPECT_TRUE(receiveInQueuedGroup(text));
                return std::size_t(1);
            },
            [&](const Status& outcome) { ++(outcome ? stored : failed); });
        return false;
    })) << "the log never started over";
    ASSERT_TRUE(loop.runUntil([&] { return stored + failed == reads + trickled; }));
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(velkin::testing::SlowDisk::syncsOnMakersThread(), 0) << "the loop synced";
    RecordProperty("longest_log_bytes", static_cast<int>(longestLog));
    EXPECT_EQ(linesInFile(path), reads * linesPerRead + trickled);
    ASSERT_TRUE(loop.runUntil([&] { return journalledTexts().size() == sent.size(); }));
    EXPECT_EQ(journalledTexts(), sent);
}

// A device's writes beside the line groups (its own lines, read marks, settings), each in a
// write turn as a request that changes something takes it, while the store's thread starts the
// log over, and another connection reads now and then, which a start-over waits for. No
// statement of the loop waits for a lock, and no sync runs on the loop.
TEST_F(BouncerServiceSlowDiskTest, NoWriteOfTheLoopWaitsForTheStoresThreadOrASync) {
    disk.slowDown(std::chrono::milliseconds(1), std::chrono::milliseconds(20));
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // The other connection holds a read of the log open for a while, then lets go.
    bool reading = false;
    auto toggleReader = [&] {
        if (reading) {
            sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
        } else {
            sqlite3_exec(reader, "BEGIN", nullptr, nullptr, nullptr);
            sqlite3_exec(reader, "SELECT COUNT(*) FROM messages", nullptr, nullptr, nullptr);
        }
        reading = !reading;
    };
    const std::uint64_t waitsBefore = store->busyWaits();
    const std::uint32_t startOversBefore = logStartOvers(path);
    int stored = 0;
    int failed = 0;
    int writes = 0;
    int written = 0;
    int answered = 0;
    std::int64_t newest = 0;
    std::vector<Future<store::ReadState>> marks;
    auto deviceWrites = [&](int round) {
        ++writes;
        // A device's own line, then its answer once on disk, as the send road has it.
        service->inWriteTurn([&, round] {
            store::MessageAppend line;
            line.scope = channel.id;
            line.clientId = newID();
            line.sender = "velkin";
            line.text = "own " + std::to_string(round);
            line.time = "2026-03-04T05:06:07.890Z";
            line.outgoing = true;
            line.delivery = model::Delivery::uncertain;
            auto appended = store->appendMessage(line);
            EXPECT_TRUE(appended);
            if (appended) newest = appended->id;
            ++written;
            auto answer = [&](const Status& synced) {
                EXPECT_TRUE(synced);
                ++answered;
            };
            if (!service->whenChangesOnDisk(answer)) answer(Status{});
        });
        ++writes;
        service->inWriteTurn([&] {
            if (newest > 0) marks.push_back(service->markRead(ReadRequest{channel.id, newest}));
            ++written;
        });
        ++writes;
        service->inWriteTurn([&, round] {
            model::IdentityDefaultsRequest defaults;
            defaults.identity.nick = "velkin" + std::to_string(round % 7);
            EXPECT_TRUE(service->setIdentityDefaults(defaults));
            ++written;
        });
    };
    int round = 0;
    int reads = 0;
    auto last = Clock::now();
    ASSERT_TRUE(loop.runUntil([&] {
        // Lines without a pause until the log started over twice, the reader between them.
        ++reads;
        service->queueLineGroup(
            [&, read = reads] {
                for (int line = 0; line < 3; ++line)
                    EXPECT_TRUE(receiveInQueuedGroup("line " + std::to_string(read) + "." + std::to_string(line)));
                return std::size_t(3);
            },
            [&](const Status& outcome) { ++(outcome ? stored : failed); });
        if (reads % 10 == 0) deviceWrites(round++);
        if (since(last) > std::chrono::milliseconds(300)) {
            toggleReader();
            last = Clock::now();
        }
        return logStartOvers(path) >= startOversBefore + 2 && reads > 300;
    })) << "the log did not start over";
    if (reading) toggleReader();
    ASSERT_TRUE(loop.runUntil([&] { return stored + failed == reads && written == writes && answered == round; }));
    sqlite3_close_v2(reader);
    EXPECT_EQ(failed, 0);
    for (auto& mark : marks) EXPECT_TRUE(mark.peek() && *mark.peek());
    EXPECT_EQ(store->busyWaits(), waitsBefore) << "a statement of the loop waited for a lock";
    EXPECT_EQ(velkin::testing::SlowDisk::syncsOnMakersThread(), 0) << "the loop synced";
    RecordProperty("rounds_of_device_writes", round);
}

// The loop's writes in the background beside a start-over: the hourly retention pass, which
// removes more than a batch (in bulk, with copies of its own and the purge after it), and the
// pruning of an expired invitation, both set off while the store's thread starts the log over,
// with lines still coming. Each step waits for its turn instead of the lock, and each is done.
TEST_F(BouncerServiceSlowDiskTest, NoBackgroundWriteOfTheLoopWaitsForAStartOver) {
    disk.slowDown(std::chrono::milliseconds(1), std::chrono::milliseconds(20));
    int reads = 0;
    int stored = 0;
    int failed = 0;
    auto queueLines = [&](const std::string& prefix) {
        ++reads;
        service->queueLineGroup(
            [&, prefix, read = reads] {
                for (int line = 0; line < 3; ++line)
                    EXPECT_TRUE(receiveInQueuedGroup(prefix + std::to_string(read) + "." + std::to_string(line)));
                return std::size_t(3);
            },
            [&](const Status& outcome) { ++(outcome ? stored : failed); });
    };
    // The history the pass removes, an invitation that expires, and the period.
    for (int group = 0; group < 400; ++group) queueLines("old ");
    ASSERT_TRUE(loop.runUntil([&] { return stored + failed == reads; }));
    const std::int64_t oldLines = linesInFile(path, "WHERE text LIKE 'old %'");
    ASSERT_GT(oldLines, std::int64_t(store::Store::removalBatchLines));
    ASSERT_TRUE(service->receiveChannelInvitation(config.id, "#elsewhere", model::IRCUserIdentity{"maya"}));
    {
        store::Store::TestSetupOutsideTurns setup(*store);
        ASSERT_TRUE(store->setHistoryRetention(30));
    }
    // Lines are stamped with the real time as they are stored: a month on, every one so far
    // is past the period.
    loop.setWallTime(std::max(loop.wallNow(), std::chrono::system_clock::now()) + std::chrono::days(31));

    const std::uint64_t waitsBefore = store->busyWaits();
    // Lines until the store's thread starts the log over, held at one of its syncs.
    auto startOverHeld = [&] {
        if (store->tryWriteTurn()) {
            store->endWriteTurn();
            return false;
        }
        disk.holdSyncs();
        if (!loop.runUntil([] { return velkin::testing::SlowDisk::waitingSyncs() >= 1; })) return false;
        if (store->tryWriteTurn()) {
            // It was past its syncs: the next one.
            store->endWriteTurn();
            disk.letSyncsGo();
            return false;
        }
        return true;
    };
    ASSERT_TRUE(loop.runUntil([&] {
        queueLines("new ");
        return startOverHeld();
    })) << "the log did not start over";
    // The first retention pass and the first pruning fall due: both wait for their turn.
    loop.advance(InvitationExpiry::interval);
    for (int turn = 0; turn < 10; ++turn) {
        loop.advance(std::chrono::milliseconds(1));
        loop.runReady();
    }
    EXPECT_EQ(store->channelInvitations(config.id)->items.size(), 1u) << "the pruning did not wait";
    EXPECT_EQ(linesInFile(path, "WHERE text LIKE 'old %'"), oldLines) << "the pass did not wait";
    disk.letSyncsGo();
    ASSERT_TRUE(loop.runUntil([&] {
        queueLines("new ");
        // The background steps' pauses.
        loop.advance(std::chrono::milliseconds(1));
        auto invitations = store->channelInvitations(config.id);
        return invitations && invitations->items.empty() && linesInFile(path, "WHERE text LIKE 'old %'") == 0 &&
               !store->purgeOwing();
    })) << "the pass or the pruning was not done";
    ASSERT_TRUE(loop.runUntil([&] { return stored + failed == reads; }));
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(store->busyWaits(), waitsBefore) << "a statement of the loop waited for a lock";
    // The purge copies the log back into the file on the loop, with the syncs SQLite gives a
    // copy: a wait for the disk of its own, recorded here, but none for the store's thread.
    RecordProperty("syncs_on_the_loop", velkin::testing::SlowDisk::syncsOnMakersThread());
    RecordProperty("line_groups_beside", reads);
}

// The same groups with the sync on the loop (a store that does not sync in the background)
// hold the loop for a sync each: what the thread takes away.
TEST(BouncerServiceSlowDiskLoopTest, WithoutTheThreadEachGroupWaitsForItsSync) {
    velkin::testing::SlowDisk disk{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    velkin::testing::TempDirectory folder;
    auto opened = store::Store::open((folder / "history.sqlite3").string());
    ASSERT_TRUE(opened) << opened.error().description;
    auto& store = **opened;
    disk.slowDown(std::chrono::milliseconds(0), syncTime);
    ASSERT_TRUE(store.beginGroup());
    store::MessageAppend line;
    line.scope = "#velkin";
    line.sender = "maya";
    line.text = "hello";
    line.time = "2026-03-04T05:06:07.890Z";
    line.delivery = model::Delivery::received;
    ASSERT_TRUE(store.appendMessage(line));
    const auto started = Clock::now();
    ASSERT_TRUE(store.commitGroup());
    EXPECT_GE(since(started), syncTime);
    EXPECT_EQ(velkin::testing::SlowDisk::syncsOnMakersThread(), 1);
    EXPECT_EQ(store.commitsDurable(), store.commitsWritten());
}

}  // namespace
}  // namespace velkin::service
