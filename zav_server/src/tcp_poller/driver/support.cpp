/*
 * Turns register values, calendar times and archive-walk state into text, and does the calendar
 * arithmetic that bounds a walk. Value summaries build on fixed_number, and the date conversions
 * pass through one validity check, which also guards period_records. WalkBound takes its limit
 * from period_records once, at construction, then counts requests and unusable records, while
 * WalkProgress compares each record with the last one accepted. The fixed clock is the only state
 * shared across objects; driver_now and FixedDriverNow reach it under one mutex.
 */
#include "tcp_poller/driver/support.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>

namespace zav::driver {

namespace {

// "NaN", "inf", "-inf" for the values without digits; nullopt for a finite one.
std::optional<std::string> non_finite_text(double value) {
    if (std::isnan(value)) return std::string("NaN");
    if (std::isinf(value)) return std::string(value > 0 ? "inf" : "-inf");
    return std::nullopt;
}

template <typename T>
std::string shortest_fixed(T value) {
    // Widening a float to double is exact and keeps NaN and infinity, so one check serves both
    // types.
    if (auto text = non_finite_text(static_cast<double>(value))) return *text;
    // The largest double in fixed form has 309 digits before the point; the smallest
    // subnormal about 330 after it.
    std::array<char, 800> buf;
    // The value goes in with its own type, so 0.1f gives "0.1" and not the longer digits of its
    // double form.
    const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", value);
    return std::string(buf.data(), end);
}

std::string two(unsigned v) { return fmt::format("{:02}", v); }

}  // namespace

std::string plain_number(double value) { return shortest_fixed(value); }
std::string plain_number(float value) { return shortest_fixed(value); }

// A count of decimals outside 0..60 is pulled to the nearer end. The sign survives rounding to
// zero: -0.00001 with 4 decimals gives "-0.0000".
std::string fixed_number(double value, int decimals) {
    if (auto text = non_finite_text(value)) return *text;
    // Correctly rounded from the exact binary value, as printf's %.Nf.
    decimals = std::clamp(decimals, 0, 60);
    // The longest text fits: a sign, 309 digits, the point and 60 decimals make 371 characters.
    std::array<char, 400> buf;
    const auto [end, ec] =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, decimals);
    if (ec != std::errc()) return fmt::format("{:.{}f}", value, decimals);
    return std::string(buf.data(), end);
}

std::string hex_byte(std::uint8_t value) { return fmt::format("0x{:02X}", value); }
std::string hex_word(std::uint16_t value) { return fmt::format("0x{:04X}", value); }

bool is_valid_naive(const NaiveDateTime& value) noexcept {
    // Second 60 is refused here whatever from_civil accepts, because a DateTime's own calendar
    // fields can carry a leap second.
    return value.second < 60 && value.nanosecond < 1'000'000'000u && DateTime::from_civil(value).has_value();
}

std::optional<DateTime> naive_to_utc(const NaiveDateTime& value) noexcept {
    if (!is_valid_naive(value)) return std::nullopt;
    return DateTime::from_civil(value);
}

NaiveDateTime utc_to_naive(const DateTime& value) noexcept {
    NaiveDateTime civil = value.civil();
    if (civil.second == 60) {  // a leap second stays in its minute
        // 23:59:60.5 becomes 23:59:59.999999999. The result passes is_valid_naive and does not
        // sort before any other moment of second 59, but the original fraction is lost.
        civil.second = 59;
        civil.nanosecond = 999'999'999;
    }
    return civil;
}

std::string naive_text(const NaiveDateTime& value) {
    std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", value.year, value.month, value.day,
                                   value.hour, value.minute, value.second);
    if (value.nanosecond != 0) {
        // The coarser test must come first: a multiple of 1'000'000 also divides by 1'000 and
        // would otherwise get six digits.
        if (value.nanosecond % 1'000'000 == 0) text += fmt::format(".{:03}", value.nanosecond / 1'000'000);
        else if (value.nanosecond % 1'000 == 0) text += fmt::format(".{:06}", value.nanosecond / 1'000);
        else text += fmt::format(".{:09}", value.nanosecond);
    }
    return text;
}

std::string naive_utc_text(const NaiveDateTime& value) { return naive_text(value) + " UTC"; }

