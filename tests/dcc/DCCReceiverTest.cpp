/*
 * Runs DCCReceiver against a DCCTestPeer over real loopback sockets, with a loop whose clock the
 * test moves by hand. Peer and loop share the test's thread, so a test alternates between them:
 * the peer sends, the loop runs until the receiver has taken the bytes, then the peer reads what
 * came back. The receiver's callbacks store progress and the final result in the fixture, where
 * the assertions look. Time limits are reached with loop.advance instead of waiting.
 */
#include "core/dcc/DCCReceiver.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <sys/stat.h>

#include "dcc/DCCTestPeer.h"
#include "support/TempDirectory.h"

namespace velkin::dcc {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened also yields an empty string, so a test that expects an empty file
// has to check separately that it exists.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class DCCReceiverTest : public ::testing::Test {
protected:
    // Builds the offer directly instead of parsing a line, so the loopback address needs no
    // permission flag. The callbacks capture the fixture and must not run after it is gone.
    std::shared_ptr<DCCReceiver> makeReceiver(std::int64_t size, int port,
                                              std::filesystem::path path = {}) {
        // A default argument cannot name a non-static member, so an empty path stands for
        // partPath.
        if (path.empty()) path = partPath;
        return std::make_shared<DCCReceiver>(
            loop, DCCOffer{"f.bin", "127.0.0.1", port, size}, path,
            [this](std::int64_t total) { progress.push_back(total); },
            [this](Result<DownloadEnd> result) {
                // Counted rather than flagged, so that a second report is noticed.
                ++reports;
                outcome = std::move(result);
            });
    }
    bool waitForResult() { return loop.runUntil([&] { return reports > 0; }); }
    // The sentence of a download that ended short of the file.
    std::string failure() const {
        // An empty string covers three cases: no report yet, an error in the outer Result, and a
        // whole file. None of them can match an expected sentence.
        if (!outcome || !*outcome) return std::string();
        return **outcome ? std::string() : (*outcome)->error();
    }
    bool whole() const { return outcome && *outcome && **outcome; }
    bool waitForBytes(const DCCReceiver& receiver, std::int64_t total) {
        return loop.runUntil([&] { return receiver.receivedBytes() == total; });
    }

    platform::Loop loop{platform::Loop::Time::manual};
    velkin::testing::TempDirectory directory;
    std::filesystem::path partPath = directory / "t.part";
    velkin::testing::DCCTestPeer peer;
    std::vector<std::int64_t> progress;
    std::optional<Result<DownloadEnd>> outcome;
    int reports = 0;
};

