#include "api/http_server.hpp"

#include "api/router.hpp"
#include "api/upgrade.hpp"
#include "error/error.hpp"
#include "log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/intrusive/list.hpp>
#include <fmt/format.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

namespace zav::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

auto& log = zav::log::target("zav_server::api::server");
// The request-trace layer's own target (api/router.cpp): the end of a streamed body.
auto& trace_log = zav::log::target("http::trace");

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

Method to_method(http::verb verb) {
    switch (verb) {
        case http::verb::get: return Method::get;
        case http::verb::head: return Method::head;
        case http::verb::post: return Method::post;
        case http::verb::put: return Method::put;
        case http::verb::patch: return Method::patch;
        case http::verb::delete_: return Method::del;
        case http::verb::options: return Method::options;
        default: return Method::other;
    }
}

Request to_request(const http::request_header<>& header) {
    Request r;
    r.method = to_method(header.method());
    r.method_text = std::string(header.method_string());
    r.target = std::string(header.target());
    // The absolute form ("http://host/path?query", as proxies send it) is routed by its path.
    for (std::string_view scheme : {"http://", "https://"}) {
        if (r.target.size() > scheme.size() && iequals(std::string_view(r.target).substr(0, scheme.size()), scheme)) {
            const auto path_start = r.target.find_first_of("/?", scheme.size());
            r.target = path_start == std::string::npos ? "/" : r.target.substr(path_start);
            if (r.target.front() == '?') r.target.insert(0, "/");
            break;
        }
    }
    const auto question = r.target.find('?');
    r.path = r.target.substr(0, question);
    if (question != std::string::npos) r.query = r.target.substr(question + 1);
    r.version = header.version();
    for (const auto& field : header)
        r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return r;
}

// ---------------------------------------------------------------- writing a response

void append_field(std::string& out, std::string_view name, std::string_view value) {
    // The limits of the HTTP library's header fields, which the server wrote with before.
    constexpr std::size_t most = std::numeric_limits<std::uint16_t>::max() - 2;
    if (name.size() > most) throw zav::Error("field name too large");
    if (value.size() > most) throw zav::Error("field value too large");
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    out.append(name).append(": ").append(value).append("\r\n");
}

