// The loop, control, runs under way and the journal, on the test database with a manual clock
// and the poll channel's receiver held by the test (test_support.hpp).

#include "scheduler/test_support.hpp"

#include "db/schedules.hpp"
#include "log/log_capture.hpp"
#include "records/archive_status.hpp"
#include "tcp_poller/meter_share.hpp"
#include "tcp_poller/poll_command.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace zav::scheduler {
namespace {

using std::chrono::seconds;
using zav::log::testing::LogCapture;
using zav::scheduler::testing::Fixture;

TEST(SchedulerControl, AStartRightAfterAStopOnlyWakesTheOldLoop) {
    Fixture f;
    EXPECT_EQ(f.run(start(f.scheduler)), SchedulerState::running);
    // The first tick, then at once a second one (the start's wake-up), then the wait.
    f.drive_until([&] { return f.clock->sleepers() == 1; });
    // Stop and start before the old loop comes round to read the state.
    f.run([](SchedulerPtr s) -> boost::asio::awaitable<void> {
        auto stopped = stop(*s);
        co_await std::move(stopped);
        auto started = start(s);
        co_await std::move(started);
    }(f.scheduler));
    f.drive_until([&] { return f.clock->sleepers() == 1; });
    for (int i = 0; i < 3; ++i) {
        f.clock->advance(tick_interval);
        f.drive_until([&] { return f.clock->sleepers() == 1; });
    }
    EXPECT_EQ(f.clock->sleepers(), 1u) << "one loop waits";
    EXPECT_EQ(f.run(read_scheduler_status(*f.scheduler)).state, SchedulerState::running);

    f.run(stop(*f.scheduler));
    f.drive_until([&] { return f.clock->sleepers() == 0; });
    auto run = f.scheduler->state->try_read();
    EXPECT_FALSE((*run)->loop_alive);
}

TEST(SchedulerControl, PauseWhileStoppedThenStartSpawnsALoop) {
    Fixture f;
    EXPECT_EQ(f.run(pause(*f.scheduler)), SchedulerState::paused);
    EXPECT_EQ(f.clock->sleepers(), 0u) << "pause spawns nothing";
    EXPECT_EQ(f.run(start(f.scheduler)), SchedulerState::running);
    f.drive_until([&] { return f.clock->sleepers() == 1; });
    auto run = f.scheduler->state->try_read();
    EXPECT_TRUE((*run)->loop_alive);
    run->unlock();
    f.run(stop(*f.scheduler));
    f.drive_until([&] { return f.clock->sleepers() == 0; });
    const auto texts = f.journal_texts();
    EXPECT_EQ(texts, (std::vector<std::string>{"Планировщик приостановлен", "Планировщик возобновлён",
                                               "Планировщик остановлен"}));
}

// The status counts the enabled rules as stored, the disabled ones left out.
TEST(SchedulerControl, TheStatusCountsTheEnabledRules) {
    Fixture f;
    for (const bool enabled : {true, false, true}) {
        auto r = f.rule({f.device("Д").id});
        r.enabled = enabled;
        f.t.run(f.t.db().collection("schedules").insert_one(poll_schedule_to_bson(r)));
    }
    EXPECT_EQ(f.run(read_scheduler_status(*f.scheduler)).active_rules, 2u);
}

TEST(SchedulerLoop, RunsADueRuleOnceAndSkipsQuietHours) {
    Fixture f;
    const auto d = f.device("ТВ-1");
    auto r = f.rule({d.id});
    r.interval_secs = 3600;
    f.t.run(f.t.db().collection("schedules").insert_one(poll_schedule_to_bson(r)));
    f.run(start(f.scheduler));
    // The run goes in a task of its own: waited for until it has ended.
    f.drive_until([&] { return f.clock->sleepers() == 1 && f.poll.second.size() == 1; });
    EXPECT_EQ(f.scheduler->runs->size(), 1u) << "under way while its command has not ended";
    EXPECT_EQ(f.commands().size(), 1u) << "the second tick of the start finds the rule run or under way";
    f.drive_until([&] { return f.scheduler->runs->size() == 0; });
    f.clock->advance(seconds(3600));
    f.drive_until([&] { return f.clock->sleepers() == 1 && f.poll.second.size() == 1; });
    EXPECT_EQ(f.commands().size(), 1u);
    f.run(stop(*f.scheduler));
    f.drive_until([&] { return f.clock->sleepers() == 0; });
}

// A rule that pauses between its batches holds no other rule: its run goes in a task of its
// own, the rule that is due every 10 s still runs at every tick (every 30 s), and the paused
// rule's run ends at once when the rule goes.
TEST(SchedulerLoop, ALongPauseHoldsOnlyItsOwnRuleAndEndsWhenTheRuleGoes) {
    Fixture f;
    const auto first = f.device("Д-1");
    const auto second = f.device("Д-2");
    const auto other = f.device("Ч-1");
    auto slow = f.rule({first.id, second.id});
    slow.name = "Долгое";
    slow.interval_secs = 10;
    slow.batch_size = 1;
    slow.batch_pause_secs = 86'400;  // the longest pause the range admits
    auto honest = f.rule({other.id});
    honest.name = "Честное";
    honest.interval_secs = 10;
    for (const auto& r : {slow, honest}) f.t.run(f.t.db().collection("schedules").insert_one(poll_schedule_to_bson(r)));
    std::vector<Uuid> sent;
    const auto count = [&](const Uuid& id) {
        for (const auto& c : f.commands()) sent.push_back(c.device_id);
        return static_cast<std::size_t>(std::count(sent.begin(), sent.end(), id));
    };
    const auto settled = [&](std::size_t honest_runs, std::size_t sleepers) {
        return count(other.id) == honest_runs && count(first.id) == 1 && f.scheduler->runs->size() == 1 &&
               f.clock->sleepers() == sleepers;
    };
    f.run(start(f.scheduler));
    // The loop's wait and the slow rule's pause.
    f.drive_until([&] { return settled(1, 2); });
    for (std::size_t tick = 2; tick <= 4; ++tick) {
        f.clock->advance(tick_interval);
        f.drive_until([&] { return settled(tick, 2); });
    }
    EXPECT_EQ(f.run(read_scheduler_status(*f.scheduler)).running_polls, 1u) << "the slow rule's run, in its pause";

    f.t.run(db::delete_schedule_by_id(f.t.db(), slow.id));
    end_rule_runs(*f.scheduler, slow.id, "правило удалено");
    // The ended run leaves the list at once; its task ends as it journals.
    const auto journaled = [&] {
        const auto texts = f.journal_texts();
        return std::find(texts.begin(), texts.end(),
                         "Правило прервано: правило удалено (в очередь поставлено 1 из 2 приборов)") != texts.end();
    };
    f.drive_until([&] { return f.scheduler->runs->size() == 0 && f.clock->sleepers() == 1 && journaled(); });
    EXPECT_EQ(f.run(read_scheduler_status(*f.scheduler)).running_polls, 0u);
    f.clock->advance(tick_interval);
    f.drive_until([&] { return count(other.id) == 5 && f.scheduler->runs->size() == 0 && f.clock->sleepers() == 1; });
    EXPECT_EQ(count(second.id), 0u) << "the deleted rule's second batch never went out";
    f.run(stop(*f.scheduler));
    f.drive_until([&] { return f.clock->sleepers() == 0; });
}

// A rule whose devices are all read for the month is not due again before its interval, however
// often the loop ticks, and is once the interval has gone by. Its run ends after the tick that started it took its time, and may end
// during a later tick that took its time before that end: a last run later than the tick's time
// is then no reason to run the rule again. The loop is woken at once after every tick, as under
// a stream of the rules' changes, while the clock moves on at each step of the test's loop (a tick
// that reads its rules for seconds on a busy server).
TEST(SchedulerLoop, ARuleWhoseDevicesAreAllReadRunsOnceWhateverTheWakeUps) {
    Fixture f;
    const auto d = f.device("ТВ-1");
    const CivilDateTime today = f.clock->now().to_local();
    records::ArchiveStatus full;
    full.device_id = d.id;
    full.year = today.year;
    full.month = today.month;
    for (std::uint32_t day = 1; day <= 31; ++day) {
        for (std::uint32_t hour = 0; hour < 24; ++hour) full.days[day].push_back(hour);
    }
    f.t.run(f.t.db().collection("archive_status").insert_one(records::archive_status_to_bson(full)));
    auto r = f.rule({d.id});
    r.poll_period = PollPeriod::current_month();
    r.interval_secs = 86'400;
    f.t.run(f.t.db().collection("schedules").insert_one(poll_schedule_to_bson(r)));
    LogCapture log("zav_server::scheduler");
    const auto count = [&](std::string_view text) {
        const auto lines = log.messages();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        }));
    };
    const auto as_time_goes = [&](const std::function<bool()>& done) {
        f.drive_until([&] {
            f.clock->advance(std::chrono::milliseconds(500));
            return done();
        });
    };
    f.run(start(f.scheduler));
    constexpr std::size_t ticks = 40;
    for (std::size_t woken = count("пробуждён"); woken < ticks; woken = count("пробуждён")) {
        wake(*f.scheduler);
        as_time_goes([&] { return count("пробуждён") > woken; });
    }
    as_time_goes([&] { return f.scheduler->runs->size() == 0; });
    EXPECT_EQ(count("Все приборы уже считаны"), 1u);
    EXPECT_EQ(count("Запуск правила"), 1u);
    // Its interval gone by, it runs again, and finds its devices read.
    f.clock->advance(std::chrono::seconds(r.interval_secs));
    wake(*f.scheduler);
    f.drive_until([&] { return count("Все приборы уже считаны") == 2 && f.scheduler->runs->size() == 0; });
    EXPECT_EQ(count("Запуск правила"), 2u);
    f.run(stop(*f.scheduler));
    f.drive_until([&] { return f.clock->sleepers() == 0; });
}

