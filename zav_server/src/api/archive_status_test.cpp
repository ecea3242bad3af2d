// Archive completeness, the rebuild, the archive deletion and the per-device reading status
// against the test database, whose recomputations run the rebuild's own pipeline
// ($dateFromString).

#include "api/archive_status.hpp"
#include "api/test_support.hpp"
#include "db/records.hpp"
#include "json/value.hpp"
#include "log/log_capture.hpp"
#include "records/archive_status.hpp"
#include "records/reading.hpp"
#include "server/rebuild_places.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zav::api {
namespace {

using namespace std::chrono_literals;
using auth::Permission;
using records::PollDataType;
using records::Reading;
using testing::ApiHarness;
using zav::log::testing::LogCapture;

// Just the hour-deletion test stores a device record under this id. The other tests store readings
// or completeness records with no device behind them, which is why the all-scope audit entry shows
// the id where a name would stand.
const Uuid kDevice = Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");

// GoogleTest builds a new fixture object for each test. Members are initialised in declaration
// order, so `api` has to stay above the two tokens that are made through it.
class ArchiveApi : public ::testing::Test {
protected:
    ApiHarness api{"archive"};
    // The rights are split on purpose: this token cannot read the reading status and `reader`
    // cannot delete or rebuild. The 403 checks below depend on that, so adding a right to either
    // token would break them.
    std::string deleter = api.token({Permission::archives_read, Permission::archives_delete});
    std::string reader = api.token({Permission::archives_read, Permission::readings_read});

    // Goes through the server's own record conversion, so the time must be one that
    // `DateTime::parse` takes. Use `seed` when the exact stored text matters.
    void store(std::string_view time, PollDataType type = PollDataType::Hourly, const Uuid& device = kDevice,
               records::ReadingStatus status = {}) {
        api.run(api.db()
                    .collection("readings")
                    .insert_one(records::reading_to_bson(Reading{device, DateTime::parse(time), type, {}, status})));
    }
    // Readings of kDevice stored by an independent client (pymongo), in the stored form.
    void seed(const std::vector<std::pair<std::string, std::string>>& readings) {
        // Builds the inside of a Python list of tuples; the comma left after the last tuple is
        // legal there. The strings are pasted in unescaped, so they must hold no quotes, and the
        // list must not be empty, because pymongo's `insert_many` refuses an empty one.
        std::string list;
        for (const auto& [time, type] : readings) list += fmt::format(R"(("{}", "{}"),)", time, type);
        api.pymongo(fmt::format(R"(
dev = uid("{}")
db.readings.insert_many([{{"device_id": dev, "timestamp": t, "data_type": kind, "values": [], "status": "ok"}}
                         for t, kind in [{}]])
)",
                                kDevice.to_string(), list));
    }
    // Reads the whole collection whatever the device or type. As a set, it folds equal timestamps
    // into one, so tests that compare with it should give their readings distinct times.
    std::set<std::string> stored_times() {
        std::set<std::string> out;
        for (const auto& d : api.run(api.db().collection("readings").find({})))
            out.insert(records::reading_from_bson(d).timestamp.to_rfc3339());
        return out;
    }
};

