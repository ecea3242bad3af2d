// JSON forms of the records: exact writer output, request-body readers and round trips,
// and the names of the device types.

#include "records/archive_status.hpp"
#include "records/device.hpp"
#include "records/device_reading_status.hpp"
#include "records/event_log.hpp"
#include "records/facility.hpp"
#include "records/protocol_log.hpp"
#include "records/reading.hpp"
#include "records/test_support.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "text/utf8.hpp"

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace zav::records {
namespace {

using namespace test;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::string_literals;

// The text form of kDev, lower case with hyphens, as the JSON writers give it. Expected outputs
// are built from it, so it has to change together with kDev.
constexpr const char* kDevText = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// The writers put their text into a string passed by the caller. This wrapper starts each call
// with an empty one, so a result can be used directly inside an expectation.
std::string device_json(const Device& d) {
    std::string out;
    device_to_json(d, out);
    return out;
}

std::string facility_json(const Facility& f) {
    std::string out;
    facility_to_json(f, out);
    return out;
}

// A device body with one member replaced (or dropped when `value` is empty).
std::string device_body(const std::string& key = "", const std::string& value = "") {
    // A vector keeps the members in the order written here. The values are raw JSON, quotes
    // included, so a caller can put a number, an object or a wrong type in place of any of them.
    const std::vector<std::pair<std::string, std::string>> members = {
        {"id", std::string("\"") + kDevText + "\""},
        {"name", R"("Котельная")"},
        {"device_type", R"("karat307")"},
        {"resource_type", R"("heating")"},
        {"connection", R"({"client":{"host":"10.0.0.5","port":502}})"},
        {"modbus_address", "1"},
        {"serial_number", "null"},
        {"location", R"("подвал")"},
        {"enabled", "true"},
        {"created_at", R"("2024-01-01T03:00:00+03:00")"},
        {"updated_at", R"("2024-01-01T00:00:00.120Z")"},
    };
    std::string out = "{";
    bool replaced = false;
    for (const auto& [k, v] : members) {
        std::string member_value = v;
        if (k == key) {
            replaced = true;
            // An empty `value` drops the member. It cannot stand for an empty JSON text, which
            // would be passed as two quote characters.
            if (value.empty()) continue;
            member_value = value;
        }
        // The comma depends on what has been written, not on the loop position. When "id" is
        // dropped, `out` is still the single brace at "name", so no comma is put in front of it.
        if (out.size() > 1) out += ",";
        out += "\"" + k + "\":" + member_value;
    }
    // A key that is not in the list, such as "metadata" or "_id", is added at the end. The check
    // for an empty key keeps the plain device_body() call from adding a member without a name.
    if (!replaced && !key.empty()) out += ",\"" + key + "\":" + value;
    return out + "}";
}

// The body gives created_at as 03:00 at offset +03:00, which is midnight UTC and is written back
// with Z. The empty metadata has no key in the output, while the missing serial number is written
// as null.
TEST(RecordsJson, DeviceWriterAndReader) {
    const Device d = device_from_json(device_body());
    EXPECT_EQ(d.created_at, at("2024-01-01T00:00:00Z"));  // the offset converted to UTC
    EXPECT_EQ(d.serial_number, std::nullopt);
    EXPECT_TRUE(d.metadata.empty());
    const std::string written = device_json(d);
    EXPECT_EQ(written, std::string(R"({"id":")") + kDevText +
                           R"(","name":"Котельная","device_type":"karat307","resource_type":"heating",)"
                           R"("connection":{"client":{"host":"10.0.0.5","port":502}},"modbus_address":1,)"
                           R"("serial_number":null,"location":"подвал","enabled":true,)"
                           R"("created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00.120Z"})");
    EXPECT_EQ(device_from_json(written), d);

    // Takes the second branch of both variants: a custom type that shares its name with a built-in
    // model, and a server on port 0. Since the reader must return an equal record, the object form
    // {"custom":...} is what tells this type from the plain text "karat307".
    Device custom = d;
    custom.device_type = DeviceType::custom("karat307");
    custom.connection = ConnectionMode::Server{0};
    // The inner object has "z" before "a", and the text expected below has the same order: keys
    // inside metadata values are not sorted.
    custom.metadata = {{"address", "ул. Ленина"},
                       {"n", json::Array{1, 2.5, nullptr, json::Object{{"z", 1}, {"a", 2}}}}};
    const std::string custom_text = device_json(custom);
    EXPECT_THAT(custom_text, HasSubstr(R"("device_type":{"custom":"karat307"})"));
    EXPECT_THAT(custom_text, HasSubstr(R"("connection":{"server":{"listen_port":0}})"));
    EXPECT_THAT(custom_text, HasSubstr(R"("metadata":{"address":"ул. Ленина","n":[1,2.5,null,{"z":1,"a":2}]}})"));
    EXPECT_EQ(device_from_json(custom_text), custom);
}

// Each row is one body and the part of the failure text it must give. The position at the end of a
// message is mostly left out, so a row does not depend on the length of the members before the
// faulty one.
TEST(RecordsJson, DeviceBodies) {
    struct Case {
        std::string body;
        std::string error;  // a part of the failure text; "" when the body reads
    };
    // The names stand in the order of the device type's models, with `custom` last. A new model
    // has to be added here as well, because the failure text lists them.
    const std::string type_list =
        "one of `karat307`, `sks3`, `vzlet_tsrv03x`, `vzlet_tsrv024`, `vzlet_tsrv026`, `vzlet_tsrv042`, "
        "`vzlet_tsrv043`, `aswega`, `vkt7`, `ergomera125`, `km5`, `magika`, `spt941`, `tv7`, `uvr_t_m2`, "
        "`murvo_automatic`, `custom`";
    // Metadata built to expand (40 bytes a node for 3 bytes of text), and honest metadata of
    // as many bytes: thousands of addresses.
    std::string expanding = "{\"k\":[";
    std::string honest = "{";
    // At 3 bytes of text for every further empty array this is about 300,000 bytes, which at 40
    // bytes a node would need about 4,000,000. The limit has to look at that ratio, since the
    // other body is of similar length and must pass.
    for (int i = 0; i < 100000; ++i) expanding += i > 0 ? ",[]" : "[]";
    // The number in each key keeps the 6000 keys different, so no entry replaces another and the
    // whole text counts.
    for (int i = 0; i < 6000; ++i) {
        honest += fmt::format("{}\"address_{}\":\"ул. Ленина, д. {}, кв. {}\"", i > 0 ? "," : "", i, i, i % 300);
    }
    expanding += "]}";
    honest += "}";
    // Rows differ from a good body in one place. Optional members may be absent, unknown ones such
    // as "_id" or "Name" are skipped, and names are case-sensitive. For the duplicate, "name" is
    // first dropped and two copies are then inserted after the brace. Limits are tested one step
    // outside: 65536 for a port, 256 and -1 for the address. The number 5.0 is refused too,
    // although it is whole.
    const std::vector<Case> cases = {
        {device_body(), ""},
        {device_body("metadata", expanding), "JSON value too large for its text: it would take more than"},
        {device_body("metadata", honest), ""},
        {device_body("metadata", "[]"), "invalid type: sequence, expected a map at line 1 column"},
        {device_body("metadata", R"({"a":{"":1}})"), "a metadata key that is not empty"},
        {device_body("serial_number", ""), ""},
        {device_body("_id", R"({"$oid":"x"})"), ""},
        {device_body("Name", "[1,2]"), ""},
        {device_body("metadata", "null"), "invalid type: null, expected a map"},
        {device_body("metadata", "{}"), ""},
        {device_body("id", ""), "missing field `id`"},
        {device_body("created_at", ""), "missing field `created_at`"},
        {device_body("updated_at", ""), "missing field `updated_at`"},
        {device_body("name", "").insert(1, R"("name":"a","name":"b",)"), "duplicate field `name`"},
        {device_body("id", R"("{67E55044-10B1-426F-9247-BB680E5FE0C8}")"), ""},
        {device_body("id", R"("urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8")"), ""},
        {device_body("id", R"("67e5504410b1426f9247bb680e5fe0c8")"), ""},
        {device_body("id", R"("67e55044")"), "UUID parsing failed"},
        {device_body("created_at", R"("2024-01-01T00:00:00")"), "premature end of input"},
        {device_body("device_type", R"({"karat307":null})"), ""},
        {device_body("device_type", R"({"karat307":1})"), "invalid type: integer `1`, expected unit"},
        {device_body("device_type", R"({"custom":"karat307"})"), ""},
        {device_body("device_type", R"({"custom":5})"), "invalid type: integer `5`, expected a string"},
        {device_body("device_type", R"("custom")"), "invalid type: unit variant, expected newtype variant"},
        {device_body("device_type", R"("Karat307")"), "unknown variant `Karat307`, expected " + type_list},
        {device_body("resource_type", R"({"heating":null})"), ""},
        {device_body("resource_type", R"("gas")"),
         "unknown variant `gas`, expected one of `cold_water`, `hot_water`, `heating`, `electricity`, `automation`"},
        {device_body("connection", R"({"client":["h",502]})"), ""},
        {device_body("connection", R"({"client":{"host":"h","port":1,"extra":[{}]}})"), ""},
        {device_body("connection", R"("client")"), "invalid type: unit variant, expected struct variant"},
        {device_body("connection", R"({"client":["h"]})"),
         "invalid length 1, expected struct variant ConnectionMode::Client with 2 elements"},
        {device_body("connection", R"({"server":[]})"),
         "invalid length 0, expected struct variant ConnectionMode::Server with 1 element"},
        {device_body("connection", R"({"server":5})"),
         "invalid type: integer `5`, expected struct variant ConnectionMode::Server"},
        {device_body("connection", R"({"modem":{}})"), "unknown variant `modem`, expected `client` or `server`"},
        {device_body("connection", R"({"client":{"host":"h","port":65536}})"),
         "invalid value: integer `65536`, expected u16"},
        {device_body("modbus_address", "256"), "invalid value: integer `256`, expected u8"},
        {device_body("modbus_address", "-1"), "expected u8"},
        {device_body("modbus_address", "5.0"), "expected u8"},
        {device_body("enabled", "1"), "invalid type: integer `1`, expected a boolean"},
        {"5", "struct Device"},
        {device_body() + " x", "trailing characters"},
    };
    for (const Case& c : cases) {
        // failure_of() gives the text "no failure" when the call succeeds, so rows that must read
        // and rows that must fail go through the same path. The body is added to the message
        // because the rows have no names.
        const std::string got = failure_of([&] { device_from_json(c.body); });
        if (c.error.empty()) {
            EXPECT_EQ(got, "no failure") << c.body;
        } else {
            EXPECT_THAT(got, HasSubstr(c.error)) << c.body;
        }
    }
    // An object in place of "client" with both variants: only one member is allowed.
    EXPECT_NE(failure_of([&] {
                  device_from_json(
                      device_body("connection", R"({"client":{"host":"h","port":1},"server":{"listen_port":2}})"));
              }),
              "no failure");
}

TEST(RecordsJson, PositionalBodiesAndImportLists) {
    // The eleven members from id to updated_at in the order of the record, as an array without its
    // closing bracket. The tests add either the bracket alone or a twelfth element before it.
    const std::string eleven = std::string(R"([")") + kDevText +
                               R"(","d","km5","hot_water",{"server":{"listen_port":1}},2,null,null,false,)"
                               R"("2024-01-01T00:00:00Z","2024-01-01T00:00:00Z")";
    const Device d = device_from_json(eleven + "]");
    EXPECT_TRUE(d.metadata.empty());
    EXPECT_EQ(d.device_type, DeviceType::Km5);
    // The twelfth element is the metadata. It is the one place that may be missing: the array of
    // eleven read above gave empty metadata.
    EXPECT_EQ(device_from_json(eleven + R"(,{"a":1}])").metadata, (Metadata{{"a", 1}}));
    // The last comma stands before updated_at, so cutting there leaves ten elements. The message
    // still speaks of 12 elements, the full count, although eleven are enough.
    const std::string ten = eleven.substr(0, eleven.rfind(','));
    EXPECT_THAT(failure_of([&] { device_from_json(ten + "]"); }),
                StartsWith("invalid length 10, expected struct Device with 12 elements"));
    EXPECT_THAT(failure_of([&] { device_from_json(eleven + R"(,{},1])"); }),
                ::testing::Not(::testing::Eq("no failure")));

    // Nine of the facility's ten elements, again without the closing bracket. Unlike the device,
    // the facility has no element that may be left off the end, so nine fail and ten read.
    const std::string facility_nine =
        std::string(R"([")") + kDevText + R"(","n","c","a",null,55,[],true,"2024-01-01T00:00:00Z")";
    EXPECT_THAT(failure_of([&] { facility_from_json(facility_nine + "]"); }),
                StartsWith("invalid length 9, expected struct Facility with 10 elements"));
    const Facility f = facility_from_json(facility_nine + R"(,"2024-01-01T00:00:00Z"])");
    EXPECT_EQ(f.lat, std::nullopt);
    // The body has the integer 55, which is read as a double and written back as 55.0.
    EXPECT_EQ(f.lng, 55.0);
    EXPECT_THAT(facility_json(f), HasSubstr(R"("lat":null,"lng":55.0,"linked_device_ids":[])"));

    // The third body lacks its name. The failure starts with the index of the faulty device,
    // counted from 0, so the user can find it in a long list: [2] is the third.
    const std::string list = "[" + device_body() + "," + device_body() + "," + device_body("name", "") + "]";
    EXPECT_THAT(failure_of([&] { devices_from_json(list); }), StartsWith("[2]: missing field `name`"));
    // A list may mix devices written as objects with devices written as arrays. The first of the
    // two closing brackets ends the inner array.
    EXPECT_EQ(devices_from_json("[" + device_body() + "," + eleven + "]]").size(), 2u);
    EXPECT_TRUE(devices_from_json("[]").empty());

    // An import list whose every device has the metadata of a full spreadsheet row, 49 short
    // values: what its values make is counted over the whole list, and it reads.
    std::string row = "{";
    // Values of one digit make the text short for the number of values it holds, which brings an
    // honest body closer to the size limit than long texts would.
    for (int key = 0; key < 49; ++key) row += fmt::format("{}\"column_{}\":\"{}\"", key > 0 ? "," : "", key, key % 3);
    row += "}";
    std::string import = "[";
    // 500 devices with 49 values each make 24,500 metadata values in one text. A limit that suits
    // a single device but not the whole list would refuse this import.
    for (int i = 0; i < 500; ++i) import += (i > 0 ? "," : "") + device_body("metadata", row);
    import += "]";
    const auto imported = devices_from_json(import);
    // ASSERT stops the test here if the count is wrong, so back() is not called on an empty
    // vector.
    ASSERT_EQ(imported.size(), 500u);
    EXPECT_EQ(imported.back().metadata.size(), 49u);
}

// Covers the characters JSON treats specially: quotes and backslashes are escaped, the slash is
// not. `enabled` is not set here and is expected as true, so the test also depends on the record's
// default.
TEST(RecordsJson, FacilityRoundTrip) {
    Facility f;
    f.id = kDev;
    f.name = "Школа \"№1\"";
    f.city = "Казань";
    f.address = "a/b\\c";
    f.lat = 55.0;
    f.lng = 1e16;
    f.linked_device_ids = {kDev2, kDev2};
    f.created_at = at("2024-05-01T10:00:00.000001Z");
    f.updated_at = at("2024-05-01T10:00:00.000000001Z");
    // The dates keep six and nine digits of fraction, and the same linked device appears twice.
    // All of it must be in the text for the comparison after reading to hold.
    const std::string text = facility_json(f);
    EXPECT_EQ(
        text,
        std::string(R"({"id":")") + kDevText +
            R"(","name":"Школа \"№1\"","city":"Казань","address":"a/b\\c","lat":55.0,"lng":1e+16,)"
            R"("linked_device_ids":["00112233-4455-6677-8899-aabbccddeeff","00112233-4455-6677-8899-aabbccddeeff"],)"
            R"("enabled":true,"created_at":"2024-05-01T10:00:00.000001Z",)"
            R"("updated_at":"2024-05-01T10:00:00.000000001Z"})");
    EXPECT_EQ(facility_from_json(text), f);
    EXPECT_EQ(facilities_from_json("[" + text + "]").at(0), f);
    // JSON has no form for "not a number", so it is written as null. Read back, that would be a
    // missing latitude, which is why this case is not compared as a round trip.
    f.lat = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THAT(facility_json(f), HasSubstr(R"("lat":null)"));
    // This body also lacks the other members, but the bad id is reported: a value is checked as it
    // is read, before the search for missing fields.
    EXPECT_THAT(failure_of([&] { facility_from_json(R"({"id":"x"})"); }), HasSubstr("UUID parsing failed"));
}

