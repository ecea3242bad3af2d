// The due test and quiet hours, on local times of several zones.

#include "scheduler/due.hpp"

#include "scheduler/period_range.hpp"
#include "testing/run_python.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zav::scheduler {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Switches the process's zone and checks a known offset, because the C library silently
// falls back to UTC for a zone it cannot load.
class Zone {
public:
    // Leaves `name` in force for the whole process until this object is destroyed. The offset at
    // `probe` must equal `offset` in seconds, or ok() is false; tests assert ok() before they use
    // local times.
    Zone(const char* name, DateTime probe, std::int32_t offset) {
        const char* old = std::getenv("TZ");
        // Copied before setenv, which may invalidate the text that getenv returned.
        if (old) old_ = old;
        had_ = old != nullptr;
        ::setenv("TZ", name, 1);
        ::tzset();
        std::int32_t found = 0;
        probe.to_local(&found);
        ok_ = found == offset;
    }
    // A variable that was absent is removed again rather than set to an empty text, and tzset
    // makes the C library take the restored zone.
    ~Zone() {
        if (had_) {
            ::setenv("TZ", old_.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    bool ok() const { return ok_; }

private:
    // Holds the earlier TZ only when had_ is true.
    std::string old_;
    bool had_ = false;
    bool ok_ = false;
};

// Noon UTC in January, when Berlin is on winter time, so its expected offset is 3600 s and not
// 7200 s.
const DateTime kWinter = *DateTime::from_civil(2026, 1, 15, 12);
struct ZoneCase {
    const char* name;
    std::int32_t winter_offset;
};
// One zone at UTC, one with a constant offset in the tested year and one that changes its clocks.
const ZoneCase kZones[] = {{"UTC", 0}, {"Europe/Moscow", 3 * 3600}, {"Europe/Berlin", 3600}};

// A local wall-clock time outside any clock change.
DateTime local(int day, unsigned hour, unsigned minute, unsigned second = 0, std::uint32_t millis = 0) {
    // The conversion uses the zone of the process, so a Zone must be in force first. The days used
    // here, 2 to 7 March, come before Berlin's change at the end of the month.
    CivilDateTime c{2026, 3, static_cast<unsigned>(day), hour, minute, second, millis * 1'000'000u};
    return *DateTime::from_local(c);
}

// The defaults give a rule with no interval (0 is never due by interval) and no weekday filter. An
// empty `days` list is different from an absent one: it admits no day.
PollSchedule rule_at(std::optional<std::string> time_of_day, std::uint64_t interval = 0,
                     std::optional<std::vector<std::uint8_t>> days = std::nullopt) {
    PollSchedule r;
    r.time_of_day = std::move(time_of_day);
    r.interval_secs = interval;
    r.days_of_week = std::move(days);
    r.enabled = true;
    return r;
}

TEST(TimeOfDay, ReadsHoursAndMinutesOnly) {
    // An empty optional means that the text does not read. One digit is enough for either part:
    // "8:5" is 8 * 60 + 5 = 485.
    const std::pair<const char*, std::optional<unsigned>> cases[] = {
        {"08:00", 480}, {"8:5", 485},  {"0:00", 0},      {"23:59", 1439}, {" 08:00", {}},
        {"24:00", {}},  {"08:60", {}}, {"08:00:00", {}}, {"7h", {}},      {"", {}},
        {"08:", {}},    {":00", {}},   {"008:00", {}},   {"08:00 ", {}},  {"+8:00", {}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(read_time_of_day(text), expected) << text;
}

// 2026-03-02 is a Monday, 2026-03-07 a Saturday.
TEST(RuleDue, EdgeCasesInEachZone) {
    // The tables are built inside the loop because local() gives another instant in each zone for
    // the same wall-clock reading.
    for (const auto& zone_case : kZones) {
        Zone zone(zone_case.name, kWinter, zone_case.winter_offset);
        ASSERT_TRUE(zone.ok()) << zone_case.name << " is not installed";
        struct Case {
            const char* what;
            PollSchedule rule;
            RuleRunState state;
            DateTime now;
            bool due;
        };
        // Ten seconds past the set time: a run inside the window, which must stop a second one at
        // 08:00:25 but not the one on the next morning.
        RuleRunState ran_0800_10{local(2, 8, 0, 10), {}, 0};
        // The retry falls on a Tuesday, and its count of 1 is below max_retries, so it is due
        // whatever the rule's weekdays say.
        RuleRunState retry_sun{{}, local(3, 10, 5), 1};
        // The same instant with the count at max_retries: the retry no longer applies, and the
        // rule's own timing decides.
        RuleRunState retry_spent{{}, local(3, 10, 5), 3};
        const std::vector<std::uint8_t> weekdays{0, 1, 2, 3, 4};
        // In the names, d is `now` minus the set time in seconds. The window of 08:00 opens just
        // after 07:59:29 and closes before 08:00:31, which is why -31 and +31 fall outside. A
        // window is also cut to its own day, so 23:59:45 is not in that of 00:00. For intervals,
        // 3599.9 s are cut to 3599 and fall short of 3600, while a last run one hour ahead gives
        // -3600 s, which wraps to a huge unsigned number and counts as due.
        const Case cases[] = {
            {"d = -31", rule_at("08:00"), {}, local(2, 7, 59, 29), false},
            {"d = -30.5", rule_at("08:00"), {}, local(2, 7, 59, 29, 500), true},
            {"d = +30.9", rule_at("08:00"), {}, local(2, 8, 0, 30, 900), true},
            {"d = +31", rule_at("08:00"), {}, local(2, 8, 0, 31), false},
            {"15 s after the last run", rule_at("08:00"), ran_0800_10, local(2, 8, 0, 25), false},
            {"the next morning", rule_at("08:00"), ran_0800_10, local(3, 8, 0, 5), true},
            {"Monday on a weekday rule", rule_at("08:00", 0, weekdays), {}, local(2, 8, 0), true},
            {"Saturday on a weekday rule", rule_at("08:00", 0, weekdays), {}, local(7, 8, 0), false},
            {"no weekday at all", rule_at("08:00", 600, std::vector<std::uint8_t>{}), {}, local(2, 8, 0), false},
            {"midnight", rule_at("00:00"), {}, local(3, 0, 0, 30, 900), true},
            {"the evening before midnight", rule_at("00:00"), {}, local(2, 23, 59, 45), false},
            {"24:00 is a pure interval", rule_at("24:00", 600), {}, local(2, 12, 0), true},
            {"08:00:00 is a pure interval", rule_at("08:00:00", 600), ran_0800_10, local(2, 8, 5), false},
            {"interval ignored while time of day reads", rule_at("08:00", 600), {}, local(2, 12, 0), false},
            {"interval, first tick", rule_at({}, 3600), {}, local(2, 11, 0), true},
            {"interval, 0.1 s short", rule_at({}, 3600), {local(2, 10, 0, 5), {}, 0}, local(2, 11, 0, 4, 900), false},
            {"interval, reached", rule_at({}, 3600), {local(2, 10, 0, 5), {}, 0}, local(2, 11, 0, 5), true},
            {"interval, last run in the future", rule_at({}, 3600), {local(2, 12, 0), {}, 0}, local(2, 11, 0), true},
            {"no timing at all", rule_at({}), {}, local(2, 11, 0), false},
            {"retry on a Tuesday of a Sunday rule", rule_at("08:00", 0, std::vector<std::uint8_t>{6}), retry_sun,
             local(3, 10, 5), true},
            {"retries spent", rule_at("08:00", 0, std::vector<std::uint8_t>{6}), retry_spent, local(3, 10, 5), false},
            {"retry not yet", rule_at({}), retry_sun, local(3, 10, 4, 59), false},
        };
        for (const auto& c : cases) {
            // No previous tick is passed, so the tested span is the single instant `now` and a
            // window that has passed is not caught up.
            EXPECT_EQ(is_rule_due(c.rule, c.state, c.now), c.due) << zone_case.name << ": " << c.what;
        }
    }
}

// Runs a loop of ticks over a time-of-day rule: each tick takes its time, tests the rule
// with the previous tick's time, and records a run. Returns the times of the runs.
std::vector<DateTime> run_ticks(const PollSchedule& rule, DateTime first, std::chrono::nanoseconds step, int ticks) {
    // Starts with no last run and never sets a retry, so only the rule's timing and the recorded
    // runs decide.
    RuleRunState state;
    std::optional<DateTime> previous;
    std::vector<DateTime> runs;
    DateTime now = first;
    for (int i = 0; i < ticks; ++i) {
        if (is_rule_due(rule, state, now, previous)) {
            state.last_run = now;
            runs.push_back(now);
        }
        // Set after the test and on every tick, due or not: set before it, the span would shrink
        // to `now` itself, and a window lying between two ticks would be missed.
        previous = now;
        now += step;
    }
    return runs;
}

TEST(RuleDue, SetTimeFiresOncePerLocalDay) {
    for (const auto& zone_case : kZones) {
        Zone zone(zone_case.name, kWinter, zone_case.winter_offset);
        ASSERT_TRUE(zone.ok()) << zone_case.name;
        const auto rule = rule_at("08:00");
        // First fire at d = -30.5 s, then ticks every 30.07 s through the window.
        auto runs = run_ticks(rule, local(2, 7, 59, 29, 500), milliseconds(30'070), 10);
        // The ticks at 07:59:59.57 and 08:00:29.64 are still inside the window, but the run at
        // 07:59:29.5 does not lie before its opening, so they do not run the rule again.
        ASSERT_EQ(runs.size(), 1u) << zone_case.name;
        EXPECT_EQ(runs[0], local(2, 7, 59, 29, 500));
        // A 17-minute tick passes over 08:00: the next tick runs the rule late, once.
        runs = run_ticks(rule, local(2, 7, 50), minutes(17), 4);
        ASSERT_EQ(runs.size(), 1u) << zone_case.name;
        // The span from 07:50 to 08:07 overlaps the window though neither end lies in it. The
        // following span starts at 08:07, after the window has closed.
        EXPECT_EQ(runs[0], local(2, 8, 7));
        // A whole day of 30-second ticks: one run each morning.
        runs = run_ticks(rule, local(2, 0, 0), seconds(30), 2 * 2880);
        // 2880 ticks of 30 s make one day, so the loop covers two. On the second morning the last
        // run lies before the new window, which lets the rule run again.
        ASSERT_EQ(runs.size(), 2u) << zone_case.name;
    }
}

TEST(RuleDue, ClockChangesInBerlin) {
    Zone zone("Europe/Berlin", kWinter, 3600);
    ASSERT_TRUE(zone.ok());
    const auto rule = rule_at("02:30");
    // 2025-10-26: 02:30 happens twice (00:30Z in summer time, 01:30Z in winter time).
    auto runs = run_ticks(rule, *DateTime::from_civil(2025, 10, 26, 0, 0), seconds(30), 240);
    // The 240 ticks cover two hours, both passes through 02:00 to 03:00. The first run reads
    // 02:29:30 on the wall clock, and since the last run is compared by wall clock too, it also
    // blocks the second pass.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].to_local().hour, 2u);
    // 2025-03-30: 02:30 does not happen (01:00Z jumps from 02:00 to 03:00): the first tick
    // after the jump runs the rule.
    runs = run_ticks(rule, *DateTime::from_civil(2025, 3, 30, 0, 0, 15), seconds(30), 240);
    ASSERT_EQ(runs.size(), 1u);
    // The tick before reads 01:59:45 and this one 03:00:15, so the wall-clock span between them
    // holds the whole window of the skipped 02:30.
    EXPECT_EQ(runs[0], *DateTime::from_civil(2025, 3, 30, 1, 0, 15));
}

TEST(QuietHours, BoundsInEachZone) {
    for (const auto& zone_case : kZones) {
        Zone zone(zone_case.name, kWinter, zone_case.winter_offset);
        ASSERT_TRUE(zone.ok()) << zone_case.name;
        struct Case {
            std::optional<std::string> start, end;
            DateTime now;
            bool quiet;
        };
        // A start after the end wraps over midnight: 22:00 to 06:00 holds 22:00 and 05:59:59.9 but
        // not 06:00. Equal bounds hold nothing, and one bound that is absent or does not read
        // turns quiet hours off altogether.
        const Case cases[] = {
            {"22:00", "06:00", local(2, 21, 59, 59, 900), false},
            {"22:00", "06:00", local(2, 22, 0), true},
            {"22:00", "06:00", local(3, 5, 59, 59, 900), true},
            {"22:00", "06:00", local(3, 6, 0), false},
            {"01:00", "05:00", local(2, 0, 59), false},
            {"01:00", "05:00", local(2, 1, 0), true},
            {"01:00", "05:00", local(2, 5, 0), false},
            {"10:00", "10:00", local(2, 10, 0), false},
            {"22:00", {}, local(2, 23, 0), false},
            {{}, "06:00", local(2, 3, 0), false},
            {"7h", "06:00", local(2, 3, 0), false},
            {"22:00", "25:00", local(2, 23, 0), false},
        };
        for (const auto& c : cases) {
            SchedulerConfig config;
            config.quiet_hours_start = c.start;
            config.quiet_hours_end = c.end;
            EXPECT_EQ(is_quiet_hours(config, c.now), c.quiet)
                << zone_case.name << ": " << c.start.value_or("-") << "–" << c.end.value_or("-") << " at "
                << c.now.to_local().hour << ":" << c.now.to_local().minute;
        }
    }
}

// Local times by Python's zoneinfo (testdata/make_local_times.py): the wall clock, the
// weekday and the start of the local month of each instant, in five zones, gaps and folds
// included.
std::string local_times_path() {
    return std::string(ZAV_SOURCE_DIR) + "/zav_server/src/scheduler/testdata/local_times.tsv";
}

// A file that cannot be opened reads as empty text without an error here; for the table, the row
// count at the end of the zone test reports it.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ZoneOracle, CommittedTableIsWhatZoneinfoSays) {
    // The table is generated anew and compared as a whole, so a change to the script or different
    // zone data in Python shows up as well as an edited table.
    const auto run = zav::shell::run_python_script(
        read_file(std::string(ZAV_SOURCE_DIR) + "/zav_server/src/scheduler/testdata/make_local_times.py"));
    ASSERT_EQ(run.status, 0) << run.output;
    // Newlines at the end of the file are left out of the comparison, as run.output is expected to
    // end without one.
    std::string committed = read_file(local_times_path());
    while (!committed.empty() && committed.back() == '\n') committed.pop_back();
    EXPECT_EQ(run.output, committed) << "regenerate testdata/local_times.tsv with testdata/make_local_times.py";
}

TEST(ZoneOracle, LocalDateWeekdayAndMonthStartAgree) {
    // Each zone on a known offset first.
    const struct {
        const char* name;
        const char* probe;
        std::int32_t offset;
    } zones[] = {{"UTC", "2025-07-01T12:00:00Z", 0},
                 {"Europe/Moscow", "2025-07-01T12:00:00Z", 3 * 3600},
                 {"Europe/Berlin", "2025-07-01T12:00:00Z", 2 * 3600},
                 {"America/Asuncion", "2023-07-01T12:00:00Z", -4 * 3600},
                 {"America/Havana", "2020-07-01T12:00:00Z", -4 * 3600}};
    std::istringstream table(read_file(local_times_path()));
    std::string line;
    // The process has one zone at a time, so the table is read once per zone and the rows of the
    // others are skipped.
    for (const auto& z : zones) {
        std::size_t rows = 0;
        const Zone zone(z.name, DateTime::parse(z.probe), z.offset);
        ASSERT_TRUE(zone.ok()) << z.name << " is not installed";
        // The previous pass ended with the fail bit set, and seekg does not move a stream in that
        // state, so the state is cleared first.
        table.clear();
        table.seekg(0);
        while (std::getline(table, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::vector<std::string> cells;
            std::istringstream row(line);
            // The cells are the zone, the instant, its local time, its weekday (0 is Monday) and
            // the instant at which the local month starts.
            for (std::string cell; std::getline(row, cell, '\t');) cells.push_back(cell);
            ASSERT_EQ(cells.size(), 5u) << line;
            if (cells[0] != z.name) continue;
            ++rows;
            SCOPED_TRACE(line);
            const DateTime now = DateTime::parse(cells[1]);
            const CivilDateTime c = now.to_local();
            EXPECT_EQ(fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute,
                                  c.second),
                      cells[2]);
            // Compared as instants, so a month start taken with the offset of `now` would fail
            // where the clocks have changed since the first of the month.
            EXPECT_EQ(poll_period_range_at(PollPeriod::current_month(), nullptr, now).from, DateTime::parse(cells[4]));
            // The rule set to this local minute is due on the oracle's weekday only.
            const auto weekday = static_cast<std::uint8_t>(std::stoi(cells[3]));
            // The date and the T take 11 characters, so the five after them are the hour and
            // minute: "2025-10-26T02:30:00" gives "02:30".
            const std::string minute = cells[2].substr(11, 5);
            // Without a previous tick, `now` must lie in the window of its own minute, so this
            // holds for rows whose seconds are below 31.
            EXPECT_TRUE(is_rule_due(rule_at(minute, 0, std::vector<std::uint8_t>{weekday}), {}, now));
            // The day after and the day before, modulo 7: Monday, 0, gives 1 and 6. A weekday
            // wrong by one in either direction would make the rule due here.
            const std::vector<std::uint8_t> others{static_cast<std::uint8_t>((weekday + 1) % 7),
                                                   static_cast<std::uint8_t>((weekday + 6) % 7)};
            EXPECT_FALSE(is_rule_due(rule_at(minute, 0, others), {}, now));
        }
        // Without this, a zone missing from the table would pass with nothing checked.
        EXPECT_GT(rows, 0u) << "the table has no row of " << z.name;
    }
}

}  // namespace
}  // namespace zav::scheduler
