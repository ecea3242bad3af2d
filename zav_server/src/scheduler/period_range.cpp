#include "scheduler/period_range.hpp"

#include "log/log.hpp"
#include "records/device.hpp"

#include <fmt/format.h>

#include <chrono>

namespace zav::scheduler {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

bool is_digits(std::string_view text, std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

unsigned number(std::string_view text, std::size_t from, std::size_t count) {
    unsigned n = 0;
    for (std::size_t i = from; i < from + count; ++i) n = n * 10 + static_cast<unsigned>(text[i] - '0');
    return n;
}

// "YYYY-MM-DD" at the start of `text`.
bool date_shape(std::string_view text) {
    return text.size() >= 10 && is_digits(text, 0, 4) && text[4] == '-' && is_digits(text, 5, 2) && text[7] == '-' &&
           is_digits(text, 8, 2);
}

// "YYYY-MM-DDTHH:MM:SS" with an optional ".mmm", no offset, as UTC.
std::optional<DateTime> parse_naive(std::string_view text) {
    if ((text.size() != 19 && text.size() != 23) || !date_shape(text) || text[10] != 'T' || !is_digits(text, 11, 2) ||
        text[13] != ':' || !is_digits(text, 14, 2) || text[16] != ':' || !is_digits(text, 17, 2)) {
        return std::nullopt;
    }
    std::uint32_t millis = 0;
    if (text.size() == 23) {
        if (text[19] != '.' || !is_digits(text, 20, 3)) return std::nullopt;
        millis = number(text, 20, 3);
    }
    return DateTime::from_civil(static_cast<std::int32_t>(number(text, 0, 4)), number(text, 5, 2), number(text, 8, 2),
                                number(text, 11, 2), number(text, 14, 2), number(text, 17, 2), millis * 1'000'000u);
}

std::optional<DateTime> parse_date_only(std::string_view text) {
    if (text.size() != 10 || !date_shape(text)) return std::nullopt;
    return DateTime::from_civil(static_cast<std::int32_t>(number(text, 0, 4)), number(text, 5, 2), number(text, 8, 2));
}

std::optional<DateTime> commissioning_date(const records::Device* device) {
    if (!device) return std::nullopt;
    for (const auto& [key, value] : device->metadata) {
        if (key != "commissioning_date") continue;
        const std::string* text = value.if_string();
        if (!text) return std::nullopt;
        auto date = parse_commissioning_date(*text);
        if (!date) {
            static auto& log = zav::log::target("zav_server::scheduler");
            log.warn("Не удалось распарсить commissioning_date: {}", *text);
        }
        return date;
    }
    return std::nullopt;
}

// No earlier than 1970-01-01T00:00:00Z, where all data begins: an older start asks for
// nothing more and would not even have a text a meter's period could carry.
DateTime days_before(DateTime now, std::uint32_t days) {
    const std::int64_t seconds = now.unix_seconds() - static_cast<std::int64_t>(days) * kSecondsPerDay;
    if (seconds < 0) return DateTime{};
    return DateTime::from_unix(seconds, now.subsec_nanos());
}

// Local wall-clock fields as a value that orders like the wall clock.
DateTime wall_clock(DateTime time) { return DateTime::from_civil(time.to_local()).value_or(time); }

// The first instant of the local month of `now`. A midnight that comes twice counts from
// its first coming; one that a clock change skips, from the jump.
DateTime local_month_start(DateTime now) {
    CivilDateTime local = now.to_local();
    local.day = 1;
    local.hour = local.minute = local.second = 0;
    local.nanosecond = 0;
    const auto as_utc = DateTime::from_civil(local);
    if (!as_utc) return now;
    std::optional<DateTime> earliest;
    for (const DateTime probe : {as_utc->add_days(-1), as_utc->add_days(1)}) {
        std::int32_t offset = 0;
        probe.to_local(&offset);
        const DateTime candidate = *as_utc - std::chrono::seconds(offset);
        if (candidate.to_local() != local) continue;
        if (!earliest || candidate < *earliest) earliest = candidate;
    }
    if (earliest) return *earliest;
    // Skipped: the first second whose wall clock reads midnight or later.
    std::int64_t low = as_utc->add_days(-1).unix_seconds();  // before midnight
    std::int64_t high = as_utc->add_days(1).unix_seconds();  // after it
    while (high - low > 1) {
        const std::int64_t mid = low + (high - low) / 2;
        if (wall_clock(DateTime::from_unix(mid)) >= *as_utc) {
            high = mid;
        } else {
            low = mid;
        }
    }
    return DateTime::from_unix(high);
}

std::string local_date(DateTime time) {
    const CivilDateTime local = time.to_local();
    return fmt::format("{:02}.{:02}.{:04}", local.day, local.month, local.year);
}

}  // namespace

std::optional<DateTime> parse_commissioning_date(std::string_view text) {
    if (auto naive = parse_naive(text)) return naive;
    if (auto with_offset = DateTime::try_parse_strict(text)) return with_offset;
    return parse_date_only(text);
}

std::optional<DateTime> unique_local_instant(const CivilDateTime& local) {
    const auto as_utc = DateTime::from_civil(local);
    if (!as_utc) return std::nullopt;
    // The offsets in force a day before and a day after: the instant is the local time
    // less one of them, and it exists only where that offset is the one in force.
    std::optional<DateTime> found;
    for (const DateTime probe : {as_utc->add_days(-1), as_utc->add_days(1)}) {
        std::int32_t offset = 0;
        probe.to_local(&offset);
        const DateTime candidate = *as_utc - std::chrono::seconds(offset);
        if (candidate.to_local() != local) continue;
        if (found && *found != candidate) return std::nullopt;  // repeated by a clock change
        found = candidate;
    }
    return found;  // none: skipped by a clock change
}

PeriodRange poll_period_range(const PollPeriod& period, const records::Device* device) {
    return poll_period_range_at(period, device, DateTime::now());
}

PeriodRange poll_period_range_at(const PollPeriod& period, const records::Device* device, DateTime now) {
    switch (period.kind) {
        case PollPeriod::CurrentMonth: return {local_month_start(now), now};
        case PollPeriod::LastNDays: return {days_before(now, period.days), now};
        case PollPeriod::AllData: return {DateTime{}, now};
        case PollPeriod::SinceCommissioning: {
            const auto from = commissioning_date(device);
            if (!from) return {};
            return {from, now};
        }
        case PollPeriod::DateRange: return {period.from, period.to.value_or(now)};
    }
    return {};
}

std::string describe_poll_period(const PollPeriod& period, std::optional<DateTime> from) {
    return describe_poll_period_at(period, from, DateTime::now());
}

std::string describe_poll_period_at(const PollPeriod& period, std::optional<DateTime> from, DateTime now) {
    switch (period.kind) {
        case PollPeriod::CurrentMonth:
            return fmt::format(", период: {} — {}", local_date(from.value_or(local_month_start(now))), local_date(now));
        case PollPeriod::LastNDays: return fmt::format(", период: последние {} д.", period.days);
        case PollPeriod::AllData: return ", период: все данные";
        case PollPeriod::SinceCommissioning: return ", период: с ввода в эксплуатацию";
        case PollPeriod::DateRange:
            return fmt::format(", период: {} — {}", local_date(period.from),
                               period.to ? local_date(*period.to) : std::string("сейчас"));
    }
    return {};
}

}  // namespace zav::scheduler