// These types have two writers, one that produces text and one that builds a json::Value. The test
// holds them to the same output, so a change to one has to be made in the other.
TEST(RecordsJson, EnumerationValuesMatchTheTextWriters) {
    for (const DeviceType& t : {DeviceType(DeviceType::UvrTM2), DeviceType::custom("Свой \"тип\"")}) {
        std::string text;
        device_type_to_json(t, text);
        EXPECT_EQ(json::to_json(device_type_to_json_value(t)), text);
        json::Reader r(text);
        EXPECT_EQ(read_device_type(r), t);
    }
    EXPECT_EQ(json::to_json(resource_type_to_json_value(ResourceType::Automation)), R"("automation")");
    EXPECT_EQ(json::to_json(connection_to_json_value(ConnectionMode::Client{"h", 4001})),
              R"({"client":{"host":"h","port":4001}})");
    EXPECT_EQ(json::to_json(connection_to_json_value(ConnectionMode::Server{5000})),
              R"({"server":{"listen_port":5000}})");
    // The numbers are the positions of the variants in the connection: client is 0 and server is
    // 1. The names are case-sensitive, so "Client" is refused.
    EXPECT_EQ(connection_mode_variant_from_json("client"), 0u);
    EXPECT_EQ(connection_mode_variant_from_json("server"), 1u);
    EXPECT_EQ(failure_of([] { connection_mode_variant_from_json("Client"); }),
              "unknown variant `Client`, expected `client` or `server`");
    EXPECT_EQ(poll_data_type_from_name("protected_journal"), PollDataType::ProtectedJournal);
    EXPECT_EQ(json::to_json(poll_data_type_to_json_value(PollDataType::EmergencyDaily)), R"("emergency_daily")");
    EXPECT_EQ(json::to_json(reading_status_to_json_value(ReadingStatus::device_error("x"))), R"({"device_error":"x"})");
    // A value without data may also be written as an object with the name as its key and null as
    // its value. The device and resource types accept the same form in the table of bodies.
    json::Reader body(R"({"hourly":null})");
    EXPECT_EQ(read_poll_data_type(body), PollDataType::Hourly);
}

