#include "api/front/session.hpp"

#include "api/front/framing.hpp"
#include "api/front/streaming.hpp"
#include "api/router.hpp"
#include "api/upgrade.hpp"
#include "log/log.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace zav::api::front {

namespace {

auto& log = zav::log::target("zav_server::api::server");

// A connection that an upgrade handler takes over once its request is done with: the head as
// the handler takes it (an upgrade has no body) and the handler.
struct Handover {
    http::request<http::string_body> head;
    Room head_room;  // of the head's parsed form, which `head` is now
    UpgradeHandler handler;
};

struct Outcome {
    bool keep_alive = false;
    bool unread_input = false;
    std::unique_ptr<Handover> handover{};  // an upgrade handler takes the connection
};

// The places of a request's parser, request and answer, so that the coroutine serving each
// request stays small enough for the allocator's quickest path, and the room of the answer's
// head, reused. Emptied after each request but for that room.
struct Exchange {
    std::optional<Parser> parser;
    std::optional<Request> request;
    std::optional<Response> response;
    std::string_view method, target, path;  // the request's, for log lines, once it is read
    std::string head;                       // the answer's head
    HeadScan head_scan;                     // its head as read
    ChunkLineLimit chunk_lines;             // the parser's, for a chunked body
    Room head_room;                         // of the head's parsed form, until the request holds it

    // The room of the large texts it holds (a body, an answer): memory the front frees with
    // them.
    std::size_t large_room() const {
        constexpr std::size_t large = 64 * 1024;
        std::size_t room = 0;
        for (const std::string* text : {static_cast<const std::string*>(parser ? &parser->get().body().text : nullptr),
                                        static_cast<const std::string*>(request ? &request->body : nullptr),
                                        static_cast<const std::string*>(response ? &response->body : nullptr)}) {
            if (text != nullptr && text->capacity() >= large) room += text->capacity();
        }
        return room;
    }

