/*
 * Drives HTTPHandler directly with head, body and end events and checks the bytes it writes to a
 * fake channel. The fixture wires one handler to a manual loop, a recording channel and a host
 * lifecycle, and counts shutdowns. Requests go in through the channelRead calls, replies are
 * parsed back from the recorded bytes, and any after-close action waits until a test completes the
 * write. Parameterized suites cover authorization, routing, body limits and stop bodies; single
 * tests pin the order of the checks, error events and disconnects.
 */
#include "core/api/HTTPHandler.h"

#include <gtest/gtest.h>

#include "core/runtime/BouncerHostLifecycle.h"
#include "support/HTTPTestClient.h"

namespace velkin::api {
namespace {

using runtime::BouncerHostLifecycle;
using velkin::testing::ParsedReply;
using velkin::testing::parseReply;

constexpr std::string_view handlerAdminToken = "c2VjcmV0LXRva2VuLWZvci10ZXN0cy0xMjM0NTY3OA==";
// Must parse as a UUID, since the fixture dereferences the parse result without checking it. The
// host status test repeats the same text in its expected JSON, so the two have to change together.
constexpr std::string_view instanceText = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
using Headers = std::vector<std::pair<std::string, std::string>>;

// Puts the valid Authorization header first and appends the extras, so a test can add
// Content-Length or Content-Type without losing authorization.
Headers withToken(Headers extra = {}) {
    Headers headers{{"Authorization", "Bearer " + std::string(handlerAdminToken)}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return headers;
}

// Stands in for the connection: it records what is written and holds back the after-close action,
// so a test can look at the state between the reply being handed over and the write completing.
class FakeChannel final : public HTTPChannel {
public:
    void writeAndClose(std::string bytes, std::function<void()> afterClose) override {
        // Appends rather than replaces, so a second reply would stay visible in the bytes as well
        // as in the write count.
        written += bytes;
        ++writes;
        closed = true;
        // Kept instead of run here; completeWrite() decides when it happens.
        pendingAfterClose = std::move(afterClose);
    }
    void close() override { closed = true; }
    // The write completing: the connection closes, then the after-close action runs.
    void completeWrite() {
        // The exchange empties the member before the action is called, so completing the write
        // twice runs the action once, and completing it with nothing pending does nothing.
        if (pendingAfterClose) std::exchange(pendingAfterClose, nullptr)();
    }

    std::string written;
    int writes = 0;
    bool closed = false;
    std::function<void()> pendingAfterClose;
};

class HTTPHandlerTest : public ::testing::Test {
protected:
    HTTPHandlerTest() {
        // The fixture starts from a ready lifecycle whose shutdown callback just increments a
        // counter, so tests can tell how many times a stop really took effect.
        lifecycle->markReady();
        lifecycle->setOnShutdown([this] { ++shutdowns; });
    }

    HTTPRequestHead head(std::string method, std::string target, Headers headers) {
        HTTPRequestHead h;
        h.method = std::move(method);
        h.target = std::move(target);
        h.headers = std::move(headers);
        return h;
    }

    // Sends a whole request and expects exactly one reply on the fixture's channel. The write
    // count is never reset, so a second call in the same test would see two writes and fail; tests
    // needing another request build their own handler and channel.
    ParsedReply request(std::string method, std::string target, Headers headers, std::string body = {}) {
        handler.channelReadHead(head(std::move(method), std::move(target), std::move(headers)));
        // An empty body produces no body event at all, as for a request that carries none.
        if (!body.empty()) handler.channelReadBody(body);
        handler.channelReadEnd();
        EXPECT_EQ(channel.writes, 1);
        auto reply = parseReply(channel.written);
        EXPECT_TRUE(reply) << channel.written;
        // An unparsable reply has already been recorded as a failure, so the default reply lets
        // the test carry on without dereferencing an empty optional.
        return reply.value_or(ParsedReply{});
    }

    // Replies escape the solidus, as the API's JSON encoder always has.
    static std::string errorBody(std::string_view sentence) {
        std::string escaped;
        for (char c : sentence) {
            // For example, "application/json." becomes "application\/json." in the expected body,
            // while a sentence without a slash passes through unchanged.
            if (c == '/') escaped += '\\';
            escaped += c;
        }
        return R"({"error":")" + escaped + "\"}";
    }

    // Members are built in declaration order: the lifecycle needs the loop, and the handler needs
    // the loop, channel and lifecycle, so the handler has to stay last.
    platform::Loop loop{platform::Loop::Time::manual};
    std::shared_ptr<BouncerHostLifecycle> lifecycle = std::make_shared<BouncerHostLifecycle>(
        loop, BouncerHostLifecycle::Mode::desktop, *platform::UUID::parse(instanceText));
    int shutdowns = 0;
    FakeChannel channel;
    HTTPHandler handler{loop, channel, {std::string(handlerAdminToken), lifecycle}};
};

// MARK: authorization

struct AuthCase {
    const char* name;
    Headers headers;
    int status;
};

// Runs one GET of the host route per set of headers, with the target fixed so that the status
// depends on the credentials alone.
class HTTPHandlerAuthTest : public HTTPHandlerTest, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(HTTPHandlerAuthTest, AdministratorNeedsExactlyOneBearerToken) {
    auto reply = request("GET", "/v2/host", GetParam().headers);
    EXPECT_EQ(reply.status, GetParam().status);
    // A 401 must carry the Bearer challenge, and any other status must not have that header.
    if (reply.status == 401) {
        EXPECT_EQ(reply.body, errorBody("A valid bearer token is required."));
        EXPECT_EQ(reply.header("WWW-Authenticate"), "Bearer");
    } else {
        EXPECT_FALSE(reply.header("WWW-Authenticate"));
    }
}

const std::string bearer = "Bearer " + std::string(handlerAdminToken);

// The header name matches in any case, but the scheme is case-sensitive and takes exactly one
// space before the token. Dropping the token's last character is refused, and so are two
// Authorization headers even when both are valid. The case name becomes the test's suffix, so
// names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Headers, HTTPHandlerAuthTest,
    ::testing::Values(AuthCase{"valid", {{"Authorization", bearer}}, 200},
                      AuthCase{"nameInOtherCase", {{"authorization", bearer}}, 200},
                      AuthCase{"missing", {}, 401},
                      AuthCase{"wrongToken", {{"Authorization", "Bearer d3Jvbmc="}}, 401},
                      AuthCase{"tokenPrefixOnly", {{"Authorization", bearer.substr(0, bearer.size() - 1)}}, 401},
                      AuthCase{"lowerCaseScheme", {{"Authorization", "bearer " + std::string(handlerAdminToken)}}, 401},
                      AuthCase{"twoSpaces", {{"Authorization", "Bearer  " + std::string(handlerAdminToken)}}, 401},
                      AuthCase{"tokenAlone", {{"Authorization", std::string(handlerAdminToken)}}, 401},
                      AuthCase{"duplicated", {{"Authorization", bearer}, {"Authorization", bearer}}, 401}),
    [](const auto& info) { return std::string(info.param.name); });

// Without credentials the reply goes out at the head, before the ten declared bytes arrive. The
// body and end events that follow must be ignored, or a second reply would be written.
TEST_F(HTTPHandlerTest, RefusedHeadIsAnsweredBeforeAnyBody) {
    handler.channelReadHead(head("POST", "/v2/host/stop", {{"Content-Length", "10"}}));
    EXPECT_EQ(channel.writes, 1);
    EXPECT_TRUE(handler.answered());
    handler.channelReadBody("0123456789");
    handler.channelReadEnd();
    EXPECT_EQ(channel.writes, 1);
    EXPECT_EQ(parseReply(channel.written)->status, 401);
}

// The target is absolute and there is no token, so either check could refuse it; getting 400
// instead of 401 shows that the URL is parsed first.
TEST_F(HTTPHandlerTest, URLIsCheckedBeforeCredentials) {
    auto reply = request("GET", "http://example.com/v2/host", {});
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, errorBody("Invalid request URL."));
}

