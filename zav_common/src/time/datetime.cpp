/*
 * Converts between UTC instants, held as seconds and nanoseconds since 1970, and text, calendar
 * fields, clock values and local time. Reading runs a Scanner through parse_text, which validates
 * the fields and subtracts the offset; writing breaks the instant down with civil() and formats it
 * in write_text. Seconds are split by floor division, so instants before 1970 land in the right
 * day with a non-negative fraction. A nanosecond part of a full second or more marks a leap
 * second: the field accessors show it as second 60, while arithmetic goes through from_unix, which
 * carries it into the next second.
 */
#include "time/datetime.hpp"

#include "error/decode_error.hpp"

#include <cerrno>
#include <ctime>
#include <limits>

namespace zav {

namespace {

constexpr std::int64_t nanos_per_second = 1'000'000'000;
constexpr std::int64_t seconds_per_day = 86'400;

// Floor division and the matching non-negative remainder.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    // C++ division truncates towards zero, so a negative inexact quotient is one too high: -1 /
    // 1000 gives 0 and is corrected to -1.
    std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
// Pairs with floor_div so that floor_div(a, b) * b + floor_mod(a, b) == a. For -1 and 1000 the
// remainder -1 becomes 999, which matches the quotient -1.
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t r = a % b;
    return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

// First and last whole second of the supported years, both inclusive. They lie near ±8.3e12, so
// multiplying seconds by 1000 for milliseconds stays far inside 64 bits.
constexpr std::int64_t min_seconds = days_from_civil(DateTime::min_year, 1, 1) * seconds_per_day;
constexpr std::int64_t max_seconds =
    days_from_civil(DateTime::max_year, 12, 31) * seconds_per_day + seconds_per_day - 1;

// Direct comparison keeps the result free of the C locale, and bytes above 0x7F, negative where
// char is signed, need no cast.
bool is_ascii_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Scanner shared by both readers. Every step fails with the first applicable reason:
// too little input left for the item is "premature end", a wrong character "invalid".
class Scanner {
public:
    explicit Scanner(std::string_view text) : s_(text) {}

    // Meaningful only after a step has returned false; success leaves it untouched. Callers chain
    // steps with && so that the first failure is the one reported.
    DateTimeParseError error = DateTimeParseError::invalid;
    std::string_view rest() const noexcept { return s_; }

    // Returns false so that a step can record its reason and leave in one statement.
    bool fail(DateTimeParseError e) noexcept {
        error = e;
        return false;
    }

    // Exactly `width` decimal digits.
    bool digits(std::size_t width, int& out) noexcept {
        // Length is tested before content, so "20x" read as a four-digit year is too short, not
        // invalid.
        if (s_.size() < width) return fail(DateTimeParseError::too_short);
        int value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            if (!is_digit(s_[i])) return fail(DateTimeParseError::invalid);
            value = value * 10 + (s_[i] - '0');
        }
        // Input is consumed and out written only once all the digits have passed.
        s_.remove_prefix(width);
        out = value;
        return true;
    }

    // `width` digits holding a value within lo..hi.
    bool field(std::size_t width, int lo, int hi, int& out) noexcept {
        if (!digits(width, out)) return false;
        // By now the digits are consumed and out holds the refused value, so a caller must not use
        // out after a failure.
        if (out < lo || out > hi) return fail(DateTimeParseError::out_of_range);
        return true;
    }

    bool literal(char c) noexcept {
        if (s_.empty()) return fail(DateTimeParseError::too_short);
        if (s_.front() != c) return fail(DateTimeParseError::invalid);
        s_.remove_prefix(1);
        return true;
    }

    bool date_time_separator() noexcept {
        if (s_.empty()) return fail(DateTimeParseError::too_short);
        char c = s_.front();
        if (c != 'T' && c != 't' && c != ' ') return fail(DateTimeParseError::invalid);
        s_.remove_prefix(1);
        return true;
    }

