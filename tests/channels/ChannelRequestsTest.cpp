#include "core/channels/ChannelRequests.h"

#include <gtest/gtest.h>

#include "core/platform/JSON.h"

namespace velkin::channels {
namespace {

TEST(ChannelRequestsTest, ReorderNeedsTheDestinationKeyEvenWhenNull) {
    auto toEnd = platform::json::parse(R"({"networkId":"n","channelId":"c","beforeChannelId":null})");
    ASSERT_TRUE(toEnd);
    auto request = ChannelReorderRequest::fromJSON(*toEnd);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->beforeChannelId, std::nullopt);

    auto missing = platform::json::parse(R"({"networkId":"n","channelId":"c"})");
    ASSERT_TRUE(missing);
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
    EXPECT_FALSE(LeaveRequest::fromJSON(*leave));
}

}  // namespace
}  // namespace velkin::channels
