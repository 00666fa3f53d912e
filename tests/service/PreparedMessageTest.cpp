#include "core/service/PreparedMessage.h"

#include <gtest/gtest.h>

#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"

namespace velkin::service {
namespace {

TEST(PreparedMessageTest, ReadsTheRequestAndWritesChunksInOrder) {
    auto request = PrepareMessageRequest::fromJSON(
        platform::json::parse(R"({"conversationId":"c","text":"a\nb","replyToMessageId":null,"x":1})").value());
    ASSERT_TRUE(request);
    EXPECT_EQ(request->text, "a\nb");
    EXPECT_FALSE(request->replyToMessageId);
    EXPECT_FALSE(PrepareMessageRequest::fromJSON(platform::json::parse(R"({"conversationId":"c"})").value()));

    // Written as the route sends it: slashes escaped.
    PreparedMessage prepared{{{"a", 1}, {"b\nc/\"d\"", 9}}};
    std::string written;
    platform::json::Writer out(written, platform::json::Slash::escaped);
    prepared.write(out);
    EXPECT_EQ(written, R"({"chunks":[{"text":"a","end":1},{"text":"b\nc\/\"d\"","end":9}]})");
    std::string none;
    platform::json::Writer empty(none);
    PreparedMessage{}.write(empty);
    EXPECT_EQ(none, R"({"chunks":[]})");
}

}  // namespace
}  // namespace velkin::service