    // Optional "." and one or more digits; digits beyond the ninth are skipped.
    bool fraction(std::uint32_t& nanos) noexcept {
        // Set first, so a text without a fraction yields 0 and still succeeds.
        nanos = 0;
        if (s_.empty() || s_.front() != '.') return true;
        s_.remove_prefix(1);
        if (s_.empty()) return fail(DateTimeParseError::too_short);
        if (!is_digit(s_.front())) return fail(DateTimeParseError::invalid);
        // Weight of the first digit, a tenth of a second in nanoseconds. ".25" gives 2 *
        // 100'000'000 + 5 * 10'000'000 = 250'000'000.
        std::uint32_t scale = 100'000'000;
        while (!s_.empty() && is_digit(s_.front())) {
            nanos += static_cast<std::uint32_t>(s_.front() - '0') * scale;
            // After the ninth digit the scale reaches 0, so further digits are consumed but add
            // nothing: the value is cut, not rounded, and cannot overflow.
            scale /= 10;
            s_.remove_prefix(1);
        }
        return true;
    }

    // Cannot fail: no white space at all is fine.
    void skip_space() noexcept {
        while (!s_.empty() && is_ascii_space(s_.front())) s_.remove_prefix(1);
    }

    // "UTC" in any letter case (lenient reader only).
    bool utc_word() noexcept {
        if (s_.size() < 3) return false;
        for (std::size_t i = 0; i < 3; ++i) {
            char c = s_[i];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (c != "UTC"[i]) return false;
        }
        s_.remove_prefix(3);
        return true;
    }