TEST(RecordsJson, DeviceTypeNames) {
    EXPECT_EQ(device_type_display_name(DeviceType::VzletTsrv03x), "Взлёт ТСРВ-03x");
    EXPECT_EQ(device_type_display_name(DeviceType::UvrTM2), "УВР-Т М2");
    EXPECT_EQ(device_type_display_name(DeviceType::MurvoAutomatic), "Murvo Automatic");
    EXPECT_EQ(device_type_display_name(DeviceType::custom("")), "");
    EXPECT_EQ(device_type_debug_name(DeviceType::UvrTM2), "UvrTM2");
    EXPECT_EQ(device_type_debug_name(DeviceType::custom("karat307")), "Custom(\"karat307\")");
    // The text contains a zero byte, so it needs the `s` suffix: as a plain character pointer it
    // would end before the "d". Control characters without a short escape and the combining accent
    // U+0301 are shown as hexadecimal code points, while the printable Cyrillic letter stays as it
    // is.
    EXPECT_EQ(device_type_debug_name(DeviceType::custom("a\"b\\c\n\t\r\0d\x01\u0301 Ж"s)),
              "Custom(\"a\\\"b\\\\c\\n\\t\\r\\0d\\u{1}\\u{301} Ж\")");
    // Spaces other than the plain blank, separators and private use are not shown raw.
    EXPECT_EQ(device_type_debug_name(DeviceType::custom("a\u00a0b\u2009c\u2029d\u3000e\ue000f")),
              "Custom(\"a\\u{a0}b\\u{2009}c\\u{2029}d\\u{3000}e\\u{e000}f\")");
    EXPECT_EQ(device_type_from_name("vzlet_tsrv026"), DeviceType::VzletTsrv026);
    // Compares with the bare number 5, the place after VzletTsrv026, and so fixes the position as
    // well as the name.
    EXPECT_EQ(device_type_from_name("vzlet_tsrv042"), 5);
    // The name alone gives the Custom model, although a body with the plain text "custom" is
    // refused because it lacks the type's own text.
    EXPECT_EQ(device_type_from_name("custom"), DeviceType::Custom);
    EXPECT_NE(DeviceType::custom("karat307"), DeviceType(DeviceType::Karat307));
    EXPECT_EQ(resource_type_from_name("heating"), ResourceType::Heating);
    // Goes through every built-in model, so a name that is misspelt or used twice fails here when
    // the name and the model no longer map back to each other.
    for (std::size_t i = 0; i < DeviceType::kNamedCount; ++i) {
        const auto model = static_cast<DeviceType::Model>(i);
        EXPECT_EQ(device_type_from_name(device_type_name(model)), model);
    }
}

