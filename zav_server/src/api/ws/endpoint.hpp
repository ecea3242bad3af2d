#pragma once
// GET /ws: the live channel of the operator's client. The handshake is checked here (each
// failing check answered with its own plain text, before the token is looked at), then the
// token of the query string; a valid one upgrades the connection.
//
// A connection runs, on its connection's I/O thread, its read loop (the only reader: commands, each
// carried out before the next frame is read), its sender task (the only writer: texts of
// the outgoing queue, and the close when the token expires) and its forwarder (live events
// of the subscribed devices, notifications and scheduler news, written as JSON into the
// outgoing queue) and its watch (which closes it when its client takes nothing). Every command
// needs the permission its HTTP twin needs.
//
// The roles are in files of their own: the handshake's checks (handshake.cpp), the connection's
// start and end (here), what it sends (outgoing.cpp), what it reads (read_loop.cpp), its
// commands (commands.cpp), the devices it follows (subscriptions.*), the stream that tallies the
// client's frames (tallied_stream.hpp) and the texts the connections share (server/live_texts.*,
// the process's in server::ProcessBounds).

#include "api/http.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace zav::server {
class SubscriptionLedger;
}

namespace zav::api {

using server::SubscriptionLedger;

// The outgoing texts one connection queues at most.
inline constexpr std::size_t ws_queue_capacity = 512;
// What they weigh at most (each its string's capacity, whole in every queue that holds it),
// beside the first, which is queued whatever its size. A client that does not read as fast as
// events come holds this and the text being written; past it, its forwarder waits, the live
// events go on without it, and it loses the oldest it had not taken (logged as "WS broadcast:
// пропущено ..."), then gets the oldest still kept, as past the count. A reply to its own
// command that finds the queue full is dropped and counted in that line: its reader never
// waits for its own output. The texts are shared (server/live_texts.hpp): what every queue holds
// together is bounded by server::live_texts_most, each text counted once.
inline constexpr std::size_t ws_queue_bytes = 4 * 1024 * 1024;
// The socket send buffer of a live connection (SO_SNDBUF, which the kernel doubles for its own
// bookkeeping): what the kernel keeps of a client that does not read stays at that, where the
// system's own buffer grows to megabytes for each. Set once the connection is upgraded.
inline constexpr std::size_t ws_send_buffer = 64 * 1024;
// The largest message a client may send.
inline constexpr std::size_t ws_message_limit = 1024 * 1024;
// The frames one message may come in, counting the control frames among them: the largest
// message in frames of 1 KiB. Past it the connection is closed with 1009 (message too big),
// as a message past its byte limit is, and its client's bytes are no longer read.
inline constexpr std::size_t ws_message_frames = 1024;
// A connection from which nothing arrives for this long gets a ping; without any answer
// within as long again it is dropped.
inline constexpr std::chrono::seconds ws_idle_timeout{60};

// A message must have come whole this long after its first bytes (or after its room in the
// client budget was given, when it waited for it): as a request body's deadline, 60 s and a
// second for every 64 KiB of the largest message. Then the connection is closed (1008).
inline constexpr std::chrono::seconds ws_message_deadline{60 + ws_message_limit / (64 * 1024)};

// A connection whose client has taken no byte of what the server sent it for this long, while
// some of it waits (in the socket or the queue), is closed and logged, whatever frames the
// client sends meanwhile (pongs and pings do not keep it): a client with nothing waiting for
// it is not one that takes nothing. A minute: beyond any pause of a working client (its
// library reads whenever bytes come), and what the kernel holds for a client that takes
// nothing (its send buffer, 128 KiB) goes within a minute and a quarter (looked at every
// quarter of it), where it stayed for as long as the client answered pings.
inline constexpr std::chrono::seconds ws_untaken_timeout{60};

struct WsTimeouts {
    std::chrono::milliseconds idle = ws_idle_timeout;
    std::chrono::milliseconds message = ws_message_deadline;
    std::chrono::milliseconds untaken = ws_untaken_timeout;
};

// The answer to a request that is not a WebSocket opening handshake, or nullopt.
std::optional<Response> ws_handshake_refusal(const Request& request);

// The route's handler: its connections' subscriptions are counted in `subscriptions`, which
// they hold while they last. Tests of the time bounds pass shorter ones.
boost::asio::awaitable<Response> ws_upgrade(server::AppState& state, Request& request,
                                            std::shared_ptr<SubscriptionLedger> subscriptions,
                                            WsTimeouts timeouts = {});

}  // namespace zav::api