std::string naive_format(const NaiveDateTime& value, std::string_view pattern) {
    std::string text;
    text.reserve(pattern.size() + 8);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // A lone '%' at the very end of the pattern is copied as it stands, so the lookahead below
        // never runs past the end.
        if (pattern[i] != '%' || i + 1 == pattern.size()) {
            text += pattern[i];
            continue;
        }
        switch (pattern[++i]) {
            case 'Y': text += fmt::format("{:04}", value.year); break;
            case 'm': text += two(value.month); break;
            case 'd': text += two(value.day); break;
            case 'H': text += two(value.hour); break;
            case 'M': text += two(value.minute); break;
            case 'S': text += two(value.second); break;
            case '%': text += '%'; break;
            // An unknown letter keeps its percent sign, so "%y" comes out as "%y".
            default: text += '%'; text += pattern[i];
        }
    }
    return text;
}

std::string naive_format(const DateTime& value, std::string_view pattern) {
    return naive_format(utc_to_naive(value), pattern);
}

records::RegisterValue number_value(std::string name, double value, std::string_view unit) {
    return register_value(std::move(name), value, std::nullopt, std::nullopt, unit);
}

// summary_item prints such a value as its text, but format_register_values prints the number,
// 0.0000.
records::RegisterValue text_value(std::string name, std::string text, std::optional<std::uint32_t> raw) {
    return register_value(std::move(name), 0.0, raw, std::move(text));
}

records::RegisterValue code_value(std::string name, std::uint32_t code, std::optional<std::string> text,
                                  std::string_view unit) {
    // A double holds each 32-bit code exactly, so the number and the raw value agree.
    return register_value(std::move(name), static_cast<double>(code), code, std::move(text), unit);
}

records::RegisterValue register_value(std::string name, double value, std::optional<std::uint32_t> raw,
                                      std::optional<std::string> text, std::string_view unit) {
    return records::RegisterValue{std::move(name), value, std::string(unit), raw, std::move(text)};
}

std::string summary_item(const records::RegisterValue& value) {
    // Presence decides, not content: an empty text still wins and gives "name=", and the number
    // and unit are dropped.
    if (value.text_value) return fmt::format("{}={}", value.name, *value.text_value);
    if (value.unit.empty()) return fmt::format("{}={}", value.name, fixed_number(value.value, 4));
    return fmt::format("{}={} {}", value.name, fixed_number(value.value, 4), value.unit);
}

std::string summary_items(const std::vector<records::RegisterValue>& values) {
    std::string text;
    for (const auto& v : values) {
        if (!text.empty()) text += ", ";
        text += summary_item(v);
    }
    return text;
}

std::vector<std::string> format_register_values(const std::vector<records::RegisterValue>& values) {
    std::vector<std::string> texts;
    texts.reserve(values.size());
    for (const auto& v : values) {
        const std::string number = fixed_number(v.value, 4);
        texts.push_back(v.unit.empty() ? fmt::format("{}={}", v.name, number)
                                       : fmt::format("{}={} {}", v.name, number, v.unit));
    }
    return texts;
}

std::string join(const std::vector<std::string>& texts, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // Going by index keeps the separator around empty texts: "" and "a" joined by ", " give ",
        // a".
        if (i) text += separator;
        text += texts[i];
    }
    return text;
}

std::string format_naive_datetime(const NaiveDateTime& t) {
    return fmt::format("{:02}.{:02}.{} {:02}:{:02}:{:02}", t.day, t.month, t.year, t.hour, t.minute, t.second);
}

std::string_view device_health_text(std::uint8_t status) noexcept {
    // Bit 1 is tested first, so status 3 reads as "АВАРИЯ"; bits above these two have no effect,
    // so 4 reads as "НОРМА".
    if (status & 2) return "АВАРИЯ";
    if (status & 1) return "ПРЕДУПРЕЖДЕНИЕ";
    return "НОРМА";
}

DateTime steps_before(DateTime end, std::chrono::seconds step, std::uint64_t count) noexcept {
    const DateTime earliest = DateTime::min();
    std::int64_t back = 0;
    std::int64_t start = 0;
    // The order matters: the count must fit a signed 64-bit value before it is cast, and each
    // later test uses the result of the one before it.
    if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        __builtin_mul_overflow(step.count(), static_cast<std::int64_t>(count), &back) ||
        __builtin_sub_overflow(end.unix_seconds(), back, &start) || start < earliest.unix_seconds()) {
        return earliest;
    }
    // The sub-second part of `end` is carried over unchanged.
    return DateTime::from_unix(start, end.subsec_nanos());
}

