/*
 * Checks how the inbox keeps its records: opening and repairing the folder, refusing broken state
 * files, storing offers, and pruning by age. Many tests write downloads.json and data files first,
 * as a previous run would have left them, and then open the inbox and compare the list with what
 * is on disk. Pruning happens at opening, on a timer that runs each minute, and before a valid
 * offer is admitted, so the tests move the wall clock and the loop separately to tell these apart.
 */
#include <sys/stat.h>

#include <ranges>
#include <set>

#include "dcc/DCCDownloadsFixture.h"

namespace velkin::dcc::test {
namespace {

using namespace std::chrono_literals;

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info{};
    ::lstat(path.c_str(), &info);
    // Drops the file-type bits, leaving the nine permission bits to compare with values such as
    // 0600.
    return info.st_mode & 0777;
}

class DCCDownloadsTest : public DCCDownloadsFixture {};

TEST_F(DCCDownloadsTest, FreshFolderGivesAnEmptyPrivateInbox) {
    std::filesystem::create_directories(folder);
    // Starts from a folder open to everyone, so the 0700 below shows that opening narrows an
    // existing folder too.
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    auto& downloads = open();
    EXPECT_TRUE(downloads.list().transfers.empty());
    EXPECT_EQ(readText(folder / "downloads.json"), "[]");
    EXPECT_EQ(modeOf(folder / "downloads.json"), 0600u);
    EXPECT_EQ(modeOf(folder), 0700u);
}

TEST_F(DCCDownloadsTest, OpeningRepairsRecordsAndCleansOnlyItsOwnLeftovers) {
    // The photos folder stands for something the inbox did not create; it must survive the
    // cleaning.
    std::filesystem::create_directories(folder / "photos");
    // Four fates: receiving was cut off by the restart, missing has no file, kept has its file and
    // stays complete, and failed has a file that no longer belongs to it.
    StoredRecord receiving{.status = "receiving"}, missing{.status = "complete"}, kept{.status = "complete"},
        failed{.status = "failed"};
    // Gives all four an age of zero, so that none is removed for being old and only the repair is
    // seen.
    for (auto* record : {&receiving, &missing, &kept, &failed}) record->created = nowReference();
    writeText(folder / "downloads.json", stateText({receiving, missing, kept, failed}));
    writeText(folder / (receiving.id + ".part"), "half");
    writeText(folder / (kept.id + ".bin"), "0123456789");
    writeText(folder / (failed.id + ".bin"), "old");
    // A well-formed name that no record owns, so it is cleaned away, as is the unfinished
    // temporary state file below.
    writeText(folder / (platform::UUID::random().lowercase() + ".bin"), "stray");
    writeText(folder / "downloads.json.abc.tmp", "[");
    writeText(folder / "notes.txt", "mine");
    // The link has a name that would be cleaned if it were a plain file, so its survival shows
    // that links are passed over.
    std::filesystem::create_symlink(folder / "notes.txt", folder / (platform::UUID::random().lowercase() + ".part"));

    auto& downloads = open();
    EXPECT_EQ(statusOf(receiving.id), "failed");
    EXPECT_EQ(find(receiving.id)->error,
              "The bouncer restarted before this download finished. Ask the sender to offer it again.");
    EXPECT_EQ(statusOf(missing.id), "failed");
    EXPECT_EQ(find(missing.id)->error, "The downloaded file is no longer available.");
    EXPECT_EQ(statusOf(kept.id), "complete");

    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) left.insert(entry.path().filename());
    std::set<std::string> expected{"downloads.json", kept.id + ".bin", "notes.txt", "photos"};
    // The link's random name was not kept, so it is recognised by its type and added to the
    // expected names.
    for (const auto& name : left)
        if (std::filesystem::is_symlink(folder / name)) expected.insert(name);  // a link is never touched
    EXPECT_EQ(left, expected);
    // Repair changes the status of records but drops none of them; only files were removed.
    EXPECT_EQ(downloads.list().transfers.size(), 4u);
    // The repair reached the disk.
    EXPECT_NE(readText(folder / "downloads.json").find("The bouncer restarted"), std::string::npos);
}

