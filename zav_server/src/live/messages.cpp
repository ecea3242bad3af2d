/*
 * Turns journal records into live events, shortens the long texts of poll steps and works out how
 * many bytes an event weighs. The weighing starts at live_event_bytes, which passes the message to
 * held_bytes; a poll step goes one level further, to progress_bytes. Each function works on its
 * arguments alone and keeps no state between calls.
 */
#include "live/messages.hpp"

#include "live/channels.hpp"
#include "records/held_bytes.hpp"
#include "text/utf8.hpp"

#include <type_traits>

namespace zav::live {

SchedulerLog scheduler_log_of(const scheduler::SchedulerJournalRecord& r) {
    // The values fill SchedulerLog by position, so their order must follow its field declarations.
    // The two ids share a type, as do the two names, so swapping either pair would still compile
    // and mislabel the line.
    return SchedulerLog{r.timestamp, r.rule_id, r.rule_name, r.device_id,  r.device_name,
                        r.message,   r.level,   r.progress,  r.progress_id};
}

void bound_live_text(PollProgressEvent& event) {
    // Stays null for the other step kinds, which pass unchanged; an exchange keeps its
    // description, hex and error texts at full length.
    std::string* text = nullptr;
    if (auto* line = std::get_if<LogLine>(&event)) text = &line->text;
    if (auto* failed = std::get_if<PollFailed>(&event)) text = &failed->error;
    if (text && text->size() > live_text_most) *text = text::clip_utf8(*text, live_text_most);
}

namespace {

std::size_t text_bytes(const std::string& text) { return records::held_bytes(text); }
std::size_t text_bytes(const std::optional<std::string>& text) { return records::held_bytes(text); }

std::size_t progress_bytes(const PollProgressEvent& event) {
    return std::visit(
        [](const auto& e) -> std::size_t {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, LogLine>) {
                return text_bytes(e.text);
            } else if constexpr (std::is_same_v<T, ExchangeEvent>) {
                return text_bytes(e.description) + text_bytes(e.request_hex) + text_bytes(e.response_hex) +
                       text_bytes(e.error);
            } else if constexpr (std::is_same_v<T, PollFailed>) {
                return text_bytes(e.error);
            } else {
                // These steps hold only numbers or an enum. A new step kind with a text would also
                // land here and weigh nothing until it gets its own branch.
                return 0;
            }
        },
        event);
}

}  // namespace

std::size_t held_bytes(const WsServerMessage& message) {
    // The object's size already covers every alternative's fixed fields, so the visitor adds only
    // what the texts and lists take.
    return sizeof(WsServerMessage) + std::visit(
                                         [](const auto& m) -> std::size_t {
                                             using T = std::decay_t<decltype(m)>;
                                             if constexpr (std::is_same_v<T, NewReading>) {
                                                 return records::held_bytes(m.reading);
                                             } else if constexpr (std::is_same_v<T, DeviceStatus>) {
                                                 return text_bytes(m.last_error);
                                             } else if constexpr (std::is_same_v<T, PollEvent>) {
                                                 return text_bytes(m.status.text());
                                             } else if constexpr (std::is_same_v<T, PollProgress>) {
                                                 return progress_bytes(m.event);
                                             } else if constexpr (std::is_same_v<T, Notification>) {
                                                 return text_bytes(m.message);
                                             } else if constexpr (std::is_same_v<T, SchedulerLog>) {
                                                 return text_bytes(m.rule_name) + text_bytes(m.device_name) +
                                                        text_bytes(m.message) +
                                                        (m.progress ? text_bytes(m.progress->phase) : 0);
                                             } else {
                                                 // SchedulerStatus and ReadingStatusUpdated end here
                                                 // and count as the bare object size.
                                                 return 0;
                                             }
                                         },
                                         message.value);
}

// A null event weighs 0 and is not dereferenced.
std::size_t live_event_bytes(const LiveEvent& event) { return event ? held_bytes(*event) : 0; }

}  // namespace zav::live
