/*
 * Tests LocalNetworkRegistry from the bottom up: first its static read and write on private files,
 * then the registry of paired devices kept in local-network.json. The usual path issues an
 * invitation, pairs a device with the invitation's secret, and then authenticates, renames or
 * revokes that device. Clock readings are passed in as arguments, so expiry is tested without
 * waiting. A replaceable StateFileSystem lets a directory sync fail on demand, and opening the
 * same directory again plays the part of a restart.
 */
#include "core/access/LocalNetworkRegistry.h"

#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/platform/Crypto.h"
#include "support/TempDirectory.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velkin::access::LocalNetworkRegistry;
using velkin::access::StateFileSystem;
using velkin::platform::base64Encode;
using velkin::platform::MonoTime;
using velkin::platform::WallTime;

void writeRegistryFile(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string readRegistryFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Success becomes an empty string, so comparing with an expected sentence also fails cleanly when
// no error occurred.
std::string sentence(const velkin::Status& status) { return status ? "" : status.error().description; }

// MARK: private files

TEST(LocalNetworkRegistryFilesTest, ReadsOnlyPrivateRegularFilesWithinTheLimit) {
    velkin::testing::TempDirectory directory;
    auto path = directory / "state.json";

    // The result has two layers: the outer one tells whether reading was allowed, the inner one
    // whether a file exists. A missing file is therefore a success holding nothing.
    auto missing = LocalNetworkRegistry::read(path);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);

    writeRegistryFile(path, "");
    auto empty = LocalNetworkRegistry::read(path);
    // An existing empty file is a success holding an empty string, which keeps it distinct from a
    // missing one.
    ASSERT_TRUE(empty && *empty);
    EXPECT_EQ(**empty, "");

    // A readable file has its mode repaired.
    writeRegistryFile(path, std::string(LocalNetworkRegistry::maximumFileBytes, 'x'));
    ::chmod(path.c_str(), 0644);
    auto full = LocalNetworkRegistry::read(path);
    ASSERT_TRUE(full && *full);
    // The limit is inclusive: exactly maximumFileBytes is returned whole, and one byte more is
    // refused below.
    EXPECT_EQ((*full)->size(), LocalNetworkRegistry::maximumFileBytes);
    struct stat info {};
    ::stat(path.c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Rewriting keeps the mode repaired above, so size is the one thing left to object to. The
    // limit shares its sentence with the file type check.
    writeRegistryFile(path, std::string(LocalNetworkRegistry::maximumFileBytes + 1, 'x'));
    auto over = LocalNetworkRegistry::read(path);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().description, "Device registry must be a regular file owned by the current user.");

    // A link is refused even when it points at a good file of ours.
    writeRegistryFile(directory / "target.json", "{}");
    fs::create_symlink(directory / "target.json", directory / "link.json");
    // The sentence differs from the one for an oversized file because a link already fails at the
    // open, before the file's properties are judged.
    auto link = LocalNetworkRegistry::read(directory / "link.json");
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().description, "Could not securely open the device registry.");

    // A FIFO neither stalls the open nor passes as a file.
    ASSERT_EQ(::mkfifo((directory / "fifo").c_str(), 0600), 0);
    // Nothing opens this FIFO for writing, so an ordinary blocking open for reading would hang the
    // test rather than fail it.
    auto fifo = LocalNetworkRegistry::read(directory / "fifo");
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().description, "Device registry must be a regular file owned by the current user.");
}

