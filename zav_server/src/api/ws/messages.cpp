/*
 * Turns live-channel messages into JSON objects of a "type" and its "data". The alternative held
 * by a message's variant decides both: its index picks the type name from a table, and std::visit
 * picks the overload that writes the data. A poll progress message repeats the pattern one level
 * down, with "kind" and "payload" inside its "event". The writer is passed by reference through
 * all the levels, so keys and values come out in the order of the calls.
 */
#include "api/ws/messages.hpp"

#include "json/writer.hpp"
#include "records/codec.hpp"
#include "scheduler/scheduler.hpp"

#include <array>

namespace zav::api {

using namespace live;

namespace {

using records::detail::write_datetime;
using records::detail::write_uuid;

// Indexed by the numeric value of PollStep, so the order here must follow the enum's.
constexpr std::array<std::string_view, 5> kPollStepNames{"connecting", "identifying", "reading", "done", "error"};
// Indexed by the position of the alternative in PollProgressEvent. Swapping two alternatives there
// without swapping the names here still compiles, but mislabels the events.
constexpr std::array<std::string_view, 6> kProgressKinds{"step_changed", "log_line", "exchange",
                                                         "finished",     "failed",   "duplicate_found"};
// Indexed by the position of the alternative in the message's variant; a new alternative needs its
// name at the same position.
constexpr std::array<std::string_view, 8> kMessageTypes{"new_reading",   "device_status",         "poll_event",
                                                        "poll_progress", "notification",          "scheduler_status",
                                                        "scheduler_log", "reading_status_updated"};

// An absent id becomes null rather than being left out: the caller has already written the key,
// which must get a value.
void write_optional_uuid(json::Writer& w, const std::optional<Uuid>& id) {
    if (id) {
        write_uuid(w, *id);
    } else {
        w.null();
    }
}

// The shape of the payload depends on the kind: a bare string for a changed step or a log line, an
// object for the others. A client therefore has to look at "kind" before it reads "payload".
struct EventPayload {
    json::Writer& w;
    void operator()(const StepChanged& e) const { w.string(poll_step_name(e.step)); }
    void operator()(const LogLine& e) const { w.string(e.text); }
    void operator()(const ExchangeEvent& e) const {
        w.begin_object();
        w.key("sequence").uint64(e.sequence);
        w.key("description").string(e.description);
        w.key("request_hex").string(e.request_hex);
        w.key("response_hex").string(e.response_hex);
        w.key("duration_ms").uint64(e.duration_ms);
        w.key("error").optional_string(e.error);
        w.end_object();
    }
    void operator()(const PollFinished& e) const {
        w.begin_object();
        w.key("readings_count").uint64(e.readings_count);
        w.key("total_duration_ms").uint64(e.total_duration_ms);
        w.end_object();
    }
    void operator()(const PollFailed& e) const { w.begin_object().key("error").string(e.error).end_object(); }
    void operator()(const DuplicateFound& e) const { w.begin_object().key("count").uint64(e.count).end_object(); }
};

// Each overload writes exactly one JSON value, since the "data" key is already out when it is
// called. A new reading is itself that value, with no object around it.
struct MessagePayload {
    json::Writer& w;
    void operator()(const NewReading& m) const { records::write_reading(w, m.reading); }
    void operator()(const DeviceStatus& m) const {
        w.begin_object();
        w.key("device_id");
        write_uuid(w, m.device_id);
        w.key("online").boolean(m.online);
        w.key("last_error").optional_string(m.last_error);
        w.end_object();
    }
    void operator()(const PollEvent& m) const {
        w.begin_object();
        w.key("device_id");
        write_uuid(w, m.device_id);
        w.key("status");
        records::write_reading_status(w, m.status);
        w.end_object();
    }
    void operator()(const PollProgress& m) const {
        w.begin_object();
        w.key("device_id");
        write_uuid(w, m.device_id);
        w.key("session_id");
        write_uuid(w, m.session_id);
        w.key("event");
        // Writes the nested object of "kind" and "payload" as the value of the key above.
        write_poll_progress_event(w, m.event);
        w.end_object();
    }
    void operator()(const Notification& m) const {
        w.begin_object();
        w.key("level");
        scheduler::write_log_level(w, m.level);
        w.key("message").string(m.message);
        w.end_object();
    }
    void operator()(const SchedulerStatus& m) const {
        w.begin_object();
        w.key("state").string(scheduler::state_text(m.state));
        w.key("active_rules").uint64(m.active_rules);
        w.key("running_polls").uint64(m.running_polls);
        w.end_object();
    }
    void operator()(const SchedulerLog& m) const {
        w.begin_object();
        w.key("timestamp");
        write_datetime(w, m.timestamp);
        w.key("rule_id");
        write_optional_uuid(w, m.rule_id);
        w.key("rule_name").optional_string(m.rule_name);
        w.key("device_id");
        write_optional_uuid(w, m.device_id);
        w.key("device_name").optional_string(m.device_name);
        w.key("message").string(m.message);
        w.key("level");
        scheduler::write_log_level(w, m.level);
        w.key("progress");
        // Like the ids, missing progress is written as null, so the entry has the same keys either
        // way.
        if (m.progress) {
            scheduler::write_journal_progress(w, *m.progress);
        } else {
            w.null();
        }
        w.key("progress_id");
        write_optional_uuid(w, m.progress_id);
        w.end_object();
    }
    void operator()(const ReadingStatusUpdated& m) const {
        w.begin_object();
        w.key("device_id");
        write_uuid(w, m.device_id);
        w.key("status");
        records::write_device_reading_status(w, m.status);
        w.end_object();
    }
};

}  // namespace

// A value outside the table gives "error" instead of reading past its end: 2 gives "reading", 7
// gives "error". A negative value turns into a huge index in the cast and ends up there too.
std::string_view poll_step_name(PollStep step) noexcept {
    const auto i = static_cast<std::size_t>(step);
    return i < kPollStepNames.size() ? kPollStepNames[i] : "error";
}

// The index is used unchecked, so the variant must hold a value and have no more alternatives than
// the table has names.
std::string_view message_type_name(const WsServerMessage& message) noexcept {
    return kMessageTypes[message.value.index()];
}

std::string_view progress_kind_name(const PollProgressEvent& event) noexcept { return kProgressKinds[event.index()]; }

// Writes one complete object, so it can stand wherever a value is due, as it does under "event".
void write_poll_progress_event(json::Writer& w, const PollProgressEvent& event) {
    w.begin_object();
    w.key("kind").string(progress_kind_name(event));
    w.key("payload");
    std::visit(EventPayload{w}, event);
    w.end_object();
}

void write_ws_server_message(json::Writer& w, const WsServerMessage& message) {
    w.begin_object();
    w.key("type").string(message_type_name(message));
    w.key("data");
    std::visit(MessagePayload{w}, message.value);
    w.end_object();
}

// The writer works on `out`, which is therefore declared first and outlives it. A device status
// that is online with no last error gives
// {"type":"device_status","data":{"device_id":"...","online":true,"last_error":null}}.
std::string ws_server_message_to_json(const WsServerMessage& message) {
    std::string out;
    json::Writer w(out);
    write_ws_server_message(w, message);
    return out;
}

}  // namespace zav::api
