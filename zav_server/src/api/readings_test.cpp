// The readings and reading-override endpoints against the test database: order and bounds
// of the stored-time texts, the limits, the corrections' set-on-insert fields and the
// refusals in their order (token, query or body, permission).

#include "api/test_support.hpp"
#include "db/readings.hpp"
#include "json/value.hpp"
#include "log/log_capture.hpp"
#include "records/reading.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zav::api {
namespace {

using auth::Permission;
using records::PollDataType;
using records::Reading;
using records::RegisterValue;
using testing::ApiHarness;
using zav::log::testing::LogCapture;

// The scripts below and one list of targets spell this UUID out as text, so a change here must be
// made there too.
const Uuid kDevice = Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
const Uuid kOther = Uuid::parse("0e2a8c1e-4a36-4a43-9a6c-0b0d6f3f6c11");

DateTime at(std::string_view text) { return DateTime::parse(text); }

// The time is parsed and later written again by the server's own code, whereas the scripts below
// insert their time texts exactly as given.
Reading reading(const Uuid& device, std::string_view time, PollDataType type, std::vector<RegisterValue> values = {}) {
    return Reading{device, at(time), type, std::move(values), {}};
}

// Holds a server harness and two callers for each test. The members are initialised in the order
// they are declared, and the tokens are made by the harness, so api must stay first. The reader
// lacks readings_export, which is what the override tests use to get a 403; the exporter holds
// both permissions.
class ReadingsApi : public ::testing::Test {
protected:
    ApiHarness api{"readings"};
    std::string reader = api.token({Permission::readings_read});
    std::string exporter = api.token({Permission::readings_read, Permission::readings_export});

    // Goes past HTTP straight into the collection, in the form the server's own reading_to_bson
    // gives, and waits until the insert is done.
    void store(const Reading& r) { api.run(api.db().collection("readings").insert_one(records::reading_to_bson(r))); }