// The state is a function, so its text and random ids are made when the test body runs and not
// when the cases are registered.
struct MetadataCase {
    std::string name;
    std::function<std::string()> state;
    std::string sentence;  // empty: opens
};

class DCCDownloadsMetadataTest : public DCCDownloadsFixture, public ::testing::WithParamInterface<MetadataCase> {};

TEST_P(DCCDownloadsMetadataTest, RefusesBrokenStateFiles) {
    std::filesystem::create_directories(folder);
    writeText(folder / "downloads.json", GetParam().state());
    auto opened = openInbox();
    if (GetParam().sentence.empty()) {
        // The part after << is evaluated only when the check fails, so error() is not called on a
        // result that succeeded.
        EXPECT_TRUE(opened) << opened.error().description;
    } else {
        ASSERT_FALSE(opened);
        // A broken state file is a failure of opening, with status 500, and the inbox does not
        // start over with an empty list.
        EXPECT_EQ(opened.error().status, 500);
        EXPECT_EQ(opened.error().description, GetParam().sentence);
    }
}

std::vector<StoredRecord> manyRecords(int count) {
    // Sizing the vector builds every element afresh, so each has its own id; filling it with
    // copies would repeat one.
    std::vector<StoredRecord> records(static_cast<std::size_t>(count));
    // Declined records count towards the total but not as waiting offers, so only the limit of 100
    // is in play.
    for (auto& record : records) record.status = "declined";
    return records;
}

