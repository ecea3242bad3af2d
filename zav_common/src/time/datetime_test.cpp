/*
 * Checks DateTime's writers, readers, arithmetic, ranges and local time, and format_duration,
 * first against hand-written expectations and then against Python where an interpreter is present.
 * Instants mostly come from `utc`, which throws on a bad date, while `check_reader` runs every row
 * of the parse table through both the lenient and the strict reader. The writers are compared with
 * literals early on, and later tests lean on them to show what a reader or a calculation gave.
 * Random tests use fixed seeds, so a failure comes back on the next run. Two tests touch state
 * outside themselves: the zone test changes TZ for the whole process and puts it back, and the
 * Python fixture keeps a scratch directory for the length of a test.
 */
#include "time/datetime.hpp"

#include "error/decode_error.hpp"
#include "testing/run_command.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using zav::DateTime;
using zav::DateTimeParseError;

// Unwraps the optional from `from_civil`, so a mistyped date stops the test with an exception
// instead of giving a wrong expectation. Second 60 cannot be built this way, since `from_civil`
// refuses it; the leap second tests parse text instead.
DateTime utc(std::int32_t y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0,
             std::uint32_t ns = 0) {
    auto t = DateTime::from_civil(y, mo, d, h, mi, s, ns);
    if (!t) throw std::runtime_error("bad civil date in test");
    return *t;
}

