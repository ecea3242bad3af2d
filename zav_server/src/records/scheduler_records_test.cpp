// The scheduler's records against documents written by an independent BSON
// implementation (testdata/scheduler/make_fixtures.py, pymongo's bson package), their refusals
// and their JSON forms.

#include "records/journal_record.hpp"
#include "records/poll_period.hpp"
#include "records/poll_schedule.hpp"
#include "records/scheduler_config.hpp"
#include "records/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zav::scheduler {
namespace {

using records::test::at;
using records::test::failure_of;
using records::test::from_json;
using records::test::hex;

// The fixtures hold these same ids, so changing a digit here breaks the comparisons with the
// stored documents as well as the JSON texts below.
const Uuid kRule = Uuid::parse("5d1e0f3c-8a4b-4c2d-9e6f-7a8b9c0d1e2f");
const Uuid kDev = Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
const Uuid kDev2 = Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
const Uuid kEntry = Uuid::parse("9f1c2b3a-4d5e-4f60-8172-a3b4c5d6e7f8");
const Uuid kProgress = Uuid::parse("123e4567-e89b-42d3-a456-426614174000");
const Uuid kConfig = Uuid::parse("a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d");

// Returns the whole file as raw bytes. Binary mode keeps line-end translation from altering them,
// and a file that cannot be opened throws with its path instead of giving an empty vector that
// would look like a wrong encoding.
std::vector<std::uint8_t> fixture(std::string_view name) {
    const std::string path =
        std::string(ZAV_SOURCE_DIR) + "/zav_server/src/records/testdata/scheduler/" + std::string(name);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("no fixture " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Compares bytes, not decoded values, so key order, integer width and the difference between a
// null and a missing key all count. Both documents are rendered as JSON only when the comparison
// fails, because the streamed message is evaluated only then.
void expect_golden(const bson::Document& ours, std::string_view name) {
    const auto golden = fixture(name);
    EXPECT_EQ(hex(ours.bytes()), hex(golden))
        << name << "\n ours:   " << ours.to_json() << "\n golden: " << bson::Document::from_bytes(golden).to_json();
}

// Values go in by position, so a change in the order of the record's fields has to be followed
// here. The same entry serves the insert form, the update form and the journal view.
SchedulerJournalRecord full_entry() {
    return {kEntry,
            at("2026-03-01T07:00:05.120Z"),
            kRule,
            "Ночной опрос",
            kDev,
            "Котельная №1",
            "Чтение архива",
            LogLevel::warning,
            JournalProgress{"archive", 3, 24},
            kProgress};
}

// The level is left at the record's default, which the journal view test shows to be `info`; rule,
// device and progress stay absent.
SchedulerJournalRecord sparse_entry() {
    SchedulerJournalRecord r;
    r.id = kEntry;
    r.timestamp = at("2026-03-01T07:00:05Z");
    r.message = "Планировщик запущен";
    return r;
}

PollSchedule full_rule() {
    PollSchedule s;
    s.id = kRule;
    s.name = "Ночной опрос";
    // kDev stands twice and the larger id comes first, so code that dropped duplicates or sorted
    // the list would fail the comparison.
    s.device_ids = {kDev, kDev2, kDev};
    s.interval_secs = 3600;
    s.cron_expr = "0 3 * * *";
    s.time_of_day = "03:00";
    s.days_of_week = std::vector<std::uint8_t>{0, 4, 6};
    s.batch_size = 10;
    s.batch_pause_secs = 5;
    // The largest priority that fits: 256 is refused as u8 in the refusal test.
    s.priority = 255;
    s.color = "#ff0000";
    s.estimated_duration_secs = 600;
    s.enabled = true;
    // One type from the known list and one custom name, so both kinds of device type pass through
    // the writers and readers.
    s.device_type_filter =
        std::vector<records::DeviceType>{records::DeviceType::Karat307, records::DeviceType::custom("X-1")};
    s.data_types = std::vector<records::PollDataType>{records::PollDataType::Hourly, records::PollDataType::Daily};
    // One bound has whole seconds and the other a fraction, which covers both spellings of a date
    // in one period.
    s.poll_period = PollPeriod::date_range(at("2026-01-31T22:00:00Z"), at("2026-02-28T21:00:00.250Z"));
    s.retry_delay_mins = 15;
    s.max_devices_per_poll = 100;
    s.created_at = at("2026-01-01T00:00:00.250Z");
    s.updated_at = at("2026-02-01T10:00:00Z");
    return s;
}

// Sets only the ids, dates and period; the rest shows the defaults, such as interval 0 and a
// disabled rule. The single microsecond in updated_at must survive, so a form that kept only
// milliseconds would fail.
PollSchedule sparse_rule() {
    PollSchedule s;
    s.id = kRule;
    s.poll_period = PollPeriod::last_n_days(7);
    s.created_at = at("2026-01-01T00:00:00Z");
    s.updated_at = at("2026-01-01T00:00:00.000001Z");
    return s;
}

// By position, in the struct's field order. Each setting differs from its default (8 against 5, 60
// against 30, false against true, the others present), so a reader that skipped a field would be
// noticed.
SchedulerConfig full_config() { return {kConfig, 8, 500, false, 60, "22:00", "06:00", at("2026-03-01T07:00:00Z")}; }

SchedulerConfig sparse_config() {
    SchedulerConfig c;
    c.id = kConfig;
    c.updated_at = at("2026-03-01T07:00:00.500Z");
    return c;
}

// Each record is written once full and once sparse, because absent values take a different path in
// the writers. The full journal entry is compared twice, as its insert and update forms come from
// separate functions.
TEST(SchedulerRecords, WritersMatchTheIndependentEncoding) {
    expect_golden(journal_record_to_bson(full_entry()), "golden_journal_insert.bson");
    expect_golden(journal_record_to_update_bson(full_entry()), "golden_journal_update.bson");
    expect_golden(journal_record_to_bson(sparse_entry()), "golden_journal_sparse.bson");
    expect_golden(poll_schedule_to_bson(full_rule()), "golden_schedule.bson");
    expect_golden(poll_schedule_to_bson(sparse_rule()), "golden_schedule_sparse.bson");
    expect_golden(scheduler_config_to_bson(full_config()), "golden_config.bson");
    expect_golden(scheduler_config_to_bson(sparse_config()), "golden_config_sparse.bson");
}

// Reads the fixture bytes rather than the output of the writers, so a mistake made alike in a
// writer and its reader cannot cancel out. The insert and update forms of the journal entry must
// give the same record.
TEST(SchedulerRecords, ReadersGiveBackWhatWasWritten) {
    EXPECT_EQ(journal_record_from_bson(fixture("golden_journal_insert.bson")), full_entry());
    EXPECT_EQ(journal_record_from_bson(fixture("golden_journal_update.bson")), full_entry());
    EXPECT_EQ(journal_record_from_bson(fixture("golden_journal_sparse.bson")), sparse_entry());
    EXPECT_EQ(poll_schedule_from_bson(fixture("golden_schedule.bson")), full_rule());
    EXPECT_EQ(poll_schedule_from_bson(fixture("golden_schedule_sparse.bson")), sparse_rule());
    EXPECT_EQ(scheduler_config_from_bson(fixture("golden_config.bson")), full_config());
    EXPECT_EQ(scheduler_config_from_bson(fixture("golden_config_sparse.bson")), sparse_config());
}

TEST(SchedulerRecords, OlderStoredFormsRead) {
    PollSchedule required = poll_schedule_from_bson(fixture("stored_schedule_required_only.bson"));
    // Starts from the struct's defaults and assigns only what the fixture holds, so the comparison
    // also pins the default of each key the stored document lacks.
    PollSchedule expected;
    expected.id = kRule;
    expected.device_ids = {kDev, kDev2};
    expected.interval_secs = 60;
    expected.enabled = true;
    expected.created_at = at("2026-01-01T00:00:00Z");
    expected.updated_at = at("2026-02-01T10:00:00Z");
    EXPECT_EQ(required, expected);  // empty name, priority 0, CurrentMonth, every optional absent

    // "Name" is an unknown key; the period in its positional form.
    const PollSchedule positional = poll_schedule_from_bson(fixture("stored_schedule_positional_period.bson"));
    // Keys match by exact case: `Name` neither fills the name nor causes a refusal, and the
    // default empty text remains.
    EXPECT_EQ(positional.name, "");
    EXPECT_EQ(positional.poll_period, PollPeriod::date_range(at("2026-01-01T00:00:00Z"), std::nullopt));

    // Starts from the full entry and changes only what differs, so the ids and the progress read
    // from this document must equal those of the golden files.
    SchedulerJournalRecord entry = full_entry();
    entry.timestamp = at("2026-03-01T07:00:05.120Z");
    entry.rule_name.reset();
    entry.device_name.reset();
    entry.message = "Ошибка загрузки правила: нет связи";
    entry.level = LogLevel::error;
    EXPECT_EQ(journal_record_from_bson(fixture("stored_journal_text_ids.bson")), entry);

    SchedulerConfig config;  // 5, absent, true, 30, absent, absent
    config.id = kConfig;
    config.updated_at = at("2026-03-01T07:00:00Z");
    EXPECT_EQ(scheduler_config_from_bson(fixture("stored_config_minimal.bson")), config);
}

// ---- refusals ----

struct Refusal {
    // Both members are plain pointers, so text passed through c_str() must live until
    // expect_refusals has returned.
    const char* document;  // extended JSON
    const char* message;
};

// Compares the full error text. A document that reads without error yields "no failure", which
// none of the expected messages equals, so wrongly accepted input fails the test too.
void expect_refusals(const std::function<void(const bson::Document&)>& read, const std::vector<Refusal>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(failure_of([&] { read(from_json(c.document)); }), c.message) << c.document;
    }
}

const std::string kRuleId = R"("id":{"$binary":{"base64":"XR4PPIpLTC2eb3qLnA0eLw==","subType":"00"}})";
// Uses kRuleId and so has to stay below it: such constants are initialised in the order of their
// definitions within a file. It holds the six keys a stored rule cannot do without, and no braces,
// so that more members can follow.
const std::string kRuleRequired =
    kRuleId + R"(,"device_ids":[],"interval_secs":1,"enabled":true,"created_at":"2026-01-01T00:00:00Z",)"
              R"("updated_at":"2026-01-01T00:00:00Z")";

// Expects at least one key/value pair without braces; an empty text would leave a trailing comma
// and invalid JSON. As the required keys are already there, a refusal comes from the added members
// and not from a missing field.
std::string rule_with(const std::string& members) { return "{" + kRuleRequired + "," + members + "}"; }

TEST(SchedulerRecords, PollScheduleRefusals) {
    const std::string sub4 = R"({"$binary":{"base64":"XR4PPIpLTC2eb3qLnA0eLw==","subType":"04"}})";
    // When several required keys are missing, one is reported: the first document also lacks
    // interval_secs, enabled and both dates, but its message names only `id`. Repeated keys are
    // refused even when both values are equal or null, and 5.0 is refused as an integer although
    // it is whole.
    const std::vector<std::string> documents = {
        R"({"name":"x","device_ids":[]})",
        "{" + kRuleId +
            R"(,"interval_secs":1,"enabled":true,"created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"})",
        rule_with(R"("color":null,"color":null)"),
        rule_with(R"("batch_size":5.0)"),
        rule_with(R"("batch_size":{"$numberLong":"4294967296"})"),
        rule_with(R"("priority":256)"),
        rule_with(R"("days_of_week":[1,-1])"),
        R"({"id":)" + sub4 +
            R"(,"device_ids":[],"interval_secs":1,"enabled":true,"created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"})",
        rule_with(R"("poll_period":{"days":3})"),
        rule_with(R"("poll_period":{"type":"last_n_days"})"),
        rule_with(R"("poll_period":{"type":"weekly"})"),
        rule_with(R"("poll_period":{"type":"all_data","type":"all_data"})"),
        rule_with(R"("poll_period":{"type":"last_n_days","days":-1})"),
        rule_with(R"("poll_period":{"type":"last_n_days","days":2.0})"),
        rule_with(R"("poll_period":{"type":"date_range","from":null})"),
        rule_with(R"("poll_period":{"type":"date_range","from":{"$date":"2026-01-01T00:00:00Z"}})"),
        rule_with(R"("poll_period":["last_n_days"])"),
        rule_with(R"("poll_period":["all_data",1])"),
        rule_with(R"("poll_period":"current_month")"),
        rule_with(R"("data_types":["Hourly"])"),
        rule_with(R"("device_type_filter":["karat999"])"),
    };
    // Matched to the documents by position, so both lists must grow together. The positional
    // periods count differently: `["last_n_days"]` is length 0, the values after the tag, while
    // `["all_data",1]` is length 2 with the tag included. A binary of subtype 4 and a BSON date
    // are both reported as a map.
    const char* messages[] = {
        "missing field `id`",
        "missing field `device_ids`",
        "duplicate field `color`",
        "invalid type: floating point `5.0`, expected u32",
        "invalid value: integer `4294967296`, expected u32",
        "invalid value: integer `256`, expected u8",
        "invalid value: integer `-1`, expected u8",
        "invalid type: map, expected a 16 byte array",
        "missing field `type`",
        "missing field `days`",
        "unknown variant `weekly`, expected one of `current_month`, `last_n_days`, `all_data`, `since_commissioning`, `date_range`",
        "duplicate field `type`",
        "invalid value: integer `-1`, expected u32",
        "invalid type: floating point `2.0`, expected u32",
        "invalid type: unit value, expected an RFC 3339 formatted date and time string",
        "invalid type: map, expected an RFC 3339 formatted date and time string",
        "invalid length 0, expected struct variant PollPeriod::LastNDays with 1 elements",
        "invalid length 2, expected tuple with 1 element",
        "invalid type: string \"current_month\", expected internally tagged enum PollPeriod",
        "unknown variant `Hourly`, expected one of `current`, `hourly`, `daily`, `monthly`, `archive`, `integral`, `emergency_daily`, `events`, `protected_journal`",
        "unknown variant `karat999`, expected one of `karat307`, `sks3`, `vzlet_tsrv03x`, `vzlet_tsrv024`, `vzlet_tsrv026`, `vzlet_tsrv042`, `vzlet_tsrv043`, `aswega`, `vkt7`, `ergomera125`, `km5`, `magika`, `spt941`, `tv7`, `uvr_t_m2`, `murvo_automatic`, `custom`",
    };
    // Has to stop the test, as an EXPECT would not: with more documents than messages the loop
    // below would read past the end of the array.
    ASSERT_EQ(documents.size(), std::size(messages));
    for (std::size_t i = 0; i < documents.size(); ++i) {
        EXPECT_EQ(failure_of([&] { poll_schedule_from_bson(from_json(documents[i])); }), messages[i]) << documents[i];
    }
}

// Journal ids are accepted as text here, which the settings reader refuses. Level names match by
// exact case, so `Info` is unknown, and a timestamp has to be text: a BSON date is refused. Errors
// inside progress name the inner key, such as `current`, without the outer one.
TEST(SchedulerRecords, JournalRecordRefusals) {
    const auto read = [](const bson::Document& d) { journal_record_from_bson(d); };
    expect_refusals(
        read,
        {
            {R"({"id":"9f1c2b3a-4d5e-4f60-8172-a3b4c5d6e7f8","timestamp":"2026-03-01T07:00:05Z","level":"info"})",
             "missing field `message`"},
            {R"({"id":"9f1c2b3a-4d5e-4f60-8172-a3b4c5d6e7f8","timestamp":"2026-03-01T07:00:05Z","message":"m","level":"Info"})",
             "unknown variant `Info`, expected one of `info`, `warning`, `error`"},
            {R"({"id":{"$binary":{"base64":"nxwrOk1eT2CBcqO0xdbn+A==","subType":"04"}},"timestamp":"2026-03-01T07:00:05Z","message":"m","level":"info"})",
             "invalid type: map, expected a 16 byte array"},
            {R"({"id":"9f1c2b3a-4d5e-4f60-8172-a3b4c5d6e7f8","timestamp":{"$date":"2026-03-01T07:00:05Z"},"message":"m","level":"info"})",
             "invalid type: map, expected an RFC 3339 formatted date and time string"},
            {R"({"id":"9f1c2b3a-4d5e-4f60-8172-a3b4c5d6e7f8","timestamp":"2026-03-01T07:00:05Z","message":"m","level":"info","progress":{"phase":"p","current":-1,"total":1}})",
             "invalid value: integer `-1`, expected u32"},
            {R"({"id":"9f1c2b3a-4d5e-4f60-8172-a3b4c5d6e7f8","timestamp":"2026-03-01T07:00:05Z","message":"m","level":"info","progress":{"phase":"p","current":{"$numberLong":"4294967296"},"total":1}})",
             "invalid value: integer `4294967296`, expected u32"},
            {R"({"id":"9f1c2b3a-4d5e-4f60-8172-a3b4c5d6e7f8","timestamp":"2026-03-01T07:00:05Z","message":"m","level":"info","progress":{"phase":"p","total":1}})",
             "missing field `current`"},
            {R"({"id":"nope","timestamp":"2026-03-01T07:00:05Z","message":"m","level":"info"})",
             "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `n` at 1"},
            {R"({"id":"9f1c2b3a-4d5e-4f60-8172-a3b4c5d6e7f8","timestamp":"2026-03-01T07:00:05Z","message":7,"level":"info"})",
             "invalid type: integer `7`, expected a string"},
        });
    // The edges that read.
    const auto entry = journal_record_from_bson(from_json(
        R"({"id":"9f1c2b3a-4d5e-4f60-8172-a3b4c5d6e7f8","timestamp":"2026-03-01T10:00:00+03:00","rule_id":null,)"
        R"("message":"m","level":"warning","progress":{"phase":"p","current":{"$numberLong":"4294967295"},"total":0}})"));
    // Offsets are converted on reading: 10:00 at +03:00 is the same instant as 07:00 UTC.
    EXPECT_EQ(entry.timestamp, at("2026-03-01T07:00:00Z"));
    EXPECT_EQ(entry.rule_id, std::nullopt);
    EXPECT_EQ(entry.level, LogLevel::warning);
    // 4294967295 stored as a 64-bit integer still fits u32, one below the refused 4294967296. A
    // total of 0 with a larger current also reads, so the two numbers are not checked against each
    // other.
    EXPECT_EQ(entry.progress, (JournalProgress{"p", 4294967295u, 0}));
}

TEST(SchedulerRecords, SchedulerConfigRefusals) {
    // The lambda picks the overload: scheduler_config_from_bson takes either a document or bytes,
    // so its bare name could not be turned into a std::function.
    const auto read = [](const bson::Document& d) { scheduler_config_from_bson(d); };
    const std::string id = R"("id":{"$binary":{"base64":"obLD1OX2SnuMnQ4fKjtMXQ==","subType":"00"}})";
    const std::string updated = R"("updated_at":"2026-03-01T07:00:00Z")";
    const std::string a = "{" + id + ",\"max_concurrent_connections\":-1," + updated + "}";
    const std::string b = "{" + id + R"(,"max_concurrent_connections":{"$numberLong":"4294967296"},)" + updated + "}";
    const std::string c = "{" + id + "}";
    const std::string d = "{" + updated + "}";
    // Numbers do not stand in for booleans: 1 is refused rather than read as true.
    const std::string e = "{" + id + ",\"retry_on_failure\":1," + updated + "}";
    const std::string f = "{" + id + ",\"quiet_hours_start\":null,\"quiet_hours_start\":null," + updated + "}";
    // An id as text is refused for the settings, though a journal record reads the same form.
    const std::string g = R"({"id":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d",)" + updated + "}";
    expect_refusals(read,
                    {
                        {a.c_str(), "invalid value: integer `-1`, expected u32"},
                        {b.c_str(), "invalid value: integer `4294967296`, expected u32"},
                        {c.c_str(), "missing field `updated_at`"},
                        {d.c_str(), "missing field `id`"},
                        {e.c_str(), "invalid type: integer `1`, expected a boolean"},
                        {f.c_str(), "duplicate field `quiet_hours_start`"},
                        {g.c_str(),
                         "invalid type: string \"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d\", expected a 16 byte array"},
                    });
    // A null start with a present end reads as an absent start.
    const auto config = scheduler_config_from_bson(
        from_json("{" + id + R"(,"quiet_hours_start":null,"quiet_hours_end":"06:00",)" + updated + "}"));
    EXPECT_EQ(config.quiet_hours_start, std::nullopt);
    // Nothing ties the two quiet hours together, so half an interval is kept as it stands.
    EXPECT_EQ(config.quiet_hours_end, "06:00");
}

