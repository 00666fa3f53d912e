/*
 * Checks channel request types against exact JSON text. A preview is written out and compared as a
 * string. Reorder, join and leave requests start as literals that are parsed first and then
 * converted with fromJSON, which must accept or refuse them; a literal that does not parse stops
 * its test before the conversion is judged.
 */
#include "core/channels/ChannelRequests.h"

#include <gtest/gtest.h>

#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"

namespace velkin::channels {
namespace {

// The preview is the topic's formatting under one key, written as a message's formatting is.
TEST(ChannelRequestsTest, PreviewWritesTheFormattingUnderItsKey) {
    EXPECT_EQ(platform::json::written(ChannelPreview{}), R"({"formatting":{"plainText":"","runs":[]}})");
    model::MessageFormatting formatting;
    formatting.plainText = "a/b";
    formatting.runs = {{"a/b", model::MessageTextStyle{.bold = true}, false}};
    formatting.layout = model::MessageFormatting::Layout::quote;
    formatting.quoteDepth = 1;
    // The text "a/b" holds a slash, so the two modes show whether the mode given for the preview
    // also reaches the nested formatting.
    for (auto slash : {platform::json::Slash::plain, platform::json::Slash::escaped})
        EXPECT_EQ(platform::json::written(ChannelPreview{formatting}, slash),
                  R"({"formatting":)" + platform::json::written(formatting, slash) + "}");
}

TEST(ChannelRequestsTest, ReorderNeedsTheDestinationKeyEvenWhenNull) {
    auto toEnd = platform::json::parse(R"({"networkId":"n","channelId":"c","beforeChannelId":null})");
    ASSERT_TRUE(toEnd);
    auto request = ChannelReorderRequest::fromJSON(*toEnd);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->beforeChannelId, std::nullopt);

    auto missing = platform::json::parse(R"({"networkId":"n","channelId":"c"})");
    ASSERT_TRUE(missing);
    // Null reads as nullopt while an absent key is refused, so a forgotten key cannot pass for a
    // deliberate null.
    EXPECT_FALSE(ChannelReorderRequest::fromJSON(*missing));
}

TEST(ChannelRequestsTest, JoinPasswordMayBeNullAndLeaveNeedsItsId) {
    auto join = platform::json::parse(R"({"networkId":"n","channel":"#a","password":null})");
    ASSERT_TRUE(join);
    auto request = JoinRequest::fromJSON(*join);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->password, std::nullopt);
    auto leave = platform::json::parse(R"({"id":"x"})");
    ASSERT_TRUE(leave);
    // The object parses and has an id, yet an id alone does not make a leave request.
    EXPECT_FALSE(LeaveRequest::fromJSON(*leave));
}

}  // namespace
}  // namespace velkin::channels
