// The engine's database writes under their one retry policy. The archive-status mark of a
// stored reading is tried again while the database is away, so that a short outage loses no
// mark; what is given up is logged with what stays unmarked. The insert of a reading is
// tried again the same way: a reading read during a short outage lands once the database is
// back; one the database never takes is given up with its device and tries in the ERROR
// line; a refusal (the server's, or the driver's of a document too large) and a duplicate are
// not tried again.

#include "tcp_poller/saver.hpp"
#include "tcp_poller/session_log.hpp"

#include "live/messages.hpp"

#include "async/broadcast.hpp"
#include "db/archive_status.hpp"
#include "db/prepare.hpp"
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

constexpr std::string_view kSaveError = "Ошибка сохранения показания: {}";
constexpr std::string_view kMarkError = "Ошибка обновления archive_status: {}";

records::Reading reading_at(const Uuid& device, const char* timestamp) {
    records::Reading r;
    r.device_id = device;
    r.timestamp = DateTime::parse(timestamp);
    r.data_type = PollDataType::Hourly;
    r.values = {{"Q", 1.5, "Гкал", std::nullopt, std::nullopt}};
    return r;
}

// The engine's policy, or a short one for the tests of a database that stays away.
bool mark(const db::Database& db, const records::Reading& reading, detail::DbWriteRetry retry = {}) {
    return db::testing::run(detail::mark_archive_status(db, reading, kMarkError, retry));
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

struct Saver {
    explicit Saver(const db::Database& db) : db(db) {
        auto [tx, rx] = async::make_broadcast_pair<live::LiveEvent>(100);
        events = std::move(tx);
        events_rx = std::move(rx);
    }
    std::optional<db::SaveOutcome> save(const records::Reading& r, bool overwrite = false,
                                        detail::DbWriteRetry retry = {}) {
        const PollContext poll{db, events, r.device_id, "", std::nullopt};
        detail::SaveRules rules;
        rules.overwrite = overwrite;
        rules.save_error = kSaveError;
        rules.mark_error = kMarkError;
        return db::testing::run(detail::save_and_announce(poll, r, rules, retry));
    }
    std::size_t live_readings() {
        std::size_t n = 0;
        while (auto got = events_rx.try_recv()) {
            const auto* message = std::get_if<live::LiveEvent>(&*got);
            if (message && std::holds_alternative<live::NewReading>((*message)->value)) ++n;
        }
        return n;
    }
    std::size_t stored(db::testing::TestDatabase& t) { return t.run(t.db().collection("readings").find({})).size(); }

    const db::Database& db;
    live::EventSender events;
    live::EventReceiver events_rx;
};

// Waits (at most a minute) for the first failed try of `log`.
void await_failed_try(const LogCapture& log) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (log.lines("WARN").empty() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(log.lines("WARN").empty()) << "no failed try";
}

TEST(ArchiveMark, AMarkLostToAShortOutageLandsOnceTheDatabaseIsBack) {
    db::testing::OwnTestServer server;
    db::testing::TestDatabase t("mark_back", server.uri());
    auto& db = t.db();
    const auto device = Uuid::new_v4();
    LogCapture log("zav_server::tcp_poller");
    server.stop();
    auto marked = std::async(std::launch::async, [&] { return mark(db, reading_at(device, "2026-03-07T10:05:00Z")); });
    await_failed_try(log);  // the database comes back after the first try has failed
    server.restart();
    EXPECT_TRUE(marked.get());
    EXPECT_TRUE(log.lines("ERROR").empty());
    EXPECT_NE(log.lines("WARN")[0].find("archive_status: попытка 1 из 7 не удалась, повтор через 500 мс: "),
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
    EXPECT_FALSE(mark(db, reading_at(device, "2026-03-07T10:05:00Z"), {4, 50ms}));
    const auto warnings = log.lines("WARN");
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_NE(warnings[0].find("попытка 1 из 4 не удалась, повтор через 50 мс"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("попытка 2 из 4 не удалась, повтор через 100 мс"), std::string::npos) << warnings[1];
    EXPECT_NE(warnings[2].find("попытка 3 из 4 не удалась, повтор через 200 мс"), std::string::npos) << warnings[2];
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

// The policy outlasts a database away for 30 s, even when every try fails at once.
TEST(ReadingSave, TheRetryPolicyOutlastsThirtySecondsOfOutage) {
    const detail::DbWriteRetry policy;
    EXPECT_GE(policy.total_pause(), 30s);
    EXPECT_EQ((detail::DbWriteRetry{4, 500ms}.total_pause()), 3500ms);
}

TEST(ReadingSave, AReadingSavedWhileTheDatabaseIsStoppedLandsOnceItIsBack) {
    db::testing::OwnTestServer server;
    db::testing::TestDatabase t("save_back", server.uri());
    t.run(db::ensure_readings_index(t.db()));
    Saver saver(t.db());
    const auto device = Uuid::new_v4();
    LogCapture log("zav_server::tcp_poller");
    server.stop();
    auto saved = std::async(std::launch::async, [&] { return saver.save(reading_at(device, "2026-03-07T10:00:00Z")); });
    await_failed_try(log);
    server.restart();  // empty again (no index): the reading and its mark are written anew
    EXPECT_EQ(saved.get(), db::SaveOutcome::Inserted);
    EXPECT_TRUE(log.lines("ERROR").empty()) << log.lines("ERROR")[0];
    EXPECT_NE(log.lines("WARN")[0].find("Сохранение показания: попытка 1 из 7 не удалась, повтор через 500 мс: "),
              std::string::npos)
        << log.lines("WARN")[0];
    EXPECT_EQ(saver.stored(t), 1u);
    EXPECT_EQ(saver.live_readings(), 1u);
    const auto marks = t.run(db::find_archive_status(t.db(), device, 2026, 3u));
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].days, (std::map<std::uint32_t, std::vector<std::uint32_t>>{{7u, {10u}}}));
}

// A frozen database holds the insert past its deadline; the insert lands when the database
// comes back, and the next try's duplicate is that reading: stored, marked, sent live.
TEST(ReadingSave, AnInsertThatLandsAfterItsDeadlineCountsAsStored) {
    db::testing::OwnTestServer server;
    db::testing::TestDatabase t("save_frozen", server.uri());
    t.run(db::ensure_readings_index(t.db()));
    Saver saver(t.db());
    const auto device = Uuid::new_v4();
    LogCapture log("zav_server::tcp_poller");
    server.freeze();
    auto saved = std::async(std::launch::async, [&] { return saver.save(reading_at(device, "2026-03-07T11:00:00Z")); });
    await_failed_try(log);
    server.thaw();
    EXPECT_EQ(saved.get(), db::SaveOutcome::Inserted);
    EXPECT_TRUE(log.lines("ERROR").empty()) << log.lines("ERROR")[0];
    EXPECT_EQ(saver.stored(t), 1u);
    EXPECT_EQ(saver.live_readings(), 1u);
    EXPECT_EQ(t.run(db::find_archive_status(t.db(), device, 2026, 3u)).size(), 1u);
}

TEST(ReadingSave, AReadingTheDatabaseNeverTakesIsDroppedWithItsDeviceAndTries) {
    db::testing::OwnTestServer server;
    db::testing::TestDatabase t("save_down", server.uri());
    Saver saver(t.db());
    const auto device = Uuid::new_v4();
    server.stop();
    LogCapture log("zav_server::tcp_poller");
    EXPECT_EQ(saver.save(reading_at(device, "2026-03-07T10:00:00Z"), false, {3, 50ms}), std::nullopt);
    EXPECT_EQ(log.lines("WARN").size(), 2u);
    const auto errors = log.lines("ERROR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Ошибка сохранения показания: ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find("(не сохранено: прибор " + device.to_string() +
                             ", 2026-03-07T10:00:00Z, hourly; попыток: 3)"),
              std::string::npos)
        << errors[0];
    EXPECT_EQ(saver.live_readings(), 0u);
}

// A refusal would come again: one try, given up with its ERROR line. The server refuses the
// second reading of one hour in overwrite mode under a unique index on the time alone; the
// driver refuses, before sending it, a reading whose document is larger than a database
// document may be (a text of 17 MiB).
TEST(ReadingSave, ARefusalIsNotTriedAgain) {
    for (const bool by_server : {true, false}) {
        SCOPED_TRACE(by_server ? "refused by the server" : "refused by the driver");
        db::testing::TestDatabase t("save_refused");
        Saver saver(t.db());
        auto refused = reading_at(Uuid::new_v4(), "2026-03-07T10:00:00Z");
        if (by_server) {
            t.run(t.db()
                      .collection("readings")
                      .create_index({db::Doc{{"timestamp", std::int32_t{1}}}, "one_per_hour", true}));
            ASSERT_EQ(saver.save(reading_at(Uuid::new_v4(), "2026-03-07T10:00:00Z"), true), db::SaveOutcome::Inserted);
        } else {
            refused.values[0].text_value = std::string(17 << 20, 'x');
        }
        LogCapture log("zav_server::tcp_poller");
        EXPECT_EQ(saver.save(refused, by_server, {3, 50ms}), std::nullopt);
        EXPECT_TRUE(log.lines("WARN").empty()) << log.lines("WARN")[0];
        const auto errors = log.lines("ERROR");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find("попыток: 1)"), std::string::npos) << errors[0].substr(0, 300);
        EXPECT_EQ(saver.live_readings(), by_server ? 1u : 0u);  // the first reading of the hour
    }
}

// A reading already stored is the Duplicate outcome at once: not tried again, not marked,
// not sent live.
TEST(ReadingSave, ADuplicateIsNotTriedAgain) {
    db::testing::TestDatabase t("save_duplicate");
    t.run(db::ensure_readings_index(t.db()));
    Saver saver(t.db());
    const auto device = Uuid::new_v4();
    ASSERT_EQ(saver.save(reading_at(device, "2026-03-07T10:00:00Z")), db::SaveOutcome::Inserted);
    ASSERT_EQ(saver.live_readings(), 1u);
    LogCapture log("zav_server::tcp_poller");
    EXPECT_EQ(saver.save(reading_at(device, "2026-03-07T10:00:00Z")), db::SaveOutcome::Duplicate);
    EXPECT_TRUE(log.lines("WARN").empty());
    EXPECT_TRUE(log.lines("ERROR").empty());
    EXPECT_EQ(saver.live_readings(), 0u);
}

// A poll's protocol log is stored as its readings are: an insert that meets a stopped or a
// frozen database lands once it is back, and once only (its own "_id", kept over the tries,
// makes a try that finds what an unanswered one stored count as stored).
TEST(ProtocolLogStore, ALogStoredWhileTheDatabaseIsAwayLandsOnceItIsBack) {
    for (const bool frozen : {false, true}) {
        SCOPED_TRACE(frozen ? "frozen" : "stopped");
        db::testing::OwnTestServer server;
        db::testing::TestDatabase t("protocol_log_back", server.uri());
        records::ProtocolLog log;
        log.device_id = Uuid::new_v4();
        log.session_id = Uuid::new_v4();
        log.timestamp = DateTime::parse("2026-03-07T10:00:00Z");
        log.exchanges_ok = 3;
        log.log_lines = {{3, "строка"}};
        auto& db = t.db();  // connected before the database goes away
        LogCapture capture("zav_server::tcp_poller");
        frozen ? server.freeze() : server.stop();
        auto stored = std::async(std::launch::async, [&] { db::testing::run(store_protocol_log(db, log, {})); });
        await_failed_try(capture);
        frozen ? server.thaw() : server.restart();
        stored.get();
        EXPECT_TRUE(capture.lines("ERROR").empty()) << capture.lines("ERROR")[0];
        EXPECT_NE(capture.lines("WARN")[0].find("Сохранение лога протокола: попытка 1 из 7 не удалась"),
                  std::string::npos)
            << capture.lines("WARN")[0];
        const auto documents = t.run(t.db().collection("protocol_logs").find({}));
        ASSERT_EQ(documents.size(), 1u);
        EXPECT_EQ(records::protocol_log_from_bson(documents[0]), log);
    }
}

}  // namespace
}  // namespace zav::tcp_poller
