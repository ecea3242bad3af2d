#pragma once
// What one live connection's tasks share (endpoint.hpp tells the tasks): its stream, the devices
// its client follows, the server's close, and the tasks themselves. Included by the live
// channel's sources alone: it brings Beast.

#include "api/client_memory.hpp"
#include "api/ws/client_messages.hpp"
#include "api/ws/endpoint.hpp"
#include "api/ws/subscriptions.hpp"
#include "api/ws/tallied_stream.hpp"
#include "auth/token.hpp"
#include "live/channels.hpp"
#include "server/live_texts.hpp"
#include "uuid/uuid.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace zav::server {
struct AppState;
}

namespace zav::api {
// The texts the connections share: the process's (server::ProcessBounds::live_texts).
using server::LiveTextPtr;
using server::LiveTexts;
using server::TextReceiver;
using server::TextSender;
}  // namespace zav::api

namespace zav::api::ws {

using WsStream = boost::beast::websocket::stream<TalliedStream>;

// What the sender and its connection share: the signal that stops the sender, why the server
// closes the connection once it does (its token has expired, a message took too long), and
// whether the sender waits for the next text (only then does the close stop it at once; a
// text being written is written to its end first).
struct Sending {
    boost::asio::cancellation_signal stop;
    bool waiting = false;
    std::optional<boost::beast::websocket::close_reason> closing;

    // The sender closes the connection with `reason` (the first reason given holds).
    void close(boost::beast::websocket::close_reason reason);
};

// The server closes the connection (a message took too long, or came in too many frames):
// the sender closes it with the reason, and its socket is shut a second later should the
// client not take the close, so that what the connection holds goes back.
class ServerClose {
public:
    ServerClose(const boost::asio::any_io_executor& executor, boost::beast::tcp_stream& stream, Sending& sending)
        : timer_(executor), stream_(stream), sending_(sending) {}
    void operator()(boost::beast::websocket::close_reason reason);

private:
    boost::asio::steady_timer timer_;
    boost::beast::tcp_stream& stream_;
    Sending& sending_;
    bool armed_ = false;
};

struct Connection {
    server::AppState& state;
    auth::AuthUser user;
    WsStream& ws;
    ClientMemory& memory;
    ServerClose& close;
    WsTimeouts timeouts;
    LiveTexts& texts;
    LiveTexts::Listed& listed;  // its outgoing queue among every connection's
    Subscriptions& subscriptions;
    // Replies to its own commands dropped as its queue was full, not yet logged: counted as
    // the live events it missed are.
    std::uint64_t dropped_replies = 0;
};

// The only writer: queued texts in order (each marked as being written in `listed` while it is),
// and the close when the server closes.
boost::asio::awaitable<void> ws_send_task(WsStream& ws, TextReceiver queue, Sending& sending,
                                          LiveTexts::Listed& listed);
// Closes the connection, logged, when what it sent has not moved for `most` while some of it
// waits (the client has taken no byte of it), whatever frames the client sends meanwhile.
boost::asio::awaitable<void> ws_untaken_watch(WsStream& ws, std::chrono::milliseconds most);
// Live events for this client: filtered first, then queued as their shared text.
boost::asio::awaitable<void> ws_broadcast_forward(Connection& c, live::EventReceiver events, TextSender out);
// Carries out one command of the client, with its permission checked first.
boost::asio::awaitable<void> carry_out(Connection& c, TextSender& out, WsClientMessage message);
// The only reader: one message at a time, each command to its end before the next.
boost::asio::awaitable<void> read_loop(Connection& c, TextSender out);

}  // namespace zav::api::ws
