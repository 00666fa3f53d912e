/*
 * Converts between clock times and ISO 8601 text. Parsing moves a cursor once from left to right,
 * then checks the calendar, applies the zone offset and checks the clock's range before it
 * converts to the clock's finer tick. The public parsers run that pass with a fraction required
 * and, if it fails, again from the start without one. Formatting splits an instant at midnight and
 * writes digits into a fixed buffer, with no locale involved.
 */
#include "core/platform/Time.h"

#include <algorithm>
#include <cassert>

namespace velkin::platform {

namespace {

using namespace std::chrono;

// For the parser, `milliseconds` means that a fraction of one or more digits must be present, and
// `none` that the zone must follow the seconds directly.
enum class Fraction { milliseconds, none };

// Writes `value` as exactly `width` decimal digits, zeros first.
char* writeDigits(char* out, unsigned value, int width) {
    // Fills from the right: 7 at width 2 gives "07". A value with more digits than `width` would
    // lose its leading ones.
    for (int i = width - 1; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
    return out + width;
}

// A read position over text that must outlive it. A read that fails leaves the position where it
// was, so a caller can try another form at the same place, as `zoneOffset` does with 'Z', '+' and
// '-'.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text(text) {}

    // Reads exactly `width` decimal digits.
    std::optional<int> digits(std::size_t width) {
        // `at` never passes the end, so this subtraction cannot wrap.
        if (text.size() - at < width) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            char c = text[at + i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        at += width;
        return value;
    }

    bool literal(char c) {
        if (at >= text.size() || text[at] != c) return false;
        ++at;
        return true;
    }

    // Reads one or more digits as nanoseconds; digits past the ninth are dropped.
    std::optional<nanoseconds> fraction() {
        std::int64_t value = 0;
        std::size_t count = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            if (count < 9) value = value * 10 + (text[at] - '0');
            ++count;
            ++at;
        }
        if (count == 0) return std::nullopt;
        // Scales a short fraction up to nanoseconds: "5" is multiplied by ten eight times and
        // gives 500,000,000.
        for (std::size_t i = count; i < 9; ++i) value *= 10;
        return nanoseconds(value);
    }

    bool atEnd() const { return at == text.size(); }

private:
    std::string_view text;
    std::size_t at = 0;
};

// How the time's zone may be written: our own "Z" only, or any RFC 3339 form (an offset
// such as "+02:00", and "t"/"z" in either case).
enum class Zone { utc, offsets };

bool separator(Cursor& cursor, char upper, Zone zone) {
    // The lower-case letter is derived from the upper one: 'T' - 'A' + 'a' is 't'.
    return cursor.literal(upper) || (zone == Zone::offsets && cursor.literal(static_cast<char>(upper - 'A' + 'a')));
}

// The zone's distance from UTC, east positive; none when the text has no valid zone.
std::optional<minutes> zoneOffset(Cursor& cursor, Zone zone) {
    if (separator(cursor, 'Z', zone)) return minutes(0);
    if (zone == Zone::utc) return std::nullopt;
    int sign = 0;
    if (cursor.literal('+')) sign = 1;
    else if (cursor.literal('-')) sign = -1;
    else return std::nullopt;
    auto hour = cursor.digits(2);
    if (!hour || *hour > 23 || !cursor.literal(':')) return std::nullopt;
    auto minute = cursor.digits(2);
    if (!minute || *minute > 59) return std::nullopt;
    // The sign covers hours and minutes alike: "-05:30" is -330 minutes.
    return minutes(sign * (*hour * 60 + *minute));
}

// Reads "YYYY-MM-DDTHH:MM:SS", optionally followed by a fraction, then the zone.
std::optional<WallTime> parse(std::string_view text, Fraction fraction, Zone zone = Zone::utc) {
    Cursor cursor(text);
    auto year = cursor.digits(4);
    if (!year || !cursor.literal('-')) return std::nullopt;
    auto month = cursor.digits(2);
    if (!month || !cursor.literal('-')) return std::nullopt;
    auto day = cursor.digits(2);
    if (!day || !separator(cursor, 'T', zone)) return std::nullopt;
    auto hour = cursor.digits(2);
    if (!hour || !cursor.literal(':')) return std::nullopt;
    auto minute = cursor.digits(2);
    if (!minute || !cursor.literal(':')) return std::nullopt;
    auto second = cursor.digits(2);
    if (!second) return std::nullopt;
    nanoseconds subseconds{0};
    if (fraction == Fraction::milliseconds) {
        if (!cursor.literal('.')) return std::nullopt;
        auto digits = cursor.fraction();
        if (!digits) return std::nullopt;
        subseconds = *digits;
    }
    auto offset = zoneOffset(cursor, zone);
    // Text left over after the zone makes the whole time invalid.
    if (!offset || !cursor.atEnd()) return std::nullopt;

    year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                        std::chrono::day(static_cast<unsigned>(*day))};
    // The cursor checks digits, not meaning: "2026-02-30" gets this far and fails at `ok()`. A
    // leap second written as 60 is rejected as well.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

