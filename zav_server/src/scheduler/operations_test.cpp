// The loop, control, rule runs, retries and the journal, on the test database with a
// manual clock and the poll channel's receiver held by the test.

// GCC 12 at -O1 with the sanitizers takes the broadcast result's variant, where try_recv is
// inlined into this file's live_types, for uninitialized: a false alarm of its flow analysis,
// silenced for that header's lines alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "async/broadcast.hpp"
#pragma GCC diagnostic pop

#include "scheduler/operations.hpp"

#include "api/ws/messages.hpp"
#include "async/channel.hpp"
#include "db/records.hpp"
#include "db/schedules.hpp"
#include "db/test_database.hpp"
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
#include <map>

namespace zav::scheduler {
namespace {

using db::testing::TestDatabase;
using std::chrono::seconds;
using zav::log::testing::LogCapture;

struct Fixture {
    TestDatabase t{"scheduler"};
    boost::asio::io_context io;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(*DateTime::from_civil(2026, 3, 10, 9));
    std::pair<live::PollSender, live::PollReceiver> poll = async::make_channel<live::PollCommandPtr>(128);
    std::pair<live::EventSender, live::EventReceiver> events = async::make_broadcast_pair<live::LiveEvent>(1024);
    SchedulerPtr scheduler = std::make_shared<Scheduler>(poll.first, events.first, t.db(), clock);

    // Pages of two devices: a run's device list of three devices or more is read in parts.
    Fixture() { scheduler->device_lists->page = 2; }
    // Lets the background journal saves reach the database before the context goes away.
    ~Fixture() {
        io.restart();
        io.run_for(std::chrono::seconds(10));
    }

    // Runs the I/O context until `done` holds; database answers arrive from other threads.
    void drive_until(const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the scheduler never got there";
            io.restart();
            io.run_one_for(std::chrono::milliseconds(20));
        }
    }
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        std::optional<T> value;
        std::exception_ptr error;
        bool ended = false;
        boost::asio::co_spawn(
            io, [&]() -> boost::asio::awaitable<void> { value.emplace(co_await std::move(task)); },
            [&](std::exception_ptr e) {
                error = e;
                ended = true;
            });
        drive_until([&] { return ended; });
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
    void run(boost::asio::awaitable<void> task) {
        run([](boost::asio::awaitable<void> t) -> boost::asio::awaitable<int> {
            co_await std::move(t);
            co_return 0;
        }(std::move(task)));
    }