TEST(RecordsJson, ReadingAndProtocolLog) {
    Reading r;
    r.device_id = kDev;
    r.timestamp = at("2024-03-01T07:00:05.000120Z");
    r.data_type = PollDataType::Events;
    // The number that is not a number is written as null, and its raw value and text still appear.
    // The other two have neither, and those keys are left out. The value 0.00001 is expected in
    // plain digits and not with an exponent.
    r.values = {{"energy", 100.0, "Гкал", std::nullopt, std::nullopt},
                {"bad", std::nan(""), "", 7u, "код"},
                {"tiny", 0.00001, "м³", std::nullopt, std::nullopt}};
    r.status = ReadingStatus::device_error("x");
    std::string out;
    reading_to_json(r, out);
    EXPECT_EQ(out, std::string(R"({"device_id":")") + kDevText +
                       R"(","timestamp":"2024-03-01T07:00:05.000120Z","data_type":"events","values":[)"
                       R"({"name":"energy","value":100.0,"unit":"Гкал"},)"
                       R"({"name":"bad","value":null,"unit":"","raw_value":7,"text_value":"код"},)"
                       R"({"name":"tiny","value":0.00001,"unit":"м³"}],"status":{"device_error":"x"}})");
    r.values.clear();
    r.status = ReadingStatus::Ok;
    // `out` is emptied before it is used again, so that the next expectation sees one record and
    // not what the previous call left in the string.
    out.clear();
    reading_to_json(r, out);
    EXPECT_THAT(out, HasSubstr(R"("values":[],"status":"ok"})"));
    // The values have been cleared by now, and this matters: a NaN is not equal to itself, so the
    // earlier record could not pass this comparison. What is tested is the Events type and the
    // microseconds of the date.
    EXPECT_EQ(reading_from_bson(reading_to_bson(r)), r);

    ProtocolLog log;
    log.device_id = kDev;
    log.session_id = kDev2;
    log.timestamp = at("2024-03-01T07:00:05Z");
    log.result_status = ReadingStatus::ConnectionError;
    // The bytes 1, 3, 0 and 171 become "01 03 00 AB": two upper-case digits for each, with a blank
    // between. No bytes give an empty text.
    log.exchanges = {
        {0, bytes_to_hex(std::vector<std::uint8_t>{1, 3, 0, 171}), bytes_to_hex({}), 7, "d", std::nullopt}};
    out.clear();
    protocol_log_to_json(log, out);
    // An exchange without an error has "error":null, whereas the missing parts of a reading's
    // value have no key. Readers of the two forms cannot treat them alike.
    EXPECT_EQ(out, std::string(R"({"device_id":")") + kDevText +
                       R"(","timestamp":"2024-03-01T07:00:05Z","session_id":"00112233-4455-6677-8899-aabbccddeeff",)"
                       R"("exchanges":[{"sequence":0,"request_hex":"01 03 00 AB","response_hex":"","duration_ms":7,)"
                       R"("description":"d","error":null}],"total_duration_ms":0,"result_status":"connection_error",)"
                       R"("bytes_tx_ok":0,"bytes_rx_ok":0,"bytes_tx_err":0,"bytes_rx_err":0,"exchanges_ok":0,)"
                       R"("exchanges_err":0,"log_lines":[]})");
    EXPECT_EQ(bytes_to_hex(std::vector<std::uint8_t>{10}), "0A");
}

