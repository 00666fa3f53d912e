// The README's backup and restore blocks, taken from README.md by their headings and pasted as
// a reader pastes them, with HOME a folder of the test's, against the real daemon on a seeded
// history. A step that fails (a file that cannot be copied, a full disk under `.backup`) ends
// the block unsuccessfully and leaves nothing named as a backup; the live backup copies nothing
// without the free space it needs; the restore refuses while the daemon runs; after a kill -9 it
// brings back the backup's history, never what the killed daemon's write-ahead log still held,
// and the one BACKUP names when it names one. The copy with the daemon stopped starts again only
// the service it stopped.
// The live backup ends while the daemon keeps writing, on a history of tens of MB, and its copy
// passes both integrity checks.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "e2e/DaemonHarness.h"
#include "e2e/SeededHistory.h"
#include "support/InspIRCd.h"
#include "support/ReadmeBlocks.h"
#include "support/TempDirectory.h"

namespace {

using namespace velkin::e2e;
using velkin::testing::PastedBlock;

constexpr const char* backupNetwork = "2c9e4f1a-7b3d-4e8f-9a1c-5d6e7f8a9b0c";
constexpr const char* backupChannel = "8f7e6d5c-4b3a-4c2d-9e1f-0a1b2c3d4e5f";
// Enough that clearing them rewrites many pages of the history file.
constexpr int backupLines = 3'000;

// What `PRAGMA quick_check` says of a history file; the error when it cannot be opened.
std::string quickCheck(const fs::path& database) {
    sqlite3* db = nullptr;
    std::string verdict = "cannot open";
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* check = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &check, nullptr) != SQLITE_OK)
            verdict = sqlite3_errmsg(db);
        else if (sqlite3_step(check) == SQLITE_ROW)
            verdict = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
        sqlite3_finalize(check);
    }
    sqlite3_close(db);
    return verdict;
}

// What fails of SQLite's two integrity checks of a copy, the file's and the full-text index's
// (which only this build's SQLite reads whole); empty when both hold.
std::string copyIntegrityFailures(const fs::path& database) {
    sqlite3* db = nullptr;
    std::string failures;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        failures = "cannot open";
    } else {
        if (auto file = quickCheck(database); file != "ok") failures += "integrity_check: " + file + "; ";
        char* message = nullptr;
        if (sqlite3_exec(db, "INSERT INTO message_search(message_search, rank) VALUES('integrity-check', 1)",
                         nullptr, nullptr, &message) != SQLITE_OK)
            failures += std::string("index integrity-check: ") + (message ? message : "failed");
        sqlite3_free(message);
    }
    sqlite3_close(db);
    return failures;
}

// A commit in `database`'s log that stays there, as a killed process leaves its last ones: the
// connection closes without copying its log back.
bool commitLeftInTheLog(const fs::path& database) {
    sqlite3* db = nullptr;
    bool written = sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                   sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) == SQLITE_OK &&
                   sqlite3_exec(db, "CREATE TABLE left_by_the_kill(x); INSERT INTO left_by_the_kill VALUES(1)",
                                nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return written;
}

bool holdsTable(const fs::path& database, const std::string& table) {
    sqlite3* db = nullptr;
    bool holds = false;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* find = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_schema WHERE name = ?", -1, &find, nullptr) == SQLITE_OK &&
            sqlite3_bind_text(find, 1, table.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK)
            holds = sqlite3_step(find) == SQLITE_ROW;
        sqlite3_finalize(find);
    }
    sqlite3_close(db);
    return holds;
}