    std::vector<std::string> journal_texts() {
        std::vector<std::string> out;
        auto list = scheduler->journal->try_read();
        for (const auto& r : **list) out.push_back(r.message);
        return out;
    }
    // The commands sent so far, kept: each holds its place and its share of the run.
    std::vector<tcp_poller::PollDevice> run_commands() {
        std::vector<tcp_poller::PollDevice> out;
        while (auto c = poll.second.try_recv()) out.push_back(std::get<tcp_poller::PollDevice>(std::move((*c)->value)));
        return out;
    }
    std::vector<tcp_poller::PollDevice> commands() {
        std::vector<tcp_poller::PollDevice> out;
        while (auto c = poll.second.try_recv()) out.push_back(std::get<tcp_poller::PollDevice>((*c)->value));
        return out;
    }
    std::vector<std::string> live_types() {
        std::vector<std::string> out;
        while (auto got = events.second.try_recv()) {
            if (auto* e = std::get_if<live::LiveEvent>(&*got)) out.emplace_back(api::ws_server_message_to_json(**e));
        }
        return out;
    }
    records::Device device(std::string name, records::DeviceType type = records::DeviceType::Tv7, bool enabled = true) {
        records::Device d;
        d.id = Uuid::new_v4();
        d.name = std::move(name);
        d.device_type = std::move(type);
        d.enabled = enabled;
        t.run(db::insert_device(t.db(), d));
        return d;
    }
    PollSchedule rule(std::vector<Uuid> ids) {
        PollSchedule r;
        r.id = Uuid::new_v4();
        r.name = "Ночной опрос";
        r.device_ids = std::move(ids);
        r.enabled = true;
        r.poll_period = PollPeriod::last_n_days(2);
        return r;
    }
};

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

TEST(RuleRun, SevenDevicesInBatchesOfThreeWithPauses) {
    Fixture f;
    std::vector<Uuid> ids;
    for (int i = 1; i <= 7; ++i) ids.push_back(f.device("ТВ-" + std::to_string(i)).id);
    auto r = f.rule(ids);
    r.batch_size = 3;
    r.batch_pause_secs = 10;
    RuleRunState state;
    SchedulerConfig config;
    bool ended = false;
    boost::asio::co_spawn(f.io, run_rule(*f.scheduler, r, state, config, f.scheduler->runs->enter(r.id, false)),
                          [&](std::exception_ptr) { ended = true; });
    for (int pause = 0; pause < 2; ++pause) {
        f.drive_until([&] { return f.clock->sleepers() == 1; });
        f.clock->advance(seconds(10));
    }
    f.drive_until([&] { return ended; });
    const std::vector<std::string> expected{
        "Запуск правила «Ночной опрос»",
        "Опрос 7 приборов (batch: 3), период: последние 2 д.",
        "Batch 1/3 (приборов: 3): ТВ-1, ТВ-2, ТВ-3",
        "Пауза 10 сек",
        "Batch 2/3 (приборов: 3): ТВ-4, ТВ-5, ТВ-6",
        "Пауза 10 сек",
        "Batch 3/3 (приборов: 1): ТВ-7",
        "Правило выполнено (7 приборов)",
    };
    EXPECT_EQ(f.journal_texts(), expected);
    const auto sent = f.commands();
    ASSERT_EQ(sent.size(), 7u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].device_id, ids[i]);
        ASSERT_TRUE(sent[i].journal);
        EXPECT_EQ(sent[i].journal->rule_id, r.id);
        EXPECT_EQ(sent[i].journal->progress_id.version(), 4);
        if (i > 0) {
            EXPECT_NE(sent[i].journal->progress_id, sent[i - 1].journal->progress_id);
        }
        // Two days back from 2026-03-10T09:00:20Z (two pauses), on the UTC wall clock.
        ASSERT_TRUE(sent[i].from && sent[i].to);
        EXPECT_EQ(sent[i].from->day, 8u);
        EXPECT_EQ(sent[i].from->hour, 9u);
    }
    EXPECT_EQ(state.retry_count, 0u);
    EXPECT_TRUE(state.last_run);
    EXPECT_EQ(f.run(read_scheduler_status(*f.scheduler)).running_polls, 1u) << "its commands hold the run";
}

TEST(RuleRun, ClosedChannelInTheSecondBatchRetries) {
    Fixture f;
    LogCapture logs("zav_server::scheduler");
    std::vector<Uuid> ids;
    for (int i = 1; i <= 5; ++i) ids.push_back(f.device("ТВ-" + std::to_string(i)).id);
    auto r = f.rule(ids);
    r.batch_size = 3;
    r.batch_pause_secs = 10;
    RuleRunState state;
    bool ended = false;
    boost::asio::co_spawn(f.io,
                          run_rule(*f.scheduler, r, state, SchedulerConfig{}, f.scheduler->runs->enter(r.id, false)),
                          [&](std::exception_ptr) { ended = true; });
    f.drive_until([&] { return f.clock->sleepers() == 1; });
    EXPECT_EQ(f.run(read_scheduler_status(*f.scheduler)).running_polls, 1u);
    { auto gone = std::move(f.poll.second); }  // the poller's end goes away during the pause
    f.clock->advance(seconds(10));
    f.drive_until([&] { return ended; });
    const auto texts = f.journal_texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[texts.size() - 2], "Batch 2/2 (приборов: 2): ТВ-4, ТВ-5");
    EXPECT_EQ(texts.back(), "Ошибка (попытка 1/3), повтор через 5 мин");
    EXPECT_EQ(f.run(read_scheduler_status(*f.scheduler)).running_polls, 0u) << "its commands went with the channel";
    EXPECT_EQ(state.retry_count, 1u);
    EXPECT_EQ(state.retry_at, f.clock->now() + std::chrono::minutes(5));
    bool logged = false;
    for (const auto& line : logs.lines()) logged = logged || line == "ERROR Канал поллера закрыт";
    EXPECT_TRUE(logged);
}

TEST(RuleRun, TheThirdFailureGivesUpUntilTheNextWindow) {
    Fixture f;
    auto r = f.rule({});
    r.retry_delay_mins = 0;
    RuleRunState state;
    const std::vector<std::string> lines{
        "Ошибка (попытка 1/3), повтор через 0 мин", "Ошибка (попытка 2/3), повтор через 0 мин",
        "Превышено макс. количество повторов (3), правило пропущено до следующего окна"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        f.run(schedule_retry(*f.scheduler, r, state));
        EXPECT_EQ(f.journal_texts().back(), lines[i]);
    }
    EXPECT_EQ(state.retry_count, 3u);
    EXPECT_FALSE(is_rule_due(r, state, f.clock->now() + seconds(60)));
}

