#include "api/ws/endpoint.hpp"

#include "api/client_memory.hpp"
#include "api/guard.hpp"
#include "api/query.hpp"
#include "api/upgrade.hpp"
#include "api/ws/client_messages.hpp"
#include "api/ws/frame_tally.hpp"
#include "api/ws/messages.hpp"
#include "auth/token.hpp"
#include "log/log.hpp"
#include "scheduler/operations.hpp"
#include "server/app_state.hpp"
#include "tcp_poller/poll_command.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_set>

namespace zav::api {

using namespace live;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;

auto& log = zav::log::target("zav_server::api::ws");
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using TextSender = async::Sender<std::string>;
using TextReceiver = async::Receiver<std::string>;

// The connection's socket as the WebSocket stream reads it: every byte read from the client
// goes through the frame tally first. Once a message has had too many frames, `exceeded` is
// called (once) and the client's bytes are no longer read: a read waits until the socket is
// closed, and ends then.
class TalliedStream {
public:
    using executor_type = beast::tcp_stream::executor_type;

    TalliedStream(beast::tcp_stream& stream, FrameTally& tally, std::function<void()> exceeded)
        : stream_(stream), tally_(tally), exceeded_(std::move(exceeded)) {}

    executor_type get_executor() { return stream_.get_executor(); }
    beast::tcp_stream& next_layer() { return stream_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            [this, buffers, started = false](auto& self, boost::system::error_code ec = {}, std::size_t n = 0) mutable {
                if (!started) {
                    started = true;
                    if (tally_.exceeded()) {
                        stream_.socket().async_wait(asio::socket_base::wait_error,
                                                    [self = std::move(self)](boost::system::error_code) mutable {
                                                        self.complete(asio::error::operation_aborted, 0);
                                                    });
                        return;
                    }
                    stream_.async_read_some(buffers, std::move(self));
                    return;
                }
                take(buffers, n);
                self.complete(ec, n);
            },
            token, stream_);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return stream_.async_write_some(buffers, std::forward<Token>(token));
    }

    // Bytes the client sent before the stream was made, which the stream reads first.
    void take(asio::const_buffer bytes) {
        if (tally_.exceeded()) return;
        if (!tally_.take({static_cast<const std::uint8_t*>(bytes.data()), bytes.size()})) exceeded_();
    }

private:
    template <class Buffers>
    void take(const Buffers& buffers, std::size_t n) {
        for (auto it = asio::buffer_sequence_begin(buffers); n != 0 && it != asio::buffer_sequence_end(buffers); ++it) {
            const asio::const_buffer piece(*it);
            const auto size = std::min(n, piece.size());
            take(asio::const_buffer(piece.data(), size));
            n -= size;
        }
    }

    beast::tcp_stream& stream_;
    FrameTally& tally_;
    std::function<void()> exceeded_;
};

// The closing handshake ends on the socket itself (found by argument-dependent lookup).
template <class Handler>
void async_teardown(beast::role_type role, TalliedStream& stream, Handler&& handler) {
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer().socket(), std::forward<Handler>(handler));
}

using WsStream = websocket::stream<TalliedStream>;