// The same target gets 426 when the token is present, so authorization comes before the advice to
// update the client.
TEST_F(HTTPHandlerTest, OldAPIWithoutCredentialsIsUnauthorized) {
    EXPECT_EQ(request("GET", "/v1/state", {}).status, 401);
}

TEST_F(HTTPHandlerTest, EmptyAdministratorTokenMatchesNothing) {
    HTTPHandler emptyToken{loop, channel, {"", lifecycle}};
    // The reply is read straight after the head, with no end event, because an authorization
    // refusal does not wait for the rest of the request.
    emptyToken.channelReadHead(head("GET", "/v2/host", {{"Authorization", "Bearer "}}));
    auto reply = parseReply(channel.written);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401);
}

// MARK: routing

struct RouteCase {
    const char* name;
    std::string method;
    std::string target;
    int status;
    std::string sentence;  // empty for a success
};

// Each case sends the valid token and no body, which leaves the method and target to decide the
// answer.
class HTTPHandlerRouteTest : public HTTPHandlerTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(HTTPHandlerRouteTest, DispatchesExactMethodAndDecodedPath) {
    const auto& c = GetParam();
    auto reply = request(c.method, c.target, withToken());
    EXPECT_EQ(reply.status, c.status);
    if (!c.sentence.empty()) {
        EXPECT_EQ(reply.body, errorBody(c.sentence));
    }
}

