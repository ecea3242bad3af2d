#pragma once
// The live events the server sends to WebSocket clients (WsServerMessage), with the
// steps of an interactive poll (PollProgressEvent), and their JSON form.
//
// Events are published as values on the live-event broadcast channel; every session
// turns each value into text itself, just before queueing it for its client. The JSON
// form is adjacently tagged: {"type": name, "data": payload}; the "event" of a
// "poll_progress" is tagged the same way with "kind" and "payload". Keys are written in
// declaration order, absent optional values as null, compact, Cyrillic unescaped.

#include "records/device_reading_status.hpp"
#include "records/journal_record.hpp"
#include "records/poll_data_type.hpp"
#include "records/reading.hpp"
#include "scheduler/scheduler.hpp"
#include "tcp_poller/exchange_recorder.hpp"
#include "time/datetime.hpp"
#include "uuid/uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zav::json {
class Writer;
}  // namespace zav::json

namespace zav::api {

// Where an interactive poll stands.
enum class PollStep : std::uint8_t { connecting, identifying, reading, done, error };
// "connecting", "identifying", "reading", "done", "error".
std::string_view poll_step_name(PollStep step) noexcept;

// ---- PollProgressEvent: one step of an interactive poll ----

struct StepChanged {
    PollStep step = PollStep::connecting;
    bool operator==(const StepChanged&) const = default;
};
// One line of the poll's log (no level).
struct LogLine {
    std::string text;
    bool operator==(const LogLine&) const = default;
};
using tcp_poller::ExchangeEvent;  // "exchange": one traced transport exchange
struct PollFinished {
    std::uint64_t readings_count = 0;
    std::uint64_t total_duration_ms = 0;
    bool operator==(const PollFinished&) const = default;
};
struct PollFailed {
    std::string error;
    bool operator==(const PollFailed&) const = default;
};
struct DuplicateFound {
    std::uint64_t count = 0;
    bool operator==(const DuplicateFound&) const = default;
};

// "step_changed", "log_line", "exchange", "finished", "failed", "duplicate_found".
using PollProgressEvent = std::variant<StepChanged, LogLine, ExchangeEvent, PollFinished, PollFailed, DuplicateFound>;

// ---- WsServerMessage: the eight server events ----

// "new_reading": a reading was stored.
struct NewReading {
    records::Reading reading;
    bool operator==(const NewReading&) const = default;
};
// "device_status": whether the device is reachable, with its last error.
struct DeviceStatus {
    Uuid device_id;
    bool online = false;
    std::optional<std::string> last_error;
    bool operator==(const DeviceStatus&) const = default;
};
// "poll_event": a reading status reported for the device.
struct PollEvent {
    Uuid device_id;
    records::ReadingStatus status;
    bool operator==(const PollEvent&) const = default;
};
// "poll_progress": one step of an interactive poll session.
struct PollProgress {
    Uuid device_id;
    Uuid session_id;
    PollProgressEvent event;
    bool operator==(const PollProgress&) const = default;
};
// "notification": a message for the operator.
struct Notification {
    scheduler::LogLevel level = scheduler::LogLevel::info;
    std::string message;
    bool operator==(const Notification&) const = default;
};
// "scheduler_status": the state, the enabled rules and the rule runs in progress.
struct SchedulerStatus {
    scheduler::SchedulerState state = scheduler::SchedulerState::stopped;
    std::uint64_t active_rules = 0;
    std::uint64_t running_polls = 0;
    bool operator==(const SchedulerStatus&) const = default;
};
// "scheduler_log": one scheduler-journal line (the record without its id).
struct SchedulerLog {
    DateTime timestamp;
    std::optional<Uuid> rule_id;
    std::optional<std::string> rule_name;
    std::optional<Uuid> device_id;
    std::optional<std::string> device_name;
    std::string message;
    scheduler::LogLevel level = scheduler::LogLevel::info;
    std::optional<scheduler::JournalProgress> progress;
    std::optional<Uuid> progress_id;
    bool operator==(const SchedulerLog&) const = default;
};
SchedulerLog scheduler_log_of(const scheduler::SchedulerJournalRecord& record);
// "reading_status_updated": a device's reading completeness was recounted.
struct ReadingStatusUpdated {
    Uuid device_id;
    records::DeviceReadingStatus status;
    bool operator==(const ReadingStatusUpdated&) const = default;
};

struct WsServerMessage {
    std::variant<NewReading, DeviceStatus, PollEvent, PollProgress, Notification, SchedulerStatus, SchedulerLog,
                 ReadingStatusUpdated>
        value;
    bool operator==(const WsServerMessage&) const = default;
};

// The wire name of the message ("new_reading", ...) and of the event ("step_changed", ...).
std::string_view message_type_name(const WsServerMessage& message) noexcept;
std::string_view progress_kind_name(const PollProgressEvent& event) noexcept;

void write_poll_progress_event(json::Writer& w, const PollProgressEvent& event);
void write_ws_server_message(json::Writer& w, const WsServerMessage& message);
// The message as compact JSON text. Never fails: every value of these records has a text.
std::string ws_server_message_to_json(const WsServerMessage& message);

}  // namespace zav::api
