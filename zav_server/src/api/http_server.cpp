#include "api/http_server.hpp"

#include "api/router.hpp"
#include "api/upgrade.hpp"
#include "error/error.hpp"
#include "log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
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
constexpr std::size_t header_limit = 16 * 1024;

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
    for (const auto& field : header) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return r;
}

// The message of `response`; throws when the HTTP library cannot form it (a header
// name it cannot hold), before anything is written.
http::response<http::string_body> to_message(Response response, unsigned version, bool keep_alive) {
    http::response<http::string_body> res;
    res.version(version);
    res.result(response.status);
    if (!response.content_type.empty()) res.set(http::field::content_type, response.content_type);
    for (const auto& [name, value] : response.headers) res.insert(name, value);
    res.keep_alive(keep_alive);
    res.body() = std::move(response.body);
    res.prepare_payload();
    return res;
}

// Writes `res` for a request of `method`; HEAD gets the header only.
asio::awaitable<error_code> write_message(beast::tcp_stream& stream, http::response<http::string_body>& res,
                                          Method method) {
    http::response_serializer<http::string_body> serializer(res);
    if (method == Method::head) {
        auto [ec, n] = co_await http::async_write_header(stream, serializer, use_tuple);
        co_return ec;
    }
    auto [ec, n] = co_await http::async_write(stream, serializer, use_tuple);
    co_return ec;
}

// ---------------------------------------------------------------- connections

// What an open connection is doing, for choosing one to close at the bound.
enum class Phase { idle, head, busy };

class Registry;

// One client connection: its stream, the deadline of the current wait, its place in the registry.
struct Connection : std::enable_shared_from_this<Connection> {
    Connection(tcp::socket socket, std::shared_ptr<Registry> registry)
        : stream(std::move(socket)), timer(stream.get_executor()), registry(std::move(registry)) {}
    ~Connection();

    // Ends the current wait after `duration`: the pending operation fails with
    // operation_aborted and `expired` tells why. On the connection's strand.
    void deadline(std::chrono::milliseconds duration) {
        expired = false;
        const auto generation = ++deadline_generation;
        timer.expires_after(duration);
        timer.async_wait([self = weak_from_this(), generation](error_code ec) {
            auto c = self.lock();
            if (ec || !c || c->deadline_generation != generation) return;
            c->expired = true;
            error_code ignored;
            c->stream.socket().cancel(ignored);
        });
    }
    // Ends the current deadline; `expired` keeps telling whether it had run out.
    void no_deadline() {
        ++deadline_generation;
        timer.cancel();
    }
    // Closed to make room for a new client. On the connection's strand.
    void evict() {
        evicted = true;
        no_deadline();
        error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.socket().close(ignored);
    }

    beast::tcp_stream stream;
    asio::steady_timer timer;
    std::uint64_t deadline_generation = 0;
    bool expired = false;
    bool evicted = false;

    // Kept by the registry under its mutex.
    const std::shared_ptr<Registry> registry;
    Phase phase = Phase::busy;
    bool chosen = false;  // picked to be closed; never re-enters a list
    std::list<Connection*>::iterator place;
};

// The open connections, with the idle and the head-reading ones in lists oldest first,
// so that the one to close at the bound is found at once. Shared by every connection's
// strand.
class Registry {
public:
    explicit Registry(std::size_t bound) : bound_(bound) {}

    // Counts a new connection and, over the bound, closes one that holds least.
    void add() {
        std::shared_ptr<Connection> victim;
        {
            std::lock_guard lock(mutex_);
            ++open_;
            if (open_ > bound_) victim = choose_locked();
        }
        if (victim) close(std::move(victim));
    }
    void remove(Connection& c) {
        std::lock_guard lock(mutex_);
        if (!c.chosen) --open_;
        unlist_locked(c);
    }
    // Moves `c` to `phase`; false when it was chosen to be closed meanwhile, and must stop.
    bool enter(Connection& c, Phase phase) {
        std::lock_guard lock(mutex_);
        if (c.chosen) return false;
        unlist_locked(c);
        c.phase = phase;
        if (auto* list = list_of(phase)) c.place = list->insert(list->end(), &c);
        return true;
    }
    // Out of descriptors: closes one connection that holds least, when there is one.
    bool make_room() {
        std::shared_ptr<Connection> victim;
        {
            std::lock_guard lock(mutex_);
            victim = choose_locked();
        }
        if (!victim) return false;
        close(std::move(victim));
        return true;
    }
private:
    std::list<Connection*>* list_of(Phase phase) {
        switch (phase) {
            case Phase::idle: return &idle_;
            case Phase::head: return &head_;
            case Phase::busy: return nullptr;
        }
        return nullptr;
    }
    void unlist_locked(Connection& c) {
        if (auto* list = list_of(c.phase)) list->erase(c.place);
        c.phase = Phase::busy;
    }
    std::shared_ptr<Connection> choose_locked() {
        for (auto* list : {&idle_, &head_}) {
            while (!list->empty()) {
                Connection* c = list->front();
                unlist_locked(*c);
                // No longer counted: its closing is under way.
                c->chosen = true;
                --open_;
                // Null when the connection is being destroyed: it makes room by itself.
                if (auto owned = c->weak_from_this().lock()) return owned;
            }
        }
        return nullptr;
    }
    static void close(std::shared_ptr<Connection> victim) {
        auto executor = victim->stream.get_executor();
        asio::post(executor, [victim = std::move(victim)] { victim->evict(); });
    }

