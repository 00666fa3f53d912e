// One seeded simulation of the store's durability machinery instead of cases found one by
// one: a service and its store on a disk (testing::SlowDisk) that fails syncs once or for a
// spell, holds them, evicts what a failed sync dropped and keeps what a power cut would leave.
// Each seed draws a list of steps from itself alone: line groups on the daemon's road
// (LineGroupQueue, some of them after the disk refused the write lock), a device's own lines,
// read marks and settings in their write turns as a request's road takes them, a device that
// polls, bulk removals with their copies and the purge's emptying (the daemon's removal roads),
// restarts on the same files, power cuts, and the faults and holds of the store's threads.
//
// After every step (and at every cut) the run checks:
// - the image a power cut leaves passes `integrity_check` and holds every line whose commit
//   was told on disk, every line a device was shown, every answered own line, the newest
//   answered read mark and setting;
// - a device is shown no line while a failed sync stands or before its commit is on disk;
// - the loop's thread made no sync, no copy back and never waited for the store's lock;
// - the store's copying thread meets no more failed syncs than one recovery attempt per
//   `LogSyncer::recoveryRetryMilliseconds` allows (two at once: a copy's and the recovery
//   after it), whatever else asks it for a copy meanwhile;
// - the lasting "the disk lost lines" fault stands only where the disk evicted a write;
// - a line group reported stored is in the file (never rolled back), or was reported failed;
// - once the faults stop, every commit is told on disk again.
//
// Order, not time: the loop's clock is manual and the steps never sleep. The store's two
// threads run freely beside the loop, so the interleaving of one seed varies from run to run;
// the checks hold for every interleaving (each compares what the store told with what the disk
// holds, or counts what the loop's own thread did), so a seed that fails once is a real fault,
// and its step list shows where to look. Real time bounds only the waits for a stuck run, each
// with its sentence.
//
// Each seed runs in a child process, so that an abort of the tested build's checks is a
// failing seed like any other (its step and message reported). Unasked, it runs the fixed set of
// the suite's run, seeds 1..8; VELKIN_SIMULATION_SEEDS=<count> runs seeds 1..count (the long
// mode, e.g. 5000), VELKIN_SIMULATION_FIRST_SEED=<n> starts them at n, and
// VELKIN_SIMULATION_JOBS=<n> runs that many seeds at once (2 unless asked);
// VELKIN_SIMULATION_SEED=<seed> runs one seed alone and prints its steps; e.g.
//   VELKIN_SIMULATION_SEED=17 build/sanitize/service_tests --gtest_filter='StoreFaultSimulation*'

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/AsioLoop.h"
#include "core/platform/Loop.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerSync.h"
#include "core/service/HistoryRequests.h"
#include "core/store/LogSyncer.h"
#include "core/store/Store.h"
#include "store/StoreRemovalRoads.h"
#include "support/SlowDisk.h"
#include "support/TempDirectory.h"