const std::string upgrade =
    "Update your IRC client: this bouncer requires API version 2 for multiple networks and channels.";

// Paths are compared after percent-decoding, so "/v2/%68%6Fst" reaches the host route, yet letter
// case and a trailing slash still matter. A wrong method on a known path is 404, not 405. Anything
// tried under "/v1/" gets 426, but "/v1" without the slash is simply unknown. A bare "?" counts as
// no query, while "?x" without a value is already a parameter. The stop request with a query has
// no Content-Type either, so its sentence shows the query is checked before the body.
INSTANTIATE_TEST_SUITE_P(
    Routes, HTTPHandlerRouteTest,
    ::testing::Values(RouteCase{"host", "GET", "/v2/host", 200, ""},
                      RouteCase{"percentEncodedLetters", "GET", "/v2/%68%6Fst", 200, ""},
                      RouteCase{"emptyQuery", "GET", "/v2/host?", 200, ""},
                      RouteCase{"oldAPI", "GET", "/v1/state", 426, upgrade},
                      RouteCase{"oldAPIPost", "POST", "/v1/anything/else", 426, upgrade},
                      RouteCase{"oldAPIRootWithoutSlash", "GET", "/v1", 404, "Unknown API endpoint."},
                      RouteCase{"trailingSlash", "GET", "/v2/host/", 404, "Unknown API endpoint."},
                      RouteCase{"otherCase", "GET", "/v2/Host", 404, "Unknown API endpoint."},
                      RouteCase{"wrongMethod", "PUT", "/v2/host", 404, "Unknown API endpoint."},
                      RouteCase{"deleteMethod", "DELETE", "/v2/state", 404, "Unknown API endpoint."},
                      RouteCase{"getOnStop", "GET", "/v2/host/stop", 404, "Unknown API endpoint."},
                      RouteCase{"unknown", "GET", "/v2/nothing", 404, "Unknown API endpoint."},
                      RouteCase{"absoluteForm", "GET", "http://h/v2/host", 400, "Invalid request URL."},
                      RouteCase{"networkPath", "GET", "//h/v2/host", 400, "Invalid request URL."},
                      RouteCase{"hostQuery", "GET", "/v2/host?x=1", 400,
                                "Host administration does not accept query parameters."},
                      RouteCase{"stopQuery", "POST", "/v2/host/stop?x", 400,
                                "Host administration does not accept query parameters."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HTTPHandlerTest, SuccessReplyHeadersInOrder) {
    auto reply = request("GET", "/v2/host", withToken());
    EXPECT_EQ(reply.reason, "OK");
    Headers expected{{"Content-Type", "application/json; charset=utf-8"},
                     {"Content-Length", std::to_string(reply.body.size())},
                     {"Connection", "close"},
                     {"Cache-Control", "no-store"},
                     {"X-Content-Type-Options", "nosniff"}};
    // Compares a vector of pairs, so the order, spelling and number of the headers all matter;
    // adding a reply header means updating this list.
    EXPECT_EQ(reply.headers, expected);
    EXPECT_TRUE(channel.closed);
}

// MARK: body limits

TEST_F(HTTPHandlerTest, DeclaredLengthAtTheLimitIsAccepted) {
    // The limit is inclusive: 16384 declared bytes, all of them delivered, still get a 200.
    auto reply = request("GET", "/v2/host", withToken({{"Content-Length", "16384"}}), std::string(16384, 'x'));
    EXPECT_EQ(reply.status, 200);
}

// One byte more than the limit, 16385, is refused from the declared length alone, before any body
// arrives. The late body byte and the end event add no second reply.
TEST_F(HTTPHandlerTest, DeclaredLengthOverTheLimitIsRefusedAtTheHead) {
    handler.channelReadHead(head("GET", "/v2/host", withToken({{"Content-Length", "16385"}})));
    ASSERT_EQ(channel.writes, 1);
    auto reply = parseReply(channel.written);
    EXPECT_EQ(reply->status, 413);
    EXPECT_EQ(reply->body, errorBody("Request body exceeds the endpoint size limit."));
    handler.channelReadBody("x");
    handler.channelReadEnd();
    EXPECT_EQ(channel.writes, 1);
}

// With no declared length, the received bytes are counted. The first two chunks add up to 16000 +
// 384 = 16384, exactly the limit, so nothing is written; the next byte brings the 413 at once,
// without waiting for the end event.
TEST_F(HTTPHandlerTest, UndeclaredBodyIsRefusedWhenAChunkCrossesTheLimit) {
    handler.channelReadHead(head("POST", "/v2/host/stop", withToken()));
    handler.channelReadBody(std::string(16000, 'x'));
    handler.channelReadBody(std::string(384, 'x'));
    EXPECT_EQ(channel.writes, 0);
    handler.channelReadBody("x");
    ASSERT_EQ(channel.writes, 1);
    EXPECT_EQ(parseReply(channel.written)->status, 413);
    handler.channelReadEnd();
    EXPECT_EQ(channel.writes, 1);
}

struct LimitCase {
    const char* name;
    std::string method;
    std::string target;
    std::size_t limit;
};

// Checks each limit from both sides: the exact size draws no reply, and one further byte gets a
// 413.
class HTTPHandlerLimitTest : public HTTPHandlerTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(HTTPHandlerLimitTest, LimitFollowsMethodAndPathNotQuery) {
    const auto& c = GetParam();
    // Declares exactly the limit, so the head passes and the later refusal must come from counting
    // the bytes received. No end event is sent, which keeps the request from being dispatched
    // while the limit is tested.
    handler.channelReadHead(head(c.method, c.target, withToken({{"Content-Length", std::to_string(c.limit)}})));
    EXPECT_EQ(handler.maximumBodyBytes(), c.limit);
    EXPECT_EQ(channel.writes, 0);
    handler.channelReadBody(std::string(c.limit, 'x'));
    EXPECT_EQ(channel.writes, 0);
    handler.channelReadBody("x");
    EXPECT_EQ(parseReply(channel.written)->status, 413);
}

// The method matters as well as the path: POST to "/v2/messages" allows 397312 bytes, while GET on
// the same path has 16384. Adding a query leaves the limit unchanged.
INSTANTIATE_TEST_SUITE_P(Limits, HTTPHandlerLimitTest,
                         ::testing::Values(LimitCase{"sendMessage", "POST", "/v2/messages", 397'312},
                                           LimitCase{"sendMessageWithQuery", "POST", "/v2/messages?x=1", 397'312},
                                           LimitCase{"prepareMessage", "POST", "/v2/messages/prepare", 397'312},
                                           LimitCase{"devicePush", "PUT", "/v2/device/push", 196'608},
                                           LimitCase{"getMessages", "GET", "/v2/messages", 16'384},
                                           LimitCase{"hostStop", "POST", "/v2/host/stop", 16'384}),
                         [](const auto& info) { return info.param.name; });

// MARK: error events

TEST_F(HTTPHandlerTest, ErrorBeforeHeadClosesWithoutReply) {
    // With no request head there is nothing to answer, so the channel is closed with no bytes
    // written.
    handler.errorCaught();
    EXPECT_TRUE(channel.closed);
    EXPECT_EQ(channel.writes, 0);
}

// Once a head has been accepted, an error still gets a reply, because the request has not been
// answered yet.
TEST_F(HTTPHandlerTest, ErrorDuringBodyAnswersMalformedRequest) {
    handler.channelReadHead(head("POST", "/v2/host/stop", withToken()));
    handler.channelReadBody("{");
    handler.errorCaught();
    auto reply = parseReply(channel.written);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, errorBody("Malformed HTTP request."));
}

TEST_F(HTTPHandlerTest, ErrorAfterTheReplyOnlyCloses) {
    request("GET", "/v2/host", withToken());
    // The reply already closed the fake channel, so what this checks is that the error does not
    // write a second one.
    handler.errorCaught();
    EXPECT_EQ(channel.writes, 1);
}

// MARK: host routes

TEST_F(HTTPHandlerTest, HostStatus) {
    auto reply = request("GET", "/v2/host", withToken());
    EXPECT_EQ(reply.body, R"({"instanceId":"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9","canStop":true})");
}

// The query would be refused with 400 on a handler that has a lifecycle; here the answer is 403,
// so the missing lifecycle is noticed before the query is looked at.
TEST_F(HTTPHandlerTest, HostRoutesNeedTheHostLifecycle) {
    HTTPHandler withoutLifecycle{loop, channel, {std::string(handlerAdminToken), nullptr}};
    withoutLifecycle.channelReadHead(head("GET", "/v2/host?x=1", withToken()));
    withoutLifecycle.channelReadEnd();
    auto reply = parseReply(channel.written);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 403);
    EXPECT_EQ(reply->body, errorBody("Host administration requires the local app."));
}

// Names the fixture's own instance by default; a test passes another id to act as a client holding
// outdated information.
std::string stopBody(std::string_view id = instanceText) { return R"({"instanceId":")" + std::string(id) + "\"}"; }

// The stop is tied to the after-close action: nothing shuts down while the reply is still being
// written, so the client can receive it before the host goes away.
TEST_F(HTTPHandlerTest, StopRepliesThenShutsDownOnceTheReplyIsOut) {
    auto reply = request("POST", "/v2/host/stop", withToken({{"Content-Type", "application/json"}}), stopBody());
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"stopping":true})");
    EXPECT_EQ(shutdowns, 0);
    EXPECT_FALSE(lifecycle->stopped());
    channel.completeWrite();
    EXPECT_EQ(shutdowns, 1);
    EXPECT_TRUE(lifecycle->stopped());
}

// The id is a well-formed UUID that belongs to another instance, so it passes body validation and
// is refused with 409 instead of 400. Completing the write then proves that the refusal left no
// shutdown behind it.
TEST_F(HTTPHandlerTest, StopForAnEarlierInstanceIsRefused) {
    auto reply = request("POST", "/v2/host/stop", withToken({{"Content-Type", "application/json"}}),
                         stopBody("11111111-2222-4333-8444-555555555555"));
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.body, errorBody("The local bouncer restarted. Review it again before stopping it."));
    channel.completeWrite();
    EXPECT_EQ(shutdowns, 0);
}

TEST_F(HTTPHandlerTest, SecondStopFindsTheLifecycleStopped) {
    request("POST", "/v2/host/stop", withToken({{"Content-Type", "application/json"}}), stopBody());
    channel.completeWrite();
    // The second request needs its own channel because the first one already holds a reply, but it
    // shares the lifecycle, which is stopped by now. The answer is the same as for the first stop,
    // and the shutdown counter stays at 1.
    FakeChannel secondChannel;
    HTTPHandler second{loop, secondChannel, {std::string(handlerAdminToken), lifecycle}};
    second.channelReadHead(head("POST", "/v2/host/stop", withToken({{"Content-Type", "application/json"}})));
    second.channelReadBody(stopBody());
    second.channelReadEnd();
    EXPECT_EQ(parseReply(secondChannel.written)->body, R"({"stopping":true})");
    secondChannel.completeWrite();
    EXPECT_EQ(shutdowns, 1);
}

TEST_F(HTTPHandlerTest, ReplyAfterDisconnectIsNotWrittenAndDoesNotStop) {
    handler.channelReadHead(head("POST", "/v2/host/stop", withToken({{"Content-Type", "application/json"}})));
    handler.channelReadBody(stopBody());
    // The client leaves after the complete body but before the end event, which is when a stop
    // would be answered. With no reply to write, the stop must not happen either.
    handler.channelInactive();
    handler.channelReadEnd();
    EXPECT_EQ(channel.writes, 0);
    EXPECT_EQ(shutdowns, 0);
}

struct BodyCase {
    const char* name;
    // Empty means that no Content-Type header is sent, which is different from sending an empty
    // value.
    std::optional<std::string> contentType;
    std::string body;
    int status;
    std::string sentence;
};

// All cases post to the stop route with a valid token, so a failure comes from the Content-Type or
// the body.
class HTTPHandlerBodyTest : public HTTPHandlerTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(HTTPHandlerBodyTest, StopBodyNeedsJSONContentAndShape) {
    const auto& c = GetParam();
    Headers headers = withToken();
    if (c.contentType) headers.emplace_back("Content-Type", *c.contentType);
    auto reply = request("POST", "/v2/host/stop", headers, c.body);
    EXPECT_EQ(reply.status, c.status);
    if (!c.sentence.empty()) {
        EXPECT_EQ(reply.body, errorBody(c.sentence));
    }
}

const std::string wrongType = "Content-Type must be application/json.";
const std::string invalid = "Invalid JSON request or missing fields.";

// The media type is compared without regard to case, with tabs around it trimmed and parameters
// after the semicolon ignored. A leading semicolon is skipped, so ";application/json" passes,
// while ";;" leaves no type and fails. The upper-case id is accepted because ids match by UUID
// value, not by text. Invalid JSON, a missing id and an id that is not a UUID share one sentence.
INSTANTIATE_TEST_SUITE_P(
    Bodies, HTTPHandlerBodyTest,
    ::testing::Values(BodyCase{"plain", "application/json", stopBody(), 200, ""},
                      BodyCase{"charset", "application/json; charset=utf-8", stopBody(), 200, ""},
                      BodyCase{"upperCase", "APPLICATION/JSON", stopBody(), 200, ""},
                      BodyCase{"tabs", "\tapplication/json\t;x", stopBody(), 200, ""},
                      BodyCase{"leadingSemicolon", ";application/json", stopBody(), 200, ""},
                      BodyCase{"upperCaseId", "application/json", stopBody("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"), 200, ""},
                      BodyCase{"missing", std::nullopt, stopBody(), 400, wrongType},
                      BodyCase{"longerSubtype", "application/json-patch+json", stopBody(), 400, wrongType},
                      BodyCase{"text", "text/plain", stopBody(), 400, wrongType},
                      BodyCase{"onlySemicolons", ";;", stopBody(), 400, wrongType},
                      BodyCase{"empty", "application/json", "", 400, invalid},
                      BodyCase{"array", "application/json", "[]", 400, invalid},
                      BodyCase{"noId", "application/json", "{}", 400, invalid},
                      BodyCase{"notUUID", "application/json", R"({"instanceId":"x"})", 400, invalid},
                      BodyCase{"notJSON", "application/json", "{instanceId}", 400, invalid}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkin::api