TEST(RecordsJson, ArchiveStatusSummaryAndEventLogs) {
    ArchiveStatus s;
    s.device_id = kDev;
    s.year = 2024;
    s.month = 2;
    s.data_type = PollDataType::Hourly;
    // Day 29 is given first but written after day 3, because the days are ordered as numbers.
    // Ordered as texts, "29" would come before "3".
    s.days = {{29, {}}, {3, {23, 1, 1}}};
    s.updated_at = at("2024-03-01T07:00:05.123456789Z");
    std::string out;
    archive_status_to_json(s, out);
    EXPECT_EQ(out, std::string(R"({"device_id":")") + kDevText +
                       R"(","year":2024,"month":2,"data_type":"hourly","days":{"3":[23,1,1],"29":[]},)"
                       R"("updated_at":"2024-03-01T07:00:05.123456789Z"})");
    // The count adds up the list entries, not different hours: day 3 has 23, 1 and 1, which makes
    // 3, and day 29 adds nothing.
    EXPECT_EQ(archive_hour_entries(s), 3u);

    // The fields are filled by position, so the order in the struct matters. The expected counts
    // fit a month of 29 days: 29 daily readings and 29 * 24 = 696 hourly ones. With no last
    // reading the date is written as null.
    DeviceReadingStatus summary{kDev, 5, 696, 1, 29, 1, 2, std::nullopt};
    out.clear();
    device_reading_status_to_json(summary, out);
    EXPECT_EQ(out, std::string(R"({"device_id":")") + kDevText +
                       R"(","hourly_count":5,"hourly_expected":696,"daily_count":1,"daily_expected":29,)"
                       R"("monthly_count":1,"error_count":2,"last_reading_at":null})");

    EventLog e;
    e.id = kDev;
    e.user_id = "u";
    e.username = "admin";
    e.action = EventAction::AccessDenied;
    e.entity_type = EntityType::Auth;
    e.entity_id = "devices:read";
    e.timestamp = at("2024-03-01T07:00:05Z");
    // A copy that differs in the entity name and the details alone, so the expected text can share
    // one head for both entries.
    EventLog with_details = e;
    with_details.entity_name = "Просмотр приборов";
    with_details.details = json::Value(json::Object{{"missing_permission", "devices:read"}, {"role_name", nullptr}});
    const std::vector<EventLog> entries = {e, with_details};
    out.clear();
    event_logs_to_json(entries, out);
    const std::string head = std::string(R"({"id":")") + kDevText +
                             R"(","user_id":"u","username":"admin","action":"access_denied","entity_type":"auth",)"
                             R"("entity_id":"devices:read",)";
    // The two optional parts are written differently: a missing entity name is null, while missing
    // details have no key. A null inside the details, like role_name, is kept.
    EXPECT_EQ(out, "[" + head + R"("entity_name":null,"timestamp":"2024-03-01T07:00:05Z"},)" + head +
                       R"("entity_name":"Просмотр приборов","details":{"missing_permission":"devices:read",)"
                       R"("role_name":null},"timestamp":"2024-03-01T07:00:05Z"}])");
    out.clear();
    // An empty list must still give a valid JSON array and not an empty text.
    event_logs_to_json({}, out);
    EXPECT_EQ(out, "[]");
    // Stored without a "details" key; read back the same.
    const bson::Document stored = event_log_to_bson(e);
    bson_iter_t it;
    // bson_iter_init_find() gives false when the key is absent. A null stored under "details"
    // would be found and fail here.
    EXPECT_FALSE(bson_iter_init_find(&it, stored.get(), "details"));
    EXPECT_EQ(event_log_from_bson(stored), e);
    EXPECT_EQ(event_log_from_bson(event_log_to_bson(with_details)), with_details);
}