// BSON integers are signed 64-bit, with 9223372036854775807 as the largest. The JSON reader takes
// the whole unsigned range, so a larger value can reach the writer, which must fail rather than
// store a negative number. Only the fact of a failure is checked, not its text.
TEST(SchedulerRecords, UnsignedValuesAboveTheSignedRangeAreNotWritten) {
    SchedulerConfig config = scheduler_config_from_json(
        R"({"id":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d","retry_delay_secs":18446744073709551615,"updated_at":"2026-03-01T07:00:00Z"})");
    EXPECT_EQ(config.retry_delay_secs, UINT64_MAX);
    EXPECT_NE(failure_of([&] { scheduler_config_to_bson(config); }), "no failure");
    // Back to a value that can be written, so the next failure can come only from
    // daily_traffic_limit_mb, set one above the signed maximum.
    config.retry_delay_secs = 30;
    config.daily_traffic_limit_mb = 9223372036854775808ull;
    EXPECT_NE(failure_of([&] { scheduler_config_to_bson(config); }), "no failure");

    PollSchedule rule = full_rule();
    rule.interval_secs = 9223372036854775808ull;
    EXPECT_NE(failure_of([&] { poll_schedule_to_bson(rule); }), "no failure");
    // A fresh rule drops the oversized interval; otherwise it would cause the next failure and
    // hide whether estimated_duration_secs is checked.
    rule = full_rule();
    rule.estimated_duration_secs = UINT64_MAX;
    EXPECT_NE(failure_of([&] { poll_schedule_to_bson(rule); }), "no failure");
    // The largest signed value itself must be written and read back unchanged, which fixes the
    // limit from below.
    rule.estimated_duration_secs = 9223372036854775807ull;
    EXPECT_EQ(poll_schedule_from_bson(poll_schedule_to_bson(rule)), rule);
}

