// The free texts of the records a client sends (names, descriptions, addresses...): at their
// limit in characters they are taken, one character past it the request is refused 422 with
// the field's path, on every route that takes them.

#include "api/test_support.hpp"
#include "records/text_limit.hpp"

#include <gtest/gtest.h>

namespace zav::api {
namespace {

using testing::ApiHarness;

// `count` Cyrillic letters, two bytes each (a limit counts characters, not bytes), the first
// the `first`th of the alphabet, so that the names of two cases differ.
std::string letters(std::size_t count, std::size_t first) {
    // The first letter is the two bytes D0 90 to D0 AF, А to Я, so the value of first repeats
    // after 32. With first 15 it is П and with 18 it is Т, which keeps the two username cases on
    // one database from naming the same account. Even a count of 0 returns this one letter.
    std::string out{'\xD0', static_cast<char>(0x90 + first % 32)};
    // Starts at 1 because the first letter already stands. 256 letters come to 512 bytes, so a
    // limit that counted bytes would refuse the text at its limit.
    for (std::size_t i = 1; i < count; ++i) out += "Ж";
    return out;
}

// Escapes nothing, so the text must hold no quote, backslash or control character; letters() gives
// none.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Two members without braces or outer commas: each body that takes them sets the commas round them
// itself.
const std::string kTimes = R"("created_at":"2026-03-01T00:00:00Z","updated_at":"2026-03-01T00:00:00Z")";

// Bodies with one field's value given (a JSON value), the others ordinary; each record with a
// fresh id.
std::string device(const std::string& field, const std::string& value) {
    std::string body = R"({"id":")" + Uuid::new_v4().to_string() +
                       R"(","device_type":"vkt7","resource_type":"heating","connection":{"server":{"listen_port":1}},)"
                       R"("modbus_address":1,"enabled":true,)" +
                       kTimes;
    // An ordinary name is added only when another field is under test, so the key never stands
    // twice in the body.
    if (field != "name") body += R"(,"name":"x")";
    return body + ",\"" + field + "\":" + value + "}";
}
std::string facility(const std::string& field, const std::string& value) {
    std::string body =
        R"({"id":")" + Uuid::new_v4().to_string() + R"(","linked_device_ids":[],"enabled":true,)" + kTimes;
    // Leaves out the tested field: for city the body gets name and address as x, and then the
    // given city.
    for (const char* other : {"name", "city", "address"}) {
        if (field != other) body += ",\"" + std::string(other) + "\":\"x\"";
    }
    return body + ",\"" + field + "\":" + value + "}";
}
// Adds no ordinary name, unlike device and facility: the color case is expected to answer 201
// without one.
std::string rule(const std::string& field, const std::string& value) {
    return R"({"id":")" + Uuid::new_v4().to_string() + R"(","device_ids":[],"interval_secs":0,"enabled":true,)" +
           kTimes + ",\"" + field + "\":" + value + "}";
}
std::string account(const std::string& field, const std::string& value) {
    // Counts across calls, so the ordinary usernames user1, user2 and so on never repeat.
    // create_user answers 409 to a username already stored, which would hide the result looked
    // for.
    static int n = 0;
    std::string body = R"({"password":"secret1")";
    if (field != "username") body += R"(,"username":"user)" + std::to_string(++n) + "\"";
    return body + ",\"" + field + "\":" + value + "}";
}
std::string role(const std::string& field, const std::string& value) {
    // Numbered as in account(). The ordinary name brings its own comma because it stands before
    // the tested field.
    static int n = 0;
    std::string body = "{";
    if (field != "name") body += R"("name":"role)" + std::to_string(++n) + "\",";
    return body + "\"" + field + "\":" + value + "}";
}
std::string only(const std::string& field, const std::string& value) { return "{\"" + field + "\":" + value + "}"; }

// One route and one of its text fields. The body function builds the JSON round the value, so one
// loop serves records of different shapes.
struct Case {
    Method method;
    std::string target;
    std::string field;
    std::size_t limit;
    std::string (*body)(const std::string& field, const std::string& value);
    unsigned taken;  // the answer at the limit; 0 where only the refusal is looked at
};