// Whatever a meter or an older document put into a text, the JSON written is valid
// UTF-8 with its control characters escaped.
TEST(RecordsJson, TextsAlwaysGiveValidJson) {
    // The bad input is set directly in the record, because the writer has to cope with it whatever
    // path it took.
    ProtocolLog log;
    log.log_lines = {{0, "ответ \x01\x1f\x7f \xff\xfe конец\n"s}};
    // Both texts are built with an explicit length. The first is the lead byte of a two-byte
    // character with nothing after it; the second has a zero byte in the middle, which would
    // otherwise end it after "a".
    log.exchanges = {{0, "", "", 0, std::string("\xd0", 1), std::string("a\0b", 3)}};
    std::string out;
    protocol_log_to_json(log, out);
    // Checks the whole output, so a stray byte in any of the texts fails it, including the
    // description, which has no check of its own below.
    EXPECT_TRUE(text::is_valid_utf8(out));
    EXPECT_THAT(out, HasSubstr(R"("text":"ответ \u0001\u001f)"));
    EXPECT_THAT(out, HasSubstr(R"("error":"a\u0000b")"));
    // Parsing the output again shows that the escapes are right and not just present: the control
    // characters come back unchanged. The bytes FF and FE do not; each is replaced by its own
    // U+FFFD, the three bytes EF BF BD.
    const json::Value parsed = json::parse_value(out);
    ASSERT_TRUE(parsed.is_object());
    EXPECT_EQ(parsed.find("log_lines")->as_array().at(0).find("text")->as_string(),
              "ответ \x01\x1f\x7f \xEF\xBF\xBD\xEF\xBF\xBD конец\n");
}

}  // namespace
}  // namespace zav::records
