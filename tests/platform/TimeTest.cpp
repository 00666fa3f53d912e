#include "core/platform/Time.h"

#include <gtest/gtest.h>

using namespace std::chrono;
using namespace velkin::platform;

namespace {

WallTime at(year_month_day date, nanoseconds sinceMidnight) {
    return WallTime(duration_cast<WallTime::duration>(sys_days(date).time_since_epoch() + sinceMidnight));
}

const auto sample = 5h + 51min + 54s;

TEST(TimeTest, FormatsUTCWithTruncatedMilliseconds) {
    auto time = at(2026y / 12 / 14, sample + 123ms + 999us);
    EXPECT_EQ(formatMessageTime(time), "2026-12-14T05:51:54.123Z");
    EXPECT_EQ(formatISO8601Seconds(time), "2026-12-14T05:51:54Z");
    EXPECT_EQ(formatMessageTime(WallTime{}), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(formatMessageTime(WallTime{} - 1ns), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(formatISO8601Seconds(at(2024y / 2 / 29, 23h + 59min + 59s + 999ms)), "2024-02-29T23:59:59Z");
    EXPECT_EQ(formatMessageTime(at(2001y / 1 / 2, 3h + 4min + 5s + 6ms)), "2001-01-02T03:04:05.006Z");
}

struct ParseCase {
    std::string_view text;
    nanoseconds sinceMidnight;
};

class TimeParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(TimeParseTest, ReadsFractionalAndWholeSeconds) {
    const auto& c = GetParam();
    EXPECT_EQ(parseMessageTime(c.text), at(2026y / 12 / 14, c.sinceMidnight)) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Texts, TimeParseTest, testing::Values(
    ParseCase{"2026-12-14T05:51:54Z", sample},
    ParseCase{"2026-12-14T05:51:54.1Z", sample + 100ms},
    ParseCase{"2026-12-14T05:51:54.12Z", sample + 120ms},
    ParseCase{"2026-12-14T05:51:54.123Z", sample + 123ms},
    ParseCase{"2026-12-14T05:51:54.1234Z", sample + 123400us},
    ParseCase{"2026-12-14T05:51:54.12345Z", sample + 123450us},
    ParseCase{"2026-12-14T05:51:54.123456Z", sample + 123456us},
    ParseCase{"2026-12-14T05:51:54.1234567Z", sample + 123456700ns},
    ParseCase{"2026-12-14T05:51:54.12345678Z", sample + 123456780ns},
    ParseCase{"2026-12-14T05:51:54.123456789Z", sample + 123456789ns},
    ParseCase{"2026-12-14T05:51:54.1234567899Z", sample + 123456789ns},
    ParseCase{"2026-12-14T05:51:54.000Z", sample},
    ParseCase{"2026-12-14T00:00:00Z", 0s},
    ParseCase{"2026-12-14T23:59:59.999Z", 23h + 59min + 59s + 999ms}));

class TimeRefusalTest : public testing::TestWithParam<std::string_view> {};

TEST_P(TimeRefusalTest, RefusesMalformedTimes) {
    EXPECT_FALSE(parseMessageTime(GetParam())) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Texts, TimeRefusalTest, testing::Values(
    "",
    "2026-13-01T00:00:00Z",        // month 13
    "2026-00-01T00:00:00Z",
    "2026-02-30T00:00:00Z",
    "2025-02-29T00:00:00Z",        // not a leap year
    "2026-12-00T00:00:00Z",
    "2026-12-14T24:00:00Z",
    "2026-12-14T23:60:00Z",
    "2026-12-14T23:59:60Z",
    "2026-12-14T05:51:54.Z",       // fraction without digits
    "2026-12-14T05:51:54.12a3Z",
    "2026-12-14T05:51:54,123Z",
    "2026-12-14T05:51:54.123",     // no zone
    "2026-12-14T05:51:54",
    "2026-12-14T05:51:54+00:00",   // only Z is UTC here
    "2026-12-14T05:51:54.123+01:00",
    "2026-12-14T05:51:54z",
    "2026-12-14t05:51:54Z",
    "2026-12-14 05:51:54Z",
    "2026-12-14T05:51Z",
    "2026-12-14",
    "26-12-14T05:51:54Z",
    "2026-1-14T05:51:54Z",
    "+2026-12-14T05:51:54Z",
    " 2026-12-14T05:51:54Z",
    "2026-12-14T05:51:54Z ",
    "2026-12-14T05:51:54.123ZZ",
    "9999-12-31T23:59:59Z"));      // beyond the clock's range

TEST(TimeTest, RoundTripsThroughText) {
    auto time = at(2031y / 7 / 4, 12h + 34min + 56s + 789ms);
    auto text = formatMessageTime(time);
    EXPECT_EQ(parseMessageTime(text), time);
    EXPECT_EQ(formatMessageTime(*parseMessageTime(text)), text);
    EXPECT_EQ(parseMessageTime(formatISO8601Seconds(time)), time - 789ms);
    EXPECT_EQ(parseMessageTime("1969-12-31T23:59:59.999Z"), WallTime{} - 1ms);
}

}  // namespace