TEST(LocalNetworkRegistryFilesTest, WriteReplacesTheWholeFileAndLeavesNoTemporary) {
    velkin::testing::TempDirectory directory;
    auto path = directory / "state.json";
    writeRegistryFile(path, "old");
    ASSERT_TRUE(LocalNetworkRegistry::write("new content", path));
    EXPECT_EQ(readRegistryFile(path), "new content");
    struct stat info {};
    ::stat(path.c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A temporary left behind would show up here as a second entry.
    EXPECT_EQ(std::distance(fs::directory_iterator(directory.path()), fs::directory_iterator()), 1);

    auto noDirectory = LocalNetworkRegistry::write("x", directory / "missing" / "state.json");
    ASSERT_FALSE(noDirectory);
    // The error is a variant, and std::get throws if it holds the durability alternative. The
    // check therefore also pins the kind: nothing was replaced, so this is an ordinary API error.
    EXPECT_EQ(std::get<velkin::APIError>(noDirectory.error()).description,
              "Could not open the private device registry directory.");
}

TEST(LocalNetworkRegistryFilesTest, FailedDirectorySyncIsReportedApartWithTheNewContentInPlace) {
    velkin::testing::TempDirectory directory;
    auto path = directory / "state.json";
    writeRegistryFile(path, "old");
    // Naming one member leaves the others at their defaults, so just the directory sync fails.
    StateFileSystem failing{.syncDirectory = [](int) { return -1; }};
    auto written = LocalNetworkRegistry::write("new", path, failing);
    ASSERT_FALSE(written);
    // A caller has to tell this case from a failed write, because the new content is already what
    // a reader sees and what is in doubt is whether it would survive a crash.
    EXPECT_TRUE(std::holds_alternative<LocalNetworkRegistry::DurabilityError>(written.error()));
    EXPECT_EQ(readRegistryFile(path), "new");
}

// MARK: registry

std::string token(char fill) { return base64Encode(std::string(32, fill)); }

// The secret comes first, so Pairing{secret} fills it in and leaves a complete, valid request. The
// default id is upper case on purpose, since the registry answers with the lower-case form. Tokens
// and secrets are base64 of exactly 32 bytes.
struct Pairing {
    std::string secret;
    std::string id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    std::string name = "Phone";
    std::string deviceToken = token('t');

    LocalNetworkRegistry::PairRequest request() const { return {secret, id, name, deviceToken}; }
};

class LocalNetworkRegistryTest : public ::testing::Test {
protected:
    // Calling this a second time on the same directory simulates a restart, as the new registry
    // knows only what the file holds. Tests that need a failing disk pass their own
    // StateFileSystem.
    LocalNetworkRegistry open(StateFileSystem files = StateFileSystem::system()) {
        auto registry = LocalNetworkRegistry::open(directory.path(), std::move(files));
        EXPECT_TRUE(registry) << registry.error().description;
        return std::move(*registry);
    }

    // Two clocks go in: the monotonic `at` decides whether the invitation has expired, while the
    // wall time supplies createdAt. By default `at` equals the instant at which the tests issue
    // their invitations.
    velkin::Result<std::string> pair(LocalNetworkRegistry& registry, Pairing pairing, MonoTime at = MonoTime{}) {
        return registry.pair(pairing.request(), at, wall);
    }

    velkin::testing::TempDirectory directory;
    // 20,800 days after the epoch, which the registry renders as 2026-12-13T00:00:00.000Z.
    WallTime wall = WallTime{} + std::chrono::hours(24 * 20'800);
};

TEST_F(LocalNetworkRegistryTest, MissingFileIsAnUnconfiguredEmptyRegistryAndWritesNothing) {
    auto registry = open();
    EXPECT_FALSE(registry.configured());
    EXPECT_FALSE(registry.saved().enabled);
    EXPECT_TRUE(registry.devices().empty());
    // Opening must not create the file, or the next start would find a configured registry that
    // nobody set up.
    EXPECT_FALSE(fs::exists(directory / "local-network.json"));
}

TEST_F(LocalNetworkRegistryTest, PairsStoresDigestsOnlyAndAuthenticatesTheToken) {
    auto registry = open();
    Pairing pairing{registry.issueInvitation(MonoTime{}).secret};
    // One second before the invitation's 300 seconds are over.
    auto id = pair(registry, pairing, MonoTime{} + 299s);
    ASSERT_TRUE(id) << id.error().description;
    EXPECT_EQ(*id, "0f8fad5b-d9cb-469f-a165-70867728950e");
    // A successful pairing uses up the invitation.
    EXPECT_FALSE(registry.invitation());
    EXPECT_EQ(registry.authenticate(pairing.deviceToken), *id);
    // The token is compared as sent: a leading space is not trimmed away.
    EXPECT_FALSE(registry.authenticate(" " + pairing.deviceToken));
    EXPECT_FALSE(registry.authenticate(token('u')));

    auto file = readRegistryFile(directory / "local-network.json");
    // Neither the token nor the secret may appear in the file, so reading it does not yield a
    // credential that a device could present.
    EXPECT_EQ(file.find(pairing.deviceToken), std::string::npos);
    EXPECT_EQ(file.find(pairing.secret), std::string::npos);

    // The file reads back as the same devices.
    auto reopened = open();
    EXPECT_TRUE(reopened.configured());
    // Compares the reloaded devices with those in memory, which shows that the details survive
    // being written and parsed.
    EXPECT_EQ(reopened.devices(), registry.devices());
    EXPECT_EQ(reopened.devices().front().createdAt, "2026-12-13T00:00:00.000Z");
}

TEST_F(LocalNetworkRegistryTest, PairingChecksRunInOrderAndRefusalsKeepTheInvitation) {
    auto registry = open();
    auto secret = registry.issueInvitation(MonoTime{}).secret;
    struct Case {
        std::string name;
        Pairing pairing;
        int status;
        std::string sentence;
    };
    const std::string shape = "Pairing requires a device UUID and 32-byte secret and token.";
    const std::string used =
        "This invitation has expired or has already been used. Create a new invitation on the computer.";
    // A valid request that the cases copy and then spoil. Its secret stays usable because refusals
    // leave the invitation alone, and the last line of the test depends on that.
    Pairing good{secret};
    // The bad id comes with a wrong secret as well, and the 400 shows that the shape is checked
    // before the secret. Lengths of 31 and 33 bytes bracket the required 32. The wrong secret is
    // well formed, so it gets past the shape check and earns the 403.
    std::vector<Case> cases = {
        {"bad id", [&] { auto p = good; p.id = "phone"; p.secret = "x"; return p; }(), 400, shape},
        {"short secret", [&] { auto p = good; p.secret = base64Encode(std::string(31, 's')); return p; }(), 400, shape},
        {"long token", [&] { auto p = good; p.deviceToken = base64Encode(std::string(33, 't')); return p; }(), 400, shape},
        {"blank name", [&] { auto p = good; p.name = "   "; return p; }(), 400,
         "Device name must contain 1–80 characters without control characters."},
        {"wrong secret", [&] { auto p = good; p.secret = token('w'); return p; }(), 403, used},
    };
    for (const auto& c : cases) {
        auto result = pair(registry, c.pairing);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().status, c.status) << c.name;
        EXPECT_EQ(result.error().description, c.sentence) << c.name;
        EXPECT_TRUE(registry.invitation()) << c.name;
    }
    // Expiry is exact: the moment it falls due is already too late.
    auto expired = pair(registry, good, MonoTime{} + 300s);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().description, used);
    // Time is whatever the caller passes, so the test can step back from 300 to 299 seconds.
    // Success here also shows that the attempt at 300 seconds did not discard the invitation.
    EXPECT_TRUE(pair(registry, good, MonoTime{} + 299s));
}