    // The clock spans a few centuries around 1970; a year outside it cannot be a real
    // message time and would overflow.
    constexpr auto earliest = floor<seconds>(WallTime::min().time_since_epoch()) + seconds(1);
    // The second of margin leaves room for the fraction, which is added after the range check.
    constexpr auto latest = floor<seconds>(WallTime::max().time_since_epoch()) - seconds(1);
    // Local time minus the offset is UTC: 07:51:54+02:00 becomes 05:51:54. The sum stays in whole
    // seconds, which hold all four-digit years, until the range is known to fit.
    seconds sinceEpoch =
        sys_days(date).time_since_epoch() + hours(*hour) + minutes(*minute) + seconds(*second) - *offset;
    if (sinceEpoch < earliest || sinceEpoch > latest) return std::nullopt;
    return WallTime(duration_cast<WallTime::duration>(sinceEpoch) + floor<WallTime::duration>(subseconds));
}

}  // namespace

std::string formatTime(UTCTime time, TimeLayout layout) {
    // Flooring keeps the time of day non-negative before 1970: one millisecond before the epoch is
    // 1969-12-31 at 23:59:59.999.
    const auto midnight = floor<days>(time);
    const year_month_day date{midnight};
    const hh_mm_ss clock{time - midnight};
    const int year = static_cast<int>(date.year());
    // Four digits cannot show a year outside this range, so callers must keep to it.
    assert(year >= 0 && year <= 9999);
    // The longest layout, `message`, takes 24 characters. No terminator is written; the string is
    // built from the two pointers.
    char text[32];
    char* out = writeDigits(text, static_cast<unsigned>(year), 4);
    *out++ = '-';
    out = writeDigits(out, static_cast<unsigned>(date.month()), 2);
    *out++ = '-';
    out = writeDigits(out, static_cast<unsigned>(date.day()), 2);
    *out++ = layout == TimeLayout::forPeople ? ' ' : 'T';
    out = writeDigits(out, static_cast<unsigned>(clock.hours().count()), 2);
    *out++ = ':';
    out = writeDigits(out, static_cast<unsigned>(clock.minutes().count()), 2);
    *out++ = ':';
    out = writeDigits(out, static_cast<unsigned>(clock.seconds().count()), 2);
    if (layout == TimeLayout::message) {
        *out++ = '.';
        out = writeDigits(out, static_cast<unsigned>(clock.subseconds().count()), 3);
    }
    const std::string_view zone = layout == TimeLayout::forPeople ? " UTC" : "Z";
    out = std::copy(zone.begin(), zone.end(), out);
    return std::string(text, out);
}

// floor, not duration_cast: times before 1970 must still drop their fraction downwards.
std::string formatMessageTime(WallTime time) { return formatTime(floor<milliseconds>(time), TimeLayout::message); }

// The milliseconds that remain after flooring are left out by the layout, so the second is not
// rounded up.
std::string formatISO8601Seconds(WallTime time) { return formatTime(floor<milliseconds>(time), TimeLayout::seconds); }

std::optional<WallTime> parseMessageTime(std::string_view text) {
    if (auto time = parse(text, Fraction::milliseconds)) return time;
    return parse(text, Fraction::none);
}

std::optional<WallTime> parseInternetTime(std::string_view text) {
    if (auto time = parse(text, Fraction::milliseconds, Zone::offsets)) return time;
    return parse(text, Fraction::none, Zone::offsets);
}

}  // namespace velkin::platform
