// Refusals of the stored-form readers of the protocol and event logs, the reading overrides and
// the traffic rows, of empty and broken stored bytes (broken UTF-8 built element by element),
// and of the writers for values BSON cannot hold, with their exact texts.

#include "records/codec.hpp"
#include "records/device.hpp"
#include "records/event_log.hpp"
#include "records/protocol_log.hpp"
#include "records/reading_override.hpp"
#include "records/records_refusal_test_support.hpp"
#include "records/test_support.hpp"
#include "records/traffic.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace zav::records {
namespace {

using namespace test;

// Feeds small stored documents to the record readers and compares the text of each failure, where
// an empty expectation in a table means that the document reads. The tables start from a set of
// fields that reads and change it through with(), where an empty value removes a field, so a
// failure points to the change. Records may also be stored as arrays, and those go as bare values
// through read_value to the element readers. Later tests work below JSON, with cut or altered
// bytes, and then turn to the writers, which refuse values instead of storing them wrongly. The
// fixtures are constant, so the tests do not depend on their order.
TEST(RecordsRefusal, ProtocolLogAndEntries) {
    // These six fields are enough for a log to read, although the struct has 13 elements. The
    // counters and log_lines are left out here and added by single cases.
    const Fields log = {
        {"device_id", kId},          {"timestamp", R"("2024-03-01T07:00:05Z")"},
        {"session_id", kId},         {"exchanges", "[]"},
        {"total_duration_ms", "12"}, {"result_status", R"("ok")"},
    };
    auto lg = [&](const std::string& key, const std::string& value) { return json_of(with(log, key, value)); };
    // Wraps one element in an array, so the entry reader is reached through the log reader and its
    // error must come out unchanged.
    auto exchange = [&](const std::string& e) { return json_of(with(log, "exchanges", "[" + e + "]")); };
    // With several required fields gone, the first in field order is named: without device_id and
    // timestamp the text says device_id. insert(1, ...) puts text right after the opening brace,
    // which gives a repeated key that with() would not make. Numbers are checked by type before
    // range: 1.0 is refused as a floating point although it is whole, while 4294967296 is an
    // integer but one past the u32 maximum. An exchange in array form needs its sixth element
    // spelled out, even as null.
    check_cases(
        {
            {json_of(log), ""},
            {lg("session_id", ""), "missing field `session_id`"},
            {json_of(with(with(log, "device_id", ""), "timestamp", "")), "missing field `device_id`"},
            {json_of(with(with(log, "device_id", ""), "Device_id", kId)), "missing field `device_id`"},
            {json_of(with(log, "log_lines", "[]")).insert(1, R"("log_lines":[],)"), "duplicate field `log_lines`"},
            {lg("total_duration_ms", "-1"), "invalid value: integer `-1`, expected u64"},
            {lg("exchanges_ok", R"({"$numberLong":"4294967296"})"),
             "invalid value: integer `4294967296`, expected u32"},
            {lg("bytes_tx_ok", "1.0"), "invalid type: floating point `1.0`, expected u64"},
            {lg("result_status", R"("Ok")"), "unknown variant `Ok`, expected " + kStatusList},
            {exchange(R"({"sequence":0,"request_hex":"","response_hex":"","duration_ms":1,"description":"d"})"), ""},
            {exchange(R"({"request_hex":"","response_hex":"","duration_ms":1})"), "missing field `sequence`"},
            {exchange(R"([0,"","",1,"d"])"), "invalid length 5, expected struct ExchangeEntry with 6 elements"},
            {exchange(R"([0,"","",1,"d",null])"), ""},
            {exchange(R"("x")"), "invalid type: string \"x\", expected struct ExchangeEntry"},
            {exchange(R"({"sequence":0,"sequence":0})"), "duplicate field `sequence`"},
            {lg("log_lines", R"([[1]])"), "invalid length 1, expected struct LogEntry with 2 elements"},
            {lg("log_lines", R"([{"text":"t"}])"), "missing field `after_sequence`"},
            {lg("log_lines", R"([true])"), "invalid type: boolean `true`, expected struct LogEntry"},
        },
        [](const bson::Document& d) { protocol_log_from_bson(d); });

    // Reads a bare value instead of a document, so an array or an object id can stand in the place
    // of the whole record.
    auto positional = [](const std::string& v) {
        return failure_of([&] { read_value(v, detail::protocol_log_from_bson_value); });
    };
    // An array gives fields by position, so these six must keep the order of the struct. Closing
    // the array here is enough, because the remaining seven elements have defaults.
    const std::string six = std::string("[") + kId + R"(,"2024-03-01T07:00:05Z",)" + kId + R"(,[],12,"ok")";
    EXPECT_EQ(positional(six + "]"), "no failure");
    // The array ends before result_status. An array has no field names to report, so the error
    // gives the position where reading stopped, 5, and the full element count, 13, which is not
    // the minimum needed.
    EXPECT_EQ(positional(std::string("[") + kId + R"(,"2024-03-01T07:00:05Z",)" + kId + R"(,[],12])"),
              "invalid length 5, expected struct ProtocolLog with 13 elements");
    // This value reaches the reader as a map without a known key, so the first required field is
    // reported and not a wrong type.
    EXPECT_EQ(positional(kOid), "missing field `device_id`");
}

// A stored event-log entry that reads, without its details.
const Fields kEventLogEntry = {
    {"id", kId},
    {"user_id", R"("")"},
    {"username", R"("u")"},
    {"action", R"("login")"},
    {"entity_type", R"("auth")"},
    {"entity_id", R"("u")"},
    {"timestamp", R"("2024-03-01T07:00:05Z")"},
};

TEST(RecordsRefusal, EventLog) {
    const Fields& entry = kEventLogEntry;
    auto ev = [&](const std::string& key, const std::string& value) { return json_of(with(entry, key, value)); };
    // An enum given as a document has its name checked first: made_up is unknown, while create is
    // known but carries no data and so must be a plain string. A null in details reads as absent
    // yet still counts as seen, so a second details after it is a duplicate.
    check_cases(
        {
            {json_of(entry), ""},
            {json_of(with(with(entry, "user_id", ""), "timestamp", "")), "missing field `user_id`"},
            {ev("action", R"("archive")"),
             "unknown variant `archive`, expected one of `create`, `update`, `delete`, `login`, `login_failed`, "
             "`logout`, `access_denied`, `rule_start`, `rule_stop`, `role_assign`"},
            {ev("entity_type", R"("Device")"),
             "unknown variant `Device`, expected one of `device`, `facility`, `schedule`, `user`, `archive`, "
             "`role`, `auth`"},
            {ev("action", R"({"create":null})"), "expected a string enum, got a document instead"},
            {ev("action", R"({"made_up":null})"),
             "unknown variant `made_up`, expected one of `create`, `update`, `delete`, `login`, `login_failed`, "
             "`logout`, `access_denied`, `rule_start`, `rule_stop`, `role_assign`"},
            {ev("entity_type", "3"), "expected enum, instead got Int32"},
            {ev("details", "null"), ""},
            {json_of(with(entry, "details", "{}")).insert(1, R"("details":null,)"), "duplicate field `details`"},
            {ev("details", R"({"b":{"$binary":{"base64":"/w==","subType":"00"}}})"),
             "invalid type: byte array, expected any valid JSON value"},
            {ev("user_id", kId), "invalid type: byte array, expected a string"},
        },
        [](const bson::Document& d) { event_log_from_bson(d); });

    auto positional = [](const std::string& v) {
        return failure_of([&] { read_value(v, detail::event_log_from_bson_value); });
    };
    // Seven elements are given, yet the error says 8. The eighth, details, may be left out, so the
    // first gap that matters is the timestamp at zero-based position 8.
    const std::string seven = std::string("[") + kId + R"(,"","u","login","auth","u",null)";
    EXPECT_EQ(positional(seven + "]"), "invalid length 8, expected struct EventLog with 9 elements");
    EXPECT_EQ(positional(seven + R"(,null,"2024-03-01T07:00:05Z"])"), "no failure");
    // Here the eighth element holds an object, which proves that this position is details and that
    // its content survives the array form.
    const EventLog e = read_value(seven + R"(,{"k":1},"2024-03-01T07:00:05Z"])", detail::event_log_from_bson_value);
    EXPECT_EQ(e.details, json::Value(json::Object{{"k", 1}}));
}

TEST(RecordsRefusal, EventLogDetailsThatReadAsNullStayAbsentAcrossRoundTrips) {
    const Fields& entry = kEventLogEntry;
    // JSON has no NaN or infinity, so these doubles turn into null when details is read, and they
    // must end up like a stored null.
    for (const char* stored : {R"({"$numberDouble":"NaN"})", R"({"$numberDouble":"-Infinity"})", "null"}) {
        SCOPED_TRACE(stored);
        const EventLog first = event_log_from_bson(from_json(json_of(with(entry, "details", stored))));
        // An optional holding a JSON null would not equal nullopt, and the comparison after the
        // round trip could then fail.
        EXPECT_EQ(first.details, std::nullopt);
        // Written and read again, in both forms, it is the same record.
        EXPECT_EQ(event_log_from_bson(event_log_to_bson(first)), first);
        std::string text;
        event_logs_to_json(std::span<const EventLog>(&first, 1), text);
        // The key itself must be gone from the text, not merely set to null. No other value in the
        // fixture contains this word, so a plain search is enough.
        EXPECT_EQ(text.find("details"), std::string::npos) << text;
    }
}

TEST(RecordsRefusal, EmptyBytesAreAMalformedDocumentNotAnAbort) {
    // A default span has a null pointer and size zero. Even an empty BSON document takes five
    // bytes, four for its length and one for the end mark.
    const std::span<const std::uint8_t> empty;
    EXPECT_EQ(failure_of([&] { bson::Document::from_bytes(empty); }), "malformed BSON document");
    // For the record readers just the presence of a failure is required; the exact text is fixed
    // for from_bytes above.
    EXPECT_NE(failure_of([&] { event_log_from_bson(empty); }), "no failure");
    EXPECT_NE(failure_of([&] { device_from_bson(empty); }), "no failure");
}

TEST(RecordsRefusal, ReadingOverride) {
    const Fields stored = {
        {"id", kId},
        {"device_id", kId},
        {"timestamp", R"("2024-03-01T07:00:05Z")"},
        {"data_type", R"("hourly")"},
        {"param_name", R"("energy")"},
        {"original_value", "1.5"},
        {"override_value", "2"},
        {"user_id", kId},
        {"created_at", R"("2024-03-01T07:00:05Z")"},
        {"updated_at", R"("2024-03-01T07:00:05Z")"},
    };
    // Integer 2 is accepted for override_value because a whole number converts to f64, but the
    // string "1.5" is not parsed as a number. A null comment still counts as the first occurrence
    // of its key.
    check_cases(
        {
            {json_of(stored), ""},
            {"{}", "missing field `id`"},
            {json_of(with(with(stored, "device_id", ""), "user_id", "")), "missing field `device_id`"},
            {json_of(with(stored, "comment", R"("a")")).insert(1, R"("comment":null,)"), "duplicate field `comment`"},
            {json_of(with(stored, "original_value", R"("1.5")")), "invalid type: string \"1.5\", expected f64"},
        },
        [](const bson::Document& d) { reading_override_from_bson(d); });

    auto positional = [](const std::string& v) {
        return failure_of([&] { read_value(v, detail::reading_override_from_bson_value); });
    };
    // The nulls hold the places of optional fields. Leaving one out would shift the later values
    // to the wrong fields, so the array must spell them until the last required element,
    // updated_at.
    const std::string thirteen = std::string("[") + kId + "," + kId +
                                 R"(,"2024-03-01T07:00:05Z","hourly","energy",1.5,2,null,null,null,)" + kId +
                                 R"(,null,"2024-03-01T07:00:05Z")";
    EXPECT_EQ(positional(thirteen + "]"), "invalid length 13, expected struct ReadingOverride with 14 elements");
    EXPECT_EQ(positional(thirteen + R"(,"2024-03-01T07:00:05Z"])"), "no failure");
    EXPECT_EQ(positional(R"("x")"), "invalid type: string \"x\", expected struct ReadingOverride");
    EXPECT_EQ(positional(kOid), "missing field `id`");
}

TEST(RecordsRefusal, TrafficRow) {
    const Fields row = {
        {"_id", kId},
        {"bytes_tx_ok", "1"},
        {"bytes_rx_ok", "2"},
        {"bytes_tx_err", "3"},
        {"bytes_rx_err", "4"},
        {"exchanges_ok", "5"},
        {"exchanges_err", R"({"$numberLong":"6"})"},
    };
    auto rw = [&](const std::string& key, const std::string& value) { return json_of(with(row, key, value)); };
    // The _id reads both from the binary form and from UUID text, braces included. The position in
    // the parse error counts from 1, so the n of "nope" is at 1. Counters take 32-bit and 64-bit
    // integers alike.
    check_cases(
        {
            {json_of(row), ""},
            {rw("_id", R"("{67e55044-10b1-426f-9247-bb680e5fe0c8}")"), ""},
            {rw("_id", R"("nope")"),
             "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `n` at 1"},
            {rw("bytes_tx_ok", "1.5"), "invalid type: floating point `1.5`, expected i64"},
            {rw("exchanges_err", ""), "missing field `exchanges_err`"},
            {json_of(row).insert(1, R"("bytes_tx_ok":1,)"), "duplicate field `bytes_tx_ok`"},
        },
        [](const bson::Document& d) { traffic_row_from_bson(d); });
}

TEST(RecordsRefusal, BrokenStoredBytes) {
    // A string that is not UTF-8 is refused, never repaired.
    bson::Document doc = from_json(json_of(with(kDevice, "name", "")));
    // The name was dropped first, so this is its single occurrence. The bytes are appended
    // directly because JSON text cannot carry them; the key length of -1 means NUL-terminated, and
    // the value length 2 is given explicitly.
    bson_append_utf8(doc.get(), "name", -1, "\xff\xfe", 2);
    EXPECT_EQ(failure_of([&] { device_from_bson(doc); }), "invalid UTF-8 in a stored text");

    // Truncated or corrupted bytes fail cleanly.
    const bson::Document written = device_to_bson(device_from_bson(from_json(json_of(kDevice))));
    const auto bytes = written.bytes();
    // The length in the first four bytes still states the full size, so it no longer agrees with
    // the 20 bytes left.
    std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + 20);
    EXPECT_EQ(failure_of([&] { device_from_bson(cut); }), "malformed BSON document");
    std::vector<std::uint8_t> corrupt(bytes.begin(), bytes.end());
    // The index skips 4 bytes of document length, 1 of element type and 3 of the key "id" with its
    // NUL, then reaches the highest byte of a little-endian length. The length 16 becomes
    // 0x7f000010, about 2.1 billion. This relies on the writer putting id first.
    corrupt[4 + 1 + 3 + 3] = 0x7f;  // the length of the id binary, now past the end
    EXPECT_EQ(failure_of([&] { device_from_bson(corrupt); }), "malformed BSON document");
}

