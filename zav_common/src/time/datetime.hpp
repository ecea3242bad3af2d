#pragma once
// UTC instants with nanosecond precision, their text forms and calendar arithmetic.
//
// A `DateTime` is whole seconds since 1970-01-01T00:00:00Z plus nanoseconds. The
// seconds are 64-bit, so every year of the proleptic Gregorian calendar from
// -262143 to 262142 is representable (system_clock's nanoseconds stop in 2262).
// Stored and exchanged texts only ever use the years 0000 to 9999.
//
// A leap second read from text ("23:59:60") is kept the usual way: second 59 with
// 1'000'000'000 or more nanoseconds; it is written back as second 60. Arithmetic
// folds it into the following second.
//
// Text forms written:
//   to_rfc3339()         2024-03-01T07:00:05Z, ...05.120Z, ...05.000120Z, ...05.000000001Z
//                        (fraction of 0, 3, 6 or 9 digits, the fewest that hold it exactly)
//   to_rfc3339_offset()  the same with "+00:00" in place of "Z"
//   to_rfc3339_seconds() 2024-03-01T07:00:05Z (fraction dropped, never rounded)
//   to_compact_text()    2024-03-01T10:00:00.25Z (fraction without trailing zeros);
//                        empty for a year outside 0000..9999
// Text forms read:
//   parse()         lenient RFC 3339: "T", "t" or one blank between date and time; "Z",
//                   "z", "UTC" in any case, or +hh:mm / +hhmm; blanks before the offset;
//                   trailing white space; offset converted to UTC
//   parse_strict()  RFC 3339 only: "T", "t" or one blank; "Z", "z" or +hh:mm; nothing after
// Failures throw zav::DecodeError whose text is the parser's message alone, for example
// "premature end of input" (see DateTimeParseError).