    void clear() {
        head_scan = {};
        chunk_lines = {};
        head_room.reset();
        method = target = path = {};
        response.reset();
        request.reset();
        parser.reset();
        head.clear();
        if (head.capacity() > 4096) std::string().swap(head);
    }
};

// The exchanges of the requests being served on this I/O thread: an idle
// keep-alive connection holds none, and the one a request gives back is the
// next one taken, most likely still in the processor's cache.
class ExchangePool {
public:
    std::unique_ptr<Exchange> take() {
        if (free_.empty()) return std::make_unique<Exchange>();
        auto exchange = std::move(free_.back());
        free_.pop_back();
        return exchange;
    }
    void give(std::unique_ptr<Exchange> exchange) {
        exchange->clear();
        // As many as have been served at once lately, within a bound.
        if (free_.size() < kept) free_.push_back(std::move(exchange));
    }

private:
    static constexpr std::size_t kept = 64;
    std::vector<std::unique_ptr<Exchange>> free_;
};

thread_local ExchangePool exchanges;

// The read buffers of this I/O thread's connections, given back while a
// connection waits for a request with none of its bytes in hand: an idle
// keep-alive connection holds none, and the one given back last is the next
// one taken.
class BufferPool {
public:
    beast::flat_buffer take() {
        if (free_.empty()) return {};
        auto buffer = std::move(free_.back());
        free_.pop_back();
        return buffer;
    }
    void give(beast::flat_buffer&& buffer) {
        buffer.clear();
        if (buffer.capacity() != 0 && buffer.capacity() <= kept_size && free_.size() < kept) {
            free_.push_back(std::move(buffer));
        }
        buffer = beast::flat_buffer();
    }

private:
    static constexpr std::size_t kept = 64;
    // One grown for a long head is not kept: a head past the pooled bytes takes its room from
    // the client budget.
    static constexpr std::size_t kept_size = pooled_head_bytes;
    std::vector<beast::flat_buffer> free_;
};

thread_local BufferPool buffers;

// The connection's read buffer goes back to its thread, empty, and its room with it.
void give_back_buffer(Connection& c, ReadBuffer& buffer) {
    buffers.give(buffer.release());
    c.share.trim(buffer.room(), 0);
}

// The line of the heads refused after the first of an interval, with one cause.
void log_refused_count(std::uint64_t count, std::chrono::milliseconds interval, std::string_view cause,
                       std::string_view) {
    log.debug("Запросы отклонены: ещё {} за {} с ({})", count, std::chrono::duration<double>(interval).count(), cause);
}

// The head of a request could not be read, from a client still there: the
// refusal. `room`: how the head's wait for room ended.
asio::awaitable<Outcome> head_failed(Connection& c, const ServerLimits& limits, error_code ec, Admission room) {
    if (room == Admission::refused || room == Admission::expired) co_return Outcome{.unread_input = true};  // 503
    if (ec == asio::error::operation_aborted && c.expired) {
        co_await refuse(c, limits, 408, "Request Timeout");
        co_return Outcome{.unread_input = true};
    }
    if (ec == asio::error::operation_aborted) co_return Outcome{};  // closing while it waited for room
    if (ec == http::error::header_limit) {
        co_await refuse(c, limits, 431, "Request Header Fields Too Large");
        co_return Outcome{.unread_input = true};
    }
    if (log.should_log(spdlog::level::debug)) {
        const auto cause = ec ? ec.message() : std::string("тело без известной длины");
        if (c.registry->upkeep().lines().admit(&log_refused_count, cause, {})) log.debug("Запрос отклонён: {}", cause);
    }
    co_await refuse(c, limits, 400, "Bad Request");
    co_return Outcome{.unread_input = true};
}

// The line of the chunked bodies refused after the first of an interval, with one cause.
void log_chunks_refused_count(std::uint64_t count, std::chrono::milliseconds interval, std::string_view cause,
                              std::string_view example) {
    log.warn("Запросы отклонены: ещё {} за {} с ({}; например, {})", count,
             std::chrono::duration<double>(interval).count(), cause, example);
}

// Refuses the request of `exchange` whose chunked body went past a limit (`excess`), logging
// it as the client's refused framing is (one line a cause an interval); the connection closes
// after it.
asio::awaitable<void> refuse_chunks(Connection& c, const ServerLimits& limits, const Exchange& exchange,
                                    ChunkExcess excess) {
    const bool line = excess == ChunkExcess::line;
    const auto status = line ? 400u : 431u;
    const auto cause =
        line ? fmt::format("строка размера фрагмента тела длиннее {} байт", chunk_line_bytes)
             : fmt::format("завершающие поля тела больше {} байт или {} полей", limits.head_bytes, limits.head_fields);
    const auto request = fmt::format("{} {}", exchange.method, exchange.path);
    if (c.registry->upkeep().lines().admit(&log_chunks_refused_count, cause, request)) {
        log.warn("Запрос {} отклонён ({}): {}", request, status, cause);
    }
    auto refusing =
        refuse(c, limits, status,
               line ? "Строка размера фрагмента тела слишком длинная" : "Завершающие поля тела слишком велики");
    co_await std::move(refusing);
}

// A chunked body's read buffer keeps room for a chunk line that a read leaves unfinished
// (chunk_line_bytes), so that such a line never waits for room: taken before the body's own, from
// the connection's allowance while that lasts. How the wait for it ended.
asio::awaitable<Admission> keep_chunk_line_room(Connection& c, const ServerLimits& limits, ReadBuffer& buffer,
                                                const Exchange& exchange) {
    if (buffer.capacity() >= chunk_line_bytes) co_return Admission::granted;
    if (!c.share.try_admit(buffer.room(), chunk_line_bytes, Part::open)) {
        auto waiting = wait_for_room(
            c, limits, buffer.room(),
            {.total = chunk_line_bytes, .part = Part::open, .method = exchange.method, .path = exchange.path});
        if (const auto waited = co_await std::move(waiting); waited != Admission::granted) co_return waited;
    }
    buffer.grow(chunk_line_bytes);
    co_return Admission::granted;
}

// What a request's body is read for: kept for its handler, with room from `part` of the client
// budget (charged to `account` in the operators' part), or dropped as it comes, holding none,
// when no handler reads it.
struct BodyUse {
    bool keep = true;
    Part part = Part::open;
    std::string_view account{};
};

// Whether the body of `request` is kept, and from which part, charged to whom, its room comes.
BodyUse body_use(const Request& request, const RouteMatch& route) {
    if (!Router::reads_body(request, route)) return {.keep = false};
    // An operator's body never waits behind those of clients without the right, and is
    // charged to the operator's account.
    if (Router::entitled(request, route)) return {.part = Part::operators, .account = request.auth->id};
    return {};
}

// Reads the body of the request in `exchange` after its head, under the body's deadline and
// least rate, into `request.body` (up to the limit, where the route reads what fits), with room
// for all of it (its declared length, else the route's limit) taken first as `use` says, or
// drops it as it comes when `use` keeps none. Nothing when it is in, or marked as over the limit;
// else how the request ended there (answered, or not, as it says).
asio::awaitable<std::optional<Outcome>> read_body(Connection& c, const ServerLimits& limits, ReadBuffer& buffer,
                                                  Exchange& exchange, const RouteOptions& options, BodyUse use) {
    auto& parser = *exchange.parser;
    auto& request = *exchange.request;
    auto& arriving = parser.get().body();
    const auto content_length = parser.content_length();
    // Room refused, or not had in time, is answered 503; the connection then closes.
    const auto not_granted = [](Admission waited) -> Outcome {
        return Outcome{.unread_input = waited == Admission::refused || waited == Admission::expired};
    };
    // The connection's read buffer goes back to its thread while the body is read into the
    // thread's room; its bytes, when any came with the head, stay. A chunked body keeps room in it
    // for a chunk line that a read leaves unfinished, taken now, before the body's room, so that
    // it comes from the connection's allowance while that lasts.
    if (parser.chunked()) {
        auto keeping = keep_chunk_line_room(c, limits, buffer, exchange);
        if (const auto kept = co_await std::move(keeping); kept != Admission::granted) co_return not_granted(kept);
    } else if (buffer.size() == 0) {
        give_back_buffer(c, buffer);
    }
    if (content_length && *content_length > options.body_limit) {
        request.body_too_large = true;
        // A route that reports where the limit fell gets the bytes up to it.
        if (options.oversize_to_handler && use.keep) {
            auto reading = read_body_prefix(c, limits, buffer, request,
                                            {.total = options.body_limit,
                                             .part = use.part,
                                             .account = use.account,
                                             .method = exchange.method,
                                             .path = exchange.path});
            if (const auto waited = co_await std::move(reading); waited != Admission::granted) {
                co_return not_granted(waited);
            }
        }
        co_return std::nullopt;
    }
    const auto most = content_length.value_or(options.body_limit);
    // What must still come: the rest of the declared body, or at least the last chunk.
    const auto needed = content_length ? *content_length - std::min<std::uint64_t>(buffer.size(), *content_length) : 1;
    if (use.keep) {
        auto waiting = wait_for_room(c, limits, arriving.text.room,
                                     {.total = most,
                                      .part = use.part,
                                      .account = use.account,
                                      .needed = needed,
                                      .method = exchange.method,
                                      .path = exchange.path});
        if (const auto waited = co_await std::move(waiting); waited != Admission::granted) {
            co_return not_granted(waited);
        }
        arriving.most = most;
    } else {
        arriving.drop = true;
    }
    const auto expect = request.header("Expect");
    if (expect && iequals(*expect, "100-continue")) {
        if (auto ec = co_await write_continue(c, limits, request.version)) {
            log_dropped(c, exchange.method, exchange.path, write_drop(c, limits, ec));
            co_return Outcome{};
        }
    }
    const auto now = Clock::now();
    const Pace pace{Phase::body, now, now + body_deadline(limits, most)};
    if (!c.registry->enter_body(c, use.keep ? use.part : Part::open, use.account, buffer.size())) {
        log_dropped(c, exchange.method, exchange.path, evicted_drop());
        co_return Outcome{};
    }
    error_code ec;
    auto read_excess = ChunkExcess::none;
    {
        // Its pace is judged against its deadline while others wait for room: a declared body's by
        // the bytes it still owes, a chunked one's by the room it holds (its route's limit) left to
        // fill; a body dropped as it comes owes none.
        const auto owed = !use.keep ? 0 : content_length ? needed : most - std::min<std::uint64_t>(buffer.size(), most);
        const ClientShare::Owing owing(c.share, owed, pace.end);
        parser.eager(true);
        auto reading = read_paced(c, limits, buffer, parser, pace, Until::message, nullptr, nullptr, exchange.method,
                                  exchange.path);
        const auto read = co_await std::move(reading);
        ec = read.ec;
        read_excess = read.excess;
        // Room for what the parser left was not had: answered 503, or the connection is closing.
        if (read.room != Admission::granted) co_return not_granted(read.room);
    }
    if (c.evicted || !c.registry->enter(c, Phase::busy)) {
        log_dropped(c, exchange.method, exchange.path, evicted_drop());
        co_return Outcome{};
    }
    // A chunk line or a trailer past its limit: left unparsed, whole in one read, or whole.
    auto excess = read_excess != ChunkExcess::none ? read_excess : exchange.chunk_lines.excess;
    if (!ec && parser.chunked()) excess = trailer_excess(parser, limits);
    if (excess != ChunkExcess::none) {
        co_await refuse_chunks(c, limits, exchange, excess);
        co_return Outcome{.unread_input = true};
    }
    if (ec == http::error::body_limit) {
        request.body_too_large = true;
        if (options.oversize_to_handler && use.keep) request.body = std::move(arriving.text);
    } else if (ec == asio::error::operation_aborted && c.expired) {
        log_dropped(c, exchange.method, exchange.path, body_timeout_drop(c, limits));
        co_await refuse(c, limits, 408, "Request Timeout");
        co_return Outcome{.unread_input = true};
    } else if (client_gone(ec) || ec == http::error::partial_message) {
        log_dropped(c, exchange.method, exchange.path, body_cut_drop());
        co_return Outcome{};
    } else if (ec) {
        // A malformed chunked body, most often.
        co_await refuse(c, limits, 400, "Bad Request");
        co_return Outcome{.unread_input = true};
    } else {
        request.body = std::move(arriving.text);
    }
    co_return std::nullopt;
}

// The head an upgrade handler takes, from the request (the parser's own fields are gone once
// the request holds its copies).
http::request<http::string_body> upgrade_head(const Request& request) {
    http::request<http::string_body> head;
    head.method_string(request.method_text);
    head.target(request.target);
    head.version(request.version);
    for (const auto& [name, value] : request.headers) head.insert(name, value);
    return head;
}

// An answer that takes the connection over, or one whose body is sent as it is made.
asio::awaitable<Outcome> answer_over_time(Connection& c, const ServerLimits& limits, Exchange& exchange,
                                          bool keep_alive, bool unread_input) {
    auto& request = *exchange.request;
    auto& response = *exchange.response;
    c.answering = true;
    if (response.upgrade) {
        // Taken over once the request is done with (hand_over).
        co_return Outcome{.handover =
                              std::make_unique<Handover>(Handover{upgrade_head(request), std::move(request.head_room),
                                                                  std::move(response.upgrade)})};
    }
    auto head = stream_head(response, request.version, keep_alive);
    const bool whole = co_await write_streamed(c, limits, head, std::move(response), request);
    co_return Outcome{.keep_alive = head.keep_alive() && whole, .unread_input = unread_input};
}

// One request on `c`, from its first bytes (in `buffer`) to its answer, in the places of
// `exchange`. What most requests need is done here; the rest (a head that fails, a body, an
// answer that takes its time) in coroutines of its own.
asio::awaitable<Outcome> serve_request(Connection& c, ReadBuffer& buffer, Exchange& exchange, const Router& router,
                                       const ServerLimits& limits) {
    c.answering = false;
    auto& parser = exchange.parser.emplace();
    parser.on_chunk_header(exchange.chunk_lines);
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.head_bytes, UINT32_MAX)));
    // The path's own limit is set once the header names the path.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec;
    // A head that is in whole, within the connection's allowance, is parsed at once; else it is
    // read, its time running from its first byte, which is in. Its room is its buffer's.
    auto& head_scan = exchange.head_scan;
    const auto head_need = check_head(buffer.data(), limits, head_scan, ec);
    const bool settled = !ec && c.share.try_admit(exchange.head_room, head_need, Part::open) &&
                         parse_buffered(buffer, parser, Until::head, ec, &head_scan);
    auto head_room = Admission::granted;
    if (!settled && !ec) {
        const auto now = Clock::now();
        auto reading = read_paced(c, limits, buffer, parser, Pace{Phase::head, now, now + limits.head}, Until::head,
                                  &head_scan, &exchange.head_room);
        const auto read = co_await std::move(reading);
        ec = read.ec;
        head_room = read.room;
    }
    if (c.evicted || client_gone(ec)) co_return Outcome{};
    if (ec || !framing_is_sound(parser)) co_return co_await head_failed(c, limits, ec, head_room);

    if (!c.registry->enter(c, Phase::busy)) {
        const std::string_view target = parser.get().target();
        log_dropped(c, parser.get().method_string(), target.substr(0, target.find('?')), evicted_drop());
        co_return Outcome{};
    }
    try {
        auto& request = exchange.request.emplace(to_request(parser.get()));
        request.client_address = c.peer;
        request.head_room = std::move(exchange.head_room);
        // Known once the head is read: a failure from here on names the request.
        exchange.method = request.method_text;
        exchange.target = request.target;
        exchange.path = request.path;
        // The request holds its copies of the target and the fields: the parser's go (an
        // upgrade's head is made again from the request).
        parser.get().clear();
        parser.get().target({});
        // The route is found once, for the body limit, the token and the handler.
        auto route = router.match(request.path);
        const auto options = Router::options_for(route);
        parser.body_limit(options.body_limit);
        // A protected route without a valid token is answered 401 from the head
        // alone: its body is neither asked for (no 100 Continue) nor read.
        const bool refused_unread = !router.admit(request, route) && !parser.is_done();
        if (refused_unread) {
            // Nothing to read: the router answers 401 below and the connection closes
            // after it.
        } else if (!parser.is_done() || (parser.content_length() && *parser.content_length() > options.body_limit)) {
            auto reading = read_body(c, limits, buffer, exchange, options, body_use(request, route));
            if (auto ended = co_await std::move(reading)) co_return std::move(*ended);
        } else {
            request.body = std::move(parser.get().body().text);
        }
        // An unread body leaves the connection out of step: it closes after this
        // answer.
        const bool keep_alive = parser.keep_alive() && !request.body_too_large && !refused_unread;
        const bool unread_input = request.body_too_large || refused_unread;

        auto handling = router.handle(request, std::move(route));
        auto& response = exchange.response.emplace(co_await std::move(handling));
        if (response.upgrade || response.stream) {
            co_return co_await answer_over_time(c, limits, exchange, keep_alive, unread_input);
        }
        // Formed before anything is written: a response that cannot be sent is
        // answered 500.
        response_head(response, request.version, keep_alive, exchange.head);
        c.answering = true;
        const auto message = response_bytes(exchange.head, response, request.method);
        std::size_t sent = 0;
        if (!write_now(c, message, sent, ec)) {
            auto writing = write_rest(c, limits, message, sent);
            ec = co_await std::move(writing);
        }
        if (ec) log_dropped(c, exchange.method, exchange.path, write_drop(c, limits, ec));
        co_return Outcome{.keep_alive = keep_alive && !ec, .unread_input = unread_input};
    } catch (const std::exception& e) {
        log.error("Сбой обработки запроса {} {}: {}", exchange.method, redact_target(exchange.target), e.what());
    }
    // Outside the catch block: awaiting is not allowed there.
    if (!c.answering && !c.evicted) co_await refuse(c, limits, 500, "Внутренняя ошибка сервера");
    co_return Outcome{};
}

