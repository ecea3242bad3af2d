#include "api/ws/endpoint.hpp"

#include "api/error.hpp"
#include "api/query.hpp"
#include "api/upgrade.hpp"
#include "api/ws/connection.hpp"
#include "auth/token.hpp"
#include "log/log.hpp"
#include "server/app_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

namespace zav::api {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using ws::Connection;
using ws::Sending;
using ws::ServerClose;
using ws::WsStream;

auto& log = zav::log::target("zav_server::api::ws");
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The tasks a connection runs beside its read loop, on its thread (the sender and the
// forwarder): each may end first (a dead socket, a closed queue) while the read loop still
// takes commands; once the read loop has ended, each is stopped through its signal, and the
// connection waits for all of them to have ended before it goes. (Lighter than awaiting the
// read loop and the tasks as one group: a connection holds few coroutines while it waits.)
class Tasks {
public:
    explicit Tasks(const asio::any_io_executor& executor) : executor_(executor), ended_(executor) {}

    void spawn(awaitable<void> task, asio::cancellation_signal& stop) {
        ++running_;
        asio::co_spawn(executor_, std::move(task),
                       asio::bind_cancellation_slot(stop.slot(), [this](std::exception_ptr failure) {
                           if (failure && !failure_) failure_ = failure;
                           if (--running_ == 0) ended_.cancel();
                       }));
    }
    // Waits until every task has ended; rethrows the first failure other than the stop.
    awaitable<void> join() {
        while (running_ != 0) {
            ended_.expires_at(asio::steady_timer::time_point::max());
            co_await ended_.async_wait(use_tuple);
        }
        if (!failure_) co_return;
        try {
            std::rethrow_exception(failure_);
        } catch (const boost::system::system_error& e) {
            if (e.code() != asio::error::operation_aborted) throw;
        }
    }

private:
    asio::any_io_executor executor_;
    asio::steady_timer ended_;
    int running_ = 0;
    std::exception_ptr failure_;
};

// Asked to give way (its message holds room while it sends less than the least rate, and
// others wait for room; the share has seen it waiting for its client, with nothing unread):
// the connection ends. The action is the connection's while it lives.
class GiveWay {
public:
    explicit GiveWay(Upgrade& upgrade) : memory_(upgrade.memory) {
        memory_.on_give_way([&stream = upgrade.stream] {
            log.debug(
                "WebSocket-подключение закрыто: сообщение передавалось медленно, пока другие ждали места в памяти");
            boost::system::error_code ignored;
            stream.socket().close(ignored);
        });
    }
    GiveWay(const GiveWay&) = delete;
    GiveWay& operator=(const GiveWay&) = delete;
    ~GiveWay() { memory_.on_give_way({}); }

private:
    ClientMemory& memory_;
};

// The opening handshake answered. The bytes read before the hand-over are the stream's then:
// the read buffer goes, and the room of the head read into it. False when it failed.
awaitable<bool> accept(WsStream& ws, Upgrade& upgrade) {
    boost::system::error_code ec;
    if (upgrade.already_read.size() == 0) {
        auto accepting = ws.async_accept(upgrade.request, use_tuple);
        std::tie(ec) = co_await std::move(accepting);
    } else {
        // The client did not wait for our answer: the handshake reads its request again,
        // and what followed it stays for the first read.
        std::ostringstream head;
        head << upgrade.request.base();
        const auto frames = beast::buffers_to_string(upgrade.already_read.data());
        ws.next_layer().take(asio::buffer(frames));
        std::string bytes = head.str() + frames;
        upgrade.already_read.consume(upgrade.already_read.size());
        auto accepting = ws.async_accept(asio::buffer(bytes), use_tuple);
        std::tie(ec) = co_await std::move(accepting);
    }
    upgrade.already_read = {};
    co_return !ec;
}

// When the token no longer holds: the verifier's leeway applies to an open connection too. An
// expiry beyond the clock's range (year 2200 and later) never comes.
std::chrono::system_clock::time_point expiry_of(const auth::AuthUser& user) {
    const auto exp = std::min<std::uint64_t>(user.exp, 7'258'118'400);
    return std::chrono::system_clock::time_point(std::chrono::seconds(exp)) +
           std::chrono::seconds(auth::expiry_leeway_secs);
}

// What the kernel holds of what this client has not taken stays small: the connection's send
// buffer is bounded (the HTTP front's connections keep the system's own).
void bound_send_buffer(beast::tcp_stream& stream) {
    boost::system::error_code ignored;
    stream.socket().set_option(asio::socket_base::send_buffer_size(static_cast<int>(ws_send_buffer)), ignored);
}

// Closes the connection from any thread when the live texts stop it (its client has not taken
// a text while the texts of every queue passed their bound): on the connection's own thread,
// while `alive` is, which goes on that thread as the connection ends.
std::function<void()> stop_action(beast::tcp_stream& stream, const std::shared_ptr<char>& alive) {
    return [executor = stream.get_executor(), &stream, alive = std::weak_ptr<char>(alive)] {
        asio::post(executor, [&stream, alive] {
            if (alive.expired()) return;
            log.warn(
                "WebSocket-подключение закрыто: клиент не принял сообщение, пока тексты всех подключений "
                "превысили предел");
            boost::system::error_code ignored;
            stream.socket().close(ignored);
        });
    };
}

// The connection's outgoing queue, its sender, its forwarder and its watch beside its read loop,
// until the read loop ends; the sender closes it when its token expires.
awaitable<void> serve(Connection& c, TextSender out, TextReceiver queue, Sending& sending,
                      std::chrono::system_clock::time_point expiry) {
    const auto executor = co_await asio::this_coro::executor;
    asio::system_timer expired(executor, expiry);
    expired.async_wait([&sending](boost::system::error_code ec) {
        if (ec) return;
        sending.close(websocket::close_reason(websocket::close_code::policy_error, "token expired"));
    });
    asio::cancellation_signal stop_forwarding, stop_watching;
    Tasks tasks(executor);
    tasks.spawn(ws::ws_send_task(c.ws, std::move(queue), sending, c.listed), sending.stop);
    tasks.spawn(ws::ws_broadcast_forward(c, c.state.events.subscribe(), out), stop_forwarding);
    tasks.spawn(ws::ws_untaken_watch(c.ws, c.timeouts.untaken), stop_watching);
    auto reading = ws::read_loop(c, std::move(out));
    co_await std::move(reading);
    expired.cancel();
    stop_forwarding.emit(asio::cancellation_type::terminal);
    stop_watching.emit(asio::cancellation_type::terminal);
    sending.stop.emit(asio::cancellation_type::terminal);
    auto ending = tasks.join();
    co_await std::move(ending);
}

awaitable<void> ws_connection(server::AppState& state, auth::AuthUser user, Upgrade& upgrade,
                              std::shared_ptr<SubscriptionLedger> subscriptions, WsTimeouts timeouts) {
    upgrade.stream.expires_never();
    Sending sending;
    ServerClose server_close(co_await asio::this_coro::executor, upgrade.stream, sending);
    FrameTally tally(ws_message_frames);
    WsStream ws(upgrade.stream, tally, [&server_close] {
        log.warn("WebSocket-подключение закрыто: сообщение больше чем из {} кадров", ws_message_frames);
        server_close(websocket::close_reason(websocket::close_code::too_big, "too many frames"));
    });
    // The stream looks every half of its own idle time: a connection silent since the last
    // look gets a ping, one still silent at the next is dropped. Hence twice ours.
    ws.set_option(websocket::stream_base::timeout{.handshake_timeout = std::chrono::seconds(30),
                                                  .idle_timeout = 2 * timeouts.idle,
                                                  .keep_alive_pings = true});
    ws.read_message_max(ws_message_limit);
    auto accepting = accept(ws, upgrade);
    if (!co_await std::move(accepting)) co_return;
    bound_send_buffer(upgrade.stream);
    const auto expiry = expiry_of(user);
    // The request, needed for the handshake alone, goes.
    upgrade.request = {};
    upgrade.request_room.reset();
    const GiveWay give_way(upgrade);
    log.info("Новое WebSocket-подключение");
    auto [out, queue] = async::make_channel<LiveTextPtr>(ws_queue_capacity, ws_queue_bytes,
                                                         [](const LiveTextPtr& t) { return t->text().capacity(); });
    auto& texts = *state.bounds.live_texts;
    const auto alive = std::make_shared<char>();
    const auto listed = texts.list(out, stop_action(upgrade.stream, alive));
    Subscriptions followed(*subscriptions, user.id, upgrade.memory);
    Connection c{state, std::move(user), ws, upgrade.memory, server_close, timeouts, texts, *listed, followed};
    auto serving = serve(c, std::move(out), std::move(queue), sending, expiry);
    co_await std::move(serving);
}

}  // namespace

awaitable<Response> ws_upgrade(server::AppState& state, Request& request,
                               std::shared_ptr<SubscriptionLedger> subscriptions, WsTimeouts timeouts) {
    if (auto refused = ws_handshake_refusal(request)) co_return std::move(*refused);
    auto query = read_query<WsQuery>(request.query);
    if (auto* refused = std::get_if<Response>(&query)) co_return std::move(*refused);
    auto verified = auth::verify_token(state.jwt_decoding_key, std::get<WsQuery>(query).token);
    if (auto* refused = std::get_if<auth::TokenError>(&verified)) co_return Response::error(token_refusal(*refused));
    auto user = auth::auth_user_from_claims(std::get<auth::TokenClaims>(std::move(verified)));
    // The caller its token names: the front counts an account's live channels by it, and refuses
    // the upgrade past their bound before 101.
    request.auth = user;
    Response response = Response::bare(101);
    response.upgrade = [&state, user = std::move(user), subscriptions = std::move(subscriptions), timeouts](
                           Upgrade& upgrade) { return ws_connection(state, user, upgrade, subscriptions, timeouts); };
    co_return response;
}

}  // namespace zav::api