namespace velkin::service {
namespace {

using Disk = velkin::testing::SlowDisk;

const std::string lostLines =
    "History storage failed: the disk lost lines it had accepted, so velkin should be restarted to reload what the "
    "disk holds.";

enum class Kind {
    lineGroup,     // lines a server sent, on the daemon's road
    refusedGroup,  // the same, the disk refusing the group's write lock
    ownLine,       // a device's own line, in its request's write turn
    readMark,      // a device marks the newest line read
    setting,       // a device changes a setting
    removal,       // a bulk removal of everything so far (and its purge), when none runs
    removalTurns,  // turns of the removal's and the purge's roads
    failLogOnce,   // the next sync of the log fails
    failFileOnce,  // the next sync of the history file fails
    failNewLog,    // the syncs of the log after the next good sync of the file fail
    spell,         // every sync fails, for `count` steps
    holdSyncs,     // the store's threads' syncs wait, for `count` steps
    holdFileSyncs, // the file's syncs wait, for `count` steps
    holdNextSync,  // the next sync waits, for `count` steps
    powerCut,      // the image checked
    restart,       // the service and the store closed and opened again on the same files
};

struct Step {
    Kind kind;
    int count = 1;
    int size = 0;  // a line's length
};

std::string describe(const Step& step) {
    std::ostringstream out;
    switch (step.kind) {
    case Kind::lineGroup: out << "line group of " << step.count << " (" << step.size << " bytes each)"; break;
    case Kind::refusedGroup: out << "line group of " << step.count << ", its write lock refused"; break;
    case Kind::ownLine: out << "own line"; break;
    case Kind::readMark: out << "read mark"; break;
    case Kind::setting: out << "setting"; break;
    case Kind::removal: out << "bulk removal"; break;
    case Kind::removalTurns: out << step.count << " removal turns"; break;
    case Kind::failLogOnce: out << "the log's next sync fails"; break;
    case Kind::failFileOnce: out << "the file's next sync fails"; break;
    case Kind::failNewLog: out << step.count << " syncs of the new log fail"; break;
    case Kind::spell: out << "every sync fails for " << step.count << " steps"; break;
    case Kind::holdSyncs: out << "syncs held for " << step.count << " steps"; break;
    case Kind::holdFileSyncs: out << "file syncs held for " << step.count << " steps"; break;
    case Kind::holdNextSync: out << "next sync held for " << step.count << " steps"; break;
    case Kind::powerCut: out << "power cut"; break;
    case Kind::restart: out << "restart"; break;
    }
    return out.str();
}

constexpr int stepsPerSeed = 120;

// The steps of a seed: drawn from the seed alone, whatever the run meets, so that a seed
// replays the same steps.
struct Plan {
    bool evicting = false;
    // Some seeds only: each of them ends a run in the tested build while it is a fault, and
    // the other faults want runs that go on.
    bool refusing = false;
    bool restarting = false;
    std::vector<Step> steps;
};

Plan planOf(std::uint64_t seed) {
    std::mt19937_64 random(seed);
    const auto below = [&](int bound) { return int(random() % std::uint64_t(bound)); };
    Plan plan;
    plan.evicting = below(4) == 0;
    plan.refusing = below(4) == 0;
    plan.restarting = below(3) == 0;
    // Long lines in some seeds, so that the log reaches the length of a copy back.
    const int longest = below(2) == 0 ? 3000 : 400;
    struct Weighted {
        Kind kind;
        int weight;
    };
    static constexpr Weighted weights[] = {
        {Kind::lineGroup, 30},    {Kind::refusedGroup, 2}, {Kind::ownLine, 8},       {Kind::readMark, 5},
        {Kind::setting, 3},       {Kind::removal, 3},      {Kind::removalTurns, 10}, {Kind::failLogOnce, 4},
        {Kind::failFileOnce, 3},  {Kind::failNewLog, 3},   {Kind::spell, 3},         {Kind::holdSyncs, 3},
        {Kind::holdFileSyncs, 2}, {Kind::holdNextSync, 3}, {Kind::powerCut, 4},      {Kind::restart, 2},
    };
    const auto weightOf = [&](const Weighted& weighted) {
        if (weighted.kind == Kind::refusedGroup && !plan.refusing) return 0;
        if (weighted.kind == Kind::restart && !plan.restarting) return 0;
        return weighted.weight;
    };
    int total = 0;
    for (const auto& weighted : weights) total += weightOf(weighted);
    for (int i = 0; i < stepsPerSeed; ++i) {
        int pick = below(total);
        Kind kind = Kind::lineGroup;
        for (const auto& weighted : weights) {
            if (pick < weightOf(weighted)) {
                kind = weighted.kind;
                break;
            }
            pick -= weightOf(weighted);
        }
        Step step{kind};
        switch (kind) {
        case Kind::lineGroup:
        case Kind::refusedGroup:
            step.count = 1 + below(16);
            step.size = 20 + below(longest);
            break;
        case Kind::removalTurns: step.count = 1 + below(40); break;
        case Kind::failNewLog: step.count = 1 + below(3); break;
        case Kind::spell: step.count = 2 + below(12); break;
        case Kind::holdSyncs:
        case Kind::holdFileSyncs:
        case Kind::holdNextSync: step.count = 1 + below(5); break;
        default: break;
        }
        plan.steps.push_back(step);
    }
    return plan;
}

// What a power cut left, read back.
struct Image {
    std::string integrity;
    std::set<std::string> texts;
    std::int64_t readThrough = 0;
    std::string identity;
};

Image readImage(const std::string& path, const std::string& scope) {
    Image image;
    sqlite3* db = nullptr;
    // Past the slow disk (its faults are the store's), with the image's locks in this process.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, "unix-excl") != SQLITE_OK) {
        image.integrity = sqlite3_errmsg(db);
        sqlite3_close(db);
        return image;
    }
    const auto each = [&](const std::string& sql, const std::function<void(sqlite3_stmt*)>& row) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW) row(statement);
        } else if (sql.starts_with("PRAGMA")) {
            image.integrity += sqlite3_errmsg(db);
        }
        sqlite3_finalize(statement);
    };
    const auto text = [](sqlite3_stmt* statement, int column) {
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        return bytes ? std::string(bytes) : std::string();
    };
    each("PRAGMA integrity_check", [&](sqlite3_stmt* row) {
        image.integrity += (image.integrity.empty() ? "" : "; ") + text(row, 0);
    });
    each("SELECT text FROM messages", [&](sqlite3_stmt* row) { image.texts.insert(text(row, 0)); });
    each("SELECT read_through FROM read_positions WHERE scope = '" + scope + "'",
         [&](sqlite3_stmt* row) { image.readThrough = sqlite3_column_int64(row, 0); });
    each("SELECT value FROM identity_defaults WHERE id = 1", [&](sqlite3_stmt* row) { image.identity = text(row, 0); });
    sqlite3_close(db);
    return image;
}

class Simulation {
public:
    Simulation(std::uint64_t seed, std::ostream& progress) : seed(seed), plan(planOf(seed)), progress(progress) {}