// ---- JSON ----

TEST(SchedulerRecords, JsonRoundTrips) {
    // A round trip shows only that writer and reader agree with each other; the literal texts
    // further down pin the key names, their order and the nulls.
    for (const auto& rule : {full_rule(), sparse_rule()}) {
        EXPECT_EQ(poll_schedule_from_json(poll_schedule_to_json(rule)), rule);
    }
    for (const auto& config : {full_config(), sparse_config()}) {
        EXPECT_EQ(scheduler_config_from_json(scheduler_config_to_json(config)), config);
    }
    // Covers the ends of the u32 range, an open end and a fraction of nine digits. The first date
    // range starts after it ends and still comes back equal: the order of the bounds is not
    // checked.
    for (const auto& period :
         {PollPeriod::current_month(), PollPeriod::last_n_days(0), PollPeriod::last_n_days(4294967295u),
          PollPeriod::all_data(), PollPeriod::since_commissioning(),
          PollPeriod::date_range(at("2026-02-01T00:00:00Z"), at("2026-01-01T00:00:00.123456789Z")),
          PollPeriod::date_range(at("2026-02-01T00:00:00Z"), std::nullopt)}) {
        EXPECT_EQ(poll_period_from_json(poll_period_to_json(period)), period) << poll_period_to_json(period);
    }
    EXPECT_EQ(scheduler_config_to_json(sparse_config()),
              R"({"id":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d","max_concurrent_connections":5,)"
              R"("daily_traffic_limit_mb":null,"retry_on_failure":true,"retry_delay_secs":30,)"
              R"("quiet_hours_start":null,"quiet_hours_end":null,"updated_at":"2026-03-01T07:00:00.500Z"})");
    // Fractions have different lengths: half a second is `.500` in the settings above, one
    // microsecond is `.000001` here, and whole seconds have no fraction.
    EXPECT_EQ(
        poll_schedule_to_json(sparse_rule()),
        R"({"id":"5d1e0f3c-8a4b-4c2d-9e6f-7a8b9c0d1e2f","name":"","device_ids":[],"interval_secs":0,)"
        R"("cron_expr":null,"time_of_day":null,"days_of_week":null,"batch_size":null,"batch_pause_secs":null,)"
        R"("priority":0,"color":null,"estimated_duration_secs":null,"enabled":false,"device_type_filter":null,)"
        R"("data_types":null,"poll_period":{"type":"last_n_days","days":7},"retry_delay_mins":null,)"
        R"("max_devices_per_poll":null,"created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00.000001Z"})");
    EXPECT_EQ(poll_period_to_json(PollPeriod::date_range(at("2026-01-31T22:00:00Z"), std::nullopt)),
              R"({"type":"date_range","from":"2026-01-31T22:00:00Z","to":null})");
}