std::optional<std::uint64_t> period_records(records::PollDataType type, const NaiveDateTime& from,
                                            const NaiveDateTime& to) noexcept {
    using records::PollDataType;
    const auto start = naive_to_utc(from);
    const auto end = naive_to_utc(to);
    if (!start || !end) return std::nullopt;
    // Past this point the differences below cannot be negative, so their casts to unsigned do not
    // wrap.
    if (*end < *start) return 0;
    const auto steps = [&](std::int64_t length) {
        // Division truncates toward zero, so seconds before 1970 need the correction: with length
        // 3600, -1 must fall in hour -1, not share hour 0 with second 0.
        const auto floor_of = [length](std::int64_t s) { return s / length - (s % length < 0 ? 1 : 0); };
        // Intervals touched are counted, not time elapsed: 13:59:59 to 14:00:00 is 2 hourly
        // records, 14:05 to 14:50 is 1.
        return static_cast<std::uint64_t>(floor_of(end->unix_seconds()) - floor_of(start->unix_seconds())) + 1;
    };
    switch (type) {
        case PollDataType::Hourly: return steps(3600);
        case PollDataType::Daily:
        case PollDataType::EmergencyDaily: return steps(86400);
        case PollDataType::Monthly: {
            // Numbering months in one sequence carries over the year: December 2023 is 24288 and
            // January 2024 is 24289, so that period holds 2.
            const auto months = [](const NaiveDateTime& t) { return std::int64_t{t.year} * 12 + t.month; };
            return static_cast<std::uint64_t>(months(to) - months(from)) + 1;
        }
        default: return std::nullopt;
    }
}

WalkBound::WalkBound(records::PollDataType type, const std::optional<NaiveDateTime>& from, const NaiveDateTime& to,
                     const WalkLimits& limits) noexcept
    : capacity_(from ? period_records(type, *from, to) : std::nullopt), limits_(limits) {
    // A reversed period has capacity 0, which still sets a bound: the margin alone.
    if (capacity_) bound_ = *capacity_ + limits.margin;
}

// With a bound of 27 the 27th request passes and the 28th is refused. Without a bound only the run
// of unusable records stops the walk here, and usable() resets that run.
bool WalkBound::may_ask() const noexcept { return run_ < limits_.unusable_run && (!bound_ || asked_ < *bound_); }

std::string WalkBound::end_line() const {
    // When both limits are reached at once, the unusable run is the reason given.
    if (run_ >= limits_.unusable_run) {
        return fmt::format(
            "Архив: {} непригодных записей подряд (невозможная дата или запись вне периода), чтение остановлено", run_);
    }
    return fmt::format("Архив: запрошено {} записей, больше, чем вмещает период ({} + запас {}), чтение остановлено",
                       asked_, capacity_.value_or(0), limits_.margin);
}

namespace {
std::mutex now_mutex;
// Empty means the real clock is read.
std::optional<DateTime> fixed_now;
}  // namespace

bool WalkProgress::advances(DateTime time, std::span<const std::uint8_t> record) {
    if (last_) {
        // Equal times pass this test in both directions and are settled below.
        if (newest_first_ ? *last_ < time : time < *last_) return false;
        if (time == *last_) {
            if (!shared_times_) return false;
            // Callers with shared times must pass the bytes: two empty records at one time count
            // as the same record.
            if (std::equal(record.begin(), record.end(), last_record_.begin(), last_record_.end())) return false;
        }
    }
    // Reached only by an accepted record; a refused one leaves the state alone, so stalled_line
    // can still name the record before it.
    last_ = time;
    if (shared_times_) last_record_.assign(record.begin(), record.end());
    return true;
}

std::string WalkProgress::stalled_line(DateTime time) const {
    constexpr std::string_view pattern = "%d.%m.%Y %H:%M:%S";
    return fmt::format("Архив не продвигается: запись за {} после записи за {}, чтение остановлено",
                       naive_format(time, pattern), last_ ? naive_format(*last_, pattern) : std::string("?"));
}

DateTime driver_now() {
    {
        std::lock_guard lock(now_mutex);
        if (fixed_now) return *fixed_now;
    }
    return DateTime::now();
}

FixedDriverNow::FixedDriverNow(DateTime at) {
    std::lock_guard lock(now_mutex);
    // Keeping the earlier setting lets fixes nest; they must end in reverse order for each to
    // restore the right one.
    previous_ = fixed_now;
    fixed_now = at;
}

FixedDriverNow::~FixedDriverNow() {
    std::lock_guard lock(now_mutex);
    fixed_now = previous_;
}

void FixedDriverNow::set(DateTime at) {
    std::lock_guard lock(now_mutex);
    // previous_ stays untouched, so the destructor still restores the setting from before
    // construction.
    fixed_now = at;
}

}  // namespace zav::driver
