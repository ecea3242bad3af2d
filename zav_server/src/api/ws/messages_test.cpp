// The JSON of every live server message, written by hand from the message format and
// cross-checked with Python's json: it must read our text strictly (no repeated key) and
// write it back byte for byte in its own compact form, keys in the same order.

#include "api/ws/messages.hpp"

#include "scheduler/scheduler.hpp"
#include "testing/run_python.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace zav::api {
namespace {

using namespace live;

// The ids differ from one another, so a writer that put one in another's place would fail the
// comparison. Their text is repeated by hand in the expected JSON, so a change here has to be made
// there too.
const Uuid kDev = Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
const Uuid kSession = Uuid::parse("9f1c2b3a-4d5e-4f60-8172-a3b4c5d6e7f8");
const Uuid kRule = Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
const Uuid kProgress = Uuid::parse("123e4567-e89b-42d3-a456-426614174000");
const DateTime kAt = DateTime::parse("2024-03-01T07:00:05Z");

// One message with the exact text it must become; the name is only shown when a comparison fails.
struct Case {
    const char* name;
    WsServerMessage message;
    std::string json;
};

// Wraps an event with the same device and session that the expected prefix `pp` spells out, so the
// progress cases differ only in their event.
WsServerMessage progress(PollProgressEvent event) { return {PollProgress{kDev, kSession, std::move(event)}}; }

// Built anew on each call; both the comparison by hand and the Python check go through this list,
// so a case added here is covered by both.
std::vector<Case> cases() {
    // The first value lacks both optional fields and the second has both: the expected text leaves
    // `raw_value` and `text_value` out when absent, where other records write null. The whole
    // number 2.0 must keep its ".0", while the raw 2 is written without one, and the inner quotes
    // must come out escaped.
    records::Reading reading{kDev,
                             kAt,
                             records::PollDataType::Hourly,
                             {{"Температура", 71.5, "°C", std::nullopt, std::nullopt},
                              {"Ошибка", 2.0, "", 2u, std::string("Обрыв \"датчика\"")}},
                             records::ReadingStatus::device_error("нет ответа")};
    // Filled by position: 10 of 24 hourly, 1 of 31 daily, 0 monthly, 2 errors. The differing
    // numbers show up counts written under the wrong key.
    records::DeviceReadingStatus status{kDev, 10, 24, 1, 31, 0, 2, kAt};
    // The first id, `kSession`, does not appear in the expected `scheduler_log` text:
    // `scheduler_log_of` carries over the other fields only. The last one, `kProgress`, comes out
    // as `progress_id`.
    scheduler::SchedulerJournalRecord record{kSession,
                                             kAt,
                                             kRule,
                                             "Ночной опрос",
                                             kDev,
                                             "ТВ-1",
                                             "ТВ-1: Часовой архив 3/24",
                                             scheduler::LogLevel::info,
                                             scheduler::JournalProgress{"Часовой архив", 3, 24},
                                             kProgress};
    // Left open after "event":, so each case adds its event object and then two braces, for the
    // data and the message. With an object as payload the text therefore ends in four braces, as
    // in "total_duration_ms":2500}}}}; with a string payload, in three.
    const std::string pp =
        R"({"type":"poll_progress","data":{"device_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","session_id":"9f1c2b3a-4d5e-4f60-8172-a3b4c5d6e7f8","event":)";
    // Optional fields appear both set and empty where a record has them. The failed exchange holds
    // the largest 32-bit and 64-bit unsigned values, 4294967295 and 18446744073709551615, which
    // must come out digit for digit, not rounded through a double. In the raw strings \t is a
    // backslash and a letter: the escape expected for the real tab in the `log_line` message.
    return {
        {"new_reading",
         {NewReading{reading}},
         R"({"type":"new_reading","data":{"device_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","timestamp":"2024-03-01T07:00:05Z","data_type":"hourly","values":[{"name":"Температура","value":71.5,"unit":"°C"},{"name":"Ошибка","value":2.0,"unit":"","raw_value":2,"text_value":"Обрыв \"датчика\""}],"status":{"device_error":"нет ответа"}}})"},
        {"device_status online",
         {DeviceStatus{kDev, true, std::nullopt}},
         R"({"type":"device_status","data":{"device_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","online":true,"last_error":null}})"},
        {"device_status with error",
         {DeviceStatus{kDev, false, "Таймаут"}},
         R"({"type":"device_status","data":{"device_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","online":false,"last_error":"Таймаут"}})"},
        {"poll_event",
         {PollEvent{kDev, records::ReadingStatus::CrcError}},
         R"({"type":"poll_event","data":{"device_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","status":"crc_error"}})"},
        {"step_changed", progress(StepChanged{PollStep::identifying}),
         pp + R"({"kind":"step_changed","payload":"identifying"}}})"},
        {"log_line", progress(LogLine{"Прибор: ТВ-1\t[x]"}),
         pp + R"({"kind":"log_line","payload":"Прибор: ТВ-1\t[x]"}}})"},
        {"exchange ok", progress(ExchangeEvent{0, "Чтение", "01 03", "01 83 02", 120, std::nullopt}),
         pp +
             R"({"kind":"exchange","payload":{"sequence":0,"description":"Чтение","request_hex":"01 03","response_hex":"01 83 02","duration_ms":120,"error":null}}}})"},
        {"exchange failed", progress(ExchangeEvent{4294967295u, "", "", "", 18446744073709551615ull, "Таймаут ответа"}),
         pp +
             R"({"kind":"exchange","payload":{"sequence":4294967295,"description":"","request_hex":"","response_hex":"","duration_ms":18446744073709551615,"error":"Таймаут ответа"}}}})"},
        {"finished", progress(PollFinished{110, 2500}),
         pp + R"({"kind":"finished","payload":{"readings_count":110,"total_duration_ms":2500}}}})"},
        {"failed", progress(PollFailed{"Опрос отменён"}),
         pp + R"({"kind":"failed","payload":{"error":"Опрос отменён"}}}})"},
        {"duplicate_found", progress(DuplicateFound{3}), pp + R"({"kind":"duplicate_found","payload":{"count":3}}}})"},
        {"notification",
         {Notification{scheduler::LogLevel::warning, "Внимание"}},
         R"({"type":"notification","data":{"level":"warning","message":"Внимание"}})"},
        {"scheduler_status",
         {SchedulerStatus{scheduler::SchedulerState::paused, 4, 1}},
         R"({"type":"scheduler_status","data":{"state":"paused","active_rules":4,"running_polls":1}})"},
        {"scheduler_log full",
         {scheduler_log_of(record)},
         R"({"type":"scheduler_log","data":{"timestamp":"2024-03-01T07:00:05Z","rule_id":"00112233-4455-6677-8899-aabbccddeeff","rule_name":"Ночной опрос","device_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","device_name":"ТВ-1","message":"ТВ-1: Часовой архив 3/24","level":"info","progress":{"phase":"Часовой архив","current":3,"total":24},"progress_id":"123e4567-e89b-42d3-a456-426614174000"}})"},
        {"scheduler_log bare",
         {SchedulerLog{kAt, {}, {}, {}, {}, "Планировщик запущен", scheduler::LogLevel::error, {}, {}}},
         R"({"type":"scheduler_log","data":{"timestamp":"2024-03-01T07:00:05Z","rule_id":null,"rule_name":null,"device_id":null,"device_name":null,"message":"Планировщик запущен","level":"error","progress":null,"progress_id":null}})"},
        {"reading_status_updated",
         {ReadingStatusUpdated{kDev, status}},
         R"({"type":"reading_status_updated","data":{"device_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","status":{"device_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","hourly_count":10,"hourly_expected":24,"daily_count":1,"daily_expected":31,"monthly_count":0,"error_count":2,"last_reading_at":"2024-03-01T07:00:05Z"}}})"},
        {"reading_status_updated never read",
         {ReadingStatusUpdated{kDev, records::DeviceReadingStatus{kDev, 0, 0, 0, 0, 0, 0, std::nullopt}}},
         R"({"type":"reading_status_updated","data":{"device_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","status":{"device_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","hourly_count":0,"hourly_expected":0,"daily_count":0,"daily_expected":0,"monthly_count":0,"error_count":0,"last_reading_at":null}}})"},
    };
}