TEST(SchedulerRecords, PollPeriodJsonForms) {
    // The tag may follow the fields it governs, so `days` has to be kept until `type` is known.
    // The unknown key `x` is skipped together with its array.
    EXPECT_EQ(poll_period_from_json(R"({"days":3,"x":[1],"type":"last_n_days"})"), PollPeriod::last_n_days(3));
    EXPECT_EQ(poll_period_from_json(R"(["last_n_days",3])"), PollPeriod::last_n_days(3));
    // A period without fields ignores the other keys completely: `days` is a text here and also
    // repeated, yet the document reads. The same repetition is refused for last_n_days below.
    EXPECT_EQ(poll_period_from_json(R"({"type":"all_data","days":"x","days":1})"), PollPeriod::all_data());
    // A space is accepted in place of the `T`, and 03:00 at +03:00 becomes midnight UTC.
    EXPECT_EQ(poll_period_from_json(R"({"type":"date_range","from":"2026-01-01 03:00:00+03:00","to":null})"),
              PollPeriod::date_range(at("2026-01-01T00:00:00Z"), std::nullopt));
    EXPECT_EQ(poll_period_from_json(R"(["date_range","2026-01-01T00:00:00Z","2026-01-02T00:00:00Z"])"),
              PollPeriod::date_range(at("2026-01-01T00:00:00Z"), at("2026-01-02T00:00:00Z")));
    // The column is that of the text's last character, not of the offending value: in the second
    // case the repeated `days` begins at column 32, but the error names column 40, the closing
    // brace. A null is called `null` here and `unit value` by the BSON reader.
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {R"({"days":3})", "missing field `type` at line 1 column 10"},
        {R"({"type":"last_n_days","days":3,"days":4})", "duplicate field `days` at line 1 column 40"},
        {R"({"type":"last_n_days","days":3.0})",
         "invalid type: floating point `3.0`, expected u32 at line 1 column 33"},
        {R"({"type":"last_n_days","days":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 40"},
        {R"({"type":"Date_range"})",
         "unknown variant `Date_range`, expected one of `current_month`, `last_n_days`, `all_data`, `since_commissioning`, `date_range` at line 1 column 21"},
        {R"({"type":"date_range","from":null})", "invalid type: null, expected a string at line 1 column 33"},
        {R"(["date_range","2026-01-01T00:00:00Z"])",
         "invalid length 1, expected struct variant PollPeriod::DateRange with 2 elements at line 1 column 37"},
        {R"(7)", "invalid type: integer `7`, expected internally tagged enum PollPeriod at line 1 column 1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_of([&] { poll_period_from_json(c.text); }), c.message) << c.text;
    }
}

