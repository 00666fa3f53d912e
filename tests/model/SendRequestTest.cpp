/*
 * Checks how a send request is decoded from JSON: which keys it must have, which may be left out
 * and what they then become. Each test goes through one helper that parses the text and hands the
 * value to the decoder.
 */
#include "core/model/SendRequest.h"

#include <gtest/gtest.h>

#include "core/platform/JSON.h"

namespace velkin::model {
namespace {

// A syntax error and a refusal by fromJSON both come back as a failed Result, so a test that
// expects failure needs valid JSON to prove anything about the keys.
Result<SendRequest> decode(std::string_view text) {
    auto value = platform::json::parse(text);
    if (!value) return value.error();
    return SendRequest::fromJSON(*value);
}

TEST(SendRequestTest, ReadsEveryKey) {
    auto request = decode(R"({"clientId":"c","conversationId":"#a","text":"hi","replyToMessageId":42,)"
                          R"("multiline":true,"floodProtection":false,"other":1})");
    ASSERT_TRUE(request) << request.error().description;
    EXPECT_EQ(*request, (SendRequest{"c", "#a", "hi", 42, true, false}));
}

TEST(SendRequestTest, AbsentOrNullFlagsTakeDefaults) {
    for (auto text : {R"({"clientId":"c","conversationId":"#a","text":"hi"})",
                      R"({"clientId":"c","conversationId":"#a","text":"hi","replyToMessageId":null,)"
                      R"("multiline":null,"floodProtection":null})"}) {
        auto request = decode(text);
        ASSERT_TRUE(request) << request.error().description;
        EXPECT_FALSE(request->replyToMessageId);
        EXPECT_FALSE(request->multiline);
        // Flood protection is the one flag that is on unless the request turns it off; null counts
        // as absent.
        EXPECT_TRUE(request->floodProtection);
    }
}

TEST(SendRequestTest, RefusesMissingKeyOrWrongType) {
    EXPECT_FALSE(decode(R"({"clientId":"c","text":"hi"})"));
    EXPECT_FALSE(decode(R"({"clientId":"c","conversationId":"#a","text":5})"));
    EXPECT_FALSE(decode(R"({"clientId":"c","conversationId":"#a","text":"hi","multiline":"yes"})"));
    // 1.5 is a valid JSON number but not a whole one, so it is refused rather than cut to 1.
    EXPECT_FALSE(decode(R"({"clientId":"c","conversationId":"#a","text":"hi","replyToMessageId":1.5})"));
    EXPECT_FALSE(decode(R"(["c"])"));
}

}  // namespace
}  // namespace velkin::model
