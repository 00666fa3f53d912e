/*
 * Checks the reading of framed CTCP requests, the automatic replies, the wording for replies that
 * come in and the limit on replies sent. The first three are plain calls whose result depends on
 * their arguments. RateLimit remembers what it admitted, so the order and times of its calls
 * matter. Times are passed in as arguments, so no test waits.
 */
#include "core/model/CTCP.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace velkin::model {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

struct FramedCase {
    const char* name;
    std::string text;
    // nullopt means that the text is not a request.
    std::optional<CTCP::Request> request;
};

class CTCPRequestTest : public ::testing::TestWithParam<FramedCase> {};

TEST_P(CTCPRequestTest, ReadsFramedTexts) {
    const auto& c = GetParam();
    EXPECT_EQ(CTCP::request(c.text), c.request) << c.text;
}

// Commands are upper-cased; of the spaces in an argument, just the one after the command is
// removed. 398 letters and two delimiters make 400 bytes, the longest accepted here. A lone
// delimiter cannot both open and close the frame.
INSTANTIATE_TEST_SUITE_P(
    Texts, CTCPRequestTest,
    ::testing::Values(FramedCase{"LowerCaseCommand", "\x01version\x01", CTCP::Request{"VERSION", ""}},
                      FramedCase{"ArgumentSpacesKept", "\x01PING a  b \x01", CTCP::Request{"PING", "a  b "}},
                      FramedCase{"LongestCommand", "\x01" + std::string(398, 'A') + "\x01",
                                 CTCP::Request{std::string(398, 'A'), ""}},
                      FramedCase{"CommandTooLong", "\x01" + std::string(399, 'A') + "\x01", std::nullopt},
                      FramedCase{"Tab", "\x01PING\ta\x01", std::nullopt},
                      FramedCase{"FormattingCode", "\x01PING \x03" "4x\x01", std::nullopt},
                      FramedCase{"DigitInCommand", "\x01V3RSION\x01", std::nullopt},
                      FramedCase{"NonASCIICommand", "\x01VÉRSION\x01", std::nullopt},
                      FramedCase{"EmptyCommand", "\x01\x01", std::nullopt},
                      FramedCase{"LeadingSpace", "\x01 VERSION\x01", std::nullopt},
                      FramedCase{"Unterminated", "\x01VERSION", std::nullopt},
                      FramedCase{"LoneDelimiter", "\x01", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(CTCPTest, AutomaticReplies) {
    // Ends in 678 milliseconds, which the TIME reply drops instead of rounding up.
    const auto now = Clock::time_point(1767323045678ms);
    EXPECT_EQ(CTCP::reply({"VERSION", ""}, now), "VERSION Elvane 0.1.0");
    // An argument makes VERSION go unanswered, while PING sends its argument back, up to 256
    // bytes.
    EXPECT_EQ(CTCP::reply({"VERSION", "x"}, now), std::nullopt);
    EXPECT_EQ(CTCP::reply({"CLIENTINFO", ""}, now), "CLIENTINFO ACTION CLIENTINFO DCC PING TIME VERSION");
    EXPECT_EQ(CTCP::reply({"TIME", ""}, now), "TIME 2026-01-02T03:04:05Z");
    EXPECT_EQ(CTCP::reply({"PING", ""}, now), "PING");
    EXPECT_EQ(CTCP::reply({"PING", std::string(256, 'x')}, now), "PING " + std::string(256, 'x'));
    EXPECT_EQ(CTCP::reply({"PING", std::string(257, 'x')}, now), std::nullopt);
    // DCC is named in the CLIENTINFO answer but gets no automatic reply.
    EXPECT_EQ(CTCP::reply({"DCC", "SEND f 1 2 3"}, now), std::nullopt);
}

TEST(CTCPTest, ReplyDescriptions) {
    EXPECT_EQ(CTCP::replyDescription({"VERSION", ""}, std::nullopt), "CTCP VERSION reply.");
    EXPECT_EQ(CTCP::replyDescription({"VERSION", "irssi"}, std::nullopt), "CTCP VERSION reply: irssi");
    // A measured round trip takes the place of the token; without one the token is shown.
    EXPECT_EQ(CTCP::replyDescription({"PING", "tok"}, 42), "CTCP PING reply: 42 ms");
    EXPECT_EQ(CTCP::replyDescription({"PING", "tok"}, std::nullopt), "CTCP PING reply: tok");
    EXPECT_EQ(CTCP::replyDescription({"ACTION", "x"}, std::nullopt), std::nullopt);
    EXPECT_EQ(CTCP::replyDescription({"DCC", "x"}, std::nullopt), std::nullopt);
}

TEST(CTCPTest, RateLimitPerConnectionAndNickname) {
    CTCP::RateLimit limit;
    const auto start = std::chrono::steady_clock::time_point(1000s);
    // Eight different nicknames within 700 ms fill the window without touching the limit for a
    // single nickname.
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(limit.admit("user" + std::to_string(i), start + i * 100ms));
    EXPECT_FALSE(limit.admit("user8", start + 1s));
    // The first reply leaves the window exactly 10 seconds after it was admitted.
    EXPECT_FALSE(limit.admit("user8", start + 10s - 1ms));
    // Refused calls are not recorded: user8 was refused 1 ms earlier, which would otherwise break
    // the 2-second gap for one nickname.
    EXPECT_TRUE(limit.admit("user8", start + 10s));

    CTCP::RateLimit perNickname;
    EXPECT_TRUE(perNickname.admit("alice", start));
    EXPECT_FALSE(perNickname.admit("alice", start + 1500ms));
    EXPECT_TRUE(perNickname.admit("bob", start + 1500ms));
    // Two seconds count from the admitted call at start, not from the refused one at 1.5 seconds.
    EXPECT_TRUE(perNickname.admit("alice", start + 2s));
}

}  // namespace
}  // namespace velkin::model
