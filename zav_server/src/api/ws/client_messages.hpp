#pragma once
// The commands a WebSocket client sends (WsClientMessage) and their strict reader.
//
// A frame holds one JSON value: an object {"type": name, "data": payload} (keys in either
// order, other keys skipped) or an array [name, payload]. Names are exact and
// case-sensitive. Anything else fails as a whole; nothing of a failed frame is applied.

#include "uuid/uuid.hpp"

#include <array>
#include <string_view>
#include <variant>
#include <vector>

namespace zav::api {

struct Subscribe {
    std::vector<Uuid> device_ids;
    bool operator==(const Subscribe&) const = default;
};
struct Unsubscribe {
    std::vector<Uuid> device_ids;
    bool operator==(const Unsubscribe&) const = default;
};
struct PollNow {
    Uuid device_id;
    bool operator==(const PollNow&) const = default;
};
struct StartScheduler {
    bool operator==(const StartScheduler&) const = default;
};
struct StopScheduler {
    bool operator==(const StopScheduler&) const = default;
};
struct PauseScheduler {
    bool operator==(const PauseScheduler&) const = default;
};
struct RunRuleNow {
    Uuid rule_id;
    bool operator==(const RunRuleNow&) const = default;
};
struct GetSchedulerStatus {
    bool operator==(const GetSchedulerStatus&) const = default;
};

using WsClientMessage = std::variant<Subscribe, Unsubscribe, PollNow, StartScheduler, StopScheduler, PauseScheduler,
                                     RunRuleNow, GetSchedulerStatus>;

// The commands' names, in the order of WsClientMessage.
inline constexpr std::array<std::string_view, std::variant_size_v<WsClientMessage>> ws_client_message_names = {
    "subscribe",      "unsubscribe",     "poll_now",     "start_scheduler",
    "stop_scheduler", "pause_scheduler", "run_rule_now", "get_scheduler_status"};

// The command of one text frame. Throws zav::DecodeError when the text breaks the rules.
WsClientMessage read_ws_client_message(std::string_view text);

}  // namespace zav::api