TEST_F(DCCReceiverTest, AcknowledgesEveryChunkWithTheRunningTotalAndSucceeds) {
    auto receiver = makeReceiver(131'082, peer.port());
    receiver->start();
    ASSERT_TRUE(peer.accept());
    const std::string first(65'536, 'a'), second(65'536, 'b'), last(10, 'c');
    std::uint32_t total = 0;
    for (const auto* chunk : {&first, &second, &last}) {
        ASSERT_TRUE(peer.send(*chunk));
        total += static_cast<std::uint32_t>(chunk->size());
        // The loop has to run before the peer reads, since the receiver acts only while it runs
        // and the peer's read blocks this same thread. TCP may split a 65,536-byte chunk, so
        // several rising totals may arrive before the one awaited.
        ASSERT_TRUE(waitForBytes(*receiver, total));
        EXPECT_TRUE(peer.acknowledgedUpTo(total)) << total;
    }
    ASSERT_TRUE(waitForResult());
    EXPECT_TRUE(whole());
    EXPECT_EQ(progress.back(), 131'082);
    EXPECT_EQ(fileText(partPath), first + second + last);
    struct stat info{};
    ASSERT_EQ(::stat(partPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The sender kept the connection open: success did not wait for its close.
    EXPECT_TRUE(peer.receiverClosed());
    // Two hours exceed the connect, silence and one-hour limits, so a timer left running after
    // success would show up as a second report.
    loop.advance(2h);
    EXPECT_EQ(reports, 1);
}

TEST_F(DCCReceiverTest, EmptyOfferSucceedsOnConnectWithoutAcknowledgement) {
    auto receiver = makeReceiver(0, peer.port());
    receiver->start();
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(waitForResult());
    EXPECT_TRUE(whole());
    // Passes whether the connection is closed or merely silent for 200 ms; either way no four-byte
    // total arrived.
    EXPECT_FALSE(peer.readAcknowledgement(200));
    EXPECT_TRUE(std::filesystem::exists(partPath));
    EXPECT_EQ(std::filesystem::file_size(partPath), 0u);
}

TEST_F(DCCReceiverTest, ChunkBeyondTheOfferedSizeIsNotWritten) {
    auto receiver = makeReceiver(10, peer.port());
    receiver->start();
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(peer.send("123456"));
    // Keeps the two sends apart; merged into one read of 13 bytes, nothing would be written. As it
    // is, 6 + 7 exceeds 10 and the whole second chunk is dropped, even the four bytes that would
    // fit.
    ASSERT_TRUE(waitForBytes(*receiver, 6));
    ASSERT_TRUE(peer.acknowledgedUpTo(6));
    ASSERT_TRUE(peer.send("7890abc"));
    ASSERT_TRUE(waitForResult());
    EXPECT_EQ(failure(), "The DCC sender sent more data than the offered file size.");
    EXPECT_EQ(fileText(partPath), "123456");
}

TEST_F(DCCReceiverTest, SenderClosingEarlyFails) {
    auto receiver = makeReceiver(100, peer.port());
    receiver->start();
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(peer.send(std::string(50, 'x')));
    ASSERT_TRUE(waitForBytes(*receiver, 50));
    // Reading the acknowledgements first matters: on Linux, closing a socket with unread data
    // resets the connection instead of ending it in order.
    ASSERT_TRUE(peer.acknowledgedUpTo(50));
    peer.closeConnection();
    ASSERT_TRUE(waitForResult());
    EXPECT_EQ(failure(), "The DCC sender closed the connection before the file finished.");
}

TEST_F(DCCReceiverTest, SilenceOfSixtySecondsFailsAfterConnectAndBetweenChunks) {
    auto receiver = makeReceiver(10, peer.port());
    receiver->start();
    ASSERT_TRUE(peer.accept());
    // The kernel can complete the handshake before the receiver notices, so this makes sure the
    // silence limit, not the connect limit, is being measured. The two 59 s steps then total 118 s
    // without a report, which shows that data restarts the count.
    ASSERT_TRUE(loop.runUntil([&] { return receiver->connectedToSender(); }));
    loop.advance(59s);
    ASSERT_TRUE(peer.send("12345"));
    ASSERT_TRUE(waitForBytes(*receiver, 5));
    loop.advance(59s);
    EXPECT_EQ(reports, 0);
    loop.advance(1s);
    ASSERT_TRUE(waitForResult());
    EXPECT_EQ(failure(), "The DCC sender stopped sending data.");
}

TEST_F(DCCReceiverTest, DownloadStillRunningAfterAnHourFails) {
    auto receiver = makeReceiver(1'000, peer.port());
    receiver->start();
    ASSERT_TRUE(peer.accept());
    std::int64_t sent = 0;
    // Steps of 59 s stay under the silence limit, and at most 100 of the 1,000 bytes are sent, so
    // neither silence nor completion can end the download first.
    while (!receiver->ended() && sent < 100) {
        ASSERT_TRUE(peer.send("x"));
        ++sent;
        ASSERT_TRUE(waitForBytes(*receiver, sent));
        loop.advance(59s);
    }
    ASSERT_TRUE(waitForResult());
    EXPECT_EQ(sent, 62);  // 61 steps of 59 s end at 3,599 s; the 62nd passes the hour
    EXPECT_EQ(failure(), "The DCC download exceeded the one-hour time limit.");
}

TEST_F(DCCReceiverTest, NoConnectionWithinFifteenSecondsFails) {
    // A listener whose queue is full drops further handshakes, so the connect hangs.
    velkin::testing::DCCTestPeer full(0);
    int blockers[3];
    for (int& fd : blockers) {
        // Non-blocking, so that connect returns at once even when its handshake is dropped.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(full.port()));
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    auto receiver = makeReceiver(10, full.port());
    receiver->start();
    loop.advance(14s);
    EXPECT_EQ(reports, 0);
    loop.advance(1s);
    ASSERT_TRUE(waitForResult());
    EXPECT_EQ(failure(), "Could not connect to the DCC sender. Ask them to check their port and offer the file again.");
    for (int fd : blockers) ::close(fd);
}

TEST_F(DCCReceiverTest, RefusedConnectionFails) {
    int port = 0;
    {
        // Leaving the scope closes the listener, which frees a port number that nothing listens
        // on.
        velkin::testing::DCCTestPeer gone;
        port = gone.port();
    }
    auto receiver = makeReceiver(10, port);
    receiver->start();
    ASSERT_TRUE(waitForResult());
    EXPECT_EQ(failure(), "Could not connect to the DCC sender. Ask them to check their port and offer the file again.");
}

TEST_F(DCCReceiverTest, EndingWhileConnectingClosesTheConnectionAndReportsOnce) {
    auto receiver = makeReceiver(10, peer.port());
    receiver->start();
    receiver->finish(DownloadEnd(std::unexpect, "Download cancelled."));
    receiver->finish(DownloadEnd(std::unexpect, "The DCC connection failed."));
    ASSERT_TRUE(waitForResult());
    EXPECT_EQ(failure(), "Download cancelled.");
    // The kernel may or may not have completed the handshake before the cancel; if it did, the
    // receiver must have closed its end.
    if (peer.accept(200)) {
        EXPECT_TRUE(peer.receiverClosed());
    }
    loop.advance(2h);
    // The condition is never true, so the loop runs for the full 50 ms and late callbacks get
    // their chance to report.
    loop.runUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(reports, 1);
}

TEST_F(DCCReceiverTest, UncreatableFileFails) {
    auto receiver = makeReceiver(10, peer.port(), directory / "missing" / "t.part");
    receiver->start();
    ASSERT_TRUE(waitForResult());
    EXPECT_EQ(failure(), "Cannot create the DCC download file.");
}

}  // namespace
}  // namespace velkin::dcc