// All cases share one harness and so one database, which is why the accepted names must differ
// from case to case.
TEST(TextLimits, PastItsLimitAFieldIsRefused422WithItsName) {
    ApiHarness api{"text_limits"};
    const auto token = api.admin_token();
    // A fresh id that no record has, so the 422 expected on these paths must come from reading the
    // body and not from the record.
    const auto nobody = "/" + Uuid::new_v4().to_string();
    using records::long_text_chars, records::short_text_chars;
    // The position in this table is what letters() gets for its first letter. The 20 entries stay
    // below the 32 letters there are, so no two texts of one length are equal; entries past the
    // 32nd would repeat earlier ones.
    const Case cases[] = {
        {Method::post, "/api/devices", "name", short_text_chars, device, 201},
        {Method::post, "/api/devices", "serial_number", short_text_chars, device, 201},
        {Method::post, "/api/devices", "location", long_text_chars, device, 201},
        {Method::put, "/api/devices" + nobody, "name", short_text_chars, device, 0},
        {Method::post, "/api/facilities", "name", short_text_chars, facility, 201},
        {Method::post, "/api/facilities", "city", short_text_chars, facility, 201},
        {Method::post, "/api/facilities", "address", long_text_chars, facility, 201},
        {Method::post, "/api/schedules", "name", short_text_chars, rule, 201},
        {Method::post, "/api/schedules", "color", short_text_chars, rule, 201},
        {Method::post, "/api/schedules", "cron_expr", short_text_chars, rule, 0},
        {Method::post, "/api/schedules", "time_of_day", short_text_chars, rule, 0},
        {Method::put, "/api/schedules" + nobody, "name", short_text_chars, rule, 0},
        {Method::post, "/api/roles", "name", short_text_chars, role, 201},
        {Method::post, "/api/roles", "description", long_text_chars, role, 201},
        {Method::patch, "/api/roles" + nobody, "description", long_text_chars, only, 0},
        {Method::post, "/api/users", "username", short_text_chars, account, 201},
        {Method::post, "/api/users", "display_name", short_text_chars, account, 201},
        {Method::patch, "/api/users" + nobody, "display_name", short_text_chars, only, 0},
        {Method::post, "/api/auth/register", "username", short_text_chars, account, 201},
        {Method::post, "/api/auth/register", "display_name", short_text_chars, account, 201},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(std::string(method_name(c.method)) + " " + c.target + " " + c.field);
        if (c.taken != 0) {
            const auto at_limit = api.call(c.method, c.target, token, c.body(c.field, quoted(letters(c.limit, i))));
            EXPECT_EQ(at_limit.status, c.taken) << at_limit.body;
        }
        const auto past = api.call(c.method, c.target, token, c.body(c.field, quoted(letters(c.limit + 1, i))));
        EXPECT_EQ(past.status, 422u);
        EXPECT_TRUE(past.body.starts_with("Failed to deserialize the JSON body into the target type: " + c.field +
                                          ": invalid length " + std::to_string(c.limit + 1) +
                                          ", expected a string of at most " + std::to_string(c.limit) +
                                          " characters at line 1 column "))
            << past.body;
    }
}

TEST(TextLimits, AnImportNamesTheElementAndTheField) {
    ApiHarness api{"text_limits_import"};
    // The good element comes first, so the path [1].name shows that the index counts from 0 and
    // points at the element that failed.
    const auto list = "[" + device("name", "\"x\"") + "," + device("name", quoted(letters(257, 0))) + "]";
    const auto refused = api.call(Method::post, "/api/devices/import", api.admin_token(), list);
    EXPECT_EQ(refused.status, 422u);
    EXPECT_TRUE(refused.body.starts_with(
        "Failed to deserialize the JSON body into the target type: [1].name: invalid length 257, expected a string "
        "of at most 256 characters at line 1 column "))
        << refused.body;
}

}  // namespace
}  // namespace zav::api
