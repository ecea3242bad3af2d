// What a live connection sends: the forwarder's live events, filtered by the client's
// subscriptions and queued as their shared text, the sender, the connection's one writer, and
// the watch that closes a connection whose client takes nothing of it.

#include "api/ws/connection.hpp"
#include "api/ws/messages.hpp"
#include "live/messages.hpp"
#include "log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstdint>

namespace zav::api::ws {

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::awaitable;

auto& log = zav::log::target("zav_server::api::ws");
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The device a live event is about; nullopt for notifications and scheduler news.
std::optional<Uuid> device_of(const live::WsServerMessage& message) {
    return std::visit(
        [](const auto& m) -> std::optional<Uuid> {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, live::NewReading>) {
                return m.reading.device_id;
            } else if constexpr (std::is_same_v<T, live::Notification> || std::is_same_v<T, live::SchedulerStatus> ||
                                 std::is_same_v<T, live::SchedulerLog>) {
                return std::nullopt;
            } else {
                return m.device_id;
            }
        },
        message.value);
}

}  // namespace

void Sending::close(websocket::close_reason reason) {
    if (closing) return;
    closing = std::move(reason);
    if (waiting) stop.emit(asio::cancellation_type::terminal);
}

void ServerClose::operator()(websocket::close_reason reason) {
    sending_.close(std::move(reason));
    if (armed_) return;
    armed_ = true;
    timer_.expires_after(std::chrono::seconds(1));
    timer_.async_wait([this](boost::system::error_code ec) {
        if (ec) return;
        boost::system::error_code ignored;
        stream_.socket().close(ignored);
    });
}

awaitable<void> ws_send_task(WsStream& ws, TextReceiver queue, Sending& sending, LiveTexts::Listed& listed) {
    for (;;) {
        std::optional<LiveTextPtr> text;
        if (!sending.closing) {
            sending.waiting = true;
            try {
                auto next = queue.recv();
                text = co_await std::move(next);
            } catch (const boost::system::system_error& e) {
                sending.waiting = false;
                // Stopped, as the connection ends; else stopped by the server's close.
                if (e.code() != asio::error::operation_aborted || !sending.closing) throw;
            }
            sending.waiting = false;
            if (!text && !sending.closing) co_return;  // every producer is gone
        }
        if (sending.closing) {
            co_await asio::this_coro::reset_cancellation_state();
            auto closing = ws.async_close(*sending.closing, use_tuple);
            co_await std::move(closing);
            co_return;
        }
        ws.text(true);
        listed.writing(**text);
        auto write = ws.async_write(asio::buffer((*text)->text()), use_tuple);
        auto [ec, n] = co_await std::move(write);
        listed.written();
        if (ec) co_return;
    }
}

awaitable<void> ws_untaken_watch(WsStream& ws, std::chrono::milliseconds most) {
    auto& socket = ws.next_layer().next_layer().socket();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // What the client has taken: the bytes written less those the socket still holds unacknowledged.
    std::uint64_t taken = 0;
    auto since = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_after(most / 4);
        auto [ec] = co_await timer.async_wait(use_tuple);
        if (ec) co_return;  // the connection ends
        int held = 0;
        if (::ioctl(socket.native_handle(), SIOCOUTQ, &held) != 0) co_return;  // closed meanwhile
        const auto now = std::chrono::steady_clock::now();
        const auto taken_now = ws.next_layer().written() - static_cast<std::uint64_t>(held);
        if (held == 0 || taken_now != taken) {
            taken = taken_now;
            since = now;
        } else if (now - since >= most) {
            log.warn("WebSocket-подключение закрыто: клиент не принял ничего из отправленного ему за {} с",
                     std::chrono::duration<double>(most).count());
            // At once, what the socket holds with it (a close would keep it for the client).
            boost::system::error_code ignored;
            socket.set_option(asio::socket_base::linger(true, 0), ignored);
            socket.close(ignored);
            co_return;
        }
    }
}

awaitable<void> ws_broadcast_forward(Connection& c, live::EventReceiver events, TextSender out) {
    for (;;) {
        auto got = co_await events.recv();
        // What it lost: events the live channel no longer kept, texts taken out of its queue
        // while the texts of every queue weighed past their bound,
        // and replies to its commands dropped as its queue was full.
        const auto* lag = std::get_if<async::Lagged>(&got);
        const auto missed = (lag != nullptr ? lag->missed : 0) + c.listed.take_missed() + c.dropped_replies;
        c.dropped_replies = 0;
        if (missed != 0) log.warn("WS broadcast: пропущено {} сообщений (клиент не успевает)", missed);
        if (lag != nullptr) continue;
        auto* event = std::get_if<live::LiveEvent>(&got);
        if (event == nullptr) co_return;  // the channel is closed
        if (!*event) continue;
        if (const auto device = device_of(**event); device && !c.subscriptions.contains(*device)) continue;
        auto send = out.send(c.texts.of(*event, ws_server_message_to_json));
        if (!co_await std::move(send)) co_return;
    }
}

}  // namespace zav::api::ws
