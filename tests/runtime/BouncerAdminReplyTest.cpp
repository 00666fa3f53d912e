/*
 * Feeds scripted bytes to the reply reader without a socket, signals the end of the stream where
 * the case asks for it, and compares the one body or error that results.
 */
#include "core/runtime/BouncerAdminReply.h"

#include <gtest/gtest.h>

namespace {

using velkin::runtime::BouncerAdminReply;

struct ReplyCase {
    std::string name;
    std::string bytes;
    bool closes;         // the daemon closes the connection after the bytes
    int status;          // 0: the reply's body
    std::string result;  // the body, or the error's sentence
};

class BouncerAdminReplyTest : public testing::TestWithParam<ReplyCase> {};

// The reader must be finished before its result is taken. Where `closes` is false, the bytes alone
// have to complete the reply; a reply without a length needs peerClosed to mark its end.
TEST_P(BouncerAdminReplyTest, ReadsTheFinalReplyOrItsOneError) {
    const auto& c = GetParam();
    BouncerAdminReply reply;
    reply.feed(c.bytes);
    if (c.closes) reply.peerClosed();
    ASSERT_TRUE(reply.finished());
    const auto& result = reply.result();
    if (c.status == 0) {
        ASSERT_TRUE(result) << result.error().description;
        EXPECT_EQ(*result, c.result);
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().status, c.status);
        EXPECT_EQ(result.error().description, c.result);
    }
}

// The first case skips the five bytes "hello" that the 100 reply declares, so the 200 reply is
// found right behind them. 101 is also an informational status but ends in an error instead of
// being skipped. The 204 reply finishes at its head, so the 500 after it changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Replies, BouncerAdminReplyTest,
    testing::Values(
        // An informational reply has no content: what one claims to carry goes with it.
        ReplyCase{"InformationalReplyWithABody",
                  "HTTP/1.1 100 Continue\r\nContent-Length: 5\r\n\r\nhelloHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}",
                  false, 0, "{}"},
        ReplyCase{"ProtocolSwitch", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
                  false, 502, "The bouncer returned an unsupported or oversized response."},
        ReplyCase{"BodyToTheEndOfTheStream", "HTTP/1.1 200 OK\r\n\r\n{\"a\":1}", true, 0, "{\"a\":1}"},
        ReplyCase{"LaterBytesIgnored", "HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 500 Oops\r\n\r\n", false, 0, ""},
        ReplyCase{"HeadCutShort", "HTTP/1.1 200 OK\r\nContent-Le", true, 502,
                  "The bouncer closed the connection before completing its response."}),
    [](const auto& info) { return info.param.name; });

}  // namespace