// A connection taken over, as its protocol reaches the client budget: room of the open part,
// waited for unread while the connection ranks as waiting at the bound.
class TakenOver final : public ClientMemory {
public:
    explicit TakenOver(Connection& c) : c_(c) {}

    asio::awaitable<Admission> admit(Room& room, std::size_t total) override {
        if (c_.share.try_admit(room, total, Part::open)) co_return Admission::granted;
        auto admitting = admit_waiting(c_, room, total, Part::open);
        const auto admission = co_await std::move(admitting);
        if (admission == Admission::closing || !c_.registry->enter(c_, Phase::busy)) co_return Admission::closing;
        co_return admission;
    }
    void received(std::size_t bytes) override { c_.share.received(bytes); }
    void on_give_way(std::function<void()> action) override { c_.share.on_give_way(std::move(action)); }

private:
    void receiving(bool on) override { c_.share.receiving(on); }
    Connection& c_;
};

// The connection taken over by the handler of `handover`, its request gone: the protocol that
// takes over waits on the socket through Asio, and holds what it holds of the client budget,
// the read buffer with the head's room among it.
asio::awaitable<void> hand_over(Connection& c, ReadBuffer& buffer, Handover& handover) {
    error_code ec;
    beast::tcp_stream stream(c.socket().release(ec));
    if (ec) {
        const std::string_view target = handover.head.target();
        log_dropped(c, handover.head.method_string(), target.substr(0, target.find('?')), Drop{ec.message(), false});
        co_return;
    }
    TakenOver memory(c);
    Upgrade upgrade{stream, handover.head, handover.head_room, buffer, memory};
    // The handler's task holds what it needs of the handler, which goes.
    auto task = handover.handler(upgrade);
    handover.handler = nullptr;
    co_await std::move(task);
}

