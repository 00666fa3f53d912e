#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/store/SQLite.h"
#include "core/store/WALWriteBuffer.h"
#include "store/StoreTestSupport.h"

namespace velkin::store {
namespace {

using testing::RawDatabase;
using testing::TemporaryFolder;

class WALWriteBufferTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        auto opened = Database::open(folder.file("wal.sqlite3"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(opened) << opened.error().description;
        db = std::move(*opened);
        const std::string setup = std::string("PRAGMA journal_mode = WAL; PRAGMA synchronous = ") + GetParam() +
                                  "; CREATE TABLE t (x BLOB);";
        ASSERT_TRUE(db.execute(setup.c_str()));
        // Every test here is about the gathering VFS: make sure the connection went through it.
        sqlite3_vfs* used = nullptr;
        ASSERT_EQ(sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_VFS_POINTER, &used), SQLITE_OK);
        ASSERT_NE(used, nullptr);
        ASSERT_STREQ(used->zName, walWriteBufferVFS());
    }

    // What a power cut would leave if the OS kept what it was given: the database and its
    // WAL as they are in the file system now, without the shared index, opened elsewhere.
    std::string copyAsCrashLeftIt() {
        const auto copy = folder.file("copy.sqlite3");
        std::filesystem::copy_file(folder.file("wal.sqlite3"), copy);
        std::filesystem::copy_file(folder.file("wal.sqlite3-wal"), copy + "-wal");
        return copy;
    }

    // Recovers what a crash would leave: it must hold `expected` for `query`, and be intact.
    void expectRecovered(const std::string& query, const std::vector<std::vector<std::string>>& expected) {
        RawDatabase recovered(copyAsCrashLeftIt());
        EXPECT_EQ(recovered.rows(query), expected);
        EXPECT_EQ(recovered.rows("PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
    }

    TemporaryFolder folder;
    Database db;
};

TEST_P(WALWriteBufferTest, CommittedRowsAreInTheFileBeforeTheCommitReturns) {
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (x'01'); INSERT INTO t VALUES (randomblob(5000));"));
    // Another connection reads the frames through the file while the writer stays open.
    RawDatabase reader(folder.file("wal.sqlite3"));
    EXPECT_EQ(reader.rows("SELECT count(*) FROM t"), (std::vector<std::vector<std::string>>{{"2"}}));

    expectRecovered("SELECT count(*), sum(length(x)) FROM t", {{"2", "5001"}});
}

// A transaction larger than the page cache spills frames before its commit, writes some
// pages again at their earlier frames and rereads them; far more than one write's worth.
TEST_P(WALWriteBufferTest, TransactionsLargerThanTheCacheCommitWhole) {
    ASSERT_TRUE(db.execute("PRAGMA cache_size = 10"));
    ASSERT_TRUE(db.execute("BEGIN; "
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                           "INSERT INTO t SELECT randomblob(600) FROM n; "
                           "UPDATE t SET x = zeroblob(500) WHERE rowid % 7 = 0; "
                           "COMMIT;"));
    expectRecovered("SELECT count(*), sum(length(x) = 500) FROM t", {{"3000", "428"}});
}

TEST_P(WALWriteBufferTest, RolledBackFramesNeverBecomeRows) {
    ASSERT_TRUE(db.execute("PRAGMA cache_size = 10; INSERT INTO t VALUES (x'01');"));
    ASSERT_TRUE(db.execute("BEGIN; "
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                           "INSERT INTO t SELECT randomblob(600) FROM n; "
                           "ROLLBACK;"));
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (x'02')"));
    expectRecovered("SELECT hex(x) FROM t ORDER BY rowid", {{"01"}, {"02"}});
}

// The process may write no file beyond the given size while this lives; a write past it
// fails (SIGXFSZ ignored) as a full disk would.
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uintmax_t bytes) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &previousAction);
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit limited = saved;
        limited.rlim_cur = bytes;
        active = setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved);
        sigaction(SIGXFSZ, &previousAction, nullptr);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;

    bool active = false;

private:
    rlimit saved{};
    struct sigaction previousAction {};
};

// Room for a little more than the largest of the database's files: the frames of a large
// row go past it.
std::uintmax_t justPastTheFiles(TemporaryFolder& folder) {
    return std::max({std::filesystem::file_size(folder.file("wal.sqlite3")),
                     std::filesystem::file_size(folder.file("wal.sqlite3-wal")),
                     std::filesystem::file_size(folder.file("wal.sqlite3-shm"))}) +
           8192;
}

// Gathered frames are written late; when the file refuses them the transaction they belong
// to must fail, not the write be forgotten, and once the file takes writes again the next
// transaction commits.
TEST_P(WALWriteBufferTest, FramesTheFileRefusesFailTheirTransaction) {
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (x'01')"));
    // One blob whose frames all fit in one gathering, and one that overflows it.
    for (const char* insert :
         {"INSERT INTO t VALUES (randomblob(60000))", "INSERT INTO t VALUES (randomblob(300000))"}) {
        SCOPED_TRACE(insert);
        FileSizeLimit limit(justPastTheFiles(folder));
        ASSERT_TRUE(limit.active);
        EXPECT_FALSE(db.execute(insert));
        // What is committed stays readable meanwhile, from the file: the refused frames
        // lie beyond it.
        EXPECT_TRUE(db.execute("PRAGMA shrink_memory"));
        auto count = db.prepare("SELECT count(*) FROM t");
        ASSERT_TRUE(count);
        EXPECT_TRUE(count->step().value_or(false));
        EXPECT_EQ(count->columnInt64(0), 1);
    }
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (x'02')"));
    expectRecovered("SELECT hex(x) FROM t ORDER BY rowid", {{"01"}, {"02"}});
}

// SQLite rolls back a commit the file refused and counts its frames as never written. They
// must stay unwritten once the file takes writes again: in the file, whole and with their
// commit frame, they are a transaction that recovery replays.
TEST_P(WALWriteBufferTest, RefusedCommitsStayRolledBack) {
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (x'01')"));
    {
        FileSizeLimit limit(justPastTheFiles(folder));
        ASSERT_TRUE(limit.active);
        EXPECT_FALSE(db.execute("INSERT INTO t VALUES (randomblob(60000))"));
    }
    // Another connection keeps the writer's close from checkpointing the WAL away.
    RawDatabase other(folder.file("wal.sqlite3"));
    ASSERT_EQ(other.rows("SELECT count(*) FROM t"), (std::vector<std::vector<std::string>>{{"1"}}));
    db.close();
    expectRecovered("SELECT length(x) FROM t ORDER BY rowid", {{"1"}});
}

// With FULL the sync makes the frames reach the file; with NORMAL and OFF nothing syncs at
// a commit, and other connections still read the committed frames from the file.
INSTANTIATE_TEST_SUITE_P(Synchronous, WALWriteBufferTest, ::testing::Values("FULL", "NORMAL", "OFF"));

}  // namespace
}  // namespace velkin::store