TEST_F(ArchiveApi, HourDeletionTakesFractionsByTheirOwnSecondAndAuditsInOrder) {
    // With this record in place the audit entry can carry the device's name; without it the entry
    // would fall back to the id, as the all-scope test shows.
    api.run(db::insert_device(api.db(), [] {
        records::Device d;
        d.id = kDevice;
        d.name = "Котельная №1";
        return d;
    }()));
    // The stored timestamps are text, and '.' sorts before 'Z'. A plain text range from 23:00:00Z
    // to 00:00:00Z would therefore miss 23:00:00.400Z and wrongly take 00:00:00.400Z of the next
    // day. The daily reading at 23:30 lies inside the hour but must survive the data_type filter.
    seed({{"2024-03-10T22:59:59.999Z", "hourly"},
          {"2024-03-10T23:00:00Z", "hourly"},
          {"2024-03-10T23:00:00.400Z", "hourly"},
          {"2024-03-10T23:59:59.999Z", "hourly"},
          {"2024-03-11T00:00:00Z", "hourly"},
          {"2024-03-11T00:00:00.400Z", "hourly"},
          {"2024-03-10T23:30:00Z", "daily"}});

    const auto reply = api.call(Method::del,
                                "/api/archive?device_id=" + kDevice.to_string() +
                                    "&scope=hour&year=2024&month=3&day=10&hour=23&data_type=hourly",
                                deleter);
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The numbers are not padded (3, not 03), and the data type is capitalised here, while the
    // query and the audit details use "hourly".
    const auto entity_id = kDevice.to_string() + ":hour:2024:3:10:23:Hourly";
    EXPECT_EQ(reply.body, R"({"deleted_readings":3,"scope":"hour","entity_id":")" + entity_id + "\"}");
    // The count alone would not prove the range: a plain text comparison would also delete three
    // readings, but the wrong three. The surviving timestamps tell the two apart.
    EXPECT_EQ(stored_times(), (std::set<std::string>{"2024-03-10T22:59:59.999Z", "2024-03-11T00:00:00Z",
                                                     "2024-03-11T00:00:00.400Z", "2024-03-10T23:30:00Z"}));

    // What remains of March is recomputed for every data type.
    const auto status = json::parse_value(
        api.call(Method::get, "/api/archive-status?device_id=" + kDevice.to_string() + "&year=2024&month=3", reader)
            .body);
    // Hourly readings remain on 10 and 11 March and one daily reading on the 10th, so both types
    // must still have a record for the month, although the deletion named just one of them.
    std::set<std::string> types;
    for (const auto& s : status.find("statuses")->as_array()) types.insert(s.find("data_type")->as_string());
    EXPECT_EQ(types, (std::set<std::string>{"hourly", "daily"}));

    // The stored entry as an independent reader sees it: the details' keys in their order,
    // with their BSON types.
    EXPECT_EQ(
        api.pymongo(R"(
d = db.event_logs.find_one({})
print(" ".join(k + ":" + type(v).__name__ for k, v in d["details"].items()))
)"),
        "device_id:str device_name:str scope:str data_type:str year:Int64 month:Int64 day:Int64 hour:Int64 from:str "
        "to:str deleted_readings:Int64");
    const auto entries = api.event_logs();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].entity_id, entity_id);
    EXPECT_EQ(entries[0].entity_name, "Котельная №1 · hour · Hourly");
    // `from` is the first instant deleted and `to` the first one kept, so the hour 23 of 10 March
    // ends at midnight of the 11th.
    EXPECT_EQ(entries[0].details, json::Value(json::Object{{"device_id", kDevice.to_string()},
                                                           {"device_name", "Котельная №1"},
                                                           {"scope", "hour"},
                                                           {"data_type", "hourly"},
                                                           {"year", 2024},
                                                           {"month", 3},
                                                           {"day", 10},
                                                           {"hour", 23},
                                                           {"from", "2024-03-10T23:00:00Z"},
                                                           {"to", "2024-03-11T00:00:00Z"},
                                                           {"deleted_readings", 3}}));
}

// The year and month in the query name March 2024, yet the reading of January 2023 must go too:
// the expected count is 3, not 2.
TEST_F(ArchiveApi, AllScopeIgnoresYearAndMonthForThePeriod) {
    store("2023-01-01T00:00:00Z");
    store("2024-03-05T10:00:00Z", PollDataType::Daily);
    store("2024-03-05T11:00:00Z");
    const auto reply =
        api.call(Method::del, "/api/archive?device_id=" + kDevice.to_string() + "&scope=all&year=2024&month=3",
                 deleter);
    ASSERT_EQ(reply.status, 200);
    // Although they do not limit the period, the year and month given still appear in the id. The
    // parts for day and hour, which were not given, stay empty, and "*" stands for no data type:
    // "all:2024:3:::*".
    EXPECT_EQ(reply.body,
              R"({"deleted_readings":3,"scope":"all","entity_id":")" + kDevice.to_string() + ":all:2024:3:::*\"}");
    const auto entries = api.event_logs();
    ASSERT_EQ(entries.size(), 1u);
    // No device record exists here, so the id takes the place of the name, and `device_name` in
    // the details is null rather than absent. `find` is dereferenced, so both keys must be
    // present.
    EXPECT_EQ(entries[0].entity_name, kDevice.to_string() + " · all · *");
    EXPECT_EQ(*entries[0].details->find("from"), json::Value());
    EXPECT_EQ(*entries[0].details->find("device_name"), json::Value());
    EXPECT_TRUE(stored_times().empty());
}

