// A rule's run: its batches and pauses, its retries, the devices it selects by id, by type or
// both, read in pages, and what the runs under way hold of them.

// The fixture's header first: it silences a false alarm of GCC on the broadcast's header.
#include "scheduler/test_support.hpp"

#include "log/log_capture.hpp"
#include "records/archive_status.hpp"

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <map>

namespace zav::scheduler {
namespace {

using std::chrono::seconds;
using zav::log::testing::LogCapture;
using zav::scheduler::testing::Fixture;

// A rule over `count` devices "ТВ-1", "ТВ-2", ... (their ids in `ids`), in batches of three
// with pauses of 10 s.
PollSchedule batched_rule(Fixture& f, int count, std::vector<Uuid>& ids) {
    // The ids are kept in the order of creation, which the tests compare with the order of the
    // commands sent.
    for (int i = 1; i <= count; ++i) ids.push_back(f.device("ТВ-" + std::to_string(i)).id);
    auto r = f.stored_rule(ids);
    r.batch_size = 3;
    r.batch_pause_secs = 10;
    return r;
}

// Seven devices in threes make (7 + 3 - 1) / 3 = 3 batches, the last of one device. A pause comes
// before each batch but the first, hence two pauses and none after the last.
TEST(RuleRun, SevenDevicesInBatchesOfThreeWithPauses) {
    Fixture f;
    std::vector<Uuid> ids;
    auto r = batched_rule(f, 7, ids);
    RuleRunState state;
    SchedulerConfig config;
    bool ended = false;
    // Spawned rather than run to its end, because the run stops at each pause until the test moves
    // the clock. The entry lists the run as under way, and its commands share it.
    boost::asio::co_spawn(f.io, run_rule(*f.scheduler, r, state, config, f.scheduler->runs->enter(r.id, false)),
                          [&](std::exception_ptr) { ended = true; });
    for (int pause = 0; pause < 2; ++pause) {
        // The clock may move only once the run is asleep: an advance made earlier would not count
        // towards a sleep that begins after it, and the run would never wake.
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
        // One channel carries the commands in the order of the rule's list, across the batches.
        EXPECT_EQ(sent[i].device_id, ids[i]);
        ASSERT_TRUE(sent[i].journal);
        EXPECT_EQ(sent[i].journal->rule_id, r.id);
        EXPECT_EQ(sent[i].journal->progress_id.version(), 4);
        if (i > 0) {
            // Each command gets a progress id of its own, while the rule id is common to the run.
            EXPECT_NE(sent[i].journal->progress_id, sent[i - 1].journal->progress_id);
        }
        // Two days back from 2026-03-10T09:00:20Z (two pauses), on the UTC wall clock.
        ASSERT_TRUE(sent[i].from && sent[i].to);
        // The range is worked out once, before the first batch, so the commands of later batches
        // carry the same one.
        EXPECT_EQ(sent[i].from->day, 8u);
        EXPECT_EQ(sent[i].from->hour, 9u);
    }
    EXPECT_EQ(state.retry_count, 0u);
    EXPECT_TRUE(state.last_run);
    // The rule has ended, but `sent` is still in scope and its polls share the run's entry. Seven
    // polls of one run count as one.
    EXPECT_EQ(f.run(read_scheduler_status(*f.scheduler)).running_polls, 1u) << "its commands hold the run";
}

// Five devices make batches of three and two. The first goes into the channel; the second finds it
// closed, which ends the run as a failure with a retry, not as an interruption.
TEST(RuleRun, ClosedChannelInTheSecondBatchRetries) {
    Fixture f;
    LogCapture logs("zav_server::scheduler");
    std::vector<Uuid> ids;
    auto r = batched_rule(f, 5, ids);
    RuleRunState state;
    bool ended = false;
    boost::asio::co_spawn(f.io,
                          run_rule(*f.scheduler, r, state, SchedulerConfig{}, f.scheduler->runs->enter(r.id, false)),
                          [&](std::exception_ptr) { ended = true; });
    // The run is now in its pause, with three commands in the channel that nobody has read. They
    // alone could not be told from a run still queuing, so the channel is closed at this fixed
    // point.
    f.drive_until([&] { return f.clock->sleepers() == 1; });
    EXPECT_EQ(f.run(read_scheduler_status(*f.scheduler)).running_polls, 1u);
    { auto gone = std::move(f.poll.second); }  // the poller's end goes away during the pause
    f.clock->advance(seconds(10));
    f.drive_until([&] { return ended; });
    const auto texts = f.journal_texts();
    ASSERT_GE(texts.size(), 2u);
    // A batch's line is written before its first command is sent, so it appears even though
    // neither device was queued.
    EXPECT_EQ(texts[texts.size() - 2], "Batch 2/2 (приборов: 2): ТВ-4, ТВ-5");
    EXPECT_EQ(texts.back(), "Ошибка (попытка 1/3), повтор через 5 мин");
    EXPECT_EQ(f.run(read_scheduler_status(*f.scheduler)).running_polls, 0u) << "its commands went with the channel";
    EXPECT_EQ(state.retry_count, 1u);
    // The comparison can be exact because the clock has not moved since the failure.
    EXPECT_EQ(state.retry_at, f.clock->now() + std::chrono::minutes(5));
    bool logged = false;
    for (const auto& line : logs.lines()) logged = logged || line == "ERROR Канал поллера закрыт";
    EXPECT_TRUE(logged);
}

// Calls the retry step directly, without a run, so the count in `state` is the only thing carried
// from one failure to the next. A delay of 0 minutes is allowed and makes a retry due at once.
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
    // The second failure set retry_at to a time already reached, and the third does not clear it.
    // The rule must still not be due, so the spent count has to outweigh that time.
    EXPECT_FALSE(is_rule_due(r, state, f.clock->now() + seconds(60)));
}

// The first part runs one rule per case and compares the devices polled, in order; the second
// checks which devices a rule of the current month leaves out. The fixture's pages hold two
// devices, so lists of three or more cross a page boundary.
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
    // An id with no stored device. Without a filter it is still sent; with one it drops out, as it
    // has no type to match.
    const Uuid unknown = Uuid::new_v4();
    const std::vector<records::DeviceType> custom_a{records::DeviceType::custom("A")};
    const std::vector<records::DeviceType> custom_c{records::DeviceType::custom("C")};
    struct Case {
        const char* what;
        std::vector<Uuid> ids;
        std::optional<std::vector<records::DeviceType>> filter;
        std::vector<Uuid> expected;
        // The limit counts devices after repeats are removed: C3, unknown, C3, C2 with at most two
        // gives C3 and unknown.
        std::optional<std::uint32_t> most = std::nullopt;
    };
    // A disabled device is polled when its id is listed, with or without a filter, and is left out
    // when the filter alone selects.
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
        auto r = f.stored_rule(one.ids);
        r.device_type_filter = one.filter;
        r.max_devices_per_poll = one.most;
        RuleRunState state;
        // No entry is passed, so this run is not listed as under way and nothing can stop it.
        f.run(run_rule(*f.scheduler, r, state, SchedulerConfig{}));
        std::vector<Uuid> sent;
        for (const auto& cmd : f.commands()) sent.push_back(cmd.device_id);
        EXPECT_EQ(sent, one.expected) << one.what;
        // Selecting no device counts as a success, not as a failure to be retried.
        EXPECT_EQ(state.retry_count, 0u) << one.what;
        const auto texts = f.journal_texts();
        const auto done = fmt::format("Правило выполнено ({} приборов)", one.expected.size());
        // With nothing to poll the run ends earlier, on another line, and never writes this one.
        if (!one.expected.empty()) {
            EXPECT_EQ(texts.back(), done) << one.what;
        }
    }
    EXPECT_EQ(f.scheduler->device_lists->held, 0u) << "an ended run holds no page";
    EXPECT_LE(f.scheduler->device_lists->most_held, 2u) << "a run holds one page at a time";

    // Completeness on 2026-03-10 (local): 240 hours make a device complete, 239 do not.
    const DateTime now = f.clock->now();
    const CivilDateTime today = now.to_local();
    // Stores an archive for the current local month with `hours` filled from the 1st on, 24 to a
    // day. Hour index 238 falls on day 238 / 24 + 1 = 10 at hour 22, so 239 hours lack just the
    // last hour of the 10th.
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
    // Today counts as a whole day: 10 * 24 = 240.
    const std::size_t full = today.day * 24;
    status(a.id, full, records::PollDataType::Hourly);
    status(b.id, full - 1, records::PollDataType::Hourly);
    // As many hours as for A, but in the daily archive, which must not make the device complete.
    status(tv.id, full, records::PollDataType::Daily);
    auto r = f.stored_rule({a.id, b.id, tv.id});
    // Completeness is looked at for this period only; the cases above never skip a device for it.
    r.poll_period = PollPeriod::current_month();
    RuleRunState state;
    f.run(run_rule(*f.scheduler, r, state, SchedulerConfig{}));
    std::vector<Uuid> sent;
    for (const auto& cmd : f.commands()) sent.push_back(cmd.device_id);
    // A is left out as complete; B is an hour short, and the third has no hourly archive.
    EXPECT_EQ(sent, (std::vector<Uuid>{b.id, tv.id}));
    const auto texts = f.journal_texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Пропущено 1 приборов (данные за месяц полные)"), texts.end());
}

