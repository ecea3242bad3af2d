/*
 * Maps the archive kinds of the meter to their properties and works out which moments to ask for.
 * A data type selects a list of kinds, and each kind indexes one table that gives its archive
 * number, record layout, capacity and time step. The time functions build on each other: a moment
 * is aligned down to the step, then advanced step by step until the end of the period or a count
 * is reached. The request builders turn an archive number and an index or a moment into request
 * bytes. Nothing here keeps changing state.
 */
#include "tcp_poller/driver/tsrv/vzlet_tsrv042/kinds.hpp"

#include <algorithm>
#include <limits>

namespace zav::driver::tsrv042 {

namespace {

using G = ArchiveGranularity;
using L = Layout;

// The position in the table is the kind, so rows must not be reordered or inserted: the lists
// below and the callers refer to them by position. The first 22 kinds equal their archive numbers;
// after that kind 22 is archive 23 and kind 27 is archive 28. Journals have no time step.
constexpr std::array<ArchiveKindInfo, kind_count> kinds{{
    {"Часовой ТС1", "ts1", 0, L::TS, 172, 4320, G::Hour},
    {"Суточный ТС1", "ts1", 1, L::TS, 172, 1800, G::Day},
    {"Месячный ТС1", "ts1", 2, L::TS, 172, 192, G::Month},
    {"Часовой ТС2", "ts2", 3, L::TS, 172, 4320, G::Hour},
    {"Суточный ТС2", "ts2", 4, L::TS, 172, 1800, G::Day},
    {"Месячный ТС2", "ts2", 5, L::TS, 172, 192, G::Month},
    {"Часовой отказов ТС1", "faults_ts1", 6, L::Faults, 246, 4320, G::Hour},
    {"Суточный отказов ТС1", "faults_ts1", 7, L::Faults, 246, 1800, G::Day},
    {"Месячный отказов ТС1", "faults_ts1", 8, L::Faults, 246, 192, G::Month},
    {"Часовой отказов ТС2", "faults_ts2", 9, L::Faults, 246, 4320, G::Hour},
    {"Суточный отказов ТС2", "faults_ts2", 10, L::Faults, 246, 1800, G::Day},
    {"Месячный отказов ТС2", "faults_ts2", 11, L::Faults, 246, 192, G::Month},
    {"Часовой датчиков", "sensor", 12, L::Sensor, 188, 4320, G::Hour},
    {"Суточный датчиков", "sensor", 13, L::Sensor, 188, 1800, G::Day},
    {"Месячный датчиков", "sensor", 14, L::Sensor, 188, 192, G::Month},
    {"Журнал отказов датчиков", "j_sensor_faults", 15, L::Journal6, 6, 2048, std::nullopt},
    {"Журнал НС ТС", "j_ns_ts", 16, L::Journal6, 6, 2048, std::nullopt},
    {"Журнал отказов аппаратных", "j_hw_faults", 17, L::Journal6, 6, 2048, std::nullopt},
    {"Журнал режимов", "j_modes", 18, L::JournalModes, 5, 2048, std::nullopt},
    {"Журнал КСБ", "j_ksb", 19, L::Journal6, 6, 100, std::nullopt},
    {"Контрольный журнал", "j_control", 20, L::JournalControl, 10, 8192, std::nullopt},
    {"Журнал действий пользователя", "j_user", 21, L::JournalUser, 36, 1000, std::nullopt},
    // Archive number 22 is never sent: from here on the number is the kind plus one.
    {"Минутный датчиков", "sensor", 23, L::Minute, 138, 46080, G::Minute},
    {"Годовой ТС1", "ts1", 24, L::TS, 172, 16, G::Year},
    {"Годовой ТС2", "ts2", 25, L::TS, 172, 16, G::Year},
    {"Годовой отказов ТС1", "faults_ts1", 26, L::Faults, 246, 16, G::Year},
    {"Годовой отказов ТС2", "faults_ts2", 27, L::Faults, 246, 16, G::Year},
    {"Годовой датчиков", "sensor", 28, L::Sensor, 188, 16, G::Year},
}};

constexpr std::array<std::uint8_t, 5> hourly{0, 3, 6, 9, 12};
constexpr std::array<std::uint8_t, 5> daily{1, 4, 7, 10, 13};
constexpr std::array<std::uint8_t, 5> monthly{2, 5, 8, 11, 14};
// These are kinds, not archive numbers: 23 to 27 are the yearly archives, numbered 24 to 28. The
// minute archive, kind 22, is in none of the lists.
constexpr std::array<std::uint8_t, 5> integral{23, 24, 25, 26, 27};
constexpr std::array<std::uint8_t, 2> emergency_daily{7, 10};
constexpr std::array<std::uint8_t, 7> events{15, 16, 17, 18, 19, 20, 21};

// Months and years have no fixed length and would fall into the day's default, so callers must
// handle them first.
std::int64_t step_seconds(G g) noexcept {
    switch (g) {
        case G::Minute: return 60;
        case G::Hour: return 3600;
        default: return 86400;
    }
}

// Counts months from year 0, so March 2025 is 2025 · 12 + 2 = 24302.
std::int64_t month_index(const NaiveDateTime& t) noexcept { return std::int64_t{t.year} * 12 + (t.month - 1); }

// Whole steps from `from` (aligned) up to `to`, for `to` not before `from`.
std::int64_t steps_between(const NaiveDateTime& from, const NaiveDateTime& to, G g) noexcept {
    switch (g) {
        case G::Month: return month_index(to) - month_index(from);
        case G::Year: return std::int64_t{to.year} - from.year;
        default: return (vzlet::naive_unix_seconds(to) - vzlet::naive_unix_seconds(from)) / step_seconds(g);
    }
}

bool after(const NaiveDateTime& a, const NaiveDateTime& b) noexcept {
    return vzlet::naive_unix_seconds(a) > vzlet::naive_unix_seconds(b);
}

}  // namespace

// Throws `std::out_of_range` for a kind beyond the table.
const ArchiveKindInfo& kind_info(std::uint8_t kind) { return kinds.at(kind); }

std::uint16_t archive_number_for_kind(std::uint8_t kind) { return kind_info(kind).archive_number; }

// Here 23 is the yearly ТС1 kind, not the minute archive whose number is 23.
bool is_primary_kind(std::uint8_t kind) noexcept { return kind == 0 || kind == 1 || kind == 2 || kind == 23; }

bool is_journal_kind(std::uint8_t kind) noexcept { return kind >= 15 && kind <= 21; }

// The spans point at constants that live as long as the program, so they may be kept. A type with
// no archives here gives no list, which differs from an empty one.
std::optional<std::span<const std::uint8_t>> kinds_for_data_type(records::PollDataType type) noexcept {
    using T = records::PollDataType;
    switch (type) {
        case T::Hourly: return hourly;
        case T::Daily: return daily;
        case T::Monthly: return monthly;
        case T::Integral: return integral;
        case T::EmergencyDaily: return emergency_daily;
        case T::Events: return events;
        default: return std::nullopt;
    }
}

// The kinds must be valid, as the index is not checked. An empty list gives the largest 64-bit
// value; `events` gives 100, set by kind 19.
std::uint64_t min_capacity_of_kinds(std::span<const std::uint8_t> list) noexcept {
    std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
    for (const auto k : list) least = std::min<std::uint64_t>(least, kinds[k].capacity);
    return least;
}

vzlet::Bytes index_request(std::uint16_t archive, std::uint16_t index) {
    return vzlet::archive_request_data(archive, vzlet::IndexKey{index});
}

vzlet::ArchiveKey time_key(const NaiveDateTime& at) noexcept { return vzlet::calendar_key(at, 0); }

vzlet::Bytes time_request(std::uint16_t archive, const NaiveDateTime& at) {
    return vzlet::archive_request_data(archive, time_key(at));
}

// Clears fields from the finest up and stops at the granularity: 06.03.2025 03:30 becomes 03:00
// for an hour and 01.03.2025 00:00 for a month.
NaiveDateTime align_down(const NaiveDateTime& at, G g) noexcept {
    NaiveDateTime t = at;
    t.nanosecond = 0;
    t.second = 0;
    if (g == G::Minute) return t;
    t.minute = 0;
    if (g == G::Hour) return t;
    t.hour = 0;
    if (g == G::Day) return t;
    t.day = 1;
    if (g == G::Month) return t;
    t.month = 1;
    return t;
}

// Month and year steps change only the year and month and keep the day, so the moment should be
// aligned to the first. January 2025 less one month is index 24299, December 2024.
NaiveDateTime step_by(const NaiveDateTime& at, G g, std::int64_t steps) noexcept {
    if (g == G::Month || g == G::Year) {
        const auto index = month_index(at) + steps * (g == G::Year ? 12 : 1);
        NaiveDateTime t = at;
        // Floor division: month indices before year 0 stay in their year.
        const auto year = index >= 0 ? index / 12 : (index - 11) / 12;
        t.year = static_cast<std::int32_t>(year);
        t.month = static_cast<unsigned>(index - year * 12 + 1);
        return t;
    }
    NaiveDateTime t = vzlet::naive_from_unix(vzlet::naive_unix_seconds(at) + steps * step_seconds(g));
    t.nanosecond = at.nanosecond;
    return t;
}

// Both ends are included, and the first point may lie before `from`: 10:20 to 12:00 by hours gives
// 10:00, 11:00 and 12:00. The result is empty if the aligned start is after `to`.
std::vector<NaiveDateTime> time_points(const NaiveDateTime& from, const NaiveDateTime& to, G g, std::uint64_t count) {
    std::vector<NaiveDateTime> points;
    for (auto t = align_down(from, g); points.size() < count && !after(t, to); t = step_by(t, g, 1)) {
        points.push_back(t);
    }
    return points;
}

std::vector<NaiveDateTime> merge_points(const NaiveDateTime& from, const NaiveDateTime& to, G g, std::uint64_t capacity,
                                        std::uint64_t count) {
    auto start = align_down(from, g);
    if (capacity > 0 && !after(start, to)) {
        // The check above keeps the difference from being negative before it becomes unsigned.
        const auto held = static_cast<std::uint64_t>(steps_between(start, to, g)) + 1;
        // Keeps only the newest `capacity` points. With a capacity of 4, hours from 00:00 to 10:30
        // make 11 points, so the start moves to 07:00. `count` then limits the list from that
        // start, dropping the latest points.
        if (held > capacity) start = step_by(align_down(to, g), g, -static_cast<std::int64_t>(capacity - 1));
    }
    return time_points(start, to, g, count);
}

}  // namespace zav::driver::tsrv042