// The status line and the header fields of `response`, ending in the blank line. The
// server frames the message itself: Connection as `keep_alive` asks, and Content-Length
// with the body's size (0 on 1xx, 204 and 304, which carry no body); fields of those names
// among the response's own are left out. Throws before anything is written when the
// response cannot be sent (a status past 999, a body on a status that has none, a field
// too large).
std::string response_head(const Response& response, unsigned version, bool keep_alive) {
    if (response.status > 999) throw zav::Error("invalid status-code");
    const bool bodiless = response.status / 100 == 1 || response.status == 204 || response.status == 304;
    if (bodiless && !response.body.empty()) throw zav::Error("invalid response body");
    std::string head;
    head.reserve(256);
    head.append("HTTP/").append(std::to_string(version / 10)).append(".").append(std::to_string(version % 10));
    head.append(" ").append(std::to_string(response.status)).append(" ");
    const auto reason = http::obsolete_reason(http::int_to_status(response.status));
    head.append(reason.data(), reason.size()).append("\r\n");
    if (!response.content_type.empty()) append_field(head, "Content-Type", response.content_type);
    for (const auto& [name, value] : response.headers) {
        if (iequals(name, "Connection") || iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding"))
            continue;
        append_field(head, name, value);
    }
    if (version >= 11 && !keep_alive) head.append("Connection: close\r\n");
    if (version < 11 && keep_alive) head.append("Connection: keep-alive\r\n");
    head.append("Content-Length: ").append(std::to_string(response.body.size())).append("\r\n");
    head.append("\r\n");
    return head;
}

// ---------------------------------------------------------------- connections

using Clock = std::chrono::steady_clock;
namespace intrusive = boost::intrusive;
using Hook = intrusive::list_member_hook<>;

// What an open connection is doing, for choosing one to close at the bound: waiting for its
// first request (fresh), waiting for another (idle), sending a head or a body, or being
// answered (busy, never chosen).
enum class Phase { fresh, idle, head, body, busy };

class Registry;
struct Shard;

// One client connection: its stream, the deadline of its current wait, its place among
// the connections of its thread.
struct Connection : std::enable_shared_from_this<Connection> {
    Connection(tcp::socket socket, std::shared_ptr<Registry> registry, Shard& shard);
    ~Connection();

    tcp::socket& socket() { return stream.socket(); }

    // Ends the current wait once `duration` has passed: the sweep of the connection's
    // thread cancels the pending operation, which fails with operation_aborted, and
    // `expired` tells why. On the connection's thread.
    void deadline(std::chrono::milliseconds duration) { deadline_until(Clock::now() + duration); }
    void deadline_until(Clock::time_point at);
    // Ends the current deadline; `expired` keeps telling whether it had run out.
    void no_deadline() { deadline_at = Clock::time_point::max(); }
    // The deadline has passed. On the connection's thread.
    void expire() {
        expired = true;
        no_deadline();
        error_code ignored;
        socket().cancel(ignored);
    }
    // Closed to make room for a new client. On the connection's thread.
    void evict() {
        evicted = true;
        no_deadline();
        error_code ignored;
        socket().shutdown(tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
    }

    beast::tcp_stream stream;
    Clock::time_point deadline_at = Clock::time_point::max();
    bool expired = false;
    bool too_slow = false;  // the deadline that ran out was the least rate's, not the phase's own
    bool evicted = false;

    const std::shared_ptr<Registry> registry;
    Shard& shard;
    Hook member;                                // in shard.members while served; on the connection's thread only
    Clock::time_point accepted = Clock::now();  // under shard.mutex once listed
    // Bytes received in the present phase: written by the connection's thread alone, read
    // by the choice at the bound.
    std::atomic<std::uint64_t> received{0};

    // Kept under shard.mutex.
    Phase phase = Phase::busy;
    bool chosen = false;      // picked to be closed; never re-enters a list
    Clock::time_point since;  // when it entered its phase
    Hook listed;              // in shard.idle or shard.sending
};

using MemberList = intrusive::list<Connection, intrusive::member_hook<Connection, Hook, &Connection::member>>;
using PhaseList = intrusive::list<Connection, intrusive::member_hook<Connection, Hook, &Connection::listed>>;

// The connections of one I/O thread.
struct Shard {
    explicit Shard(asio::any_io_executor executor) : executor(std::move(executor)) {}

    const asio::any_io_executor executor;  // run by one thread alone
    std::atomic<std::size_t> connections{0};

    // The idle keep-alive connections, and those sending a head or a body or yet to send
    // (fresh), each list oldest first, under `mutex`: taken by this shard's thread at each
    // change of phase and by the accept loop when it chooses a connection to close, so never
    // contended per request.
    std::mutex mutex;
    PhaseList idle, sending;
    PhaseList* list_of(Phase phase) {
        switch (phase) {
            case Phase::idle: return &idle;
            case Phase::fresh:
            case Phase::head:
            case Phase::body: return &sending;
            case Phase::busy: return nullptr;
        }
        return nullptr;
    }

    // On this shard's thread only: the connections being served, and the sweep that ends
    // their waits at their deadlines (one timer for the thread, armed for the earliest
    // deadline and not moved while a new one falls later).
    MemberList members;
    bool sweeping = false;                                  // a sweep task exists
    asio::steady_timer* sweep_timer = nullptr;              // its timer, once it runs
    Clock::time_point sweep_at = Clock::time_point::max();  // when it looks next
};

// The least rate at which a client must send in `phase` (bytes a second; 0: none).
std::size_t min_rate(const ServerLimits& limits, Phase phase) {
    return phase == Phase::head ? limits.min_head_rate : phase == Phase::body ? limits.min_body_rate : 0;
}

// How long the least rate of `phase` lets `bytes` last.
Clock::duration credit(const ServerLimits& limits, Phase phase, std::uint64_t bytes) {
    const auto rate = min_rate(limits, phase);
    if (rate == 0) return Clock::duration::max() / 2;
    const auto seconds = std::min(static_cast<double>(bytes) / static_cast<double>(rate), 1e9);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Every open connection of the server: the count against the bound, the choice of the one
// to close at the bound (idle ones first, then those furthest behind the least rate,
// across all threads; none within its start grace), and the deadline sweep of each thread.
class Registry : public std::enable_shared_from_this<Registry> {
public:
    Registry(const ServerLimits& limits, std::chrono::milliseconds slack,
             const std::vector<asio::any_io_executor>& workers)
        : limits_(limits), bound_(connection_bound(limits)), slack_(slack) {
        for (const auto& executor : workers) shards_.push_back(std::make_unique<Shard>(executor));
    }

    const ServerLimits& limits() const { return limits_; }

    // The shard for the next connection: the one with the fewest, in turn among equals.
    Shard& next_shard() {
        const auto n = shards_.size();
        std::size_t best = (last_ + 1) % n;
        for (std::size_t i = 1; i < n; ++i) {
            const auto k = (last_ + 1 + i) % n;
            if (shards_[k]->connections.load(std::memory_order_relaxed) <
                shards_[best]->connections.load(std::memory_order_relaxed)) {
                best = k;
            }
        }
        last_ = best;
        return *shards_[best];
    }

    // Counts a new connection, fresh from its acceptance (its thread may start on it only
    // after more have been accepted), and, over the bound, closes those that hold least
    // until the count is back at the bound or only connections within their grace are left.
    void add(Connection& c) {
        enter(c, Phase::fresh);
        open_.fetch_add(1);
        while (open_.load() > bound_) {
            auto victim = choose();
            if (!victim) break;
            close(std::move(victim));
        }
    }
    void remove(Connection& c) {
        std::lock_guard lock(c.shard.mutex);
        if (!c.chosen) open_.fetch_sub(1);
        unlist_locked(c);
    }
    // Moves `c` to `phase`, with `received` bytes of it already in; false when it was
    // chosen to be closed meanwhile, and must stop. Entering the phase it is in keeps its
    // place and its count.
    bool enter(Connection& c, Phase phase, std::uint64_t received = 0) {
        std::lock_guard lock(c.shard.mutex);
        if (c.chosen) {
            // Chosen while its first bytes were on their way in (read, so no longer seen
            // waiting, but not yet counted): it has spoken after all. It stays, counted
            // again, and its closing, still to run on this thread, is called off.
            if (phase != Phase::head || received == 0) return false;
            c.chosen = false;
            open_.fetch_add(1);
        }
        if (c.phase == phase && c.listed.is_linked()) return true;
        // A new connection's first head is due from its acceptance: one that took long to
        // begin has sent less for its time.
        const bool first_head = c.phase == Phase::fresh && phase == Phase::head;
        unlist_locked(c);
        c.phase = phase;
        c.received.store(received, std::memory_order_relaxed);
        if (auto* list = c.shard.list_of(phase)) {
            if (!first_head) c.since = Clock::now();
            list->push_back(c);
        }
        return true;
    }
    // Out of descriptors: closes one connection that holds least, when there is one;
    // else tells how long until the first connection's start grace ends (at most `most`).
    std::optional<std::chrono::milliseconds> make_room(std::chrono::milliseconds most) {
        if (auto victim = choose()) {
            close(std::move(victim));
            return std::nullopt;
        }
        auto first = Clock::time_point::max();
        for (auto& shard : shards_) {
            std::lock_guard lock(shard->mutex);
            for (auto* list : {&shard->idle, &shard->sending})
                for (auto& c : *list) first = std::min(first, c.accepted + limits_.start_grace);
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(first - std::min(first, Clock::now()));
        return std::clamp(wait, std::chrono::milliseconds(1), most);
    }

    // `at` is the deadline of a wait that starts on `shard`'s thread: the sweep makes sure
    // to look by then (give or take the slack). On that thread.
    void watch(Shard& shard, Clock::time_point at) {
        if (!shard.sweeping) {
            shard.sweeping = true;
            asio::co_spawn(shard.executor, sweep(shared_from_this(), shard), asio::detached);
        } else if (at + slack_ < shard.sweep_at && shard.sweep_timer != nullptr) {
            // Earlier than the sweep waits for: it looks again now and waits for this one.
            shard.sweep_timer->cancel();
        }
    }
    // `c`'s service has ended; with no connection left on its thread the sweep ends, so
    // that nothing holds the thread's I/O context. On that thread.
    void leave(Connection& c) {
        auto& shard = c.shard;
        if (c.member.is_linked()) shard.members.erase(shard.members.iterator_to(c));
        if (shard.members.empty() && shard.sweep_timer != nullptr) shard.sweep_timer->cancel();
    }

private:
    void unlist_locked(Connection& c) {
        if (c.listed.is_linked()) c.shard.list_of(c.phase)->erase(c.shard.list_of(c.phase)->iterator_to(c));
        c.phase = Phase::busy;
    }
    // With every shard's lock, among the connections accepted longer ago than the start
    // grace: the keep-alive connection idle the longest with nothing waiting to be read,
    // else the one that has sent least for its time: a fresh one that has sent nothing
    // since it was accepted, or one sending a head or a body, whichever is furthest behind
    // (the earliest time by which its bytes would have been due at the least rate); no
    // longer counted from here on.
    std::shared_ptr<Connection> choose() {
        std::vector<std::unique_lock<std::mutex>> locks;
        locks.reserve(shards_.size());
        for (auto& shard : shards_) locks.emplace_back(shard->mutex);
        const auto now = Clock::now();
        const auto within_grace = [&](Connection& c) {
            if (now - c.accepted >= limits_.start_grace) return false;
            // Accepted late (it waited in the listening queue): its grace runs from its connecting.
            c.accepted = std::min(c.accepted, now - connected_for(c));
            return now - c.accepted < limits_.start_grace;
        };
        for (;;) {
            Connection* victim = nullptr;
            for (auto& shard : shards_) {
                for (auto& c : shard->idle) {
                    if (victim != nullptr && victim->since <= c.since) break;  // oldest first
                    // Bytes waiting: its head has begun, and it is about to be read.
                    if (within_grace(c) || has_input(c)) continue;
                    victim = &c;
                    break;
                }
            }
            if (victim == nullptr) {
                auto latest_due = Clock::time_point::max();
                for (auto& shard : shards_) {
                    for (auto& c : shard->sending) {
                        if (within_grace(c)) continue;
                        const auto due = c.phase == Phase::fresh
                                             ? c.since
                                             : c.since + std::min(credit(limits_, c.phase,
                                                                         c.received.load(std::memory_order_relaxed)),
                                                                  Clock::time_point::max() - c.since);
                        // A fresh one whose bytes wait to be read has begun its head.
                        if (c.phase == Phase::fresh && (victim == nullptr || due < latest_due) && has_input(c))
                            continue;
                        if (victim == nullptr || due < latest_due) {
                            victim = &c;
                            latest_due = due;
                        }
                    }
                }
            }
            if (victim == nullptr) return nullptr;
            unlist_locked(*victim);
            // No longer counted: its closing is under way.
            victim->chosen = true;
            open_.fetch_sub(1);
            // Null when the connection is being destroyed: it makes room by itself.
            if (auto owned = victim->weak_from_this().lock()) return owned;
        }
    }
    // How long ago the client's connection was set up, as far as the kernel tells: the time
    // since it last received data, which for a connection that has sent nothing is the
    // time since the handshake ended. Zero when it cannot tell.
    static Clock::duration connected_for(Connection& c) {
        tcp_info info{};
        socklen_t size = sizeof info;
        if (::getsockopt(c.socket().native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
            size < offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv) {
            return Clock::duration::zero();
        }
        return std::chrono::milliseconds(info.tcpi_last_data_recv);
    }
    // Whether bytes from the client wait to be read. Its socket stays open while it is listed.
    static bool has_input(Connection& c) {
        int waiting = 0;
        return ::ioctl(c.socket().native_handle(), FIONREAD, &waiting) == 0 && waiting > 0;
    }
    static void close(std::shared_ptr<Connection> victim) {
        auto executor = victim->shard.executor;
        asio::post(executor, [victim = std::move(victim)] {
            bool still_chosen = false;
            {
                std::lock_guard lock(victim->shard.mutex);
                still_chosen = victim->chosen;
            }
            if (still_chosen) victim->evict();
        });
    }

    // Ends the waits of `shard`'s connections whose deadlines have passed, for as long as
    // any connection there has a deadline.
    static asio::awaitable<void> sweep(std::shared_ptr<Registry> self, Shard& shard) {
        asio::steady_timer timer(shard.executor);
        struct Ended {
            Shard& shard;
            ~Ended() {
                shard.sweeping = false;
                shard.sweep_timer = nullptr;
                shard.sweep_at = Clock::time_point::max();
            }
        } ended{shard};
        shard.sweep_timer = &timer;
        for (;;) {
            const auto now = Clock::now();
            auto next = Clock::time_point::max();
            for (auto& c : shard.members) {
                if (c.deadline_at <= now) {
                    c.expire();
                } else {
                    next = std::min(next, c.deadline_at);
                }
            }
            if (next == Clock::time_point::max()) co_return;
            shard.sweep_at = next + self->slack_;
            timer.expires_at(shard.sweep_at);
            co_await timer.async_wait(use_tuple);
        }
    }

    const ServerLimits limits_;
    const std::size_t bound_;
    // How late a deadline may end its wait: the sweep gathers deadlines this close together.
    const std::chrono::milliseconds slack_;
    std::vector<std::unique_ptr<Shard>> shards_;
    std::size_t last_ = 0;              // the accept loop's last choice
    std::atomic<std::size_t> open_{0};  // open and not chosen to be closed
};

Connection::Connection(tcp::socket socket, std::shared_ptr<Registry> registry, Shard& shard)
    : stream(std::move(socket)), registry(std::move(registry)), shard(shard) {
    shard.connections.fetch_add(1, std::memory_order_relaxed);
}

Connection::~Connection() {
    if (member.is_linked()) shard.members.erase(shard.members.iterator_to(*this));
    registry->remove(*this);
    shard.connections.fetch_sub(1, std::memory_order_relaxed);
}

void Connection::deadline_until(Clock::time_point at) {
    expired = false;
    too_slow = false;
    deadline_at = at;
    registry->watch(shard, deadline_at);
}

// A sixteenth of the shortest wait, within 1 ms and 1 s: deadlines end their waits that
// much late at most.
std::chrono::milliseconds sweep_slack(const ServerLimits& limits) {
    const auto shortest = std::min({limits.idle, limits.head, limits.body, limits.write});
    return std::clamp(shortest / 16, std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
}

// ---------------------------------------------------------------- serving a connection

// Writes the whole of `bytes` (one or more buffers, in one system call where they fit)
// under the write deadline; the error, or success.
template <class Buffers>
asio::awaitable<error_code> write_all(Connection& c, const ServerLimits& limits, const Buffers& bytes) {
    c.deadline(limits.write);
    auto [ec, n] = co_await asio::async_write(c.socket(), bytes, use_tuple);
    c.no_deadline();
    co_return ec;
}

// Writes `response` to a request of `method`: `head` (response_head's) and the body in one
// write; HEAD gets the head only. The write's error, or success.
asio::awaitable<error_code> write_response(Connection& c, const ServerLimits& limits, const std::string& head,
                                           const Response& response, Method method) {
    const std::array<asio::const_buffer, 2> message{asio::buffer(head), method == Method::head
                                                                            ? asio::const_buffer()
                                                                            : asio::buffer(response.body)};
    auto writing = write_all(c, limits, message);
    co_return co_await std::move(writing);
}

// "100 Continue" to a client that waits for it before sending its body.
asio::awaitable<error_code> write_continue(Connection& c, const ServerLimits& limits, unsigned version) {
    const std::string line =
        "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10) + " 100 Continue\r\n\r\n";
    const auto bytes = asio::buffer(line);
    auto writing = write_all(c, limits, bytes);
    co_return co_await std::move(writing);
}

// A refusal that the server gives itself before any route is involved; the connection closes after it.
asio::awaitable<void> refuse(Connection& c, const ServerLimits& limits, unsigned status, std::string text) {
    const auto response = Response::text(status, std::move(text));
    const auto head = response_head(response, 11, false);
    auto writing = write_response(c, limits, head, response, Method::get);
    co_await std::move(writing);
}

// After answering without reading the whole request, read and drop what the client is
// still sending, for a short while, so that closing does not reset the connection under
// the answer before the client has read it.
asio::awaitable<void> drain_input(Connection& c, const ServerLimits& limits) {
    std::array<char, 16384> sink;
    std::size_t total = 0;
    c.deadline(limits.drain);
    while (total < limits.drain_bytes) {
        auto [ec, n] = co_await c.socket().async_read_some(asio::buffer(sink), use_tuple);
        if (ec) break;
        total += n;
    }
    c.no_deadline();
}

// The client has gone, or the connection was closed under us: nothing to answer.
bool client_gone(const error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor;
}

// How a request's transfer is framed: a Transfer-Encoding that does not end in chunked
// leaves the body's end unknown, and such a request is refused rather than its body
// taken for the next request.
using Parser = http::request_parser<http::string_body>;
bool framing_is_sound(const Parser& parser) {
    const auto& head = parser.get();
    return head.find(http::field::transfer_encoding) == head.end() || parser.chunked();
}

std::chrono::milliseconds body_deadline(const ServerLimits& limits, std::uint64_t most_bytes) {
    const auto rate = std::max<std::size_t>(limits.body_rate, 1);
    const auto seconds = std::min<std::uint64_t>(most_bytes / rate, 24 * 3600);
    return limits.body + std::chrono::seconds(seconds);
}

// The deadline of sending a head or a body: the phase's own end or, once the rate grace
// has passed from `start`, earlier: the moment by which the least rate wants more bytes
// than have come.
struct Pace {
    Phase phase;
    Clock::time_point start;
    Clock::time_point end;

    // Sets `c`'s deadline for `received` bytes of the phase in.
    void apply(Connection& c, const ServerLimits& limits, std::uint64_t received) const {
        const auto allowed = credit(limits, phase, received) + limits.rate_grace;
        const bool slow = allowed < end - start;
        const auto due = slow ? start + allowed : end;
        // Later than before, as it is after each read: no need to wake the sweep.
        if (due >= c.deadline_at && c.deadline_at != Clock::time_point::max()) {
            c.deadline_at = due;
        } else {
            c.deadline_until(due);
        }
        c.too_slow = slow;
    }
};

// Reads from the client into `buffer` and gives `parser` what came, until `done(parser)`,
// under `pace`; counts the bytes for the choice at the bound. The read or parse error, or none.
template <class Done>
asio::awaitable<error_code> read_paced(Connection& c, const ServerLimits& limits, beast::flat_buffer& buffer,
                                       Parser& parser, const Pace& pace, Done done) {
    // No deadline while what has come is enough: a head that came whole in its first read
    // costs no change of the thread's timer.
    bool paced = false;
    error_code ec;
    while (!done(parser)) {
        if (buffer.size() > 0) {
            const auto used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (ec == http::error::need_more) {
                ec = {};
            } else if (ec) {
                break;
            } else if (used > 0) {
                continue;
            }
        }
        if (!paced) {
            pace.apply(c, limits, c.received.load(std::memory_order_relaxed));
            paced = true;
        }
        const auto room = std::clamp<std::size_t>(buffer.capacity() - buffer.size(), 512, 65536);
        auto [read_error, n] = co_await c.socket().async_read_some(buffer.prepare(room), use_tuple);
        buffer.commit(n);
        if (read_error == asio::error::eof) {
            if (parser.got_some()) {
                parser.put_eof(ec);
            } else {
                ec = http::error::end_of_stream;
            }
            break;
        }
        if (read_error) {
            ec = read_error;
            break;
        }
        const auto received = c.received.fetch_add(n, std::memory_order_relaxed) + n;
        pace.apply(c, limits, received);
    }
    if (paced) c.no_deadline();
    co_return ec;
}

// A request whose connection ends after its head without the route's whole answer: one
// line at error with its method, its path and why.
void log_dropped(std::string_view method, std::string_view path, std::string_view cause) {
    log.error("Соединение закрыто без ответа на {} {}: {}", method, path, cause);
}

constexpr std::string_view evicted_cause = "закрыто, чтобы освободить место новому клиенту (предел подключений)";

// Why the wait for a body ran out.
std::string body_timeout_cause(const Connection& c, const ServerLimits& limits) {
    if (c.too_slow) return fmt::format("клиент передавал тело медленнее {} байт/с, ответ 408", limits.min_body_rate);
    return "тело запроса не пришло в отведённое время, ответ 408";
}

// Why writing an answer failed.
std::string write_drop_cause(const Connection& c, const ServerLimits& limits, const error_code& ec) {
    if (c.expired)
        return fmt::format("клиент не принял ответ за {} с", std::chrono::duration<double>(limits.write).count());
    return "клиент закрыл соединение, не приняв ответ (" + ec.message() + ")";
}

// The first `limit` bytes of a body announced as longer (after a 100 Continue when the
// client waits for one), for a route that reads what fits; false when the client is gone.
asio::awaitable<bool> read_body_prefix(Connection& c, const ServerLimits& limits, beast::flat_buffer& buffer,
                                       Request& request, std::size_t limit) {
    const auto expect = request.header("Expect");
    if (expect && iequals(*expect, "100-continue")) {
        if (auto ec = co_await write_continue(c, limits, request.version)) {
            log_dropped(request.method_text, request.path, write_drop_cause(c, limits, ec));
            co_return false;
        }
    }
    std::string body;
    body.reserve(limit);
    const auto buffered = std::min(buffer.size(), limit);
    body.append(static_cast<const char*>(buffer.data().data()), buffered);
    buffer.consume(buffered);
    std::array<char, 65536> chunk;
    const auto now = Clock::now();
    const Pace pace{Phase::body, now, now + body_deadline(limits, limit)};
    if (!c.registry->enter(c, Phase::body, buffered)) {
        log_dropped(request.method_text, request.path, evicted_cause);
        co_return false;
    }
    pace.apply(c, limits, buffered);
    while (body.size() < limit) {
        const auto want = std::min(chunk.size(), limit - body.size());
        auto [ec, n] = co_await c.socket().async_read_some(asio::buffer(chunk.data(), want), use_tuple);
        body.append(chunk.data(), n);
        if (ec) break;  // the handler judges what arrived
        pace.apply(c, limits, c.received.fetch_add(n, std::memory_order_relaxed) + n);
    }
    c.no_deadline();
    if (c.evicted || !c.registry->enter(c, Phase::busy)) {
        log_dropped(request.method_text, request.path, evicted_cause);
        co_return false;
    }
    request.body = std::move(body);
    co_return true;
}

// ---------------------------------------------------------------- streamed answers
//
// A response with a BodyStream is sent while its body is made: the head with
// "Transfer-Encoding: chunked" and no length, then `body` and each part of the stream as a
// chunk of its own, then the last chunk. To an HTTP/1.0 client, which knows no chunks, the
// parts go out as they are and the body ends with the connection. A part that fails after
// the head has gone is logged at error with the request, and the connection is closed
// without the last chunk: the client sees an incomplete answer, never a shorter one taken
// as whole. HEAD gets the head alone.

// The head of a streamed response; throws, like response_head, before anything is written.
http::response<http::empty_body> stream_head(const Response& response, unsigned version, bool keep_alive) {
    http::response<http::empty_body> head;
    head.version(version);
    head.result(response.status);
    if (!response.content_type.empty()) head.set(http::field::content_type, response.content_type);
    for (const auto& [name, value] : response.headers) head.insert(name, value);
    head.keep_alive(keep_alive && version >= 11);
    if (version >= 11) head.chunked(true);
    return head;
}

// One part of a streamed body, as a chunk when `chunked`; the write's error, or none.
asio::awaitable<error_code> write_part(Connection& c, const ServerLimits& limits, bool chunked,
                                       const std::string& part) {
    c.deadline(limits.write);
    error_code ec;
    if (chunked) {
        std::tie(ec, std::ignore) =
            co_await asio::async_write(c.stream, http::make_chunk(asio::buffer(part)), use_tuple);
    } else {
        std::tie(ec, std::ignore) = co_await asio::async_write(c.stream, asio::buffer(part), use_tuple);
    }
    c.no_deadline();
    co_return ec;
}

// Writes `head` and the body of `response`; true when the answer went out whole. A write
// that fails is logged with the request, as the failure of a part is.
asio::awaitable<bool> write_streamed(Connection& c, const ServerLimits& limits, http::response<http::empty_body>& head,
                                     Response response, const Request& request) {
    const auto started = std::chrono::steady_clock::now();
    const bool chunked = head.chunked();
    const auto failed = [&](const error_code& ec) {
        log_dropped(request.method_text, request.path, write_drop_cause(c, limits, ec));
        return false;
    };
    {
        http::response_serializer<http::empty_body> serializer(head);
        c.deadline(limits.write);
        auto [ec, n] = co_await http::async_write_header(c.stream, serializer, use_tuple);
        c.no_deadline();
        if (ec) co_return failed(ec);
    }
    if (request.method == Method::head) co_return true;
    std::uint64_t sent = 0;
    std::optional<std::string> part = std::move(response.body);
    // The waits for the next part have no deadline here: they are the database's.
    for (;;) {
        if (!part->empty()) {
            sent += part->size();
            if (auto ec = co_await write_part(c, limits, chunked, *part)) co_return failed(ec);
        }
        part.reset();  // not kept while the next one is made
        try {
            part = co_await response.stream();
        } catch (const std::exception& e) {
            log.error("Сбой передачи ответа {} {} после отправки {} байт: {}", request.method_text,
                      redact_target(request.target), sent, e.what());
            co_return false;
        }
        if (!part) break;
    }
    if (chunked) {
        c.deadline(limits.write);
        auto [ec, n] = co_await asio::async_write(c.stream, http::make_chunk_last(), use_tuple);
        c.no_deadline();
        if (ec) co_return failed(ec);
    }
    trace_log.debug("тело ответа отправлено method={} uri={} bytes={} duration={:.3} ms", request.method_text,
                    redact_target(request.target), sent,
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    co_return true;
}

struct Outcome {
    bool keep_alive = false;
    bool unread_input = false;
    bool handed_over = false;  // an upgrade handler took the connection
};

// One request on `c`, from its first bytes (in `buffer`) to its answer.
asio::awaitable<Outcome> serve_request(Connection& c, beast::flat_buffer& buffer, const Router& router,
                                       const ServerLimits& limits) {
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.head_bytes, UINT32_MAX)));
    // The path's own limit is set once the header names the path.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    {
        // The head's time runs from its first byte, which is in.
        const auto now = Clock::now();
        const Pace pace{Phase::head, now, now + limits.head};
        auto ec =
            co_await read_paced(c, limits, buffer, parser, pace, [&](const Parser& p) { return p.is_header_done(); });
        if (c.evicted || client_gone(ec)) co_return Outcome{};
        if (ec == asio::error::operation_aborted && c.expired) {
            co_await refuse(c, limits, 408, "Request Timeout");
            co_return Outcome{.unread_input = true};
        }
        if (ec == http::error::header_limit) {
            co_await refuse(c, limits, 431, "Request Header Fields Too Large");
            co_return Outcome{.unread_input = true};
        }
        if (ec || !framing_is_sound(parser)) {
            log.debug("Запрос отклонён: {}", ec ? ec.message() : std::string("тело без известной длины"));
            co_await refuse(c, limits, 400, "Bad Request");
            co_return Outcome{.unread_input = true};
        }
    }

    // Known once the head is read: a failure from here on names the request.
    const auto& head = parser.get();
    const std::string method(head.method_string()), target(head.target());
    const std::string path = target.substr(0, target.find('?'));
    if (!c.registry->enter(c, Phase::busy)) {
        log_dropped(method, path, evicted_cause);
        co_return Outcome{};
    }
    bool answered = false;
    try {
        Request request = to_request(head);
        // The route is found once, for the body limit, the token and the handler.
        auto route = router.match(request.path);
        const auto options = Router::options_for(route);
        parser.body_limit(options.body_limit);
        const auto content_length = parser.content_length();
        // A protected route without a valid token is answered 401 from the head alone: its
        // body is neither asked for (no 100 Continue) nor read.
        const bool refused_unread = !router.admit(request, route) && !parser.is_done();
        if (refused_unread) {
            // Nothing to read: the router answers 401 below and the connection closes after it.
        } else if (content_length && *content_length > options.body_limit) {
            request.body_too_large = true;
            if (options.oversize_to_handler) {
                // This route reports where the limit fell: it gets the bytes up to it.
                if (!co_await read_body_prefix(c, limits, buffer, request, options.body_limit)) co_return Outcome{};
            }
        } else if (!parser.is_done()) {
            const auto expect = request.header("Expect");
            if (expect && iequals(*expect, "100-continue")) {
                if (auto ec = co_await write_continue(c, limits, request.version)) {
                    log_dropped(method, path, write_drop_cause(c, limits, ec));
                    co_return Outcome{};
                }
            }
            const auto now = Clock::now();
            const Pace pace{Phase::body, now, now + body_deadline(limits, content_length.value_or(options.body_limit))};
            if (!c.registry->enter(c, Phase::body, buffer.size())) {
                log_dropped(method, path, evicted_cause);
                co_return Outcome{};
            }
            parser.eager(true);
            auto ec = co_await read_paced(c, limits, buffer, parser, pace, [](const Parser& p) { return p.is_done(); });
            if (c.evicted || !c.registry->enter(c, Phase::busy)) {
                log_dropped(method, path, evicted_cause);
                co_return Outcome{};
            }
            if (ec == http::error::body_limit) {
                request.body_too_large = true;
                if (options.oversize_to_handler) request.body = std::move(parser.get().body());
            } else if (ec == asio::error::operation_aborted && c.expired) {
                log_dropped(method, path, body_timeout_cause(c, limits));
                answered = true;
                co_await refuse(c, limits, 408, "Request Timeout");
                co_return Outcome{.unread_input = true};
            } else if (client_gone(ec) || ec == http::error::partial_message) {
                log_dropped(method, path, "клиент закрыл соединение, не передав тело целиком");
                co_return Outcome{};
            } else if (ec) {
                // A malformed chunked body, most often.
                answered = true;
                co_await refuse(c, limits, 400, "Bad Request");
                co_return Outcome{.unread_input = true};
            } else {
                request.body = std::move(parser.get().body());
            }
        } else {
            request.body = std::move(parser.get().body());
        }
        // An unread body leaves the connection out of step: it closes after this answer.
        const bool keep_alive = parser.keep_alive() && !request.body_too_large && !refused_unread;

        auto handling = router.handle(request, std::move(route));
        Response response = co_await std::move(handling);
        if (response.upgrade) {
            answered = true;
            Upgrade upgrade{c.stream, parser.get(), buffer};
            co_await response.upgrade(upgrade);
            co_return Outcome{.handed_over = true};
        }
        if (response.stream) {
            auto head = stream_head(response, request.version, keep_alive);
            answered = true;
            const bool whole = co_await write_streamed(c, limits, head, std::move(response), request);
            co_return Outcome{.keep_alive = head.keep_alive() && whole,
                              .unread_input = request.body_too_large || refused_unread};
        }
        // Formed before anything is written: a response that cannot be sent is answered 500.
        const auto response_head_text = response_head(response, request.version, keep_alive);
        answered = true;
        auto written = write_response(c, limits, response_head_text, response, request.method);
        const auto ec = co_await std::move(written);
        if (ec) log_dropped(method, path, write_drop_cause(c, limits, ec));
        co_return Outcome{.keep_alive = keep_alive && !ec, .unread_input = request.body_too_large || refused_unread};
    } catch (const std::exception& e) {
        log.error("Сбой обработки запроса {} {}: {}", method, redact_target(target), e.what());
    }
    // Outside the catch block: awaiting is not allowed there.
    if (!answered && !c.evicted) co_await refuse(c, limits, 500, "Внутренняя ошибка сервера");
    co_return Outcome{};
}

asio::awaitable<void> serve_connection(Connection& c, const Router& router, const ServerLimits& limits) {
    beast::flat_buffer buffer;
    Outcome last;
    bool served = false;  // a request has been: waiting for the next is idle keep-alive
    for (;;) {
        // Waiting for the first bytes of the next request: read at once, so that a client
        // that sends its request as it connects costs one read. The choice at the bound
        // sees bytes that the thread has yet to read in the socket, and the count of those
        // it has read once the connection is listed as sending its head.
        if (buffer.size() == 0) {
            if (!c.registry->enter(c, served ? Phase::idle : Phase::fresh)) co_return;
            c.deadline(limits.idle);
            auto [ec, n] = co_await c.socket().async_read_some(buffer.prepare(4096), use_tuple);
            c.no_deadline();
            if (ec) break;
            buffer.commit(n);
            if (!c.registry->enter(c, Phase::head, n)) co_return;
        } else if (!c.registry->enter(c, Phase::head, buffer.size())) {
            co_return;
        }
        last = co_await serve_request(c, buffer, router, limits);
        served = true;
        if (!last.keep_alive || c.evicted) break;
    }
    if (c.evicted || last.handed_over) co_return;
    c.registry->enter(c, Phase::busy);
    error_code ignored;
    c.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (last.unread_input) co_await drain_input(c, limits);
}

asio::awaitable<void> run_connection(std::shared_ptr<Connection> c, std::shared_ptr<const Router> router,
                                     std::shared_ptr<const ServerLimits> limits) {
    c->shard.members.push_back(*c);
    std::exception_ptr failure;
    try {
        co_await serve_connection(*c, *router, *limits);
    } catch (...) {
        failure = std::current_exception();
    }
    c->registry->leave(*c);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

// ---------------------------------------------------------------- the front's threads

struct IoThreads::Thread {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    std::thread thread;
};

IoThreads::IoThreads(std::size_t count) {
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) threads_.push_back(std::make_unique<Thread>());
    for (auto& t : threads_) t->thread = std::thread([&context = t->context] { context.run(); });
}

IoThreads::~IoThreads() {
    for (auto& t : threads_) t->context.stop();
    for (auto& t : threads_) t->thread.join();
}

std::size_t IoThreads::size() const { return threads_.size(); }

asio::io_context& IoThreads::context(std::size_t index) { return threads_.at(index)->context; }

std::vector<asio::any_io_executor> IoThreads::executors() {
    std::vector<asio::any_io_executor> out;
    for (auto& t : threads_) out.emplace_back(t->context.get_executor());
    return out;
}

bool IoThreads::finish(std::chrono::milliseconds grace) {
    for (auto& t : threads_) t->work.reset();
    const auto end = Clock::now() + grace;
    for (auto& t : threads_) {
        while (!t->context.stopped()) {
            if (Clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return true;
}

// ---------------------------------------------------------------- accepting

bool is_transient_accept_error(const error_code& error, bool* pause) {
    bool resources = false, transient = false;
    if (error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
        error == asio::error::no_memory || error.value() == ENFILE) {
        resources = transient = true;
    } else if (error == asio::error::connection_aborted || error == asio::error::connection_reset ||
               error == asio::error::interrupted || error == asio::error::try_again || error.value() == EPROTO ||
               error.value() == EPERM) {
        transient = true;
    }
    if (pause != nullptr) *pause = resources;
    return transient && error.category() == boost::system::system_category();
}

asio::awaitable<tcp::acceptor> bind_listener(std::string host, std::uint16_t port) {
    const auto executor = co_await asio::this_coro::executor;
    std::vector<tcp::endpoint> endpoints;
    error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec && host.size() > 2 && host.front() == '[' && host.back() == ']') {
        // "[::1]" with its port is an IPv6 socket address written out; the brackets hold only IPv6.
        address = asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
    }
    if (!ec) {
        endpoints.emplace_back(address, port);
    } else {
        tcp::resolver resolver(executor);
        auto [resolve_error, results] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
        if (resolve_error) throw zav::Error(resolve_error.message());
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
        if (endpoints.empty()) throw zav::Error("could not resolve to any address");
    }
    error_code last;
    for (const auto& endpoint : endpoints) {
        tcp::acceptor acceptor(executor);
        acceptor.open(endpoint.protocol(), last);
        if (last) continue;
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        acceptor.bind(endpoint, last);
        if (last) continue;
        acceptor.listen(asio::socket_base::max_listen_connections, last);
        if (last) continue;
        co_return acceptor;
    }
    throw zav::Error(last.message());
}

std::size_t connection_bound(const ServerLimits& limits) {
    if (limits.max_connections != 0) return limits.max_connections;
    rlimit descriptors{};
    if (getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY) return 16384;
    return std::max<std::size_t>(static_cast<std::size_t>(descriptors.rlim_cur) / 4 * 3, 8);
}

asio::awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                            std::vector<asio::any_io_executor> workers, ServerLimits limits) {
    if (workers.empty()) throw zav::Error("HTTP-сервер: нет потоков ввода-вывода");
    auto shared_limits = std::make_shared<const ServerLimits>(limits);
    // Held by the connections too, which may outlive this loop.
    auto registry = std::make_shared<Registry>(limits, sweep_slack(limits), workers);
    for (;;) {
        // The new connection's socket belongs to the thread that will serve it.
        auto& shard = registry->next_shard();
        auto [ec, socket] = co_await acceptor.async_accept(shard.executor, use_tuple);
        if (ec) {
            bool pause = false;
            if (!is_transient_accept_error(ec, &pause)) throw zav::Error(ec.message());
            log.error("Ошибка приёма подключения: {}", ec.message());
            // Out of descriptors or memory: close a connection that holds least, or when
            // none may be closed yet, give finishing connections a moment, or wait until
            // the first start grace ends.
            if (pause) {
                if (const auto wait = registry->make_room(std::chrono::milliseconds(100))) {
                    asio::steady_timer timer(acceptor.get_executor(), *wait);
                    co_await timer.async_wait(use_tuple);
                }
            }
            continue;
        }
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto connection = std::make_shared<Connection>(std::move(socket), registry, shard);
        registry->add(*connection);
        asio::co_spawn(shard.executor, run_connection(std::move(connection), router, shared_limits),
                       [](std::exception_ptr e) {
                           if (!e) return;
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& failure) {
                               log.error("Сбой обслуживания подключения: {}", failure.what());
                           }
                       });
    }
}

}  // namespace zav::api