// The runs under way hold one page of their devices each, in sum: two runs over five devices of
// a type, each paused between its batches of two, hold their page of two (4 ids in sum) and
// never more, though each polls all five. They read their pages in turn through one reading
// place, which a paused run does not keep.
TEST(RuleRun, RunsUnderWayHoldOnePageOfTheirDevicesEach) {
    Fixture f;
    // Replaced before either run starts, so that both take turns at the same single place.
    f.scheduler->device_lists->readers = std::make_shared<async::OwnerSlots>(1);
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
    // Sized in full before the first run begins: each run keeps a reference to its rule and its
    // state, so neither vector may grow while they are under way.
    std::vector<RuleRunState> states(rules.size());
    int ended = 0;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        boost::asio::co_spawn(f.io,
                              run_rule(*f.scheduler, rules[i], states[i], SchedulerConfig{},
                                       f.scheduler->runs->enter(rules[i].id, false)),
                              [&](std::exception_ptr) { ++ended; });
    }
    // Five devices in twos make three batches, so each run pauses twice.
    for (int pause = 0; pause < 2; ++pause) {
        // Two sleepers mean that both runs have reached their pause, the only moment when the
        // numbers held are settled.
        f.drive_until([&] { return f.clock->sleepers() == 2; });
        EXPECT_EQ(f.scheduler->device_lists->held, 4u) << "each paused run holds its page of two";
        EXPECT_EQ(f.scheduler->device_lists->readers->free(), 1u) << "a paused run holds no reading place";
        f.clock->advance(seconds(10));
    }
    f.drive_until([&] { return ended == 2; });
    std::map<Uuid, int> polls;
    for (const auto& command : f.commands()) ++polls[command.device_id];
    EXPECT_EQ(polls.size(), ids.size());
    // A device that was never polled would read as 0 here and fail; the size check above rules out
    // devices from outside the list.
    for (const auto& id : ids) EXPECT_EQ(polls[id], 2) << "each run polls every device";
    EXPECT_EQ(f.scheduler->device_lists->most_held, 4u);
    EXPECT_EQ(f.scheduler->device_lists->held, 0u);
}

}  // namespace
}  // namespace zav::scheduler
