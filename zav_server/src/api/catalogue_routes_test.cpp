// The catalogue and settings routes through the whole router: token, path, query and body
// refusals before the permission, the reply forms, and the audit entries.

#include "api/loopback_server.hpp"
#include "api/test_support.hpp"
#include "testing/run_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <tuple>
#include <vector>

namespace zav::api {
namespace {

using auth::Permission;
using testing::ApiHarness;

// Lower-case and hyphenated, the form in which the server writes ids, because answers are compared
// with strings built from it.
const std::string kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// A device body; `answered` gives the form the server writes (absent texts as null).
std::string device_json(const std::string& id, const std::string& metadata = "{}", bool enabled = true,
                        bool answered = false) {
    // Answers are compared as whole strings, so the order of the keys here must match the server's
    // output. The metadata is pasted in as raw JSON, which lets a test tell 1 from 1.0 or send
    // keys that must be refused.
    return R"({"id":")" + id +
           R"(","name":"ВКТ-7 #1","device_type":"vkt7","resource_type":"heating",)"
           R"("connection":{"client":{"host":"10.0.0.5","port":4001}},"modbus_address":1,)" +
           std::string(answered ? R"("serial_number":null,"location":null,)" : "") + R"("enabled":)" +
           std::string(enabled ? "true" : "false") +
           R"(,"created_at":"2026-03-01T00:00:00Z","updated_at":"2026-03-01T00:00:00Z","metadata":)" + metadata + "}";
}