TEST_F(ArchiveApi, BadPeriodsAre400WithTheirLogReason) {
    struct Case {
        std::string query;
        std::string reason;
    };
    // Missing parts are reported from the largest unit down: year, month, day, hour. Dates with
    // every part given fail as a whole, such as hour 24 or 31 April. Scope names are
    // case-sensitive, so "Month" is unknown. The last two cases are valid dates whose period has
    // an end that cannot be represented.
    const std::vector<Case> cases{
        {"scope=year", "unknown scope: year"},
        {"scope=Month&year=2024&month=3", "unknown scope: Month"},
        {"scope=", "unknown scope: "},
        {"scope=month", "year required"},
        {"scope=month&year=2024", "month required"},
        {"scope=day&year=2024&month=4", "day required"},
        {"scope=hour&year=2024&month=4&day=1", "hour required"},
        {"scope=hour&year=2024&month=4&day=1&hour=24", "invalid datetime"},
        {"scope=day&year=2024&month=4&day=31", "invalid datetime"},
        {"scope=month&year=2024&month=13", "invalid datetime"},
        {"scope=month&year=262142&month=12", "invalid datetime"},  // the next month is past the calendar
        {"scope=day&year=262142&month=12&day=31", "invalid datetime"},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that each case has its own capture, and the comparison below
        // can demand exactly one line. The client gets an empty body; the reason is seen in the
        // log alone.
        LogCapture log("zav_server::api::archive_status");
        const auto reply =
            api.call(Method::del, "/api/archive?device_id=" + kDevice.to_string() + "&" + c.query, deleter);
        EXPECT_EQ(reply.status, 400) << c.query;
        EXPECT_EQ(reply.body, "") << c.query;
        EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN /delete_archive: неверный запрос: " + c.reason})
            << c.query;
    }
    // The query is read before the right is tested.
    const auto nobody = api.token({Permission::archives_read});
    // This token lacks the delete right, but the request also lacks device_id, so 400 wins. With
    // the device given, the same token gets 403.
    EXPECT_EQ(api.call(Method::del, "/api/archive?scope=all", nobody).status, 400);
    EXPECT_EQ(api.call(Method::del, "/api/archive?device_id=" + kDevice.to_string() + "&scope=all", nobody).status,
              403);
}

TEST_F(ArchiveApi, MonthDeletionOfDecemberEndsAtTheNewYear) {
    // The two outer readings lie just outside December and the two inner ones at its edges.
    // Finding the end of the month has to carry into the next year, and the last 999 milliseconds
    // still belong to December.
    store("2024-11-30T23:59:59Z");
    store("2024-12-01T00:00:00Z");
    store("2024-12-31T23:59:59.999Z");
    store("2025-01-01T00:00:00Z");
    const auto reply =
        api.call(Method::del, "/api/archive?device_id=" + kDevice.to_string() + "&scope=month&year=2024&month=12",
                 deleter);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(stored_times(), (std::set<std::string>{"2024-11-30T23:59:59Z", "2025-01-01T00:00:00Z"}));
}

