// The typing and active-conversation routes over a service connected to a scripted server.

#include "core/api/HTTPHandler.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "api/HTTPHandlerHarness.h"
#include "service/BouncerServiceLiveFixture.h"

namespace velkin::api {
namespace {

using testing::HandlerHarness;

// Runs the routes against the live service fixture, so that a request's effect can be followed to
// the scripted server.
class HTTPHandlerTypingRoutesTest : public service::testing::BouncerServiceLiveFixture {
protected:
    // The lambda reads the service pointer whenever it is called, so the harness can be built
    // before a test has called connect() or build().
    HandlerHarness harness{loop, [this] { return service.get(); }};

    // Set in the constructor so that it is in place before a test connects; typing is sent as a
    // TAGMSG, which relies on the message-tags capability.
    HTTPHandlerTypingRoutesTest() { offeredCapabilities = "message-tags"; }

    void TearDown() override {
        // Drops the harness's connections while the base fixture is still intact, because they can
        // reach the service through the lambda above.
        harness.connections.clear();
        BouncerServiceLiveFixture::TearDown();
    }
};

TEST_F(HTTPHandlerTypingRoutesTest, TypingReportReachesTheWire) {
    connect();
    auto reply = harness.answer("POST", "/v2/typing", R"({"conversationId":")" + channel.id + R"(","state":"active"})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, R"({"apiVersion":2,"supported":true})");
    // The 200 alone would not prove delivery, so the server must also see the tagged line for the
    // channel.
    EXPECT_TRUE(server.expectLine("@+typing=active TAGMSG #velkin"));

    // An explicit null is a valid value here, meaning no conversation; leaving the field out is
    // refused in the cases below.
    reply = harness.answer("POST", "/v2/active-conversation", R"({"conversationId":null,"interaction":false})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, R"({"supported":true})");
}

struct TypingRouteRefusal {
    std::string name;
    std::string target;
    std::string body;
    int status;
    std::string sentence;
};

class HTTPHandlerTypingRefusalTest : public HTTPHandlerTypingRoutesTest,
                                     public ::testing::WithParamInterface<TypingRouteRefusal> {};

TEST_P(HTTPHandlerTypingRefusalTest, AnswersTheSentence) {
    build();
    const auto& c = GetParam();
    auto reply = harness.answer("POST", c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(HandlerHarness::error(reply), c.sentence);
}

const std::string typingInvalidBody = "Invalid JSON request or missing fields.";

// The cases also fix the order of checks. "not json" with a query gets the query sentence, so the
// query is checked before parsing. The same unknown conversation gives 400 with state "typing" but
// 409 with "done", so the state is validated before the conversation is looked up. An id that is
// not a UUID gets its own sentence on the active-conversation route.
INSTANTIATE_TEST_SUITE_P(
    Cases, HTTPHandlerTypingRefusalTest,
    ::testing::Values(
        TypingRouteRefusal{"typingQuery", "/v2/typing?x=1", "not json", 400, "Typing does not accept query parameters."},
        TypingRouteRefusal{"activeQuery", "/v2/active-conversation?x", "{}", 400,
                           "Active conversation does not accept query parameters."},
        TypingRouteRefusal{"unknownState", "/v2/typing",
                           R"({"conversationId":"9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d","state":"typing"})", 400,
                           typingInvalidBody},
        TypingRouteRefusal{"unknownConversation", "/v2/typing",
                           R"({"conversationId":"9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d","state":"done"})", 409,
                           "Unknown conversation. Refresh before using this conversation."},
        TypingRouteRefusal{"activeWithoutConversation", "/v2/active-conversation", R"({"interaction":false})", 400,
                           typingInvalidBody},
        TypingRouteRefusal{"activeNotAUUID", "/v2/active-conversation",
                           R"({"conversationId":"general","interaction":true})", 400,
                           "Specify a channel UUID or null."}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velkin::api