TEST(SchedulerRecords, JournalEntryView) {
    // The view carries six values: the entry's id, the rule's id and the progress are left out,
    // and the level becomes its name as text.
    const SchedulerJournalEntry entry = to_journal_entry(full_entry());
    EXPECT_EQ(entry, (SchedulerJournalEntry{at("2026-03-01T07:00:05.120Z"), "Ночной опрос", kDev, "Котельная №1",
                                            "Чтение архива", "warning"}));
    std::string out;
    journal_entries_to_json({entry, to_journal_entry(sparse_entry())}, out);
    // Absent rule and device values appear as null instead of being left out, so both objects have
    // the same keys in the same order.
    EXPECT_EQ(out, R"([{"timestamp":"2026-03-01T07:00:05.120Z","rule_name":"Ночной опрос",)"
                   R"("device_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","device_name":"Котельная №1",)"
                   R"("message":"Чтение архива","level":"warning"},)"
                   R"({"timestamp":"2026-03-01T07:00:05Z","rule_name":null,"device_id":null,"device_name":null,)"
                   R"("message":"Планировщик запущен","level":"info"}])");
    // The levels are listed by hand, so a new one is not covered until it is added here. The check
    // holds only if each name is spelled alike in both directions.
    for (LogLevel level : {LogLevel::info, LogLevel::warning, LogLevel::error}) {
        EXPECT_EQ(log_level_from_name(log_level_name(level)), level);
    }
}

}  // namespace
}  // namespace zav::scheduler
