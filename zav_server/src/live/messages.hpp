#pragma once
// The live events the server sends to WebSocket clients (WsServerMessage), with the
// steps of an interactive poll (PollProgressEvent).
//
// Events are published as values on the live-event broadcast channel (live/channels.hpp);
// every session turns each value into text itself, just before queueing it for its client
// (api/ws/messages.hpp writes the JSON form).

#include "records/device_reading_status.hpp"
#include "records/journal_record.hpp"
#include "records/poll_data_type.hpp"
#include "records/reading.hpp"
#include "time/datetime.hpp"
#include "uuid/uuid.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace zav::live {

// Where an interactive poll stands: "connecting", "identifying", "reading", "done", "error".
enum class PollStep : std::uint8_t { connecting, identifying, reading, done, error };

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
// "exchange": one traced transport exchange.
struct ExchangeEvent {
    std::uint32_t sequence = 0;
    std::string description;
    std::string request_hex;
    std::string response_hex;
    std::uint64_t duration_ms = 0;
    std::optional<std::string> error;
    bool operator==(const ExchangeEvent&) const = default;
};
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

// The most bytes of a poll's line or failure text sent live (and kept in its protocol log), as
// of a journal line: a longer one is cut where a character ends and ends in "…".
inline constexpr std::size_t live_text_most = scheduler::journal_text_most;
void bound_live_text(PollProgressEvent& event);

// ---- WsServerMessage: the eight server events ----

// The scheduler's run state, as "scheduler_status" reports it.
enum class SchedulerState : std::uint8_t { running, paused, stopped };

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
    SchedulerState state = SchedulerState::stopped;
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

// The bytes one message holds: the object and the memory its texts and lists take.
std::size_t held_bytes(const WsServerMessage& message);

}  // namespace zav::live