// Gives each test a harness with its own state, an administrator's token and a private directory
// for the settings file, since several of the routes write that file.
class Routes : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name together keep parallel runs, and the tests within one
        // run, out of each other's directories.
        dir_ =
            std::filesystem::temp_directory_path() / ("zav_routes_" + std::to_string(::getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        api_.state().config_path = dir_ / "zavserver.json";  // not the harness's shared file
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Must stay declared before admin_, whose initializer calls into it; members are initialized
    // in the order of declaration.
    ApiHarness api_{"routes"};
    std::string admin_ = api_.admin_token();
    std::filesystem::path dir_;
};

// Pins the order of the checks by sending requests that fail in two ways at once; the status shows
// which check came first. The token `none` is valid but holds only facilities_read, so with it a
// 400 or 422 on a device route means the input was read before the permission was checked.
TEST_F(Routes, TokenThenPathQueryOrBodyThenPermission) {
    const auto none = api_.token({Permission::facilities_read});
    struct Case {
        Method method;
        std::string target;
        std::string token;
        std::string body;
        unsigned status;
        std::string reply;  // a prefix of the body
    };
    // The pairs to keep together: offset=-1 gives 401 without a token but 400 with `none`, and the
    // body "{" gives 400 where a complete device gives 403. The offset 9223372036854775808 is
    // 2^63, one more than a signed 64-bit integer holds, so it fails as too large and not as a bad
    // digit.
    const std::vector<Case> cases{
        {Method::get, "/api/devices?offset=-1", "", "", 401u, "{\"error\":\"Missing Authorization header\""},
        {Method::get, "/api/devices?offset=-1", none, "", 400u,
         "Failed to deserialize query string: offset: invalid digit"},
        {Method::get, "/api/devices?limit=x", admin_, "", 400u,
         "Failed to deserialize query string: limit: invalid digit"},
        {Method::get, "/api/devices?offset=9223372036854775808", admin_, "", 400u,
         "Failed to deserialize query string: offset: number too large to fit in target type"},
        {Method::get, "/api/devices?limit=5", none, "", 403u, ""},
        {Method::get, "/api/devices/not-a-uuid", none, "", 400u, "Invalid URL: UUID parsing failed: "},
        {Method::get, "/api/facilities/not-a-uuid", "", "", 401u, "{\"error\""},
        {Method::post, "/api/devices", none, "{", 400u, "Failed to parse the request body as JSON"},
        {Method::post, "/api/devices", none, R"({"name":"x"})", 422u, "Failed to deserialize the JSON body"},
        {Method::post, "/api/devices", none, device_json(kId), 403u, ""},
        {Method::post, "/api/devices/import", none, "[1]", 422u,
         "Failed to deserialize the JSON body into the target type: [0]"},
        {Method::put, "/api/server/config", api_.token({Permission::server_config_read}), "{}", 403u, ""},
        {Method::put, "/api/server/murvo-config", api_.token({Permission::server_config_read}), "{}", 403u,
         "Недостаточно прав"},
        {Method::put, "/api/server/drivers/km5/enabled", api_.token({Permission::server_config_read}),
         R"({"enabled":false})", 403u, "Недостаточно прав"},
        {Method::put, "/api/server/drivers/km5/enabled", admin_, R"({"note":1})", 422u, "Failed to deserialize"},
        {Method::get, "/api/devices/import", admin_, "", 405u, ""},
        {Method::post, "/api/devices/import-xls", none, "x", 400u, "Invalid `boundary`"},
    };
    for (const auto& c : cases) {
        const auto reply = api_.call(c.method, c.target, c.token, c.body);
        EXPECT_EQ(reply.status, c.status) << c.target << " " << reply.body;
        EXPECT_TRUE(reply.body.starts_with(c.reply)) << c.target << ": " << reply.body;
        // Any body starts with an empty prefix, so the check above proves nothing for these cases;
        // a bare answer has to be checked for separately.
        if (c.reply.empty()) {
            EXPECT_TRUE(reply.body.empty()) << c.target << ": " << reply.body;
        }
    }
    EXPECT_EQ(*api_.call(Method::get, "/api/devices/import", admin_).header("Allow"), "POST");
    // The same token as in the table's last case, now with a usable boundary: the request gets
    // past the 400 and is refused for the permission, in text. The body has no parts, which does
    // not matter because it is not read before that.
    const auto xls = api_.call(Method::post, "/api/devices/import-xls", none, "--b--",
                               {{"Content-Type", "multipart/form-data; boundary=b"}});
    EXPECT_EQ(xls.status, 403u);
    EXPECT_EQ(xls.body, "Недостаточно прав");
}

TEST_F(Routes, DeviceLifecycleWithItsEntries) {
    // This id is never created. Updating and deleting it below still answer 200 and 204, and both
    // write an audit entry.
    const auto other = "00112233-4455-6677-8899-aabbccddeeff";
    EXPECT_EQ(api_.call(Method::post, "/api/devices", admin_, device_json(kId, R"({"k":1})")).status, 201u);
    EXPECT_EQ(api_.call(Method::get, "/api/devices/" + kId, admin_).body, device_json(kId, R"({"k":1})", true, true));
    // 1 then 1.0, as the client sends it.
    EXPECT_EQ(api_.call(Method::put, "/api/devices/" + kId, admin_, device_json(kId, R"({"k":1.0})", false)).status,
              200u);
    EXPECT_EQ(api_.call(Method::put, "/api/devices/" + std::string(other), admin_, device_json(other)).status, 200u);
    EXPECT_EQ(api_.call(Method::del, "/api/devices/" + std::string(other), admin_).status, 204u);
    // The search text is "вкт" in percent-encoded UTF-8. It finds the device named "ВКТ-7 #1", so
    // the match ignores case for Cyrillic too. The answer also shows that 1.0 was stored as sent
    // and not turned into 1.
    EXPECT_EQ(api_.call(Method::get, "/api/devices?search=%D0%B2%D0%BA%D1%82", admin_).body,
              "[" + device_json(kId, R"({"k":1.0})", false, true) + "]");
    const auto log = api_.event_logs();
    // One entry for each of the four changes, in order: create, update of kId, update of the
    // unknown id, delete of the unknown id. The reads and the search add none.
    ASSERT_EQ(log.size(), 4u);
    std::string details;
    json::Writer(details).value(*log[1].details);
    // Only what differs is listed. The change from 1 to 1.0 counts as a difference because the
    // number's type is compared as well, while the name and other equal fields are left out.
    EXPECT_EQ(details, R"({"changes":{"enabled":{"old":true,"new":false},"metadata":{"k":{"old":1,"new":1.0}}}})");
    EXPECT_EQ(log[1].username, "tester");
    // With no stored record under that id there is nothing to compare, so the update entry has no
    // details; for the same reason the delete entry below has no name.
    EXPECT_FALSE(log[2].details.has_value());
    EXPECT_EQ(log[3].entity_name, std::nullopt);
    EXPECT_EQ(api_.call(Method::get, "/api/facilities", admin_).body, "[]");
}

// Start-up indexes the devices by "id" for their look-ups, and by type and key for the
// device-server link's, and neither index is unique: a second create with a stored id still
// stores a second document. Read with pymongo.
TEST_F(Routes, DevicesAreIndexedByIdWithoutRefusingASecondCreate) {
    // MongoDB creates the _id_ index by itself, so it is skipped; the two lines expected are the
    // indexes the server adds.
    EXPECT_EQ(api_.pymongo(R"(
for index in db.devices.list_indexes():
    if index["name"] != "_id_":
        print(index["name"], list(index["key"].items()), index.get("unique", False)))"),
              "id_1 [('id', 1)] False\n"
              "device_type_1_serial_number_1 [('device_type', 1), ('serial_number', 1)] False");
    EXPECT_EQ(api_.call(Method::post, "/api/devices", admin_, device_json(kId)).status, 201u);
    EXPECT_EQ(api_.call(Method::post, "/api/devices", admin_, device_json(kId)).status, 201u);
    EXPECT_EQ(api_.pymongo("print(db.devices.count_documents({'id': uid('" + kId + "')}))"), "2");
}

// Metadata keys the database cannot store (empty, or holding U+0000, at any depth) are
// refused with the 422 of every other unfitting device body, on create, update and import,
// and nothing is stored; keys around them that it can store pass.
TEST_F(Routes, UnstorableMetadataKeysAre422) {
    const std::string refusal = "Failed to deserialize the JSON body into the target type: ";
    const std::string bad[] = {
        R"({"":1})",
        R"({"a\u0000b":1})",
        R"({"\u0000":"x"})",
        R"({"ok":{"":1}})",
        R"({"ok":[1,{"deep":{"x\u0000":null}}]})",
    };
    for (const auto& metadata : bad) {
        SCOPED_TRACE(metadata);
        // The PUT goes to a device that does not exist, yet must give 422 and not the 200 of an
        // unknown id, because the body is refused before the update runs. The import sends the
        // same device as a list of one.
        for (const auto& [method, target, body] :
             {std::tuple{Method::post, std::string("/api/devices"), device_json(kId, metadata)},
              std::tuple{Method::put, "/api/devices/" + kId, device_json(kId, metadata)},
              std::tuple{Method::post, std::string("/api/devices/import"), "[" + device_json(kId, metadata) + "]"}}) {
            const auto reply = api_.call(method, target, admin_, body);
            EXPECT_EQ(reply.status, 422u) << target << " " << reply.body;
            EXPECT_TRUE(reply.body.starts_with(refusal)) << target << ": " << reply.body;
            EXPECT_NE(reply.body.find("invalid value: string \""), std::string::npos) << reply.body;
            EXPECT_NE(reply.body.find("expected a metadata key that is not empty and holds no U+0000"),
                      std::string::npos)
                << reply.body;
        }
    }
    // The PUT and import attempts are covered too: after all fifteen requests there is neither a
    // device nor an audit entry.
    EXPECT_EQ(api_.call(Method::get, "/api/devices", admin_).body, "[]");
    EXPECT_TRUE(api_.event_logs().empty());

    // Near misses that must pass: a key of a single space, a Cyrillic key, and a key with a space
    // inside it, with objects nested in an array and a null value.
    const auto fine = device_json(kId, R"({" ":1,"ключ":{"x y":[{"z":null}]}})");
    EXPECT_EQ(api_.call(Method::post, "/api/devices", admin_, fine).status, 201u);
    EXPECT_EQ(api_.call(Method::put, "/api/devices/" + kId, admin_, fine).status, 200u);
}

// A list import is read whole before any of it is stored: an element that does not fit
// refuses the list with nothing stored, however many go before it; a list that fits is stored
// whole and in order, over several batches, with no entry.
TEST_F(Routes, ListImportsAreCheckedWholeThenStoredInOrder) {
    // Batches end at 1,000 records or 4 MiB. The whole list is under 1 MB, so the count decides
    // and the batches are 1,000, 1,000 and 500.
    constexpr int kDevices = 2'500;  // more than two batches
    std::vector<std::string> ids;
    std::string list = "[";
    for (int i = 0; i < kDevices; ++i) {
        // Each device gets an id of its own, so the position checks below can tell which element
        // of the list was stored where.
        ids.push_back(Uuid::new_v4().to_string());
        list += (i == 0 ? "" : ",") + device_json(ids.back(), R"({"k":1})");
    }
    // The unfitting element follows 2,500 good ones, so its zero-based index in the message is
    // 2500. Were batches stored while the list was being read, the first two would already be in
    // the database by then.
    const auto refused = api_.call(Method::post, "/api/devices/import", admin_, list + R"(,{"name":"x"}])");
    EXPECT_EQ(refused.status, 422u);
    EXPECT_TRUE(refused.body.starts_with(
        "Failed to deserialize the JSON body into the target type: [2500]: missing field `id`"))
        << refused.body;
    EXPECT_EQ(api_.run(api_.db().devices_collection().count({})), 0);

    const auto stored = api_.call(Method::post, "/api/devices/import", admin_, list + "]");
    EXPECT_EQ(stored.status, 201u);
    EXPECT_EQ(stored.body, R"({"imported":2500})");
    // The first and last records, and the two on either side of the first batch boundary: 999 ends
    // the first batch and 1000 begins the second. A batch stored out of order would show up here.
    for (const int at : {0, 999, 1000, kDevices - 1}) {
        EXPECT_EQ(api_.call(Method::get, "/api/devices?limit=1&offset=" + std::to_string(at), admin_).body,
                  "[" + device_json(ids[at], R"({"k":1})", true, true) + "]")
            << at;
    }

    const std::string facility =
        R"({"id":")" + kId +
        R"(","name":"Котельная","city":"Омск","address":"ул. Ленина, 1","linked_device_ids":[],"enabled":true,)"
        R"("created_at":"2026-03-01T00:00:00Z","updated_at":"2026-03-01T00:00:00Z"})";
    // The second element is a number and not an object, so the refusal names [1], and the good
    // facility before it must not be stored.
    const auto no_facility = api_.call(Method::post, "/api/facilities/import", admin_, "[" + facility + ",1]");
    EXPECT_EQ(no_facility.status, 422u);
    EXPECT_TRUE(no_facility.body.starts_with("Failed to deserialize the JSON body into the target type: [1]: "))
        << no_facility.body;
    EXPECT_EQ(api_.call(Method::get, "/api/facilities", admin_).body, "[]");
    // The same facility twice: a repeated id within a list is neither refused nor merged, and both
    // copies are counted.
    EXPECT_EQ(api_.call(Method::post, "/api/facilities/import", admin_, "[" + facility + "," + facility + "]").body,
              R"({"imported":2})");
    EXPECT_TRUE(api_.event_logs().empty());
}