// Lines of `bytes` characters each, added by SQL with their search entries, until the history
// holds about `megabytes` more: a large history made in a second rather than line by line.
bool padHistory(const fs::path& database, const std::string& channelId, int megabytes) {
    constexpr int bytes = 4'000;
    sqlite3* db = nullptr;
    bool written = sqlite3_open(database.c_str(), &db) == SQLITE_OK;
    const std::string lines = std::to_string(megabytes * 1'000'000 / (2 * bytes));
    const std::string sql =
        "BEGIN;"
        "CREATE TEMP TABLE padding AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        lines +
        ") SELECT i FROM n;"
        "INSERT INTO messages(scope, sender, text, time, outgoing, delivery) SELECT '" +
        channelId + "', 'carol', 'padding ' || hex(randomblob(" + std::to_string(bytes / 2) +
        ")), '2026-02-01T10:00:00.000Z', 0, 'received' FROM padding;"
        "INSERT INTO message_flags SELECT id, 0, 1, 1 FROM messages WHERE sender = 'carol';"
        "INSERT INTO message_search(rowid, plain_text) SELECT id, text FROM messages WHERE sender = 'carol';"
        "DELETE FROM message_search_pending; DELETE FROM message_code_pending; COMMIT;"
        "PRAGMA wal_checkpoint(TRUNCATE)";
    written = written && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return written;
}

class BackupRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(data);
        fs::create_directories(programs);
        fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
        ASSERT_TRUE(saveDisabledNetwork(data / "history.sqlite3", backupNetwork, backupChannel, "#backup"));
        ASSERT_TRUE(seedHistory(data / "history.sqlite3", backupChannel, backupLines));
        start();
    }
    void TearDown() override {
        if (!HasFailure()) return;
        std::ifstream file(errors);
        std::cout << "velkin's standard error:\n" << std::string(std::istreambuf_iterator<char>(file), {}) << "\n";
    }

    void start() {
        daemon = std::make_unique<Daemon>(data, adminPort, std::vector<std::string>{}, errors);
        ASSERT_TRUE(daemon->listeningLine());
        api.emplace(adminPort, readToken(data));
    }
    void stop() {
        daemon->signal(SIGTERM);
        EXPECT_EQ(daemon->waitForExit(), 0);
    }

    // The `index`th block under `heading`; a failing command when README.md lacks it.
    static std::string block(std::string_view heading, std::size_t index) {
        auto blocks = velkin::testing::readmeBlocks(heading);
        EXPECT_LT(index, blocks.size()) << "README.md has no block " << index << " under \"" << heading << "\"";
        return index < blocks.size() ? blocks[index] : "false\n";
    }
    // Pasted with the test's programs ahead of the system's on PATH, and each NAME=value of
    // `environment` set.
    PastedBlock paste(const std::string& text, const std::vector<std::string>& environment = {}) const {
        const char* path = std::getenv("PATH");
        std::vector<std::string> pasted{"HOME=" + home.string(), "PATH=" + programs.string() + ":" + (path ? path : "")};
        pasted.insert(pasted.end(), environment.begin(), environment.end());
        return velkin::testing::paste(text, temporary.path(), pasted);
    }
    // A program of that name found before the system's: a shell script.
    void program(const std::string& name, const std::string& script) const {
        std::ofstream(programs / name) << "#!/bin/sh\n" << script;
        fs::permissions(programs / name, fs::perms::owner_all);
    }

    // What the blocks left in HOME, by name, beside the data directory's parent.
    std::vector<std::string> leftInHome() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(home))
            if (entry.path().filename() != ".local") names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        return names;
    }
    std::vector<fs::path> backups() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(home))
            if (entry.path().filename().string().starts_with("velkin-backup-")) found.push_back(entry.path());
        return found;
    }
    std::vector<fs::path> replaced() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(data.parent_path()))
            if (entry.path().filename().string().starts_with("velkin.replaced-")) found.push_back(entry.path());
        return found;
    }

    std::int64_t storedLines() const { return velkin::e2e::storedLines(*api); }

    velkin::testing::TempDirectory temporary;
    fs::path home = temporary / "home";
    fs::path data = home / ".local" / "share" / "velkin";
    fs::path programs = temporary / "programs";
    fs::path errors = temporary / "velkin.err";
    std::uint16_t adminPort = velkin::testing::freeLoopbackPort();
    std::unique_ptr<Daemon> daemon;
    std::optional<AdministratorAPI> api;
};