// A stop ends the loop's runs in their pauses at once (each stays listed until its commands have
// gone); a run by hand goes on until its rule changes, which ends its polls under way too and
// takes it off the list at once. A rule under way is refused a run by hand.
TEST(SchedulerLoop, AStopEndsTheLoopsRunsAndAChangeEndsEveryRunOfTheRule) {
    Fixture f;
    auto r = f.pausing_rule();
    auto by_hand = r;
    by_hand.id = Uuid::new_v4();
    by_hand.name = "Вручную";
    f.t.run(f.t.db().collection("schedules").insert_one(poll_schedule_to_bson(r)));
    f.run(start(f.scheduler));
    f.drive_until([&] { return f.scheduler->runs->size() == 1 && f.clock->sleepers() == 2; });
    // Stored once the loop waits: no tick sees it.
    f.t.run(f.t.db().collection("schedules").insert_one(poll_schedule_to_bson(by_hand)));
    EXPECT_EQ(f.run(run_now(f.scheduler, r.id)).outcome, RunNowOutcome::under_way);
    EXPECT_EQ(f.journal_texts().back(), "Правило уже выполняется — запуск пропущен");
    EXPECT_EQ(f.run(run_now(f.scheduler, by_hand.id)).outcome, RunNowOutcome::started);
    f.drive_until([&] { return f.scheduler->runs->size() == 2 && f.clock->sleepers() == 3; });
    EXPECT_EQ(f.run(read_scheduler_status(*f.scheduler)).running_polls, 2u);

    const auto interrupted = [&](std::string_view why) {
        const auto texts = f.journal_texts();
        return std::count(texts.begin(), texts.end(),
                          fmt::format("Правило прервано: {} (в очередь поставлено 1 из 2 приборов)", why));
    };
    f.run(stop(*f.scheduler));
    f.drive_until([&] { return f.clock->sleepers() == 1 && interrupted("планировщик остановлен") == 1; });
    EXPECT_EQ(f.run(read_scheduler_status(*f.scheduler)).running_polls, 2u)
        << "the run by hand goes on, the loop's stays listed while its command has not gone";

    end_rule_runs(*f.scheduler, by_hand.id, "правило изменено");
    f.drive_until([&] {
        return f.scheduler->runs->size() == 1 && f.clock->sleepers() == 0 && interrupted("правило изменено") == 1;
    });
    auto sent = f.run_commands();
    ASSERT_EQ(sent.size(), 2u) << "the first batch of each run";
    for (const auto& c : sent) {
        ASSERT_TRUE(c.run && c.journal);
        EXPECT_TRUE(c.run->run_stop.is_cancelled()) << "the poller drops them unbegun";
        // A poll under way runs on through a stop, and ends with its rule's change.
        EXPECT_EQ(c.run->poll_stop.is_cancelled(), c.journal->rule_id == by_hand.id);
    }
    sent.clear();
    EXPECT_EQ(f.run(read_scheduler_status(*f.scheduler)).running_polls, 0u);
}