    // Empty when every check held; else what failed, at which step.
    std::string run() {
        Disk::keepDiskImage();
        if (plan.evicting) Disk::evictOnFailedSync();
        config.id = "network-1";
        config.host = "irc.example.net";
        config.port = 6697;
        config.nick = "velkin";
        config.enabled = false;
        channel = model::ChannelConfiguration{"channel-1", "#velkin", true, std::nullopt};
        config.channels = {channel};
        open();
        for (std::size_t i = 0; i < plan.steps.size() && store && service; ++i) {
            at = int(i);
            progress << "step " << i << "\n" << std::flush;
            commitsBeforeStep = store->commitsWritten();
            perform(plan.steps[i]);
            settle();
            check();
            endHeldFaults();
        }
        if (store && service) {
            at = int(plan.steps.size());
            progress << "step " << at << "\n" << std::flush;
            finish();
        }
        close();
        return problem;
    }

private:
    // ---- Steps -----------------------------------------------------------------------

    void perform(const Step& step) {
        switch (step.kind) {
        case Kind::lineGroup: return lineGroup(step.count, step.size);
        case Kind::refusedGroup:
            disk.refuseNextWriteLock();
            return lineGroup(step.count, 40);
        case Kind::ownLine: return ownLine();
        case Kind::readMark: return readMark();
        case Kind::setting: return setting();
        case Kind::removal: return startRemoval();
        case Kind::removalTurns:
            for (int turn = 0; turn < step.count; ++turn) removalTurn();
            return;
        case Kind::failLogOnce: Disk::failLogSyncs(1); return;
        case Kind::failFileOnce: Disk::failFileSyncs(1); return;
        case Kind::failNewLog: Disk::failLogSyncsAfterFileSync(step.count); return;
        case Kind::spell:
            spellLeft = std::max(spellLeft, step.count);
            Disk::failLogSyncs(1'000'000'000);
            Disk::failFileSyncs(1'000'000'000);
            return;
        case Kind::holdSyncs:
            disk.holdSyncs();
            holdLeft = std::max(holdLeft, step.count);
            return;
        case Kind::holdFileSyncs:
            disk.holdFileSyncs();
            holdLeft = std::max(holdLeft, step.count);
            return;
        case Kind::holdNextSync:
            disk.holdNextSync();
            holdLeft = std::max(holdLeft, step.count);
            return;
        case Kind::powerCut: return cutPower();
        case Kind::restart: return restart();
        }
    }

    std::string nextText(int size) {
        std::string text = "s" + std::to_string(seed) + "-" + std::to_string(++lines);
        // Words, so that the search index grows with the line as it does with real ones.
        for (int word = 0; int(text.size()) < size; ++word) text += " w" + std::to_string((lines * 31 + word) % 997);
        return text;
    }

    void lineGroup(int count, int size) {
        auto texts = std::make_shared<std::vector<std::string>>();
        for (int i = 0; i < count; ++i) texts->push_back(nextText(size));
        for (const auto& text : *texts) sent.push_back(Sent{text, life, 0, false});
        const std::size_t first = sent.size() - texts->size();
        const int groupLife = life;
        service->queueLineGroup(
            [this, texts, first] {
                for (std::size_t i = 0; i < texts->size(); ++i) {
                    const auto& text = (*texts)[i];
                    sent[first + i].storedAfter = store->commitsWritten();
                    if (auto received = service->receiveChannelMessage(config.id, channel.id,
                                                                       model::IRCUserIdentity{"maya"}, text,
                                                                       "2026-03-04T05:06:07.890Z", false, false,
                                                                       model::MessageKind::plain, std::nullopt);
                        !received) {
                        // A disk that dropped what a failed sync covered reads back its old
                        // content there, which the store meets as a damaged file until its
                        // recovery ends the log before the drop: the line is refused with the
                        // storage's sentence, and its connection ends (the daemon's rule), the
                        // group's later lines with it. On any other disk no line is refused.
                        if (Disk::evictedWrites() == evictedAtOpen ||
                            !received.error().description.starts_with("History storage failed: "))
                            fail("a received line was refused inside its group: " + received.error().description);
                        for (std::size_t later = i; later < texts->size(); ++later) sent[first + later].refused = true;
                        break;
                    }
                }
                return texts->size();
            },
            [this, texts, first, groupLife](const Status& stored) {
                if (groupLife != life) return;
                if (!stored) {
                    // The connection ends with its sentence: the lines are not counted.
                    for (std::size_t i = first; i < first + texts->size(); ++i) sent[i].refused = true;
                    return;
                }
                const auto commit = store->commitsWritten();
                for (std::size_t i = first; i < first + texts->size(); ++i) sent[i].commit = commit;
                // Reported stored: in the file now, read by a connection of its own (unless the
                // disk evicted what a failed sync dropped: then the store's recovery tells).
                for (const auto& text : *texts)
                    if (!inFile(text) && Disk::evictedWrites() == evictedAtOpen) {
                        fail("a line group was reported stored, and its line is not in the file: " + text);
                        return;
                    }
            });
    }

    void ownLine() {
        const std::string text = "own " + nextText(60);
        const int lineLife = life;
        service->inWriteTurn([this, text, lineLife] {
            if (lineLife != life) return;
            store::MessageAppend line;
            line.scope = channel.id;
            line.clientId = "client-" + std::to_string(lines);
            line.sender = "velkin";
            line.text = text;
            line.time = "2026-03-04T05:06:07.890Z";
            line.outgoing = true;
            line.delivery = model::Delivery::uncertain;
            auto appended = store->appendMessage(line);
            if (!appended) {
                if (!appended.error().description.starts_with("History storage failed: "))
                    fail("an own line was refused with another sentence: " + appended.error().description);
                return;
            }
            sent.push_back(Sent{text, life, store->commitsWritten(), false});
            const std::size_t index = sent.size() - 1;
            answerOnDisk([this, index] { sent[index].answered = true; });
        });
    }

    void readMark() {
        const int markLife = life;
        service->inWriteTurn([this, markLife] {
            if (markLife != life) return;
            auto newest = store->messages(channel.id, 1);
            if (!newest || newest->empty()) return;
            const std::int64_t id = newest->back().id;
            auto marked = service->markRead(ReadRequest{channel.id, id});
            // A removal under way then counts as one that began after it.
            const int removalsBefore = removing() ? -1 : removalsStarted;
            marked.onSettled([this, id, markLife, removalsBefore](Result<store::ReadState> state) {
                if (markLife != life || !state) return;
                // A removal under way moves the mark back to the newest line it leaves, and so
                // does one that began after the mark, before its answer.
                answerOnDisk([this, id, markLife, removalsBefore] {
                    if (markLife == life && !removing() && removalsStarted == removalsBefore)
                        answeredMark = std::max(answeredMark, id);
                });
            });
        });
    }

    void setting() {
        const int settingLife = life;
        service->inWriteTurn([this, settingLife] {
            if (settingLife != life) return;
            model::IdentityDefaultsRequest defaults;
            defaults.identity.nick = "velkin" + std::to_string(++settings);
            // Tried: refused or not, a later image may hold it.
            nicks.push_back(defaults.identity.nick);
            if (!service->setIdentityDefaults(defaults)) return;
            const std::size_t index = nicks.size() - 1;
            answerOnDisk([this, index] { answeredNick = std::max<int>(answeredNick, int(index)); });
        });
    }

    // As a request's answer waits for what it changed to be on disk.
    void answerOnDisk(std::function<void()> answered) {
        const int answerLife = life;
        const auto then = [this, answerLife, answered](const Status& synced) {
            if (answerLife == life && synced) answered();
        };
        if (!service->whenChangesOnDisk(then)) then(Status{});
    }

    void startRemoval() {
        if (removing()) return;
        auto through = store->historyHighWatermark(channel.id);
        if (!through || *through <= 0) return;
        // Whatever was sent so far may be gone from here on.
        for (std::size_t i = removableBelow; i < sent.size(); ++i) removable.insert(sent[i].text);
        removableBelow = sent.size();
        // A removal moves the read mark back to the newest line it leaves.
        answeredMark = 0;
        ++removalsStarted;
        removed = roads->remove({channel.id, *through, std::nullopt});
    }

    bool removing() const { return (removed && !removed->peek()) || roads->purging(); }

    // A turn of the removal's roads: a copy it asks of the store's thread is told later, on
    // the loop, as the other steps run it.
    void removalTurn() {
        const int syncs = Disk::syncsOnMakersThread();
        roads->resumeTurns();
        if (platform::asioContext(loop).poll_one() == 0 && !store->logCopyAwaited())
            advanceClock(std::chrono::milliseconds(1));
        if (Disk::syncsOnMakersThread() > syncs) {
            fail("a sync ran on the loop's thread, in a turn of the removal");
            ownSyncs += Disk::syncsOnMakersThread() - syncs;
        }
    }

    // ---- Lives -----------------------------------------------------------------------

    void open() {
        ++life;
        Disk::forgetCopiers();
        ownDiskUse([&] {
            auto opened = store::Store::open(path);
            if (!opened) return fail("the store did not open: " + opened.error().description);
            store = std::move(*opened);
            if (auto started = store->syncInBackground(loop); !started)
                return fail("the store's thread did not start: " + started.error().description);
            {
                store::Store::TestSetupOutsideTurns setup(*store);
                if (!store->saveNetworks({config})) return fail("the network was not saved");
            }
            auto made = BouncerService::create(*store, loop, false);
            if (!made) return fail("the service did not start: " + made.error().description);
            service = std::move(*made);
            roads = std::make_unique<store::testing::RemovalRoads>(*store, loop);
            loop.runReady();
        });
        if (!store || !service) return;
        busyAtOpen = store->busyWaits();
        commitsAtOpen = commitsBeforeStep = store->commitsWritten();
        std::error_code none;
        logAtOpen = std::filesystem::file_size(path + "-wal", none) > 0;
        evictedAtOpen = Disk::evictedWrites();
        poll(std::nullopt);
    }

    void close() {
        endAllFaults();
        ownDiskUse([&] {
            if (roads) roads->stop();
            if (service) service->shutdown();
            loop.runReady();
            roads.reset();
            service.reset();
            loop.runReady();
            if (store) durableAtClose[life] = store->commitsDurable();
            store.reset();
        });
    }

    void restart() {
        close();
        removed.reset();
        open();
    }

    // The device polls from the newest cursor; a poll of an earlier life is let go.
    void poll(const std::optional<std::string>& cursor) {
        const int pollLife = life;
        auto answer = service->sync(channel.id, cursor);
        answer.future.onSettled([this, pollLife](Result<BouncerSync> reply) {
            if (pollLife != life || !service) return;
            if (!reply) return;  // a reload, or a stop: the next life polls anew
            if (!reply->messages.empty()) {
                for (const auto& message : reply->messages) {
                    // A received line's: an own line stored by the test itself is shown as the
                    // file has it.
                    for (const auto& line : sent)
                        if (line.text == message.text && line.life == life && !line.text.starts_with("own ") &&
                            (!line.storedAfter || *line.storedAfter >= store->commitsDurable()))
                            fail("a device was shown a line before its commit was on disk: " + message.text);
                    polled.push_back(message.text);
                }
            }
            poll(reply->cursor);
        });
    }

    // ---- Faults ----------------------------------------------------------------------

    // The faults of a spell, and the holds, end after their steps.
    void endHeldFaults() {
        if (spellLeft > 0 && --spellLeft == 0) {
            Disk::failLogSyncs(0);
            Disk::failFileSyncs(0);
        }
        if (holdLeft > 0 && --holdLeft == 0) disk.letSyncsGo();
    }

    void endAllFaults() {
        spellLeft = 0;
        holdLeft = 0;
        Disk::failLogSyncs(0);
        Disk::failFileSyncs(0);
        Disk::failLogSyncsAfterFileSync(0);
        disk.grantWriteLocks();
        disk.letSyncsGo();
    }

    // ---- Checks ----------------------------------------------------------------------

    // Each kind of failure once, at its first step: the run goes on to find the others.
    void fail(std::string what) {
        if (what.size() > 1500) what = what.substr(0, 1500) + "…";
        std::string kind = what.substr(0, 48);
        std::erase_if(kind, [](char c) { return c >= '0' && c <= '9'; });
        if (!kinds.insert(kind).second) return;
        problem += (problem.empty() ? "" : "\n  and ") + ("at step " + std::to_string(at) + ": " + what);
    }

    // What the test does on the disk from the loop's thread (an opening, a close, reading an
    // image or the file): not the store's.
    void ownDiskUse(const std::function<void()>& use) {
        const int syncs = Disk::syncsOnMakersThread();
        const int checkpoints = Disk::checkpointsOnMakersThread();
        use();
        ownSyncs += Disk::syncsOnMakersThread() - syncs;
        ownCheckpoints += Disk::checkpointsOnMakersThread() - checkpoints;
    }

    bool inFile(const std::string& text) {
        bool found = false;
        ownDiskUse([&] {
            sqlite3* db = nullptr;
            if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
                sqlite3_busy_timeout(db, 10'000);
                sqlite3_stmt* statement = nullptr;
                if (sqlite3_prepare_v2(db, "SELECT 1 FROM messages WHERE text = ?", -1, &statement, nullptr) ==
                    SQLITE_OK) {
                    sqlite3_bind_text(statement, 1, text.c_str(), int(text.size()), SQLITE_TRANSIENT);
                    found = sqlite3_step(statement) == SQLITE_ROW;
                }
                sqlite3_finalize(statement);
            }
            sqlite3_close(db);
        });
        return found;
    }

    // The loop's clock moves, noted with the moment it moved, so that what the store's threads
    // did is timed on the clock the store waits by (the loop's, or real time).
    void advanceClock(std::chrono::milliseconds by) {
        clockMoved += by;
        clockMoves.emplace_back(std::chrono::steady_clock::now(), clockMoved);
        loop.advance(by);
    }

    // A failure's moment on both clocks at once: real time, and the loop's clock as it stood.
    std::chrono::steady_clock::time_point onBothClocks(std::chrono::steady_clock::time_point real) const {
        std::chrono::milliseconds moved{0};
        for (const auto& [at, total] : clockMoves) {
            if (at > real) break;
            moved = total;
        }
        return real + moved;
    }

    // The lasting fault of lines the disk lost, where the store tells it.
    bool saysLinesLost() const {
        const auto says = [](const std::optional<APIError>& fault) { return fault && fault->description == lostLines; };
        return store && (says(store->writeAheadLogFault()) || says(store->unsyncedFault()));
    }

    // What the loop would run at once, and a step's time on the loop's clock; with nothing held,
    // until the store told what its syncs did (a failure, or the commits on disk).
    void settle() {
        loop.runReady();
        if (store) advanceClock(stepTime);
        if (holdLeft > 0 || !store) return;
        const bool told = loop.runUntil(
            [&] {
                return store->commitsDurable() == store->commitsWritten() ||
                       store->unsyncedFault() || store->writeAheadLogFault();
            },
            std::chrono::seconds(30));
        if (!told) fail("the store told nothing of its syncs within 30 s, nothing held");
    }

    void check() {
        if (!store) return;
        // Each found once: the counts start again from here.
        const int loopsSyncs = Disk::syncsOnMakersThread() - ownSyncs;
        const int loopsCopies = Disk::checkpointsOnMakersThread() - ownCheckpoints;
        ownSyncs += loopsSyncs;
        ownCheckpoints += loopsCopies;
        if (loopsSyncs > 0)
            fail(commitsBeforeStep == commitsAtOpen && !logAtOpen
                     ? "a sync ran on the loop's thread: its first write after the store opened, which began "
                       "the write-ahead log the last close had removed"
                     : removing() ? "a sync ran on the loop's thread, a removal running"
                                  : "a sync ran on the loop's thread");
        if (loopsCopies > 0) fail("a copy back ran on the loop's thread");
        if (store->busyWaits() != busyAtOpen) fail("the loop waited for a lock the store's thread held");
        busyAtOpen = store->busyWaits();
        checkRecoveryPace();
        if (saysLinesLost() && Disk::evictedWrites() == evictedAtOpen)
            fail("the store says the disk lost lines, and the disk dropped no write");
    }

    // One attempt per interval: a copy's failure and the recovery's first attempt may come
    // together, every later one waits its interval.
    void checkRecoveryPace() {
        auto failures = Disk::copiersFailedSyncs();
        for (auto& failure : failures) failure = onBothClocks(failure);
        const auto interval = std::chrono::milliseconds(store::LogSyncer::recoveryRetryMilliseconds);
        for (std::size_t i = 3; i < failures.size(); ++i)
            if (failures[i] - failures[i - 3] < interval) {
                std::ostringstream out;
                std::size_t within = 0;
                for (const auto& failure : failures)
                    if (failure >= failures[i - 3] && failure - failures[i - 3] < interval) ++within;
                out << "the store's copying thread met " << failures.size() << " failed syncs, " << within
                    << " of them within " << interval.count() << " ms: its recovery retries faster than once an "
                    << "interval";
                return fail(out.str());
            }
    }

    void cutPower() {
        const auto image = folder / ("cut" + std::to_string(++cuts));
        std::filesystem::create_directory(image);
        const std::uint64_t durable = store ? store->commitsDurable() : 0;
        Image read;
        ownDiskUse([&] {
            Disk::cutPower(image.string());
            read = readImage((image / "history.sqlite3").string(), channel.id);
        });
        if (read.integrity != "ok") {
            // Kept for a look, where a seed runs alone.
            std::string kept;
            if (std::getenv("VELKIN_SIMULATION_SEED")) {
                kept = (std::filesystem::temp_directory_path() / ("velkin-simulation-" + std::to_string(seed))).string();
                std::filesystem::remove_all(kept);
                std::filesystem::copy(image, kept);
                kept = " (kept in " + kept + ")";
            }
            return fail("the image after a power cut is not sound: " + read.integrity + kept);
        }
        for (std::size_t i = removableBelow; i < sent.size(); ++i) {
            const auto& line = sent[i];
            const bool counted = line.commit != 0 && (line.life == life ? line.commit <= durable
                                                                        : line.commit <= durableAtClose[line.life]);
            if ((counted || line.answered) && !line.refused && !read.texts.contains(line.text))
                return fail("the image lacks a line told on disk: " + line.text);
        }
        for (const auto& text : polled)
            if (!removable.contains(text) && !read.texts.contains(text))
                return fail("the image lacks a line a device was shown: " + text);
        if (!removing() && read.readThrough < answeredMark)
            return fail("the image's read mark " + std::to_string(read.readThrough) + " is behind the answered " +
                        std::to_string(answeredMark));
        if (answeredNick >= 0) {
            bool held = false;
            for (std::size_t i = std::size_t(answeredNick); i < nicks.size(); ++i)
                held = held || read.identity.find("\"" + nicks[i] + "\"") != std::string::npos;
            if (!held)
                return fail("the image lacks the answered setting " + nicks[std::size_t(answeredNick)] + ": " +
                            read.identity);
        }
        std::filesystem::remove_all(image);
    }

    // The faults stop: the removal and its purge end, and every commit is told on disk again.
    void finish() {
        endAllFaults();
        // Lost lines are the disk's, told until a restart reloads what it holds.
        if (saysLinesLost()) restart();
        if (!store || !service) return;
        if (!toldOnDisk()) return;
        const auto ceiling = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (removing() && std::chrono::steady_clock::now() < ceiling) {
            removalTurn();
            if (store->logCopyAwaited() || store->unsyncedFault() || store->writeAheadLogFault())
                (void)waitOnBothClocks([&] {
                    return !store->logCopyAwaited() && !store->unsyncedFault() && !store->writeAheadLogFault();
                });
        }
        if (removing()) return fail("the removal or its purge never ended in 60 s, the faults over");
        ownLine();
        if (!toldOnDisk()) return;
        check();
        cutPower();
    }

    // Until `done`, the loop's clock moving a retry's interval at a time (the store may retry
    // on it), for as much real time (or on it): false after 30 s of both.
    bool waitOnBothClocks(const std::function<bool()>& done) {
        const auto interval = std::chrono::milliseconds(store::LogSyncer::recoveryRetryMilliseconds);
        for (int waits = 0; waits < 30; ++waits) {
            if (loop.runUntil(done, interval)) return true;
            advanceClock(interval);
        }
        return done();
    }

    bool toldOnDisk() {
        const auto onDiskNow = [&] {
            return store->commitsDurable() == store->commitsWritten() && !store->unsyncedFault() &&
                   !store->writeAheadLogFault();
        };
        bool onDisk = waitOnBothClocks([&] { return onDiskNow() || saysLinesLost(); });
        // Lines the disk evicted, found by a recovery since the faults stopped: a restart
        // reloads what it holds.
        if (saysLinesLost() && Disk::evictedWrites() > evictedAtOpen) {
            restart();
            if (!store || !service) return false;
        }
        onDisk = waitOnBothClocks(onDiskNow);
        if (!onDisk)
            fail("the faults over, the store never told its commits on disk again within 30 s: durable " +
                 std::to_string(store->commitsDurable()) + " of " + std::to_string(store->commitsWritten()) +
                 (store->writeAheadLogFault() ? ", " + store->writeAheadLogFault()->description : "") +
                 (store->unsyncedFault() ? ", " + store->unsyncedFault()->description : ""));
        return onDisk;
    }

    struct Sent {
        std::string text;
        int life = 0;
        std::uint64_t commit = 0;  // told stored in this commit (or an earlier one); 0: not yet
        bool refused = false;
        bool answered = false;  // a device's own line, answered once on disk
        // A received line's: the store's newest commit as the line was stored, so that its own
        // commit is a later one. The group is told stored after its last line's commit, which
        // comes later than its first's where the lines take a transaction each.
        std::optional<std::uint64_t> storedAfter;
    };

    const std::uint64_t seed;
    const Plan plan;
    std::ostream& progress;
    int at = 0;
    std::string problem;
    std::set<std::string> kinds;

    Disk disk{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    velkin::testing::TempDirectory folder;
    const std::string path = (folder / "history.sqlite3").string();
    platform::Loop loop{platform::Loop::Time::manual};
    model::NetworkConfiguration config;
    model::ChannelConfiguration channel;
    std::unique_ptr<store::Store> store;
    std::unique_ptr<BouncerService> service;
    std::unique_ptr<store::testing::RemovalRoads> roads;
    std::optional<Future<void>> removed;

    int life = 0;
    std::map<int, std::uint64_t> durableAtClose;
    std::uint64_t busyAtOpen = 0;
    std::uint64_t commitsAtOpen = 0;
    // A step's time on the loop's clock: the store's retries on it come within a few steps.
    static constexpr std::chrono::milliseconds stepTime{200};
    std::chrono::milliseconds clockMoved{0};
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::milliseconds>> clockMoves;
    std::uint64_t commitsBeforeStep = 0;  // the store's, as the step began
    bool logAtOpen = false;
    int evictedAtOpen = 0;
    int ownSyncs = 0;
    int ownCheckpoints = 0;
    int lines = 0;
    int settings = 0;
    int cuts = 0;
    int spellLeft = 0;
    int holdLeft = 0;
    std::vector<Sent> sent;
    std::size_t removableBelow = 0;
    std::vector<std::string> polled;
    std::set<std::string> removable;
    std::int64_t answeredMark = 0;
    int removalsStarted = 0;
    std::vector<std::string> nicks;
    int answeredNick = -1;
};

// ---- Seeds, each in a child -----------------------------------------------------------

std::string fileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// A seed's steps, as many as it reached, for its replay.
std::string replayOf(std::uint64_t seed, int reached) {
    const Plan plan = planOf(seed);
    std::ostringstream out;
    out << "seed " << seed << (plan.evicting ? " (failed syncs evict)" : "") << ", steps:\n";
    for (int i = 0; i < int(plan.steps.size()) && i <= reached; ++i)
        out << "  " << i << ": " << describe(plan.steps[std::size_t(i)]) << "\n";
    if (reached >= int(plan.steps.size())) out << "  " << plan.steps.size() << ": the faults stop\n";
    out << "run it alone: VELKIN_SIMULATION_SEED=" << seed
        << " service_tests --gtest_filter='StoreFaultSimulation*'\n";
    return out.str();
}

// A seed running in a child process, its notes in a folder of its own.
struct SeedRun {
    std::uint64_t seed = 0;
    pid_t child = -1;
    std::unique_ptr<velkin::testing::TempDirectory> notes;
    std::chrono::steady_clock::time_point ceiling;
    std::string path(const char* name) const { return (*notes / name).string(); }
};

SeedRun startSeed(std::uint64_t seed) {
    SeedRun run;
    run.seed = seed;
    run.notes = std::make_unique<velkin::testing::TempDirectory>();
    // A ceiling for a stuck seed, far above what one takes.
    run.ceiling = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    std::fflush(nullptr);
    run.child = fork();
    if (run.child == 0) {
        if (FILE* errors = std::fopen(run.path("stderr").c_str(), "w")) dup2(fileno(errors), STDERR_FILENO);
        std::string problem;
        {
            std::ofstream progress(run.path("progress"));
            problem = Simulation(seed, progress).run();
        }
        std::ofstream(run.path("problem")) << problem;
        std::fflush(nullptr);
        _exit(problem.empty() ? 0 : 1);
    }
    return run;
}

// How the ended (or stuck) child went: empty when every check held, else the failure and its
// replay.
std::string seedOutcome(const SeedRun& run, bool stuck, int status) {
    const std::uint64_t seed = run.seed;
    const auto progress = fileText(run.path("progress"));
    int reached = 0;
    if (auto last = progress.rfind("step "); last != std::string::npos) reached = std::atoi(progress.c_str() + last + 5);
    std::string problem;
    if (stuck) {
        problem = "stuck for 3 minutes at step " + std::to_string(reached);
    } else if (WIFSIGNALED(status)) {
        auto errors = fileText(run.path("stderr"));
        if (errors.size() > 2000) errors = "…" + errors.substr(errors.size() - 2000);
        problem = "ended by signal " + std::to_string(WTERMSIG(status)) + " at step " + std::to_string(reached) +
                  ", saying: " + errors;
    } else if (WEXITSTATUS(status) != 0) {
        problem = fileText(run.path("problem"));
        if (problem.empty()) problem = "exited with " + std::to_string(WEXITSTATUS(status)) + " at step " +
                                       std::to_string(reached) + ": " + fileText(run.path("stderr"));
    }
    if (problem.empty()) return {};
    if (const Plan plan = planOf(seed); (stuck || WIFSIGNALED(status)) && reached < int(plan.steps.size()))
        problem += " [step " + std::to_string(reached) + ": " + describe(plan.steps[std::size_t(reached)]) + "]";
    // A seed run alone shows what the child said as well.
    if (std::getenv("VELKIN_SIMULATION_SEED"))
        problem += "\nthe run's error output:\n" + fileText(run.path("stderr"));
    return "seed " + std::to_string(seed) + (planOf(seed).evicting ? " (evicting)" : "") + " " + problem + "\n" +
           replayOf(seed, reached);
}

// Runs the seeds, `jobs` children at a time (a seed mostly waits on its store's threads), and
// returns each failing seed's problem, in the seeds' order.
std::vector<std::string> runSeeds(const std::vector<std::uint64_t>& seeds, int jobs) {
    std::vector<std::string> problems(seeds.size());
    std::map<pid_t, std::pair<std::size_t, SeedRun>> running;
    std::size_t next = 0;
    while (next < seeds.size() || !running.empty()) {
        while (next < seeds.size() && int(running.size()) < jobs) {
            auto run = startSeed(seeds[next]);
            if (run.child < 0) {
                problems[next++] = "seed " + std::to_string(run.seed) + ": no child process";
                continue;
            }
            const pid_t child = run.child;
            running.emplace(child, std::pair{next++, std::move(run)});
        }
        bool ended = false;
        for (auto it = running.begin(); it != running.end();) {
            auto& [index, run] = it->second;
            int status = 0;
            const pid_t done = waitpid(run.child, &status, WNOHANG);
            const bool stuck = done == 0 && std::chrono::steady_clock::now() >= run.ceiling;
            if (done == 0 && !stuck) {
                ++it;
                continue;
            }
            if (stuck) {
                ::kill(run.child, SIGKILL);
                waitpid(run.child, &status, 0);
            }
            problems[index] = seedOutcome(run, stuck, status);
            ended = true;
            it = running.erase(it);
        }
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return problems;
}

std::vector<std::uint64_t> simulationSeeds() {
    if (const char* one = std::getenv("VELKIN_SIMULATION_SEED")) return {std::stoull(one)};
    std::uint64_t first = 1;
    if (const char* from = std::getenv("VELKIN_SIMULATION_FIRST_SEED")) first = std::stoull(from);
    int count = 8;
    if (const char* many = std::getenv("VELKIN_SIMULATION_SEEDS")) count = std::stoi(many);
    std::vector<std::uint64_t> seeds;
    for (int i = 0; i < count; ++i) seeds.push_back(first + std::uint64_t(i));
    return seeds;
}

TEST(StoreFaultSimulationTest, EverySeedKeepsWhatTheStoreToldOnDiskAndTheLoopNeverWaitsForTheDisk) {
    const auto seeds = simulationSeeds();
    if (std::getenv("VELKIN_SIMULATION_SEED")) std::cout << replayOf(seeds.front(), stepsPerSeed);
    int jobs = 2;
    if (const char* asked = std::getenv("VELKIN_SIMULATION_JOBS")) jobs = std::max(1, std::atoi(asked));
    int failed = 0;
    for (const auto& problem : runSeeds(seeds, jobs))
        if (!problem.empty()) {
            ++failed;
            ADD_FAILURE() << problem;
        }
    EXPECT_EQ(failed, 0) << "of " << seeds.size() << " seeds";
}

}  // namespace
}  // namespace velkin::service