// A step of the live backup that fails, through a program that fails as the real one would.
struct FailedStep {
    const char* name;
    const char* program;
    const char* script;
};

class LiveBackupFailureTest : public BackupRoadTest, public ::testing::WithParamInterface<FailedStep> {};

TEST_P(LiveBackupFailureTest, EndsUnsuccessfullyAndLeavesNothingNamedAsABackup) {
    program(GetParam().program, GetParam().script);
    auto pasted = paste(block("Backup", 1));
    EXPECT_NE(pasted.status, 0) << pasted.output;
    EXPECT_EQ(leftInHome(), std::vector<std::string>{}) << pasted.output;
    EXPECT_EQ(fs::exists(data / "token"), true);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, LiveBackupFailureTest,
    ::testing::Values(
        // A file the user cannot read, such as a key left unreadable.
        FailedStep{"CopyOfAFile", "cp",
                   "case \" $* \" in *\"/token \"*) echo \"cp: cannot open 'token' for reading: Permission denied\" >&2; "
                   "exit 1;; esac\nexec /bin/cp \"$@\"\n"},
        // A full disk: the copy stops half-way, leaving a truncated file and its journal.
        FailedStep{"HistoryCopyOnAFullDisk", "sqlite3",
                   "case \"$2\" in \"VACUUM INTO \"*)\n"
                   "target=$(printf '%s' \"$2\" | sed \"s/^VACUUM INTO '\\(.*\\)'$/\\1/\")\n"
                   "head -c 4096 /dev/zero > \"$target\"; : > \"$target-journal\"\n"
                   "echo 'Runtime error: database or disk is full (13)' >&2; exit 1;; esac\n"
                   "exec /usr/bin/sqlite3 \"$@\"\n"},
        // A copy that a failing disk spoiled: the check finds it, though sqlite3 itself succeeds.
        FailedStep{"CopyFailsItsIntegrityCheck", "sqlite3",
                   "case \"$2\" in \"PRAGMA integrity_check\") echo '*** in database main ***'; "
                   "echo 'Page 7: btreeInitPage() returns error code 11'; exit 0;; esac\n"
                   "exec /usr/bin/sqlite3 \"$@\"\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A copy that would fill the disk makes the daemon's own writes fail: before copying, the block
// measures the free space of the backup's file system (the home's), and with less than the data
// directory's size and the daemon's margin it says both figures and copies nothing. Given exactly
// what it asked for, it backs up.
TEST_F(BackupRoadTest, LiveBackupCopiesOnlyWithTheFreeSpaceItNeeds) {
    const auto asked = temporary / "df.log";
    const auto copied = temporary / "sqlite3.log";
    auto freeSpace = [&](const std::string& mebibytes) {
        // As df prints it: the figure right-aligned under its heading.
        program("df", "echo \"$*\" >> '" + asked.string() + "'\nprintf '%5s\\n' Avail " + mebibytes + "\n");
    };
    program("sqlite3", "echo \"$*\" >> '" + copied.string() + "'\nexec /usr/bin/sqlite3 \"$@\"\n");
    freeSpace("20");
    auto refused = paste(block("Backup", 1));
    EXPECT_NE(refused.status, 0) << refused.output;
    const std::regex sentence("No backup: it needs ([0-9]+) MiB free on the file system of " + home.string() +
                              " \\(([0-9]+) MiB for the copy of " + data.string() +
                              " and 64 MiB left for velkin's own writes\\), and 20 MiB is free\n");
    std::smatch figures;
    ASSERT_TRUE(std::regex_match(refused.output, figures, sentence)) << refused.output;
    const auto needed = std::stoll(figures[1]);
    const auto history = static_cast<std::int64_t>(fs::file_size(data / "history.sqlite3"));
    EXPECT_GE(std::stoll(figures[2]) * 1'048'576, history);
    EXPECT_EQ(needed, std::stoll(figures[2]) + 64);
    EXPECT_EQ(leftInHome(), std::vector<std::string>{}) << refused.output;
    EXPECT_FALSE(fs::exists(copied)) << "sqlite3 ran before the space was checked";
    std::ifstream question(asked);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(question), {}), "--output=avail -B1M " + home.string() + "\n");

    freeSpace(std::to_string(needed));
    auto pasted = paste(block("Backup", 1));
    ASSERT_EQ(pasted.status, 0) << pasted.output;
    ASSERT_EQ(backups().size(), 1u) << pasted.output;
    EXPECT_EQ(quickCheck(backups().front() / "history.sqlite3"), "ok");
}

TEST_F(BackupRoadTest, LiveBackupHoldsTheHistoryAndEveryOtherFile) {
    auto pasted = paste(block("Backup", 1));
    ASSERT_EQ(pasted.status, 0) << pasted.output;
    auto made = backups();
    ASSERT_EQ(made.size(), 1u) << pasted.output;
    EXPECT_NE(pasted.output.find("Backed up to " + made.front().string()), std::string::npos) << pasted.output;
    EXPECT_EQ(fs::status(made.front()).permissions() & fs::perms::all, fs::perms::owner_all);
    // Every file of the data directory but the log, its index and the lock.
    auto namesIn = [](const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::erase_if(names, [](const std::string& name) {
            return name == "history.sqlite3-wal" || name == "history.sqlite3-shm" || name == "bouncer.lock";
        });
        std::ranges::sort(names);
        return names;
    };
    EXPECT_EQ(namesIn(made.front()), namesIn(data));
    EXPECT_TRUE(fs::exists(made.front() / "token"));
    EXPECT_EQ(quickCheck(made.front() / "history.sqlite3"), "ok");
    EXPECT_EQ(leftInHome(), std::vector<std::string>{made.front().filename().string()});
}

// Lines keep arriving (each a commit, as a busy channel's are) while the live backup runs on a
// history of tens of MB: the copy is taken in one read that those commits never restart, so the
// block ends while the writes go on, and its copy holds the whole history and passes both checks.
TEST_F(BackupRoadTest, LiveBackupEndsWhileTheDaemonKeepsWriting) {
    stop();
    ASSERT_TRUE(padHistory(data / "history.sqlite3", backupChannel, 40));
    ASSERT_GT(fs::file_size(data / "history.sqlite3"), 30'000'000u);
    start();
    const auto before = storedLines();

    // A steady rate of commits, about 200 a second; the ceiling only ends a stuck run.
    std::atomic<bool> pasting = true;
    std::atomic<int> writes = 0;
    std::atomic<int> failedWrites = 0;
    const auto ceiling = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::thread writer([&] {
        for (int change = 0; pasting && std::chrono::steady_clock::now() < ceiling; ++change) {
            auto saved = api->post("/v2/networks/settings",
                                   bj::object{{"networkId", backupNetwork}, {"nick", "busy" + std::to_string(change)}});
            (saved && saved->status == 200 ? writes : failedWrites)++;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // The copy has begun once a few commits went by, so they land while it reads.
    while (writes < 20 && failedWrites == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto pasted = paste(block("Backup", 1));
    const bool endedWhileWriting = std::chrono::steady_clock::now() < ceiling;
    const int writesDuringTheCopy = writes;
    pasting = false;
    writer.join();

    ASSERT_EQ(pasted.status, 0) << pasted.output;
    EXPECT_TRUE(endedWhileWriting) << "the backup ended only once the writes stopped";
    EXPECT_EQ(failedWrites, 0);
    EXPECT_GT(writesDuringTheCopy, 20);
    auto made = backups();
    ASSERT_EQ(made.size(), 1u) << pasted.output;
    EXPECT_NE(pasted.output.find("Backed up to " + made.front().string() +
                                 ": the history as it was at one moment (VACUUM INTO, integrity_check ok)"),
              std::string::npos)
        << pasted.output;
    EXPECT_EQ(copyIntegrityFailures(made.front() / "history.sqlite3"), "");
    stop();
    fs::remove_all(data);
    fs::copy(made.front(), data, fs::copy_options::recursive);
    start();
    EXPECT_EQ(storedLines(), before);
}

TEST_F(BackupRoadTest, RestoreAfterAKillBringsBackTheBackupsHistory) {
    auto backedUp = paste(block("Backup", 1));
    ASSERT_EQ(backedUp.status, 0) << backedUp.output;
    const auto token = readToken(data);

    // While the daemon runs the restore refuses and changes nothing.
    auto refused = paste(block("Restore", 0));
    EXPECT_NE(refused.status, 0) << refused.output;
    EXPECT_NE(refused.output.find("velkin still runs on " + data.string()), std::string::npos) << refused.output;
    EXPECT_TRUE(replaced().empty());
    EXPECT_EQ(storedLines(), backupLines);

    // After the backup the channel is cleared and the network's settings change: pages the
    // backup holds otherwise are in the log when the daemon is killed.
    auto preview = api->post("/v2/storage/preview", bj::object{{"conversationId", backupChannel}});
    ASSERT_TRUE(preview && preview->status == 200);
    auto applied = api->post("/v2/storage/apply", bj::object{{"previewId", preview->body.at("previewId")}});
    ASSERT_TRUE(applied && applied->status == 200) << (applied ? bj::serialize(applied->body) : "no reply");
    for (int change = 0; change < 20; ++change) {
        auto saved = api->post("/v2/networks/settings",
                               bj::object{{"networkId", backupNetwork}, {"nick", "after" + std::to_string(change)}});
        ASSERT_TRUE(saved && saved->status == 200) << (saved ? bj::serialize(saved->body) : "no reply");
    }
    EXPECT_EQ(storedLines(), 0);
    daemon->signal(SIGKILL);
    daemon->waitForExit();
    // Whether the kill left pages in the log depends on how far the store's thread had come
    // in copying it back: a commit of the killed run's own, left in the log as a kill leaves
    // it, makes sure the log holds what the backup does not.
    ASSERT_TRUE(commitLeftInTheLog(data / "history.sqlite3"));
    ASSERT_TRUE(fs::exists(data / "history.sqlite3-wal"));
    ASSERT_GT(fs::file_size(data / "history.sqlite3-wal"), 0u);

    auto restored = paste(block("Restore", 0));
    ASSERT_EQ(restored.status, 0) << restored.output;
    ASSERT_EQ(replaced().size(), 1u) << restored.output;
    EXPECT_TRUE(fs::exists(replaced().front() / "history.sqlite3-wal"));
    EXPECT_FALSE(fs::exists(data / "history.sqlite3-wal"));

    start();
    EXPECT_EQ(readToken(data), token);
    auto state = api->get("/v2/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200) << bj::serialize(state->body);
    EXPECT_EQ(storedLines(), backupLines);
    EXPECT_FALSE(holdsTable(data / "history.sqlite3", "left_by_the_kill")) << "the killed run's log was read";
    auto found = api->get("/v2/search?q=needle&limit=100");
    ASSERT_TRUE(found && found->status == 200) << (found ? bj::serialize(found->body) : "no reply");
    EXPECT_EQ(found->body.at("results").as_array().size(), static_cast<std::size_t>(backupLines / 1000));
    stop();
    EXPECT_EQ(quickCheck(data / "history.sqlite3"), "ok");
}

// The block stops the service only when it runs, copies only while no daemon holds the data
// directory, and starts only what it stopped: beside a daemon of `make run` it copies nothing and
// starts no service that would fail every 10 s and take the data directory once that daemon ends.
struct ColdBackupCase {
    const char* name;
    bool daemonHoldsTheData;  // a daemon the service manager does not know of (make run)
    bool serviceRuns;         // what `systemctl --user is-active velkin` says
    bool backedUp;
    const char* asked;  // systemctl's arguments, a line per call
};

void PrintTo(const ColdBackupCase& backup, std::ostream* out) { *out << backup.name; }

class ColdBackupTest : public BackupRoadTest, public ::testing::WithParamInterface<ColdBackupCase> {};

TEST_P(ColdBackupTest, StartsOnlyTheServiceItStopped) {
    if (!GetParam().daemonHoldsTheData) stop();
    // The service manager's part: is-active answers as systemctl does (3: not active), and each
    // call is recorded.
    program("systemctl", "echo \"$*\" >> '" + (temporary / "systemctl.log").string() +
                             "'\n"
                             "case \"$*\" in '--user is-active --quiet velkin') exit " +
                             (GetParam().serviceRuns ? "0" : "3") + ";; esac\n");
    auto pasted = paste(block("Backup", 0));
    EXPECT_EQ(pasted.status == 0, GetParam().backedUp) << pasted.output;
    std::ifstream log(temporary / "systemctl.log");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(log), {}), GetParam().asked);
    if (GetParam().backedUp) {
        auto made = backups();
        ASSERT_EQ(made.size(), 1u) << pasted.output;
        EXPECT_NE(pasted.output.find("Backed up to " + made.front().string()), std::string::npos) << pasted.output;
        EXPECT_EQ(quickCheck(made.front() / "history.sqlite3"), "ok");
        EXPECT_TRUE(fs::exists(made.front() / "token"));
    } else {
        EXPECT_EQ(pasted.output, "No backup: velkin still runs on " + data.string() +
                                     " (started with make run? Ctrl-C it, then paste this again), or a file could "
                                     "not be copied\n");
        EXPECT_EQ(leftInHome(), std::vector<std::string>{}) << pasted.output;
        // The daemon that holds the data is left as it was, still answering.
        EXPECT_EQ(storedLines(), backupLines);
    }
    EXPECT_EQ(pasted.output.find("The service runs again") != std::string::npos, GetParam().serviceRuns)
        << pasted.output;
}

INSTANTIATE_TEST_SUITE_P(
    Daemons, ColdBackupTest,
    ::testing::Values(
        // make run holds the data, no service runs: nothing is stopped, copied or started.
        ColdBackupCase{"BesideMakeRun", true, false, false, "--user show-environment\n--user is-active --quiet velkin\n"},
        // The service held it and stopped: the copy is made and the service started again.
        ColdBackupCase{"OfTheService", false, true, true,
                       "--user show-environment\n--user is-active --quiet velkin\n--user stop velkin\n"
                       "--user start velkin\n"},
        // No daemon at all: the copy is made and nothing is started.
        ColdBackupCase{"WithNoDaemon", false, false, true, "--user show-environment\n--user is-active --quiet velkin\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A restore given a backup in BACKUP restores that one, though a newer one is there, and says
// which; without it, the newest.
TEST_F(BackupRoadTest, RestoreTakesTheBackupItIsGiven) {
    auto first = paste(block("Backup", 1));
    ASSERT_EQ(first.status, 0) << first.output;
    ASSERT_EQ(backups().size(), 1u);
    // Named as older than any made now, without waiting for the clock's next second.
    const auto older = home / "velkin-backup-2020-01-01-000000";
    fs::rename(backups().front(), older);

    auto preview = api->post("/v2/storage/preview", bj::object{{"conversationId", backupChannel}});
    ASSERT_TRUE(preview && preview->status == 200);
    auto applied = api->post("/v2/storage/apply", bj::object{{"previewId", preview->body.at("previewId")}});
    ASSERT_TRUE(applied && applied->status == 200);
    ASSERT_EQ(storedLines(), 0);
    auto second = paste(block("Backup", 1));
    ASSERT_EQ(second.status, 0) << second.output;
    fs::path newer;
    for (const auto& made : backups())
        if (made != older) newer = made;
    ASSERT_FALSE(newer.empty()) << second.output;
    stop();

    auto restore = [&](const std::vector<std::string>& environment) {
        const char* path = std::getenv("PATH");
        std::vector<std::string> pasted{"HOME=" + home.string(), std::string("PATH=") + (path ? path : "")};
        pasted.insert(pasted.end(), environment.begin(), environment.end());
        return velkin::testing::paste(block("Restore", 0), temporary.path(), pasted);
    };
    auto chosen = restore({"BACKUP=" + older.string()});
    ASSERT_EQ(chosen.status, 0) << chosen.output;
    EXPECT_NE(chosen.output.find("Restored " + older.string() + " into " + data.string()), std::string::npos)
        << chosen.output;
    start();
    EXPECT_EQ(storedLines(), backupLines);
    stop();

    auto newest = restore({});
    ASSERT_EQ(newest.status, 0) << newest.output;
    EXPECT_NE(newest.output.find("Restored " + newer.string() + " into " + data.string()), std::string::npos)
        << newest.output;
    start();
    EXPECT_EQ(storedLines(), 0);
    stop();

    // One that is not a backup is refused by name, and nothing is moved.
    const auto moved = replaced().size();
    auto wrong = restore({"BACKUP=" + (home / "velkin-backup-typo").string()});
    EXPECT_NE(wrong.status, 0) << wrong.output;
    EXPECT_EQ(wrong.output,
              "No backup to restore: " + (home / "velkin-backup-typo").string() + " holds no history.sqlite3\n");
    EXPECT_EQ(replaced().size(), moved);
}

// Backups and restores within one second, which the test makes sure of by giving every block the
// same second: each backup takes the next free name after the second's own, the last by name
// (`-10` after `-9`) is the newest a restore takes, and each restore moves the data directory
// aside to a folder of its own.
TEST_F(BackupRoadTest, BackupsAndRestoresWithinOneSecondEachGetANameOfTheirOwn) {
    program("date", "echo 2026-12-18-012017\n");
    const auto named = [&](const std::string& suffix) { return home / ("velkin-backup-2026-12-18-012017" + suffix); };
    for (const auto* suffix : {"", "-2"}) {
        auto live = paste(block("Backup", 1));
        ASSERT_EQ(live.status, 0) << live.output;
        EXPECT_NE(live.output.find("Backed up to " + named(suffix).string() + ": "), std::string::npos) << live.output;
    }
    // Backups up to -9 of that second are there already; the copy with the daemon stopped comes
    // next.
    for (int number = 3; number <= 9; ++number)
        fs::copy(named(""), named("-" + std::to_string(number)), fs::copy_options::recursive);
    stop();
    program("systemctl", "exit 3\n");
    auto cold = paste(block("Backup", 0));
    ASSERT_EQ(cold.status, 0) << cold.output;
    EXPECT_EQ(cold.output, "Backed up to " + named("-10").string() + "\n");
    EXPECT_EQ(backups().size(), 10u);

    auto newest = paste(block("Restore", 0));
    ASSERT_EQ(newest.status, 0) << newest.output;
    EXPECT_NE(newest.output.find("Restored " + named("-10").string() + " into " + data.string()), std::string::npos)
        << newest.output;
    auto chosen = paste(block("Restore", 0), {"BACKUP=" + named("").string()});
    ASSERT_EQ(chosen.status, 0) << chosen.output;
    EXPECT_NE(chosen.output.find("Restored " + named("").string() + " into " + data.string()), std::string::npos)
        << chosen.output;
    const auto aside = replaced();
    ASSERT_EQ(aside.size(), 2u) << chosen.output;
    for (const auto& folder : aside) {
        EXPECT_TRUE(folder.filename().string().starts_with("velkin.replaced-2026-12-18-012017.")) << folder;
        EXPECT_TRUE(fs::exists(folder / "history.sqlite3")) << folder;
    }
    start();
    EXPECT_EQ(storedLines(), backupLines);
}

}  // namespace