    // "Z", "z", or a sign, two hour digits, a colon (optional when colon_optional) and two
    // minute digits. Hours 00..99; minutes 60..99 are out of range.
    bool offset(bool colon_optional, std::int32_t& seconds) noexcept {
        // The sign is that of the text: positive means local time is ahead of UTC, so the caller
        // subtracts the result.
        if (s_.empty()) return fail(DateTimeParseError::too_short);
        char c = s_.front();
        if (c == 'Z' || c == 'z') {
            s_.remove_prefix(1);
            seconds = 0;
            return true;
        }
        if (c != '+' && c != '-') return fail(DateTimeParseError::invalid);
        bool negative = c == '-';
        s_.remove_prefix(1);
        if (s_.size() < 2) return fail(DateTimeParseError::too_short);
        if (!is_digit(s_[0]) || !is_digit(s_[1])) return fail(DateTimeParseError::invalid);
        int hours = (s_[0] - '0') * 10 + (s_[1] - '0');
        s_.remove_prefix(2);
        if (!s_.empty() && s_.front() == ':') {
            s_.remove_prefix(1);
        } else if (!colon_optional) {
            // The colon is known to be absent here, so this call always fails and merely picks the
            // reason: "+05" is too short, "+0530" is invalid.
            return literal(':');
        }
        if (s_.size() < 2) return fail(DateTimeParseError::too_short);
        if (!is_digit(s_[0]) || !is_digit(s_[1])) return fail(DateTimeParseError::invalid);
        // Both characters are digits by now, so the tens digit alone tells 60..99 from 00..59.
        if (s_[0] >= '6') return fail(DateTimeParseError::out_of_range);
        int minutes = (s_[0] - '0') * 10 + (s_[1] - '0');
        s_.remove_prefix(2);
        // At most (99 * 60 + 59) * 60 = 359'940, well within 32 bits. "-05:30" gives -(5 * 60 +
        // 30) * 60 = -19'800. The limit of one day is left to parse_text.
        seconds = (hours * 60 + minutes) * 60;
        if (negative) seconds = -seconds;
        return true;
    }

private:
    std::string_view s_;
};

// An instant already converted to UTC, ready for the private DateTime constructor.
struct ParsedInstant {
    std::int64_t seconds;
    std::uint32_t nanos;  // a leap second carries one extra second's worth
};

// On failure returns nullopt and stores the reason if error is not null; on success *error is left
// as it was.
std::optional<ParsedInstant> parse_text(std::string_view text, bool lenient, DateTimeParseError* error) noexcept {
    Scanner in(text);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::uint32_t nanos = 0;
    std::int32_t offset = 0;
    // The && chain stops at the first failing step, which keeps its reason in the scanner. The
    // year takes exactly four digits and no sign, so it is 0..9999. The day is checked against 31
    // here and against its month further down.
    bool ok = in.digits(4, year) && in.literal('-') && in.field(2, 1, 12, month) && in.literal('-') &&
              in.field(2, 1, 31, day) && in.date_time_separator() && in.field(2, 0, 23, hour) && in.literal(':') &&
              in.field(2, 0, 59, minute) && in.literal(':') && in.field(2, 0, 60, second) && in.fraction(nanos);
    if (ok) {
        if (lenient) {
            in.skip_space();
            // When the word matches, offset keeps its initial 0. A text such as "UTC+03:00" then
            // fails below as trailing input.
            if (!in.utc_word()) ok = in.offset(true, offset);
            if (ok) in.skip_space();
        } else {
            ok = in.offset(false, offset);
            // An RFC 3339 offset stays within ±23:59.
            if (ok && (offset > (23 * 60 + 59) * 60 || offset < -(23 * 60 + 59) * 60)) {
                ok = in.fail(DateTimeParseError::out_of_range);
            }
        }
    }
    // Tested before the length of the month, so 30 February followed by stray characters is
    // reported as trailing input, not as out of range.
    if (ok && !in.rest().empty()) ok = in.fail(DateTimeParseError::too_long);
    if (ok && static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) {
        ok = in.fail(DateTimeParseError::out_of_range);
    }
    // Matters for the lenient reader, whose offset() lets hours up to 99 through: "+23:59" is
    // 86'340 seconds and passes, "+24:00" is 86'400 and is refused.
    if (ok && (offset >= seconds_per_day || offset <= -seconds_per_day)) {
        ok = in.fail(DateTimeParseError::out_of_range);
    }
    if (!ok) {
        if (error) *error = in.error;
        return std::nullopt;
    }
    // Days and seconds are computed from second 59, and the extra second moves into the
    // nanoseconds: "23:59:60.5" becomes second 59 with 1'500'000'000. The largest sum,
    // 1'999'999'999, fits in 32 bits.
    if (second == 60) {
        second = 59;
        nanos += static_cast<std::uint32_t>(nanos_per_second);
    }
    // Seconds as if the fields were UTC. With "10:00:00+03:00" the time of day is 36'000, and
    // subtracting the offset 10'800 leaves 25'200, which is 07:00:00Z.
    std::int64_t local =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * seconds_per_day +
        hour * 3600 + minute * 60 + second;
    // The offset may carry the instant out of the four-digit years (0000-01-01T00:00+23:59
    // lies in the year -1), where no text of ours could say it again: refused as out of range.
    const std::int64_t instant = local - offset;
    // The range is half open: the start of year 0 is allowed, the start of year 10000 is not.
    static const std::int64_t first = days_from_civil(0, 1, 1) * seconds_per_day;
    static const std::int64_t after_last = days_from_civil(10000, 1, 1) * seconds_per_day;
    if (instant < first || instant >= after_last) {
        if (error) *error = DateTimeParseError::out_of_range;
        return std::nullopt;
    }
    return ParsedInstant{instant, nanos};
}

// Appends `value` as decimal with at least `width` digits.
void append_padded(std::string& out, std::uint64_t value, int width) {
    // A 64-bit value has at most 20 digits. They are stored lowest first and copied out in
    // reverse.
    char buf[24];
    int n = 0;
    // The loop body runs at least once, so 0 produces the digit "0".
    do {
        buf[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = n; i < width; ++i) out += '0';
    while (n > 0) out += buf[--n];
}

// Years 0..9999 as four digits; others with a sign and at least four digits.
void append_year(std::string& out, std::int64_t year) {
    // The sign on longer years keeps them apart from the plain four-digit form: 12345 becomes
    // "+12345" and -1 becomes "-0001".
    if (year >= 0 && year <= 9999) {
        append_padded(out, static_cast<std::uint64_t>(year), 4);
        return;
    }
    out += year < 0 ? '-' : '+';
    append_padded(out, year < 0 ? static_cast<std::uint64_t>(-year) : static_cast<std::uint64_t>(year), 4);
}

// A zero fraction is left out in all three styles; they differ only in how a non-zero one is
// written.
enum class FractionStyle { none, grouped, trimmed };

std::string write_text(const CivilDateTime& c, FractionStyle fraction, std::string_view zone) {
    std::string out;
    // Enough for the longest text in the supported years: a signed six-digit year (7), the rest of
    // the date and time (15), nine fraction digits with their point (10) and "+00:00" (6) make 38.
    out.reserve(40);
    append_year(out, c.year);
    out += '-';
    append_padded(out, c.month, 2);
    out += '-';
    append_padded(out, c.day, 2);
    out += 'T';
    append_padded(out, c.hour, 2);
    out += ':';
    append_padded(out, c.minute, 2);
    out += ':';
    append_padded(out, c.second, 2);
    std::uint32_t ns = c.nanosecond;
    if (ns != 0 && fraction != FractionStyle::none) {
        out += '.';
        if (fraction == FractionStyle::grouped) {
            // Dividing away whole groups of three zeros needs the matching width to restore
            // leading zeros: 5'000'000 is written as 5 in width 3, ".005".
            if (ns % 1'000'000 == 0) {
                append_padded(out, ns / 1'000'000, 3);
            } else if (ns % 1'000 == 0) {
                append_padded(out, ns / 1'000, 6);
            } else {
                append_padded(out, ns, 9);
            }
        } else {
            int digits = 9;
            // Ends because ns is not 0 here. Each zero dropped narrows the width by one, so the
            // position of the remaining digits is kept: 250'000'000 becomes 25 in width 2, ".25".
            while (ns % 10 == 0) {
                ns /= 10;
                --digits;
            }
            append_padded(out, ns, digits);
        }
    }
    out += zone;
    return out;
}

}  // namespace

// The views point at string literals, so they stay valid for the whole run.
std::string_view message(DateTimeParseError error) noexcept {
    switch (error) {
        case DateTimeParseError::out_of_range: return "input is out of range";
        case DateTimeParseError::impossible: return "no possible date and time matching input";
        case DateTimeParseError::not_enough: return "input is not enough for unique date and time";
        case DateTimeParseError::invalid: return "input contains invalid characters";
        case DateTimeParseError::too_short: return "premature end of input";
        case DateTimeParseError::too_long: return "trailing input";
    }
    // Reached only by a value that is none of the enumerators.
    return "input contains invalid characters";
}

DateTime DateTime::now() { return from_sys(std::chrono::system_clock::now()); }

DateTime DateTime::min() noexcept { return DateTime(min_seconds, 0); }
DateTime DateTime::max() noexcept { return DateTime(max_seconds, static_cast<std::uint32_t>(nanos_per_second - 1)); }

// The nanoseconds may be negative or many seconds long: (10, -1) becomes second 9 with
// 999'999'999. The stored part ends up below one second, so a result from here is never a leap
// second, which the arithmetic operators rely on.
DateTime DateTime::from_unix(std::int64_t seconds, std::int64_t nanoseconds) noexcept {
    return DateTime(seconds + floor_div(nanoseconds, nanos_per_second),
                    static_cast<std::uint32_t>(floor_mod(nanoseconds, nanos_per_second)));
}

std::optional<DateTime> DateTime::from_unix_millis(std::int64_t milliseconds) noexcept {
    std::int64_t seconds = floor_div(milliseconds, 1000);
    // Checking the floored seconds is enough, since the remaining milliseconds stay within that
    // second. For -1 the second is -1 and the fraction 999'000'000.
    if (seconds < min_seconds || seconds > max_seconds) return std::nullopt;
    return DateTime(seconds, static_cast<std::uint32_t>(floor_mod(milliseconds, 1000) * 1'000'000));
}

DateTime DateTime::from_sys(std::chrono::system_clock::time_point time) noexcept {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
    // The whole count goes in as nanoseconds, and from_unix splits it, also for times before 1970.
    return from_unix(0, ns.count());
}

// Second 60 is refused, so the fields that civil() gives for a leap second cannot be turned back
// here.
std::optional<DateTime> DateTime::from_civil(const CivilDateTime& c) noexcept {
    if (c.year < min_year || c.year > max_year || c.month < 1 || c.month > 12 || c.day < 1 ||
        c.day > days_in_month(c.year, c.month) || c.hour > 23 || c.minute > 59 || c.second > 59 ||
        c.nanosecond >= nanos_per_second) {
        return std::nullopt;
    }
    return DateTime(days_from_civil(c.year, c.month, c.day) * seconds_per_day + c.hour * 3600 + c.minute * 60 +
                        c.second,
                    c.nanosecond);
}

std::optional<DateTime> DateTime::from_civil(std::int32_t year, unsigned month, unsigned day, unsigned hour,
                                             unsigned minute, unsigned second, std::uint32_t nanosecond) noexcept {
    return from_civil(CivilDateTime{year, month, day, hour, minute, second, nanosecond});
}

// The error pointer may be null and is written only on failure.
std::optional<DateTime> DateTime::try_parse(std::string_view text, DateTimeParseError* error) noexcept {
    auto parsed = parse_text(text, true, error);
    if (!parsed) return std::nullopt;
    return DateTime(parsed->seconds, parsed->nanos);
}

std::optional<DateTime> DateTime::try_parse_strict(std::string_view text, DateTimeParseError* error) noexcept {
    auto parsed = parse_text(text, false, error);
    if (!parsed) return std::nullopt;
    return DateTime(parsed->seconds, parsed->nanos);
}

// try_parse stores a reason whenever it returns nullopt, so the message always belongs to this
// text.
DateTime DateTime::parse(std::string_view text) {
    DateTimeParseError error{};
    if (auto t = try_parse(text, &error)) return *t;
    throw decode::custom(std::string(message(error)));
}

DateTime DateTime::parse_strict(std::string_view text) {
    DateTimeParseError error{};
    if (auto t = try_parse_strict(text, &error)) return *t;
    throw decode::custom(std::string(message(error)));
}

// The fraction is never negative, so adding it to a negative second count still rounds towards the
// past: second -1 with 999'000'000 gives -1000 + 999 = -1. A leap second counts on into the
// milliseconds of the following second.
std::int64_t DateTime::unix_millis() const noexcept { return seconds_ * 1000 + nanos_ / 1'000'000; }

std::chrono::system_clock::time_point DateTime::to_sys() const noexcept {
    using std::chrono::nanoseconds;
    constexpr std::int64_t max_ns = std::numeric_limits<std::int64_t>::max();
    // Seconds at the edge of the year range times a billion are near 8.3e21, beyond 64 bits, so
    // the product is formed in 128 bits and clamped before narrowing.
    __int128 total = static_cast<__int128>(seconds_) * nanos_per_second + nanos_;
    if (total > max_ns) total = max_ns;
    if (total < -max_ns) total = -max_ns;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(nanoseconds(static_cast<std::int64_t>(total))));
}

// Second -1 splits into day -1 and second of day 86'399, which reads as 1969-12-31 23:59:59. With
// truncating division it would fall in day 0 with a negative time.
CivilDateTime DateTime::civil() const noexcept {
    CivilDateTime c;
    std::int64_t days = floor_div(seconds_, seconds_per_day);
    std::int64_t sod = floor_mod(seconds_, seconds_per_day);
    std::int64_t year = 0;
    civil_from_days(days, year, c.month, c.day);
    c.year = static_cast<std::int32_t>(year);
    c.hour = static_cast<unsigned>(sod / 3600);
    c.minute = static_cast<unsigned>(sod / 60 % 60);
    // A leap second is stored as second 59, so adding 1 shows 60; nanosecond() takes the same
    // second back out of the fraction.
    c.second = static_cast<unsigned>(sod % 60) + (is_leap_second() ? 1 : 0);
    c.nanosecond = nanosecond();
    return c;
}

unsigned DateTime::hour() const noexcept { return static_cast<unsigned>(floor_mod(seconds_, seconds_per_day) / 3600); }
// An hour divides a day evenly, so the remainder by 3600 can be taken from the full count without
// splitting off the day first.
unsigned DateTime::minute() const noexcept { return static_cast<unsigned>(floor_mod(seconds_, 3600) / 60); }
unsigned DateTime::second() const noexcept {
    return static_cast<unsigned>(floor_mod(seconds_, 60)) + (is_leap_second() ? 1 : 0);
}
std::uint32_t DateTime::nanosecond() const noexcept {
    return is_leap_second() ? nanos_ - static_cast<std::uint32_t>(nanos_per_second) : nanos_;
}

// Adding 4 puts day 0 on Thursday when Sunday is 0. The floor remainder keeps earlier days in
// 0..6: day -1 gives 3, Wednesday.
unsigned DateTime::weekday() const noexcept {
    // 1970-01-01 was a Thursday.
    return static_cast<unsigned>(floor_mod(floor_div(seconds_, seconds_per_day) + 4, 7));
}
unsigned DateTime::iso_weekday() const noexcept {
    unsigned w = weekday();
    return w == 0 ? 7 : w;
}
unsigned DateTime::day_of_year() const noexcept {
    std::int64_t days = floor_div(seconds_, seconds_per_day);
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(days, year, month, day);
    // Distance from 1 January of the same year, counted from 1: for 1 March 2024 it is 60 + 1 =
    // 61.
    return static_cast<unsigned>(days - days_from_civil(year, 1, 1) + 1);
}

DateTime DateTime::start_of_day() const noexcept {
    return DateTime(floor_div(seconds_, seconds_per_day) * seconds_per_day, 0);
}
DateTime DateTime::trunc_seconds() const noexcept {
    // Keeps the extra full second, so a truncated leap second still reads as second 60.
    return DateTime(seconds_, is_leap_second() ? static_cast<std::uint32_t>(nanos_per_second) : 0);
}
// A full second is a multiple of a millisecond, so the leap second mark survives this cut too.
DateTime DateTime::trunc_millis() const noexcept { return DateTime(seconds_, nanos_ - nanos_ % 1'000'000); }

std::string DateTime::to_rfc3339() const { return write_text(civil(), FractionStyle::grouped, "Z"); }
std::string DateTime::to_rfc3339_offset() const { return write_text(civil(), FractionStyle::grouped, "+00:00"); }
std::string DateTime::to_rfc3339_seconds() const { return write_text(civil(), FractionStyle::none, "Z"); }
std::string DateTime::to_compact_text() const {
    CivilDateTime c = civil();
    // An empty string is the only sign of failure here; nothing is thrown.
    if (c.year < 0 || c.year > 9999) return {};
    return write_text(c, FractionStyle::trimmed, "Z");
}

// Splitting the duration first keeps the nanosecond sum below three seconds' worth, whatever the
// duration. Adding zero to a leap second still changes it: second 59 with 1'500'000'000 becomes
// the next second with 500'000'000.
DateTime& DateTime::operator+=(std::chrono::nanoseconds d) noexcept {
    std::int64_t count = d.count();
    *this = from_unix(seconds_ + floor_div(count, nanos_per_second),
                      static_cast<std::int64_t>(nanos_) + floor_mod(count, nanos_per_second));
    return *this;
}

DateTime& DateTime::operator-=(std::chrono::nanoseconds d) noexcept {
    std::int64_t count = d.count();
    // -count would overflow for the most negative duration; subtract in two steps.
    std::int64_t secs = floor_div(count, nanos_per_second);
    // The remainder is never negative, even for a negative duration: -1.5 s splits into -2 s and
    // 500'000'000 ns. Subtracting both adds 2 s and takes off half a second, which from_unix
    // settles as 1.5 s forward.
    std::int64_t rem = floor_mod(count, nanos_per_second);
    *this = from_unix(seconds_ - secs, static_cast<std::int64_t>(nanos_) - rem);
    return *this;
}

std::chrono::nanoseconds operator-(const DateTime& a, const DateTime& b) noexcept {
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max();
    // The nanosecond parts are made signed before subtracting, because the difference is negative
    // when b has the larger fraction and would wrap in unsigned arithmetic.
    __int128 diff = static_cast<__int128>(a.seconds_ - b.seconds_) * nanos_per_second +
                    (static_cast<std::int64_t>(a.nanos_) - static_cast<std::int64_t>(b.nanos_));
    if (diff > limit) diff = limit;
    if (diff < -limit - 1) diff = -limit - 1;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(diff));
}