    mutable std::mutex mutex_;
    const std::size_t bound_;
    std::size_t open_ = 0;  // open and not chosen to be closed
    std::list<Connection*> idle_, head_;
};

Connection::~Connection() { registry->remove(*this); }

// A refusal that the server gives itself before any route is involved; the connection closes after it.
asio::awaitable<void> refuse(Connection& c, const ServerLimits& limits, unsigned status, std::string text) {
    auto message = to_message(Response::text(status, std::move(text)), 11, false);
    c.deadline(limits.write);
    co_await write_message(c.stream, message, Method::get);
    c.no_deadline();
}

// After answering without reading the whole request, read and drop what the client is
// still sending, for a short while, so that closing does not reset the connection under
// the answer before the client has read it.
asio::awaitable<void> drain_input(Connection& c) {
    constexpr std::size_t most = 16 * 1024 * 1024;
    std::array<char, 16384> sink;
    std::size_t total = 0;
    c.deadline(std::chrono::seconds(2));
    while (total < most) {
        auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(sink), use_tuple);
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
bool framing_is_sound(const http::request_parser<http::string_body>& parser) {
    const auto& head = parser.get();
    return head.find(http::field::transfer_encoding) == head.end() || parser.chunked();
}

std::chrono::milliseconds body_deadline(const ServerLimits& limits, std::uint64_t most_bytes) {
    const auto rate = std::max<std::size_t>(limits.body_rate, 1);
    const auto seconds = std::min<std::uint64_t>(most_bytes / rate, 24 * 3600);
    return limits.body + std::chrono::seconds(seconds);
}

// The first `limit` bytes of a body announced as longer (after a 100 Continue when the
// client waits for one), for a route that reads what fits; false when the client is gone.
asio::awaitable<bool> read_body_prefix(Connection& c, const ServerLimits& limits, beast::flat_buffer& buffer,
                                       Request& request, std::size_t limit) {
    const auto expect = request.header("Expect");
    if (expect && iequals(*expect, "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, request.version};
        c.deadline(limits.write);
        auto [ec, n] = co_await http::async_write(c.stream, go_on, use_tuple);
        c.no_deadline();
        if (ec) co_return false;
    }
    std::string body;
    body.reserve(limit);
    const auto buffered = std::min(buffer.size(), limit);
    body.append(static_cast<const char*>(buffer.data().data()), buffered);
    buffer.consume(buffered);
    std::array<char, 65536> chunk;
    c.deadline(body_deadline(limits, limit));
    while (body.size() < limit) {
        const auto want = std::min(chunk.size(), limit - body.size());
        auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(chunk.data(), want), use_tuple);
        body.append(chunk.data(), n);
        if (ec) break;  // the handler judges what arrived
    }
    c.no_deadline();
    if (c.evicted) co_return false;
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

// The head of a streamed response; throws, like to_message, before anything is written.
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

// One part of a streamed body, as a chunk when `chunked`; false when the client is gone or stalled.
asio::awaitable<bool> write_part(Connection& c, const ServerLimits& limits, bool chunked, const std::string& part) {
    c.deadline(limits.write);
    error_code ec;
    if (chunked) {
        std::tie(ec, std::ignore) = co_await asio::async_write(c.stream, http::make_chunk(asio::buffer(part)), use_tuple);
    } else {
        std::tie(ec, std::ignore) = co_await asio::async_write(c.stream, asio::buffer(part), use_tuple);
    }
    c.no_deadline();
    co_return !ec;
}

// Writes `head` and the body of `response`; true when the answer went out whole.
asio::awaitable<bool> write_streamed(Connection& c, const ServerLimits& limits, http::response<http::empty_body>& head,
                                     Response response, const Request& request) {
    const auto started = std::chrono::steady_clock::now();
    const bool chunked = head.chunked();
    {
        http::response_serializer<http::empty_body> serializer(head);
        c.deadline(limits.write);
        auto [ec, n] = co_await http::async_write_header(c.stream, serializer, use_tuple);
        c.no_deadline();
        if (ec) co_return false;
    }
    if (request.method == Method::head) co_return true;
    std::uint64_t sent = 0;
    std::optional<std::string> part = std::move(response.body);
    // The waits for the next part have no deadline here: they are the database's.
    for (;;) {
        if (!part->empty()) {
            sent += part->size();
            if (!co_await write_part(c, limits, chunked, *part)) co_return false;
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
        if (ec) co_return false;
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

// One request on `c`, from its first byte to its answer.
asio::awaitable<Outcome> serve_request(Connection& c, beast::flat_buffer& buffer, const Router& router,
                                       const ServerLimits& limits) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(header_limit);
    // The path's own limit is set once the header names the path.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    {
        c.deadline(limits.head);
        auto [ec, n] = co_await http::async_read_header(c.stream, buffer, parser, use_tuple);
        c.no_deadline();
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
    if (!c.registry->enter(c, Phase::busy)) co_return Outcome{};

    // Known once the head is read: a failure from here on names the request.
    const auto& head = parser.get();
    const std::string method(head.method_string()), target(head.target());
    bool answered = false;
    try {
        Request request = to_request(head);
        const auto options = router.options_for(request.path);
        parser.body_limit(options.body_limit);
        const auto content_length = parser.content_length();
        // A protected route without a valid token is answered 401 from the head alone: its
        // body is neither asked for (no 100 Continue) nor read.
        const bool refused_unread = !router.admit(request) && !parser.is_done();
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
                http::response<http::empty_body> go_on{http::status::continue_, request.version};
                c.deadline(limits.write);
                auto [ec, n] = co_await http::async_write(c.stream, go_on, use_tuple);
                c.no_deadline();
                if (ec) co_return Outcome{};
            }
            c.deadline(body_deadline(limits, content_length.value_or(options.body_limit)));
            auto [ec, n] = co_await http::async_read(c.stream, buffer, parser, use_tuple);
            c.no_deadline();
            if (ec == http::error::body_limit) {
                request.body_too_large = true;
                if (options.oversize_to_handler) request.body = std::move(parser.get().body());
            } else if (c.evicted || client_gone(ec) || ec == http::error::partial_message) {
                co_return Outcome{};
            } else if (ec == asio::error::operation_aborted && c.expired) {
                answered = true;
                co_await refuse(c, limits, 408, "Request Timeout");
                co_return Outcome{.unread_input = true};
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

        Response response = co_await router.handle(request);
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
        auto message = to_message(std::move(response), request.version, keep_alive);
        answered = true;
        c.deadline(limits.write);
        const auto ec = co_await write_message(c.stream, message, request.method);
        c.no_deadline();
        co_return Outcome{.keep_alive = keep_alive && !ec, .unread_input = request.body_too_large || refused_unread};
    } catch (const std::exception& e) {
        log.error("Сбой обработки запроса {} {}: {}", method, redact_target(target), e.what());
    }
    // Outside the catch block: awaiting is not allowed there.
    if (!answered && !c.evicted) co_await refuse(c, limits, 500, "Внутренняя ошибка сервера");
    co_return Outcome{};
}

asio::awaitable<void> run_connection(std::shared_ptr<Connection> c, std::shared_ptr<const Router> router,
                                     std::shared_ptr<const ServerLimits> limits) {
    beast::flat_buffer buffer;
    Outcome last;
    for (;;) {
        // Waiting for the first byte of the next request.
        if (buffer.size() == 0) {
            if (!c->registry->enter(*c, Phase::idle)) co_return;
            c->deadline(limits->idle);
            auto [ec, n] = co_await c->stream.async_read_some(buffer.prepare(4096), use_tuple);
            c->no_deadline();
            if (ec) break;
            buffer.commit(n);
        }
        if (!c->registry->enter(*c, Phase::head)) co_return;
        last = co_await serve_request(*c, buffer, *router, *limits);
        if (!last.keep_alive || c->evicted) break;
    }
    if (c->evicted || last.handed_over) co_return;
    c->registry->enter(*c, Phase::busy);
    error_code ignored;
    c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (last.unread_input) co_await drain_input(*c);
}

}  // namespace

bool is_transient_accept_error(const error_code& error, bool* pause) {
    bool resources = false, transient = false;
    if (error == asio::error::no_descriptors || error == asio::error::no_buffer_space || error == asio::error::no_memory ||
        error.value() == ENFILE) {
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

asio::awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<const Router> router, ServerLimits limits) {
    auto shared_limits = std::make_shared<const ServerLimits>(limits);
    // Held by the connections too, which may outlive this loop.
    auto registry = std::make_shared<Registry>(connection_bound(limits));
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), use_tuple);
        if (ec) {
            bool pause = false;
            if (!is_transient_accept_error(ec, &pause)) throw zav::Error(ec.message());
            log.error("Ошибка приёма подключения: {}", ec.message());
            // Out of descriptors or memory: close a connection that holds least, or when
            // none does, give finishing connections a moment.
            if (pause && !registry->make_room()) {
                asio::steady_timer timer(acceptor.get_executor(), std::chrono::milliseconds(100));
                co_await timer.async_wait(use_tuple);
            }
            continue;
        }
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto executor = socket.get_executor();
        auto connection = std::make_shared<Connection>(std::move(socket), registry);
        registry->add();
        asio::co_spawn(executor, run_connection(std::move(connection), router, shared_limits),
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