TEST_F(LocalNetworkRegistryTest, RepeatAnswersWithoutAnInvitationAndRepairingReplacesTheRecord) {
    auto registry = open();
    Pairing first{registry.issueInvitation(MonoTime{}).secret};
    ASSERT_TRUE(pair(registry, first));
    // Pairing a second device uses up the second invitation, so none is open when the first
    // request is repeated. The repeat can succeed only through what the registry stored.
    Pairing other{registry.issueInvitation(MonoTime{}).secret, "1b4e28ba-2fa1-11d2-883f-0016cb7b4d5a", "Tablet", token('o')};
    ASSERT_TRUE(pair(registry, other));

    // The repeat of the first request: its invitation is gone, its name is ignored.
    auto repeat = first;
    repeat.name = "Renamed";
    ASSERT_TRUE(pair(registry, repeat));
    EXPECT_EQ(registry.devices().front().name, "Phone");

    // Another device's token is refused, and the invitation stays.
    Pairing thief{registry.issueInvitation(MonoTime{}).secret, "2b4e28ba-2fa1-11d2-883f-0016cb7b4d5a", "X", token('o')};
    auto taken = pair(registry, thief);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().description, "Generate a new device token before pairing.");
    EXPECT_TRUE(registry.invitation());

    // The same id with a newer invitation is a new pairing: the record moves to the end.
    auto again = first;
    again.secret = thief.secret;
    again.name = "Phone 2";
    ASSERT_TRUE(pair(registry, again));
    // Still two records: the phone's old one was replaced, leaving the tablet in front.
    ASSERT_EQ(registry.devices().size(), 2u);
    EXPECT_EQ(registry.devices().back().name, "Phone 2");
}