TEST_F(ArchiveApi, RebuildAnswersItsCountAndNeedsTheDeleteRight) {
    EXPECT_EQ(api.call(Method::post, "/api/archive-status/rebuild", reader).status, 403);
    auto empty = api.call(Method::post, "/api/archive-status/rebuild", deleter);
    EXPECT_EQ(empty.status, 200);
    // With no readings stored, a rebuild succeeds with a count of zero rather than an error.
    EXPECT_EQ(empty.body, R"({"rebuilt":0})");
    store("2024-02-01T00:00:00Z");
    store("2024-02-01T05:00:00Z");
    store("2024-03-01T00:00:00Z", PollDataType::Daily);
    // The count is of completeness records, not readings: the two hourly readings of February
    // share one record and the daily one of March makes the second, so 3 readings give 2. The
    // second pass must give the same count, since a rebuild replaces the records instead of adding
    // to them.
    for (int i = 0; i < 2; ++i) {
        LogCapture log("zav_server::db");
        auto reply = api.call(Method::post, "/api/archive-status/rebuild", deleter);
        EXPECT_EQ(reply.body, R"({"rebuilt":2})");
        EXPECT_EQ(log.lines("INFO"), std::vector<std::string>{"Пересчёт archive_status завершён: 2 документов"});
    }
    const auto read =
        api.call(Method::get, "/api/archive-status?device_id=" + kDevice.to_string() + "&year=2024", reader);
    // Without a month the whole year is listed. Two entries after two rebuilds also show that the
    // second left no duplicates.
    EXPECT_EQ(json::parse_value(read.body).find("statuses")->as_array().size(), 2u);
    // The year is required here, while an impossible month is no error and simply matches nothing.
    // The reading-status route differs: it refuses month 13 with 400.
    EXPECT_EQ(api.call(Method::get, "/api/archive-status?device_id=" + kDevice.to_string() + "&month=2", reader).body,
              "Failed to deserialize query string: missing field `year`");
    EXPECT_EQ(api.call(Method::get, "/api/archive-status?device_id=" + kDevice.to_string() + "&year=2024&month=13",
                       reader)
                  .body,
              R"({"statuses":[]})");
}

// A place of `account`'s rebuild, taken as the route takes it.
boost::asio::awaitable<server::RebuildPlaces::Place> rebuild_place(server::RebuildPlaces& places, std::string account) {
    // The account is taken by value so that the coroutine owns it while suspended. `std::get`
    // throws if the answer was a refusal, so a test that asks for more places than there are fails
    // here instead of going on without one.
    auto task = places.take(account, account);
    auto place = co_await std::move(task);
    co_return std::get<server::RebuildPlaces::Place>(std::move(place));
}

// With the rebuilds of the accounts named under way, a rebuild of the caller's is answered as
// the row says: past its account's one at once, past the sum's two after its patience.
TEST_F(ArchiveApi, RebuildsPastTheirAccountsOneOrTheSumAreRefusedWithRetryAfter) {
    // A reference to the state's own pointer, so the assignment below changes the limits that the
    // route sees. The patience of one millisecond keeps the cases that wait for a free place
    // short.
    auto& places = api.state().bounds.rebuilds;
    places = std::make_shared<server::RebuildPlaces>(server::RebuildPlacesSettings{.in_sum = 2, .patience = 1ms});
    const std::string mine = auth::testing::test_user_id;
    const auto other = api.token({Permission::archives_delete}, "Тестовая роль", "other-account", "other");
    // `caller` is a reference, so it must name a token that outlives the table, as `deleter` and
    // `other` do.
    struct Case {
        std::vector<std::string> under_way;
        const std::string& caller;
        unsigned status;
        std::string body;
    };
    const std::string refused_mine =
        "Пересчёт archive_status для этой учётной записи уже выполняется, дождитесь его окончания";
    const std::string refused_busy = "Сервер уже выполняет другие пересчёты archive_status, повторите запрос позже";
    // With one place held by `mine`, its own second rebuild gets 429 although the sum still has
    // room, while another account goes through. Once two places are held the sum is full, and a
    // caller with no rebuild of its own gets 503, whoever holds them.
    const Case cases[] = {
        {{}, deleter, 200, R"({"rebuilt":0})"},   {{mine}, deleter, 429, refused_mine},
        {{mine}, other, 200, R"({"rebuilt":0})"}, {{"x", "y"}, deleter, 503, refused_busy},
        {{mine, "x"}, other, 503, refused_busy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} under way, status {}", c.under_way.size(), c.status));
        // The places are given back when this vector lets go of them, so it has to live across the
        // call.
        std::vector<server::RebuildPlaces::Place> held;
        for (const auto& account : c.under_way) held.push_back(api.run(rebuild_place(*places, account)));
        const auto reply = api.call(Method::post, "/api/archive-status/rebuild", c.caller);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.header("Retry-After"), c.status == 200 ? std::nullopt : std::optional<std::string_view>("1"));
        // Giving back the held places first leaves zero under way only if the request has also
        // returned its own, whether it was served or refused.
        held.clear();
        EXPECT_EQ(places->under_way(), 0u);
    }
}

