#include "core/service/PreparedMessage.h"

#include <gtest/gtest.h>

#include "core/platform/JSON.h"

namespace velkin::service {
namespace {

TEST(PreparedMessageTest, ReadsTheRequestAndWritesChunksInOrder) {
    auto request = PrepareMessageRequest::fromJSON(
        platform::json::parse(R"({"conversationId":"c","text":"a\nb","replyToMessageId":null,"x":1})").value());
    ASSERT_TRUE(request);
    EXPECT_EQ(request->text, "a\nb");
    EXPECT_FALSE(request->replyToMessageId);
    EXPECT_FALSE(PrepareMessageRequest::fromJSON(platform::json::parse(R"({"conversationId":"c"})").value()));

    PreparedMessage prepared{{{"a", 1}, {"b\nc", 5}}};
    EXPECT_EQ(platform::json::serialize(prepared.toJSON()),
              R"({"chunks":[{"text":"a","end":1},{"text":"b\nc","end":5}]})");
}

}  // namespace
}  // namespace velkin::service