TEST_F(LocalNetworkRegistryTest, OnlyTheNewestInvitationPairs) {
    auto registry = open();
    auto older = registry.issueInvitation(MonoTime{}).secret;
    auto newer = registry.issueInvitation(MonoTime{}).secret;
    // Issuing the newer invitation invalidated the older one, although both were issued at the
    // same instant. The failed attempt does not harm the newer one, which pairs on the next line.
    EXPECT_FALSE(pair(registry, Pairing{older}));
    EXPECT_TRUE(pair(registry, Pairing{newer}));
    // Used up: a second device with the same secret is refused.
    EXPECT_FALSE(pair(registry, Pairing{newer, "1b4e28ba-2fa1-11d2-883f-0016cb7b4d5a", "B", token('b')}));
}

// Makes a record that satisfies the file's rules. The prefix has 24 characters and the padded
// index 12, so with the terminator the id fills the 37-byte buffer exactly; index 5 ends in
// 000000000005. Hashing the index gives 32-byte digests that differ from one record to the next.
LocalNetworkRegistry::Device storedDevice(int index) {
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", index);
    auto digest = base64Encode(velkin::platform::sha256(std::to_string(index)));
    return {{id, "Device", "2026-01-01T00:00:00.000Z"}, digest, digest};
}

TEST_F(LocalNetworkRegistryTest, FullRegistryRefusesANewIdButLetsAStoredOneRepair) {
    auto registry = open();
    LocalNetworkRegistry::Saved full;
    for (int i = 0; i < 100; ++i) full.devices.push_back(storedDevice(i));
    // commit takes the whole state at once, which fills the registry without a hundred pairings.
    ASSERT_TRUE(registry.commit(full));
    auto secret = registry.issueInvitation(MonoTime{}).secret;
    // The default id is not among the stored ones, so accepting it would make 101 devices.
    auto refused = pair(registry, Pairing{secret});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 409);
    EXPECT_EQ(refused.error().description, "Remove a paired device before adding another.");
    // Pairing a stored id again replaces its record, so the count stays at 100. The same secret
    // still works because the 409 did not use up the invitation.
    Pairing stored{secret, full.devices[5].details.id};
    EXPECT_TRUE(pair(registry, stored));
    // A file of exactly 100 devices loads.
    EXPECT_TRUE(LocalNetworkRegistry::open(directory.path()));
}