TEST_F(ArchiveApi, ReadingStatusOfPastMonthsAndRefusedMonths) {
    for (const auto& [year, month] : std::vector<std::pair<int, unsigned>>{{2024, 2}, {2023, 2}}) {
        records::ArchiveStatus s;
        s.device_id = kDevice;
        s.year = year;
        s.month = month;
        s.data_type = PollDataType::Hourly;
        // Hours present by day: three on day 1 and one on day 2, which gives the `hourly_count` of
        // 4 expected below for both years.
        s.days = {{1, {0, 1, 2}}, {2, {5}}};
        s.updated_at = DateTime::parse("2024-03-01T00:00:00Z");
        api.run(api.db().collection("archive_status").insert_one(records::archive_status_to_bson(s)));
    }
    // Two failed readings fall in February 2024, one hourly and one daily, giving an `error_count`
    // of 2. The third is at the first instant of March and must not be counted.
    store("2024-02-10T00:00:00Z", PollDataType::Hourly, kDevice, records::ReadingStatus::Timeout);
    store("2024-02-11T00:00:00Z", PollDataType::Daily, kDevice, records::ReadingStatus::CrcError);
    store("2024-03-01T00:00:00Z", PollDataType::Hourly, kDevice, records::ReadingStatus::Timeout);

    struct Case {
        std::string query;
        unsigned hourly_expected;
        unsigned daily_expected;
        unsigned errors;
    };
    // A past month is expected in full: 29 days × 24 hours = 696 for the leap year 2024, and 28 ×
    // 24 = 672 for 2023. The hourly count of 4 comes from the stored completeness records, as no
    // month has that many readings here.
    for (const auto& c : std::vector<Case>{{"year=2024&month=2", 696, 29, 2}, {"year=2023&month=2", 672, 28, 0}}) {
        const auto reply = api.call(Method::get, "/api/devices/reading-status?" + c.query, reader);
        ASSERT_EQ(reply.status, 200) << reply.body;
        const auto list = json::parse_value(reply.body).find("statuses")->as_array();
        ASSERT_EQ(list.size(), 1u) << c.query;
        EXPECT_EQ(list[0].find("hourly_count")->as_int64(), 4) << c.query;
        EXPECT_EQ(list[0].find("hourly_expected")->as_int64(), c.hourly_expected) << c.query;
        EXPECT_EQ(list[0].find("daily_expected")->as_int64(), c.daily_expected) << c.query;
        EXPECT_EQ(list[0].find("error_count")->as_int64(), c.errors) << c.query;
    }
    EXPECT_EQ(api.call(Method::get, "/api/devices/reading-status?year=2022&month=2", reader).body,
              R"({"statuses":[]})");
    struct Refused {
        std::string query;
        std::string body;
    };
    // A month may come without a year, so month=13 fails on its range and not on a missing field.
    // December of 262142 is refused like the year after it, since its end would fall in 262143.
    for (const auto& c : std::vector<Refused>{
             {"month=13", "Failed to deserialize query string: month: out of range 1..12"},
             {"year=2024&month=0", "Failed to deserialize query string: month: out of range 1..12"},
             {"year=262143&month=1", "Failed to deserialize query string: year: out of range"},
             {"year=262142&month=12", "Failed to deserialize query string: year: out of range"},
             {"year=x", "Failed to deserialize query string: year: invalid digit found in string"},
         }) {
        const auto reply = api.call(Method::get, "/api/devices/reading-status?" + c.query, reader);
        EXPECT_EQ(reply.status, 400) << c.query;
        EXPECT_EQ(reply.body, c.body) << c.query;
    }
    EXPECT_EQ(api.call(Method::get, "/api/devices/reading-status", deleter).status, 403);
}