#include <algorithm>
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace zav {

// Why a date-time text was refused; message() gives the text that callers show.
enum class DateTimeParseError {
    out_of_range,  // "input is out of range": a field (or the resulting instant) out of range
    impossible,    // "no possible date and time matching input"
    not_enough,    // "input is not enough for unique date and time"
    invalid,       // "input contains invalid characters": a wrong character in a fixed place
    too_short,     // "premature end of input"
    too_long,      // "trailing input": characters after the offset
};
std::string_view message(DateTimeParseError error) noexcept;

// Broken-down calendar date and time (proleptic Gregorian, no time zone).
struct CivilDateTime {
    std::int32_t year = 1970;
    unsigned month = 1;            // 1..12
    unsigned day = 1;              // 1..31
    unsigned hour = 0;             // 0..23
    unsigned minute = 0;           // 0..59
    unsigned second = 0;           // 0..59, 60 only for a leap second
    std::uint32_t nanosecond = 0;  // 0..999'999'999
    friend bool operator==(const CivilDateTime&, const CivilDateTime&) = default;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back; after Howard Hinnant's
// "chrono-Compatible Low-Level Date Algorithms". Month 1..12, day 1..31.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<std::uint64_t>(y - era * 400);                 // [0, 399]
    const std::uint64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
    const std::uint64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr void civil_from_days(std::int64_t z, std::int64_t& year, unsigned& month, unsigned& day) noexcept {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<std::uint64_t>(z - era * 146097);                    // [0, 146096]
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
    const std::uint64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
    day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

constexpr bool is_leap_year(std::int64_t y) noexcept { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// 28..31; 0 for a month outside 1..12.
constexpr unsigned days_in_month(std::int64_t year, unsigned month) noexcept {
    constexpr unsigned days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

class DateTime {
public:
    static constexpr std::int32_t min_year = -262143;
    static constexpr std::int32_t max_year = 262142;

    // 1970-01-01T00:00:00Z.
    constexpr DateTime() noexcept = default;

    static DateTime now();
    static DateTime min() noexcept;  // -262143-01-01T00:00:00Z
    static DateTime max() noexcept;  // 262142-12-31T23:59:59.999999999Z

    // Seconds since the epoch and nanoseconds; nanoseconds of a second or more carry into
    // the seconds. The result is not range-checked.
    static DateTime from_unix(std::int64_t seconds, std::int64_t nanoseconds = 0) noexcept;
    // Milliseconds since the epoch (negative counts lie before 1970: -1 is
    // 1969-12-31T23:59:59.999Z); nullopt when the year falls outside min_year..max_year.
    static std::optional<DateTime> from_unix_millis(std::int64_t milliseconds) noexcept;
    static DateTime from_sys(std::chrono::system_clock::time_point time) noexcept;
    // nullopt for a field out of range (month 13, 30 February, hour 24, second 60, ...)
    // or a year outside min_year..max_year.
    static std::optional<DateTime> from_civil(const CivilDateTime& civil) noexcept;
    static std::optional<DateTime> from_civil(std::int32_t year, unsigned month, unsigned day, unsigned hour = 0,
                                              unsigned minute = 0, unsigned second = 0,
                                              std::uint32_t nanosecond = 0) noexcept;

    // Readers; both throw zav::DecodeError with the parser's message.
    static DateTime parse(std::string_view text);
    static DateTime parse_strict(std::string_view text);
    static std::optional<DateTime> try_parse(std::string_view text, DateTimeParseError* error = nullptr) noexcept;
    static std::optional<DateTime> try_parse_strict(std::string_view text,
                                                    DateTimeParseError* error = nullptr) noexcept;

    // Whole seconds since the epoch, rounded towards the past (a leap second counts as
    // its second 59).
    std::int64_t unix_seconds() const noexcept { return seconds_; }
    // Nanoseconds within the second: 0..999'999'999, or up to 1'999'999'999 in a leap second.
    std::uint32_t subsec_nanos() const noexcept { return nanos_; }
    // Milliseconds since the epoch, rounded towards the past.
    std::int64_t unix_millis() const noexcept;
    // Saturates outside the years 1678..2261 that system_clock nanoseconds hold.
    std::chrono::system_clock::time_point to_sys() const noexcept;

    bool is_leap_second() const noexcept { return nanos_ >= 1'000'000'000u; }

    // Calendar fields in UTC. A leap second shows second 60 with the remaining nanoseconds.
    CivilDateTime civil() const noexcept;
    std::int32_t year() const noexcept { return civil().year; }
    unsigned month() const noexcept { return civil().month; }
    unsigned day() const noexcept { return civil().day; }
    unsigned hour() const noexcept;
    unsigned minute() const noexcept;
    unsigned second() const noexcept;           // 0..59, 60 in a leap second
    std::uint32_t nanosecond() const noexcept;  // 0..999'999'999
    // 0 = Sunday ... 6 = Saturday (as tm_wday), and 1 = Monday ... 7 = Sunday (ISO).
    unsigned weekday() const noexcept;
    unsigned iso_weekday() const noexcept;
    unsigned day_of_year() const noexcept;  // 1..366

    // Start of the UTC day, and the instant with the fraction cut to whole seconds or
    // milliseconds (cut, never rounded).
    DateTime start_of_day() const noexcept;
    DateTime trunc_seconds() const noexcept;
    DateTime trunc_millis() const noexcept;

    // Writers (see the top of this file).
    std::string to_rfc3339() const;
    std::string to_rfc3339_offset() const;
    std::string to_rfc3339_seconds() const;
    std::string to_compact_text() const;

    // Arithmetic. A leap second is first folded into the following second.
    DateTime& operator+=(std::chrono::nanoseconds d) noexcept;
    DateTime& operator-=(std::chrono::nanoseconds d) noexcept;
    friend DateTime operator+(DateTime t, std::chrono::nanoseconds d) noexcept { return t += d; }
    friend DateTime operator-(DateTime t, std::chrono::nanoseconds d) noexcept { return t -= d; }
    // Difference a - b; saturates beyond about 292 years.
    friend std::chrono::nanoseconds operator-(const DateTime& a, const DateTime& b) noexcept;
    // Whole seconds a - b (leap seconds count as their second 59), never overflowing.
    static std::int64_t seconds_between(const DateTime& from, const DateTime& to) noexcept {
        return to.seconds_ - from.seconds_;
    }
    DateTime add_days(std::int64_t days) const noexcept;

    friend auto operator<=>(const DateTime&, const DateTime&) = default;
    friend bool operator==(const DateTime&, const DateTime&) = default;

    // Local time of this machine's time zone (TZ / /etc/localtime).
    // to_local: the local calendar fields and the zone's offset from UTC in seconds.
    CivilDateTime to_local(std::int32_t* utc_offset_seconds = nullptr) const;
    // from_local: the instant of local calendar fields (fields beyond their range carry
    // over as with mktime; in a repeated or skipped hour the C library decides).
    // nullopt when the C library cannot convert it. The nanosecond is kept.
    static std::optional<DateTime> from_local(const CivilDateTime& local);

private:
    constexpr DateTime(std::int64_t seconds, std::uint32_t nanos) noexcept : seconds_(seconds), nanos_(nanos) {}
    std::int64_t seconds_ = 0;
    std::uint32_t nanos_ = 0;
};

// "Таймаут ответа: {}" style durations: the largest of s, ms, µs and ns in which the value
// is at least 1, the fraction without trailing zeros: 5s, 1.5s, 800ms, 1.25µs, 3ns, 0ns.
// A negative duration is written with a leading "-".
std::string format_duration(std::chrono::nanoseconds duration);

}  // namespace zav

// fmt::format("{}", t) writes the standard "Z" form (no format options).
template <>
struct fmt::formatter<zav::DateTime> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    template <typename FormatContext>
    auto format(const zav::DateTime& t, FormatContext& ctx) const {
        std::string text = t.to_rfc3339();
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};