TEST_F(Routes, SettingsOverTheRoutes) {
    EXPECT_EQ(api_.call(Method::put, "/api/server/drivers/km5/enabled", admin_, R"({"enabled":false})").status, 200u);
    const auto drivers = api_.call(Method::get, "/api/server/drivers", admin_).body;
    EXPECT_NE(drivers.find(R"("device_type":"km5","display_name")"), std::string::npos);
    // A driver without devices is still listed, with a count of 0. The fragment leaves out the
    // display name before it, and km5 is the one driver switched off, so "enabled":false can only
    // be its own.
    EXPECT_NE(drivers.find(R"(,"enabled":false,"device_count":0})"), std::string::npos) << drivers;
    // The counts read the devices' types alone: a stored device of each form is counted by its type.
    EXPECT_EQ(api_.call(Method::post, "/api/devices", admin_, device_json(kId, R"({"big":[1,2,3]})")).status, 201u);
    const auto counted = api_.call(Method::get, "/api/server/drivers", admin_).body;
    EXPECT_NE(counted.find(R"("device_type":"vkt7")"), std::string::npos) << counted;
    // The closing brace is part of the text searched for, so a count of 10 or more could not pass
    // as 1.
    EXPECT_NE(counted.find(R"("device_count":1})"), std::string::npos) << counted;
    // An empty object is a valid body; the fields it leaves out take their defaults, so the answer
    // equals a default PollConfig.
    const auto poll = api_.call(Method::put, "/api/server/config", admin_, "{}");
    EXPECT_EQ(poll.status, 200u);
    EXPECT_EQ(poll.body, config::to_json(config::PollConfig{}));
    // Read back from disk after the poll settings were changed as well: the km5 switch set earlier
    // must survive that later update. Only the driver that was switched appears in the map.
    const auto file = config::ServerConfig::load_from(api_.state().config_path);
    EXPECT_EQ(file.driver_enabled, (config::DriverSwitches{{"km5", false}}));
    EXPECT_EQ(api_.call(Method::get, "/api/server/murvo-config", admin_).body,
              config::to_json(config::MurvoDriverConfig{}));
}

