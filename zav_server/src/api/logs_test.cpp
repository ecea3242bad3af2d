// Traffic statistics, protocol logs and the event log over HTTP against the test database:
// the window and its limits, the success rate, the ordering and paging, the event-log time
// bounds against stored times of every fraction width, and each 500 path with its log line.

#include "api/query.hpp"
#include "api/test_support.hpp"
#include "db/records.hpp"
#include "json/value.hpp"
#include "log/log_capture.hpp"
#include "records/protocol_log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace zav::api {
namespace {

using auth::Permission;
using testing::ApiHarness;
using zav::log::testing::LogCapture;

// The pymongo script in the protocol-log test spells this id out as text again, so the two must be
// changed together.
const Uuid kDevice = Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
const Uuid kOther = Uuid::parse("0e2a8c1e-4a36-4a43-9a6c-0b0d6f3f6c11");

// Each token holds a single permission, so it also serves as the refused caller elsewhere:
// `scheduler` reads traffic and protocol logs and gets 403 on the event log, `auditor` the other
// way round.
class LogsApi : public ::testing::Test {
protected:
    ApiHarness api{"logs"};
    std::string scheduler = api.token({Permission::schedules_read});
    std::string auditor = api.token({Permission::journal_read});

    // Writes straight into the collection, past the routes and record types, so that a test can
    // also store documents that do not read, such as a device whose name is a number.
    void insert(const char* collection, db::Doc doc) {
        api.run(api.db().collection(collection).insert_one(db::to_bson(doc)));
    }
    // The failed count is stored as a 32-bit integer and the successful one as 64-bit, so the sums
    // meet both widths; `err` must therefore fit 32 bits. Each log carries 10 sent bytes, so a
    // row's byte sum is ten times its logs in the window.
    void exchange_log(const Uuid& device, const DateTime& time, std::int64_t ok, std::int64_t err) {
        insert("protocol_logs", db::Doc{{"device_id", db::Value::uuid(device)},
                                        {"timestamp", time.to_rfc3339()},
                                        {"bytes_tx_ok", std::int64_t{10}},
                                        {"exchanges_ok", ok},
                                        {"exchanges_err", std::int32_t(err)}});
    }
};

// The order asserted is not by the number of exchanges: kDevice with 2 + 1 = 3 stands before
// kOther with 4, none of them failed. Only kDevice has a device record, so kOther's row must fall
// back to its id as the name.
TEST_F(LogsApi, TrafficSumsOrdersAndRates) {
    const auto now = DateTime::now();
    records::Device named;
    named.id = kDevice;
    named.name = "Котельная";
    api.run(db::insert_device(api.db(), named));
    exchange_log(kDevice, now - std::chrono::minutes(5), 2, 1);
    exchange_log(kOther, now - std::chrono::minutes(5), 4, 0);
    exchange_log(kOther, now - std::chrono::hours(30), 100, 100);  // outside the default window
    // A log without any counter fields: its sums must come out as zero and its rate as 0.0, not as
    // a failed row or a division by zero.
    const auto lone = Uuid::new_v4();
    insert("protocol_logs", db::Doc{{"device_id", db::Value::uuid(lone)}, {"timestamp", now.to_rfc3339()}});

    const auto reply = api.call(Method::get, "/api/devices/traffic-stats", scheduler);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto list = json::parse_value(reply.body).as_array();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].find("device_name")->as_string(), "Котельная");
    EXPECT_EQ(list[1].find("device_name")->as_string(), kOther.to_string());
    EXPECT_EQ(list[2].find("device_id")->as_string(), lone.to_string());
    // The rates as the float text: 2/3, all successful, no exchanges at all.
    const auto text = reply.body;
    // Searched in the raw text, because parsing would lose how the number is written (1.0 against
    // 1). The first search also pins the default window of 24 hours and that period_hours directly
    // follows the rate.
    EXPECT_NE(text.find(R"("success_rate":0.6666667,"period_hours":24)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("success_rate":1.0,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("success_rate":0.0,)"), std::string::npos) << text;
    EXPECT_EQ(list[0].find("bytes_tx_ok")->as_int64(), 10);

    struct Case {
        std::string query;
        std::size_t count;
    };
    // A limit of zero or below is raised to one row rather than refused or taken as "no limit".
    // Forty-eight hours still give three rows, since the older log belongs to kOther, which has a
    // row already.
    for (const auto& c : std::vector<Case>{{"?limit=0", 1}, {"?limit=-5", 1}, {"?limit=2", 2}, {"?hours=48", 3}}) {
        const auto r = api.call(Method::get, "/api/devices/traffic-stats" + c.query, scheduler);
        ASSERT_EQ(r.status, 200) << c.query;
        EXPECT_EQ(json::parse_value(r.body).as_array().size(), c.count) << c.query;
    }
    // The wider window takes in the log of 30 hours ago, so kOther now has 0 + 100 failed
    // exchanges and moves from second place to first.
    const auto wide = json::parse_value(api.call(Method::get, "/api/devices/traffic-stats?hours=48", scheduler).body);
    EXPECT_EQ(wide.as_array()[0].find("exchanges_err")->as_int64(), 100);
    EXPECT_EQ(wide.as_array()[0].find("period_hours")->as_int64(), 48);

    // A window starting before the calendar's first date is refused naming the key.
    const auto far = api.call(Method::get, "/api/devices/traffic-stats?hours=4294967295", scheduler);
    // 4294967295 is 2^32 - 1, the largest 32-bit count; as hours it reaches back about 490,000
    // years, so the number itself reads and only the window's start is out of range.
    EXPECT_EQ(far.status, 400);
    EXPECT_EQ(far.body, "Failed to deserialize query string: hours: window starts before the earliest date");
    EXPECT_EQ(api.call(Method::get, "/api/devices/traffic-stats", auditor).status, 403);
}

