// Number and date-time texts of the drivers, calendar checks, value summaries and the
// driver clock.
#include "tcp_poller/driver/support.hpp"

#include "records/poll_data_type.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zav::driver {
namespace {

// Each number must give the shortest digits that read back as the same double, spelled out without
// an exponent. Zero keeps its sign, and NaN and the infinities have fixed words, so a caller gets
// a text for every double.
TEST(DriverTexts, PlainNumbersAreShortestWithoutExponent) {
    // Expected texts from Python: format(Decimal(repr(x)), 'f').
    struct Case {
        double value;
        const char* text;
    };
    // 1e-7 must come out as "0.0000001" and 1e20 with all its twenty zeros, where a
    // general-purpose format would switch to an exponent. 3.0 loses its decimal point altogether.
    const Case cases[] = {
        {12.5, "12.5"},    {3.0, "3"},          {1e20, "100000000000000000000"},  {1e-7, "0.0000001"},
        {0.1, "0.1"},      {-0.0, "-0"},        {123456789.125, "123456789.125"}, {std::nan(""), "NaN"},
        {INFINITY, "inf"}, {-INFINITY, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(plain_number(c.value), c.text) << c.text;
    // The largest double is about 1.8e308, which takes 309 digits before the point, so a small
    // fixed buffer would not hold the text.
    EXPECT_EQ(plain_number(std::numeric_limits<double>::max()).size(), 309u);
    // The smallest double is about 5e-324. Its text is a long run of zeros after the point, so
    // only the start is compared.
    EXPECT_EQ(plain_number(std::numeric_limits<double>::denorm_min()).substr(0, 4), "0.00");
}

// Widened to double, 0.1f is 0.10000000149011612. The text must therefore be chosen at single
// precision, or readings held as float would show digits they never carried.
TEST(DriverTexts, SinglePrecisionNumbersAreShortestForTheirOwnPrecision) {
    struct Case {
        float value;
        const char* text;
    };
    // 16777217 is 2^24 + 1, which a float cannot hold. The literal itself rounds to 16777216, and
    // that is the text expected.
    const Case cases[] = {
        {71.25f, "71.25"},         {0.1f, "0.1"},          {0.5f, "0.5"},       {1.0f, "1"}, {1e-8f, "0.00000001"},
        {16777217.0f, "16777216"}, {std::nanf(""), "NaN"}, {-INFINITY, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(plain_number(c.value), c.text) << c.text;
}

// Expected texts from Python's '%.Nf' (the C library's rounding of the exact value).
TEST(DriverTexts, FixedNumbersRoundTheExactValueTiesToEven) {
    struct Case {
        double value;
        int decimals;
        const char* text;
    };
    // A tie exists only where the binary value is exact: 0.125 lies midway between 0.12 and 0.13
    // and goes to the even 0.12, while 0.375 goes to 0.38. In the same way 0.5 and 2.5 round down
    // to 0 and 2, but 1.5 rounds up to 2. NaN and the infinities ignore the number of decimals.
    const Case cases[] = {
        {12.5, 4, "12.5000"},
        {0.125, 2, "0.12"},
        {0.375, 2, "0.38"},
        {0.5, 0, "0"},
        {1.5, 0, "2"},
        {2.5, 0, "2"},
        {2.675, 2, "2.67"},  // 2.675 is stored just below the tie
        {-1.25, 1, "-1.2"},
        {1e20, 1, "100000000000000000000.0"},
        {std::nan(""), 4, "NaN"},
        {INFINITY, 3, "inf"},
        {-INFINITY, 4, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(fixed_number(c.value, c.decimals), c.text) << c.value;
}

// The width is fixed at two digits for a byte and four for a word, so 0x12 as a word is padded to
// "0x0012".
TEST(DriverTexts, HexWithLowerPrefixAndUpperDigits) {
    EXPECT_EQ(hex_byte(0x05), "0x05");
    EXPECT_EQ(hex_byte(0xAB), "0xAB");
    EXPECT_EQ(hex_word(0x12), "0x0012");
    EXPECT_EQ(hex_word(0xBEEF), "0xBEEF");
}

TEST(DriverTexts, NaiveTextsShowAFractionOnlyWhenNotZero) {
    struct Case {
        std::uint32_t nanosecond;
        const char* text;
    };
    // The fraction takes the fewest groups of three digits that lose nothing: 120'000'000 ns needs
    // three digits, 120'000 ns needs six, and a single nanosecond needs nine. 100'000'010 also
    // needs all nine, because its last group is not zero.
    const Case cases[] = {
        {0, "2024-03-05 14:00:00"},
        {120'000'000, "2024-03-05 14:00:00.120"},
        {120'000, "2024-03-05 14:00:00.000120"},
        {1, "2024-03-05 14:00:00.000000001"},
        {100'000'010, "2024-03-05 14:00:00.100000010"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(naive_text(NaiveDateTime{2024, 3, 5, 14, 0, 0, c.nanosecond}), c.text);
    }
    // The UTC variant only adds the suffix; the clock fields are not shifted.
    EXPECT_EQ(naive_utc_text(NaiveDateTime{2024, 1, 15, 10, 0, 0, 0}), "2024-01-15 10:00:00 UTC");
}

TEST(DriverTexts, StrftimeLikePatterns) {
    const NaiveDateTime at{2024, 3, 5, 4, 7, 9, 0};
    EXPECT_EQ(naive_format(at, "%d.%m.%Y %H:%M"), "05.03.2024 04:07");
    // Literal characters pass through, so "%H:00" labels an hour by its start: 04:07 becomes
    // "04:00".
    EXPECT_EQ(naive_format(at, "%d.%m.%Y %H:00"), "05.03.2024 04:00");
    // "%%" yields one percent sign, and an unknown specifier such as "%q" stays in the text as
    // written instead of failing.
    EXPECT_EQ(naive_format(at, "%H:%M:%S 100%% %q"), "04:07:09 100% %q");
    EXPECT_EQ(naive_format(*DateTime::from_civil(2024, 2, 29, 23, 59, 59), "%Y-%m-%d %H:%M:%S"), "2024-02-29 23:59:59");
}

TEST(DriverTexts, MeterClockAndHealthTexts) {
    EXPECT_EQ(format_naive_datetime(NaiveDateTime{2024, 1, 5, 7, 8, 9, 0}), "05.01.2024 07:08:09");
    // Day and month are padded to two digits but the year is not padded to four, so year 999 gives
    // three digits.
    EXPECT_EQ(format_naive_datetime(NaiveDateTime{999, 1, 5, 7, 8, 9, 0}), "05.01.999 07:08:09");
    EXPECT_EQ(device_health_text(3), "АВАРИЯ");
    EXPECT_EQ(device_health_text(1), "ПРЕДУПРЕЖДЕНИЕ");
    EXPECT_EQ(device_health_text(0), "НОРМА");
    // A code without a text of its own falls back to the normal state, as 0 does.
    EXPECT_EQ(device_health_text(4), "НОРМА");
}

TEST(DriverCalendar, ValidityOfNaiveDateTimes) {
    struct Case {
        NaiveDateTime value;
        bool valid;
    };
    // Each refused case breaks one field just past its limit: a leap day in a common year, month
    // 13 or 0, 31 April, hour 24, minute 60, second 60. A leap second is thus refused, and
    // nanoseconds run up to 999'999'999.
    const Case cases[] = {
        {{2024, 2, 29, 0, 0, 0, 0}, true},
        {{2023, 2, 29, 0, 0, 0, 0}, false},
        {{2024, 13, 1, 0, 0, 0, 0}, false},
        {{2024, 0, 1, 0, 0, 0, 0}, false},
        {{2024, 4, 31, 0, 0, 0, 0}, false},
        {{2024, 4, 30, 24, 0, 0, 0}, false},
        {{2024, 4, 30, 23, 60, 0, 0}, false},
        {{2024, 4, 30, 23, 59, 60, 0}, false},
        {{2024, 4, 30, 23, 59, 59, 999'999'999}, true},
        {{2024, 4, 30, 23, 59, 59, 1'000'000'000}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_naive(c.value), c.valid) << naive_text(c.value);
        // The conversion must refuse exactly what the check refuses, so callers may rely on either
        // one.
        EXPECT_EQ(naive_to_utc(c.value).has_value(), c.valid);
    }
    const NaiveDateTime at{2024, 3, 15, 8, 0, 0, 0};
    // The fields are taken as UTC without any offset, which is why the way there and back returns
    // the same value and 08:00 stays 08:00Z.
    EXPECT_EQ(utc_to_naive(*naive_to_utc(at)), at);
    EXPECT_EQ(naive_to_utc(at)->to_rfc3339(), "2024-03-15T08:00:00Z");
}

TEST(DriverValues, EachMakerFillsItsFieldsAndLeavesTheRestEmpty) {
    using records::RegisterValue;
    struct Case {
        const char* maker;
        RegisterValue made;
        RegisterValue expected;
    };
    // The expected values list name, number, unit, code and text in that order. A text alone
    // leaves the number at 0, while a code is also copied into the number, so 0x81 gives 129. Only
    // register_value sets number and code apart, as in -1 beside 0xFFFFFFFF.
    const Case cases[] = {
        {"number with unit", number_value("V1", 1.5, "м³"), RegisterValue{"V1", 1.5, "м³", std::nullopt, std::nullopt}},
        {"number without unit", number_value("Err1", 3), RegisterValue{"Err1", 3, "", std::nullopt, std::nullopt}},
        {"text", text_value("firmware", "1.02"), RegisterValue{"firmware", 0, "", std::nullopt, "1.02"}},
        {"text with code", text_value("device_type", "TSRV", 7), RegisterValue{"device_type", 0, "", 7, "TSRV"}},
        {"code", code_value("version", 4), RegisterValue{"version", 4, "", 4, std::nullopt}},
        {"flags with texts", code_value("error_flags", 0x81, "обрыв, перегрев"),
         RegisterValue{"error_flags", 129, "", 0x81, "обрыв, перегрев"}},
        {"code with unit", code_value("bhp_tv_1", 12, std::nullopt, "ч"),
         RegisterValue{"bhp_tv_1", 12, "ч", 12, std::nullopt}},
        {"every field", register_value("t1", 21.5, 2, "quality=0x02", "°C"),
         RegisterValue{"t1", 21.5, "°C", 2, "quality=0x02"}},
        {"number beside another code", register_value("power", -1, 0xFFFFFFFFu, "есть"),
         RegisterValue{"power", -1, "", 0xFFFFFFFFu, "есть"}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.made, c.expected) << c.maker;
}

TEST(DriverTexts, SummaryItemsPreferTheTextThenTheUnit) {
    const std::vector<records::RegisterValue> values{register_value("mode", 0, std::nullopt, "Зима"),
                                                     number_value("V1", 1, "м³"), number_value("Err1", 3),
                                                     number_value("t1", std::nan(""), "°C")};
    // A text replaces both number and unit, so mode shows "Зима" and not its 0. Numbers get four
    // decimals, and a missing unit leaves no trailing space.
    EXPECT_EQ(summary_items(values), "mode=Зима, V1=1.0000 м³, Err1=3.0000, t1=NaN °C");
    // The register-value texts never show the text.
    EXPECT_EQ(join(format_register_values(values), ", "), "mode=0.0000, V1=1.0000 м³, Err1=3.0000, t1=NaN °C");
    EXPECT_EQ(summary_items({}), "");
}

TEST(DriverClock, FixedNowIsScopedAndNests) {
    const auto outer_at = *DateTime::from_civil(2024, 3, 15, 10, 0, 0);
    const auto inner_at = *DateTime::from_civil(2025, 1, 1, 0, 0, 0);
    // Taken from the real clock before any override exists, so that the last check has something
    // to compare with.
    const auto before = DateTime::now();
    {
        FixedDriverNow outer(outer_at);
        EXPECT_EQ(driver_now(), outer_at);
        {
            FixedDriverNow inner(inner_at);
            EXPECT_EQ(driver_now(), inner_at);
            // set() moves the time of the override that is already active; it does not open
            // another level.
            inner.set(inner_at.add_days(1));
            EXPECT_EQ(driver_now(), inner_at.add_days(1));
        }
        // The end of the inner scope must bring back the outer time, not the real clock.
        EXPECT_EQ(driver_now(), outer_at);
    }
    // With both overrides gone the real clock answers again. An override left behind would give
    // 2024 or 2025 and fall short of the time taken at the start.
    EXPECT_GE(driver_now(), before);
}

// The look-back bounds of the archive walks: the TV7's monthly step (31 days) times its
// record count, the VKT-7's monthly step (30 days) times its record limit. In nanoseconds
// 31 days times 3444 and 30 days times 3559 no longer fit 64 bits; the bound is still exact
// there, and a count reaching before the earliest DateTime gives DateTime::min().
TEST(DriverClock, StepsBeforeNeverOverflow) {
    using std::chrono::hours;
    constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
    constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
    const auto end = *DateTime::from_civil(2024, 3, 5, 16, 10, 0, 250);
    struct Case {
        hours step;
        std::uint64_t count;
        std::string expected;  // RFC 3339, or "min"
    };
    // Signed 64-bit nanoseconds reach about 106,751 days. 31 x 3443 = 106,733 days still fits and
    // 31 x 3444 = 106,764 does not; likewise 30 x 3558 = 106,740 fits and 30 x 3559 = 106,770 does
    // not. The cases stand on both sides of that edge, and the 250 ns of the end must survive in
    // each exact result.
    const Case cases[] = {
        {hours(24 * 31), 0, "2024-03-05T16:10:00.000000250Z"},
        {hours(1), 3, "2024-03-05T13:10:00.000000250Z"},
        {hours(24 * 31), 3442, "1732-01-14T16:10:00.000000250Z"},
        {hours(24 * 31), 3443, "1731-12-14T16:10:00.000000250Z"},
        {hours(24 * 31), 3444, "1731-11-13T16:10:00.000000250Z"},
        {hours(24 * 30), 3558, "1731-12-07T16:10:00.000000250Z"},
        {hours(24 * 30), 3559, "1731-11-07T16:10:00.000000250Z"},
        {hours(24 * 31), 65535, "-3539-11-19T16:10:00.000000250Z"},
        {hours(24 * 31), u32_max, "min"},
        {hours(24 * 31), u64_max, "min"},
        {hours(1), u64_max / 2, "min"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.step.count() << " h x " << c.count);
        const auto bound = steps_before(end, c.step, c.count);
        // The earliest DateTime is compared as a value, so the test does not depend on how that
        // extreme is written as text.
        if (c.expected == "min") {
            EXPECT_EQ(bound, DateTime::min());
        } else {
            EXPECT_EQ(bound.to_rfc3339(), c.expected);
        }
    }
}

TEST(DriverTexts, DataTypeDiagnosticNames) {
    using records::PollDataType;
    // The diagnostic name is spelled like the enumerator, while poll_data_type_name gives the
    // lower-case form with underscores; the two must not be swapped.
    EXPECT_EQ(poll_data_type_debug_name(PollDataType::Current), "Current");
    EXPECT_EQ(poll_data_type_debug_name(PollDataType::EmergencyDaily), "EmergencyDaily");
    EXPECT_EQ(poll_data_type_debug_name(PollDataType::ProtectedJournal), "ProtectedJournal");
    EXPECT_EQ(poll_data_type_name(PollDataType::EmergencyDaily), "emergency_daily");
}

// A walk goes on while each record's time lies past the last; with shared times (a journal) a
// repeat of the time goes on unless the record itself repeats.
TEST(DriverWalk, ARecordThatRepeatsOrGoesBackDoesNotAdvance) {
    // Hour 0 is 2024-03-05 12:00:00 UTC, so hour 2 is the 14:00:00 that the stalled line shows.
    const auto at = [](int hour) { return DateTime::from_unix(1'709'640'000 + hour * 3600); };
    const std::vector<std::uint8_t> a{1, 2}, b{1, 3};
    WalkProgress periodic;
    EXPECT_TRUE(periodic.advances(at(0)));
    EXPECT_TRUE(periodic.advances(at(1)));
    EXPECT_FALSE(periodic.advances(at(1))) << "a repeat";
    EXPECT_FALSE(periodic.advances(at(0))) << "back";
    // A refused record must not become the new mark. Had the step back to hour 0 been stored, a
    // later repeat of hour 1 would pass as progress.
    EXPECT_TRUE(periodic.advances(at(2))) << "the last record is still the one of hour 1";
    EXPECT_EQ(periodic.stalled_line(at(2)),
              "Архив не продвигается: запись за 05.03.2024 14:00:00 после записи за 05.03.2024 14:00:00, "
              "чтение остановлено");

    WalkProgress journal(true);
    EXPECT_TRUE(journal.advances(at(0), a));
    EXPECT_TRUE(journal.advances(at(0), b)) << "another event of the same second";
    EXPECT_FALSE(journal.advances(at(0), b)) << "the same event again";
    // The record's bytes count only when the times are equal: an earlier time is refused even
    // though the bytes differ from the last ones.
    EXPECT_FALSE(journal.advances(at(-1), a));
    // The same bytes at a later time are a new event.
    EXPECT_TRUE(journal.advances(at(1), b));

    // The second flag turns the direction round: times must now fall from one record to the next,
    // and equal times are still refused.
    WalkProgress newest_first(false, true);
    EXPECT_TRUE(newest_first.advances(at(2)));
    EXPECT_TRUE(newest_first.advances(at(1)));
    EXPECT_FALSE(newest_first.advances(at(1))) << "a repeat";
    EXPECT_FALSE(newest_first.advances(at(3))) << "forward";
}

TEST(DriverWalk, RecordsAPeriodHoldsAtItsInterval) {
    using records::PollDataType;
    struct Case {
        PollDataType type;
        NaiveDateTime from, to;
        // Empty means that no count can be given, which differs from 0, a period that holds no
        // records.
        std::optional<std::uint64_t> records;
    };
    // Both ends are cut down to their interval and both count: 10:30 to 12:00 holds hours 10, 11
    // and 12, and three full days hold 72 + 1 = 73 hourly records. The monthly case touches
    // December, January and February, hence 3 although it spans little more than a month.
    const Case cases[] = {
        {PollDataType::Hourly, {2024, 3, 5, 10, 30, 0, 0}, {2024, 3, 5, 12, 0, 0, 0}, 3},  // 10, 11, 12
        {PollDataType::Hourly, {2024, 3, 5, 10, 0, 0, 0}, {2024, 3, 8, 10, 0, 0, 0}, 73},
        {PollDataType::Hourly, {1970, 1, 1, 0, 0, 0, 0}, {1970, 1, 1, 0, 59, 0, 0}, 1},
        {PollDataType::Hourly, {2024, 3, 5, 12, 0, 0, 0}, {2024, 3, 5, 10, 0, 0, 0}, 0},  // ends before it starts
        {PollDataType::Daily, {2024, 2, 28, 23, 0, 0, 0}, {2024, 3, 1, 0, 0, 0, 0}, 3},   // leap day
        {PollDataType::Monthly, {2023, 12, 31, 0, 0, 0, 0}, {2024, 2, 1, 0, 0, 0, 0}, 3},
        {PollDataType::Integral, {2024, 3, 5, 0, 0, 0, 0}, {2024, 3, 6, 0, 0, 0, 0}, std::nullopt},
        {PollDataType::Hourly, {2024, 2, 30, 0, 0, 0, 0}, {2024, 3, 6, 0, 0, 0, 0}, std::nullopt},  // no such day
    };
    for (const auto& c : cases) {
        // The trace text is built for each case, so naive_text also has to accept 30 February.
        SCOPED_TRACE(naive_text(c.from) + " " + naive_text(c.to));
        EXPECT_EQ(period_records(c.type, c.from, c.to), c.records);
    }
}

TEST(DriverWalk, TheBoundEndsAtThePeriodPlusMarginOrARunOfUnusableRecords) {
    const WalkLimits limits{.margin = 2, .unusable_run = 3};
    WalkBound bound(records::PollDataType::Hourly, NaiveDateTime{2024, 3, 5, 10, 0, 0, 0},
                    NaiveDateTime{2024, 3, 5, 12, 0, 0, 0}, limits);
    // Hours 10, 11 and 12 make 3 records, and the margin of 2 raises the bound to 5.
    EXPECT_EQ(bound.bound(), 5u);
    // The answers alternate between unusable and usable, so the run never gets past 1 and cannot
    // be what stops this walk; the fifth request is.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(bound.may_ask());
        bound.asked();
        (i % 2 ? bound.usable() : bound.unusable());
    }
    bound.asked();
    bound.unusable();
    EXPECT_FALSE(bound.may_ask());
    EXPECT_EQ(bound.end_line(),
              "Архив: запрошено 5 записей, больше, чем вмещает период (3 + запас 2), чтение остановлено");

    // Without a lower end only the run ends the walk, and only when it is unbroken.
    WalkBound open(records::PollDataType::Hourly, std::nullopt, NaiveDateTime{2024, 3, 5, 12, 0, 0, 0}, limits);
    // Without a start the period has no countable length, so there is no bound on requests.
    EXPECT_EQ(open.bound(), std::nullopt);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(open.may_ask());
        open.asked();
        open.unusable();
    }
    EXPECT_FALSE(open.may_ask());
    EXPECT_EQ(open.end_line(),
              "Архив: 3 непригодных записей подряд (невозможная дата или запись вне периода), чтение остановлено");
}

}  // namespace
}  // namespace zav::driver
