// The in-memory journal list: a repeated message in a row is not listed again, and the
// list keeps the latest 100 entries.

#include "live/recent_journal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace zav::live {
namespace {

using scheduler::LogLevel;
using scheduler::SchedulerJournalRecord;

SchedulerJournalRecord entry(std::string message, std::optional<std::string> device = std::nullopt,
                             LogLevel level = LogLevel::info) {
    SchedulerJournalRecord r;
    r.id = Uuid::new_v4();
    r.timestamp = DateTime::now();
    r.device_name = std::move(device);
    r.message = std::move(message);
    r.level = level;
    return r;
}

TEST(JournalList, RepeatsInARowAreComparedOnTheMessageTextOnly) {
    struct Step {
        SchedulerJournalRecord record;
        bool appended;
    };
    const std::vector<Step> steps{
        {entry("ТВ-1: опрос завершён", "ТВ-1"), true},
        {entry("ТВ-1: опрос завершён", "ТВ-1"), false},                     // the same poll outcome again
        {entry("ТВ-1: опрос завершён", "другой", LogLevel::error), false},  // another device of that name
        {entry("ТВ-1: опрос завершён "), true},                             // one byte more
        {entry("ТВ-1: опрос завершён", "ТВ-1"), true},                      // not in a row any more
    };
    std::deque<SchedulerJournalRecord> list;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(append_journal_entry(list, steps[i].record), steps[i].appended) << "step " << i;
    }
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list.front(), steps[0].record);
    EXPECT_EQ(list.back(), steps[4].record);
}

TEST(JournalList, TheHundredAndFirstEntryDropsTheOldest) {
    std::deque<SchedulerJournalRecord> list;
    for (int i = 0; i < 101; ++i) ASSERT_TRUE(append_journal_entry(list, entry("строка " + std::to_string(i))));
    ASSERT_EQ(list.size(), journal_capacity);
    EXPECT_EQ(list.front().message, "строка 1");
    EXPECT_EQ(list.back().message, "строка 100");
}

TEST(JournalList, AppendsUnderTheWriteLock) {
    Journal journal;
    boost::asio::io_context io;
    std::vector<bool> results;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto first = entry("a");
            results.push_back(co_await append_to_journal(journal, first));
            results.push_back(co_await append_to_journal(journal, first));
            auto held = co_await journal.read();
            results.push_back(held->size() == 1);
        },
        boost::asio::detached);
    io.run();
    EXPECT_EQ(results, (std::vector<bool>{true, false, true}));
}

}  // namespace
}  // namespace zav::live
