// Refusals of the stored-form readers of the device, facility, reading and archive-status
// records, with their exact texts. Documents are given as extended JSON (which keeps repeated
// keys); a few that extended JSON cannot spell (literal "$date" documents) are built element
// by element.

#include "records/archive_status.hpp"
#include "records/codec.hpp"
#include "records/device.hpp"
#include "records/facility.hpp"
#include "records/reading.hpp"
#include "records/records_refusal_test_support.hpp"
#include "records/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zav::records {
namespace {

using namespace test;

// Checks which stored documents the device, facility, reading and archive-status readers accept,
// and the exact text they give for the others. A table case pairs a document with its error, or
// with an empty string when it must read, and check_cases runs the reader over the table.
// Documents come from a set of valid fields with one or two changed, where an empty value removes
// the field. Array forms of a record go through read_value to its element reader. Accepted
// documents are also read outside the tables to check converted values and defaults, and the last
// test builds its date documents with libbson calls.
const std::string kDeviceTypeList =
    "one of `karat307`, `sks3`, `vzlet_tsrv03x`, `vzlet_tsrv024`, `vzlet_tsrv026`, `vzlet_tsrv042`, "
    "`vzlet_tsrv043`, `aswega`, `vkt7`, `ergomera125`, `km5`, `magika`, `spt941`, `tv7`, `uvr_t_m2`, "
    "`murvo_automatic`, `custom`";
// The order and the backticks are part of the compared text, so a data type added to the reader
// must also be added here at the same place.
const std::string kPollDataTypeList =
    "one of `current`, `hourly`, `daily`, `monthly`, `archive`, `integral`, `emergency_daily`, `events`, "
    "`protected_journal`";

// Device types mix plain names with custom, which carries a text. A plain name is stored as a
// string and refused as a document, while custom is the reverse: the bare string is refused,
// {"custom":""} reads, and {"custom":5} fails on the type of its text. An unknown name is reported
// as such in either form.
TEST(RecordsRefusal, Device) {
    auto dev = [](const std::string& key, const std::string& value) { return json_of(with(kDevice, key, value)); };
    // Keys are matched by case, and unknown ones are ignored: "Name" beside a valid name does no
    // harm, but it cannot replace it. A repeated key is reported while the fields are being read,
    // so {"name":"a","name":"b"} gives the duplicate although id is missing too. Missing fields
    // are looked for afterwards, in field order. The id must be 16 binary bytes, so even correct
    // UUID text is refused. An integer may be 32 or 64 bits wide as long as its value fits the
    // field, as 7 does and 256 does not for u8.
    check_cases(
        {
            {"{}", "missing field `id`"},
            {json_of({{"id", kId}, {"device_type", R"("km5")"}}), "missing field `name`"},
            {R"({"name":"a","name":"b"})", "duplicate field `name`"},
            {json_of({{"ID", kId}, {"Name", R"("x")"}}), "missing field `id`"},
            {dev("Name", R"("x")"), ""},
            {dev("_id", kOid), ""},
            {dev("id", kId4), "invalid type: map, expected a 16 byte array"},
            {dev("id", R"("67e55044-10b1-426f-9247-bb680e5fe0c8")"),
             "invalid type: string \"67e55044-10b1-426f-9247-bb680e5fe0c8\", expected a 16 byte array"},
            {dev("id", kId15), "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
            {dev("id", "null"), "invalid type: unit value, expected a 16 byte array"},
            {dev("name", "5"), "invalid type: integer `5`, expected a string"},
            {dev("name", R"({"$binary":{"base64":"/w==","subType":"00"}})"),
             "invalid value: byte array, expected a string"},
            {dev("modbus_address", R"({"$numberLong":"7"})"), ""},
            {dev("modbus_address", "256"), "invalid value: integer `256`, expected u8"},
            {dev("modbus_address", "-1"), "invalid value: integer `-1`, expected u8"},
            {dev("modbus_address", "7.0"), "invalid type: floating point `7.0`, expected u8"},
            {dev("enabled", "1"), "invalid type: integer `1`, expected a boolean"},
            {dev("serial_number", "null"), ""},
            {dev("location", "true"), "invalid type: boolean `true`, expected a string"},
            {dev("created_at", kDate), "invalid type: map, expected an RFC 3339 formatted date and time string"},
            {dev("created_at", R"("2024-05-01T10:00:00Z x")"), "trailing input"},
            {dev("created_at", R"("2024-05-01T10:00:00")"), "premature end of input"},
            {dev("metadata", "null"), "invalid type: unit value, expected a map"},
            {dev("metadata", R"({"big":{"$numberDecimal":"1.5"}})"), ""},
            {dev("metadata", R"({"b":{"$binary":{"base64":"/w==","subType":"00"}}})"),
             "invalid type: byte array, expected any valid JSON value"},
            // device types
            {dev("device_type", R"("Karat307")"), "unknown variant `Karat307`, expected " + kDeviceTypeList},
            {dev("device_type", R"(" karat307")"), "unknown variant ` karat307`, expected " + kDeviceTypeList},
            {dev("device_type", R"("custom")"), "invalid type: unit variant, expected newtype variant"},
            {dev("device_type", R"({"custom":5})"), "invalid type: integer `5`, expected a string"},
            {dev("device_type", R"({"custom":""})"), ""},
            {dev("device_type", R"({"nope":""})"), "unknown variant `nope`, expected " + kDeviceTypeList},
            {dev("device_type", R"({"karat307":null})"), "expected a string enum, got a document instead"},
            {dev("device_type", "{}"), "end of input: expected a variant name"},
            {dev("device_type", "5"), "expected enum, instead got Int32"},
            {dev("device_type", "false"), "expected enum, instead got Boolean"},
            {dev("resource_type", R"("Heating")"),
             "unknown variant `Heating`, expected one of `cold_water`, `hot_water`, `heating`, `electricity`, "
             "`automation`"},
            {dev("resource_type", R"({"heating":null})"), "expected a string enum, got a document instead"},
        },
        [](const bson::Document& d) { device_from_bson(d); });
}

// The connection matrix: every stored form of "connection" and how it reads.
TEST(RecordsRefusal, DeviceConnection) {
    const std::string client_variant = "`client` or `server`";
    // The first key chooses the variant and later keys are not looked at: a broken server after a
    // good client reads, and so does client 5 after a good server. The content may be a document
    // or an array. An array needs its 2 or 1 elements, and extra ones are ignored, so
    // ["h",4001,true] reads. An empty host and the ports 0 and 65535 are accepted, since just the
    // type and the u16 range are checked.
    std::vector<Case> cases = {
        {R"({"client":{"host":"h","port":{"$numberLong":"4001"}}})", ""},
        {R"({"client":{"port":4001}})", "missing field `host`"},
        {R"({"client":{}})", "missing field `host`"},
        {R"({"client":{"host":"h"}})", "missing field `port`"},
        {R"({"server":{}})", "missing field `listen_port`"},
        {R"({"client":{"host":"h","port":1,"other":{"$oid":"65e1a2b3c4d5e6f708192a3b"}}})", ""},
        {R"({"client":{"host":"h","host":"h","port":1}})", "duplicate field `host`"},
        {R"({"client":{"host":"h","port":1},"server":{"listen_port":"x"}})", ""},
        {R"({"server":{"listen_port":2},"client":5})", ""},
        {"{}", "end of input: expected a variant name"},
        {R"("client")", "invalid type: unit variant, expected struct variant"},
        {R"("server")", "invalid type: unit variant, expected struct variant"},
        {R"("modem")", "unknown variant `modem`, expected " + client_variant},
        {"null", "expected enum, instead got Null"},
        {"[]", "expected enum, instead got Array"},
        {"5", "expected enum, instead got Int32"},
        {R"({"Client":{"host":"h","port":1}})", "unknown variant `Client`, expected " + client_variant},
        {R"({"client":["h",4001]})", ""},
        {R"({"client":["h",4001,true]})", ""},
        {R"({"client":["h"]})", "invalid length 1, expected struct variant ConnectionMode::Client with 2 elements"},
        {R"({"client":[]})", "invalid length 0, expected struct variant ConnectionMode::Client with 2 elements"},
        {R"({"server":[]})", "invalid length 0, expected struct variant ConnectionMode::Server with 1 element"},
        {R"({"client":"h"})", "invalid type: string \"h\", expected struct variant ConnectionMode::Client"},
        {R"({"server":null})", "invalid type: unit value, expected struct variant ConnectionMode::Server"},
        {R"({"server":{"$binary":{"base64":"/w==","subType":"00"}}})",
         "invalid type: byte array, expected struct variant ConnectionMode::Server"},
        {R"({"server":{"$oid":"65e1a2b3c4d5e6f708192a3b"}})", "missing field `listen_port`"},
        {R"({"client":{"$date":{"$numberLong":"0"}}})", "missing field `host`"},
        {R"({"client":{"host":"h","port":65536}})", "invalid value: integer `65536`, expected u16"},
        {R"({"client":{"host":"h","port":-1}})", "invalid value: integer `-1`, expected u16"},
        {R"({"client":{"host":"h","port":4001.0}})", "invalid type: floating point `4001.0`, expected u16"},
        {R"({"client":{"host":5,"port":1}})", "invalid type: integer `5`, expected a string"},
        {R"({"client":{"host":"","port":0}})", ""},
        {R"({"server":{"listen_port":65535}})", ""},
    };
    // Until here a case holds just the value of "connection". It is now replaced by a whole device
    // document around that value, so the expected texts also show that nothing is added to the
    // error on the way out.
    for (Case& c : cases) c.document = json_of(with(kDevice, "connection", c.document));
    check_cases(cases, [](const bson::Document& d) { device_from_bson(d); });
}

TEST(RecordsRefusal, Facility) {
    // Two values are chosen for the checks after the table: lat is an integer, and updated_at has
    // an offset without a colon. The lng field is left out to show its default.
    const Fields facility = {
        {"id", kId},
        {"name", R"("n")"},
        {"city", R"("c")"},
        {"address", R"("a")"},
        {"lat", "55"},
        {"linked_device_ids", "[]"},
        {"enabled", "true"},
        {"created_at", R"("2024-05-01T10:00:00Z")"},
        {"updated_at", R"("2024-05-01T13:00:00+0300")"},
    };
    auto fac = [&](const std::string& key, const std::string& value) { return json_of(with(facility, key, value)); };
    // A wrong type wins over a missing field, because absence is judged after the stored fields
    // were read: name 5 is reported although enabled is gone. Both coordinates may be absent, but
    // a lat of null still counts as seen, so a second lat is a duplicate. The list of linked
    // devices must be present, and null does not stand for an empty one. Times accept small
    // letters t and z, and a space before the time with UTC as the zone.
    check_cases(
        {
            {fac("lat", R"("55")"), "invalid type: string \"55\", expected f64"},
            {fac("lng", R"({"$numberDecimal":"1"})"), "invalid type: map, expected f64"},
            {json_of(with(with(facility, "lat", "null"), "lat", "")), ""},
            {json_of(facility).insert(1, R"("lat":null,)"), "duplicate field `lat`"},
            {fac("linked_device_ids", ""), "missing field `linked_device_ids`"},
            {fac("linked_device_ids", "null"), "invalid type: unit value, expected a sequence"},
            {fac("linked_device_ids", std::string("[") + kId + "," + kId4 + "]"),
             "invalid type: map, expected a 16 byte array"},
            {json_of(with(with(facility, "name", "5"), "enabled", "")), "invalid type: integer `5`, expected a string"},
            {fac("created_at", R"("2024-05-01t10:00:00z")"), ""},
            {fac("created_at", R"("2024-05-01 10:00:00UTC")"), ""},
            {fac("created_at", R"("2024-05-01T10:00:00Z x")"), "trailing input"},
        },
        [](const bson::Document& d) { facility_from_bson(d); });
    const Facility f = facility_from_bson(from_json(json_of(facility)));
    // The stored value was the integer 55, so this checks the conversion to a floating point
    // number.
    EXPECT_EQ(f.lat, 55.0);
    EXPECT_EQ(f.lng, std::nullopt);
    // 13:00 at offset +0300 is 10:00 in UTC, so the offset is applied and not dropped.
    EXPECT_EQ(f.updated_at, at("2024-05-01T10:00:00Z"));
}

TEST(RecordsRefusal, ReadingAndRegisterValue) {
    // These five fields are the full set that a reading has. Extra keys such as _id are ignored,
    // so one can be added without changing the result.
    const Fields reading = {
        {"device_id", kId},           {"timestamp", R"("2024-03-01T07:00:00Z")"},
        {"data_type", R"("hourly")"}, {"values", "[]"},
        {"status", R"("ok")"},
    };
    auto rd = [&](const std::string& key, const std::string& value) { return json_of(with(reading, key, value)); };
    // Puts one register value into the list, so its errors are seen as they come through the
    // reading reader.
    auto value = [&](const std::string& v) { return json_of(with(reading, "values", "[" + v + "]")); };
    // A register value in array form reads with three of its five elements, since the last two
    // have defaults; with two elements the unit is lacking and the length is reported. A date is
    // seen as a map, hence the missing name and not a wrong type. The raw_value must be an integer
    // from 0 to 4294967295, so 5.0 fails on its type and 4294967296 on its range. The status
    // device_error carries a text and cannot be a bare string, while ok cannot be a document.
    check_cases(
        {
            {"{}", "missing field `device_id`"},
            {json_of(with(with(reading, "device_id", ""), "status", "")), "missing field `device_id`"},
            {rd("_id", kOid), ""},
            {rd("values", "{}"), "invalid type: map, expected a sequence"},
            {value(R"(["a",1.5,"u"])"), ""},
            {value(R"(["a",1.5])"), "invalid length 2, expected struct RegisterValue with 5 elements"},
            {value(R"("x")"), "invalid type: string \"x\", expected struct RegisterValue"},
            {value(kDate), "missing field `name`"},
            {value(R"({"name":"a","value":1,"unit":""})"), ""},
            {value(R"({"name":"a","value":1})"), "missing field `unit`"},
            {value(R"({"name":null,"value":1,"unit":""})"), "invalid type: unit value, expected a string"},
            {value(R"({"name":"a","value":"1","unit":""})"), "invalid type: string \"1\", expected f64"},
            {value(R"({"name":"a","value":1,"unit":"","raw_value":-1})"), "invalid value: integer `-1`, expected u32"},
            {value(R"({"name":"a","value":1,"unit":"","raw_value":{"$numberLong":"4294967296"}})"),
             "invalid value: integer `4294967296`, expected u32"},
            {value(R"({"name":"a","value":1,"unit":"","raw_value":5.0})"),
             "invalid type: floating point `5.0`, expected u32"},
            {value(R"({"name":"a","value":1,"unit":"","raw_value":1,"raw_value":2})"), "duplicate field `raw_value`"},
            {rd("status", R"("device_error")"), "invalid type: unit variant, expected newtype variant"},
            {rd("status", R"({"ok":null})"), "expected a string enum, got a document instead"},
            {rd("status", R"({"broken":1})"), "unknown variant `broken`, expected " + kStatusList},
            {rd("status", R"({"device_error":5})"), "invalid type: integer `5`, expected a string"},
            {rd("status", "0"), "expected enum, instead got Int32"},
            {rd("status", "null"), "expected enum, instead got Null"},
            {rd("data_type", R"("Hourly")"), "unknown variant `Hourly`, expected " + kPollDataTypeList},
            {rd("data_type", R"(" hourly")"), "unknown variant ` hourly`, expected " + kPollDataTypeList},
            {rd("data_type", R"({"hourly":null})"), "expected a string enum, got a document instead"},
            {rd("data_type", "[]"), "expected enum, instead got Array"},
            {rd("timestamp", kDate), "invalid type: map, expected an RFC 3339 formatted date and time string"},
        },
        [](const bson::Document& d) { reading_from_bson(d); });

    auto positional = [](const std::string& v) {
        return failure_of([&] { read_value(v, detail::reading_from_bson_value); });
    };
    // Four elements end before the status, which has no default, so the position 4 is reported.
    EXPECT_EQ(positional(std::string("[") + kId + R"(,"2024-03-01T07:00:00Z","daily",[]])"),
              "invalid length 4, expected struct Reading with 5 elements");
    // Elements after the fifth are ignored, in the same way as unknown keys in a document.
    EXPECT_EQ(positional(std::string("[") + kId + R"(,"2024-03-01T07:00:00Z","daily",[],"ok","extra"])"), "no failure");
    EXPECT_EQ(positional("2.5"), "invalid type: floating point `2.5`, expected struct Reading");
    EXPECT_EQ(positional(kOid), "missing field `device_id`");
}

TEST(RecordsRefusal, ArchiveStatus) {
    // Four fields are required. The other two of the six, days and updated_at, have defaults,
    // which are checked after the table.
    const Fields status = {{"device_id", kId}, {"year", "2024"}, {"month", "3"}, {"data_type", R"("daily")"}};
    auto st = [&](const std::string& key, const std::string& value) { return json_of(with(status, key, value)); };
    // A day value may take more than one shape: a list of non-negative integers or a single
    // integer up to 24. When none fits, this one text is given, without telling which shape came
    // closest.
    const std::string day_value = "data did not match any variant of untagged enum DayValue";
    // Given when updated_at has none of the accepted shapes, such as a plain integer, null or an
    // array. A string does have an accepted shape, so a bad one gives the error of the time parser
    // instead.
    const std::string flex = "data did not match any variant of untagged enum FlexDateTime";
    // Day keys are parsed as u32 from left to right, and the first problem met decides the text.
    // In 42949672950x the number passes 4294967295 before the x is reached, so it is too large; in
    // 4294967295x the number still fits and the x is the invalid digit. A lone sign has no digits
    // and is an invalid digit too. The key is checked against u32 and not against the days of a
    // month, so 4294967295 reads. Text for updated_at needs an offset, and UTC as a word is
    // refused here, unlike in the facility times.
    check_cases(
        {
            {json_of(status), ""},
            {st("year", ""), "missing field `year`"},
            {"{}", "missing field `device_id`"},
            {st("year", R"({"$numberLong":"2147483648"})"), "invalid value: integer `2147483648`, expected i32"},
            {st("month", "-1"), "invalid value: integer `-1`, expected u32"},
            {st("days", "[]"), "invalid type: sequence, expected a map"},
            {st("days", R"({"x":[1]})"), "invalid digit found in string"},
            {st("days", R"({"-1":[1]})"), "invalid digit found in string"},
            {st("days", R"({"+":[1]})"), "invalid digit found in string"},
            {st("days", R"({"":[1]})"), "cannot parse integer from empty string"},
            {st("days", R"({"4294967296":[1]})"), "number too large to fit in target type"},
            {st("days", R"({"42949672950x":[1]})"), "number too large to fit in target type"},
            {st("days", R"({"4294967295x":[1]})"), "invalid digit found in string"},
            {st("days", R"({"4294967295":[1]})"), ""},
            {st("days", R"({"x":2.5})"), day_value},  // the values are read before the keys
            {st("days", R"({"1":2.5})"), day_value},
            {st("days", R"({"1":-1})"), day_value},
            {st("days", R"({"1":"3"})"), day_value},
            {st("days", R"({"1":[2.5]})"), day_value},
            {st("days", R"({"1":[-1]})"), day_value},
            {st("days", R"({"1":null})"), day_value},
            {st("days", R"({"1":25})"), day_value},  // at most the 24 hours of a day
            {st("days", R"({"1":{"$numberLong":"4294967295"}})"), day_value},
            {st("days", R"({"1":24})"), ""},
            {st("updated_at", R"({"$numberLong":"1709276405000"})"), flex},
            {st("updated_at", "null"), flex},
            {st("updated_at", "1.5"), flex},
            {st("updated_at", R"("2024-03-01 12:00:00")"), "premature end of input"},
            {st("updated_at", R"("2024-03-01 12:00:00+03:00")"), ""},
            {st("updated_at", R"("2024-03-01T12:00:00UTC")"), "input contains invalid characters"},
            {st("updated_at", R"("2024-13-01T12:00:00Z")"), "input is out of range"},
            {st("updated_at", R"("2024-03-01T12:00:00Z ")"), "trailing input"},
            {st("updated_at", kOid), flex},
            {st("updated_at", "[]"), flex},
        },
        [](const bson::Document& d) { archive_status_from_bson(d); });

    // Noon at +03:00 is 09:00 in UTC, which the next check expects.
    const ArchiveStatus s = archive_status_from_bson(from_json(st("updated_at", R"("2024-03-01 12:00:00+03:00")")));
    EXPECT_EQ(s.updated_at, at("2024-03-01T09:00:00Z"));
    // Taken before the read, because a missing updated_at is filled with the current time. The
    // comparison below allows equality, since both calls may fall on the same clock value.
    const DateTime before = DateTime::now();
    const ArchiveStatus fresh = archive_status_from_bson(from_json(json_of(status)));
    EXPECT_TRUE(fresh.days.empty());
    EXPECT_LE(before, fresh.updated_at);

    auto positional = [](const std::string& v) {
        return failure_of([&] { read_value(v, detail::archive_status_from_bson_value); });
    };
    // Three elements end before data_type, the last field without a default, so the length is
    // reported as 3. The next check adds it and reads, with days and updated_at defaulted.
    EXPECT_EQ(positional(std::string("[") + kId + ",2024,3]"),
              "invalid length 3, expected struct ArchiveStatus with 6 elements");
    EXPECT_EQ(positional(std::string("[") + kId + R"(,2024,3,"daily"])"), "no failure");
    EXPECT_EQ(positional(R"("x")"), "invalid type: string \"x\", expected struct ArchiveStatus");
}

// "$date" documents, which extended JSON would turn into dates.
TEST(RecordsRefusal, ArchiveStatusDateDocuments) {
    // One string holds either outcome, so a case that reads and a case that fails are compared in
    // the same way. The builder is a function because the cases differ in BSON types and in the
    // number of keys, not just in a value.
    struct DateCase {
        std::function<void(bson::Document&)> date;  // appends "$date" to the updated_at document
        std::string result;                         // the time read, or the error
    };
    // Returns a builder that keeps the pointer and not a copy of the text, so the argument must
    // outlive the cases; the string literals passed below do.
    auto number_long = [](const char* text) {
        return [text](bson::Document& doc) {
            bson_t* d = doc.get();
            bson_t inner;
            // The inner document is written into the buffer of its parent, so the parent must not
            // be appended to until the matching end call.
            bson_append_document_begin(d, "$date", -1, &inner);
            // The number is appended as text and is not parsed here, so malformed and too large
            // numbers reach the reader as they are.
            bson_append_utf8(&inner, "$numberLong", -1, text, -1);
            bson_append_document_end(d, &inner);
        };
    };
    const std::string flex = "data did not match any variant of untagged enum FlexDateTime";
    // A $date whose $numberLong is text has the right shape, so a bad number gives its own error.
    // A sign is allowed: -1 is one millisecond before 1970. Overflow is noticed before later
    // characters, so -92233720368547758090- is too small and its last minus is never the reported
    // fault. The lowest int64 parses, but no time can be made from it, which gives a third kind of
    // error.
    const std::vector<DateCase> cases = {
        {number_long("-1"), "1969-12-31T23:59:59.999Z"},
        {number_long("+1709276405120"), "2024-03-01T07:00:05.120Z"},
        {number_long("x"), "invalid digit found in string"},
        {number_long("-"), "invalid digit found in string"},
        {number_long(""), "cannot parse integer from empty string"},
        {number_long("9223372036854775808"), "number too large to fit in target type"},
        {number_long("-9223372036854775809"), "number too small to fit in target type"},
        {number_long("-92233720368547758090-"), "number too small to fit in target type"},
        {number_long("-9223372036854775808"), "invalid timestamp millis"},
        {[](bson::Document& doc) {
             bson_t* d = doc.get();
             // The value fits int64 and has an accepted type, so it passes the shape check and is
             // refused when a time is made from it.
             bson_append_int64(d, "$date", -1, 8210298412800000);
         },
         "invalid timestamp millis"},
        {[](bson::Document& doc) {
             bson_t* d = doc.get();
             // A plain 32-bit integer is taken as milliseconds, so 5 becomes 0.005 seconds after
             // the start of 1970.
             bson_append_int32(d, "$date", -1, 5);
         },
         "1970-01-01T00:00:00.005Z"},
        {[](bson::Document& doc) {
             bson_t* d = doc.get();
             // A floating point number is not an accepted shape, even when it is whole like this
             // one.
             bson_append_double(d, "$date", -1, 5.0);
         },
         flex},
        {[](bson::Document& doc) {
             bson_t* d = doc.get();
             // The offset of one hour turns 07:00:05 into 06:00:05, and of the nine decimals just
             // the three for milliseconds remain.
             bson_append_utf8(d, "$date", -1, "2024-03-01T07:00:05.123456789+01:00", -1);
         },
         "2024-03-01T06:00:05.123Z"},
        {[](bson::Document& doc) {
             bson_t* d = doc.get();
             // Text without an offset has an accepted shape but names no exact moment, so the
             // error comes from the time parser.
             bson_append_utf8(d, "$date", -1, "2024-03-01T07:00:05", -1);
         },
         "premature end of input"},
        {[](bson::Document& doc) {
             // Either entry would read alone. Together they no longer form a date document, and
             // the general text is given instead of a duplicate field error.
             bson_t* d = doc.get();
             bson_append_int32(d, "$date", -1, 1);
             bson_append_int32(d, "$date", -1, 2);
         },
         flex},
        {[](bson::Document& doc) {
             bson_t* d = doc.get();
             // The key differs from "$date" by one letter, so the document has no accepted shape.
             bson_append_int32(d, "$dat", -1, 1);
         },
         flex},
        {[](bson::Document& doc) {
             bson_t* d = doc.get();
             bson_t inner;
             bson_append_document_begin(d, "$date", -1, &inner);
             // The inner number must be text. As a real 64-bit integer it does not match, although
             // the same integer directly under "$date" is an accepted shape.
             bson_append_int64(&inner, "$numberLong", -1, 5);
             bson_append_document_end(d, &inner);
         },
         flex},
    };
    for (const DateCase& c : cases) {
        // The updated_at field is left out here, so the one appended below is its single
        // occurrence and no default can hide it.
        bson::Document doc =
            from_json(R"({"device_id":)" + std::string(kId) + R"(,"year":2024,"month":3,"data_type":"daily"})");
        bson::Document updated;
        c.date(updated);
        // libbson copies the bytes of the inner document, so it has to be complete before this
        // call; later changes to it would not show in doc.
        bson_append_document(doc.get(), "updated_at", -1, updated.get());
        std::string got;
        try {
            // The time is compared as text in UTC, which also fixes the three decimals of the
            // milliseconds.
            got = archive_status_from_bson(doc).updated_at.to_rfc3339();
        } catch (const std::exception& e) {
            // A failure is the expected outcome of many cases, so its text is kept for the
            // comparison and does not end the loop.
            got = e.what();
        }
        // The document is printed on a mismatch because the cases have no names and could not be
        // told apart otherwise.
        EXPECT_EQ(got, c.result) << doc.to_json();
    }
}

}  // namespace
}  // namespace zav::records
