/*
 * Drives the inbox through what a device can ask of a stored offer: accept, decline, cancel,
 * remove and read the content. Downloads run over real connections to a DCCTestPeer, and status
 * changes that depend on the network appear only while the loop runs, so tests wait with
 * waitForStatus() or runUntil(). Two kinds of failure are kept apart: a refusal, which carries a
 * status and a sentence for the device, and a storage failure, which the fixture's act() reports
 * as a failed test. The limits on count, stored bytes and free space are each checked at the exact
 * edge.
 */
#include <limits>

#include <fcntl.h>
#include <unistd.h>

#include "core/platform/Crypto.h"
#include "dcc/DCCDownloadsFixture.h"
#include "dcc/DCCTestPeer.h"

namespace velkin::dcc::test {
namespace {

using namespace std::chrono_literals;
using velkin::testing::DCCTestPeer;

// The same sentence answers an accept whether the offer expired, was declined or outlived the
// inbox's shutdown.
const std::string unavailable = "This offer is no longer available. Ask the sender to offer it again.";

class DCCDownloadsActionsTest : public DCCDownloadsFixture {
protected:
    // Joins status and sentence into one string, so a single comparison checks both. The action
    // really is carried out: when this returns "accepted", the download has been started or the
    // record changed.
    std::string refusal(const std::string& id, const std::string& action) {
        auto result = act(id, action);
        if (result) return "accepted";
        return std::to_string(result.error().status) + " " + result.error().description;
    }
    // Downloads `bytes` through a real connection to the end.
    DCCTransfer download(const std::string& bytes) {
        DCCTestPeer peer;
        // The offered size is the length of bytes, so the transfer completes exactly when the peer
        // has sent everything.
        auto transfer = offer(static_cast<std::int64_t>(bytes.size()), peer.port());
        EXPECT_TRUE(act(transfer.id, "accept"));
        EXPECT_TRUE(peer.accept());
        EXPECT_TRUE(peer.send(bytes));
        EXPECT_TRUE(waitForStatus(transfer.id, "complete"));
        // Returns a copy, because the record find() points to is replaced by the next lookup.
        return *find(transfer.id);
    }
    // Sets the file's length without writing its content, so files of 512 MiB take almost no disk
    // space or time.
    void sparseFile(const std::filesystem::path& path, std::int64_t size) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
    }
};

TEST_F(DCCDownloadsActionsTest, AcceptedDownloadEndsCompleteWithOnlyItsFile) {
    open();
    const std::string bytes(70'000, 'z');
    auto transfer = download(bytes);
    EXPECT_EQ(transfer.received, 70'000);
    EXPECT_FALSE(transfer.error);
    EXPECT_EQ(readText(folder / (transfer.id + ".bin")), bytes);
    EXPECT_FALSE(std::filesystem::exists(folder / (transfer.id + ".part")));
    EXPECT_EQ(inbox->runningDownloads(), 0u);
    // Accepting it again changes nothing.
    auto again = act(transfer.id, "accept");
    ASSERT_TRUE(again);
    // The transfers are equal to the current list, so the repeated accept neither restarts the
    // download nor resets its byte count.
    EXPECT_EQ(again->transfers, inbox->list().transfers);
}

TEST_F(DCCDownloadsActionsTest, AcceptMovesToConnectingThenReceiving) {
    open();
    DCCTestPeer peer;
    auto transfer = offer(100, peer.port());
    auto accepted = act(transfer.id, "accept");
    ASSERT_TRUE(accepted);
    // The answer already says "connecting", before the peer has accepted anything. front() is the
    // newest transfer, here the only one.
    EXPECT_EQ(accepted->transfers.front().status, "connecting");
    auto repeated = act(transfer.id, "accept");
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->transfers, accepted->transfers);
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(peer.send("12345"));
    // Five bytes of the hundred offered are enough to leave "connecting" and too few to complete,
    // so the status stays put for the check.
    ASSERT_TRUE(waitForStatus(transfer.id, "receiving"));
    EXPECT_EQ(find(transfer.id)->received, 5);
}

TEST_F(DCCDownloadsActionsTest, FailedDownloadKeepsTheReceiversSentenceAndNoFile) {
    open();
    DCCTestPeer peer;
    auto transfer = offer(100, peer.port());
    ASSERT_TRUE(act(transfer.id, "accept"));
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(peer.send("12345"));
    ASSERT_TRUE(waitForStatus(transfer.id, "receiving"));
    // The close waits until the five bytes are acknowledged, so they have arrived and it is the
    // close alone that ends the transfer.
    ASSERT_TRUE(peer.acknowledgedUpTo(5));
    peer.closeConnection();
    ASSERT_TRUE(waitForStatus(transfer.id, "failed"));
    EXPECT_EQ(find(transfer.id)->error, "The DCC sender closed the connection before the file finished.");
    EXPECT_FALSE(std::filesystem::exists(folder / (transfer.id + ".part")));
    EXPECT_FALSE(std::filesystem::exists(folder / (transfer.id + ".bin")));
}

TEST_F(DCCDownloadsActionsTest, AtMostTwoDownloadsRunAtOnce) {
    open();
    DCCTestPeer first, second;
    // The third offer is expected to be refused, so it needs no peer and keeps the default port.
    auto a = offer(10, first.port()), b = offer(10, second.port()), c = offer(10);
    ASSERT_TRUE(act(a.id, "accept"));
    ASSERT_TRUE(act(b.id, "accept"));
    EXPECT_EQ(refusal(c.id, "accept"), "409 Two downloads are already running. Wait for one to finish.");
}

TEST_F(DCCDownloadsActionsTest, StoredAndIncomingBytesStopAtTwoGibibytes) {
    std::filesystem::create_directories(folder);
    // Three files of 512 MiB make 1,610,612,736 bytes. With the single byte below and another 512
    // MiB offer the sum is 2,147,483,649, one more than 2 GiB; removing the one-byte record makes
    // it fit exactly.
    std::vector<StoredRecord> stored(3, StoredRecord{.status = "complete", .size = 536'870'912});
    stored.push_back(StoredRecord{.status = "complete", .size = 1});
    for (auto& record : stored) {
        // The vector was filled with copies of one record, which share its id. Duplicate ids would
        // make the whole state file invalid, so each copy gets its own.
        record.id = platform::UUID::random().lowercase();
        record.created = nowReference();
    }
    writeText(folder / "downloads.json", stateText(stored));
    // The files must exist before open(), because a complete record without its file is turned
    // into a failed one.
    for (const auto& record : stored) sparseFile(folder / (record.id + ".bin"), record.size);
    open();
    DCCTestPeer peer;
    auto large = offer(536'870'912, peer.port());
    EXPECT_EQ(refusal(large.id, "accept"), "409 DCC storage is full. Save and remove old downloads first.");
    ASSERT_TRUE(act(stored.back().id, "remove"));
    EXPECT_FALSE(std::filesystem::exists(folder / (stored.back().id + ".bin")));
    EXPECT_EQ(refusal(large.id, "accept"), "accepted");  // exactly 2 GiB stored and incoming
}

TEST_F(DCCDownloadsActionsTest, StoredSizesPastTheIntegersRangeStillFillTheStorage) {
    // Sizes read back from the state file are not checked again; their sum must not wrap.
    std::filesystem::create_directories(folder);
    // Adding the ten offered bytes to the largest 64-bit value would give a negative sum if it
    // wrapped, and that would look like plenty of room.
    StoredRecord huge{.status = "complete", .size = std::numeric_limits<std::int64_t>::max(),
                      .created = nowReference()};
    writeText(folder / "downloads.json", stateText({huge}));
    // The file only has to be there for the record to stay complete; what counts towards the
    // storage is the recorded size, not this one byte.
    writeText(folder / (huge.id + ".bin"), "x");
    open();
    DCCTestPeer peer;
    auto small = offer(10, peer.port());
    EXPECT_EQ(refusal(small.id, "accept"), "409 DCC storage is full. Save and remove old downloads first.");
    EXPECT_EQ(statusOf(small.id), "offered");
}

TEST_F(DCCDownloadsActionsTest, FreeSpaceMustHoldTheFileAndSixtyFourMebibytes) {
    open();
    DCCTestPeer peer;
    auto transfer = offer(1'000, peer.port());
    // The file and the reserve need 1,000 + 67,108,864 bytes, and this is one byte less.
    freeSpace = std::optional<std::int64_t>(1'000 + 67'108'864 - 1);
    EXPECT_EQ(refusal(transfer.id, "accept"), "409 There is not enough free space on the bouncer for this download.");
    // A free space the system cannot measure is a failure of the inbox's storage, whatever
    // its status, not a refusal a device reads.
    freeSpace = APIError{409, "Cannot measure the free space."};
    auto before = readText(folder / "downloads.json");
    // Calls the inbox directly, since act() would turn the storage failure expected here into a
    // failed test.
    auto unmeasured = inbox->action(DCCActionRequest{transfer.id, "accept"});
    ASSERT_FALSE(unmeasured);
    EXPECT_EQ(unmeasured.error().description, "Cannot measure the free space.");
    EXPECT_EQ(statusOf(transfer.id), "offered");
    EXPECT_EQ(readText(folder / "downloads.json"), before);
    freeSpace = std::optional<std::int64_t>();  // the platform cannot tell: no check
    // A second offer is used so that the first stays unanswered for the last check below.
    auto unknown = offer(1'000, peer.port());
    EXPECT_EQ(refusal(unknown.id, "accept"), "accepted");
    // Exactly the file and the reserve is enough, even with the other download of 1,000 bytes
    // accepted and not yet finished.
    freeSpace = std::optional<std::int64_t>(1'000 + 67'108'864);
    EXPECT_EQ(refusal(transfer.id, "accept"), "accepted");
}

TEST_F(DCCDownloadsActionsTest, ExpiredOrShutDownOffersCannotBeAccepted) {
    open();
    auto waiting = offer();
    auto later = offer();
    // Only the wall clock is set and the loop is not advanced, so no prune timer has to run first:
    // the accept itself finds the offer too old. Exactly 1,800 seconds already counts as expired.
    loop.setWallTime(loop.wallNow() + 1'800s);
    EXPECT_EQ(refusal(waiting.id, "accept"), "409 " + unavailable);
    EXPECT_EQ(statusOf(waiting.id), "expired");
    EXPECT_EQ(refusal(waiting.id, "decline"), "409 Only an unanswered offer can be declined.");
    // Made after the clock was moved, so its age cannot be the reason for the refusal, only the
    // shutdown.
    auto fresh = offer();
    inbox->shutdown();
    EXPECT_EQ(refusal(fresh.id, "accept"), "409 " + unavailable);
    (void)later;
}

TEST_F(DCCDownloadsActionsTest, DeclineIsRepeatableOnlyOnAnUnansweredOffer) {
    open();
    auto waiting = offer();
    auto declined = act(waiting.id, "decline");
    ASSERT_TRUE(declined);
    EXPECT_EQ(declined->transfers.front().status, "declined");
    auto again = act(waiting.id, "decline");
    ASSERT_TRUE(again);
    // The second decline succeeds without changing the record, so a device may send it again.
    EXPECT_EQ(again->transfers, declined->transfers);
    EXPECT_EQ(refusal(waiting.id, "accept"), "409 " + unavailable);
}

TEST_F(DCCDownloadsActionsTest, CancelThenRemoveARunningDownload) {
    open();
    DCCTestPeer peer;
    auto transfer = offer(100, peer.port());
    EXPECT_EQ(refusal(transfer.id, "cancel"), "409 This download is not running.");
    ASSERT_TRUE(act(transfer.id, "accept"));
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(peer.send("12345"));
    ASSERT_TRUE(waitForStatus(transfer.id, "receiving"));
    EXPECT_EQ(refusal(transfer.id, "remove"), "409 Cancel the download before removing it.");
    auto cancelled = act(transfer.id, "cancel");
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->transfers.front().status, "cancelled");
    // Cancelling a second time is accepted, although the download was already marked cancelled by
    // the first.
    EXPECT_TRUE(act(transfer.id, "cancel"));
    // The status changes at once, but the download counts as running until the loop has let it
    // end. Only after that are the partial file and the final status checked.
    ASSERT_TRUE(loop.runUntil([&] { return inbox->runningDownloads() == 0; }));
    EXPECT_TRUE(peer.receiverClosed());
    EXPECT_FALSE(std::filesystem::exists(folder / (transfer.id + ".part")));
    // The end of the stopped connection must not overwrite "cancelled" with "failed".
    EXPECT_EQ(statusOf(transfer.id), "cancelled");
    auto removed = act(transfer.id, "remove");
    ASSERT_TRUE(removed);
    EXPECT_TRUE(removed->transfers.empty());
}

TEST_F(DCCDownloadsActionsTest, UnknownWordsAndIdsAreRefused) {
    open();
    auto waiting = offer();
    EXPECT_EQ(refusal(waiting.id, "Accept"), "400 Unknown DCC download action.");
    // The id is looked up before the action is judged: with both wrong, the answer is 404 and not
    // 400.
    EXPECT_EQ(refusal(platform::UUID::random().lowercase(), "Accept"), "404 This DCC download is no longer available.");
    // Ids are compared as text, so the same UUID in upper case names no record.
    EXPECT_EQ(refusal(platform::UUID::parse(waiting.id)->uppercase(), "accept"),
              "404 This DCC download is no longer available.");
}

TEST_F(DCCDownloadsActionsTest, RemovingANetworkCancelsItsDownloadsAndForgetsItsRecords) {
    open();
    DCCTestPeer peer;
    // The offers of the two networks are interleaved, so the test shows that the remaining ones
    // keep their order, newest first.
    auto before = offer(10, 5000, networkB);
    auto running = offer(100, peer.port());
    auto finished = download("0123456789");
    auto after = offer(10, 5000, networkB);
    ASSERT_TRUE(act(running.id, "accept"));
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(peer.send("12345"));
    ASSERT_TRUE(waitForStatus(running.id, "receiving"));

    inbox->removeNetwork(networkA);
    auto list = inbox->list();
    ASSERT_EQ(list.transfers.size(), 2u);
    EXPECT_EQ(list.transfers[0].id, after.id);
    EXPECT_EQ(list.transfers[1].id, before.id);
    EXPECT_TRUE(peer.receiverClosed());
    ASSERT_TRUE(loop.runUntil([&] { return inbox->runningDownloads() == 0; }));
    EXPECT_FALSE(std::filesystem::exists(folder / (running.id + ".part")));
    EXPECT_FALSE(std::filesystem::exists(folder / (finished.id + ".bin")));
}

TEST_F(DCCDownloadsActionsTest, ShutdownEndsRunningDownloadsAsCancelled) {
    open();
    DCCTestPeer peer;
    auto transfer = offer(100, peer.port());
    ASSERT_TRUE(act(transfer.id, "accept"));
    ASSERT_TRUE(peer.accept());
    inbox->shutdown();
    // Unlike a cancel asked for by a device, a shutdown leaves the record "failed", with the
    // cancellation only in its error text.
    ASSERT_TRUE(waitForStatus(transfer.id, "failed"));
    EXPECT_EQ(find(transfer.id)->error, "Download cancelled.");
}

TEST_F(DCCDownloadsActionsTest, ContentComesInChunksUpToTheSize) {
    open();
    std::string bytes(200'000, '\0');
    // The step of 7 shares no factor with 256, so the content runs through every byte value, zero
    // bytes and line ends included.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    auto transfer = download(bytes);

    auto first = answered(inbox->content(transfer.id, 0));
    ASSERT_TRUE(first);
    // One answer holds at most 131,072 bytes, so 200,000 bytes take two: the second starts at
    // nextOffset of the first and carries the remaining 68,928.
    EXPECT_EQ(first->data, bytes.substr(0, 131'072));
    EXPECT_EQ(first->nextOffset, 131'072);
    EXPECT_FALSE(first->complete);
    auto second = answered(inbox->content(transfer.id, 131'072));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->data, bytes.substr(131'072));
    EXPECT_EQ(second->nextOffset, 200'000);
    EXPECT_TRUE(second->complete);
    // An offset equal to the size is valid and gives an empty, complete chunk; one byte further is
    // refused.
    auto end = answered(inbox->content(transfer.id, 200'000));
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->data.empty());
    EXPECT_TRUE(end->complete);
    auto beyond = answered(inbox->content(transfer.id, 200'001));
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().description, "Invalid DCC download offset.");
    auto negative = answered(inbox->content(transfer.id, -1));
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.error().status, 400);

    // A file cut short on disk gives what it holds, then says so.
    std::filesystem::resize_file(folder / (transfer.id + ".bin"), 150'000);
    auto shortened = answered(inbox->content(transfer.id, 131'072));
    ASSERT_TRUE(shortened);
    // 150,000 - 131,072 = 18,928. The chunk is not complete, because that is judged by the
    // recorded size of 200,000 and not by where the file ends.
    EXPECT_EQ(shortened->data.size(), 18'928u);
    EXPECT_FALSE(shortened->complete);
    auto missing = answered(inbox->content(transfer.id, 150'000));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status, 409);
    EXPECT_EQ(missing.error().description, "The downloaded file is incomplete.");
    std::filesystem::remove(folder / (transfer.id + ".bin"));
    // A file gone from the disk is a storage failure, not a refusal.
    auto gone = inbox->content(transfer.id, 0);
    // Tests the outer result, which fails only for storage errors. Passing it through answered()
    // would fail the test.
    EXPECT_FALSE(gone);
}

TEST_F(DCCDownloadsActionsTest, ContentOfEmptyAndUnfinishedTransfers) {
    open();
    DCCTestPeer peer;
    auto empty = offer(0, peer.port());
    ASSERT_TRUE(act(empty.id, "accept"));
    ASSERT_TRUE(peer.accept());
    // With a size of zero the peer sends nothing; the connection alone is enough to complete the
    // transfer.
    ASSERT_TRUE(waitForStatus(empty.id, "complete"));
    auto chunk = answered(inbox->content(empty.id, 0));
    ASSERT_TRUE(chunk);
    EXPECT_TRUE(chunk->data.empty());
    EXPECT_EQ(chunk->nextOffset, 0);
    EXPECT_TRUE(chunk->complete);

    auto waiting = offer();
    auto unfinished = answered(inbox->content(waiting.id, 0));
    ASSERT_FALSE(unfinished);
    EXPECT_EQ(unfinished.error().description, "This download has not finished.");
    auto unknown = answered(inbox->content(platform::UUID::parse(empty.id)->uppercase(), 0));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().status, 404);
}

}  // namespace
}  // namespace velkin::dcc::test
