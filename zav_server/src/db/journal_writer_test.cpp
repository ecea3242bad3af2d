// The scheduler journal's writer through a database that is stopped and started again: every
// line handed over while it was away is stored once it is back, each once; past the writer's
// bound the lines are counted, and the count is stored in one line of its own.

#include "db/journal_writer.hpp"

#include "db/test_database.hpp"
#include "log/log_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace zav::db {
namespace {

using namespace std::chrono_literals;
using testing::OwnTestServer;
using testing::TestDatabase;
using zav::scheduler::LogLevel;
using zav::scheduler::SchedulerJournalRecord;

SchedulerJournalRecord line(int n) {
    SchedulerJournalRecord record;
    record.id = Uuid::new_v4();
    record.timestamp = DateTime::from_unix(1'772'348'400 + n);
    record.rule_id = Uuid::new_v4();
    record.rule_name = "Правило";
    record.message = "Прибор " + std::to_string(n) + ": опрос завершён";
    return record;
}

TEST(JournalWriter, LinesWrittenWhileTheDatabaseIsAwayAreStoredOnceItIsBackAndThoseBeyondTheBoundCounted) {
    OwnTestServer server;
    // Two databases of the one server: a writer within its bound, and one of three lines.
    TestDatabase within("journal_within", server.uri()), bounded("journal_bounded", server.uri());
    // Tries for longer than a stopped server takes to start again (the pauses alone: 20 ms
    // doubled, over 5 min).
    const DbWriteRetry retry{15, 20ms};
    JournalWriter roomy(within.db(), {.retry = retry});
    JournalWriter small(bounded.db(), {.lines = 3, .retry = retry});
    server.stop();

    struct Case {
        JournalWriter& writer;
        int lines;
        std::vector<SchedulerJournalRecord> written;
        std::vector<bool> queued;
    };
    std::vector<Case> cases{{roomy, 6, {}, {}}, {small, 8, {}, {}}};
    boost::asio::io_context io;
    for (auto& c : cases) {
        for (int n = 0; n < c.lines; ++n) {
            c.written.push_back(line(n));
            boost::asio::co_spawn(
                io,
                [](Case& c, SchedulerJournalRecord record) -> awaitable<void> {
                    c.queued.push_back(co_await c.writer.write(record));
                }(c, c.written.back()),
                boost::asio::detached);
        }
    }
    // The writers try while the server is away, and end once they have written.
    std::thread runner([&io] { io.run(); });
    std::this_thread::sleep_for(300ms);
    server.restart();
    runner.join();

    const auto roomy_lines = within.stored("scheduler_journal", zav::scheduler::journal_record_from_bson);
    EXPECT_EQ(cases[0].queued, std::vector<bool>(6, true));
    auto sorted = [](std::vector<SchedulerJournalRecord> records) {
        std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
        return records;
    };
    EXPECT_EQ(sorted(roomy_lines), sorted(cases[0].written));

    EXPECT_EQ(cases[1].queued, (std::vector<bool>{true, true, true, false, false, false, false, false}));
    std::vector<SchedulerJournalRecord> kept, counts;
    for (auto& record : bounded.stored("scheduler_journal", zav::scheduler::journal_record_from_bson))
        (record.rule_id ? kept : counts).push_back(std::move(record));
    EXPECT_EQ(sorted(kept), sorted({cases[1].written.begin(), cases[1].written.begin() + 3}));
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0].message, "5 записей журнала не сохранено: очередь записи переполнена");
    EXPECT_EQ(counts[0].level, LogLevel::warning);
}

// A line the database refuses (here a unique index on the message) is logged and leaves the
// other lines of its insert stored, each once; it is not counted as a line the database was away for.
TEST(JournalWriter, ALineRefusedLeavesTheOthersOfItsInsertStored) {
    TestDatabase t("journal_refused");
    t.run(t.db().command(
        Doc{{"createIndexes", "scheduler_journal"},
            {"indexes", Array{Doc{{"key", Doc{{"message", 1}}}, {"name", "message_unique"}, {"unique", true}}}}}));
    zav::log::testing::LogCapture logs("zav_server::db");
    JournalWriter writer(t.db());
    auto twice = line(0);
    twice.id = Uuid::new_v4();
    const std::vector<SchedulerJournalRecord> written{line(0), line(1), twice, line(2)};
    boost::asio::io_context io;
    // All four handed over before the writer starts: one insert.
    for (const auto& record : written) boost::asio::co_spawn(io, writer.write(record), boost::asio::detached);
    io.run();
    std::vector<std::string> messages;
    for (const auto& record : t.stored("scheduler_journal", zav::scheduler::journal_record_from_bson))
        messages.push_back(record.message);
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ(messages, (std::vector<std::string>{written[0].message, written[1].message, written[3].message}));
    const auto warnings = logs.lines("WARN");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Не удалось сохранить запись журнала в БД: ")) << warnings[0];
}

}  // namespace
}  // namespace zav::db
