// The message-action routes over a service connected to a scripted server.

#include "core/api/HTTPHandler.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "api/HTTPHandlerHarness.h"
#include "support/Patterns.h"
#include "service/BouncerServiceLiveFixture.h"

namespace velkin::api {
namespace {

using testing::HandlerHarness;

class HTTPHandlerMessageActionRoutesTest : public service::testing::BouncerServiceLiveFixture {
protected:
    // The lambda reads the pointer for each request, so a handler gets whatever service the
    // fixture holds at that moment.
    HandlerHarness harness{loop, [this] { return service.get(); }};

    HTTPHandlerMessageActionRoutesTest() {
        // Set in the constructor so that it is in place before a test body calls build() or
        // connect(). The deletion test relies on labels and on REDACT.
        offeredCapabilities = "message-tags batch echo-message labeled-response account-tag draft/message-redaction";
    }
    void TearDown() override {
        // Each handler was given a raw pointer to the service, so handlers go before the base
        // class tears its part down.
        harness.connections.clear();
        BouncerServiceLiveFixture::TearDown();
    }
};

TEST_F(HTTPHandlerMessageActionRoutesTest, QueriesAreRefusedWithTheirSentences) {
    build();
    // A value, a bare name and an empty value all count as a query.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/v2/messages/edit?x=1", "Message edits do not accept query parameters."},
        {"/v2/messages/redact?x", "Message deletion does not accept query parameters."},
        {"/v2/messages/reaction?x=", "Message reactions do not accept query parameters."},
    };
    for (const auto& [target, sentence] : cases) {
        auto reply = harness.answer("POST", target, "{}");
        EXPECT_EQ(reply.status, 400) << target;
        EXPECT_EQ(HandlerHarness::error(reply), sentence);
    }
    auto reply = harness.answer("POST", "/v2/messages/edit", R"({"conversationId":"x","messageId":1})");
    EXPECT_EQ(reply.status, 400);
}

TEST_F(HTTPHandlerMessageActionRoutesTest, ADeletionIsConfirmedByItsEcho) {
    connect();
    server.send("@msgid=m1 :bob!b@h PRIVMSG #velkin :delete me");
    // The request below needs the number the store gave this message, so the row must exist first.
    ASSERT_TRUE(loop.runUntil([&] { return !storedChat(channel.id).empty(); }));
    const auto id = storedChat(channel.id).back().id;
    auto& request = harness.send("POST", "/v2/messages/redact",
                                 R"({"conversationId":")" + channel.id + R"(","messageId":)" + std::to_string(id) +
                                     R"(,"clientId":"4c1d2e3f-4a5b-4c6d-8e7f-00000000000a","reason":"spam"})");
    auto line = server.expectPrefix("@label=");
    ASSERT_TRUE(line);
    // The request named the message by its stored number, yet the line must carry the server's id,
    // m1. The captured label is needed to answer it.
    const auto match = velkin::testing::matchWhole(*line, "@label=([0-9a-f-]+) REDACT #velkin m1 :spam");
    ASSERT_TRUE(match) << *line;
    // Echoing the same label ties this line to the waiting request, and its prefix supplies the
    // sender checked below.
    server.send("@label=" + (*match)[1] + " :velkin!u@h REDACT #velkin m1 :spam");
    ASSERT_TRUE(loop.runUntil([&] { return request.reply().has_value(); }));
    auto reply = *request.reply();
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto body = HandlerHarness::json(reply);
    EXPECT_EQ(body["text"], "Message deleted");
    EXPECT_EQ(body["redaction"].as_object()["sender"], "velkin");
}

}  // namespace
}  // namespace velkin::api