// A transfer id must be a lower-case UUID, while a network id may be in either case. One hundred
// records open and one more is refused. TooLarge is a valid empty array padded to 262,146 bytes,
// so nothing but its size can be the reason.
INSTANTIATE_TEST_SUITE_P(
    States, DCCDownloadsMetadataTest,
    ::testing::Values(
        MetadataCase{"UpperCaseTransferId",
                     [] { return stateText({StoredRecord{.id = platform::UUID::random().uppercase()}}); },
                     "DCC download metadata is invalid."},
        MetadataCase{"NotAUUID", [] { return stateText({StoredRecord{.id = "abc"}}); }, "DCC download metadata is invalid."},
        MetadataCase{"DuplicateIds",
                     [] {
                         StoredRecord one;
                         return stateText({one, one});
                     },
                     "DCC download metadata is invalid."},
        MetadataCase{"BadNetworkId", [] { return stateText({StoredRecord{.networkId = "lobby"}}); },
                     "DCC download metadata is invalid."},
        MetadataCase{"UpperCaseNetworkIdOpens",
                     [] { return stateText({StoredRecord{.networkId = platform::UUID::random().uppercase()}}); }, ""},
        MetadataCase{"HundredRecordsOpen", [] { return stateText(manyRecords(100)); }, ""},
        MetadataCase{"HundredAndOneRecords", [] { return stateText(manyRecords(101)); },
                     "DCC download metadata is invalid."},
        MetadataCase{"TooLarge", [] { return "[" + std::string(262'144, ' ') + "]"; },
                     "DCC download metadata is too large."}),
    [](const auto& info) { return info.param.name; });

TEST_F(DCCDownloadsTest, UnreadableStateFileIsAStorageError) {
    std::filesystem::create_directories(folder);
    // This is valid JSON whose record lacks its fields. Only the status is checked, as the
    // sentence comes from reading the record.
    writeText(folder / "downloads.json", R"([{"transfer":{}}])");
    auto opened = openInbox();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().status, 500);
}

TEST_F(DCCDownloadsTest, ReceivedOfferIsStoredAndListedNewestFirst) {
    auto& downloads = open();
    // The different sizes make the two records distinguishable, which the order check needs
    // because both arrive at the same clock time.
    auto first = offer(10);
    auto second = offer(20);
    EXPECT_EQ(first.status, "offered");
    EXPECT_EQ(first.sender, "ann");
    EXPECT_EQ(first.fileName, "f.txt");
    EXPECT_EQ(first.received, 0);
    // Twenty characters is a time in whole seconds, such as 2026-01-01T00:00:00Z.
    EXPECT_EQ(first.createdAt.size(), 20u);
    EXPECT_EQ(first.createdAt.back(), 'Z');
    auto list = downloads.list();
    ASSERT_EQ(list.transfers.size(), 2u);
    EXPECT_EQ(list.transfers[0], second);
    EXPECT_EQ(list.transfers[1], first);
    // A second start reads back what the first wrote.
    inbox.reset();
    open();
    EXPECT_EQ(inbox->list().transfers, list.transfers);
}

TEST_F(DCCDownloadsTest, RefusedOfferTouchesNothing) {
    auto& downloads = open();
    auto waiting = offer();
    // After an hour the waiting offer is past its thirty minutes, so any prune would mark it
    // expired and rewrite the file.
    loop.setWallTime(loop.wallNow() + 1h);
    auto before = readText(folder / "downloads.json");
    // Differs from an accepted offer line only in the address.
    auto refused = answered(downloads.receive(networkA, "ann", "SEND f.txt 10.0.0.1 5000 10"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 400);
    EXPECT_EQ(readText(folder / "downloads.json"), before);
    EXPECT_EQ(statusOf(waiting.id), "offered");  // no prune ran
}

TEST_F(DCCDownloadsTest, OffersExpireAtThirtyMinutes) {
    open();
    const auto start = loop.wallNow();
    auto waiting = offer();
    loop.setWallTime(start + 1'739s);
    loop.advance(60s);  // the prune timer runs at 1,799 s
    EXPECT_EQ(statusOf(waiting.id), "offered");
    // Advancing the loop moves the wall clock as well, so the time is first set back: from 1,799 s
    // to 1,740 s, and the 60 s that fire the timer then end at exactly 1,800 s.
    loop.setWallTime(loop.wallNow() + 1s - 60s);
    loop.advance(60s);  // and again at 1,800 s
    EXPECT_EQ(statusOf(waiting.id), "expired");
    EXPECT_EQ(find(waiting.id)->error, "This offer expired. Ask the sender to offer the file again.");
    EXPECT_NE(readText(folder / "downloads.json").find("expired"), std::string::npos);
}

// The minute's prune saves, but a list the file already holds is not written and synced again:
// that sync, on the loop, would wait behind whatever else the disk is writing.
TEST_F(DCCDownloadsTest, APruneThatChangesNothingLeavesTheStateFileAlone) {
    open();
    // A save puts a new file in the place of the old one, so a changed inode shows a write even
    // when the content is the same.
    const auto inode = [&] {
        struct stat status {};
        return ::stat((folder / "downloads.json").c_str(), &status) == 0 ? status.st_ino : ino_t{0};
    };
    const auto first = inode();
    ASSERT_NE(first, ino_t{0}) << "opening saved no state file";
    loop.advance(60s);
    EXPECT_EQ(inode(), first) << "a prune that changed nothing wrote the file again";
    offer();
    const auto offered = inode();
    EXPECT_NE(offered, first) << "an offer was not saved";
    loop.advance(60s);
    EXPECT_EQ(inode(), offered);
    // Thirty-one minutes takes the offer past its limit, so this time the prune has a change to
    // save.
    loop.setWallTime(loop.wallNow() + 31min);
    loop.advance(60s);
    EXPECT_NE(inode(), offered) << "an offer that expired was not saved";
    EXPECT_NE(readText(folder / "downloads.json").find("expired"), std::string::npos);
}

TEST_F(DCCDownloadsTest, RecordsGoAfterSevenDaysWithTheirFiles) {
    std::filesystem::create_directories(folder);
    // Seven days are 604,800 seconds: a record of exactly that age goes, and one a second younger
    // stays.
    StoredRecord old{.status = "complete", .created = nowReference() - 604'800};
    StoredRecord younger{.status = "complete", .created = nowReference() - 604'799};
    writeText(folder / "downloads.json", stateText({old, younger}));
    writeText(folder / (old.id + ".bin"), "0123456789");
    writeText(folder / (younger.id + ".bin"), "0123456789");
    open();
    EXPECT_EQ(statusOf(old.id), "gone");
    EXPECT_FALSE(std::filesystem::exists(folder / (old.id + ".bin")));
    EXPECT_EQ(statusOf(younger.id), "complete");
}

TEST_F(DCCDownloadsTest, ArrivalTimesBeyondTheClocksRangeStillAgeRecords) {
    // A state file may hold any number as an arrival time; one far outside what the clock
    // can count must still read as long past, or long ahead.
    std::filesystem::create_directories(folder);
    StoredRecord ancient{.created = -1e12}, distant{.created = 1e12};
    writeText(folder / "downloads.json", stateText({ancient, distant}));
    open();
    // Past seven days a record is removed outright, even one still marked offered, and is not just
    // set to expired.
    EXPECT_EQ(statusOf(ancient.id), "gone");
    EXPECT_EQ(statusOf(distant.id), "offered");
    // Longer than an offer may wait, but the arrival time still lies ahead, so the offer has not
    // begun to age.
    loop.advance(31min);
    EXPECT_EQ(statusOf(distant.id), "offered");
}

TEST_F(DCCDownloadsTest, FullInboxRefusesOffersAfterPruning) {
    std::filesystem::create_directories(folder);
    // Thirty-two is the most offers that may wait at once, and each of these has its own id.
    std::vector<StoredRecord> waiting(32);
    for (auto& record : waiting) record.created = nowReference();
    waiting.front().created = nowReference() - 1'800;  // expires at the prune before the check
    writeText(folder / "downloads.json", stateText(waiting));
    auto& downloads = open();
    loop.setWallTime(loop.wallNow());

    auto admitted = answered(downloads.receive(networkA, "ann", offerLine(10)));
    ASSERT_TRUE(admitted) << admitted.error().description;  // 31 waiting
    auto refused = answered(downloads.receive(networkA, "ann", offerLine(10)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 429);
    EXPECT_EQ(refused.error().description, "The DCC inbox is full. Remove old downloads before accepting more offers.");
    // The 32 stored records and the one admitted: the expired offer stays in the list and only
    // stops counting as waiting.
    EXPECT_EQ(downloads.list().transfers.size(), 33u);
}

TEST_F(DCCDownloadsTest, HundredRecordsRefuseAnyOffer) {
    std::filesystem::create_directories(folder);
    // None of these is waiting for an answer, so the refusal comes from the total of 100 records.
    auto records = manyRecords(100);
    for (auto& record : records) record.created = nowReference();
    writeText(folder / "downloads.json", stateText(records));
    auto& downloads = open();
    auto refused = answered(downloads.receive(networkA, "ann", offerLine(10)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 429);
}

TEST_F(DCCDownloadsTest, TemporaryInboxIsDeletedWithIt) {
    // Without a folder the inbox makes a temporary one of its own.
    auto opened = DCCDownloads::open(loop, std::nullopt, false);
    ASSERT_TRUE(opened);
    // A copy of the path, still usable after the inbox is gone.
    auto path = (*opened)->directory();
    EXPECT_TRUE(path.filename().string().starts_with("elvane-dcc-"));
    EXPECT_TRUE(std::filesystem::exists(path / "downloads.json"));
    // Resets the pointer held inside the result, which destroys the inbox and with it the folder.
    opened->reset();
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace velkin::dcc::test
