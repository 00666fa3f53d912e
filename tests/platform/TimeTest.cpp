/*
 * Checks the conversion of clock times to text and back. Two time types are in play: WallTime,
 * which ends in 2262, and UTCTime, which reaches the year 9999. Most expected values come from the
 * helper at(), often with the shared time of day in sample, so a table row need only state an
 * offset from midnight. The formatting tests pin down how fractions are cut, the parsing tests
 * which texts are read or refused, and the last test joins both directions.
 */
#include "core/platform/Time.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

using namespace std::chrono;
using namespace velkin::platform;

namespace {

// The date becomes whole days since 1970-01-01, and adding the offset turns the sum into
// nanoseconds since then. With a 64-bit count, the date has to lie between about 1677 and 2262 or
// the sum overflows.
WallTime at(year_month_day date, nanoseconds sinceMidnight) {
    return WallTime(duration_cast<WallTime::duration>(sys_days(date).time_since_epoch() + sinceMidnight));
}

// 05:51:54, held as 21114 whole seconds. Adding milliseconds or nanoseconds to it converts to the
// finer unit without loss.
const auto sample = 5h + 51min + 54s;

TEST(TimeTest, FormatsUTCWithTruncatedMilliseconds) {
    // The fraction is 123.999 ms, so the expected .123 shows that the rest is cut off; rounding
    // would give .124.
    auto time = at(2026y / 12 / 14, sample + 123ms + 999us);
    EXPECT_EQ(formatMessageTime(time), "2026-12-14T05:51:54.123Z");
    EXPECT_EQ(formatISO8601Seconds(time), "2026-12-14T05:51:54Z");
    EXPECT_EQ(formatMessageTime(WallTime{}), "1970-01-01T00:00:00.000Z");
    // One nanosecond before the epoch has to go down to the millisecond before it. Cutting toward
    // zero would print 1970-01-01T00:00:00.000Z instead.
    EXPECT_EQ(formatMessageTime(WallTime{} - 1ns), "1969-12-31T23:59:59.999Z");
    // Rounding the 999 ms up would carry through every field and turn 29 February into 1 March.
    EXPECT_EQ(formatISO8601Seconds(at(2024y / 2 / 29, 23h + 59min + 59s + 999ms)), "2024-02-29T23:59:59Z");
    EXPECT_EQ(formatMessageTime(at(2001y / 1 / 2, 3h + 4min + 5s + 6ms)), "2001-01-02T03:04:05.006Z");
}

// One instant with its expected text in each of the three layouts. The time is a UTCTime because
// the rows run from year 0 to 9999, more than WallTime can hold.
struct LayoutCase {
    const char* name;
    UTCTime time;
    std::string_view message, seconds, forPeople;
};

class TimeLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

// The two layouts without a fraction must also go down rather than toward zero: 1 ms before the
// epoch reads 23:59:59 of the day before in both of them.
TEST_P(TimeLayoutTest, WritesEachLayout) {
    const auto& c = GetParam();
    EXPECT_EQ(formatTime(c.time, TimeLayout::message), c.message);
    EXPECT_EQ(formatTime(c.time, TimeLayout::seconds), c.seconds);
    EXPECT_EQ(formatTime(c.time, TimeLayout::forPeople), c.forPeople);
}

// Past the wall clock's end in 2262 too: a server may send any year up to 9999.
INSTANTIATE_TEST_SUITE_P(Instants, TimeLayoutTest, ::testing::Values(
    LayoutCase{"Epoch", UTCTime{}, "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00Z", "1970-01-01 00:00:00 UTC"},
    LayoutCase{"Fraction", sys_days(2026y / 12 / 14) + sample + 7ms,
               "2026-12-14T05:51:54.007Z", "2026-12-14T05:51:54Z", "2026-12-14 05:51:54 UTC"},
    LayoutCase{"BeforeEpoch", UTCTime{} - 1ms,
               "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59Z", "1969-12-31 23:59:59 UTC"},
    LayoutCase{"LeapDay", sys_days(2000y / 2 / 29) + 12h + 999ms,
               "2000-02-29T12:00:00.999Z", "2000-02-29T12:00:00Z", "2000-02-29 12:00:00 UTC"},
    LayoutCase{"FirstYear", sys_days(0y / 1 / 1) + 1s,
               "0000-01-01T00:00:01.000Z", "0000-01-01T00:00:01Z", "0000-01-01 00:00:01 UTC"},
    LayoutCase{"PastTheWallClock", UTCTime(seconds(253402300799)) + 999ms,
               "9999-12-31T23:59:59.999Z", "9999-12-31T23:59:59Z", "9999-12-31 23:59:59 UTC"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TimeTest, WallClockEnds) {
    // The lowest value is -9223372036.854775808 s. Taken down to a whole millisecond it is
    // -9223372036.855 s, which lies 145 ms after the next lower second; cutting toward zero would
    // show .146.
    EXPECT_EQ(formatMessageTime(WallTime::min()), "1677-09-21T00:12:43.145Z");
    // The highest value is 9223372036.854775807 s, and dropping what is finer than a millisecond
    // leaves .854.
    EXPECT_EQ(formatMessageTime(WallTime::max()), "2262-04-11T23:47:16.854Z");
}

struct ParseCase {
    const char* name;
    std::string_view text;
    nanoseconds sinceMidnight;
};

class TimeParseTest : public ::testing::TestWithParam<ParseCase> {};

// The digits of a fraction count from the left, so .12 means 120 ms and not 12 ms. Digits past the
// ninth are dropped without rounding: .1234567899 gives 123456789 ns.
TEST_P(TimeParseTest, ReadsFractionalAndWholeSeconds) {
    const auto& c = GetParam();
    // The parser's result is empty when it refuses a text, and an empty optional never equals a
    // time, so a wrongly refused text fails here as well.
    EXPECT_EQ(parseMessageTime(c.text), at(2026y / 12 / 14, c.sinceMidnight)) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Texts, TimeParseTest, ::testing::Values(
    ParseCase{"WholeSeconds", "2026-12-14T05:51:54Z", sample},
    ParseCase{"Fraction1Digit", "2026-12-14T05:51:54.1Z", sample + 100ms},
    ParseCase{"Fraction2Digits", "2026-12-14T05:51:54.12Z", sample + 120ms},
    ParseCase{"Fraction3Digits", "2026-12-14T05:51:54.123Z", sample + 123ms},
    ParseCase{"Fraction4Digits", "2026-12-14T05:51:54.1234Z", sample + 123400us},
    ParseCase{"Fraction5Digits", "2026-12-14T05:51:54.12345Z", sample + 123450us},
    ParseCase{"Fraction6Digits", "2026-12-14T05:51:54.123456Z", sample + 123456us},
    ParseCase{"Fraction7Digits", "2026-12-14T05:51:54.1234567Z", sample + 123456700ns},
    ParseCase{"Fraction8Digits", "2026-12-14T05:51:54.12345678Z", sample + 123456780ns},
    ParseCase{"Fraction9Digits", "2026-12-14T05:51:54.123456789Z", sample + 123456789ns},
    ParseCase{"Fraction10DigitsTruncated", "2026-12-14T05:51:54.1234567899Z", sample + 123456789ns},
    ParseCase{"ZeroFraction", "2026-12-14T05:51:54.000Z", sample},
    ParseCase{"Midnight", "2026-12-14T00:00:00Z", 0s},
    ParseCase{"LastMillisecond", "2026-12-14T23:59:59.999Z", 23h + 59min + 59s + 999ms}),
    [](const auto& info) { return info.param.name; });

struct TimeRefusedText {
    const char* name;
    std::string_view text;
};

class TimeRefusalTest : public ::testing::TestWithParam<TimeRefusedText> {};

// Right shape is not enough: 2026-02-30 has the proper digits and separators but names no day.
// Second 60 is refused too, so a leap second cannot be read. A time past the end of WallTime has
// to be refused, not wrapped round to some other date.
TEST_P(TimeRefusalTest, RefusesMalformedTimes) {
    EXPECT_FALSE(parseMessageTime(GetParam().text)) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Texts, TimeRefusalTest, ::testing::Values(
    TimeRefusedText{"Empty", ""},
    TimeRefusedText{"Month13", "2026-13-01T00:00:00Z"},                 // month 13
    TimeRefusedText{"Month0", "2026-00-01T00:00:00Z"},
    TimeRefusedText{"February30", "2026-02-30T00:00:00Z"},
    TimeRefusedText{"February29NotLeapYear", "2025-02-29T00:00:00Z"},   // not a leap year
    TimeRefusedText{"Day0", "2026-12-00T00:00:00Z"},
    TimeRefusedText{"Hour24", "2026-12-14T24:00:00Z"},
    TimeRefusedText{"Minute60", "2026-12-14T23:60:00Z"},
    TimeRefusedText{"Second60", "2026-12-14T23:59:60Z"},
    TimeRefusedText{"FractionWithoutDigits", "2026-12-14T05:51:54.Z"},  // fraction without digits
    TimeRefusedText{"LetterInFraction", "2026-12-14T05:51:54.12a3Z"},
    TimeRefusedText{"CommaBeforeFraction", "2026-12-14T05:51:54,123Z"},
    TimeRefusedText{"NoZoneWithFraction", "2026-12-14T05:51:54.123"},   // no zone
    TimeRefusedText{"NoZone", "2026-12-14T05:51:54"},
    TimeRefusedText{"NumericOffset", "2026-12-14T05:51:54+00:00"},      // only Z is UTC here
    TimeRefusedText{"NumericOffsetWithFraction", "2026-12-14T05:51:54.123+01:00"},
    TimeRefusedText{"LowerCaseZ", "2026-12-14T05:51:54z"},
    TimeRefusedText{"LowerCaseT", "2026-12-14t05:51:54Z"},
    TimeRefusedText{"SpaceSeparator", "2026-12-14 05:51:54Z"},
    TimeRefusedText{"NoSeconds", "2026-12-14T05:51Z"},
    TimeRefusedText{"DateOnly", "2026-12-14"},
    TimeRefusedText{"TwoDigitYear", "26-12-14T05:51:54Z"},
    TimeRefusedText{"OneDigitMonth", "2026-1-14T05:51:54Z"},
    TimeRefusedText{"LeadingPlus", "+2026-12-14T05:51:54Z"},
    TimeRefusedText{"LeadingSpace", " 2026-12-14T05:51:54Z"},
    TimeRefusedText{"TrailingSpace", "2026-12-14T05:51:54Z "},
    TimeRefusedText{"DoubleZ", "2026-12-14T05:51:54.123ZZ"},
    TimeRefusedText{"Year9999", "9999-12-31T23:59:59Z"}),               // beyond the clock's range
    [](const auto& info) { return info.param.name; });

struct InternetCase {
    const char* name;
    std::string_view text;
    std::optional<nanoseconds> sinceMidnight;  // of 2026-12-14 in UTC; none when refused
};

class InternetTimeTest : public ::testing::TestWithParam<InternetCase> {};

// The offset is subtracted to reach UTC: 07:51:54.5+02:00 is 05:51:54.5, and 00:21:54-05:30 is
// 05:51:54. This can change the date, as 23:51:54-06:00 on the 13th is 05:51:54 on the 14th.
TEST_P(InternetTimeTest, ReadsOffsetsAndEitherCaseAsUTC) {
    const auto& c = GetParam();
    // Stays empty for a text that must be refused. Two empty optionals compare equal, so one check
    // serves both outcomes.
    std::optional<WallTime> expected;
    if (c.sinceMidnight) expected = at(2026y / 12 / 14, *c.sinceMidnight);
    EXPECT_EQ(parseInternetTime(c.text), expected) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Texts, InternetTimeTest, ::testing::Values(
    InternetCase{"Zulu", "2026-12-14T05:51:54.123Z", sample + 123ms},
    InternetCase{"LowerCase", "2026-12-14t05:51:54z", sample},
    InternetCase{"PlusTwo", "2026-12-14T07:51:54.5+02:00", sample + 500ms},
    InternetCase{"MinusFiveThirty", "2026-12-14T00:21:54-05:30", sample},
    InternetCase{"NegativeZero", "2026-12-14T05:51:54-00:00", sample},
    InternetCase{"AcrossMidnight", "2026-12-13T23:51:54-06:00", sample},
    InternetCase{"OffsetHour24", "2026-12-14T05:51:54+24:00", std::nullopt},
    InternetCase{"OffsetMinute60", "2026-12-14T05:51:54+01:60", std::nullopt},
    InternetCase{"OffsetWithoutColon", "2026-12-14T05:51:54+0200", std::nullopt},
    InternetCase{"OffsetHourOnly", "2026-12-14T05:51:54+02", std::nullopt},
    InternetCase{"OffsetAndZ", "2026-12-14T05:51:54+02:00Z", std::nullopt},
    InternetCase{"NoZone", "2026-12-14T05:51:54", std::nullopt},
    InternetCase{"SpaceSeparator", "2026-12-14 05:51:54Z", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(TimeTest, RoundTripsThroughText) {
    // The time has whole milliseconds on purpose: anything finer is lost in the text, and the
    // parsed time would no longer be equal.
    auto time = at(2031y / 7 / 4, 12h + 34min + 56s + 789ms);
    auto text = formatMessageTime(time);
    EXPECT_EQ(parseMessageTime(text), time);
    EXPECT_EQ(formatMessageTime(*parseMessageTime(text)), text);
    // This layout drops the fraction, so the time that comes back is 789 ms earlier.
    EXPECT_EQ(parseMessageTime(formatISO8601Seconds(time)), time - 789ms);
    // Before the epoch the fraction still counts forward from its second: -1 s plus 999 ms is -1
    // ms.
    EXPECT_EQ(parseMessageTime("1969-12-31T23:59:59.999Z"), WallTime{} - 1ms);
}

}  // namespace
