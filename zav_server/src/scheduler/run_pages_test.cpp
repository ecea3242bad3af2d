// A run's pages of devices: read one at a time in the rule's turn beside other runs, each read
// once as its polls go, never read again once the run has ended, and only one held of a rule
// that lists many devices by id.

// The fixture's header first: it silences a false alarm of GCC on the broadcast's header.
#include "scheduler/test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <algorithm>

namespace zav::scheduler {
namespace {

using zav::scheduler::testing::Fixture;

// A rule over the devices of one custom type, in one batch.
PollSchedule type_rule(Fixture& f, const std::string& type) {
    auto r = f.rule({});
    r.device_type_filter = std::vector<records::DeviceType>{records::DeviceType::custom(type)};
    r.batch_size = 100;
    return r;
}

// Two rules by type over twenty devices each (ten pages of two) start first; a rule over one
// device, started once they read, has its page read in its turn: once it asks for it, behind at
// most one read of each type rule, not behind all their pages. The reads go one at a time (one
// reading place). The commands sent are counted when the small rule asks for its page (after its
// count's line) and when it has the place: between the two, at most what each type rule read
// before it asked and had not yet sent (the three ids of its first batch's line and the rest of
// its page, four) and one page more each (two), and the one step the test sees them after (two
// more each): 16, where a rule kept behind all their pages waits for their 40 polls.
TEST(RunPages, ASmallRuleIsPolledInItsTurnBesideTypeRules) {
    Fixture f;
    const auto& readers = f.scheduler->device_lists->readers = std::make_shared<async::OwnerSlots>(1);
    for (int i = 0; i < 20; ++i) {
        f.device("A" + std::to_string(i), records::DeviceType::custom("A"));
        f.device("B" + std::to_string(i), records::DeviceType::custom("B"));
    }
    const auto small_device = f.device("малый").id;
    std::vector<PollSchedule> rules{type_rule(f, "A"), type_rule(f, "B"), f.stored_rule({small_device})};
    std::vector<RuleRunState> states(rules.size());
    int ended = 0;
    const auto start = [&](std::size_t i) {
        boost::asio::co_spawn(f.io,
                              run_rule(*f.scheduler, rules[i], states[i], SchedulerConfig{},
                                       f.scheduler->runs->enter(rules[i].id, false)),
                              [&](std::exception_ptr) { ++ended; });
    };
    start(0);
    start(1);
    f.drive_until([&] { return f.poll.second.size() > 0; });
    start(2);
    const std::string small_owner = rules[2].id.to_string();
    const auto journaled = [&](std::string_view start) {
        const auto texts = f.journal_texts();
        return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(start); });
    };
    std::optional<std::size_t> asked, placed;  // the commands sent then
    f.drive_until([&] {
        const bool waits = readers->waiting(small_owner);
        // Counted, and waiting for its page or (the place free as it asked) past it.
        if (!asked && journaled("Опрос 1 ") && (waits || journaled("Batch 1/1 (приборов: 1): малый"))) {
            asked = f.poll.second.size();
        }
        if (asked && !placed && !waits) placed = f.poll.second.size();
        return ended == 3;
    });
    const auto sent = f.commands();
    ASSERT_EQ(sent.size(), 41u) << "every device polled once";
    ASSERT_TRUE(asked && placed);
    EXPECT_LE(*placed - *asked, 16u) << *asked << " then " << *placed
                                     << " sent: the small rule's page waited behind the type rules' further pages";
}

