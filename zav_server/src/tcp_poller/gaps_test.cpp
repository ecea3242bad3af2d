// Archive gaps: the listed cases, and a brute-force check on small random inputs that
// every missing slot lies in exactly one gap and no present slot in any.

#include "tcp_poller/gaps.hpp"

#include <gtest/gtest.h>

#include <random>

namespace zav::tcp_poller {
namespace {

using records::ArchiveStatus;
using records::PollDataType;

NaiveDateTime at(int y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0) {
    return NaiveDateTime{y, mo, d, h, mi, s, 0};
}

// Month status with `hours` listed for each given day.
ArchiveStatus month(int y, unsigned mo, std::map<std::uint32_t, std::vector<std::uint32_t>> days) {
    ArchiveStatus s;
    s.year = y;
    s.month = mo;
    s.days = std::move(days);
    return s;
}

// Lists the hours that count as stored, so a case can name just the ones that should come out as a
// gap.
std::vector<std::uint32_t> all_hours_but(std::initializer_list<std::uint32_t> missing) {
    std::vector<std::uint32_t> hours;
    for (std::uint32_t h = 0; h < 24; ++h) {
        if (std::find(missing.begin(), missing.end(), h) == missing.end()) hours.push_back(h);
    }
    return hours;
}

// One row of the table: the inputs of detect_archive_gaps, the gaps it must find, and what the two
// counting functions must make of those gaps.
struct Case {
    const char* name;
    std::vector<ArchiveStatus> stored;
    NaiveDateTime from, to;
    PollDataType type;
    std::uint32_t per_day;
    std::vector<ArchiveGap> gaps;
    std::uint64_t hours;
    std::uint32_t expected;
};

TEST(ArchiveGaps, ListedCases) {
    // How the numbers arise: in the first case the 10:00 slot starts before 10:30, so slots 11 and
    // 12 form a gap of 1 h 59 min, counted as 1 + 1 = 2. In "everything missing" the 52 hours from
    // 1 March 08:00 to 3 March 12:00 count as 53, and (53 + 23) / 24 gives 3 daily records. Across
    // the month end the two gaps count 24 and 7 hours, 31 together, and one record each.
    const std::vector<Case> cases{
        {"hourly, nothing stored, inside one day",
         {},
         at(2025, 3, 5, 10, 30),
         at(2025, 3, 5, 12, 10),
         PollDataType::Hourly,
         24,
         {{at(2025, 3, 5, 11), at(2025, 3, 5, 12, 59)}},
         2,
         2},
        {"hourly, missing hours across midnight",
         {month(2025, 3, {{5, all_hours_but({22, 23})}, {6, all_hours_but({0})}})},
         at(2025, 3, 5),
         at(2025, 3, 6, 23, 59),
         PollDataType::Hourly,
         24,
         {{at(2025, 3, 5, 22), at(2025, 3, 6, 0, 59)}},
         3,
         3},
        {"hourly, per_day 0", {}, at(2025, 3, 5), at(2025, 3, 6), PollDataType::Hourly, 0, {}, 0, 0},
        {"hourly, per_day 30 looks at hours 0..23",
         {month(2025, 3, {{5, all_hours_but({23})}})},
         at(2025, 3, 5),
         at(2025, 3, 5, 23, 59),
         PollDataType::Hourly,
         30,
         {{at(2025, 3, 5, 23), at(2025, 3, 5, 23, 59)}},
         1,
         1},
        {"hourly, per_day 12 skips the evening",
         {month(2025, 3, {{5, all_hours_but({11})}, {6, all_hours_but({0})}})},
         at(2025, 3, 5),
         at(2025, 3, 6, 23, 59),
         PollDataType::Hourly,
         12,
         {{at(2025, 3, 5, 11), at(2025, 3, 6, 0, 59)}},
         14,
         14},
        {"daily, days 3 to 5 missing",
         {month(2025, 3, {{1, {0}}, {2, {0}}, {6, {0}}, {7, {0}}, {8, {0}}, {9, {0}}, {10, {0}}})},
         at(2025, 3, 1, 8),
         at(2025, 3, 10, 12),
         PollDataType::Daily,
         1,
         {{at(2025, 3, 3), at(2025, 3, 5, 23, 59, 59)}},
         72,
         3},
        {"daily, everything missing",
         {},
         at(2025, 3, 1, 8),
         at(2025, 3, 3, 12),
         PollDataType::Daily,
         1,
         {{at(2025, 3, 1, 8), at(2025, 3, 3, 12)}},
         53,
         3},
        {"daily, an empty hour list is incomplete",
         {month(2025, 3, {{1, {}}})},
         at(2025, 3, 1),
         at(2025, 3, 1, 5),
         PollDataType::Daily,
         1,
         {{at(2025, 3, 1), at(2025, 3, 1, 5)}},
         6,
         1},
        {"the date of to before the date of from, hourly",
         {},
         at(2025, 3, 5, 10),
         at(2025, 3, 4, 10),
         PollDataType::Hourly,
         24,
         {},
         0,
         0},
        {"the date of to before the date of from, daily",
         {},
         at(2025, 3, 5, 10),
         at(2025, 3, 4, 10),
         PollDataType::Daily,
         1,
         {},
         0,
         0},
        {"to before from on one date, hourly",
         {},
         at(2025, 3, 5, 12),
         at(2025, 3, 5, 10),
         PollDataType::Hourly,
         24,
         {},
         0,
         0},
        {"to before from on one date, daily",
         {},
         at(2025, 3, 5, 12),
         at(2025, 3, 5, 10),
         PollDataType::Daily,
         1,
         {{at(2025, 3, 5, 12), at(2025, 3, 5, 10)}},
         1,
         1},
        {"a day stored in two records adds up",
         {month(2025, 3, {{1, {0}}}), month(2025, 3, {{1, {5}}})},
         at(2025, 3, 1),
         at(2025, 3, 1, 23),
         PollDataType::Daily,
         2,
         {},
         0,
         0},
        {"across a month end",
         {month(2025, 1, {{31, {0}}})},
         at(2025, 1, 30),
         at(2025, 2, 1, 6),
         PollDataType::Daily,
         1,
         {{at(2025, 1, 30), at(2025, 1, 30, 23, 59, 59)}, {at(2025, 2, 1), at(2025, 2, 1, 6)}},
         31,
         2},
    };
    for (const auto& c : cases) {
        // The gaps found here feed both counting checks, so a wrong gap can fail three
        // expectations; the case name in the message tells which row it was.
        const auto gaps = detect_archive_gaps(c.stored, c.from, c.to, c.type, c.per_day);
        EXPECT_EQ(gaps, c.gaps) << c.name;
        EXPECT_EQ(count_gap_hours(gaps), c.hours) << c.name;
        EXPECT_EQ(expected_records(gaps, c.type), c.expected) << c.name;
    }
}

TEST(ArchiveGaps, ExpectedRecordsByType) {
    // 47 whole hours count as 48, which is 48 hourly records, (48 + 23) / 24 = 2 daily ones and a
    // single monthly one.
    const std::vector<ArchiveGap> long_gap{{at(2025, 3, 1), at(2025, 3, 2, 23, 59, 59)}};  // 47 h 59 min 59 s
    EXPECT_EQ(expected_records(long_gap, PollDataType::Hourly), 48u);
    EXPECT_EQ(expected_records(long_gap, PollDataType::Daily), 2u);
    EXPECT_EQ(expected_records(long_gap, PollDataType::Monthly), 1u);
    // An end before the start gives negative hours, which are raised to 0 before the 1 is added,
    // so each type expects one record. Such a gap does occur: a daily period with `to` before
    // `from` on one date yields it.
    const std::vector<ArchiveGap> backwards{{at(2025, 3, 2), at(2025, 3, 1)}};
    for (auto type : {PollDataType::Hourly, PollDataType::Daily, PollDataType::Monthly, PollDataType::Events}) {
        EXPECT_EQ(expected_records(backwards, type), 1u);
    }
    // 25 hours are two days' records.
    EXPECT_EQ(expected_records({{at(2025, 3, 1), at(2025, 3, 2, 1)}}, PollDataType::EmergencyDaily), 2u);
}

TEST(ArchiveGaps, ClampToDays) {
    // The times 17:00 and 01:00 must not matter, as the dates alone are used. Both days lie well
    // inside the period, so they come out whole.
    EXPECT_EQ(clamp_to_days(at(2025, 3, 3, 17), at(2025, 3, 5, 1), at(2025, 3, 1, 8), at(2025, 3, 10)),
              (ArchiveGap{at(2025, 3, 3), at(2025, 3, 5, 23, 59, 59)}));
    // Here the first and last day are those of the period itself, so both ends are cut to `from`
    // and `to`.
    EXPECT_EQ(clamp_to_days(at(2025, 3, 1), at(2025, 3, 10), at(2025, 3, 1, 8), at(2025, 3, 10, 12)),
              (ArchiveGap{at(2025, 3, 1, 8), at(2025, 3, 10, 12)}));
}

// Every missing slot of the period lies in exactly one gap, and no present one in any.
TEST(ArchiveGaps, RandomInputsCoverEveryMissingSlotOnce) {
    // A fixed seed repeats the same sequence of random numbers in each run, so a failing round can
    // be looked at again.
    std::mt19937 random(20251213);
    for (int round = 0; round < 300; ++round) {
        // Even rounds test hour slots and odd rounds whole days, 150 of each.
        const bool hourly = round % 2 == 0;
        // Hourly values run from 1 to 26, so some exceed 24 and exercise the cap on slots. Daily
        // values run from 0 to 3, where 0 makes each day complete.
        const std::uint32_t per_day = hourly ? 1 + random() % 26 : random() % 4;
        ArchiveStatus feb = month(2024, 2, {});
        ArchiveStatus mar = month(2024, 3, {});
        // 2024 is a leap year, so these days and the March ones below are contiguous, and the
        // period crosses both 29 February and a month end.
        for (unsigned day = 25; day <= 29; ++day) {
            for (std::uint32_t h = 0; h < 24; ++h) {
                // Keeps about two hours in three. A day gets its map entry with its first kept
                // hour, so a day with none would be absent from the map.
                if (random() % 3 != 0) feb.days[day].push_back(h);
            }
        }
        for (unsigned day = 1; day <= 3; ++day) {
            for (std::uint32_t h = 0; h < 24; ++h) {
                if (random() % 3 != 0) mar.days[day].push_back(h);
            }
        }
        // `from` falls in 25 to 29 February and `to` in 1 to 3 March, so the period is never
        // reversed.
        const NaiveDateTime from = at(2024, 2, 25 + random() % 5, random() % 24, random() % 60);
        const NaiveDateTime to = at(2024, 3, 1 + random() % 3, random() % 24, random() % 60);
        const auto type = hourly ? PollDataType::Hourly : PollDataType::Daily;
        const auto gaps = detect_archive_gaps({feb, mar}, from, to, type, per_day);
        const DateTime f = naive_to_utc(from), t = naive_to_utc(to);
        // The expected answer is worked out straight from the stored maps, without the keys and
        // runs of the code under test. Choosing between two months is enough, as the period stays
        // within February and March.
        auto stored_count = [&](const DateTime& d) -> std::size_t {
            const auto c = d.civil();
            const auto& days = c.month == 2 ? feb.days : mar.days;
            const auto it = days.find(c.day);
            return it == days.end() ? 0 : it->second.size();
        };
        auto has_hour = [&](const DateTime& d) {
            const auto c = d.civil();
            const auto& days = c.month == 2 ? feb.days : mar.days;
            const auto it = days.find(c.day);
            return it != days.end() && std::find(it->second.begin(), it->second.end(), c.hour) != it->second.end();
        };
        // Counts the gaps that hold the slot, both ends included. Counting instead of stopping at
        // the first one also catches overlapping gaps.
        auto covering = [&](const DateTime& slot) {
            std::size_t n = 0;
            for (const auto& g : gaps) n += naive_to_utc(g.start) <= slot && slot <= naive_to_utc(g.end);
            return n;
        };
        // Starts at midnight of the first day, so that slots are whole hours; those before `from`
        // are skipped below.
        for (DateTime day = f.start_of_day(); day <= t; day = day.add_days(1)) {
            if (hourly) {
                for (std::uint32_t i = 0; i < std::min<std::uint32_t>(per_day, 24); ++i) {
                    const DateTime slot = day + std::chrono::hours(i);
                    if (slot < f || slot > t) continue;
                    // A missing slot must be covered exactly once and a present one not at all.
                    EXPECT_EQ(covering(slot), has_hour(slot) ? 0u : 1u)
                        << "round " << round << " slot " << slot.to_rfc3339();
                }
            } else {
                // The first day's gap is cut at `from`, so its midnight may lie outside it. With
                // `from` at 08:00 the first day is probed at 08:00 and later days at midnight.
                const DateTime probe = std::max(day, f);
                const bool complete = stored_count(day) >= per_day;
                EXPECT_EQ(covering(probe), complete ? 0u : 1u) << "round " << round << " day " << day.to_rfc3339();
            }
        }
        // Strictly increasing ends and starts show that the gaps are in time order and do not
        // touch.
        for (std::size_t i = 1; i < gaps.size(); ++i) {
            EXPECT_LT(naive_to_utc(gaps[i - 1].end), naive_to_utc(gaps[i].start)) << "round " << round;
        }
    }
}

}  // namespace
}  // namespace zav::tcp_poller