// A mismatch does not stop the loop, so one run names every case that differs.
TEST(WsServerMessage, WritesEachMessageAsSpecifiedByItsFormat) {
    for (const auto& c : cases()) {
        EXPECT_EQ(ws_server_message_to_json(c.message), c.json) << c.name;
    }
}

// Guards against a mistake made alike in the writer and in the expected text: a separate JSON
// implementation has to parse the output and arrive at the same bytes.
TEST(WsServerMessage, PythonReadsAndRewritesOurTextUnchanged) {
    // The process id keeps test processes running at the same time from overwriting each other's
    // file.
    const auto path = std::filesystem::temp_directory_path() / ("zav_ws_" + std::to_string(::getpid()) + ".jsonl");
    {
        // The inner block closes the stream, and so flushes it, before Python opens the file.
        std::ofstream out(path, std::ios::binary);
        // One message per line, so the number the script prints with a mismatch is the case's
        // index in `cases()`, counted from 0.
        for (const auto& c : cases()) out << ws_server_message_to_json(c.message) << '\n';
    }
    // A dict keeps insertion order, so dumping it again shows the order our keys came in. A
    // repeated key, which json would otherwise silently merge, and NaN or Infinity, which it would
    // accept, raise an error instead. A line that differs is only printed, and the loop goes on.
    const auto run = zav::shell::run_python_script(R"PY(
import json, sys
def no_repeats(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError('repeated key')
    return dict(pairs)
def refuse(name):
    raise ValueError(name)
for n, line in enumerate(open(sys.argv[1], 'rb').read().decode('utf-8').splitlines()):
    value = json.loads(line, object_pairs_hook=no_repeats, parse_constant=refuse)
    again = json.dumps(value, ensure_ascii=False, separators=(',', ':'))
    if again != line:
        print(n, 'ours ', line)
        print(n, 'python', again)
    if list(value.keys()) != ['type', 'data']:
        print(n, 'keys', list(value.keys()))
print('checked')
)PY",
                                                   path.string());
    std::filesystem::remove(path);
    // Nonzero when the script raised an error, as on text that is not JSON.
    EXPECT_EQ(run.status, 0);
    // Differences leave the exit status at 0 but print ahead of the last line, so only this exact
    // output proves that there were none.
    EXPECT_EQ(run.output, "checked");
}

TEST(WsServerMessage, NamesFollowTheVariantOrder) {
    EXPECT_EQ(poll_step_name(PollStep::connecting), "connecting");
    EXPECT_EQ(poll_step_name(PollStep::error), "error");
    // Default-made events are enough, since the name depends on which alternative is held and not
    // on its contents.
    const std::vector<std::pair<PollProgressEvent, std::string_view>> kinds{
        {StepChanged{}, "step_changed"}, {LogLine{}, "log_line"},  {ExchangeEvent{}, "exchange"},
        {PollFinished{}, "finished"},    {PollFailed{}, "failed"}, {DuplicateFound{}, "duplicate_found"}};
    for (const auto& [event, name] : kinds) EXPECT_EQ(progress_kind_name(event), name);
}

}  // namespace
}  // namespace zav::api