TEST(RecordsRefusal, WritersRefuseUnsignedIntegersAboveInt64) {
    // Just this opening part is compared, so the tests do not depend on what follows it in the
    // message.
    const std::string prefix = "BSON does not support unsigned integers.";
    Device d = device_from_bson(from_json(json_of(kDevice)));
    // The number sits in an object inside an array, so the writer has to check values at depth and
    // not just the top level of the metadata.
    d.metadata = {{"deep", json::Array{json::Object{{"n", std::uint64_t{18446744073709551615u}}}}}};
    EXPECT_EQ(failure_of([&] { device_to_bson(d); }).substr(0, prefix.size()), prefix);
    // This is the largest int64. It is held as unsigned but still fits, so the refusal depends on
    // the value and not on its C++ type.
    d.metadata = {{"n", std::uint64_t{9223372036854775807u}}};
    EXPECT_EQ(failure_of([&] { device_to_bson(d); }), "no failure");
    // A key that BSON cannot hold is refused rather than written as a broken document.
    d.metadata = {{std::string("a\0b", 3), 1}};
    EXPECT_THAT(failure_of([&] { device_to_bson(d); }), ::testing::HasSubstr("NUL"));

    ProtocolLog log;
    // This is 2^63, the smallest value that no longer fits into int64.
    log.bytes_rx_err = 9223372036854775808u;
    EXPECT_EQ(failure_of([&] { protocol_log_to_bson(log); }).substr(0, prefix.size()), prefix);
    // Reset first, so that the next refusal can come from the exchange alone.
    log.bytes_rx_err = 0;
    log.exchanges.push_back({0, "", "", 9223372036854775808u, "", std::nullopt});
    EXPECT_EQ(failure_of([&] { protocol_log_to_bson(log); }).substr(0, prefix.size()), prefix);

    EventLog e;
    e.details = json::Value(json::Object{{"n", std::uint64_t{18446744073709551615u}}});
    EXPECT_EQ(failure_of([&] { event_log_to_bson(e); }).substr(0, prefix.size()), prefix);
}

}  // namespace
}  // namespace zav::records