// Moves by exact 86'400-second days and keeps the time of day, except that a leap second folds
// into the next second. The result is not range-checked.
DateTime DateTime::add_days(std::int64_t days) const noexcept {
    return from_unix(seconds_ + days * seconds_per_day, nanos_);
}

CivilDateTime DateTime::to_local(std::int32_t* utc_offset_seconds) const {
    std::time_t t = static_cast<std::time_t>(seconds_);
    std::tm tm{};
    // A year the broken-down form cannot hold (tm_year + 1900 beyond int) is left to UTC too.
    if (localtime_r(&t, &tm) == nullptr || tm.tm_year > std::numeric_limits<int>::max() - 1900) {
        // Beyond what the C library converts: show UTC.
        if (utc_offset_seconds) *utc_offset_seconds = 0;
        return civil();
    }
    // tm_gmtoff is positive east of Greenwich, the same sign as in the offset texts.
    if (utc_offset_seconds) *utc_offset_seconds = static_cast<std::int32_t>(tm.tm_gmtoff);
    CivilDateTime c;
    c.year = tm.tm_year + 1900;
    c.month = static_cast<unsigned>(tm.tm_mon + 1);
    c.day = static_cast<unsigned>(tm.tm_mday);
    c.hour = static_cast<unsigned>(tm.tm_hour);
    c.minute = static_cast<unsigned>(tm.tm_min);
    // The C library was given second 59, so the leap second is added back as in civil().
    c.second = static_cast<unsigned>(tm.tm_sec) + (is_leap_second() ? 1 : 0);
    c.nanosecond = nanosecond();
    return c;
}