TEST(RuleRun, SelectionAndCompleteness) {
    Fixture f;
    const auto a = f.device("A", records::DeviceType::custom("A"));
    const auto b = f.device("B", records::DeviceType::custom("B"));
    const auto off = f.device("выкл", records::DeviceType::custom("A"), false);
    const auto tv = f.device("ТВ", records::DeviceType::Tv7);
    // Five of one type, more than a page of two: the second one disabled.
    std::vector<records::Device> c;
    for (int i = 0; i < 5; ++i)
        c.push_back(f.device("C" + std::to_string(i), records::DeviceType::custom("C"), i != 1));
    const Uuid unknown = Uuid::new_v4();
    const std::vector<records::DeviceType> custom_a{records::DeviceType::custom("A")};
    const std::vector<records::DeviceType> custom_c{records::DeviceType::custom("C")};
    struct Case {
        const char* what;
        std::vector<Uuid> ids;
        std::optional<std::vector<records::DeviceType>> filter;
        std::vector<Uuid> expected;
        std::optional<std::uint32_t> most = std::nullopt;
    };
    const Case cases[] = {
        {"ids alone: a repeat polled once, unknown and disabled kept",
         {a.id, unknown, a.id, off.id, unknown},
         {},
         {a.id, unknown, off.id}},
        {"ids with a filter: a repeat polled once", {off.id, a.id, off.id}, custom_a, {off.id, a.id}},
        {"ids with a filter", {b.id, off.id, unknown, a.id, tv.id}, custom_a, {off.id, a.id}},
        {"filter alone: enabled devices of that type", {}, custom_a, {a.id}},
        {"named model filter", {}, std::vector<records::DeviceType>{records::DeviceType::Tv7}, {tv.id}},
        {"empty lists count as absent", {}, std::vector<records::DeviceType>{}, {}},
        {"filter alone over pages: in the order stored", {}, custom_c, {c[0].id, c[2].id, c[3].id, c[4].id}},
        {"filter alone over pages, at most three", {}, custom_c, {c[0].id, c[2].id, c[3].id}, 3},
        {"ids with a filter over pages, in the list's order",
         {c[4].id, a.id, c[1].id, c[4].id, tv.id, unknown, c[0].id},
         custom_c,
         {c[4].id, c[1].id, c[0].id}},
        {"ids alone over pages, at most two", {c[3].id, unknown, c[3].id, c[2].id}, {}, {c[3].id, unknown}, 2},
    };
    for (const auto& one : cases) {
        auto r = f.rule(one.ids);
        r.device_type_filter = one.filter;
        r.max_devices_per_poll = one.most;
        RuleRunState state;
        f.run(run_rule(*f.scheduler, r, state, SchedulerConfig{}));
        std::vector<Uuid> sent;
        for (const auto& cmd : f.commands()) sent.push_back(cmd.device_id);
        EXPECT_EQ(sent, one.expected) << one.what;
        EXPECT_EQ(state.retry_count, 0u) << one.what;
        const auto texts = f.journal_texts();
        const auto done = fmt::format("Правило выполнено ({} приборов)", one.expected.size());
        if (!one.expected.empty()) {
            EXPECT_EQ(texts.back(), done) << one.what;
        }
    }
    EXPECT_EQ(f.scheduler->device_lists->held, 0u) << "an ended run holds no page";
    EXPECT_LE(f.scheduler->device_lists->most_held, 2u) << "a run holds one page at a time";

    // Completeness on 2026-03-10 (local): 240 hours make a device complete, 239 do not.
    const DateTime now = f.clock->now();
    const CivilDateTime today = now.to_local();
    const auto status = [&](const Uuid& id, std::size_t hours, records::PollDataType type) {
        records::ArchiveStatus s;
        s.device_id = id;
        s.year = today.year;
        s.month = today.month;
        s.data_type = type;
        for (std::size_t h = 0; h < hours; ++h) s.days[static_cast<std::uint32_t>(h / 24 + 1)].push_back(h % 24);
        s.updated_at = now;
        f.t.run(f.t.db().collection("archive_status").insert_one(records::archive_status_to_bson(s)));
    };
    const std::size_t full = today.day * 24;
    status(a.id, full, records::PollDataType::Hourly);
    status(b.id, full - 1, records::PollDataType::Hourly);
    status(tv.id, full, records::PollDataType::Daily);
    auto r = f.rule({a.id, b.id, tv.id});
    r.poll_period = PollPeriod::current_month();
    RuleRunState state;
    f.run(run_rule(*f.scheduler, r, state, SchedulerConfig{}));
    std::vector<Uuid> sent;
    for (const auto& cmd : f.commands()) sent.push_back(cmd.device_id);
    EXPECT_EQ(sent, (std::vector<Uuid>{b.id, tv.id}));
    const auto texts = f.journal_texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Пропущено 1 приборов (данные за месяц полные)"), texts.end());
}