std::string_view trim_ows(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// Whether any header `name` lists `token` among its comma-separated values.
bool header_lists(const Request& request, std::string_view name, std::string_view token) {
    for (const auto& [key, value] : request.headers) {
        if (!iequals(key, name)) continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            if (iequals(trim_ows(rest.substr(0, comma)), token)) return true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

// ---- one connection ----

// What the read loop and the forwarder share: the devices this client follows.
class Subscriptions {
public:
    // Adds every id, or none when the set would then follow more than ws_subscription_cap
    // devices (ids already followed do not count twice).
    bool add(const std::vector<Uuid>& ids) {
        std::lock_guard lock(mutex_);
        std::unordered_set<Uuid> fresh;
        for (const auto& id : ids) {
            if (ids_.contains(id) || !fresh.insert(id).second) continue;
            if (ids_.size() + fresh.size() > ws_subscription_cap) return false;
        }
        ids_.insert(fresh.begin(), fresh.end());
        return true;
    }
    void remove(const std::vector<Uuid>& ids) {
        std::lock_guard lock(mutex_);
        for (const auto& id : ids) ids_.erase(id);
    }
    bool contains(const Uuid& id) const {
        std::lock_guard lock(mutex_);
        return ids_.contains(id);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_set<Uuid> ids_;
};

// The device a live event is about; nullopt for notifications and scheduler news.
std::optional<Uuid> device_of(const WsServerMessage& message) {
    return std::visit(
        [](const auto& m) -> std::optional<Uuid> {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, NewReading>) {
                return m.reading.device_id;
            } else if constexpr (std::is_same_v<T, Notification> || std::is_same_v<T, SchedulerStatus> ||
                                 std::is_same_v<T, SchedulerLog>) {
                return std::nullopt;
            } else {
                return m.device_id;
            }
        },
        message.value);
}

std::string id_list(const std::vector<Uuid>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i != 0) out += ", ";
        out += ids[i].to_string();
    }
    return out + "]";
}

// What the sender and its connection share: the signal that stops the sender, why the server
// closes the connection once it does (its token has expired, a message took too long), and
// whether the sender waits for the next text (only then does the close stop it at once; a
// text being written is written to its end first).
struct Sending {
    asio::cancellation_signal stop;
    bool waiting = false;
    std::optional<websocket::close_reason> closing;

    // The sender closes the connection with `reason` (the first reason given holds).
    void close(websocket::close_reason reason) {
        if (closing) return;
        closing = std::move(reason);
        if (waiting) stop.emit(asio::cancellation_type::terminal);
    }
};

// The server closes the connection (a message took too long, or came in too many frames):
// the sender closes it with the reason, and its socket is shut a second later should the
// client not take the close, so that what the connection holds goes back.
class ServerClose {
public:
    ServerClose(const asio::any_io_executor& executor, beast::tcp_stream& stream, Sending& sending)
        : timer_(executor), stream_(stream), sending_(sending) {}
    void operator()(websocket::close_reason reason) {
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

private:
    asio::steady_timer timer_;
    beast::tcp_stream& stream_;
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
    Subscriptions subscriptions;
};

// The pieces a message is read in: a command fits in one, within the connection's allowance.
constexpr std::size_t ws_piece = 4096;

// The only writer: queued texts in order, and the close when the server closes.
awaitable<void> ws_send_task(WsStream& ws, TextReceiver queue, Sending& sending) {
    for (;;) {
        std::optional<std::string> text;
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
        auto write = ws.async_write(asio::buffer(*text), use_tuple);
        auto [ec, n] = co_await std::move(write);
        if (ec) co_return;
    }
}

// Live events for this client: filtered first, then written as JSON and queued.
awaitable<void> ws_broadcast_forward(Connection& c, live::EventReceiver events, TextSender out) {
    for (;;) {
        auto got = co_await events.recv();
        if (auto* lag = std::get_if<async::Lagged>(&got)) {
            log.warn("WS broadcast: пропущено {} сообщений (клиент не успевает)", lag->missed);
            continue;
        }
        auto* event = std::get_if<live::LiveEvent>(&got);
        if (event == nullptr) co_return;  // the channel is closed
        if (!*event) continue;
        if (const auto device = device_of(**event); device && !c.subscriptions.contains(*device)) continue;
        auto text = ws_server_message_to_json(**event);
        auto send = out.send(std::move(text));
        if (!co_await std::move(send)) co_return;
    }
}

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

std::optional<auth::Permission> permission_for(const WsClientMessage& message) {
    using P = auth::Permission;
    switch (message.index()) {
        case 0: return P::readings_read;      // subscribe
        case 1: return std::nullopt;          // unsubscribe narrows what arrives
        case 2: return P::schedules_run;      // poll_now
        case 3:                               // start_scheduler
        case 4:                               // stop_scheduler
        case 5: return P::scheduler_control;  // pause_scheduler
        case 6: return P::schedules_run;      // run_rule_now
        default: return P::schedules_read;    // get_scheduler_status
    }
}

// The message is a value of the coroutine's own: callers pass temporaries.
awaitable<void> queue_message(TextSender& out, WsServerMessage message) {
    auto send = out.send(ws_server_message_to_json(message));
    co_await std::move(send);  // a closed queue drops the reply
}

awaitable<void> carry_out(Connection& c, TextSender& out, WsClientMessage message) {
    if (const auto needed = permission_for(message)) {
        auto check = require_permission(c.state, c.user, *needed);
        if (!co_await std::move(check)) {
            auto reply =
                queue_message(out, WsServerMessage{Notification{scheduler::LogLevel::error, "Недостаточно прав"}});
            co_await std::move(reply);
            co_return;
        }
    }
    auto& scheduler = c.state.scheduler;
    if (auto* m = std::get_if<Subscribe>(&message)) {
        log.debug("WS Subscribe: {}", id_list(m->device_ids));
        if (!c.subscriptions.add(m->device_ids)) {
            log.warn("WS Subscribe отклонён: больше {} приборов", ws_subscription_cap);
            auto reply = queue_message(out, WsServerMessage{Notification{scheduler::LogLevel::error,
                                                                         std::string(ws_subscription_cap_text)}});
            co_await std::move(reply);
        }
    } else if (auto* m = std::get_if<Unsubscribe>(&message)) {
        log.debug("WS Unsubscribe: {}", id_list(m->device_ids));
        c.subscriptions.remove(m->device_ids);
    } else if (auto* m = std::get_if<PollNow>(&message)) {
        log.info("WS PollNow: {}", m->device_id.to_string());
        // The regular poll: its own data kinds, no rule, no period.
        tcp_poller::PollDevice poll;
        poll.device_id = m->device_id;
        auto command = std::make_shared<tcp_poller::PollCommand>(tcp_poller::PollCommand{std::move(poll)});
        auto send = c.state.poll_tx.send(std::move(command));
        if (!co_await std::move(send)) log.error("Ошибка отправки PollCommand: {}", "channel closed");
    } else if (std::holds_alternative<StartScheduler>(message)) {
        log.info("WS StartScheduler");
        auto task = scheduler::start(scheduler);
        co_await std::move(task);
    } else if (std::holds_alternative<StopScheduler>(message)) {
        log.info("WS StopScheduler");
        auto task = scheduler::stop(*scheduler);
        co_await std::move(task);
    } else if (std::holds_alternative<PauseScheduler>(message)) {
        log.info("WS PauseScheduler");
        auto task = scheduler::pause(*scheduler);
        co_await std::move(task);
    } else if (auto* m = std::get_if<RunRuleNow>(&message)) {
        log.info("WS RunRuleNow: {}", m->rule_id.to_string());
        // Checks and journals the rule, then runs it in a task of its own.
        auto task = scheduler::run_now(scheduler, m->rule_id);
        co_await std::move(task);
    } else {
        auto task = scheduler::read_scheduler_status(*scheduler);
        auto status = co_await std::move(task);
        auto reply = queue_message(out, WsServerMessage{status});
        co_await std::move(reply);
    }
}

// A message being received: its bytes, and the room they take in the client budget, which goes
// with them.
struct Message {
    beast::flat_buffer buffer{ws_message_limit};
    Room room;
};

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

// Reads one message into `message`, a piece at a time, under its deadline. A message longer
// than one piece first takes room for a message of the largest size from the client budget,
// waiting for it unread while the budget is spent (the connection may be closed meanwhile at
// the connection bound, as any connection that waits); a message that can never have it, or
// has not had it within the longest wait, closes the connection ("try again later"). The
// connection's one reader of client bytes: while it waits for them the budget sees it
// receiving. False when the connection ends.
awaitable<bool> read_message(Connection& c, Message& message, MessageDeadline& deadline) {
    auto& buffer = message.buffer;
    for (;;) {
        if (message.room.size() < buffer.max_size() && buffer.size() != 0) {
            deadline.stop();
            auto admitting = c.memory.admit(message.room, buffer.max_size());
            const auto admission = co_await std::move(admitting);
            if (admission != Admission::granted) {
                if (admission == Admission::refused || admission == Admission::expired) {
                    log.warn("WebSocket-подключение закрыто: нет места в памяти для сообщения");
                    auto closing =
                        c.ws.async_close(websocket::close_reason(websocket::close_code::try_again_later, "server busy"),
                                         use_tuple);
                    co_await std::move(closing);
                }
                co_return false;
            }
            deadline.start();  // the time it waited, the server held it
        }
        boost::system::error_code ec;
        std::size_t n = 0;
        {
            const Receiving receiving(c.memory);
            auto read = c.ws.async_read_some(buffer, ws_piece, use_tuple);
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

// The only reader: one message at a time, each command to its end before the next.
awaitable<void> read_loop(Connection& c, TextSender out) {
    Message message;
    auto& buffer = message.buffer;
    MessageDeadline deadline(co_await asio::this_coro::executor, c.close, c.timeouts.message);
    for (;;) {
        auto read = read_message(c, message, deadline);
        if (!co_await std::move(read)) break;
        if (c.ws.got_text()) {
            std::optional<WsClientMessage> message;
            try {
                message = read_ws_client_message(beast::buffers_to_string(buffer.data()));
            } catch (const std::exception&) {
                // Not a command: dropped without an answer.
            }
            if (message) {
                std::string failure;
                try {
                    auto task = carry_out(c, out, std::move(*message));
                    co_await std::move(task);
                } catch (const std::exception& e) {
                    failure = e.what();
                }
                if (!failure.empty()) log.error("Ошибка команды WebSocket: {}", failure);
            }
        }
        // The message and its room go; a large one's buffer too.
        buffer.consume(buffer.size());
        if (buffer.capacity() > ws_piece) buffer.shrink_to_fit();
        message.room.reset();
    }
    log.info("WebSocket-подключение закрыто");
}

awaitable<void> ws_connection(server::AppState& state, auth::AuthUser user, Upgrade& upgrade, WsTimeouts timeouts) {
    upgrade.stream.expires_never();
    const auto executor = co_await asio::this_coro::executor;
    Sending sending;
    ServerClose server_close(executor, upgrade.stream, sending);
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
    boost::system::error_code ec;
    if (upgrade.already_read.size() == 0) {
        auto accept = ws.async_accept(upgrade.request, use_tuple);
        std::tie(ec) = co_await std::move(accept);
    } else {
        // The client did not wait for our answer: the handshake reads its request again,
        // and what followed it stays for the first read.
        std::ostringstream head;
        head << upgrade.request.base();
        const auto frames = beast::buffers_to_string(upgrade.already_read.data());
        ws.next_layer().take(asio::buffer(frames));
        std::string bytes = head.str() + frames;
        upgrade.already_read.consume(upgrade.already_read.size());
        auto accept = ws.async_accept(asio::buffer(bytes), use_tuple);
        std::tie(ec) = co_await std::move(accept);
    }
    // The bytes read before the hand-over are the stream's now: the read buffer goes, and the
    // room of the head read into it.
    upgrade.already_read = {};
    if (ec) co_return;

    // The verifier's leeway applies to an open connection too. An expiry beyond the clock's
    // range (year 2200 and later) never comes.
    const auto exp = std::min<std::uint64_t>(user.exp, 7'258'118'400);
    const auto expiry = std::chrono::system_clock::time_point(std::chrono::seconds(exp)) +
                        std::chrono::seconds(auth::expiry_leeway_secs);
    // The request, needed for the handshake alone, goes.
    upgrade.request = {};
    upgrade.request_room.reset();
    Connection c{state, std::move(user), ws, upgrade.memory, server_close, timeouts, {}};
    // Asked to give way (its message holds room while it sends less than the least rate, and
    // others wait for room; the share has seen it waiting for its client, with nothing unread):
    // the connection ends.
    struct GiveWay {
        ClientMemory& memory;
        ~GiveWay() { memory.on_give_way({}); }
    } give_way{upgrade.memory};
    upgrade.memory.on_give_way([&stream = upgrade.stream] {
        log.debug("WebSocket-подключение закрыто: сообщение передавалось медленно, пока другие ждали места в памяти");
        boost::system::error_code ignored;
        stream.socket().close(ignored);
    });
    log.info("Новое WebSocket-подключение");
    auto [out, queue] = async::make_channel<std::string>(ws_queue_capacity, ws_queue_bytes,
                                                         [](const std::string& text) { return text.capacity(); });
    asio::system_timer expired(executor, expiry);
    expired.async_wait([&sending](boost::system::error_code ec) {
        if (ec) return;
        sending.close(websocket::close_reason(websocket::close_code::policy_error, "token expired"));
    });
    asio::cancellation_signal stop_forwarding;
    Tasks tasks(executor);
    tasks.spawn(ws_send_task(c.ws, std::move(queue), sending), sending.stop);
    tasks.spawn(ws_broadcast_forward(c, state.events.subscribe(), out), stop_forwarding);
    auto reading = read_loop(c, std::move(out));
    co_await std::move(reading);
    expired.cancel();
    stop_forwarding.emit(asio::cancellation_type::terminal);
    sending.stop.emit(asio::cancellation_type::terminal);
    auto ending = tasks.join();
    co_await std::move(ending);
}

}  // namespace

std::optional<Response> ws_handshake_refusal(const Request& request) {
    if (request.method != Method::get) return Response::text(405, "Request method must be `GET`");
    if (!header_lists(request, "Connection", "upgrade")) {
        return Response::text(400, "Connection header did not include 'upgrade'");
    }
    if (!header_lists(request, "Upgrade", "websocket")) {
        return Response::text(400, "`Upgrade` header did not include 'websocket'");
    }
    const auto key = request.header("Sec-WebSocket-Key");
    if (!key || trim_ows(*key).empty()) return Response::text(400, "`Sec-WebSocket-Key` header missing");
    // A key is the base64 text of 16 bytes: 24 characters.
    if (trim_ows(*key).size() > 24) return Response::text(400, "`Sec-WebSocket-Key` header is invalid");
    const auto version = request.header("Sec-WebSocket-Version");
    if (!version || trim_ows(*version) != "13") {
        return Response::text(400, "`Sec-WebSocket-Version` header did not include '13'");
    }
    if (request.version != 11) {
        return Response::text(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
    }
    return std::nullopt;
}

awaitable<Response> ws_upgrade(server::AppState& state, Request& request, WsTimeouts timeouts) {
    if (auto refused = ws_handshake_refusal(request)) co_return std::move(*refused);
    auto query = read_query<WsQuery>(request.query);
    if (auto* refused = std::get_if<Response>(&query)) co_return std::move(*refused);
    auto verified = auth::verify_token(state.jwt_decoding_key, std::get<WsQuery>(query).token);
    if (auto* refused = std::get_if<auth::TokenError>(&verified)) co_return Response::error(token_refusal(*refused));
    auto user = auth::auth_user_from_claims(std::get<auth::TokenClaims>(std::move(verified)));
    Response response = Response::bare(101);
    response.upgrade = [&state, user = std::move(user), timeouts](Upgrade& upgrade) {
        return ws_connection(state, user, upgrade, timeouts);
    };
    co_return response;
}

}  // namespace zav::api