std::optional<DateTime> DateTime::from_local(const CivilDateTime& local) {
    // Fields may exceed their calendar range for mktime to carry, but the caps keep the
    // conversions from unsigned to int in range.
    if (local.nanosecond >= nanos_per_second || local.month > 1'000'000 || local.day > 1'000'000 ||
        local.hour > 1'000'000 || local.minute > 1'000'000 || local.second > 1'000'000 || local.year < min_year ||
        local.year > max_year) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = local.year - 1900;
    // Month 0 becomes -1 and carries back to December of the year before; month 13 becomes 12 and
    // carries on to January of the next.
    tm.tm_mon = static_cast<int>(local.month) - 1;
    tm.tm_mday = static_cast<int>(local.day);
    tm.tm_hour = static_cast<int>(local.hour);
    tm.tm_min = static_cast<int>(local.minute);
    tm.tm_sec = static_cast<int>(local.second);
    // A negative value lets the C library work out whether daylight saving time applies.
    tm.tm_isdst = -1;
    // -1 is also the valid result for one second before 1970, so errno, cleared beforehand, tells
    // failure from that instant.
    errno = 0;
    std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
    return DateTime(static_cast<std::int64_t>(t), local.nanosecond);
}

std::string format_duration(std::chrono::nanoseconds duration) {
    std::int64_t count = duration.count();
    std::string out;
    // Negating the most negative count would overflow, so 1 is added before the negation and again
    // after it, the second time in unsigned arithmetic.
    std::uint64_t ns = count < 0 ? static_cast<std::uint64_t>(-(count + 1)) + 1 : static_cast<std::uint64_t>(count);
    if (count < 0) out += '-';
    struct Unit {
        std::uint64_t size;
        int digits;
        std::string_view name;
    };
    static constexpr Unit units[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
    for (const Unit& unit : units) {
        // Units run from largest to smallest; the last one is never skipped, so zero comes out as
        // "0ns".
        if (ns < unit.size && unit.size != 1) continue;
        append_padded(out, ns / unit.size, 1);
        std::uint64_t rest = ns % unit.size;
        if (rest != 0) {
            // The width shrinks with each zero dropped, so zeros after the point survive:
            // 1'050'000 ns leaves 50'000 in width 6, then 5 in width 2, giving "1.05ms".
            int digits = unit.digits;
            while (rest % 10 == 0) {
                rest /= 10;
                --digits;
            }
            out += '.';
            append_padded(out, rest, digits);
        }
        out += unit.name;
        break;
    }
    return out;
}

}  // namespace zav