// The runs under way hold one page of their devices each, in sum: two runs over five devices of
// a type, each paused between its batches of two, hold their page of two (4 ids in sum) and
// never more, though each polls all five.
TEST(RuleRun, RunsUnderWayHoldOnePageOfTheirDevicesEach) {
    Fixture f;
    std::vector<Uuid> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(f.device("S" + std::to_string(i), records::DeviceType::custom("S")).id);
    std::vector<PollSchedule> rules;
    for (int i = 0; i < 2; ++i) {
        auto r = f.rule({});
        r.device_type_filter = std::vector<records::DeviceType>{records::DeviceType::custom("S")};
        r.batch_size = 2;
        r.batch_pause_secs = 10;
        rules.push_back(std::move(r));
    }
    std::vector<RuleRunState> states(rules.size());
    int ended = 0;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        boost::asio::co_spawn(f.io,
                              run_rule(*f.scheduler, rules[i], states[i], SchedulerConfig{},
                                       f.scheduler->runs->enter(rules[i].id, false)),
                              [&](std::exception_ptr) { ++ended; });
    }
    for (int pause = 0; pause < 2; ++pause) {
        f.drive_until([&] { return f.clock->sleepers() == 2; });
        EXPECT_EQ(f.scheduler->device_lists->held, 4u) << "each paused run holds its page of two";
        f.clock->advance(seconds(10));
    }
    f.drive_until([&] { return ended == 2; });
    std::map<Uuid, int> polls;
    for (const auto& command : f.commands()) ++polls[command.device_id];
    EXPECT_EQ(polls.size(), ids.size());
    for (const auto& id : ids) EXPECT_EQ(polls[id], 2) << "each run polls every device";
    EXPECT_EQ(f.scheduler->device_lists->most_held, 4u);
    EXPECT_EQ(f.scheduler->device_lists->held, 0u);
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

// A stop ends the loop's runs in their pauses at once; a run by hand goes on until its rule
// changes, which ends its polls under way too. A rule under way is refused a run by hand.
TEST(SchedulerLoop, AStopEndsTheLoopsRunsAndAChangeEndsEveryRunOfTheRule) {
    Fixture f;
    auto r = f.rule({f.device("Д-1").id, f.device("Д-2").id});
    r.interval_secs = 10;
    r.batch_size = 1;
    r.batch_pause_secs = 600;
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
    f.drive_until([&] {
        return f.scheduler->runs->size() == 1 && f.clock->sleepers() == 1 && interrupted("планировщик остановлен") == 1;
    });
    EXPECT_EQ(f.run(read_scheduler_status(*f.scheduler)).running_polls, 1u) << "the run by hand goes on";

    end_rule_runs(*f.scheduler, by_hand.id, "правило изменено");
    f.drive_until([&] {
        return f.scheduler->runs->size() == 0 && f.clock->sleepers() == 0 && interrupted("правило изменено") == 1;
    });
    EXPECT_EQ(f.run(read_scheduler_status(*f.scheduler)).running_polls, 0u);
    const auto sent = f.run_commands();
    ASSERT_EQ(sent.size(), 2u) << "the first batch of each run";
    for (const auto& c : sent) {
        ASSERT_TRUE(c.run && c.journal);
        EXPECT_TRUE(c.run->run_stop.is_cancelled()) << "the poller drops them unbegun";
        // A poll under way runs on through a stop, and ends with its rule's change.
        EXPECT_EQ(c.run->poll_stop.is_cancelled(), c.journal->rule_id == by_hand.id);
    }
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
    auto r = f.rule(ids);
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
