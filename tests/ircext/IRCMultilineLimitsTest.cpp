/*
 * Feeds capability value strings to IRCMultilineLimits::fromCapability and compares the whole
 * optional result, so a refused value has to come back as no limits at all rather than as partly
 * filled ones. One parameterized test does the comparison, and the table supplies a name, an input
 * and the expected limits for each case.
 */
#include "core/ircext/IRCMultilineLimits.h"

#include <gtest/gtest.h>

namespace velkin::ircext {
namespace {

struct LimitsCase {
    std::string name;
    std::optional<std::string> value;
    std::optional<IRCMultilineLimits> limits;
};

class IRCMultilineLimitsTest : public ::testing::TestWithParam<LimitsCase> {};

TEST_P(IRCMultilineLimitsTest, ReadsTheCapabilityValue) {
    const auto& c = GetParam();
    EXPECT_EQ(IRCMultilineLimits::fromCapability(c.value), c.limits);
}

// A usable value needs max-bytes. Without max-lines the line limit is 256, and larger offers are
// lowered, so 100000 bytes and 1000 lines become 65536 and 256. Empty and unknown items are
// skipped, but a repeated key refuses the value even when both numbers agree.
INSTANTIATE_TEST_SUITE_P(
    Values, IRCMultilineLimitsTest,
    ::testing::Values(LimitsCase{"Absent", std::nullopt, std::nullopt},
                    LimitsCase{"BytesOnly", "max-bytes=4096", IRCMultilineLimits{4096, 256}},
                    LimitsCase{"Both", "max-bytes=4096,max-lines=24", IRCMultilineLimits{4096, 24}},
                    LimitsCase{"Lowered", "max-bytes=100000,max-lines=1000", IRCMultilineLimits{65536, 256}},
                    LimitsCase{"PlusSign", "max-bytes=+512", IRCMultilineLimits{512, 256}},
                    LimitsCase{"EmptyAndUnknownItems", ",max-bytes=5,,foo=bar", IRCMultilineLimits{5, 256}},
                    LimitsCase{"ZeroLines", "max-bytes=4096,max-lines=0", std::nullopt},
                    LimitsCase{"Negative", "max-bytes=-5", std::nullopt},
                    LimitsCase{"EmptyValue", "max-bytes=", std::nullopt},
                    LimitsCase{"NoEquals", "max-bytes", std::nullopt},
                    LimitsCase{"Repeated", "max-bytes=4096,max-bytes=4096", std::nullopt},
                    LimitsCase{"LinesOnly", "max-lines=20", std::nullopt},
                    LimitsCase{"UpperCaseKey", "MAX-BYTES=4096", std::nullopt},
                    LimitsCase{"Overflow", "max-bytes=9223372036854775808", std::nullopt},
                    LimitsCase{"Trailing", "max-bytes=12ab", std::nullopt},
                    LimitsCase{"TwoSigns", "max-bytes=+-3", std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velkin::ircext
