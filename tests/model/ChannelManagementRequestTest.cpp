#include "core/model/ChannelManagementRequest.h"

#include <gtest/gtest.h>

#include <string>

#include "core/model/IRCMessage.h"

namespace velkin::model {
namespace {

// A saved channel password travels in the JOIN line, which must fit one IRC line: the
// longest password that fits, and one byte more.
struct JoinLineCase {
    std::string name;
    std::size_t extra;  // bytes beyond the longest line
    bool fits;
};

class ChannelManagementRequestJoinLineTest : public ::testing::TestWithParam<JoinLineCase> {};

TEST_P(ChannelManagementRequestJoinLineTest, PasswordMustKeepTheJoinInOneLine) {
    const auto& c = GetParam();
    const std::string channel = "#velkin";
    const std::string framing = "JOIN " + channel + " :";
    const std::string key(IRCMessage::maximumLineBytes - framing.size() + c.extra, 'k');
    auto line = ChannelManagementRequest::joinLine(channel, key);
    EXPECT_EQ(ChannelManagementRequest::fitsLine(framing + key), c.fits);
    if (c.fits) {
        ASSERT_TRUE(line) << line.error().description;
        EXPECT_EQ(line->size(), IRCMessage::maximumLineBytes);
        return;
    }
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().status, 400);
    EXPECT_EQ(line.error().description, "The saved channel password exceeds the IRC line limit.");
}

INSTANTIATE_TEST_SUITE_P(Cases, ChannelManagementRequestJoinLineTest,
                         ::testing::Values(JoinLineCase{"Longest", 0, true}, JoinLineCase{"OneByteOver", 1, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velkin::model