// A run past the meters' share waits for a place before it sends (one wait a run, whatever its
// devices), an operator's poll begins in the operators' kept place meanwhile, and the rule's
// deletion ends the wait at once: the places and the run's entry go back as its commands go.
TEST(RuleRun, WaitsForPlacesBeforeSendingAndADeletionEndsTheWait) {
    Fixture f;
    // Four places: one the operators keep, three the rules', of which a run holding places
    // leaves one to runs holding none: this run holds two.
    f.scheduler->meter_share =
        std::make_shared<tcp_poller::MeterShare>(4, tcp_poller::MeterShareSettings{.operators_kept = 1});
    std::vector<Uuid> ids;
    for (int i = 1; i <= 5; ++i) ids.push_back(f.device("Д-" + std::to_string(i)).id);
    auto r = f.stored_rule(ids);
    r.batch_size = 5;
    RuleRunState state;
    bool ended = false;
    boost::asio::co_spawn(f.io,
                          run_rule(*f.scheduler, r, state, SchedulerConfig{}, f.scheduler->runs->enter(r.id, false)),
                          [&](std::exception_ptr) { ended = true; });
    f.drive_until([&] { return f.poll.second.size() == 2 && f.scheduler->meter_share->waiting() == 1; });
    auto held = f.run_commands();
    EXPECT_EQ(f.journal_texts().back(), "Batch 1/1 (приборов: 5): Д-1, Д-2, Д-3 и ещё 2");

    std::optional<tcp_poller::MeterShare::Slot> operators;
    boost::asio::co_spawn(
        f.io,
        [&]() -> boost::asio::awaitable<void> {
            operators = co_await f.scheduler->meter_share->take(tcp_poller::MeterShare::Turn::operator_poll);
        },
        boost::asio::detached);
    f.drive_until([&] { return operators.has_value(); });
    EXPECT_EQ(f.scheduler->meter_share->waiting(), 1u) << "the run still waits";
    held.erase(held.begin());
    f.drive_until([&] { return f.poll.second.size() == 1; });
    operators.reset();

    end_rule_runs(*f.scheduler, r.id, "правило удалено");
    f.drive_until([&] { return ended; });
    EXPECT_EQ(f.journal_texts().back(), "Правило прервано: правило удалено (в очередь поставлено 3 из 5 приборов)");
    EXPECT_EQ(f.scheduler->meter_share->waiting(), 0u);
    EXPECT_EQ(f.scheduler->runs->size(), 0u) << "an ended run leaves the list at once";
    EXPECT_EQ(f.scheduler->meter_share->held(), 2u) << "the commands not yet dropped hold theirs";
    held.clear();
    f.commands();
    EXPECT_EQ(f.scheduler->meter_share->held(), 0u);
}

