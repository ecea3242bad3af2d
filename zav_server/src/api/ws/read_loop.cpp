// What a live connection reads: its client's messages, one at a time, each within its room in
// the client budget and its deadline, and each command carried out before the next is read, the
// message's room given back first but for what the command holds.

#include "api/ws/connection.hpp"
#include "api/ws/message_buffer.hpp"
#include "log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <string>
#include <tuple>
#include <variant>

namespace zav::api::ws {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;

auto& log = zav::log::target("zav_server::api::ws");
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The deadline of the message being received: when it runs out, the connection is closed
// (1008), so that the message's room goes back.
class MessageDeadline {
public:
    MessageDeadline(const asio::any_io_executor& executor, ServerClose& close, std::chrono::milliseconds most)
        : timer_(executor), close_(close), most_(most) {}
    // Runs from now.
    void start() {
        timer_.expires_after(most_);
        timer_.async_wait([this](boost::system::error_code ec) {
            if (ec) return;
            log.warn("WebSocket-подключение закрыто: сообщение не пришло целиком за {} с",
                     std::chrono::duration<double>(most_).count());
            close_(websocket::close_reason(websocket::close_code::policy_error, "message timeout"));
        });
        running_ = true;
    }
    void stop() {
        if (running_) timer_.cancel();
        running_ = false;
    }
    bool running() const { return running_; }

private:
    asio::steady_timer timer_;
    ServerClose& close_;
    const std::chrono::milliseconds most_;
    bool running_ = false;
};

// Room for a message of the largest size, waited for unread while the budget is spent; a
// message that can never have it, or has not had it within the longest wait, closes the
// connection ("try again later"). False when the connection ends.
awaitable<bool> admit_message(Connection& c, MessageBuffer& message) {
    auto admitting = message.take_room(c.memory);
    const auto admission = co_await std::move(admitting);
    if (admission == Admission::granted) co_return true;
    if (admission == Admission::refused || admission == Admission::expired) {
        log.warn("WebSocket-подключение закрыто: нет места в памяти для сообщения");
        auto closing =
            c.ws.async_close(websocket::close_reason(websocket::close_code::try_again_later, "server busy"), use_tuple);
        co_await std::move(closing);
    }
    co_return false;
}

// Reads one message into `message`, a piece at a time, under its deadline. A message longer
// than one piece first takes room for a message of the largest size from the client budget
// (the connection may be closed meanwhile at the connection bound, as any connection that
// waits). The connection's one reader of client bytes: while it waits for them the budget sees
// it receiving. False when the connection ends.
awaitable<bool> read_message(Connection& c, MessageBuffer& message, MessageDeadline& deadline) {
    for (;;) {
        if (message.wants_room()) {
            deadline.stop();
            auto admitting = admit_message(c, message);
            if (!co_await std::move(admitting)) co_return false;
            deadline.start();  // the time it waited, the server held it
        }
        boost::system::error_code ec;
        std::size_t n = 0;
        {
            // Between messages the connection waits for its client without receiving for what
            // holds room (what it holds, its subscriptions, is in): it is never asked to give
            // way for that.
            std::optional<Receiving> receiving;
            if (message.started()) receiving.emplace(c.memory);
            auto read = message.read_piece(c.ws);
            std::tie(ec, n) = co_await std::move(read);
        }
        if (ec) break;
        c.memory.received(n);
        if (c.ws.is_message_done()) {
            deadline.stop();
            co_return true;
        }
        if (!deadline.running()) deadline.start();  // its first bytes are in
    }
    deadline.stop();
    co_return false;
}

// What a command holds as it is carried out: itself and its ids (each 16 bytes).
std::size_t held_by(const WsClientMessage& message) {
    return sizeof(message) + std::visit(
                                 [](const auto& m) -> std::size_t {
                                     if constexpr (requires { m.device_ids; }) {
                                         return m.device_ids.capacity() * sizeof(Uuid);
                                     } else {
                                         return 0;
                                     }
                                 },
                                 message);
}

// A text message read as a command and carried out; anything else is dropped without an answer.
// The message's text and its room go before the command is carried out, but for the room of
// what the command holds, small beside the message (a subscribe's ids take 16 bytes where their
// text took 39): the command never holds the room of a message while it waits.
awaitable<void> take_command(Connection& c, TextSender& out, MessageBuffer& received) {
    std::optional<WsClientMessage> message;
    try {
        message = read_ws_client_message(received.text());
    } catch (const std::exception&) {
        co_return;  // not a command
    }
    received.keep(c.memory, held_by(*message));
    std::string failure;
    try {
        auto task = carry_out(c, out, std::move(*message));
        co_await std::move(task);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) log.error("Ошибка команды WebSocket: {}", failure);
}

}  // namespace

awaitable<void> read_loop(Connection& c, TextSender out) {
    MessageBuffer message;
    MessageDeadline deadline(co_await asio::this_coro::executor, c.close, c.timeouts.message);
    for (;;) {
        auto read = read_message(c, message, deadline);
        if (!co_await std::move(read)) break;
        if (c.ws.got_text()) {
            auto command = take_command(c, out, message);
            co_await std::move(command);
        }
        message.give_back();
    }
    log.info("WebSocket-подключение закрыто");
}

}  // namespace zav::api::ws