// An ended run stops reading at once: one waiting for a reading place (held elsewhere) ends
// without it, and one ended between its pages reads no further page.
TEST(RunPages, AnEndedRunStopsReadingItsWaitForAPlaceIncluded) {
    Fixture f;
    auto readers = std::make_shared<async::OwnerSlots>(1);
    f.scheduler->device_lists->readers = readers;
    for (int i = 0; i < 6; ++i) f.device("A" + std::to_string(i), records::DeviceType::custom("A"));
    auto r = type_rule(f, "A");
    r.batch_size = 2;
    r.batch_pause_secs = 10;
    bool held_elsewhere = false;
    boost::asio::co_spawn(
        f.io,
        [&]() -> boost::asio::awaitable<void> {
            co_await readers->take("другой");
            held_elsewhere = true;
        },
        boost::asio::detached);
    f.drive_until([&] { return held_elsewhere; });
    RuleRunState state;
    bool ended = false;
    boost::asio::co_spawn(f.io,
                          run_rule(*f.scheduler, r, state, SchedulerConfig{}, f.scheduler->runs->enter(r.id, false)),
                          [&](std::exception_ptr) { ended = true; });
    f.drive_until([&] { return f.journal_texts().size() == 1; });  // its start, then the wait
    end_rule_runs(*f.scheduler, r.id, "правило изменено");
    f.drive_until([&] { return ended; });
    EXPECT_EQ(f.journal_texts().back(), "Правило прервано: правило изменено (в очередь поставлено 0 из 0 приборов)");
    EXPECT_EQ(readers->free(), 0u) << "the place stays with its holder";
    readers->give_back("другой");

    // Ended in its pause after the first page: no second page is read.
    auto again = type_rule(f, "A");
    again.batch_size = 2;
    again.batch_pause_secs = 10;
    ended = false;
    boost::asio::co_spawn(f.io,
                          run_rule(*f.scheduler, again, state, SchedulerConfig{},
                                   f.scheduler->runs->enter(again.id, false)),
                          [&](std::exception_ptr) { ended = true; });
    f.drive_until([&] { return f.clock->sleepers() == 1; });
    const auto most = f.scheduler->device_lists->most_held.load();
    end_rule_runs(*f.scheduler, again.id, "правило удалено");
    f.drive_until([&] { return ended; });
    EXPECT_EQ(f.journal_texts().back(), "Правило прервано: правило удалено (в очередь поставлено 2 из 6 приборов)");
    EXPECT_EQ(f.commands().size(), 2u);
    EXPECT_EQ(f.scheduler->device_lists->held, 0u);
    EXPECT_EQ(f.scheduler->device_lists->most_held, most);
}

// A rule listing seven devices by id (one of them twice, on different pages), run by hand in
// batches of two with pauses: the rule the run is given holds no more than its first id, and at
// each pause the run holds one page of two ids at most, though it polls all six, once each, in
// the list's order.
TEST(RunPages, ARunOverARuleListingManyDevicesHoldsOnePage) {
    Fixture f;
    std::vector<Uuid> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(f.device("Д-" + std::to_string(i)).id);
    auto listed = ids;
    listed.insert(listed.begin() + 3, ids.front());
    auto r = f.rule(listed);
    r.batch_size = 2;
    r.batch_pause_secs = 10;
    f.t.run(db::insert_schedule(f.t.db(), r));
    const auto started = f.run(run_now(f.scheduler, r.id));
    ASSERT_EQ(started.outcome, RunNowOutcome::started);
    ASSERT_TRUE(started.rule);
    EXPECT_LE(started.rule->device_ids.size(), 1u) << "the run's rule holds its list";
    for (int pause = 0; pause < 2; ++pause) {
        f.drive_until([&] { return f.clock->sleepers() == 1; });
        EXPECT_LE(f.scheduler->device_lists->held, 2u);
        f.clock->advance(std::chrono::seconds(10));
    }
    f.drive_until([&] { return f.poll.second.size() == ids.size(); });
    std::vector<Uuid> sent;
    for (const auto& c : f.commands()) sent.push_back(c.device_id);
    EXPECT_EQ(sent, ids);
    EXPECT_LE(f.scheduler->device_lists->most_held, 2u);
    EXPECT_EQ(f.journal_texts()[1], "Опрос 6 приборов (batch: 2), период: последние 2 д.") << "counted by the database";
}

}  // namespace
}  // namespace zav::scheduler