// A run is under way, and counted in the status, until its last poll has ended: a run-now that has
// queued all its commands still counts while they wait.
TEST(RuleRun, TheStatusCountsARunNowUntilItsLastPollEnds) {
    Fixture f;
    const auto r = f.rule({f.device("Д-1").id});
    f.t.run(f.t.db().collection("schedules").insert_one(poll_schedule_to_bson(r)));
    EXPECT_EQ(f.run(run_now(f.scheduler, r.id)).outcome, RunNowOutcome::started);
    f.drive_until([&] { return f.journal_texts().back() == "Правило выполнено (1 приборов)"; });
    EXPECT_EQ(f.run(read_scheduler_status(*f.scheduler)).running_polls, 1u) << "its command holds the run";
    f.commands();
    EXPECT_EQ(f.run(read_scheduler_status(*f.scheduler)).running_polls, 0u);
}

// A rule changed or deleted after the rules were read enters no run from that read: the old
// copy would start a run that nothing ever ends. A read taken after the change enters it.
TEST(RuleRuns, ARuleChangedAfterTheReadEntersNoRunFromIt) {
    RuleRuns runs;
    const Uuid rule = Uuid::new_v4();
    const Uuid other = Uuid::new_v4();
    const auto read_at = runs.mark();
    runs.end_rule(rule, "правило удалено");
    EXPECT_FALSE(runs.enter(rule, true, read_at)) << "deleted after the read";
    auto untouched = runs.enter(other, true, read_at);
    EXPECT_TRUE(untouched) << "another rule's copy stands";
    EXPECT_TRUE(runs.enter(rule, true, runs.mark())) << "a read after the change";
    // A read older than every remembered change is refused whatever the rule.
    const auto old = runs.mark();
    for (int i = 0; i < 1'025; ++i) runs.end_rule(Uuid::new_v4(), "правило изменено");
    EXPECT_FALSE(runs.enter(Uuid::new_v4(), true, old));
}

TEST(SchedulerJournal, RepeatsAreSentButNotKeptOrStored) {
    Fixture f;
    const auto log = [&](std::string_view text) {
        f.run(scheduler_journal_log(*f.scheduler, LogLevel::info, std::string(text)));
    };
    log("A");
    log("A");
    log("B");
    log("A");
    EXPECT_EQ(f.journal_texts(), (std::vector<std::string>{"A", "B", "A"}));
    EXPECT_EQ(f.live_types().size(), 4u) << "every entry is sent live";
    f.drive_until([&] { return f.t.run(f.t.db().collection("scheduler_journal").find(db::Doc{})).size() == 3; });
    for (int i = 0; i < 100; ++i) log("строка " + std::to_string(i));
    const auto texts = f.journal_texts();
    ASSERT_EQ(texts.size(), live::journal_capacity);
    EXPECT_EQ(texts.front(), "строка 0");
}

TEST(SchedulerJournal, AFailedSaveIsAWarning) {
    Fixture f;
    LogCapture logs("zav_server::db");
    // A unique index on "message" refuses the second stored copy of a text.
    f.t.run(f.t.db().command(
        db::Doc{{"createIndexes", "scheduler_journal"},
                {"indexes",
                 db::Array{db::Doc{{"key", db::Doc{{"message", 1}}}, {"name", "message_unique"}, {"unique", true}}}}}));
    f.run(scheduler_journal_log(*f.scheduler, LogLevel::info, "A"));
    f.run(scheduler_journal_log(*f.scheduler, LogLevel::info, "B"));
    f.run(scheduler_journal_log(*f.scheduler, LogLevel::info, "A"));
    f.drive_until([&] {
        for (const auto& line : logs.lines()) {
            if (line.rfind("WARN Не удалось сохранить запись журнала в БД: ", 0) == 0) return true;
        }
        return false;
    });
    EXPECT_EQ(f.journal_texts().size(), 3u) << "the list keeps the entry";
}

TEST(SchedulerStatusMessage, LiveStatusJson) {
    Fixture f;
    const auto status = f.run(read_scheduler_status(*f.scheduler));
    EXPECT_EQ(api::ws_server_message_to_json(live::WsServerMessage{status}),
              R"({"type":"scheduler_status","data":{"state":"stopped","active_rules":0,"running_polls":0}})");
    f.run(start(f.scheduler));
    const auto running = f.run(read_scheduler_status(*f.scheduler));
    EXPECT_EQ(api::ws_server_message_to_json(live::WsServerMessage{running}),
              R"({"type":"scheduler_status","data":{"state":"running","active_rules":0,"running_polls":0}})");
    f.run(stop(*f.scheduler));
    f.drive_until([&] { return !(*f.scheduler->state->try_read())->loop_alive; });
}

}  // namespace
}  // namespace zav::scheduler