// The success rate's text against numpy's float32: the 64-bit sums of successful and failed
// exchanges, each made a float32, divided in float32. Counts past 2^32-1 saturate in the
// answer but not in the rate.
TEST_F(LogsApi, TrafficSuccessRateIsTheFloat32Quotient) {
    // The pairs sit where float32 arithmetic shows. 16'777'217 is 2^24 + 1, which float32 rounds
    // to 16'777'216; over 16'777'218 that gives 0.9999999, where dividing first and rounding
    // afterwards would give 0.99999994. {0, 0} covers the empty sum, and 5'000'000'000 lies past
    // 2^32 - 1.
    const std::vector<std::pair<std::int64_t, std::int64_t>> counts{{2, 1},
                                                                    {1, 0},
                                                                    {0, 0},
                                                                    {1, 2},
                                                                    {5, 7},
                                                                    {1'000'000'000, 3},
                                                                    {16'777'217, 1},
                                                                    {3, 3},
                                                                    {1, 999},
                                                                    {5'000'000'000, 1},
                                                                    {123'456'789, 987'654'321},
                                                                    {7, 0}};
    // Becomes the inside of a Python list, "(2, 1),(1, 0),...", where the trailing comma is
    // allowed.
    std::string list;
    for (const auto& [ok, err] : counts) list += fmt::format("({}, {}),", ok, err);
    // The script both stores the logs and prints one "device rate" line per pair, so the expected
    // text comes from numpy and not from the code under test. A count of 5 is stored as 2 and 3,
    // with all failures in the first log.
    const auto oracle = api.pymongo(R"(
import numpy
now = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=5)
for ok, err in [)" + list + R"(]:
    device = uuid.uuid4()
    # Split over two logs, so that the sums are the server's own.
    for n, part in enumerate((ok // 2, ok - ok // 2)):
        db.protocol_logs.insert_one({"device_id": Binary(device.bytes, 0), "timestamp": now.strftime("%Y-%m-%dT%H:%M:%SZ"),
                                     "exchanges_ok": Int64(part), "exchanges_err": Int64(0 if n else err)})
    rate = numpy.float32(ok) / numpy.float32(ok + err) if ok + err else numpy.float32(0)
    print(device, str(rate))
)");
    // The limit is set well above the twelve devices stored, so that none is cut from the answer.
    const auto reply = api.call(Method::get, "/api/devices/traffic-stats?limit=100", scheduler);
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::istringstream lines(oracle);
    std::string device;
    std::string expected;
    std::size_t checked = 0;
    while (lines >> device >> expected) {
        // The rate is taken from the raw text to compare it digit for digit. The first
        // success_rate after the device's id is that row's own only while device_id is written
        // before it, and reading up to the next comma needs another field to follow the rate.
        const auto at = reply.body.find(R"("device_id":")" + device + '"');
        ASSERT_NE(at, std::string::npos) << device;
        const auto rate = reply.body.find(R"("success_rate":)", at) + std::string_view(R"("success_rate":)").size();
        EXPECT_EQ(reply.body.substr(rate, reply.body.find(',', rate) - rate), expected) << device;
        ++checked;
    }
    // Without this count, a script that printed nothing would leave the loop unentered and the
    // test would pass.
    EXPECT_EQ(checked, counts.size()) << oracle;
}

// The rows' devices are named from their id and name alone: a device whose other fields do not
// read keeps its name, one whose name does not read is named by its id, a device of no row is
// never read, and the later of two devices with one id names it.
TEST_F(LogsApi, TrafficNamesComeFromTheRowsDevicesAlone) {
    const auto now = DateTime::now();
    const auto twice = Uuid::new_v4();
    const auto nameless = Uuid::new_v4();
    insert("devices", db::Doc{{"id", db::Value::uuid(kDevice)}, {"name", "Котельная"}, {"enabled", "не флаг"}});
    insert("devices", db::Doc{{"id", db::Value::uuid(nameless)}, {"name", std::int32_t{5}}});
    insert("devices", db::Doc{{"id", db::Value::uuid(twice)}, {"name", "Первый"}});
    // Must be inserted after "Первый": the test expects the later of the two, so swapping the
    // inserts changes the expected name.
    insert("devices", db::Doc{{"id", db::Value::uuid(twice)}, {"name", "Второй"}});
    insert("devices", db::Doc{{"id", "не uuid"}, {"name", "Без строки"}});
    // The counts fall from 3 to 1 so that the rows have a definite order and can be checked by
    // index below.
    exchange_log(kDevice, now - std::chrono::minutes(5), 3, 3);
    exchange_log(nameless, now - std::chrono::minutes(5), 2, 2);
    exchange_log(twice, now - std::chrono::minutes(5), 1, 1);

    const auto reply = api.call(Method::get, "/api/devices/traffic-stats", scheduler);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto list = json::parse_value(reply.body).as_array();
    // Still three rows: the two device records sharing one id must not double that device's row.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].find("device_name")->as_string(), "Котельная");
    EXPECT_EQ(list[1].find("device_name")->as_string(), nameless.to_string());
    EXPECT_EQ(list[2].find("device_name")->as_string(), "Второй");
}

TEST_F(LogsApi, TrafficRowThatDoesNotReadIs500WithItsLogLine) {
    // A device id stored as a number (by an independent client) does not read as a row.
    api.pymongo(R"(
now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
db.protocol_logs.insert_one({"device_id": 7, "timestamp": now, "exchanges_ok": Int64(1)})
)");
    // Opened after the setup and before the call, so that the lines counted below are those of
    // this request.
    LogCapture log("zav_server::api::traffic");
    const auto reply = api.call(Method::get, "/api/devices/traffic-stats", scheduler);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "");
    ASSERT_EQ(log.lines("WARN").size(), 1u);
    // rfind with position 0 tests for a prefix; the reason after it is left open and only shown if
    // the check fails.
    EXPECT_EQ(log.lines("WARN")[0].rfind("traffic aggregate failed: ", 0), 0u) << log.lines("WARN")[0];
}

// The logs are stored oldest first, one second apart, so newest-first can only come from sorting
// and not from the order of insertion. The last one, 1'700'000'000 + 24, must head every list.
TEST_F(LogsApi, ProtocolLogsNewestFirstWithLimitsAndTextRefusals) {
    for (int i = 0; i < 25; ++i) {
        records::ProtocolLog log;
        log.device_id = kDevice;
        log.session_id = Uuid::new_v4();
        log.timestamp = DateTime::from_unix(1'700'000'000 + i);
        api.run(api.db().collection("protocol_logs").insert_one(records::protocol_log_to_bson(log)));
    }
    const auto base = "/api/devices/" + kDevice.to_string() + "/protocol-logs";
    struct Case {
        std::string query;
        std::size_t count;
    };
    // Without a limit 20 logs come back, while 0 means all 25, unlike the traffic route, where 0
    // gives one row. %2B100 decodes to "+100", which reads as a number and exceeds what is stored.
    for (const auto& c : std::vector<Case>{{"", 20}, {"?limit=3", 3}, {"?limit=0", 25}, {"?limit=%2B100", 25}}) {
        const auto reply = api.call(Method::get, base + c.query, scheduler);
        ASSERT_EQ(reply.status, 200) << c.query;
        const auto list = json::parse_value(reply.body).as_array();
        EXPECT_EQ(list.size(), c.count) << c.query;
        EXPECT_EQ(list[0].find("timestamp")->as_string(), DateTime::from_unix(1'700'000'024).to_rfc3339());
    }
    // A device without logs, and without a device record, gives an empty list rather than an
    // error.
    EXPECT_EQ(api.call(Method::get, "/api/devices/" + kOther.to_string() + "/protocol-logs", scheduler).body, "[]");
    // A negative limit is refused here, whereas the traffic route accepts it.
    EXPECT_EQ(api.call(Method::get, base + "?limit=-1", scheduler).status, 400);
    // These calls fix the order of the checks: without a token the bad id is not reached (401),
    // with one the id is judged before the permission (400), and only a well-formed id gets as far
    // as the 403.
    EXPECT_EQ(api.call(Method::get, "/api/devices/nope/protocol-logs", "").status, 401);
    EXPECT_EQ(api.call(Method::get, "/api/devices/nope/protocol-logs", auditor).status, 400);
    const auto refused = api.call(Method::get, base, auditor);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "Недостаточно прав");

    // A record that does not read (its exchanges a number), the newest: the list fails with it.
    api.pymongo(R"(db.protocol_logs.insert_one({"device_id": uid("67e55044-10b1-426f-9247-bb680e5fe0c8"),)"
                R"( "timestamp": "2099-01-01T00:00:00Z", "exchanges": 5}))");
    // With limit=0 the 25 readable logs are asked for as well, behind the one that fails; none of
    // them may appear in the answer.
    const auto failed = api.call(Method::get, base + "?limit=0", scheduler);
    EXPECT_EQ(failed.status, 500);
    EXPECT_FALSE(failed.body.empty());
    EXPECT_EQ(failed.body.find('['), std::string::npos) << "no partial list: " << failed.body;
}

// Stored event-log times of every fraction width around two bounds; the expected entries
// are those whose time, read as an instant, lies within the bounds.
TEST_F(LogsApi, EventLogTimeBoundsHoldForEveryFractionWidth) {
    // Comparing these times as text would go wrong: '.' sorts before 'Z', so "10:00:05.001Z" would
    // come before "10:00:05Z". Some entries are one instant written in different widths, such as
    // .500Z and .500000Z, and a bound must take or leave them together.
    const std::vector<std::string> stored{
        "2024-03-10T09:59:59.999Z",       "2024-03-10T10:00:00Z",           "2024-03-10T10:00:00.499Z",
        "2024-03-10T10:00:00.499999999Z", "2024-03-10T10:00:00.500Z",       "2024-03-10T10:00:00.500000Z",
        "2024-03-10T10:00:00.500000001Z", "2024-03-10T10:00:00.900Z",       "2024-03-10T10:00:03Z",
        "2024-03-10T10:00:04.999999999Z", "2024-03-10T10:00:05Z",           "2024-03-10T10:00:05.000Z",
        "2024-03-10T10:00:05.000250Z",    "2024-03-10T10:00:05.000250001Z", "2024-03-10T10:00:05.001Z",
        "2024-03-10T10:00:06Z",           "2024-03-10T10:00:00.000Z",       "2024-03-10T10:00:05.000249Z",
    };
    // Stored by an independent client, each time text as it stands.
    std::string texts;
    // Each text is stored both as the timestamp and as entity_id, which later tells which entries
    // came back. The texts must therefore stay distinct, even where the instants are equal.
    for (const auto& time : stored) texts += "\"" + time + "\",";
    api.pymongo(R"(
db.event_logs.insert_many([{"id": Binary(uuid.uuid4().bytes, 0), "user_id": "u", "username": "tester",
                            "action": "login", "entity_type": "auth", "entity_id": t, "entity_name": None,
                            "timestamp": t} for t in [)" +
                texts + "]])");
    struct Case {
        std::optional<std::string> from;
        std::optional<std::string> to;
    };
    // Bounds are written in other widths than the stored times: .5Z must take in .500Z and
    // .500000Z, and .00025Z must take in .000250Z but not .000250001Z. The +03:00 bound is the
    // same instant as its partner, leaving exactly one entry. The plus is sent as %2B because a
    // bare one decodes to a space.
    const std::vector<Case> cases{
        {"2024-03-10T10:00:00.5Z", "2024-03-10T10:00:05.00025Z"},
        {"2024-03-10T10:00:00Z", "2024-03-10T10:00:05Z"},
        {"2024-03-10T10:00:00.500000001Z", std::nullopt},
        {std::nullopt, "2024-03-10T10:00:00.499999999Z"},
        {"2024-03-10T10:00:00.4995Z", "2024-03-10T10:00:00.5Z"},  // both in one second
        {"2024-03-10T13:00:05.000249%2B03:00", "2024-03-10T10:00:05.000249Z"},
        {"2024-03-10T10:00:06Z", "2024-03-10T10:00:05Z"},  // from after to
    };
    for (const auto& c : cases) {
        std::string target = "/api/event-logs?limit=0";
        if (c.from) target += "&from=" + *c.from;
        if (c.to) target += "&to=" + *c.to;
        // The bounds are decoded here since the parser needs "+03:00" and not "%2B03:00". The
        // expected set is then worked out by comparing instants, with both ends included; a `from`
        // after `to` gives an empty set and still a 200.
        const auto from = c.from ? std::optional(DateTime::parse(form_decode(*c.from))) : std::nullopt;
        const auto to = c.to ? std::optional(DateTime::parse(form_decode(*c.to))) : std::nullopt;
        std::set<std::string> expected;
        for (const auto& time : stored) {
            const auto t = DateTime::parse(time);
            if ((!from || t >= *from) && (!to || t <= *to)) expected.insert(time);
        }
        const auto reply = api.call(Method::get, target, auditor);
        ASSERT_EQ(reply.status, 200) << target << ": " << reply.body;
        std::set<std::string> got;
        const auto parsed = json::parse_value(reply.body);
        for (const auto& e : parsed.as_array()) got.insert(e.find("entity_id")->as_string());
        EXPECT_EQ(got, expected) << target;
    }
}

TEST_F(LogsApi, EventLogFiltersPagingAndFailure) {
    // entity_id is the index, so the first entry of a page tells where it starts. Odd indexes
    // belong to Anna and multiples of 3 are access_denied, so both together match 3, 9, ..., 117:
    // 20 entries, the newest being 117.
    for (int i = 0; i < 120; ++i) {
        records::EventLog entry;
        entry.id = Uuid::new_v4();
        entry.user_id = i % 2 ? "a" : "b";
        entry.username = i % 2 ? "Anna" : "boris";
        entry.action = i % 3 ? records::EventAction::Login : records::EventAction::AccessDenied;
        entry.entity_type = records::EntityType::Auth;
        entry.entity_id = std::to_string(i);
        entry.timestamp = DateTime::from_unix(1'700'000'000 + i);
        api.run(db::insert_event_log(api.db(), entry));
    }
    struct Case {
        std::string query;
        std::size_t count;
        std::string first_entity;
    };
    // Without a limit a page holds 100 entries. Offset 2 skips 119 and 118, so the page starts at
    // 117. User names match by exact letter case, an unknown action matches nothing instead of
    // being refused, and the unknown key "actions" is ignored.
    const std::vector<Case> cases{
        {"", 100, "119"},
        {"?limit=0", 120, "119"},
        {"?limit=5&offset=2", 5, "117"},
        {"?offset=500", 0, ""},
        {"?username=Anna&action=access_denied&entity_type=auth", 20, "117"},
        {"?username=anna", 0, ""},
        {"?action=nonsense&actions=x", 0, ""},
    };
    for (const auto& c : cases) {
        const auto reply = api.call(Method::get, "/api/event-logs" + c.query, auditor);
        ASSERT_EQ(reply.status, 200) << c.query;
        const auto list = json::parse_value(reply.body).as_array();
        EXPECT_EQ(list.size(), c.count) << c.query;
        if (!list.empty()) {
            EXPECT_EQ(list[0].find("entity_id")->as_string(), c.first_entity) << c.query;
        }
    }
    // A time without an offset or Z names no instant and is refused.
    EXPECT_EQ(api.call(Method::get, "/api/event-logs?from=2024-03-10T10:00:00", auditor).status, 400);
    // The scheduler may not read this log, yet gets 400 and not 403: the query is judged before
    // the permission.
    EXPECT_EQ(api.call(Method::get, "/api/event-logs?offset=-1", scheduler).status, 400);
    const auto refused = api.call(Method::get, "/api/event-logs", scheduler);
    EXPECT_EQ(refused.status, 403);
    // The refusal has no body here, unlike the protocol-log route with its text.
    EXPECT_EQ(refused.body, "");

    // Dated 2099 to be the newest entry: the call below reads only the first page of 100, and an
    // older record that does not read would lie beyond it.
    api.pymongo(R"(db.event_logs.insert_one({"id": 1, "timestamp": "2099-01-01T00:00:00Z"}))");
    LogCapture log("zav_server::api::event_logs");
    const auto failed = api.call(Method::get, "/api/event-logs", auditor);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "");
    // This route reports its failure as ERROR, the traffic route as WARN, so the level is part of
    // what is checked.
    ASSERT_EQ(log.lines("ERROR").size(), 1u);
    EXPECT_EQ(log.lines("ERROR")[0].rfind("Ошибка запроса журнала: ", 0), 0u);
}

}  // namespace
}  // namespace zav::api
