#pragma once
// The JSON form of the live events (live/messages.hpp).
//
// The form is adjacently tagged: {"type": name, "data": payload}; the "event" of a
// "poll_progress" is tagged the same way with "kind" and "payload". Keys are written in
// declaration order, absent optional values as null, compact, Cyrillic unescaped.

#include "live/messages.hpp"

#include <string>
#include <string_view>

namespace zav::json {
class Writer;
}  // namespace zav::json

namespace zav::api {

// "connecting", "identifying", "reading", "done", "error".
std::string_view poll_step_name(live::PollStep step) noexcept;

// The wire name of the message ("new_reading", ...) and of the event ("step_changed", ...).
std::string_view message_type_name(const live::WsServerMessage& message) noexcept;
std::string_view progress_kind_name(const live::PollProgressEvent& event) noexcept;

void write_poll_progress_event(json::Writer& w, const live::PollProgressEvent& event);
void write_ws_server_message(json::Writer& w, const live::WsServerMessage& message);
// The message as compact JSON text. Never fails: every value of these records has a text.
std::string ws_server_message_to_json(const live::WsServerMessage& message);

}  // namespace zav::api