// Stored documents that an independent client wrote and that do not read (a data type stored
// as a number; a timestamp no date parser takes) drive each failure path: the answer, and the
// log line at its level under its target. The reads come first: the failed rebuild has
// already removed the completeness records when it stops.
TEST_F(ArchiveApi, StoredDocumentsThatDoNotReadGiveEachFailureItsAnswerAndLogLine) {
    // Both documents belong to March 2024, the month that the requests below reach. The doubled
    // braces are fmt's escape for the single ones of Python.
    api.pymongo(fmt::format(R"(
dev = uid("{}")
db.archive_status.insert_one({{"device_id": dev, "year": 2024, "month": 3, "data_type": 7, "days": {{}},
                              "updated_at": "2024-03-20T00:00:00Z"}})
db.readings.insert_one({{"device_id": dev, "timestamp": "2024-03-15Tkaputt", "data_type": "hourly", "values": [],
                        "status": "ok"}})
)",
                            kDevice.to_string()));
    struct Case {
        Method method;
        std::string target;
        unsigned status;
        std::string log_target;
        std::string level;
        std::string line_start;
    };
    const auto device = kDevice.to_string();
    const auto token = api.token({Permission::archives_read, Permission::archives_delete, Permission::readings_read});
    // The deletion names 10 March, so the unreadable reading of the 15th is left in place, and the
    // recomputation of the month that follows then fails on it.
    const std::vector<Case> cases{
        {Method::get, "/api/archive-status?device_id=" + device + "&year=2024", 500, "zav_server::api::archive_status",
         "ERROR", "Ошибка получения archive_status: "},
        {Method::get, "/api/devices/reading-status?year=2024&month=3", 500, "zav_server::api::reading_status", "ERROR",
         "Ошибка получения reading statuses: "},
        {Method::post, "/api/archive-status/rebuild", 500, "zav_server::api::archive_status", "ERROR",
         "Ошибка пересчёта archive_status: "},
        // The readings are removed and the answer is the usual one; only the log tells.
        {Method::del, "/api/archive?device_id=" + device + "&scope=day&year=2024&month=3&day=10", 200,
         "zav_server::api::archive_status", "WARN", "Ошибка пересбора archive_status после удаления: "},
    };
    for (const auto& c : cases) {
        LogCapture log(c.log_target);
        const auto reply = api.call(c.method, c.target, token);
        EXPECT_EQ(reply.status, c.status) << c.target;
        // The deletion answers 200 with its usual body, so an empty body is demanded of the
        // failures alone.
        if (c.status == 500) {
            EXPECT_EQ(reply.body, "") << c.target;
        }
        const auto lines = log.lines(c.level);
        ASSERT_EQ(lines.size(), 1u) << c.target;
        // `rfind` with position 0 looks at the start of the line only, so this is a prefix test.
        // The text after the prefix comes from the error and is not fixed; the next check just
        // demands that there is some.
        EXPECT_EQ(lines[0].rfind(c.line_start, 0), 0u) << lines[0];
        EXPECT_NE(lines[0].size(), c.line_start.size()) << "the error's text follows: " << c.target;
    }
}

// A database that went away: the writes that no stored document can make fail answer 500
// with their log lines.
TEST(LostDatabase, DeletionsAnswer500WithTheirLogLines) {
    // A server of its own can be stopped without taking the database away from other tests. It is
    // declared before the harness, so it is destroyed after it.
    db::testing::OwnTestServer server;
    ApiHarness api("lost", server.uri());
    // The token is made while the server still runs; the requests come after the stop.
    const auto token = api.token({Permission::archives_delete, Permission::readings_export});
    server.stop();
    struct Case {
        std::string target;
        std::string log_target;
        std::string line_start;
    };
    const std::vector<Case> cases{
        {"/api/archive?device_id=" + kDevice.to_string() + "&scope=all", "zav_server::api::archive_status",
         "Ошибка удаления readings: "},
        {"/api/readings/override/" + kDevice.to_string(), "zav_server::api::reading_overrides",
         "delete_reading_override: "},
    };
    // Both routes must turn the lost connection into a plain 500 with an empty body and leave one
    // ERROR line under their own log target.
    for (const auto& c : cases) {
        LogCapture log(c.log_target);
        const auto reply = api.call(Method::del, c.target, token);
        EXPECT_EQ(reply.status, 500) << c.target;
        EXPECT_EQ(reply.body, "") << c.target;
        const auto lines = log.lines("ERROR");
        ASSERT_EQ(lines.size(), 1u) << c.target;
        EXPECT_EQ(lines[0].rfind(c.line_start, 0), 0u) << lines[0];
    }
}

}  // namespace
}  // namespace zav::api
