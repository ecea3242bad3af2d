// Stored forms of the records against documents written and read by an independent BSON
// implementation (testdata/make_fixtures.py, pymongo's bson package).

#include "records/archive_status.hpp"
#include "records/device.hpp"
#include "records/event_log.hpp"
#include "records/facility.hpp"
#include "records/protocol_log.hpp"
#include "records/reading.hpp"
#include "records/reading_override.hpp"
#include "records/test_support.hpp"
#include "records/traffic.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zav::records {
namespace {

using namespace test;

// Used both as input to the writer and as the expected result of the reader, so each value set
// here has to survive storage exactly. Here created_at has whole seconds and updated_at has
// milliseconds, to cover both shapes of date.
Device client_device() {
    Device d;
    d.id = kDev;
    d.name = "Котельная №1";
    d.device_type = DeviceType::Karat307;
    d.resource_type = ResourceType::Heating;
    d.connection = ConnectionMode::Client{"m1", 4001};
    d.modbus_address = 7;
    d.serial_number = "SN-0042";
    d.enabled = true;
    d.created_at = at("2024-01-01T00:00:00Z");
    d.updated_at = at("2024-03-01T07:00:05.120Z");
    // Metadata mixes what a stored value can be: text, integer, fraction, negative number, array
    // with a null, and nested objects. In "nested" the key "b" stands before "a" and "a" holds an
    // empty object, so a writer that sorted keys or dropped empty objects would give other bytes.
    d.metadata = {
        {"address", "ул. Ленина, 1"},
        {"floors", 5},
        {"ratio", 2.5},
        {"negative", -5},
        {"tags", json::Array{1, nullptr, true, "x"}},
        {"nested", json::Object{{"b", 2}, {"a", json::Object{}}}},
    };
    return d;
}

// The counterpart of client_device(). Its custom type carries the name of a built-in model, so the
// stored form has to keep the two apart. The address 255 is the top of a byte, and the name,
// serial number and metadata are left at their defaults. The dates end in microseconds and in a
// single nanosecond, finer than the milliseconds of a BSON date, and must still come back equal.
Device server_device() {
    Device d;
    d.id = kDev2;
    d.device_type = DeviceType::custom("karat307");
    d.resource_type = ResourceType::ColdWater;
    d.connection = ConnectionMode::Server{5000};
    d.modbus_address = 255;
    d.location = "подвал";
    d.enabled = false;
    d.created_at = at("2024-03-01T07:00:05.000120Z");
    d.updated_at = at("2024-03-01T07:00:05.000000001Z");
    return d;
}

// Latitude is set and longitude is not, so the two have to be stored independently of each other.
// The linked devices name kDev twice: the list keeps its order and its repeats and must not be
// turned into a set.
Facility facility() {
    Facility f;
    f.id = kDev2;
    f.name = "Школа";
    f.city = "Казань";
    f.address = "ул. Пушкина, 10";
    f.lat = 55.75;
    f.linked_device_ids = {kDev, kDev2, kDev};
    f.enabled = true;
    f.created_at = at("2024-05-01T10:00:00Z");
    f.updated_at = at("2024-05-01T10:00:00.123456Z");
    return f;
}

// The second value is 4294967295, the largest 32-bit unsigned number, both as a double and as the
// raw value. A signed 32-bit field would turn the raw value into -1. The three values also cover
// no optional part, both of them, and the raw value alone.
Reading reading() {
    Reading r;
    r.device_id = kDev;
    r.timestamp = at("2024-03-01T07:00:00Z");
    r.data_type = PollDataType::Hourly;
    r.values = {
        {"energy", 12.5, "Гкал", std::nullopt, std::nullopt},
        {"j_control_param", 4294967295.0, "", 4294967295u, "режим"},
        {"mode", 3.0, "", 3u, std::nullopt},
    };
    r.status = ReadingStatus::device_error("Есть нештатные ситуации");
    return r;
}

// The counters agree with the exchanges: the first sent 8 bytes and received 5, the second sent 8
// and got no answer, which gives 8, 5 and 8, with one exchange good and one failed. The total of
// 3100 ms is a value of its own, not the sum 42 + 3000. The log lines are numbered 0 and 2, so a
// gap in the numbers has to be kept.
ProtocolLog protocol_log() {
    ProtocolLog log;
    log.device_id = kDev;
    log.timestamp = at("2024-03-01T07:00:05.120Z");
    log.session_id = kSession;
    log.exchanges = {
        {0, "01 03 00 00 00 0A C5 CD", "01 03 14 00 0A", 42, "Read holding registers 0x0000, count 10", std::nullopt},
        {1, "01 04 00 10 00 02 70 0E", "", 3000, "Read input registers 0x0010, count 2 (retry 2/3)",
         "Таймаут ответа: 3s"},
    };
    log.total_duration_ms = 3100;
    log.result_status = ReadingStatus::Timeout;
    log.bytes_tx_ok = 8;
    log.bytes_rx_ok = 5;
    log.bytes_tx_err = 8;
    log.exchanges_ok = 1;
    log.exchanges_err = 1;
    log.log_lines = {{0, "Прибор: Котельная (Karat307)"}, {2, "line\nwith \"quotes\""}};
    return log;
}

// Day 5 lists hours 23, 1, 1: neither sorted nor unique, and the stored form must leave them so.
// Day 29 has no hours but is still an entry, which differs from a day that is absent.
ArchiveStatus archive_status() {
    ArchiveStatus s;
    s.device_id = kDev;
    s.year = 2024;
    s.month = 2;
    s.data_type = PollDataType::Daily;
    s.days = {{1, {0}}, {5, {23, 1, 1}}, {29, {}}};
    s.updated_at = at("2024-03-01T07:00:05.120Z");
    return s;
}

// The user id is a text here, unlike the id of the record, so the UUID goes through to_string().
// The details cover integer, fraction, null, text and an array with a negative number.
EventLog archive_deletion() {
    EventLog e;
    e.id = kSession;
    e.user_id = kUser.to_string();
    e.username = "admin";
    e.action = EventAction::Delete;
    e.entity_type = EntityType::Archive;
    e.entity_id = kDev.to_string() + ":day:2024:3:1::hourly";
    e.entity_name = "Котельная · day · hourly";
    e.details = json::Value(json::Object{{"device_id", kDev.to_string()},
                                         {"year", 2024},
                                         {"rate", 0.5},
                                         {"hour", nullptr},
                                         {"deleted_readings", 17},
                                         {"list", json::Array{"a", -1}}});
    e.timestamp = at("2024-03-01T07:00:05Z");
    return e;
}

// An event without a known user: user_id, entity_name and details stay unset, to pin down how a
// record with those parts missing is stored and read.
EventLog failed_login() {
    EventLog e;
    e.id = kUser;
    e.username = "guest";
    e.action = EventAction::LoginFailed;
    e.entity_type = EntityType::Auth;
    e.entity_id = "guest";
    e.timestamp = at("2024-03-01T07:00:05.5Z");
    return e;
}

// All three dates carry a fraction that storage drops, so this record does not equal its stored
// form. That is why it has no place among the reader checks below, and why the upsert test adjusts
// its expected value first. The original text and the comment are left unset.
ReadingOverride reading_override() {
    ReadingOverride o;
    o.id = kSession;
    o.device_id = kDev;
    o.timestamp = at("2024-03-01T07:00:05.987Z");  // the fraction is dropped when stored
    o.data_type = PollDataType::Hourly;
    o.param_name = "energy";
    o.original_value = 12.5;
    o.override_value = 13.0;
    o.override_text = "исправлено";
    o.user_id = kUser;
    o.user_name = "operator";
    o.created_at = at("2024-03-02T08:00:00.3Z");
    o.updated_at = o.created_at;
    return o;
}

// BSON keeps the order of keys and the type of every number, so moving a field in a writer or
// storing an int32 as int64 fails here even if the readers would accept it. A deliberate change to
// a stored form needs new golden files as well.
TEST(RecordsGolden, WritersProduceTheBytesOfAnIndependentEncoder) {
    expect_golden(device_to_bson(client_device()), "golden_device_client.bson");
    expect_golden(device_to_bson(server_device()), "golden_device_server.bson");
    expect_golden(facility_to_bson(facility()), "golden_facility.bson");
    expect_golden(reading_to_bson(reading()), "golden_reading.bson");
    expect_golden(protocol_log_to_bson(protocol_log()), "golden_protocol_log.bson");
    expect_golden(archive_status_to_bson(archive_status()), "golden_archive_status.bson");
    expect_golden(event_log_to_bson(archive_deletion()), "golden_event_log.bson");
    expect_golden(event_log_to_bson(failed_login()), "golden_event_log_login_failed.bson");
    // An override is not stored as one document: the writer gives a filter that finds the record
    // and an update to apply to it, and the two are compared separately.
    const OverrideUpsert upsert = reading_override_to_upsert(reading_override());
    expect_golden(upsert.filter, "golden_override_filter.bson");
    expect_golden(upsert.update, "golden_override_update.bson");
}

// Reads the same golden files that the writers are held to. Together the two tests show that a
// round trip works, and that it does not work merely because writer and reader share the same
// mistake.
TEST(RecordsGolden, ReadersGiveTheRecordsBack) {
    EXPECT_EQ(device_from_bson(fixture("golden_device_client.bson")), client_device());
    EXPECT_EQ(device_from_bson(fixture("golden_device_server.bson")), server_device());
    EXPECT_EQ(facility_from_bson(fixture("golden_facility.bson")), facility());
    EXPECT_EQ(reading_from_bson(fixture("golden_reading.bson")), reading());
    EXPECT_EQ(protocol_log_from_bson(fixture("golden_protocol_log.bson")), protocol_log());
    EXPECT_EQ(archive_status_from_bson(fixture("golden_archive_status.bson")), archive_status());
    EXPECT_EQ(event_log_from_bson(fixture("golden_event_log.bson")), archive_deletion());
    EXPECT_EQ(event_log_from_bson(fixture("golden_event_log_login_failed.bson")), failed_login());
}

// The fixture holds a device in forms that device_to_bson() does not produce. The reader has to
// accept them and give an ordinary record.
TEST(RecordsStored, ForeignDeviceDocument) {
    const Device d = device_from_bson(fixture("stored_device_foreign.bson"));
    EXPECT_EQ(d.id, kDev);
    EXPECT_EQ(d.name, "Узел учёта");
    EXPECT_EQ(d.device_type, DeviceType::VzletTsrv026);
    // The index counts from 0 in the order karat307, sks3, vzlet_tsrv03x, vzlet_tsrv024,
    // vzlet_tsrv026, which makes 4 here. Inserting a model in the middle would shift it.
    EXPECT_EQ(d.device_type.index(), 4u);
    EXPECT_EQ(d.resource_type, ResourceType::Electricity);
    // Only the first element of "connection" counts; a third positional element is ignored.
    EXPECT_EQ(d.connection, ConnectionMode(ConnectionMode::Client{"10.0.0.5", 502}));
    EXPECT_EQ(d.modbus_address, 7);
    EXPECT_EQ(d.serial_number, std::nullopt);
    EXPECT_EQ(d.location, "Цех 2");
    EXPECT_EQ(d.created_at, at("2024-01-01T00:00:00.500Z"));
    EXPECT_EQ(d.updated_at, at("2024-01-01T00:00:00Z"));
    // A date inside metadata has no JSON counterpart, so it is read as an object with the
    // milliseconds since 1970 as text. For this moment the text is "1704164645678".
    const std::string when = std::to_string(at("2024-01-02T03:04:05.678Z").unix_millis());
    // The smallest 64-bit integer, -9223372036854775808, stays an integer, and the value under
    // "inf" is read as null.
    const Metadata expected = {
        {"when", json::Object{{"$date", json::Object{{"$numberLong", when}}}}},
        {"big", std::numeric_limits<std::int64_t>::min()},
        {"small", 7},
        {"inf", nullptr},
    };
    EXPECT_EQ(d.metadata, expected);
    // Written back: the canonical forms (address as int32, texts as strings, dates with Z).
    const Device again = device_from_bson(device_to_bson(d));
    // The rewritten document may differ from the fixture byte for byte; what has to hold is that
    // reading it gives the same record.
    EXPECT_EQ(again, d);
}

// BSON itself allows a key to occur twice in a document, while the metadata holds one value per
// key, so the reader has to choose: the later value wins and the other keys stay. Port 65535 is
// the largest that fits in 16 bits.
TEST(RecordsStored, RepeatedMetadataKeyKeepsTheLastValue) {
    const Device d = device_from_bson(fixture("stored_device_repeated_metadata_key.bson"));
    EXPECT_EQ(d.metadata, (Metadata{{"k", "last"}, {"z", "keep"}}));
    EXPECT_EQ(d.connection, ConnectionMode(ConnectionMode::Server{65535}));
    EXPECT_EQ(d.created_at, at("2024-05-01T10:00:00Z"));
    EXPECT_EQ(d.updated_at, at("2024-05-01T10:00:00Z"));
}

TEST(RecordsStored, ArchiveStatusOlderForms) {
    const ArchiveStatus s = archive_status_from_bson(fixture("stored_archive_status_old_days.bson"));
    EXPECT_EQ(s.year, 2023);
    EXPECT_EQ(s.month, 12u);
    EXPECT_EQ(s.data_type, PollDataType::Hourly);
    // Day 31 is expected to hold the 24 hours 0 to 23, written out one by one, so code that uses
    // the record sees an ordinary list of hours. Day 0 is kept too: the reader does not check that
    // a key is a real calendar day.
    std::vector<std::uint32_t> whole_day;
    for (std::uint32_t h = 0; h < 24; ++h) whole_day.push_back(h);
    const std::map<std::uint32_t, std::vector<std::uint32_t>> days = {{0, {}},
                                                                      {5, {0, 1, 2}},
                                                                      {7, {23, 1, 1}},
                                                                      {31, whole_day}};
    EXPECT_EQ(s.days, days);
    EXPECT_EQ(s.updated_at, at("2023-12-31T23:59:59.999Z"));

    // One millisecond before 1970 is the count -1. Cutting it to whole seconds towards zero would
    // lose the sign and give a moment at or after 1970.
    const ArchiveStatus before_1970 = archive_status_from_bson(fixture("stored_archive_status_date_number_long.bson"));
    EXPECT_EQ(before_1970.updated_at, at("1969-12-31T23:59:59.999Z"));
    EXPECT_TRUE(before_1970.days.empty());
    // A "$date" text keeps only whole milliseconds; other keys beside "$date" are ignored.
    EXPECT_EQ(archive_status_from_bson(fixture("stored_archive_status_date_text.bson")).updated_at,
              at("2024-03-01T07:00:05.123Z"));
    EXPECT_EQ(archive_status_from_bson(fixture("stored_archive_status_date_millis.bson")).updated_at,
              at("2024-03-01T07:00:05.120Z"));
}

// The totals, counters and log lines of this log are checked against what the reader fills in, so
// older logs stay readable after fields are added. A new field needs a default in the reader in
// the same way.
TEST(RecordsStored, OlderProtocolLogTakesDefaults) {
    const ProtocolLog log = protocol_log_from_bson(fixture("stored_protocol_log_old.bson"));
    ASSERT_EQ(log.exchanges.size(), 2u);
    EXPECT_EQ(log.exchanges[0], (ExchangeEntry{0, "0A", "", 5, "Raw function 0x41, payload 0 bytes", std::nullopt}));
    EXPECT_EQ(log.exchanges[1], (ExchangeEntry{1, "01", "02", 1, "positional", std::nullopt}));
    EXPECT_EQ(log.total_duration_ms, 12u);
    // The status is still a device error, with an empty text. It must not fall back to another
    // status because the text is empty.
    EXPECT_EQ(log.result_status, ReadingStatus::device_error(""));
    EXPECT_EQ(log.bytes_tx_ok + log.bytes_rx_ok + log.bytes_tx_err + log.bytes_rx_err, 0u);
    EXPECT_EQ(log.exchanges_ok + log.exchanges_err, 0u);
    EXPECT_TRUE(log.log_lines.empty());
    EXPECT_EQ(log.timestamp, at("2024-03-01T07:00:05Z"));
}

// The row's numbers after the id are bytes sent well, received well, sent badly and received
// badly, then good and failed exchanges. With 3 good and 1 failed the rate is 3 / 4 = 0.75.
TEST(RecordsStored, TrafficRowWithTextIdAndSummary) {
    const TrafficRow row = traffic_row_from_bson(fixture("stored_traffic_row.bson"));
    EXPECT_EQ(row, (TrafficRow{kDev, -3, 40, 8, 0, 3, 1}));
    const TrafficStats stats = traffic_stats_from_row(row, "Котельная", 24, at("2024-03-01T07:00:05.5Z"));
    EXPECT_EQ(stats.bytes_tx_ok, 0u);  // a negative sum counts as 0
    std::string out;
    traffic_stats_to_json(stats, out);
    EXPECT_EQ(out, R"({"device_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","device_name":"Котельная","bytes_tx_ok":0,)"
                   R"("bytes_rx_ok":40,"bytes_tx_err":8,"bytes_rx_err":0,"exchanges_ok":3,"exchanges_err":1,)"
                   R"("success_rate":0.75,"period_hours":24,"since":"2024-03-01T07:00:05.500Z"})");

    // Runs the two exchange counts through the summary and the JSON writer and cuts out the rate
    // as text, so the number's written form is tested too. The 15 is the length of the quoted key
    // with its colon. The search for the next comma works because period_hours follows the rate.
    auto rate = [](std::int64_t ok, std::int64_t err) {
        std::string text;
        traffic_stats_to_json(traffic_stats_from_row(TrafficRow{kDev, 0, 0, 0, 0, ok, err}, "", 1, DateTime()), text);
        const auto start = text.find("\"success_rate\":") + 15;
        return text.substr(start, text.find(',', start) - start);
    };
    // Two thirds has the seven digits of a 32-bit float; a double would print as
    // 0.6666666666666666.
    EXPECT_EQ(rate(2, 1), "0.6666667");
    EXPECT_EQ(rate(0, 5), "0.0");
    // With no exchanges the division would be 0 / 0, which is not a number, so the rate is set to
    // 0.0. The -4 in the next check is first raised to 0 and ends in the same case.
    EXPECT_EQ(rate(0, 0), "0.0");
    EXPECT_EQ(rate(-4, 0), "0.0");
    // The total is an integer sum made a float once: 16777216.0f / 16777218.0f, not a sum
    // of two floats (16777216.0f + 1.0f rounds back to 16777216.0f and would give 1.0).
    EXPECT_EQ(rate(16777217, 1), "0.9999999");
    // Counts beyond 32 bits saturate, and the rate comes from the full sums: 2^32 + 1
    // successes beside 2^32 + 1 failures is one half, not the 1/2 of the wrapped 1 and 1
    // by luck; 2^32 successes beside one failure is not 0.0 from a wrapped 0.
    const TrafficStats wide = traffic_stats_from_row(TrafficRow{kDev, 0, 0, 0, 0, 4294967297, 3}, "", 1, DateTime());
    EXPECT_EQ(wide.exchanges_ok, 4294967295u);
    EXPECT_EQ(wide.exchanges_err, 3u);
    // 4294967296 / 4294967297 is just below one, but a float has 24 significant bits, so the total
    // rounds to 4294967296 and the quotient is exactly 1.0.
    EXPECT_EQ(rate(4294967296, 1), "1.0");
    EXPECT_EQ(rate(4294967296, 4294967296), "0.5");
}

TEST(RecordsStored, EventLogReadingPositionalValuesAndSparseOverride) {
    const EventLog e = event_log_from_bson(fixture("stored_event_log.bson"));
    EXPECT_EQ(e.action, EventAction::RuleStop);
    EXPECT_EQ(e.entity_name, std::nullopt);
    EXPECT_EQ(e.timestamp, at("2024-03-01T07:00:05Z"));
    EXPECT_EQ(e.details,
              json::Value(json::Object{{"changes", json::Object{{"name", json::Object{{"old", "a"}, {"new", "b"}}}}},
                                       {"n", 3}}));

    // Both values come back without a raw value or a text, and the numbers are doubles: 7.0 and
    // -2.0.
    const Reading r = reading_from_bson(fixture("stored_reading_positional.bson"));
    EXPECT_EQ(r.values, (std::vector<RegisterValue>{{"energy", 7.0, "Гкал", std::nullopt, std::nullopt},
                                                    {"t", -2.0, "°C", std::nullopt, std::nullopt}}));
    EXPECT_EQ(r.status, ReadingStatus::Ok);
    EXPECT_EQ(r.timestamp, at("2024-03-01T07:00:05.5Z"));

    const ReadingOverride o = reading_override_from_bson(fixture("stored_override_sparse.bson"));
    EXPECT_EQ(o.original_value, 12.0);
    EXPECT_EQ(o.override_value, 13.0);
    EXPECT_EQ(o.original_text, std::nullopt);
    EXPECT_EQ(o.override_text, std::nullopt);
    EXPECT_EQ(o.comment, std::nullopt);
    EXPECT_EQ(o.user_name, std::nullopt);
    // The user id is not optional in the record, so its missing state is the nil UUID. The texts
    // above are optional and stay unset.
    EXPECT_TRUE(o.user_id.is_nil());
    std::string out;
    reading_override_to_json(o, out);
    // The two kinds of missing value also differ in JSON: the unset texts, comment and user name
    // have no key at all, while the nil user id is written out as zeros.
    EXPECT_EQ(out, R"({"id":"9f1c2b3a-4d5e-4f60-8172-a3b4c5d6e7f8","device_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
                   R"("timestamp":"2024-03-01T07:00:05Z","data_type":"hourly","param_name":"energy",)"
                   R"("original_value":12.0,"override_value":13.0,"user_id":"00000000-0000-0000-0000-000000000000",)"
                   R"("created_at":"2024-03-02T08:00:00Z","updated_at":"2024-03-02T08:00:00Z"})");
}

TEST(RecordsStored, UpsertDocumentReadsBackAsTheOverride) {
    // What the database stores on insert: the filter's keys and both parts of the update.
    const OverrideUpsert upsert = reading_override_to_upsert(reading_override());
    bson_t stored;
    bson_init(&stored);
    bson_iter_t it;
    bson_iter_init(&it, upsert.update.get());
    // Each top-level value of the update is itself a document, and its fields are joined into one
    // flat document. The filter is not walked, so the device, time, data type and parameter name
    // that the comparison needs must be present in the update's parts.
    while (bson_iter_next(&it)) {
        bson_t part;
        std::uint32_t length;
        const std::uint8_t* data;
        bson_iter_document(&it, &length, &data);
        // This makes a view of bytes owned by upsert.update, without a copy, so `upsert` has to
        // outlive the loop body and `part` needs no destroy. bson_concat() then copies the fields
        // into `stored`.
        bson_init_static(&part, data, length);
        bson_concat(&stored, &part);
    }
    // The Document gets a heap copy and not the address of the local bson_t, so destroying
    // `stored` on the next line does not touch it.
    const ReadingOverride read = reading_override_from_bson(bson::Document(bson_copy(&stored)));
    bson_destroy(&stored);
    ReadingOverride expected = reading_override();
    // The fraction is cut, not rounded: 07:00:05.987 becomes 07:00:05 and not 07:00:06. The same
    // holds for the 0.3 seconds of the creation date.
    expected.timestamp = at("2024-03-01T07:00:05Z");
    expected.created_at = at("2024-03-02T08:00:00Z");
    expected.updated_at = expected.created_at;
    EXPECT_EQ(read, expected);
}

}  // namespace
}  // namespace zav::records
