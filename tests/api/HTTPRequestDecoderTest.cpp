/*
 * Feeds raw request bytes to HTTPRequestDecoder and checks the returned state together with the
 * callbacks it makes. The fixture collects heads, joins body chunks and counts ends, so a test can
 * see how far a request got before it finished or failed. The cases cover arbitrary splits,
 * chunked bodies, the cap on header bytes and malformed input, and show that finished and
 * malformed are final states.
 */
#include "core/api/HTTPRequestDecoder.h"

#include <gtest/gtest.h>

namespace velkin::api {
namespace {

using State = HTTPRequestDecoder::State;

class HTTPRequestDecoderTest : public ::testing::Test {
protected:
    // The callbacks refer to members declared after the decoder, which works because they run
    // during feed(), once the fixture is fully built.
    HTTPRequestDecoder decoder{{
        .head = [this](HTTPRequestHead h) { heads.push_back(std::move(h)); },
        .body = [this](std::string_view chunk) { body += chunk; },
        .end = [this] { ++ends; },
    }};
    std::vector<HTTPRequestHead> heads;
    std::string body;
    int ends = 0;
};

// A request head of exactly `size` bytes, padded in one header value.
std::string headOfSize(std::size_t size) {
    std::string start = "GET /v2/host HTTP/1.1\r\nX-Pad: ";
    std::string finish = "\r\n\r\n";
    // The fixed parts take 30 and 4 bytes, so a size of 1000 gets 966 padding bytes. The size must
    // be at least 34, or the unsigned subtraction wraps round.
    return start + std::string(size - start.size() - finish.size(), 'a') + finish;
}

TEST_F(HTTPRequestDecoderTest, ReadsHeadBodyAndEndAcrossChunks) {
    std::string request =
        "POST /v2/host/stop HTTP/1.1\r\nHost: x\r\nContent-Type:  application/json \t\r\nX-Empty:\r\n"
        "Authorization: a\r\nauthorization: b\r\nContent-Length: 5\r\n\r\nhello";
    State state = State::receiving;
    // One byte per call puts a split at every possible place, including inside line endings and
    // names. The values must still come out trimmed, the empty header kept, and both Authorization
    // spellings found under one name.
    for (char c : request) state = decoder.feed(std::string_view(&c, 1));
    EXPECT_EQ(state, State::finished);
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].method, "POST");
    EXPECT_EQ(heads[0].target, "/v2/host/stop");
    EXPECT_EQ(heads[0].first("Content-Type"), "application/json");
    EXPECT_EQ(heads[0].first("X-Empty"), "");
    EXPECT_EQ(heads[0].values("Authorization").size(), 2u);
    EXPECT_EQ(body, "hello");
    EXPECT_EQ(ends, 1);
}

// Chunk sizes and line endings are framing: the chunks of 3 and 2 bytes reach the body callback as
// "abcde".
TEST_F(HTTPRequestDecoderTest, DecodesChunkedBodies) {
    EXPECT_EQ(decoder.feed("POST /v2/x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"),
              State::finished);
    EXPECT_EQ(body, "abcde");
    EXPECT_EQ(ends, 1);
}

// One decoder reads one request. The second request in the same buffer and the one fed later are
// both dropped, and the state stays finished.
TEST_F(HTTPRequestDecoderTest, StopsAfterTheFirstRequest) {
    EXPECT_EQ(decoder.feed("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n"), State::finished);
    EXPECT_EQ(decoder.feed("GET /c HTTP/1.1\r\n\r\n"), State::finished);
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].target, "/a");
}

TEST_F(HTTPRequestDecoderTest, HeadOfExactlyTheCapIsRead) {
    EXPECT_EQ(decoder.feed(headOfSize(HTTPRequestDecoder::maximumHeadBytes)), State::finished);
    EXPECT_EQ(heads.size(), 1u);
}

TEST_F(HTTPRequestDecoderTest, HeadOneByteOverTheCapIsRefused) {
    auto head = headOfSize(HTTPRequestDecoder::maximumHeadBytes + 1);
    // Arriving in parts changes nothing.
    EXPECT_EQ(decoder.feed(head.substr(0, 1000)), State::receiving);
    // The first 1000 bytes are within the cap, so the refusal shows that the size is totalled
    // across calls.
    EXPECT_EQ(decoder.feed(head.substr(1000)), State::headTooLarge);
    EXPECT_TRUE(heads.empty());
}

TEST_F(HTTPRequestDecoderTest, EndlessHeaderLineIsRefused) {
    EXPECT_EQ(decoder.feed("GET / HTTP/1.1\r\nX: "), State::receiving);
    State state = State::receiving;
    // Feeds at most 20 * 8192 = 163840 bytes, so a decoder without a cap would fail the test
    // instead of looping for ever.
    for (int i = 0; i < 20 && state == State::receiving; ++i) state = decoder.feed(std::string(8192, 'b'));
    EXPECT_EQ(state, State::headTooLarge);
}

TEST_F(HTTPRequestDecoderTest, EndlessTrailerAfterAChunkedBodyIsRefused) {
    // Trailer fields are header fields too: they are bounded like the head, not held without end.
    EXPECT_EQ(decoder.feed("POST /v2/pair HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX: "),
              State::receiving);
    State state = State::receiving;
    for (int i = 0; i < 20 && state == State::receiving; ++i) state = decoder.feed(std::string(8192, 'b'));
    EXPECT_EQ(state, State::headTooLarge);
    // The body was complete, but the request is not reported as ended while its trailer is
    // unfinished.
    EXPECT_EQ(ends, 0);
}

TEST_F(HTTPRequestDecoderTest, ShortTrailerEndsTheRequest) {
    EXPECT_EQ(decoder.feed("POST /v2/x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n"),
              State::finished);
    EXPECT_EQ(body, "abc");
    EXPECT_EQ(ends, 1);
}

// The 100000 body bytes arrive in the same call as the head, so the decoder has to stop counting
// at the blank line and not by call.
TEST_F(HTTPRequestDecoderTest, BodyBytesDoNotCountTowardsTheHeadCap) {
    std::string request = "POST /v2/x HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'z');
    EXPECT_EQ(decoder.feed(request), State::finished);
    EXPECT_EQ(body.size(), 100000u);
}

TEST_F(HTTPRequestDecoderTest, MalformedRequestLine) {
    EXPECT_EQ(decoder.feed("NOT HTTP AT ALL\r\n\r\n"), State::malformed);
    // A valid request after the failure is still refused, because the decoder does not recover.
    EXPECT_EQ(decoder.feed("GET / HTTP/1.1\r\n\r\n"), State::malformed);
    EXPECT_TRUE(heads.empty());
}

// The head is delivered before the chunk size "zz" is found not to be hexadecimal, so a receiver
// must expect a failure after a head and without an end.
TEST_F(HTTPRequestDecoderTest, MalformedChunkAfterHead) {
    EXPECT_EQ(decoder.feed("POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"), State::malformed);
    EXPECT_EQ(heads.size(), 1u);
    EXPECT_EQ(ends, 0);
}

}  // namespace
}  // namespace velkin::api
