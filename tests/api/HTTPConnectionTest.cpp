/*
 * Runs an HTTPConnection with an HTTPHandler behind it against an in-memory stream and a loop
 * whose clock the tests advance by hand, so deadlines are checked without waiting. A test calls
 * start(), feeds request bytes through receive(), inspects the reply text gathered in the stream's
 * shared state, then calls completeWrite() to let the connection go on to close. Reads and writes
 * finish only when the test or a close completes them, which lets each test stop between a reply
 * being handed over and its write being done.
 */
#include "core/api/HTTPConnection.h"

#include <gtest/gtest.h>

#include "core/runtime/BouncerHostLifecycle.h"
#include "support/HTTPTestClient.h"

namespace velkin::api {
namespace {

using namespace std::chrono_literals;
using velkin::testing::parseReply;

// The fixture gives this to the handler and the requests send it as their Bearer value, so both
// sides have to use the same constant.
constexpr std::string_view connectionAdminToken = "dG9rZW4=";

// An in-memory stream: the test hands in received bytes and completes writes.
struct FakeStream final : ByteStream {
    // Held by both the fixture and the stream, because start() hands the stream itself over to the
    // connection.
    struct Shared {
        std::function<void(std::string_view)> pendingRead;
        std::function<void(bool)> pendingWrite;
        std::string written;
        bool closed = false;
    };

    explicit FakeStream(std::shared_ptr<Shared> shared) : shared(std::move(shared)) {}

    void read(std::function<void(std::string_view)> done) override { shared->pendingRead = std::move(done); }
    void write(std::string bytes, std::function<void(bool)> done) override {
        // The bytes show up at once and only the completion waits, so a test can parse a reply
        // before calling completeWrite().
        shared->written += bytes;
        shared->pendingWrite = std::move(done);
    }
    void close() override {
        // Set before the read callback runs, so that callback already finds the stream closed. An
        // outstanding write is left alone; a test can still finish it after the close.
        shared->closed = true;
        // Like a socket: an outstanding read finishes as failed.
        if (auto read = std::exchange(shared->pendingRead, nullptr)) read({});
    }

    std::shared_ptr<Shared> shared;
};

class HTTPConnectionTest : public ::testing::Test {
protected:
    // Outstanding completions hold the connection, as a socket's handlers do until the
    // loop goes; dropping them here lets it go.
    ~HTTPConnectionTest() override {
        // The callbacks sit in the shared state, which the connection's own stream also holds, so
        // left in place they would form a reference cycle.
        stream->pendingRead = nullptr;
        stream->pendingWrite = nullptr;
    }

    void start(std::optional<platform::Duration> deadline = 10s) {
        auto factory = [this](HTTPChannel& channel) {
            return std::make_unique<HTTPHandler>(
                loop, channel, HTTPHandler::Administrator{std::string(connectionAdminToken), lifecycle});
        };
        connection = HTTPConnection::start(loop, std::make_unique<FakeStream>(stream), factory,
                                           HTTPConnection::Options{.headDeadline = deadline});
    }

    void receive(std::string_view bytes) {
        // The callback is taken out before it is called because the connection may ask for its
        // next read from inside it; clearing the slot afterwards would lose that read.
        auto read = std::exchange(stream->pendingRead, nullptr);
        ASSERT_TRUE(read) << "no read outstanding";
        read(bytes);
    }

    void completeWrite() {
        auto write = std::exchange(stream->pendingWrite, nullptr);
        ASSERT_TRUE(write) << "no write outstanding";
        write(true);
    }

