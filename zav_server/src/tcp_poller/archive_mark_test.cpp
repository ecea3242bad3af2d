// The archive-status mark of a stored reading is tried again while the database is away, so
// that a short outage loses no mark; what is given up is logged with what stays unmarked.

#include "tcp_poller/poller_common.hpp"

#include "db/archive_status.hpp"
#include "db/test_database.hpp"
#include "log/log_capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace zav::tcp_poller {
namespace {

using namespace std::chrono_literals;
using records::PollDataType;
using zav::log::testing::LogCapture;

constexpr std::string_view kMarkError = "Ошибка обновления archive_status: {}";

records::Reading reading_at(const Uuid& device, const char* timestamp) {
    records::Reading r;
    r.device_id = device;
    r.timestamp = DateTime::parse(timestamp);
    r.data_type = PollDataType::Hourly;
    return r;
}

bool mark(const db::Database& db, const records::Reading& reading) {
    return db::testing::run(detail::mark_archive_status(db, reading, kMarkError));
}

// The line of the mark given up: the caller's text with the error, then device, month,
// data type, day and hour.
void expect_given_up_line(const LogCapture& log, const Uuid& device, int tries) {
    const auto errors = log.lines("ERROR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Ошибка обновления archive_status: ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find("прибор " + device.to_string() +
                             ", 2026-03, hourly, день 7, час 10; попыток: " + std::to_string(tries)),
              std::string::npos)
        << errors[0];
}

TEST(ArchiveMark, AMarkLostToAShortOutageLandsOnceTheDatabaseIsBack) {
    db::testing::OwnTestServer server;
    db::testing::TestDatabase t("mark_back", server.uri());
    auto& db = t.db();
    const auto device = Uuid::new_v4();
    LogCapture log("zav_server::tcp_poller");
    server.stop();
    auto marked = std::async(std::launch::async, [&] { return mark(db, reading_at(device, "2026-03-07T10:05:00Z")); });
    // The database comes back after the first try has failed.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (log.lines("WARN").empty() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(log.lines("WARN").empty()) << "no failed try";
    server.restart();
    EXPECT_TRUE(marked.get());
    EXPECT_TRUE(log.lines("ERROR").empty());
    EXPECT_NE(log.lines("WARN")[0].find("archive_status: попытка 1 из 4 не удалась, повтор через 500 мс: "),
              std::string::npos)
        << log.lines("WARN")[0];

    const auto stored = t.run(db::find_archive_status(db, device, 2026, 3u));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].days, (std::map<std::uint32_t, std::vector<std::uint32_t>>{{7u, {10u}}}));
}

TEST(ArchiveMark, AMarkTheDatabaseNeverTakesIsGivenUpAfterEveryTry) {
    db::testing::OwnTestServer server;
    db::testing::TestDatabase t("mark_down", server.uri());
    auto& db = t.db();
    const auto device = Uuid::new_v4();
    server.stop();
    LogCapture log("zav_server::tcp_poller");
    EXPECT_FALSE(mark(db, reading_at(device, "2026-03-07T10:05:00Z")));
    const auto warnings = log.lines("WARN");
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_NE(warnings[0].find("попытка 1 из 4 не удалась, повтор через 500 мс"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("попытка 2 из 4 не удалась, повтор через 1000 мс"), std::string::npos) << warnings[1];
    EXPECT_NE(warnings[2].find("попытка 3 из 4 не удалась, повтор через 2000 мс"), std::string::npos) << warnings[2];
    expect_given_up_line(log, device, 4);
}

// The database's own refusal would come again: it is given up at once. (A day stored as
// one number, an older form, makes the server refuse the "$addToSet".)
TEST(ArchiveMark, ARefusalOfTheDatabaseIsNotTriedAgain) {
    db::testing::TestDatabase t("mark_refused");
    auto& db = t.db();
    const auto device = Uuid::new_v4();
    t.run(db.collection("archive_status")
              .insert_one(db::to_bson(db::Doc{{"device_id", db::Value::uuid(device)},
                                              {"year", 2026},
                                              {"month", 3},
                                              {"data_type", "hourly"},
                                              {"days", db::Doc{{"7", 9}}}})));
    LogCapture log("zav_server::tcp_poller");
    EXPECT_FALSE(mark(db, reading_at(device, "2026-03-07T10:05:00Z")));
    EXPECT_TRUE(log.lines("WARN").empty());
    expect_given_up_line(log, device, 1);
}

}  // namespace
}  // namespace zav::tcp_poller
