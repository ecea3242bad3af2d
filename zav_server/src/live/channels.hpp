#pragma once
// The two channels through which the API, the scheduler, the polling engine and the live
// WebSocket cooperate, and the messages they carry.
//
// The poll command belongs to the polling engine (PollCommand) and is only named here;
// the live events are those of live/messages.hpp. A live event is one shared,
// immutable message: every subscribed session reads the same object, nothing is copied.

#include "async/broadcast.hpp"
#include "async/channel.hpp"

#include <cstddef>
#include <memory>

namespace zav::tcp_poller {
struct PollCommand;
}
namespace zav::live {

struct WsServerMessage;

using PollCommandPtr = std::shared_ptr<tcp_poller::PollCommand>;
using PollSender = async::Sender<PollCommandPtr>;
using PollReceiver = async::Receiver<PollCommandPtr>;

using LiveEvent = std::shared_ptr<const WsServerMessage>;
using EventSender = async::BroadcastSender<LiveEvent>;
using EventReceiver = async::BroadcastReceiver<LiveEvent>;

inline constexpr std::size_t poll_channel_capacity = 128;
inline constexpr std::size_t live_channel_capacity = 256;
// What the live events kept weigh at most, beside the newest (which is kept whatever it
// weighs): past it, the oldest go as they go past the count, and a session that had not taken
// them lags. About twice what 256 readings of a hundred values each hold.
inline constexpr std::size_t live_channel_bytes = 8 * 1024 * 1024;
// What one live event weighs in the channel: the bytes its message holds (live/messages.hpp).
std::size_t live_event_bytes(const LiveEvent& event);

}  // namespace zav::live
