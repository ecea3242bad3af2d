// The scheduler of the server binary at chosen local times. The binary runs under
// faketime, whose clock starts at a set local time and then runs on at normal speed, in a
// set time zone; its scheduler is started through the API, and each case lasts one or two
// of the loop's real 30-second ticks. A rule that reads every 1 s with no devices marks
// each tick in the journal; the rules under test poll one device each, where nothing
// listens, so each poll command that reaches the polling engine leaves its failed line.

#include "testing/free_port.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/server_process.hpp"

#include "db/schedules.hpp"
#include "records/journal_record.hpp"
#include "testing/run_command.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <map>

namespace zav {
namespace {

namespace fs = std::filesystem;
using scheduler::SchedulerJournalRecord;

constexpr const char* kTicker = "Такт";

// A rule under test: its set time, and whether it runs in the case.
struct SetTime {
    const char* time;
    bool runs;
};

struct ClockCase {
    const char* name;
    const char* zone;
    const char* start;      // the faked local start, "YYYY-MM-DD HH:MM:SS"
    const char* start_utc;  // the same instant in UTC: the zone's known offset at the start
    std::optional<std::pair<const char*, const char*>> quiet_hours;
    std::vector<SetTime> rules;
    std::size_t ticker_runs;     // runs of the tick marker the case waits for
    const char* started_before;  // the scheduler must start before this UTC instant, or the case shows nothing
    const char* runs_from;       // the runs of the rules under test lie in [runs_from, runs_until) (UTC); with
                                 // quiet hours, the marker's runs too lie at or after runs_from
    const char* runs_until;
};

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

const ClockCase cases[] = {
    // The window of 08:00 is 07:59:29-08:00:31; the first two ticks both lie in it (the
    // second is 30 s after a start before 07:59:55), and only the first runs the rule. 06:00 is the same instant read as UTC: it must not run.
    {"SetTimeRunsOnceOverTwoTicksInItsWindow",
     "Europe/Berlin",
     "2025-06-02 07:59:40",
     "2025-06-02T05:59:40Z",
     std::nullopt,
     {{"08:00", true}, {"06:00", false}},
     2,
     "2025-06-02T05:59:55Z",
     "2025-06-02T05:59:40Z",
     "2025-06-02T06:00:31Z"},
    // 02:00-03:00 is skipped on 30 March 2025: 02:30 runs once, at the first tick after the jump.
    {"SetTimeInTheSkippedHourRunsAfterTheJump",
     "Europe/Berlin",
     "2025-03-30 01:59:40",
     "2025-03-30T00:59:40Z",
     std::nullopt,
     {{"02:30", true}},
     2,
     "2025-03-30T01:00:00Z",
     "2025-03-30T01:00:00Z",
     "2025-03-30T01:01:00Z"},
    // The first tick lies in the quiet hours 22:00-06:00 and runs nothing, not even the
    // marker; the next one, after 06:00, runs the rule set for 06:00.
    {"QuietHoursHoldEveryRuleUntilTheyEnd",
     "Europe/Berlin",
     "2025-06-02 05:59:40",
     "2025-06-02T03:59:40Z",
     std::make_pair("22:00", "06:00"),
     {{"06:00", true}},
     1,
     "2025-06-02T04:00:00Z",
     "2025-06-02T04:00:00Z",
     "2025-06-02T04:00:31Z"},
};

// The clock library (libfaketime 0.9.10) in its multi-threaded form, preloaded directly rather
// than through the faketime wrapper: the wrapper keeps a semaphore and a shared-memory object
// named by its own process id, leaves them behind when a signal ends it (as the harness ends a
// test's server), and refuses to start when an earlier wrapper with the same id left them
// ("sem_open: File exists"). They only share the start with the wrapper's other children.
constexpr const char* kClockLibrary = "/usr/$LIB/faketime/libfaketimeMT.so.1";

// The binary with its clock at `start` (local time of `zone`), running on at normal speed.
// The monotonic clock is shifted with the wall clock: left alone, the library refuses
// absolute monotonic sleeps.
// The binary also runs without timer descriptors (tools/no_timerfd, preloaded ahead of the
// clock library): the library turns the absolute "fire now" with which Asio arms its
// descriptor for a timer already due into an instant as far ahead as the real date lies after
// the faked start, and every timer of that reactor then stops; none of its settings
// (FAKETIME_DONT_FAKE_MONOTONIC included) avoids it. Under load a timer is often due by the
// time it is armed (a database call that ends before its caller waits for it), and the server
// would hang at start. Asio's reactor waits on epoll with relative time-outs instead, which the
// library leaves as they are; the scheduler still reads the faked clocks.
e2e::Launch faked(const ClockCase& c) {
    e2e::Launch launch;
    launch.environment = {{"TZ", c.zone},
                          {"FAKETIME", std::string("@") + c.start},
                          {"LD_PRELOAD", std::string(ZAV_NO_TIMERFD) + ":" + kClockLibrary}};
#ifdef __SANITIZE_ADDRESS__
    // The preloaded libraries come ahead of the sanitizer's runtime, which by default
    // refuses to run unless it comes first; the sanitizer still checks the whole binary.
    std::string options = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    launch.environment.emplace_back("ASAN_OPTIONS",
                                    (options.empty() ? "" : options + ":") + "verify_asan_link_order=0");
#endif
    return launch;
}

// The instant `date` reads under the same zone and faked clock, as Unix seconds. Checked
// first, because the C library silently falls back to UTC for a zone it cannot load, and
// the clock library reads its start in the process's zone (so `date -u` would read it as UTC).
std::string faked_date(const ClockCase& c) {
    const auto run = shell::run_command(
        fmt::format("TZ='{}' FAKETIME='@{}' LD_PRELOAD='{}' date '+%s' 2>&1", c.zone, c.start, kClockLibrary));
    return shell::trimmed_lines(run.output);
}

std::vector<SchedulerJournalRecord> stored_journal(db::testing::TestDatabase& database) {
    std::vector<SchedulerJournalRecord> out;
    for (const auto& doc : database.run(database.db().collection("scheduler_journal").find({}))) {
        out.push_back(scheduler::journal_record_from_bson(doc));
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });
    return out;
}

// The times each rule started a run, by rule name.
std::map<std::string, std::vector<DateTime>> runs_by_rule(const std::vector<SchedulerJournalRecord>& journal) {
    std::map<std::string, std::vector<DateTime>> out;
    for (const auto& r : journal) {
        if (r.rule_name && r.message == fmt::format("Запуск правила «{}»", *r.rule_name)) {
            out[*r.rule_name].push_back(r.timestamp);
        }
    }
    return out;
}

// The polling engine's journal lines of `device`: one per poll command it took. Waits up
// to 30 s for the first when one is `expected`.
std::size_t polled(db::testing::TestDatabase& database, const Uuid& device, bool expected) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(expected ? 30 : 0);
    for (;;) {
        const auto journal = stored_journal(database);
        const auto n = static_cast<std::size_t>(
            std::count_if(journal.begin(), journal.end(), [&](const auto& r) { return r.device_id == device; }));
        if (n > 0 || std::chrono::steady_clock::now() >= until) return n;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

class SchedulerAtLocalTime : public ::testing::TestWithParam<ClockCase> {};

TEST_P(SchedulerAtLocalTime, RunsTheRulesItsWindowsAndQuietHoursAdmit) {
    const ClockCase& c = GetParam();
    const auto faked_now = faked_date(c);
    const auto expected = DateTime::parse(c.start_utc).unix_seconds();
    ASSERT_TRUE(faked_now == std::to_string(expected) || faked_now == std::to_string(expected + 1))
        << "faketime under TZ=" << c.zone
        << " (installed by scripts/setup --tests) reads the start elsewhere: " << faked_now << ", not " << expected;

    db::testing::TestDatabase database("e2e_clock");
    e2e::PollingServer server(database, c.name, faked(c));
    if (c.quiet_hours) {
        auto config = scheduler::default_scheduler_config();
        config.quiet_hours_start = c.quiet_hours->first;
        config.quiet_hours_end = c.quiet_hours->second;
        database.run(db::save_scheduler_config(database.db(), config));
    }
    std::map<std::string, Uuid> devices;
    for (const auto& rule : c.rules) {
        // Nothing listens there: the poll fails at once, and its journal line shows it was queued.
        const auto device =
            server.add_device(records::DeviceType::Km5, shell::free_port(), std::string("Прибор ") + rule.time);
        devices.emplace(rule.time, device.id);
        scheduler::PollSchedule s;
        s.name = rule.time;
        s.device_ids = {device.id};
        s.time_of_day = rule.time;
        s.enabled = true;
        s.data_types = std::vector{records::PollDataType::Current};
        s.poll_period = scheduler::PollPeriod::last_n_days(1);
        server.add_rule(s);
    }
    // Stored last, so each tick journals it after the rules under test.
    scheduler::PollSchedule ticker;
    ticker.name = kTicker;
    ticker.interval_secs = 1;
    ticker.enabled = true;
    server.add_rule(ticker);

    const auto started = server.control("start");
    ASSERT_EQ(started.status, 200) << started.body << "\n" << server.process().log();

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    std::vector<SchedulerJournalRecord> journal;
    while (std::chrono::steady_clock::now() < until) {
        journal = stored_journal(database);
        if (runs_by_rule(journal)[kTicker].size() >= c.ticker_runs) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The last run's own lines and saves come a moment later.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    journal = stored_journal(database);
    auto runs = runs_by_rule(journal);
    ASSERT_EQ(runs[kTicker].size(), c.ticker_runs) << server.process().log();

    const auto resumed = std::find_if(journal.begin(), journal.end(),
                                      [](const auto& r) { return r.message == "Планировщик возобновлён"; });
    ASSERT_NE(resumed, journal.end());
    ASSERT_LT(resumed->timestamp, DateTime::parse(c.started_before))
        << "the server started too late for the case to show anything";

    const auto from = DateTime::parse(c.runs_from);
    const auto to = DateTime::parse(c.runs_until);
    if (c.quiet_hours) {
        // The marker too waits for the end of the quiet hours.
        for (const auto& at : runs[kTicker]) EXPECT_GE(at, from) << at.to_rfc3339();
    }
    for (const auto& rule : c.rules) {
        SCOPED_TRACE(rule.time);
        const auto& times = runs[rule.time];
        ASSERT_EQ(times.size(), rule.runs ? 1u : 0u) << server.process().log();
        EXPECT_EQ(polled(database, devices.at(rule.time), rule.runs), rule.runs ? 1u : 0u);
        if (!rule.runs) continue;
        EXPECT_GE(times[0], from) << times[0].to_rfc3339();
        EXPECT_LT(times[0], to) << times[0].to_rfc3339();
    }
}

// The clock library keeps a shared-memory object and a semaphore named by the server's
// process id, which a server ended by a signal leaves behind; the test's end of the server
// removes them.
TEST(ClockLibrary, LeavesNothingInSharedMemoryOnceTheServerIsEnded) {
    const shell::ScratchDir dir("zav_clock_shm_");
    db::testing::TestDatabase database("e2e_clock_shm");
    const auto port = shell::free_port();
    const std::vector<std::string> kept_names = {"faketime_shm_", "sem.faketime_sem_"};
    pid_t pid = -1;
    {
        e2e::ServerProcess server(dir.path(), e2e::test_server_config(database.config(), port), faked(cases[0]));
        pid = server.pid;
        const auto log = server.wait_for_log({"API сервер слушает на"}, std::chrono::seconds(60));
        ASSERT_NE(log.find("API сервер слушает на"), std::string::npos) << log;
        for (const auto& name : kept_names) {
            EXPECT_TRUE(fs::exists("/dev/shm/" + name + std::to_string(pid)))
                << name << ": the clock library no longer keeps it, and this test shows nothing";
        }
    }
    for (const auto& name : kept_names) {
        EXPECT_FALSE(fs::exists("/dev/shm/" + name + std::to_string(pid))) << name << " was left behind";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SchedulerAtLocalTime, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<ClockCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zav
