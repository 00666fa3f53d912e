/*
 * Opens RuntimeSecurity on real directories and reads the outcome back from the file system:
 * permission bits, file contents, and the status or description of a refusal. The tests share a
 * fixture whose data path does not exist until a test or open() creates it. A successful open()
 * yields a guard that holds the directory's lock until it is destroyed, so the inner scopes and
 * unnamed temporaries below decide when the next open() can succeed. A parameterised suite runs
 * the same fixture over several token contents.
 */
#include "core/runtime/RuntimeSecurity.h"

#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/platform/Crypto.h"
#include "support/TempDirectory.h"

namespace fs = std::filesystem;
using velkin::runtime::RuntimeSecurity;
using TemporaryDirectory = velkin::testing::TempDirectory;

namespace {

const std::string securityOwnedSentence =
    "A bouncer already owns this data directory. Reuse it instead of starting another.";
const std::string validToken = velkin::platform::base64Encode(std::string(32, 'k'));

// lstat reports on a link itself, not on its target. The mask drops the file type and keeps the
// permission bits along with setuid, setgid and sticky, so a stray one of those fails the
// comparison too.
unsigned modeOf(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

std::string contentOf(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// The unnamed stream is closed at the end of the statement, so the content is on file before the
// next step. An existing file is truncated but keeps its mode.
void write(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

class RuntimeSecurityTest : public ::testing::Test {
protected:
    TemporaryDirectory temporary;
    // Initialised from temporary, which therefore has to be declared first.
    fs::path data = temporary.path() / "nested" / "data";
};

TEST_F(RuntimeSecurityTest, CreatesPrivateDirectoryLockAndToken) {
    // A roundabout spelling of the same path; the guard must report the plain one. The count of
    // entries at the end also shows that no "x" was created on the way.
    auto security = RuntimeSecurity::open(data / "." / "x" / "..");
    ASSERT_TRUE(security) << security.error().description;
    EXPECT_EQ(security->directory(), data);
    EXPECT_EQ(modeOf(data), 0700u);
    EXPECT_EQ(modeOf(data / "bouncer.lock"), 0600u);
    EXPECT_EQ(modeOf(data / "token"), 0600u);
    auto token = contentOf(data / "token");
    ASSERT_EQ(token.size(), 45u);
    EXPECT_EQ(token.back(), '\n');
    EXPECT_EQ(security->token(), token.substr(0, 44));
    EXPECT_EQ(velkin::platform::base64Decode(security->token())->size(), 32u);
    // The temporary file of the atomic write is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 2);
}

TEST_F(RuntimeSecurityTest, SecondGuardIsRefusedUntilTheFirstIsReleased) {
    {
        auto first = RuntimeSecurity::open(data);
        ASSERT_TRUE(first);
        // Both guards belong to this one process, so the lock has to exclude a second open()
        // within a process as well.
        auto second = RuntimeSecurity::open(data);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().status, 409);
        EXPECT_EQ(second.error().description, securityOwnedSentence);
        // A moved guard still holds the lock.
        RuntimeSecurity moved = std::move(*first);
        EXPECT_FALSE(RuntimeSecurity::open(data));
    }
    auto again = RuntimeSecurity::open(data);
    EXPECT_TRUE(again);
    EXPECT_TRUE(fs::exists(data / "bouncer.lock"));  // the lock file stays
}

TEST_F(RuntimeSecurityTest, TokenIsReusedAcrossRestarts) {
    std::string first;
    {
        auto security = RuntimeSecurity::open(data);
        ASSERT_TRUE(security);
        first = security->token();
    }
    auto security = RuntimeSecurity::open(data);
    ASSERT_TRUE(security);
    EXPECT_EQ(security->token(), first);
}

TEST_F(RuntimeSecurityTest, TightensAnExistingLooseDirectory) {
    fs::create_directories(data);
    ::chmod(data.c_str(), 0755);
    ASSERT_TRUE(RuntimeSecurity::open(data));
    EXPECT_EQ(modeOf(data), 0700u);
}

TEST_F(RuntimeSecurityTest, RefusesASymbolicLinkAsTheDirectory) {
    fs::create_directories(data);
    // The target is the user's own real directory, so the link alone is the ground for the
    // refusal.
    fs::create_directory_symlink(data, temporary.path() / "link");
    auto security = RuntimeSecurity::open(temporary.path() / "link");
    ASSERT_FALSE(security);
    EXPECT_EQ(security.error().description, "Data directory must be a real directory owned by the current user.");
}

TEST_F(RuntimeSecurityTest, RefusesALockFileThatIsALink) {
    fs::create_directories(data);
    write(temporary.path() / "elsewhere", "");
    fs::create_symlink(temporary.path() / "elsewhere", data / "bouncer.lock");
    auto security = RuntimeSecurity::open(data);
    ASSERT_FALSE(security);
    EXPECT_EQ(security.error().description, "Cannot open the bouncer process lock.");
}

// One content of the token file and whether open() takes it. The name becomes part of the test's
// name, so it may hold only letters, digits and underscores.
struct TokenCase {
    const char* name;
    std::string content;
    bool accepted;
};

class RuntimeSecurityTokenTest : public RuntimeSecurityTest, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(RuntimeSecurityTokenTest, ReadsOrRefusesAnExistingTokenWithoutRewritingIt) {
    fs::create_directories(data);
    write(data / "token", GetParam().content);
    ::chmod((data / "token").c_str(), 0644);
    auto security = RuntimeSecurity::open(data);
    if (GetParam().accepted) {
        ASSERT_TRUE(security) << security.error().description;
        EXPECT_EQ(security->token(), validToken);
        // The mode is tightened from 0644 even though the content, white space included, stays as
        // it was.
        EXPECT_EQ(modeOf(data / "token"), 0600u);
    } else {
        ASSERT_FALSE(security);
        EXPECT_EQ(security.error().status, 500);
        EXPECT_EQ(security.error().description, "Existing token is invalid; refusing to replace it silently.");
        // A refused start leaves the directory free for the next one.
        write(data / "token", validToken);
        EXPECT_TRUE(RuntimeSecurity::open(data));
        write(data / "token", GetParam().content);
    }
    EXPECT_EQ(contentOf(data / "token"), GetParam().content);
}

// Keys of 31, 32 and 33 bytes all encode to 44 characters, so a check of the text's length would
// not tell them apart; the decoded size does. The foreign character replaces the one at index 20
// and keeps the length. Cutting to 43 characters drops just the closing "=", as 32 bytes leave one
// character of padding.
INSTANTIATE_TEST_SUITE_P(
    Tokens, RuntimeSecurityTokenTest,
    ::testing::Values(TokenCase{"Valid", validToken, true},
                    TokenCase{"SurroundingWhiteSpace", "\n  " + validToken + " \n\n", true},
                    TokenCase{"Key31Bytes", velkin::platform::base64Encode(std::string(31, 'k')) + "\n", false},
                    TokenCase{"Key33Bytes", velkin::platform::base64Encode(std::string(33, 'k')) + "\n", false},
                    TokenCase{"ForeignCharacter", validToken.substr(0, 20) + "*" + validToken.substr(21) + "\n", false},
                    TokenCase{"Truncated", validToken.substr(0, 43) + "\n", false}, TokenCase{"Empty", "", false}),
    [](const auto& info) { return info.param.name; });

TEST_F(RuntimeSecurityTest, RefusesATokenThatIsALink) {
    fs::create_directories(data);
    // The content is a valid token, so only the link can cause the refusal.
    write(temporary.path() / "real-token", validToken + "\n");
    fs::create_symlink(temporary.path() / "real-token", data / "token");
    auto security = RuntimeSecurity::open(data);
    ASSERT_FALSE(security);
    EXPECT_EQ(security.error().description, "Token must be a regular file owned by the current user.");
    EXPECT_TRUE(RuntimeSecurity::open(temporary.path() / "other"));  // the refused guard let go of nothing else
}

TEST_F(RuntimeSecurityTest, TightensOnlyExistingHistoryFiles) {
    fs::create_directories(data);
    write(data / "history.sqlite3", "db");
    write(data / "history.sqlite3-shm", "shm");
    ::chmod((data / "history.sqlite3").c_str(), 0644);
    ::chmod((data / "history.sqlite3-shm").c_str(), 0666);
    ASSERT_TRUE(RuntimeSecurity::open(data));
    EXPECT_EQ(modeOf(data / "history.sqlite3"), 0600u);
    EXPECT_EQ(modeOf(data / "history.sqlite3-shm"), 0600u);
    EXPECT_FALSE(fs::exists(data / "history.sqlite3-wal"));
}

TEST_F(RuntimeSecurityTest, RefusesHistoryFilesThatAreNoRegularFiles) {
    const std::string sentence = "History storage must use regular files owned by the current user.";
    // Creates the data directory too, with a directory standing where the file would be.
    fs::create_directories(data / "history.sqlite3-wal");
    auto directory = RuntimeSecurity::open(data);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().description, sentence);

    fs::remove(data / "history.sqlite3-wal");
    write(temporary.path() / "target", "x");
    fs::create_symlink(temporary.path() / "target", data / "history.sqlite3-wal");
    auto link = RuntimeSecurity::open(data);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().description, sentence);

    // A dangling link would let the store create its file wherever the link points.
    fs::remove(data / "history.sqlite3-wal");
    fs::create_symlink(temporary.path() / "missing", data / "history.sqlite3-wal");
    auto dangling = RuntimeSecurity::open(data);
    ASSERT_FALSE(dangling);
    EXPECT_EQ(dangling.error().description, sentence);
    EXPECT_FALSE(fs::exists(temporary.path() / "missing"));

    // Every refusal released the lock.
    fs::remove(data / "history.sqlite3-wal");
    // One successful open() is enough to show it for all three refusals, since a lock still held
    // by one of them would fail it.
    EXPECT_TRUE(RuntimeSecurity::open(data));
}

}  // namespace
