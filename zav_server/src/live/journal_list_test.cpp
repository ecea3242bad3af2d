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

// Entries of the longest texts a writer leaves (bound_journal_texts) fill the byte bound before
// the line bound; the newest always stays, and a long name or message is cut on a character.
TEST(JournalList, LongEntriesAreCutAndTheListStaysWithinItsBytes) {
    std::deque<SchedulerJournalRecord> list;
    for (int i = 0; i < 100; ++i) {
        auto record = entry(std::to_string(i) + std::string(5'000, 'x'), std::string(3'000, 'y'));
        record.rule_name = std::string(1'001, 'z');
        scheduler::bound_journal_texts(record);
        ASSERT_EQ(record.message.size(), scheduler::journal_text_most);
        ASSERT_EQ(record.device_name->size(), scheduler::journal_name_most);
        ASSERT_TRUE(record.message.ends_with("…"));
        ASSERT_TRUE(append_journal_entry(list, record));
    }
    std::size_t bytes = 0;
    for (const auto& r : list) bytes += scheduler::journal_record_bytes(r);
    EXPECT_LE(bytes, journal_bytes_most);
    EXPECT_LT(list.size(), journal_capacity);
    EXPECT_GT(list.size(), 50u) << "the status report's 50 lines still fit";
    EXPECT_TRUE(list.back().message.starts_with("99x"));

    auto cyrillic = entry(std::string("а") + std::string(journal_bytes_most, 'x'));  // past the bound alone
    std::string letters;
    for (int i = 0; i < 301; ++i) letters += "ы";
    auto named = entry("x", letters);
    scheduler::bound_journal_texts(named);
    EXPECT_EQ(named.device_name->size(), 511u) << "254 letters of 2 bytes and the 3 of \"…\"";
    ASSERT_TRUE(append_journal_entry(list, cyrillic));
    EXPECT_EQ(list.back().message, cyrillic.message) << "the newest entry stays";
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