TEST_F(LocalNetworkRegistryTest, FilesBreakingAnInvariantAreRefused) {
    auto device = [](int i) { return storedDevice(i); };
    // Writes the JSON by hand because commit is not the path under test: the files must hold
    // states that the loader has to reject. Values go in unescaped, so they must not contain
    // quotes.
    auto devicesJSON = [](const std::vector<LocalNetworkRegistry::Device>& list) {
        std::string text = "[";
        for (const auto& d : list) {
            // Just the opening bracket means no record has been written yet; from the second
            // record on, a comma goes first.
            if (text.size() > 1) text += ",";
            text += R"({"details":{"id":")" + d.details.id + R"(","name":"n","createdAt":"t"},"tokenHash":")" +
                    d.tokenHash + R"(","receiptHash":")" + d.receiptHash + R"("})";
        }
        return text + "]";
    };
    std::vector<LocalNetworkRegistry::Device> many;
    // One more than the 100 devices that a file may hold.
    for (int i = 0; i < 101; ++i) many.push_back(device(i));
    auto twin = device(1);
    // Takes the id of device 2 but keeps the digests of device 1, so the id is the sole clash.
    twin.details.id = device(2).details.id;
    auto shortReceipt = device(3);
    // Valid base64, but of 31 bytes, so it is the decoded length that has to be checked.
    shortReceipt.receiptHash = base64Encode(std::string(31, 'r'));
    struct Case {
        std::string name;
        std::string file;
    };
    std::vector<Case> cases = {
        {"101 devices", R"({"enabled":false,"devices":)" + devicesJSON(many) + "}"},
        {"enabled without address", R"({"enabled":true,"devices":[]})"},
        {"shared id", R"({"enabled":false,"devices":)" + devicesJSON({device(2), twin}) + "}"},
        {"shared token", R"({"enabled":false,"devices":)" + devicesJSON({device(4), [&] {
                                  // The mirror image of the twin: the id and the receipt are
                                  // distinct, and just the token digest is shared. Two such
                                  // records would leave it open which device a token identifies.
                                  auto d = device(5);
                                  d.tokenHash = device(4).tokenHash;
                                  return d;
                              }()}) + "}"},
        {"31-byte receipt", R"({"enabled":false,"devices":)" + devicesJSON({shortReceipt}) + "}"},
    };
    for (const auto& c : cases) {
        writeRegistryFile(directory / "local-network.json", c.file);
        auto registry = LocalNetworkRegistry::open(directory.path());
        ASSERT_FALSE(registry) << c.name;
        EXPECT_EQ(registry.error().description, "Device registry contains invalid records.") << c.name;
    }
    // A missing key is the decoder's refusal, not the invariant sentence.
    writeRegistryFile(directory / "local-network.json", R"({"enabled":false})");
    auto undecodable = LocalNetworkRegistry::open(directory.path());
    ASSERT_FALSE(undecodable);
    EXPECT_NE(undecodable.error().description, "Device registry contains invalid records.");
}