    // Declared first so that it is destroyed last, after the lifecycle and connection that were
    // given a reference to it.
    platform::Loop loop{platform::Loop::Time::manual};
    std::shared_ptr<runtime::BouncerHostLifecycle> lifecycle =
        std::make_shared<runtime::BouncerHostLifecycle>(loop, runtime::BouncerHostLifecycle::Mode::desktop);
    std::shared_ptr<FakeStream::Shared> stream = std::make_shared<FakeStream::Shared>();
    std::shared_ptr<HTTPConnection> connection;
};

const std::string hostRequest = "GET /v2/host HTTP/1.1\r\nAuthorization: Bearer " + std::string(connectionAdminToken) + "\r\n\r\n";

TEST_F(HTTPConnectionTest, AnswersThenClosesAfterTheWrite) {
    start();
    receive(hostRequest);
    EXPECT_FALSE(stream->closed);
    ASSERT_TRUE(parseReply(stream->written));
    EXPECT_EQ(parseReply(stream->written)->status, 200);
    completeWrite();
    EXPECT_TRUE(stream->closed);
    EXPECT_TRUE(connection->isClosed());
}

TEST_F(HTTPConnectionTest, HeadDeadlineClosesAnIdleConnection) {
    start(10s);
    // With no blank line the head stays incomplete. These bytes do not restart the deadline: 9s +
    // 1s reaches the 10s counted from start().
    receive("GET /v2/host HTTP/1.1\r\n");
    loop.advance(9s);
    EXPECT_FALSE(stream->closed);
    loop.advance(1s);
    EXPECT_TRUE(stream->closed);
    EXPECT_TRUE(stream->written.empty());
}

TEST_F(HTTPConnectionTest, HeadDeadlineStopsOnceTheHeadIsInAndTheBodyHasTenSecondsOfItsOwn) {
    start(10s);
    loop.advance(5s);
    receive("POST /v2/host/stop HTTP/1.1\r\nAuthorization: Bearer " + std::string(connectionAdminToken) +
            "\r\nContent-Type: application/json\r\nContent-Length: 5\r\n\r\n");
    // Past the head's deadline, and the body is coming.
    loop.advance(9s);
    // Two of the five announced bytes, which do not extend the body's time. The clock is 14s from
    // the start but 9s from the end of the head, so one more second brings the 408.
    receive("{}");
    EXPECT_FALSE(stream->closed);
    EXPECT_TRUE(stream->written.empty());
    loop.advance(1s);
    auto reply = parseReply(stream->written);
    ASSERT_TRUE(reply) << "no reply at the body's deadline";
    EXPECT_EQ(reply->status, 408);
    EXPECT_EQ(reply->reason, "Request Timeout");
    EXPECT_EQ(reply->body, R"({"error":"The request body did not arrive in time."})");
    completeWrite();
    EXPECT_TRUE(stream->closed);
}

TEST_F(HTTPConnectionTest, ABodyThatArrivesInTimeIsAnsweredOnce) {
    // No deadline for the head: the body's holds on every connection.
    start(std::nullopt);
    receive("POST /v2/host/stop HTTP/1.1\r\nAuthorization: Bearer " + std::string(connectionAdminToken) +
            "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{");
    loop.advance(9s);
    receive("}");
    auto reply = parseReply(stream->written);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400) << reply->body;
    // Goes well past the body's deadline, where a timer still running would add a second reply.
    // The search starts at 1 to skip the status line at position 0.
    loop.advance(60s);
    EXPECT_EQ(stream->written.find("HTTP/1.1", 1), std::string::npos);
}

TEST_F(HTTPConnectionTest, OversizedHeadGetsBareBadRequest) {
    start();
    // The filler alone is as long as the limit, so the request line and header name push the head
    // over it. No blank line follows, so the rejection cannot depend on the head ending.
    receive("GET /v2/host HTTP/1.1\r\nX: " + std::string(HTTPRequestDecoder::maximumHeadBytes, 'a'));
    auto reply = parseReply(stream->written);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_EQ(reply->header("Content-Length"), "0");
    EXPECT_TRUE(reply->body.empty());
    completeWrite();
    EXPECT_TRUE(stream->closed);
}

TEST_F(HTTPConnectionTest, UnreadableRequestLineGetsBareBadRequest) {
    start();
    receive("HELLO\r\n\r\n");
    auto reply = parseReply(stream->written);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_TRUE(reply->body.empty());
}

TEST_F(HTTPConnectionTest, MalformedBodyGetsTheHandlersReply) {
    start();
    // The head is valid and "zz" is not a hexadecimal chunk size, so the failure comes in the body
    // and the reply carries JSON instead of being bare.
    receive("POST /v2/host/stop HTTP/1.1\r\nAuthorization: Bearer " + std::string(connectionAdminToken) +
            "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
    auto reply = parseReply(stream->written);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, R"({"error":"Malformed HTTP request."})");
}

TEST_F(HTTPConnectionTest, ClientClosingItsSideStillGetsTheReply) {
    start();
    receive(hostRequest);
    // This also needs a read to be outstanding during the write, as receive() fails otherwise.
    receive({});  // end of stream while the reply is being written
    EXPECT_FALSE(stream->closed);
    completeWrite();
    EXPECT_TRUE(stream->closed);
    EXPECT_EQ(parseReply(stream->written)->status, 200);
}

TEST_F(HTTPConnectionTest, OwnersCloseDropsAReplyThePeerDoesNotRead) {
    // The owner's close is how a device connection's lifetime ends; a peer that stops
    // reading must not keep the connection open past it.
    start();
    receive(hostRequest);
    ASSERT_TRUE(stream->pendingWrite);
    connection->close();
    EXPECT_TRUE(stream->closed);
    EXPECT_TRUE(connection->isClosed());
    // The abandoned write finishing later changes nothing.
    std::exchange(stream->pendingWrite, nullptr)(false);
    EXPECT_TRUE(connection->isClosed());
}

TEST_F(HTTPConnectionTest, SecondRequestIsNeverAnswered) {
    start();
    // Both requests arrive in one read, so the second is already in hand when the first is
    // answered.
    receive(hostRequest + hostRequest);
    completeWrite();
    EXPECT_EQ(stream->written.find("HTTP/1.1", 1), std::string::npos);
}

TEST_F(HTTPConnectionTest, StopShutsDownOnlyAfterTheReplyIsWrittenAndClosed) {
    bool closedWhenShutdown = false;
    lifecycle->markReady();
    // Records the stream's state at the moment of shutdown; checking it after completeWrite()
    // could not show which came first.
    lifecycle->setOnShutdown([&] { closedWhenShutdown = stream->closed; });
    start();
    auto body = R"({"instanceId":")" + lifecycle->instanceID().lowercase() + "\"}";
    receive("POST /v2/host/stop HTTP/1.1\r\nAuthorization: Bearer " + std::string(connectionAdminToken) +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
            body);
    EXPECT_EQ(parseReply(stream->written)->body, R"({"stopping":true})");
    EXPECT_FALSE(lifecycle->stopped());
    completeWrite();
    EXPECT_TRUE(lifecycle->stopped());
    EXPECT_TRUE(closedWhenShutdown);
}

}  // namespace
}  // namespace velkin::api