    // The "timestamp" texts of a JSON array of readings, in order.
    static std::vector<std::string> times(const Response& reply) {
        // Fit for successful answers only: a refusal's body is plain text or empty, not an array.
        // Callers therefore assert status 200 first.
        std::vector<std::string> out;
        const auto parsed = json::parse_value(reply.body);
        for (const auto& r : parsed.as_array()) out.push_back(r.find("timestamp")->as_string());
        return out;
    }
};

// The rows go in out of order and with a second device among them, so neither the order nor the
// filter can come out right by insertion order alone.
TEST_F(ReadingsApi, ListFiltersByDeviceBoundsAndTypeOldestFirst) {
    // Stored by an independent client, in the stored form (fractions as the poll writes them).
    api.pymongo(R"(
dev, other = uid("67e55044-10b1-426f-9247-bb680e5fe0c8"), uid("0e2a8c1e-4a36-4a43-9a6c-0b0d6f3f6c11")
def r(d, t, kind): return {"device_id": d, "timestamp": t, "data_type": kind, "values": [], "status": "ok"}
db.readings.insert_many([r(dev, "2024-03-10T02:00:00Z", "hourly"), r(dev, "2024-03-10T00:00:00Z", "hourly"),
                         r(dev, "2024-03-10T01:00:00.500Z", "hourly"), r(dev, "2024-03-10T01:00:00Z", "daily"),
                         r(other, "2024-03-10T01:00:00Z", "hourly")])
)");
    // Each case appends its parameters to this, so the device filter applies to all of them.
    const std::string base = "/api/readings?device_id=" + kDevice.to_string();

    struct Case {
        std::string query;
        std::vector<std::string> expected;
    };
    // Times are ordered as texts: "01:00:00.500Z" comes before "01:00:00Z" because '.' sorts below
    // 'Z'. In the case with an offset, 03:59:00.900+03:00 becomes the bound 00:59:00Z; the type
    // filter then drops the daily reading at 01:00:00Z and only the .500 one is left. The plus
    // sign is sent as %2B since a bare one in a query can be read as a space. A limit of 0 gives
    // all four readings here, and a range whose start is after its end gives an empty list, not a
    // refusal.
    const std::vector<Case> cases{
        {"", {"2024-03-10T00:00:00Z", "2024-03-10T01:00:00.500Z", "2024-03-10T01:00:00Z", "2024-03-10T02:00:00Z"}},
        {"&data_type=daily", {"2024-03-10T01:00:00Z"}},
        // A stored fraction sorts below the whole-second bound text of its second: left out
        // by a lower bound of that second, kept by an upper bound.
        {"&from=2024-03-10T01:00:00Z", {"2024-03-10T01:00:00Z", "2024-03-10T02:00:00Z"}},
        {"&to=2024-03-10T01:00:00Z", {"2024-03-10T00:00:00Z", "2024-03-10T01:00:00.500Z", "2024-03-10T01:00:00Z"}},
        // The offset is taken to UTC, the fraction of the bound dropped.
        {"&from=2024-03-10T03:59:00.900%2B03:00&to=2024-03-10T01:00:00Z&data_type=hourly",
         {"2024-03-10T01:00:00.500Z"}},
        {"&limit=2", {"2024-03-10T00:00:00Z", "2024-03-10T01:00:00.500Z"}},
        {"&limit=0",
         {"2024-03-10T00:00:00Z", "2024-03-10T01:00:00.500Z", "2024-03-10T01:00:00Z", "2024-03-10T02:00:00Z"}},
        {"&from=2024-03-11T00:00:00Z&to=2024-03-10T00:00:00Z", {}},
    };
    for (const auto& c : cases) {
        const auto reply = api.call(Method::get, base + c.query, reader);
        // Asserted, not merely expected: the next line parses the body as an array, and a
        // refusal's text would hide the real failure.
        ASSERT_EQ(reply.status, 200) << c.query << ": " << reply.body;
        EXPECT_EQ(times(reply), c.expected) << c.query;
    }
}

TEST_F(ReadingsApi, RecentCountsAndZeroLimitIsTheDefault) {
    // 105 readings a minute apart, more than the cap of 100, so that the case with limit=500 is
    // cut by the cap and not by running out of readings.
    for (int i = 0; i < 105; ++i) {
        store(reading(kDevice, DateTime::from_unix(1'700'000'000 + i * 60).to_rfc3339(), PollDataType::Current));
    }
    struct Case {
        std::string query;
        std::size_t count;
    };
    // A missing limit and a limit of 0 both give the default of 20; 50 is taken as it is and 500
    // is cut to 100.
    for (const auto& c : std::vector<Case>{{"", 20}, {"?limit=0", 20}, {"?limit=50", 50}, {"?limit=500", 100}}) {
        const auto reply = api.call(Method::get, "/api/readings/recent" + c.query, reader);
        ASSERT_EQ(reply.status, 200) << c.query;
        const auto got = times(reply);
        EXPECT_EQ(got.size(), c.count) << c.query;
        // The last one stored has i = 104, which is 6240 seconds after the first. Whatever the
        // count, it must lead the answer, so the limit has to cut the oldest readings.
        EXPECT_EQ(got.front(), DateTime::from_unix(1'700'000'000 + 104 * 60).to_rfc3339()) << "newest first";
    }
}

TEST_F(ReadingsApi, RefusalsComeInTheirOrder) {
    struct Case {
        std::string target;
        std::string token;
        unsigned status;
        std::string body;
    };
    // A valid token without readings_read. With it a bad query still answers 400, and only a query
    // that reads gets as far as the 403, which shows that the query is read before the permission
    // is checked.
    const auto nobody = api.token({Permission::devices_read});
    // The first case is wrong twice, with no token and an unreadable device_id, and the missing
    // token wins with 401. The negative limits are refused as digits that do not parse, because
    // the limit is unsigned.
    const std::vector<Case> cases{
        {"/api/readings?device_id=x", "", 401, ""},
        {"/api/readings", nobody, 400, "Failed to deserialize query string: missing field `device_id`"},
        {"/api/readings?device_id=" + kDevice.to_string() + "&limit=-1", nobody, 400,
         "Failed to deserialize query string: limit: invalid digit found in string"},
        {"/api/readings?device_id=" + kDevice.to_string(), nobody, 403, ""},
        {"/api/readings/recent?limit=-5", reader, 400,
         "Failed to deserialize query string: limit: invalid digit found in string"},
        {"/api/readings/recent", nobody, 403, ""},
    };
    for (const auto& c : cases) {
        const auto reply = api.call(Method::get, c.target, c.token);
        EXPECT_EQ(reply.status, c.status) << c.target;
        // The body of a 401 is left unchecked; for the other statuses it must match to the letter.
        if (c.status != 401) {
            EXPECT_EQ(reply.body, c.body) << c.target;
        }
    }
}

TEST_F(ReadingsApi, UnreadableStoredReadingIsABare500NeverAPartialList) {
    // A readable reading, older than the broken one. The device list, oldest first, comes to it
    // before the failure, so an answer that sent elements as they were read would already hold a
    // part of the list.
    store(reading(kDevice, "2024-03-10T00:00:00Z", PollDataType::Hourly));
    // A data type stored as a number does not read as a reading.
    api.pymongo(R"(
db.readings.insert_one({"device_id": uid("67e55044-10b1-426f-9247-bb680e5fe0c8"),
                        "timestamp": "2024-03-10T01:00:00Z", "data_type": 7, "values": [], "status": "ok"})
)");
    // The two routes meet the broken document at different points: last in the device list, first
    // in the recent one. Both must answer with an empty body.
    for (const auto* target :
         {"/api/readings?device_id=67e55044-10b1-426f-9247-bb680e5fe0c8", "/api/readings/recent"}) {
        const auto reply = api.call(Method::get, target, reader);
        EXPECT_EQ(reply.status, 500) << target;
        EXPECT_EQ(reply.body, "") << target;
    }
}

// The extra text is put right after the override value, inside the object, so it has to bring its
// own leading comma, as in `,"comment":"x"`. Device, type and parameter are fixed, so corrections
// made with this body differ by time alone.
std::string override_body(std::string_view time, double value, std::string_view extra = "") {
    return fmt::format(
        R"({{"device_id":"{}","timestamp":"{}","data_type":"hourly","param_name":"Q","override_value":{}{}}})",
        kDevice.to_string(), time, value, extra);
}

TEST_F(ReadingsApi, OverrideFindsTheOriginalWithinTheSecondAndKeepsItsFirstState) {
    // Stored by an independent client. Several readings in the requested second: the one at
    // the exact instant wins; in the second after, only fractional ones: the earliest is found.
    api.pymongo(R"(
dev = uid("67e55044-10b1-426f-9247-bb680e5fe0c8")
def v(name, value, unit="", text=None):
    d = {"name": name, "value": value, "unit": unit}
    if text is not None: d["text_value"] = text
    return d
def r(t, values): return {"device_id": dev, "timestamp": t, "data_type": "hourly", "values": values, "status": "ok"}
db.readings.insert_many([r("2024-03-10T01:00:00.500Z", [v("Q", 7.5, "Гкал")]),
                         r("2024-03-10T01:00:00Z", [v("Q", 1.25, "Гкал", "первый"), v("Q", 9.0)]),
                         r("2024-03-10T02:00:00.900Z", [v("Q", 4.0)]),
                         r("2024-03-10T02:00:00.250Z", [v("Q", 3.0)])])
)");

    struct Case {
        std::string time;
        double original;
        json::Value original_text;
        std::string stored_time;
    };
    // The first time loses its fraction and becomes 01:00:00Z, where a reading exists: its first
    // Q, 1.25, is taken, not the second Q of 9.0 nor the 7.5 of the .500 reading. The second is
    // 02:00:00Z in UTC, where no exact reading exists; .250 is earlier than .900, though stored
    // after it, so 3.0 is found. The third second has no reading, so the original becomes the 42.0
    // that is sent.
    const std::vector<Case> cases{
        {"2024-03-10T01:00:00.700Z", 1.25, json::Value("первый"), "2024-03-10T01:00:00Z"},
        {"2024-03-10T05:00:00.000+03:00", 3.0, json::Value(), "2024-03-10T02:00:00Z"},
        {"2024-03-10T03:00:00Z", 42.0, json::Value(), "2024-03-10T03:00:00Z"},  // no reading: the new value
    };
    for (const auto& c : cases) {
        const auto reply = api.call(Method::put, "/api/readings/override", exporter, override_body(c.time, 42.0));
        ASSERT_EQ(reply.status, 200) << c.time << ": " << reply.body;
        const auto stored = json::parse_value(reply.body);
        EXPECT_EQ(stored.find("original_value")->as_f64(), c.original) << c.time;
        // A missing original_text is compared as an empty value, so a case without a text does not
        // depend on whether the key is left out or written as null.
        EXPECT_EQ(stored.find("original_text") ? *stored.find("original_text") : json::Value(), c.original_text)
            << c.time;
        EXPECT_EQ(stored.find("timestamp")->as_string(), c.stored_time) << c.time;
        // Each case creates its correction, and a new correction carries the same time in both
        // fields.
        EXPECT_EQ(stored.find("created_at")->as_string(), stored.find("updated_at")->as_string());
    }

    // The same second as the first case once that one's fraction is dropped, so this request meets
    // the correction already made there and adds no new one.
    const auto first = json::parse_value(
        api.call(Method::put, "/api/readings/override", exporter, override_body("2024-03-10T01:00:00Z", 42.0)).body);
    // What is set on insert only is kept by a later upsert: changed behind the server's back,
    // the stored values come back instead of those the second request would insert.
    api.pymongo(R"(
db.reading_overrides.update_one({"timestamp": "2024-03-10T01:00:00Z"},
                                {"$set": {"created_at": "2000-01-02T03:04:05Z", "original_value": 99.5}})
)");
    // Sends another value and a comment to the same correction. The id, the original value and the
    // creation time must survive, while the override value and the comment are replaced.
    const auto second =
        json::parse_value(api.call(Method::put, "/api/readings/override", exporter,
                                   override_body("2024-03-10T01:00:00Z", 50.0, R"(,"comment":"исправлено")"))
                              .body);
    EXPECT_EQ(second.find("id")->as_string(), first.find("id")->as_string());
    // Neither the 1.25 of the reading nor the new 50.0: the 99.5 written by the script shows that
    // the original is not worked out again on a later upsert.
    EXPECT_EQ(second.find("original_value")->as_f64(), 99.5);
    EXPECT_EQ(second.find("created_at")->as_string(), "2000-01-02T03:04:05Z");
    EXPECT_EQ(second.find("override_value")->as_f64(), 50.0);
    EXPECT_EQ(second.find("comment")->as_string(), "исправлено");
    EXPECT_EQ(second.find("user_id")->as_string(), "11111111-2222-4333-8444-555555555555");
    // The stored BSON types, as an independent reader sees them (bytes: binary of the
    // generic subtype; the texts of the times without a fraction).
    EXPECT_EQ(api.pymongo(R"(
d = db.reading_overrides.find_one({"timestamp": "2024-03-10T01:00:00Z"})
for k in sorted(d):
    val = d[k]
    print(k, type(val).__name__ + (str(len(val)) if isinstance(val, bytes) else ""),
          val if isinstance(val, (str, float)) and k != "_id" else "")
)"),
              "_id ObjectId \n"
              "comment str исправлено\n"
              "created_at str 2000-01-02T03:04:05Z\n"
              "data_type str hourly\n"
              "device_id bytes16 \n"
              "id bytes16 \n"
              "original_text str первый\n"
              "original_value float 99.5\n"
              "override_text NoneType \n"
              "override_value float 50.0\n"
              "param_name str Q\n"
              "timestamp str 2024-03-10T01:00:00Z\n"
              "updated_at str " +
                  second.find("updated_at")->as_string() +
                  "\n"
                  "user_id bytes16 \n"
                  "user_name str tester");
    // Python builds each UUID from the 16 bytes in their plain order, so equal texts show that the
    // bytes are stored in the order in which the UUID is written.
    EXPECT_EQ(api.pymongo(R"(
d = db.reading_overrides.find_one({"timestamp": "2024-03-10T01:00:00Z"})
print(uuid.UUID(bytes=d["id"]), uuid.UUID(bytes=d["device_id"]), uuid.UUID(bytes=d["user_id"]))
)"),
              first.find("id")->as_string() + " " + kDevice.to_string() + " 11111111-2222-4333-8444-555555555555");
    // One correction for each of the three cases; the two later requests for 01:00:00Z updated the
    // first of them.
    EXPECT_EQ(api.run(api.db().collection("reading_overrides").count({})), 3);

    // Both bounds are inclusive: the corrections at exactly 01:00:00Z and 02:00:00Z are listed and
    // the one at 03:00:00Z is not. The reader may list them without the export permission.
    const auto listed = api.call(Method::get,
                                 "/api/readings/overrides?device_id=" + kDevice.to_string() +
                                     "&from=2024-03-10T01:00:00Z&to=2024-03-10T02:00:00Z",
                                 reader);
    ASSERT_EQ(listed.status, 200);
    EXPECT_EQ(json::parse_value(listed.body).find("overrides")->as_array().size(), 2u);

    const auto id = first.find("id")->as_string();
    // The order of these calls matters. The refused delete must leave the correction in place for
    // the 204 that follows, and the repeated delete then finds nothing and answers 404.
    EXPECT_EQ(api.call(Method::del, "/api/readings/override/" + id, reader).status, 403);
    EXPECT_EQ(api.call(Method::del, "/api/readings/override/" + id, exporter).status, 204);
    EXPECT_EQ(api.call(Method::del, "/api/readings/override/" + id, exporter).status, 404);
    // The reader may not delete, yet gets 400 and not 403: the id in the path is read before the
    // permission is checked.
    EXPECT_EQ(api.call(Method::del, "/api/readings/override/nope", reader).status, 400);
}

TEST_F(ReadingsApi, OverrideRefusalsAndACallerWhoseIdIsNoUuid) {
    EXPECT_EQ(api.call(Method::put, "/api/readings/override", reader, override_body("2024-03-10T01:00:00Z", 1)).status,
              403);
    // The same caller as above, refused with 403 for a good body, gets 422 for one that does not
    // read, so the body comes before the permission.
    EXPECT_EQ(api.call(Method::put, "/api/readings/override", reader, R"({"device_id":1})").status, 422);
    // Unlike the list of readings, where both bounds may be left out, the list of corrections
    // needs them.
    EXPECT_EQ(api.call(Method::get,
                       "/api/readings/overrides?device_id=" + kDevice.to_string() + "&to=2024-03-10T01:00:00Z", reader)
                  .body,
              "Failed to deserialize query string: missing field `from`");
    // The export permission alone is enough to write a correction. The token's subject is no UUID:
    // the request is still accepted, the user is stored under the all-zero UUID, and the name is
    // what still tells who made the change.
    const auto odd = api.token({Permission::readings_export}, "r", "not-a-uuid", "оператор");
    const auto reply = api.call(Method::put, "/api/readings/override", odd, override_body("2024-03-10T01:00:00Z", 1));
    ASSERT_EQ(reply.status, 200);
    const auto stored = json::parse_value(reply.body);
    EXPECT_EQ(stored.find("user_id")->as_string(), "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(stored.find("user_name")->as_string(), "оператор");
    // Without a comment the key is left out of the answer altogether, not written as null.
    EXPECT_EQ(stored.find("comment"), nullptr);
}

// Stored documents that an independent client wrote and that do not read: a correction whose
// original value is a text, a reading whose values are no list. Each failure answers a bare
// 500 with its error line, and nothing is written.
TEST_F(ReadingsApi, OverrideFailuresOfUnreadableStoredDocuments) {
    // The correction and the reading are broken at different hours, 05:00 and 07:00, so that each
    // request below meets just one of them.
    api.pymongo(R"(
dev = uid("67e55044-10b1-426f-9247-bb680e5fe0c8")
db.reading_overrides.insert_one({"id": uid("5d3c9a4e-8b1f-4c2d-9e7a-6f5b4c3d2e1f"), "device_id": dev,
    "timestamp": "2024-03-10T05:00:00Z", "data_type": "hourly", "param_name": "Q", "original_value": "kaputt",
    "original_text": None, "created_at": "2024-03-10T05:10:00Z", "override_value": 1.0, "override_text": None,
    "comment": None, "user_id": uid("11111111-2222-4333-8444-555555555555"), "user_name": "tester",
    "updated_at": "2024-03-10T05:10:00Z"})
db.readings.insert_one({"device_id": dev, "timestamp": "2024-03-10T07:00:00.250Z", "data_type": "hourly",
                        "values": "kaputt", "status": "ok"})
)");
    struct Case {
        Method method;
        std::string target;
        std::string body;
        std::string line_start;
    };
    // The list covers 05:00 and meets the broken correction. The first put is for the same device,
    // time, type and parameter as that correction; there is no reading at 05:00 to fail on, so the
    // error comes from the upsert. The second put finds the .250 reading within its second and
    // fails on its values, before any upsert.
    const std::vector<Case> cases{
        {Method::get,
         "/api/readings/overrides?device_id=" + kDevice.to_string() +
             "&from=2024-03-10T04:00:00Z&to=2024-03-10T06:00:00Z",
         "", "list_reading_overrides: "},
        {Method::put, "/api/readings/override", override_body("2024-03-10T05:00:00Z", 2.0),
         "upsert_reading_override: "},
        {Method::put, "/api/readings/override", override_body("2024-03-10T07:00:00Z", 2.0), "find_reading_value: "},
    };
    for (const auto& c : cases) {
        // Made anew for each case, so the count of error lines below covers this one call only.
        LogCapture log("zav_server::api::reading_overrides");
        const auto reply = api.call(c.method, c.target, exporter, c.body);
        EXPECT_EQ(reply.status, 500) << c.line_start;
        EXPECT_EQ(reply.body, "") << c.line_start;
        const auto lines = log.lines("ERROR");
        ASSERT_EQ(lines.size(), 1u) << c.line_start;
        // A search anchored at position 0: the line must begin with the name of the step that
        // failed. With that settled, a differing size can only mean a longer line, that is, some
        // error text after the prefix.
        EXPECT_EQ(lines[0].rfind(c.line_start, 0), 0u) << lines[0];
        EXPECT_NE(lines[0].size(), c.line_start.size()) << "the error's text follows";
    }
    // A correction would be stored under the second without its fraction, so this exact text would
    // find it. None may exist, since the lookup of the original failed first.
    EXPECT_EQ(api.pymongo(R"(print(db.reading_overrides.count_documents({"timestamp": "2024-03-10T07:00:00Z"})))"),
              "0");
}

// Tokens minted by PyJWT, an independent signer, holding exactly the permission a read route
// needs: that one alone opens the route, and every other permission together does not.
TEST_F(ReadingsApi, PyJwtTokensWithExactlyTheRoutesPermission) {
    struct Case {
        std::string target;
        Permission needed;
    };
    const std::string device = kDevice.to_string();
    // The targets carry every parameter their routes need. A missing one would answer 400 ahead of
    // the permission check, and the 403 expected below would never be reached.
    const std::vector<Case> cases{
        {"/api/readings?device_id=" + device, Permission::readings_read},
        {"/api/readings/recent", Permission::readings_read},
        {"/api/readings/overrides?device_id=" + device + "&from=2024-03-10T01:00:00Z&to=2024-03-10T02:00:00Z",
         Permission::readings_read},
        {"/api/archive-status?device_id=" + device + "&year=2024&month=3", Permission::archives_read},
        {"/api/devices/reading-status", Permission::readings_read},
        {"/api/devices/traffic-stats", Permission::schedules_read},
        {"/api/devices/" + device + "/protocol-logs", Permission::schedules_read},
        {"/api/event-logs", Permission::journal_read},
    };
    // One token with only the needed permission and one with all the others, per case.
    std::string payloads = "[";
    // Builds a Python list of pairs such as (['a'], ['b','c',]). Python allows the trailing
    // commas, so nothing has to be trimmed. The second list is made from all_permissions, so a
    // permission added later is covered without a change here.
    for (const auto& c : cases) {
        std::string others;
        for (const auto p : auth::all_permissions()) {
            if (p != c.needed) others += fmt::format("'{}',", auth::code(p));
        }
        payloads += fmt::format("(['{}'], [{}]),", auth::code(c.needed), others);
    }
    payloads += "]";
    // Prints two tokens for each case, in the order of the cases: first the one with the needed
    // permission alone, then the one with all the others. They are signed with the harness's
    // secret and expire after ten minutes.
    const auto run = zav::shell::run_python_script(fmt::format(R"PY(
import jwt, time
now = int(time.time())
for only, others in {}:
    for permissions in (only, others):
        claims = {{"sub": "11111111-2222-4333-8444-555555555555", "username": "pyjwt", "display_name": None,
                   "created_at": 1700000000, "exp": now + 600, "iat": now, "permissions": permissions}}
        print(jwt.encode(claims, "{}", algorithm="HS256"))
)PY",
                                                               payloads, testing::test_jwt_secret));
    ASSERT_EQ(run.status, 0) << run.output;
    std::vector<std::string> tokens;
    // Splits the output at line ends. The last line has no newline after it, so the search gives
    // npos, which min turns into the size of the output. A newline at the very end would add an
    // empty token and fail the count below.
    for (std::size_t at = 0; at <= run.output.size();) {
        const auto end = std::min(run.output.find('\n', at), run.output.size());
        tokens.push_back(run.output.substr(at, end - at));
        at = end + 1;
    }
    // Eight cases give sixteen tokens. The loop below finds them by position, so a stray line
    // printed by the script must stop the test here.
    ASSERT_EQ(tokens.size(), 2 * cases.size()) << run.output;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(api.call(Method::get, cases[i].target, tokens[2 * i]).status, 200u) << cases[i].target;
        EXPECT_EQ(api.call(Method::get, cases[i].target, tokens[2 * i + 1]).status, 403u) << cases[i].target;
    }
}

}  // namespace
}  // namespace zav::api