asio::awaitable<void> serve_connection(Connection& c, const Router& router, const ServerLimits& limits) {
    ReadBuffer buffer;
    Outcome last;
    bool served = false;  // a request has been: waiting for the next is idle keep-alive
    for (;;) {
        // Waiting for the first bytes of the next request, with no buffer held:
        // read at once unless the last read drained the socket, so that a client
        // that sends its request as it connects costs one read, and a keep-alive
        // one's next request one wait and one read. The choice at the bound sees
        // bytes that the thread has yet to read in the socket, and the count of
        // those it has read once the connection is listed as sending its head.
        if (buffer.size() == 0) {
            if (!c.registry->enter(c, served ? Phase::idle : Phase::fresh)) co_return;
            give_back_buffer(c, buffer);
            c.deadline(limits.idle);
            error_code ec;
            std::size_t n = 0;
            for (;;) {
                if (c.socket().readable()) {
                    // Its room first: the connection's allowance, which nothing else of it holds
                    // between requests.
                    if (!c.share.try_admit(buffer.room(), pooled_head_bytes, Part::open)) {
                        c.no_deadline();
                        auto waiting = wait_for_room(c, limits, buffer.room(), {.total = pooled_head_bytes});
                        if (co_await std::move(waiting) != Admission::granted) co_return;
                        c.deadline(limits.idle);
                    }
                    buffer.grow(pooled_head_bytes, buffers.take());
                    n = c.socket().read_some(buffer.prepare(pooled_head_bytes), ec);
                    if (ec != asio::error::would_block) break;
                    give_back_buffer(c, buffer);
                }
                std::tie(ec, std::ignore) = co_await c.socket().async_wait_readable(use_tuple);
                if (ec) break;
            }
            c.no_deadline();
            if (ec) break;
            buffer.commit(n);
            if (!c.registry->enter(c, Phase::head, n)) co_return;
        } else if (!c.registry->enter(c, Phase::head, buffer.size())) {
            co_return;
        }
        auto exchange = exchanges.take();
        last = co_await serve_request(c, buffer, *exchange, router, limits);
        if (last.handover) {
            // The head's room goes with the buffer to the protocol that takes over; the request
            // is done with.
            exchanges.give(std::move(exchange));
            auto taking_over = hand_over(c, buffer, *last.handover);
            co_await std::move(taking_over);
            co_return;
        }
        // Nothing of a request is kept while the connection waits for the next, nor its room.
        if (const auto room = exchange->large_room()) c.registry->upkeep().released(room);
        exchanges.give(std::move(exchange));
        served = true;
        if (!last.keep_alive || c.evicted) break;
        // A buffer grown for a long head or a body's line that holds the next request's first
        // bytes: they go to one of the pooled bytes, and the buffer's room is what it holds now.
        if (buffer.capacity() > pooled_head_bytes && buffer.size() <= pooled_head_bytes) {
            buffer.shrink(pooled_head_bytes);
        }
        c.share.trim(buffer.room(), buffer.capacity());
    }
    if (c.evicted) co_return;
    c.registry->enter(c, Phase::busy);
    error_code ignored;
    c.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (last.unread_input) co_await drain_input(c, limits);
}

}  // namespace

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

}  // namespace zav::api::front