TEST(DateTime, WritersChooseTheFractionDigits) {
    struct Case {
        std::uint32_t nanos;
        const char* standard;
        const char* offset;
        const char* compact;
    };
    // The standard and offset forms write 0, 3, 6 or 9 fraction digits, the fewest that lose
    // nothing, while the compact form drops every trailing zero. So 120'000 ns is .000120 in the
    // first two and .00012 in the third, and 100'000'100 ns needs all nine digits in the standard
    // form because 100 ns remain below the microsecond.
    const Case cases[] = {
        {0, "2024-03-01T07:00:05Z", "2024-03-01T07:00:05+00:00", "2024-03-01T07:00:05Z"},
        {120'000'000, "2024-03-01T07:00:05.120Z", "2024-03-01T07:00:05.120+00:00", "2024-03-01T07:00:05.12Z"},
        {120'000, "2024-03-01T07:00:05.000120Z", "2024-03-01T07:00:05.000120+00:00", "2024-03-01T07:00:05.00012Z"},
        {1, "2024-03-01T07:00:05.000000001Z", "2024-03-01T07:00:05.000000001+00:00", "2024-03-01T07:00:05.000000001Z"},
        {250'000'000, "2024-03-01T07:00:05.250Z", "2024-03-01T07:00:05.250+00:00", "2024-03-01T07:00:05.25Z"},
        {999'999'999, "2024-03-01T07:00:05.999999999Z", "2024-03-01T07:00:05.999999999+00:00",
         "2024-03-01T07:00:05.999999999Z"},
        {100'000'100, "2024-03-01T07:00:05.100000100Z", "2024-03-01T07:00:05.100000100+00:00",
         "2024-03-01T07:00:05.1000001Z"},
    };
    for (const auto& c : cases) {
        DateTime t = utc(2024, 3, 1, 7, 0, 5, c.nanos);
        EXPECT_EQ(t.to_rfc3339(), c.standard);
        EXPECT_EQ(t.to_rfc3339_offset(), c.offset);
        EXPECT_EQ(t.to_compact_text(), c.compact);
        // The fraction is cut, not rounded: even 999'999'999 ns leaves the second at 05.
        EXPECT_EQ(t.to_rfc3339_seconds(), "2024-03-01T07:00:05Z");
        EXPECT_EQ(fmt::format("{}", t), c.standard);
    }
}

TEST(DateTime, YearsAtTheEdgesOfTheTextForm) {
    EXPECT_EQ(utc(0, 1, 1).to_rfc3339(), "0000-01-01T00:00:00Z");
    EXPECT_EQ(utc(0, 1, 1).to_compact_text(), "0000-01-01T00:00:00Z");
    DateTime last = utc(9999, 12, 31, 23, 59, 59, 999'999'999);
    EXPECT_EQ(last.to_rfc3339(), "9999-12-31T23:59:59.999999999Z");
    EXPECT_EQ(last.to_compact_text(), "9999-12-31T23:59:59.999999999Z");
    // Beyond the four-digit years the compact form gives up; the standard form signs the year.
    DateTime after = last + 1ns;
    // One nanosecond past the last four-digit instant carries through every field, from the
    // fraction up to the year.
    EXPECT_EQ(after.to_rfc3339(), "+10000-01-01T00:00:00Z");
    EXPECT_EQ(after.to_compact_text(), "");
    DateTime before = utc(0, 1, 1) - 1s;
    // The year before 0000 is -0001, padded to four digits after its sign.
    EXPECT_EQ(before.to_rfc3339(), "-0001-12-31T23:59:59Z");
    EXPECT_EQ(before.to_compact_text(), "");
    EXPECT_EQ(utc(1, 1, 1).to_rfc3339_seconds(), "0001-01-01T00:00:00Z");
}

struct ParseCase {
    // The rows also fix which error wins. Length is checked before characters, so "2024-x" is
    // premature, one character being too few for a month, but "2024-3-01..." is invalid because
    // "3-" fills the two places. A month out of range is reported as soon as it is read
    // ("2024-13-01Tgarbage"), whereas a day its month lacks is noticed only after the whole text
    // is consumed, so "2023-02-29T07:00:00Zjunk" complains of trailing input.
    const char* text;
    // Expected instant as standard text, or the error of each reader.
    const char* lenient;
    // Differs from `lenient` where the text has an offset without a colon, "UTC" in any case,
    // white space before the offset, or white space after it. A case that changes what one reader
    // takes must state the result for both.
    const char* strict;
};

// "!" marks an error text.
const ParseCase parse_cases[] = {
    {"2024-03-01T07:00:05Z", "2024-03-01T07:00:05Z", "2024-03-01T07:00:05Z"},
    {"2024-03-01t07:00:05z", "2024-03-01T07:00:05Z", "2024-03-01T07:00:05Z"},
    {"2024-03-01 07:00:00Z", "2024-03-01T07:00:00Z", "2024-03-01T07:00:00Z"},
    {"2024-03-01T10:00:00+03:00", "2024-03-01T07:00:00Z", "2024-03-01T07:00:00Z"},
    {"2024-03-01T10:00:00+0300", "2024-03-01T07:00:00Z", "!input contains invalid characters"},
    {"2024-03-01T07:00:05+00:00", "2024-03-01T07:00:05Z", "2024-03-01T07:00:05Z"},
    {"2024-03-01T07:00:05-00:00", "2024-03-01T07:00:05Z", "2024-03-01T07:00:05Z"},
    {"2024-03-01T02:00:00-05:30", "2024-03-01T07:30:00Z", "2024-03-01T07:30:00Z"},
    {"2024-03-01T07:00:05 UTC", "2024-03-01T07:00:05Z", "!input contains invalid characters"},
    {"2024-03-01T07:00:05uTc", "2024-03-01T07:00:05Z", "!input contains invalid characters"},
    {"2024-03-01T07:00:05 \t+01:00", "2024-03-01T06:00:05Z", "!input contains invalid characters"},
    {"2024-03-01T07:00:05Z \n", "2024-03-01T07:00:05Z", "!trailing input"},
    {"2024-03-01T07:00:05.1Z", "2024-03-01T07:00:05.100Z", "2024-03-01T07:00:05.100Z"},
    {"2024-03-01T07:00:05.000000000z", "2024-03-01T07:00:05Z", "2024-03-01T07:00:05Z"},
    {"2024-03-01T07:00:05.1234567891234Z", "2024-03-01T07:00:05.123456789Z", "2024-03-01T07:00:05.123456789Z"},
    {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00Z", "2025-01-01T00:30:00Z"},
    {"2025-01-01T00:30:00+01:00", "2024-12-31T23:30:00Z", "2024-12-31T23:30:00Z"},
    {"2024-03-01T00:30:00+01:00", "2024-02-29T23:30:00Z", "2024-02-29T23:30:00Z"},
    {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
    {"2000-02-29T12:00:00Z", "2000-02-29T12:00:00Z", "2000-02-29T12:00:00Z"},
    {"0000-02-29T12:00:00Z", "0000-02-29T12:00:00Z", "0000-02-29T12:00:00Z"},
    {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
    {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
    {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
    {"2016-12-31T23:59:60.5+03:00", "2016-12-31T20:59:60.500Z", "2016-12-31T20:59:60.500Z"},
    {"2024-03-01T07:00:00+23:59", "2024-02-29T07:01:00Z", "2024-02-29T07:01:00Z"},
    {"2024-03-01T07:00:00+99:00", "!input is out of range", "!input is out of range"},
    {"2024-03-01T07:00:00+24:00", "!input is out of range", "!input is out of range"},
    // Too little text for the next item.
    {"", "!premature end of input", "!premature end of input"},
    {"202", "!premature end of input", "!premature end of input"},
    {"2024", "!premature end of input", "!premature end of input"},
    {"2024-0", "!premature end of input", "!premature end of input"},
    {"2024-x", "!premature end of input", "!premature end of input"},
    {"2024-03-01", "!premature end of input", "!premature end of input"},
    {"2024-03-01T07:00", "!premature end of input", "!premature end of input"},
    {"2024-03-01T07:00:00", "!premature end of input", "!premature end of input"},
    {"2024-03-01T07:00:00.", "!premature end of input", "!premature end of input"},
    {"2024-03-01T07:00:00+03", "!premature end of input", "!premature end of input"},
    {"2024-03-01T07:00:00+03:0", "!premature end of input", "!premature end of input"},
    {"2024-03-01T07:00:00+", "!premature end of input", "!premature end of input"},
    {"2024-03-01T07:00:00 ", "!premature end of input", "!input contains invalid characters"},
    // A wrong character where the form has a fixed one.
    {"2024-3-01T07:00:00Z", "!input contains invalid characters", "!input contains invalid characters"},
    {"2024/03/01T07:00:00Z", "!input contains invalid characters", "!input contains invalid characters"},
    {"2024-03-01X07:00:00Z", "!input contains invalid characters", "!input contains invalid characters"},
    {"2024-03-01  07:00:00Z", "!input contains invalid characters", "!input contains invalid characters"},
    {" 2024-03-01T07:00:00Z", "!input contains invalid characters", "!input contains invalid characters"},
    {"+2024-03-01T07:00:00Z", "!input contains invalid characters", "!input contains invalid characters"},
    {"2024-03-01T07:00:00.Z", "!input contains invalid characters", "!input contains invalid characters"},
    {"2024-03-01T07:00:00X", "!input contains invalid characters", "!input contains invalid characters"},
    {"2024-03-01T07:00:00UT", "!input contains invalid characters", "!input contains invalid characters"},
    {"2024-03-01T07:00:00+3:00", "!input contains invalid characters", "!input contains invalid characters"},
    {"2024-03-01T07:00:00+03:a0", "!input contains invalid characters", "!input contains invalid characters"},
    {"２０２４-03-01T07:00:00Z", "!input contains invalid characters", "!input contains invalid characters"},
    // Fields out of range.
    {"2024-13-01T07:00:00Z", "!input is out of range", "!input is out of range"},
    {"2024-00-01T07:00:00Z", "!input is out of range", "!input is out of range"},
    {"2024-01-00T07:00:00Z", "!input is out of range", "!input is out of range"},
    {"2024-01-32T07:00:00Z", "!input is out of range", "!input is out of range"},
    {"2024-04-31T07:00:00Z", "!input is out of range", "!input is out of range"},
    {"2023-02-29T07:00:00Z", "!input is out of range", "!input is out of range"},
    {"2100-02-29T07:00:00Z", "!input is out of range", "!input is out of range"},
    {"2024-01-01T24:00:00Z", "!input is out of range", "!input is out of range"},
    {"2024-01-01T23:60:00Z", "!input is out of range", "!input is out of range"},
    {"2024-01-01T23:59:61Z", "!input is out of range", "!input is out of range"},
    {"2024-01-01T23:59:00+03:60", "!input is out of range", "!input is out of range"},
    {"2024-13-01Tgarbage", "!input is out of range", "!input is out of range"},
    // An offset that carries the instant out of the four-digit years, which no text of
    // ours could write back; the edges themselves stay.
    {"0000-01-01T00:00:00+23:59", "!input is out of range", "!input is out of range"},
    {"0000-01-01T00:00:00+01:00", "!input is out of range", "!input is out of range"},
    {"9999-12-31T23:00:00-01:00", "!input is out of range", "!input is out of range"},
    {"0000-01-01T00:00:00+00:01", "!input is out of range", "!input is out of range"},
    {"9999-12-31T23:59:59-00:01", "!input is out of range", "!input is out of range"},
    {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
    {"0000-01-01T00:01:00+00:01", "0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
    {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
    // Something after the offset.
    {"2024-03-01T07:00:00Zjunk", "!trailing input", "!trailing input"},
    {"2024-03-01T07:00:00+03:00 x", "!trailing input", "!trailing input"},
    {"2024-03-01T07:00:00UTCx", "!trailing input", "!input contains invalid characters"},
    {"2024-03-01T07:00:00+0300x", "!trailing input", "!input contains invalid characters"},
    {"2023-02-29T07:00:00Zjunk", "!trailing input", "!trailing input"},
};

// An expected text starting with '!' asks for a DecodeError with the rest as its message; any
// other is the instant in standard form. Offsets are subtracted to reach UTC: 02:00:00-05:30 must
// come out as 07:30:00Z.
void check_reader(const char* text, const char* expected, bool strict) {
    // All rows share the same few assertions, so the trace is what tells which text and which
    // reader failed.
    SCOPED_TRACE(::testing::Message() << (strict ? "strict: " : "lenient: ") << '"' << text << '"');
    // Wrapped in a lambda so that the read happens inside the try block when an error is expected,
    // and outside it otherwise.
    auto read = [&] { return strict ? DateTime::parse_strict(text) : DateTime::parse(text); };
    if (expected[0] == '!') {
        try {
            DateTime t = read();
            // Without this, a bad text that is accepted would pass unnoticed, as no exception
            // would reach the check below.
            ADD_FAILURE() << "accepted as " << t.to_rfc3339();
        } catch (const zav::DecodeError& e) {
            // Skips the '!' marker and compares characters rather than pointers. An exception of
            // another type is not caught here and fails the test.
            EXPECT_STREQ(e.what(), expected + 1);
        }
    } else {
        // A refusal here is not caught, so it ends the whole test and the remaining rows do not
        // run.
        DateTime t = read();
        EXPECT_EQ(t.to_rfc3339(), expected);
    }
}

TEST(DateTime, ReadersAcceptAndRefuseAsTheTableSays) {
    for (const auto& c : parse_cases) {
        check_reader(c.text, c.lenient, false);
        check_reader(c.text, c.strict, true);
    }
}

TEST(DateTime, ReaderErrorCodesMatchTheirTexts) {
    // The `try_` readers report through an optional pointer instead of throwing.
    DateTimeParseError error{};
    EXPECT_FALSE(DateTime::try_parse("2024-03-01T07:00:00Zx", &error));
    // This is the code behind the "trailing input" text of the table: one character is left over
    // after the offset.
    EXPECT_EQ(error, DateTimeParseError::too_long);
    // No row of the table yields these two messages, so they are asked for directly by code.
    EXPECT_EQ(zav::message(DateTimeParseError::impossible), "no possible date and time matching input");
    EXPECT_EQ(zav::message(DateTimeParseError::not_enough), "input is not enough for unique date and time");
    EXPECT_TRUE(DateTime::try_parse_strict("2024-03-01T07:00:00Z"));
}

TEST(DateTime, WrittenFormsReadBackUnchanged) {
    std::mt19937_64 rng(7);
    // Both ends stay within the years 0000 to 9999. Outside them the standard form puts a sign
    // before the year, which the readers refuse.
    std::uniform_int_distribution<std::int64_t> secs(utc(0, 1, 1).unix_seconds(),
                                                     utc(9999, 12, 31, 23, 59, 59).unix_seconds());
    std::uniform_int_distribution<std::uint32_t> nanos(0, 999'999'999);
    for (int i = 0; i < 2000; ++i) {
        std::uint32_t ns = nanos(rng);
        // A random nanosecond count rarely ends in zeros, so a third of the rows are cut to whole
        // milliseconds to exercise the short fractions: 123'456'789 becomes 123'000'000.
        if (i % 3 == 0) ns -= ns % 1'000'000;
        // Comes after the millisecond step and overrides it when both apply, as at i = 15, giving
        // texts with no fraction at all.
        if (i % 5 == 0) ns = 0;
        DateTime t = DateTime::from_unix(secs(rng), ns);
        // ASSERT rather than EXPECT stops at the first mismatch instead of repeating one fault up
        // to 2000 times.
        ASSERT_EQ(DateTime::parse(t.to_rfc3339()), t);
        ASSERT_EQ(DateTime::parse_strict(t.to_rfc3339()), t);
        ASSERT_EQ(DateTime::parse_strict(t.to_rfc3339_offset()), t);
        ASSERT_EQ(DateTime::parse(t.to_compact_text()), t);
        // This form loses the fraction, so what is read back can only equal the instant cut to its
        // second.
        ASSERT_EQ(DateTime::parse(t.to_rfc3339_seconds()), t.trunc_seconds());
    }
}

TEST(DateTime, LeapSecondReadsAsSecond60AndFoldsOnArithmetic) {
    // The leap second is kept as second 60 with its own fraction, not as the first second of the
    // next day.
    DateTime leap = DateTime::parse("2016-12-31T23:59:60.25Z");
    EXPECT_TRUE(leap.is_leap_second());
    EXPECT_EQ(leap.second(), 60u);
    EXPECT_EQ(leap.nanosecond(), 250'000'000u);
    // In order it lies between 23:59:59.999 and the following midnight, although its millisecond
    // count, checked below, is already past that midnight.
    EXPECT_GT(leap, DateTime::parse("2016-12-31T23:59:59.999Z"));
    EXPECT_LT(leap, DateTime::parse("2017-01-01T00:00:00Z"));
    // Even adding nothing folds it: 23:59:60.25 becomes 00:00:00.25 of the next day. Truncating is
    // not arithmetic in this sense and keeps second 60.
    EXPECT_EQ((leap + 0ns).to_rfc3339(), "2017-01-01T00:00:00.250Z");
    EXPECT_EQ(leap.trunc_seconds().to_rfc3339(), "2016-12-31T23:59:60Z");
    // Unix time has no number for a leap second, so two unequal instants share one count. A leap
    // second therefore cannot survive a trip through milliseconds.
    EXPECT_EQ(leap.unix_millis(), DateTime::parse("2017-01-01T00:00:00.250Z").unix_millis());
}

TEST(DateTime, MillisecondsAndTheirRange) {
    // Negative counts round down to a second and keep a positive fraction: -1 ms is second -1 plus
    // 999 ms.
    EXPECT_EQ(DateTime::from_unix_millis(-1)->to_rfc3339(), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(DateTime::from_unix_millis(1'709'276'405'120)->to_rfc3339(), "2024-03-01T07:00:05.120Z");
    EXPECT_EQ(DateTime::from_unix_millis(-62'167'219'200'000)->to_rfc3339(), "0000-01-01T00:00:00Z");
    // The limits are taken from `max` and `min` themselves, so the tests one step beyond them
    // follow if the range ever changes; the literal dates below would then need updating.
    const std::int64_t max_ms = DateTime::max().unix_millis();
    const std::int64_t min_ms = DateTime::min().unix_millis();
    ASSERT_TRUE(DateTime::from_unix_millis(max_ms));
    EXPECT_EQ(DateTime::from_unix_millis(max_ms)->to_rfc3339(), "+262142-12-31T23:59:59.999Z");
    EXPECT_FALSE(DateTime::from_unix_millis(max_ms + 1));
    ASSERT_TRUE(DateTime::from_unix_millis(min_ms));
    EXPECT_EQ(DateTime::from_unix_millis(min_ms)->to_rfc3339(), "-262143-01-01T00:00:00Z");
    EXPECT_FALSE(DateTime::from_unix_millis(min_ms - 1));
    // The ends of the 64-bit range must be refused too, not wrapped round into a year that looks
    // valid.
    EXPECT_FALSE(DateTime::from_unix_millis(INT64_MAX));
    EXPECT_FALSE(DateTime::from_unix_millis(INT64_MIN));
    // Cut, not rounded: 123'999'999 ns keeps 123 ms.
    EXPECT_EQ(DateTime::parse("2024-03-01T07:00:05.123999999Z").trunc_millis().to_rfc3339(),
              "2024-03-01T07:00:05.123Z");
    // Nanoseconds outside a single second carry into the seconds instead of being refused: -1
    // borrows one second and leaves 999'999'999, and 2'500'000'000 adds two seconds and leaves
    // half of one. `from_civil` is stricter and refuses 1'000'000'000.
    EXPECT_EQ(DateTime::from_unix(0, -1).to_rfc3339(), "1969-12-31T23:59:59.999999999Z");
    EXPECT_EQ(DateTime::from_unix(10, 2'500'000'000).to_rfc3339(), "1970-01-01T00:00:12.500Z");
}

TEST(DateTime, CivilFieldsAndChecks) {
    // Every field has a different value, so two fields swapped by mistake would show. The leap day
    // also tests the calendar.
    DateTime t = utc(2024, 2, 29, 13, 14, 15, 16);
    EXPECT_EQ(t.civil(), (zav::CivilDateTime{2024, 2, 29, 13, 14, 15, 16}));
    EXPECT_EQ(t.year(), 2024);
    EXPECT_EQ(t.month(), 2u);
    EXPECT_EQ(t.day(), 29u);
    EXPECT_EQ(t.hour(), 13u);
    EXPECT_EQ(t.minute(), 14u);
    EXPECT_EQ(t.second(), 15u);
    EXPECT_EQ(t.nanosecond(), 16u);
    EXPECT_EQ(t.weekday(), 4u);  // Thursday
    EXPECT_EQ(t.iso_weekday(), 4u);
    // The two numberings part only on Sunday, which is 7 in the ISO count and 0 in the other; 3
    // March 2024 is one.
    EXPECT_EQ(utc(2024, 3, 3).iso_weekday(), 7u);
    EXPECT_EQ(utc(2024, 3, 3).weekday(), 0u);
    // Days before 1970 are negative, and the remainder must still fall within 0 to 6: 1 January
    // 1970 was a Thursday (4), so the day before gives 3.
    EXPECT_EQ(utc(1969, 12, 31).weekday(), 3u);
    // Counted from 1: 31 days of January plus 29 of February.
    EXPECT_EQ(t.day_of_year(), 60u);
    EXPECT_EQ(utc(2023, 12, 31).day_of_year(), 365u);
    EXPECT_EQ(utc(2024, 12, 31).day_of_year(), 366u);
    EXPECT_EQ(t.start_of_day().to_rfc3339(), "2024-02-29T00:00:00Z");
    EXPECT_EQ(t.add_days(1).to_rfc3339(), "2024-03-01T13:14:15.000000016Z");
    EXPECT_EQ(utc(1969, 12, 31, 23, 59, 59).hour(), 23u);
    // The second before the epoch has to round down to its own midnight; rounding towards zero
    // would land on 1 January 1970.
    EXPECT_EQ(utc(1969, 12, 31, 23, 59, 59).start_of_day().to_rfc3339(), "1969-12-31T00:00:00Z");

    EXPECT_FALSE(DateTime::from_civil(2023, 2, 29));
    EXPECT_FALSE(DateTime::from_civil(2024, 13, 1));
    EXPECT_FALSE(DateTime::from_civil(2024, 0, 1));
    EXPECT_FALSE(DateTime::from_civil(2024, 1, 1, 24));
    // Stricter than the readers, which take second 60 from text.
    EXPECT_FALSE(DateTime::from_civil(2024, 1, 1, 0, 0, 60));
    EXPECT_FALSE(DateTime::from_civil(2024, 1, 1, 0, 0, 0, 1'000'000'000));
    EXPECT_FALSE(DateTime::from_civil(DateTime::max_year + 1, 1, 1));
    // A century year is a leap year only when 400 divides it, so 1900 has 28 days in February and
    // 2000 has 29. A month that does not exist has 0 days, which makes any day in it out of range.
    EXPECT_EQ(zav::days_in_month(1900, 2), 28u);
    EXPECT_EQ(zav::days_in_month(2000, 2), 29u);
    EXPECT_EQ(zav::days_in_month(2024, 13), 0u);
}

TEST(DateTime, ArithmeticAndDifferences) {
    DateTime t = utc(2024, 12, 31, 23, 59, 59, 900'000'000);
    EXPECT_EQ((t + 100ms).to_rfc3339(), "2025-01-01T00:00:00Z");
    EXPECT_EQ((t - 24h).to_rfc3339(), "2024-12-30T23:59:59.900Z");
    EXPECT_EQ((t + (-1ns)).to_rfc3339(), "2024-12-31T23:59:59.899999999Z");
    EXPECT_EQ(t - (t - 1500ms), 1500ms);
    EXPECT_EQ((t - 1500ms) - t, -1500ms);
    // A 64-bit count of nanoseconds spans about 292 years each way, far less than the range of
    // DateTime, so the difference stops at the limit with the right sign instead of overflowing.
    EXPECT_EQ(DateTime::max() - DateTime::min(), std::chrono::nanoseconds::max());
    EXPECT_EQ(DateTime::min() - DateTime::max(), std::chrono::nanoseconds::min());
    // Counting in seconds has room for such spans. Year 0 is a leap year in this calendar, hence
    // 366 days.
    EXPECT_EQ(DateTime::seconds_between(utc(0, 1, 1), utc(1, 1, 1)), 366 * 86400);
    DateTime u = t;
    // The least duration, -2^63 ns, has no positive counterpart in 64 bits, so this subtraction
    // cannot be done by negating and adding. The instant must still move forward by the full 2^63
    // ns.
    u -= std::chrono::nanoseconds::min();
    EXPECT_EQ(u - t, std::chrono::nanoseconds::max());  // saturated, one nanosecond short
    EXPECT_LT(utc(2024, 1, 1), utc(2024, 1, 1, 0, 0, 0, 1));
}

TEST(DateTime, SystemClockRoundTrip) {
    auto now = std::chrono::system_clock::now();
    DateTime t = DateTime::from_sys(now);
    // Exact equality: nothing of the clock's own resolution may be lost on the way.
    EXPECT_EQ(t.to_sys(), now);
    DateTime a = DateTime::now();
    // Holds only on a machine whose clock is set to 2024 or later.
    EXPECT_GE(a.year(), 2024);
    // An instant the system clock cannot hold is clamped to its last time point.
    EXPECT_EQ(DateTime::max().to_sys(), std::chrono::system_clock::time_point::max());
}

TEST(DateTime, LocalTimeFollowsTheZone) {
    const char* old = std::getenv("TZ");
    // The text is copied because `setenv` may invalidate the pointer from `getenv`; from here on
    // `old` only tells whether the variable was set.
    std::string saved = old ? old : "";
    // Central European rules without relying on installed zone files.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // Makes the C library take up the new TZ. In this notation the sign is reversed, so CET-1 is
    // one hour ahead of UTC; summer time runs from the last Sunday of March to the last Sunday of
    // October.
    tzset();
    std::int32_t offset = 0;
    auto winter = utc(2024, 1, 15, 12, 30, 0, 5).to_local(&offset);
    EXPECT_EQ(winter, (zav::CivilDateTime{2024, 1, 15, 13, 30, 0, 5}));
    EXPECT_EQ(offset, 3600);
    // Two hours ahead in July, so 22:30 UTC falls on the next local day. The offset is given in
    // seconds east of UTC.
    auto summer = utc(2024, 7, 1, 22, 30).to_local(&offset);
    EXPECT_EQ(summer, (zav::CivilDateTime{2024, 7, 2, 0, 30, 0, 0}));
    EXPECT_EQ(offset, 7200);
    // The way back has no offset to go by and must find it from the local date: two hours in July,
    // one in January. Nanoseconds pass through unchanged.
    EXPECT_EQ(DateTime::from_local({2024, 7, 2, 0, 30, 0, 7})->to_rfc3339(), "2024-07-01T22:30:00.000000007Z");
    EXPECT_EQ(DateTime::from_local({2024, 1, 15, 13, 30, 0, 0})->to_rfc3339(), "2024-01-15T12:30:00Z");
    // Fields beyond their range carry over.
    EXPECT_EQ(DateTime::from_local({2024, 1, 31, 24, 0, 0, 0})->to_rfc3339(), "2024-01-31T23:00:00Z");
    // Nanoseconds are the exception to that carrying and are refused when they reach a full
    // second.
    EXPECT_FALSE(DateTime::from_local({2024, 1, 1, 0, 0, 0, 1'000'000'000}));
    // Years no instant holds are refused before any arithmetic on them.
    for (const std::int32_t year :
         {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()}) {
        EXPECT_FALSE(DateTime::from_local({year, 1, 1, 0, 0, 0, 0})) << year;
    }
    // An instant whose local year the C library's calendar form holds but our year field
    // does not: shown in UTC, without overflowing on the way.
    const auto far = DateTime::from_unix(std::int64_t{2'147'484'000} * 31'556'952);
    EXPECT_EQ(far.to_local(&offset), far.civil());
    EXPECT_EQ(offset, 0);
    // An unset TZ and an empty one can mean different zones, so a variable that was not there is
    // removed rather than set to nothing.
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    // Later tests in this process would otherwise go on with the zone rules set above.
    tzset();
}

TEST(FormatDuration, LargestUnitWithoutTrailingZeros) {
    // The unit is the largest of s, ms, µs and ns that leaves at least 1 before the point: 800ms
    // stays as it is, while 1001us becomes 1.001ms. Nothing above the second is used, so an hour
    // is 3600s. The least duration is included because its magnitude does not fit the signed
    // 64-bit type.
    const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
        {5s, "5s"},
        {1500ms, "1.5s"},
        {800ms, "800ms"},
        {1250ns, "1.25µs"},
        {3ns, "3ns"},
        {0ns, "0ns"},
        {1s + 1ns, "1.000000001s"},
        {60s, "60s"},
        {1ms, "1ms"},
        {999ns, "999ns"},
        {1us, "1µs"},
        {1001us, "1.001ms"},
        {-1500ms, "-1.5s"},
        {3600s, "3600s"},
        {std::chrono::nanoseconds::min(), "-9223372036.854775808s"},
    };
    for (const auto& [d, text] : cases) EXPECT_EQ(zav::format_duration(d), text) << d.count();
}

// Civil fields, weekdays and the text forms compared with Python's datetime over random
// instants of the years 1 to 9999; and Python's own offset texts read back.
class PythonCrossCheck : public ::testing::Test {
protected:
    static constexpr const char* python = "/usr/bin/python3";

    // The skip returns before `dir_` is set, and TearDown still runs afterwards; the empty path
    // tells it that there is nothing to remove.
    void SetUp() override {
        if (access(python, X_OK) != 0) GTEST_SKIP() << "no " << python;
        // The process id keeps test processes running at the same time out of each other's files.
        dir_ = std::filesystem::temp_directory_path() / ("zav_datetime_test_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // Runs `script` with `input` on its standard input and returns its standard output.
    std::string run(const std::string& script, const std::string& input) {
        // Each stream is a temporary destroyed at the end of its statement, so both files are
        // flushed and closed before the command starts. Going through files also spares quoting
        // the script for the shell.
        std::ofstream(dir_ / "script.py") << script;
        std::ofstream(dir_ / "input.txt") << input;
        std::string cmd =
            std::string(python) + " " + (dir_ / "script.py").string() + " < " + (dir_ / "input.txt").string();
        const auto run = zav::shell::run_command(cmd);
        // A command that could not be run leaves nothing to compare, so the test ends here. A
        // script that ran but failed is only recorded below, with its output, and the caller still
        // gets what it printed.
        if (run.status == -1) throw std::runtime_error("cannot run " + cmd);
        EXPECT_EQ(run.status, 0) << run.output;
        return run.output;
    }

    std::filesystem::path dir_;
};

TEST_F(PythonCrossCheck, CivilFieldsAndWrittenText) {
    // Prints one line for each input line, in the same order. The nanoseconds are formatted apart
    // from the date because Python's datetime resolves only microseconds.
    const char* script = R"(
import sys, datetime
epoch = datetime.datetime(1970, 1, 1)
for line in sys.stdin:
    s, ns = map(int, line.split())
    d = epoch + datetime.timedelta(seconds=s)
    frac = ""
    if ns:
        k = 3 if ns % 10**6 == 0 else 6 if ns % 1000 == 0 else 9
        frac = "." + ("%09d" % ns)[:k]
    trimmed = ("." + ("%09d" % ns).rstrip("0")) if ns else ""
    base = "%04d-%02d-%02dT%02d:%02d:%02d" % (d.year, d.month, d.day, d.hour, d.minute, d.second)
    print(base + frac + "Z", base + trimmed + "Z", d.isoweekday(), d.timetuple().tm_yday)
)";
    std::mt19937_64 rng(20240301);
    // Starts at year 1, the first that Python's datetime can hold, not at the year 0 that DateTime
    // also writes.
    std::uniform_int_distribution<std::int64_t> secs(utc(1, 1, 1).unix_seconds(),
                                                     utc(9999, 12, 31, 23, 59, 59).unix_seconds());
    std::uniform_int_distribution<std::uint32_t> nanos(0, 999'999'999);
    std::vector<DateTime> instants;
    std::ostringstream input;
    for (int i = 0; i < 20000; ++i) {
        std::uint32_t ns = nanos(rng);
        // Gives equal shares to no fraction, whole milliseconds, whole microseconds and full
        // nanoseconds, so every fraction length of the standard form is compared.
        switch (i % 4) {
            case 0: ns = 0; break;
            case 1: ns -= ns % 1'000'000; break;
            case 2: ns -= ns % 1'000; break;
            default: break;
        }
        std::int64_t s = secs(rng);
        // For a negative `s` the remainder is negative too, so this moves towards zero: -90000
        // becomes -86400, which is still a midnight and still in range.
        if (i % 10 == 0) s -= s % 86400;  // midnights
        instants.push_back(DateTime::from_unix(s, ns));
        input << s << ' ' << ns << '\n';
    }
    // One interpreter handles all the rows; starting one for each would be far slower.
    std::istringstream out(run(script, input.str()));
    for (const DateTime& t : instants) {
        std::string standard, compact;
        unsigned iso_weekday = 0, yday = 0;
        // The texts contain no spaces, so `>>` splits the four columns. If the script stopped
        // early, the read fails here instead of comparing stale values.
        ASSERT_TRUE(out >> standard >> compact >> iso_weekday >> yday);
        ASSERT_EQ(t.to_rfc3339(), standard);
        ASSERT_EQ(t.to_compact_text(), compact);
        ASSERT_EQ(t.iso_weekday(), iso_weekday) << standard;
        ASSERT_EQ(t.day_of_year(), yday) << standard;
        // Civil fields back to the same instant.
        ASSERT_EQ(DateTime::from_civil(t.civil()), t);
    }
}

TEST_F(PythonCrossCheck, OffsetTextsWrittenByPython) {
    // Python writes local times with offsets; we read them and compare with its UTC text.
    const char* script = R"(
import sys, datetime, random
rnd = random.Random(int(sys.stdin.read()))
lo = datetime.datetime(1, 1, 2).toordinal()
hi = datetime.datetime(9999, 12, 30).toordinal()
for i in range(20000):
    day = datetime.date.fromordinal(rnd.randint(lo, hi))
    t = datetime.datetime(day.year, day.month, day.day, rnd.randint(0, 23), rnd.randint(0, 59),
                          rnd.randint(0, 59), rnd.choice([0, rnd.randint(0, 999999)]))
    minutes = rnd.randint(-23 * 60 - 59, 23 * 60 + 59)
    tz = datetime.timezone(datetime.timedelta(minutes=minutes))
    local = t.replace(tzinfo=tz)
    text = local.isoformat(sep=rnd.choice("Tt "))
    if minutes == 0 and rnd.random() < 0.5:
        text = text[:-6] + rnd.choice(["Z", "z", " UTC", "utc"])
    elif rnd.random() < 0.3:
        text = text[:-3] + text[-2:]  # +hhmm, lenient reader only
    u = local.astimezone(datetime.timezone.utc).replace(tzinfo=None)
    if u.year < 1 or u.year > 9999:
        continue
    print(text.replace(" ", "_"), "%04d-%02d-%02dT%02d:%02d:%02d" % (
        u.year, u.month, u.day, u.hour, u.minute, u.second), u.microsecond)
)";
    // The input is only the seed of the script's own generator. Its dates keep a day clear of both
    // ends of Python's range, as an offset of up to 23:59 would otherwise overflow in the
    // conversion to UTC.
    std::istringstream out(run(script, "4242"));
    std::string text, expected;
    std::uint32_t micros = 0;
    int count = 0;
    while (out >> text >> expected >> micros) {
        // The script wrote underscores for spaces so that `>>` takes the text as one word; here
        // the spaces return before parsing.
        for (char& c : text) c = c == '_' ? ' ' : c;
        // Only the lenient reader will do, as some texts carry +hhmm or a UTC suffix.
        DateTime t = DateTime::parse(text);
        // Python's expected text has no fraction, so the seconds are compared here and the
        // microseconds apart, scaled to nanoseconds.
        ASSERT_EQ(t.to_rfc3339_seconds(), expected + "Z") << text;
        ASSERT_EQ(t.nanosecond(), micros * 1000) << text;
        ++count;
    }
    // The loop also ends quietly on missing or malformed output, so the count proves that the
    // comparison took place. It is below 20000 because the script may leave out rows whose UTC
    // year is out of range.
    EXPECT_GT(count, 19000);
}

}  // namespace
