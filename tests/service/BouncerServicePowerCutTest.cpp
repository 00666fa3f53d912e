// A device's view while the store's syncs fail, and a power cut during the failure and after
// the recovery, on a disk that keeps what a power cut would leave (a failed sync drops what it
// covered). Each road of the loop's writes (a line group, a device's own line, a read mark, a
// setting) meets each failure: the road's writes wait their turn or are answered, lines keep
// being stored, no sync runs on the loop's thread, a parked poll is answered only once what it
// carries is on disk, and every line it carried is in the image.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/service/BouncerService.h"
#include "core/service/BouncerSync.h"
#include "core/service/HistoryRequests.h"
#include "core/store/HistorySearch.h"
#include "core/store/LogSyncer.h"
#include "service/BouncerServiceFixture.h"
#include "support/SlowDisk.h"
#include "support/TempDirectory.h"

namespace velkin::service {
namespace {

using PowerDisk = velkin::testing::SlowDisk;

enum class Road { lineGroup, ownLine, readMark, setting };

enum class Failing {
    commitsLog,    // the sync after the road's commit, for a spell
    recoverysLog,  // then the recovery's syncs of the log too
    newLogsFirst,  // then the new log's header, after the recovery's whole copy
};

struct FailingRoad {
    const char* name;
    Road road;
    Failing failing;
    int failures;
};

void PrintTo(const FailingRoad& failing, std::ostream* out) { *out << failing.name; }

struct Cut {
    std::string integrity;
    std::set<std::string> texts;
};

Cut readCut(const std::string& path) {
    Cut cut;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK)
            while (sqlite3_step(statement) == SQLITE_ROW)
                cut.integrity += reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        if (sqlite3_prepare_v2(db, "SELECT text FROM messages", -1, &statement, nullptr) == SQLITE_OK)
            while (sqlite3_step(statement) == SQLITE_ROW)
                cut.texts.insert(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        sqlite3_finalize(statement);
    } else {
        cut.integrity = sqlite3_errmsg(db);
    }
    sqlite3_close(db);
    return cut;
}

class BouncerServicePowerCutTest : public testing::BouncerServiceFixture,
                                   public ::testing::WithParamInterface<FailingRoad> {
protected:
    PowerDisk disk{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    velkin::testing::TempDirectory folder;
    std::string path = (folder / "history.sqlite3").string();
    model::NetworkConfiguration config = network();
    model::ChannelConfiguration channel = BouncerServiceFixture::channel("#velkin");
    std::vector<std::string> polled;
    int groupsFailed = 0;
    int writesWaiting = 0;
    int cuts = 0;
    int readersSyncs = 0;
    std::optional<std::string> pollFailed;  // the device stopped polling

    void SetUp() override {
        PowerDisk::keepDiskImage();
        auto opened = store::Store::open(path);
        ASSERT_TRUE(opened) << opened.error().description;
        store = std::move(*opened);
        ASSERT_TRUE(store->syncInBackground(loop));
        config.channels = {channel};
        build({config});
        disk.slowDown(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
    }

    void TearDown() override {
        PowerDisk::failLogSyncs(0);
        PowerDisk::failFileSyncs(0);
        BouncerServiceFixture::TearDown();
    }

    // The road's write, and a received line beside it, each storing one line of `text`.
    void write(Road road, const std::string& text) {
        service->queueLineGroup(
            [this, text] {
                // As the IRC connection reports it: in the queue's group, without the fixture's turn.
                EXPECT_TRUE(service.get()->receiveChannelMessage(config.id, channel.id, model::IRCUserIdentity{"maya"},
                                                                 "received " + text, "2026-03-04T05:06:07.890Z", false,
                                                                 false, model::MessageKind::plain, std::nullopt));
                return std::size_t(1);
            },
            [this](const Status& stored) {
                if (!stored) ++groupsFailed;
            });
        if (road == Road::lineGroup) return;
        ++writesWaiting;
        service->inWriteTurn([this, road, text] {
            --writesWaiting;
            if (road == Road::ownLine) {
                store::MessageAppend line;
                line.scope = channel.id;
                line.clientId = newID();
                line.sender = "velkin";
                line.text = "own " + text;
                line.time = "2026-03-04T05:06:07.890Z";
                line.outgoing = true;
                line.delivery = model::Delivery::uncertain;
                // Refused at once with the storage's sentence, or stored.
                if (auto appended = store->appendMessage(line); !appended) {
                    EXPECT_TRUE(appended.error().description.starts_with("History storage failed: "));
                }
            } else if (road == Road::readMark) {
                auto newest = store->messages(channel.id, 1);
                if (newest && !newest->empty()) (void)service->markRead(ReadRequest{channel.id, newest->back().id});
            } else {
                model::IdentityDefaultsRequest defaults;
                defaults.identity.nick = "velkin" + std::to_string(text.size() % 7);
                (void)service->setIdentityDefaults(defaults);
            }
        });
    }

    // Polls on from the newest cursor; each answer is taken only once its lines are on disk.
    void pollFrom(const std::string& cursor) {
        auto poll = service->sync(channel.id, cursor);
        poll.future.onSettled([this](Result<BouncerSync> answer) {
            if (!answer) {
                pollFailed = answer.error().description;
                return;
            }
            EXPECT_FALSE(answer->reset) << "a device reloaded";
            if (!answer->messages.empty()) {
                EXPECT_FALSE(store->unsyncedFault()) << "a device was shown lines a failed sync covered";
            }
            for (const auto& message : answer->messages) polled.push_back(message.text);
            pollFrom(answer->cursor);
        });
    }

    void cutPower(const std::string& when) {
        SCOPED_TRACE(when);
        const auto image = folder / ("cut" + std::to_string(++cuts));
        std::filesystem::create_directory(image);
        PowerDisk::cutPower(image.string());
        const int before = PowerDisk::syncsOnMakersThread();
        const auto cut = readCut((image / "history.sqlite3").string());
        readersSyncs += PowerDisk::syncsOnMakersThread() - before;
        EXPECT_EQ(cut.integrity, "ok");
        for (const auto& text : polled) EXPECT_TRUE(cut.texts.contains(text)) << "a polled line is lost: " << text;
    }

    // Runs the loop until `done`, writing a line of the road's each turn for the first rounds;
    // the clock moves on by the store's retry interval whenever a failed sync stands or writes
    // wait, since the store's thread tries its recovery again on the loop's clock.
    bool writeUntil(const FailingRoad& failing, int& round, const std::function<bool()>& done) {
        return loop.runUntil([&] {
            if (round < 50) write(failing.road, "failing " + std::to_string(round++));
            if (done()) return true;
            if (store->unsyncedFault() || writesWaiting > 0)
                loop.advance(std::chrono::milliseconds(store::LogSyncer::recoveryRetryMilliseconds));
            return false;
        });
    }

    bool noted(const std::string& what) {
        const auto notes = PowerDisk::noted();
        return std::find(notes.begin(), notes.end(), what) != notes.end();
    }
};

TEST_P(BouncerServicePowerCutTest, DevicesAreShownOnlyWhatIsOnDiskAndLinesKeepBeingStored) {
    const FailingRoad& failing = GetParam();
    auto first = service->sync(channel.id, std::nullopt);
    loop.runReady();
    ASSERT_TRUE(first.future.peek() && *first.future.peek());
    pollFrom((*first.future.peek())->cursor);
    write(failing.road, "before");
    ASSERT_TRUE(loop.runUntil([&] { return polled.size() >= 1 && writesWaiting == 0; }));

    PowerDisk::recordSyncs();
    switch (failing.failing) {
    case Failing::commitsLog:
        PowerDisk::failLogSyncs(failing.failures);
        break;
    case Failing::recoverysLog:
        PowerDisk::failLogSyncs(1 + failing.failures);
        break;
    case Failing::newLogsFirst:
        PowerDisk::failLogSyncs(1);
        PowerDisk::failLogSyncsAfterFileSync(failing.failures);
        break;
    }
    int round = 0;
    ASSERT_TRUE(loop.runUntil([&] {
        if (round < 50) write(failing.road, "failing " + std::to_string(round++));
        return noted("log sync failed");
    }));
    cutPower("while the syncs fail");
    ASSERT_TRUE(writeUntil(failing, round, [&] {
        return !store->unsyncedFault() && store->commitsDurable() == store->commitsWritten() && writesWaiting == 0;
    })) << "the store never had its commits on disk again";
    write(failing.road, "after");
    ASSERT_TRUE(loop.runUntil([&] {
        return pollFailed || (std::find(polled.begin(), polled.end(), "received after") != polled.end() &&
                              writesWaiting == 0);
    }));
    ASSERT_FALSE(pollFailed) << "a poll failed: " << *pollFailed;
    cutPower("after the recovery");

    EXPECT_EQ(groupsFailed, 0) << "received lines could not be stored";
    EXPECT_EQ(PowerDisk::syncsOnMakersThread() - readersSyncs, 0) << "a sync ran on the loop's thread";
    EXPECT_TRUE(std::find(polled.begin(), polled.end(), "received failing 0") != polled.end())
        << "the line the failed sync covered never reached the device";
}

// The disk drops what a failed sync covered and the page cache lets it go too: the recovery
// finds lines gone that the store had counted. From then on every read a device makes answers
// the lasting fault's sentence, which tells the user to restart, not the failed sync's.
using BouncerServiceLostLinesTest = BouncerServicePowerCutTest;

TEST_F(BouncerServiceLostLinesTest, DevicesAreToldTheDiskLostLinesAndWhatToDo) {
    const std::string lost = "History storage failed: the disk lost lines it had accepted, so velkin should be "
                             "restarted to reload what the disk holds.";
    auto first = service->sync(channel.id, std::nullopt);
    loop.runReady();
    ASSERT_TRUE(first.future.peek() && *first.future.peek());
    write(Road::lineGroup, "before");
    ASSERT_TRUE(loop.runUntil([&] { return store->commitsDurable() == store->commitsWritten(); }));

    PowerDisk::evictOnFailedSync();
    PowerDisk::failLogSyncs(1);
    int round = 0;
    ASSERT_TRUE(loop.runUntil([&] {
        if (round < 200) write(Road::lineGroup, "lost " + std::to_string(round++));
        return store->writeAheadLogFault().has_value() && store->writeAheadLogFault()->description == lost;
    })) << "the store never found the lines lost";
    loop.runReady();

    EXPECT_EQ(service->state().error().description, lost) << "GET /v2/state";
    EXPECT_EQ(service->state(channel.id).error().description, lost) << "GET /v2/state of a conversation";
    EXPECT_EQ(service->history(channel.id, std::nullopt, 50).error().description, lost) << "GET /v2/history";
    store::HistorySearchQuery query;
    query.expression = store::HistorySearchQuery::matchExpression("lost");
    EXPECT_EQ(service->search(query).error().description, lost) << "GET /v2/search";
    auto reload = service->sync(channel.id, std::nullopt);
    loop.runReady();
    ASSERT_TRUE(reload.future.peek());
    ASSERT_FALSE(*reload.future.peek()) << "a reload was answered from the store";
    EXPECT_EQ(reload.future.peek()->error().description, lost) << "GET /v2/sync";

    // A later failed sync changes nothing of what devices are told.
    const std::uint64_t written = store->commitsWritten();
    PowerDisk::recordSyncs();
    PowerDisk::failLogSyncs(1);
    ASSERT_TRUE(loop.runUntil([&] {
        write(Road::lineGroup, "later " + std::to_string(round++));
        return noted("log sync failed") && store->commitsWritten() > written + 2;
    }));
    EXPECT_EQ(service->state().error().description, lost) << "after a later failed sync";

    // A device's change is answered with it too, rather than never: no sync is told any more.
    write(Road::setting, "after the loss");
    ASSERT_TRUE(loop.runUntil([&] { return writesWaiting == 0; }));
    std::optional<Status> answered;
    ASSERT_TRUE(service->whenChangesOnDisk([&](const Status& synced) { answered = synced; }));
    ASSERT_TRUE(loop.runUntil([&] { return answered.has_value(); })) << "the change was never answered";
    ASSERT_FALSE(*answered) << "a change was told on disk after the loss";
    EXPECT_EQ(answered->error().description, lost);
    EXPECT_EQ(groupsFailed, 0) << "received lines could not be stored";
}

INSTANTIATE_TEST_SUITE_P(
    Roads, BouncerServicePowerCutTest,
    ::testing::Values(FailingRoad{"LineGroupLogSpell", Road::lineGroup, Failing::commitsLog, 4},
                      FailingRoad{"OwnLineLogOnce", Road::ownLine, Failing::commitsLog, 1},
                      FailingRoad{"ReadMarkRecoverysLog", Road::readMark, Failing::recoverysLog, 3},
                      FailingRoad{"SettingNewLogsFirst", Road::setting, Failing::newLogsFirst, 2},
                      FailingRoad{"LineGroupNewLogsFirst", Road::lineGroup, Failing::newLogsFirst, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkin::service