// The body limits of the routes, over HTTP with curl.
class Limits : public Routes {
protected:
    // The base runs first, so the state already points at this test's own settings file when the
    // router is built from it.
    void SetUp() override {
        Routes::SetUp();
        server_.emplace(build_router(api_.state()));
    }
    // The server goes first, because its router was built from the harness's state and the base
    // then deletes the directory.
    void TearDown() override {
        server_.reset();
        Routes::TearDown();
    }
    // The status curl saw for a JSON POST of `body`.
    std::string post(const std::string& path, const std::string& body) {
        // The body goes through a file because up to 16 MiB would not fit on a command line, and
        // --data-binary sends it byte for byte, so its size is exactly the one being tested.
        const auto file = dir_ / "body.json";
        // The stream is a temporary, destroyed at the end of the statement, so the file is flushed
        // and closed before curl opens it.
        std::ofstream(file, std::ios::binary) << body;
        return zav::shell::run_command(
                   "curl -sS -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' "
                   "-H 'Authorization: Bearer " +
                   admin_ + "' --data-binary @" + file.string() + " " + server_->url(path))
            .output;
    }
    // An empty JSON array of exactly `size` bytes: two brackets with spaces between them, so 10
    // gives 8 spaces. The size must be at least 2, or the unsigned subtraction wraps around.
    static std::string padded_array(std::size_t size) { return "[" + std::string(size - 2, ' ') + "]"; }

    std::optional<testing::LoopbackServer> server_;
};

TEST_F(Limits, ImportRoutesRead16MiBOthers2MiB) {
    // Exactly at the limit the body is read and, being an empty list, imports nothing and answers
    // 201; one byte more gives 413. The limit is therefore inclusive.
    EXPECT_EQ(post("/api/devices/import", padded_array(import_body_limit)), "201");
    EXPECT_EQ(post("/api/devices/import", padded_array(import_body_limit + 1)), "413");
    EXPECT_EQ(post("/api/facilities/import", padded_array(import_body_limit)), "201");
    // An array is not a device, so 422 is the sign that a body of exactly the default limit was
    // read in full and failed only on its form, while one byte more is stopped with 413.
    EXPECT_EQ(post("/api/devices", padded_array(default_body_limit)), "422");
    EXPECT_EQ(post("/api/devices", padded_array(default_body_limit + 1)), "413");
}

}  // namespace
}  // namespace zav::api
