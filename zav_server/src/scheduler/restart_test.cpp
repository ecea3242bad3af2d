// A scheduler stopped and started while a rule's polls are still under way: the rule has one run
// under way at most, whichever loop or operator asks for another.

#include "scheduler/test_support.hpp"

#include "db/schedules.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace zav::scheduler {
namespace {

using zav::scheduler::testing::Fixture;

std::size_t count_of(const std::vector<std::string>& texts, std::string_view text) {
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
}

// Stops the scheduler, waits for its loop to end, and starts a new loop.
void stop_and_start(Fixture& f) {
    f.run(stop(*f.scheduler));
    f.drive_until([&] { return f.clock->sleepers() == 0; });
    f.run(start(f.scheduler));
    f.drive_until([&] { return f.clock->sleepers() == 1; });
}

// Two rules over meters that never answer: the first in its pause after its first batch, the
// second with every command sent. Each stop ends the runs, their polls under way going on; the
// loops started after them find both rules due and under way, journal so once each and start
// nothing; a run by hand is refused. When the polls end, the next tick runs the rules again.
TEST(SchedulerRestart, ARuleWhosePollsAreUnderWayIsNotRunAgainAfterAStopAndStart) {
    Fixture f;
    auto paused = f.pausing_rule();
    auto queued = f.rule({f.device("Д-3").id});
    queued.name = "Все отправлены";
    queued.interval_secs = 10;
    for (const auto& r : {paused, queued}) {
        f.t.run(f.t.db().collection("schedules").insert_one(poll_schedule_to_bson(r)));
    }
    std::vector<tcp_poller::PollDevice> polls;  // begun against silent meters: kept, never ended
    const auto take = [&] {
        for (auto& c : f.run_commands()) polls.push_back(std::move(c));
        return polls.size();
    };
    f.run(start(f.scheduler));
    // The loop's wait and the first rule's pause.
    f.drive_until([&] { return take() == 2 && f.clock->sleepers() == 2; });

    constexpr std::size_t restarts = 3;
    for (std::size_t i = 0; i < restarts; ++i) stop_and_start(f);
    f.clock->advance(tick_interval);
    f.drive_until([&] { return f.clock->sleepers() == 1; });
    EXPECT_EQ(take(), 2u) << "no second run of either rule";
    EXPECT_EQ(f.scheduler->runs->size(), 2u);
    const auto texts = f.journal_texts();
    EXPECT_EQ(count_of(texts, "Правило прервано: планировщик остановлен (в очередь поставлено 1 из 2 приборов)"), 1u);
    // The journal keeps no repeat of its newest entry: each refusal is counted as sent live.
    const auto live = f.live_types();
    EXPECT_EQ(std::count_if(live.begin(), live.end(),
                            [](const std::string& m) { return m.find(run_under_way_text) != std::string::npos; }),
              static_cast<std::ptrdiff_t>(2 * restarts))
        << "once a rule for each new loop";
    EXPECT_EQ(f.run(run_now(f.scheduler, queued.id)).outcome, RunNowOutcome::under_way);
    EXPECT_EQ(f.journal_texts().back(), run_under_way_text);

    polls.clear();  // the meters' timeouts: the polls end
    EXPECT_EQ(f.scheduler->runs->size(), 0u);
    f.clock->advance(tick_interval);
    f.drive_until([&] { return take() == 2 && f.clock->sleepers() == 2; });
    const auto rule_of = [](const tcp_poller::PollDevice& poll) { return poll.journal->rule_id; };
    EXPECT_EQ(std::count_if(polls.begin(), polls.end(), [&](const auto& p) { return rule_of(p) == paused.id; }), 1);
    f.run(stop(*f.scheduler));
    f.drive_until([&] { return f.clock->sleepers() == 0; });
}

// A run ended by a stop stays listed while its polls go on; its rule's change or deletion then
// ends those polls too and takes it off the list.
TEST(RuleRuns, AStoppedRunStaysUnderWayUntilItsPollsEndOrItsRuleChanges) {
    RuleRuns runs;
    const Uuid rule = Uuid::new_v4();
    const Uuid other = Uuid::new_v4();
    auto entry = runs.enter(rule, true);
    auto other_entry = runs.enter(other, true);
    auto poll = entry.hold();
    EXPECT_EQ(runs.end_loop_runs("планировщик остановлен"), 2u);
    EXPECT_EQ(runs.end_loop_runs("планировщик остановлен"), 0u) << "already ended";
    EXPECT_TRUE(entry.stop()->ended());
    EXPECT_FALSE(entry.stop()->polls_token().is_cancelled());
    EXPECT_FALSE(runs.enter(rule, true)) << "its poll is under way";
    EXPECT_FALSE(runs.enter(rule, false)) << "nor by hand";

    runs.end_rule(rule, "правило удалено");
    EXPECT_TRUE(entry.stop()->polls_token().is_cancelled());
    EXPECT_EQ(entry.stop()->why(), "планировщик остановлен");
    EXPECT_FALSE(runs.under_way(rule));

    EXPECT_TRUE(runs.under_way(other));
    other_entry = {};
    EXPECT_FALSE(runs.under_way(other)) << "its last share gone";
}

}  // namespace
}  // namespace zav::scheduler