TEST_F(LocalNetworkRegistryTest, RenameValidatesAndWritesOnlyAChange) {
    auto registry = open();
    ASSERT_TRUE(pair(registry, Pairing{registry.issueInvitation(MonoTime{}).secret}));
    auto id = registry.devices().front().id;
    const std::string nameSentence = "Device name must contain 1–80 characters without control characters.";
    // In order: one character too many, nothing but spaces, a control character, an invisible
    // zero-width space, and a name built from combining marks.
    for (std::string bad : {std::string(81, 'a'), std::string("  "), std::string("a\x07"), std::string("a\u200Bb"),
                            [] {
                                std::string s;
                                // Each round adds one visible character made of seven code points,
                                // or 13 bytes. After 80 rounds the name looks 80 characters long
                                // but holds 560 code points in 1,040 bytes, so counting visible
                                // characters alone would let it through.
                                for (int i = 0; i < 80; ++i) s += "e\u0301\u0301\u0301\u0301\u0301\u0301";
                                return s;
                            }()}) {
        auto renamed = registry.renameDevice(id, bad);
        ASSERT_FALSE(renamed);
        EXPECT_EQ(renamed.error().description, nameSentence);
    }
    std::string emoji;
    // The counterpart that must pass: 80 emoji take 320 bytes in UTF-8 and 160 units in UTF-16, so
    // the limit of 80 cannot be counting either of those.
    for (int i = 0; i < 80; ++i) emoji += "\U0001F600";
    EXPECT_TRUE(registry.renameDevice(id, emoji));
    auto trimmed = registry.renameDevice(id, "  Kitchen  ");
    ASSERT_TRUE(trimmed);
    // Surrounding spaces are removed before the name is stored, so the unchanged name tested next
    // is the trimmed one.
    EXPECT_EQ(trimmed->name, "Kitchen");

    // An unchanged name is not written: a broken write would show.
    fs::permissions(directory.path(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_TRUE(registry.renameDevice(id, "Kitchen"));
    fs::permissions(directory.path(), fs::perms::owner_all);

    // The empty name is invalid too, yet the answer is 401: the device is looked up before its
    // name is judged.
    auto unknown = registry.renameDevice("1b4e28ba-2fa1-11d2-883f-0016cb7b4d5a", "");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().status, 401);
}

TEST_F(LocalNetworkRegistryTest, RevokeTakesEitherCaseAndNamesTheFailures) {
    auto registry = open();
    ASSERT_TRUE(pair(registry, Pairing{registry.issueInvitation(MonoTime{}).secret}));
    auto notUUID = registry.revoke("phone");
    ASSERT_FALSE(notUUID);
    EXPECT_EQ(notUUID.error().description, "Device ID must be a UUID.");
    auto unknown = registry.revoke("1b4e28ba-2fa1-11d2-883f-0016cb7b4d5a");
    ASSERT_FALSE(unknown);
    // An unknown device gives 404 here, whereas renaming one gives 401.
    EXPECT_EQ(unknown.error().status, 404);
    EXPECT_EQ(unknown.error().description, "Paired device not found.");
    // Pairing stored the id in lower case, so this matches only if the registry normalizes its
    // argument first.
    auto revoked = registry.revoke("0F8FAD5B-D9CB-469F-A165-70867728950E");
    ASSERT_TRUE(revoked);
    EXPECT_EQ(*revoked, "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_TRUE(registry.devices().empty());
    // A default Pairing carries the same token that was paired above, so this checks that revoking
    // also ends its authentication.
    EXPECT_FALSE(registry.authenticate(Pairing{}.deviceToken));
}

TEST_F(LocalNetworkRegistryTest, UnconfirmedWriteBlocksTheRegistryUntilRestart) {
    bool failSync = false;
    // The lambda holds a reference to failSync, so the test can break and mend the disk while the
    // registry is open. Until then it performs a real fsync.
    auto registry = open(StateFileSystem{.syncDirectory = [&](int fd) { return failSync ? -1 : ::fsync(fd); }});
    Pairing pairing{registry.issueInvitation(MonoTime{}).secret};
    ASSERT_TRUE(pair(registry, pairing));
    // Issued while the disk still works, so that an open invitation exists for the failure to
    // drop.
    auto next = registry.issueInvitation(MonoTime{});
    failSync = true;
    const std::string blocked = "The device registry update could not be confirmed on disk. Local network access is "
                                "blocked until the bouncer restarts.";
    // The rename reaches the file and then fails at the directory sync, which leaves the write
    // unconfirmed.
    auto renamed = registry.renameDevice(registry.devices().front().id, "New");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().description, blocked);
    // Memory follows the file, the invitation is dropped, and the device's token no longer works.
    EXPECT_EQ(registry.devices().front().name, "New");
    EXPECT_FALSE(registry.invitation());
    EXPECT_FALSE(registry.authenticate(pairing.deviceToken));
    // The sync works again from here on, yet the calls below are still refused: the block lasts
    // for the lifetime of this registry object.
    failSync = false;
    // Committing the unchanged current state is refused too, so it is no way around the block.
    EXPECT_EQ(sentence(registry.commit(registry.saved())), blocked);
    EXPECT_EQ(registry.revoke(registry.devices().front().id).error().description, blocked);
    // The invitation behind this secret is gone, but the answer names the block and not a used
    // invitation, so the block is checked first.
    EXPECT_EQ(pair(registry, Pairing{next.secret}).error().description, blocked);
    // A restart reads the file again.
    auto restarted = open();
    // The fresh registry starts without the block and accepts the old token, since the file kept
    // the device through the failed sync.
    EXPECT_EQ(restarted.authenticate(pairing.deviceToken), registry.devices().front().id);
}

}  // namespace
