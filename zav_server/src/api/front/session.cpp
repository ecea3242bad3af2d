#include "api/front/session.hpp"

#include "api/answer_places.hpp"
#include "api/front/framing.hpp"
#include "api/front/paced_read.hpp"
#include "api/front/streaming.hpp"
#include "api/router.hpp"
#include "api/upgrade.hpp"
#include "log/log.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include <algorithm>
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
    ChunkLimits chunks;                     // the parser's, for a chunked body
    Room head_room;                         // of the head's parsed form, until the request holds it

    // The room of the large texts it holds (a body, an answer): memory the front frees with
    // them.
    std::size_t large_room() const {
        constexpr std::size_t large = 64 * 1024;
        std::size_t room = 0;
        for (const auto capacity : {parser ? parser->get().body().text.capacity() : 0,
                                    request ? request->body.capacity() : 0, response ? response->body.capacity() : 0}) {
            if (capacity >= large) room += capacity;
        }
        return room;
    }

    void clear() {
        head_scan = {};
        chunks = {};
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

// Room refused, or not had in time, is answered 503; the connection then closes.
Outcome not_granted(Admission waited) {
    return Outcome{.unread_input = waited == Admission::refused || waited == Admission::expired};
}

// What a request's body is read for: kept for its handler, with room from `part` of the client
// budget (charged to `account` in the operators' part), or dropped as it comes, holding none,
// when no handler reads it.
struct BodyUse {
    bool keep = true;
    Part part = Part::open;
    std::string_view account{};
    // Bytes of room for each byte of the body beside its own: what its handler makes of it (its
    // route's door's parsed multiple), taken with the body's own room in one wait.
    std::size_t parsed_multiple = 0;

    // The room the body and its parsed form take for `bytes` of body.
    std::uint64_t room(std::uint64_t bytes) const { return bytes + bytes * parsed_multiple; }
};

// Whether the body of `request` is kept, and from which part, charged to whom, its room comes.
BodyUse body_use(const Request& request, const RouteMatch& route) {
    if (!Router::reads_body(request, route)) return {.keep = false};
    // An operator's body never waits behind those of clients without the right, and is
    // charged to the operator's account, with room for all its handler makes of it. One of a
    // token without the route's permission is never read (answered 403 from its head); one of a
    // route needing a token alone, without the right, takes room for its typed record at most. A
    // body of another door's handler takes room for the reader's tokens (a route without a door,
    // a test's, for none).
    const auto multiple = parsed_multiple_of(Router::door(request, route));
    if (Router::entitled(request, route)) {
        return {.part = Part::operators, .account = request.auth->id, .parsed_multiple = multiple};
    }
    return {.parsed_multiple = std::min(multiple, typed_record_parsed_multiple)};
}

// A body that came whole with its head holds no room of its own (its bytes came within the
// connection's allowance): the room of its bytes and of what its handler makes of them is taken
// now, its one wait, before the handler runs. Nothing when it is had (or none is needed); else
// how the request ended there.
asio::awaitable<std::optional<Outcome>> admit_whole_body(Input& input, Exchange& exchange, BodyUse use) {
    auto& body = exchange.request->body;
    if (!use.keep || use.parsed_multiple == 0 || body.empty()) co_return std::nullopt;
    auto admitting = input.admit(body.room, {.total = use.room(body.size()),
                                             .part = use.part,
                                             .account = use.account,
                                             .needed = 0,
                                             .method = exchange.method,
                                             .path = exchange.path});
    if (const auto admitted = co_await std::move(admitting); admitted != Admission::granted) {
        co_return not_granted(admitted);
    }
    co_return std::nullopt;
}

// How the body's read of the request in `exchange` ended, `read`: nothing when the body is in, or
// marked as over the limit; else the refusal (a chunk line or trailer past its limit, a body
// too slow, a malformed one), or nothing answered when its client went.
asio::awaitable<std::optional<Outcome>> body_read(Connection& c, const ServerLimits& limits, Exchange& exchange,
                                                  const RouteOptions& options, BodyUse use, const PacedRead& read) {
    auto& request = *exchange.request;
    auto& arriving = exchange.parser->get().body();
    const auto ec = read.ec;
    if (read.excess != ChunkExcess::none) {
        co_await refuse_chunks(c, limits, exchange, read.excess);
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

// The connection's input as the body of the request in `exchange` is to be read: its read buffer
// goes back to its thread while the body is read into the thread's room; its bytes, when any came
// with the head, stay. A chunked body keeps room in it for a chunk line that a read leaves
// unfinished, taken now, before the body's room, so that it comes from the connection's
// allowance while that lasts. How the wait for that room ended.
asio::awaitable<Admission> ready_input(Input& input, const Exchange& exchange) {
    if (exchange.parser->chunked()) {
        auto keeping = ChunkLimits::keep_room(input, {.method = exchange.method, .path = exchange.path});
        co_return co_await std::move(keeping);
    }
    if (input.buffer().size() == 0) input.give_back();
    co_return Admission::granted;
}

// Reads the body of the request in `exchange`, its room had and the connection in the body's
// phase, under `pace`, `owed` bytes of it owed to its deadline (ClientShare::Owing), with the
// limits of a chunked body's lines; then how the request goes on (body_read).
asio::awaitable<std::optional<Outcome>> receive_body(Input& input, Exchange& exchange, const RouteOptions& options,
                                                     BodyUse use, Pace pace, std::uint64_t owed) {
    auto& c = input.connection();
    auto& parser = *exchange.parser;
    PacedRead read;
    {
        const ClientShare::Owing owing(c.share, owed, pace.end);
        parser.eager(true);
        exchange.chunks.watch(parser, input.limits());
        auto reading =
            read_message(input, parser, exchange.chunks, pace, {.method = exchange.method, .path = exchange.path});
        read = co_await std::move(reading);
        // Room for what the parser left was not had: answered 503, or the connection is closing.
        if (read.room != Admission::granted) co_return not_granted(read.room);
    }
    if (c.evicted || !c.registry->enter(c, Phase::busy)) {
        log_dropped(c, exchange.method, exchange.path, evicted_drop());
        co_return Outcome{};
    }
    co_return co_await body_read(c, input.limits(), exchange, options, use, read);
}

// Reads the body of the request in `exchange` after its head, under the body's deadline and
// least rate, into `request.body`, with room for all of it (its declared length, else the route's
// limit) taken first as `use` says, or drops it as it comes when `use` keeps none. A body declared
// longer than the route's limit is marked so, and read up to the limit for a route that reads
// what fits (the rest is not read). Nothing when it is in, or marked as over the limit; else how
// the request ended there (answered, or not, as it says).
asio::awaitable<std::optional<Outcome>> read_body(Input& input, Exchange& exchange, const RouteOptions& options,
                                                  BodyUse use) {
    auto& c = input.connection();
    const auto& limits = input.limits();
    auto& parser = *exchange.parser;
    auto& request = *exchange.request;
    auto& arriving = parser.get().body();
    const auto content_length = parser.content_length();
    auto readying = ready_input(input, exchange);
    if (const auto ready = co_await std::move(readying); ready != Admission::granted) co_return not_granted(ready);
    if (content_length && *content_length > options.body_limit) {
        request.body_too_large = true;
        if (!options.oversize_to_handler || !use.keep) co_return std::nullopt;
    }
    const std::uint64_t most = std::min<std::uint64_t>(content_length.value_or(options.body_limit), options.body_limit);
    const auto buffered = input.buffer().size();
    // What must still come: the rest of the declared body (up to the limit), or at least the last
    // chunk.
    const auto needed = content_length ? most - std::min<std::uint64_t>(buffered, most) : 1;
    if (use.keep) {
        // Room for the body and for what its handler makes of it, in one wait, before it is read:
        // a second wait after it would queue behind the requests that came meanwhile.
        auto admitting = input.admit(arriving.text.room, {.total = use.room(most),
                                                          .part = use.part,
                                                          .account = use.account,
                                                          .needed = needed,
                                                          .method = exchange.method,
                                                          .path = exchange.path});
        if (const auto admitted = co_await std::move(admitting); admitted != Admission::granted) {
            co_return not_granted(admitted);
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
    if (!c.registry->enter_body(c, use.keep ? use.part : Part::open, use.account, buffered)) {
        log_dropped(c, exchange.method, exchange.path, evicted_drop());
        co_return Outcome{};
    }
    // Its pace is judged against its deadline while others wait for room: a declared body's by the
    // bytes it still owes, a chunked one's by the room it holds (its route's limit) left to fill;
    // a body dropped as it comes owes none.
    const auto owed = !use.keep ? 0 : content_length ? needed : most - std::min<std::uint64_t>(buffered, most);
    co_return co_await receive_body(input, exchange, options, use, pace, owed);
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

// Sets up the parser of `exchange` for a request's head, and parses the head at once when it
// is in whole and its parsed form's room is had without a wait (the connection's allowance):
// true when that settles it (parsed, or a parse error in `ec`); else it is to be read.
bool parse_head_at_once(Input& input, Exchange& exchange, error_code& ec) {
    auto& parser = *exchange.parser;
    const auto& limits = input.limits();
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.head_bytes, UINT32_MAX)));
    // The path's own limit is set once the header names the path.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // Its time would run from its first byte, which is in. Its room is its buffer's.
    const auto need = check_head(input.buffer().data(), limits, exchange.head_scan, ec);
    return !ec && input.admit_at_once(exchange.head_room, need) &&
           parse_buffered(input.buffer(), parser, Until::head, ec, &exchange.head_scan);
}

// The request of the head that the parser of `exchange` holds, with the room of its parsed form;
// the parser's copies of the target and the fields go (an upgrade's head is made again from the
// request).
Request& take_request(Connection& c, Exchange& exchange) {
    auto& parser = *exchange.parser;
    auto& request = exchange.request.emplace(to_request(parser.get()));
    request.client_address = c.peer;
    request.presence = &c;
    request.head_room = std::move(exchange.head_room);
    // Known once the head is read: a failure from here on names the request.
    exchange.method = request.method_text;
    exchange.target = request.target;
    exchange.path = request.path;
    parser.get().clear();
    parser.get().target({});
    return request;
}

// The connection was chosen at the bound once the head of `parser` was in: logged, nothing
// answered.
Outcome evicted_after_head(Connection& c, const Parser& parser) {
    const std::string_view target = parser.get().target();
    log_dropped(c, parser.get().method_string(), target.substr(0, target.find('?')), evicted_drop());
    return Outcome{};
}

// Whether a body is still to be read after the head of `parser`, or, announced as longer than
// the route's limit (`options`), to be marked so.
bool body_to_read(const Parser& parser, const RouteOptions& options) {
    return !parser.is_done() || (parser.content_length() && *parser.content_length() > options.body_limit);
}

// A protected route without a valid token is answered 401 from the head, one whose token lacks
// its permission 403 (Request::body_unread): the body is neither asked for, read nor given room.
bool refused_from_head(const Router& router, Request& request, const RouteMatch& route, const Parser& parser) {
    const bool admitted = router.admit(request, route);
    request.body_unread = admitted && Router::reads_body(request, route) && Router::denied(request, route);
    return (!admitted || request.body_unread) && !parser.is_done();  // bytes left unread: closes after the answer
}

// One request on `c`, from its first bytes (in `input`) to its answer, in the places of
// `exchange`. What most requests need is done here; the rest (a head that fails, a body, an
// answer that takes its time) in coroutines of its own.
asio::awaitable<Outcome> serve_request(Input& input, Exchange& exchange, const Router& router) {
    auto& c = input.connection();
    const auto& limits = input.limits();
    c.answering = false;
    auto& parser = exchange.parser.emplace();
    PacedRead head;
    if (!parse_head_at_once(input, exchange, head.ec) && !head.ec) {
        auto reading = read_head(input, parser, exchange.head_scan, exchange.head_room);
        head = co_await std::move(reading);
    }
    if (c.evicted || client_gone(head.ec)) co_return Outcome{};
    if (head.ec || !framing_is_sound(parser)) co_return co_await head_failed(c, limits, head.ec, head.room);
    if (!c.registry->enter(c, Phase::busy)) co_return evicted_after_head(c, parser);
    try {
        auto& request = take_request(c, exchange);
        // The route is found once, for the body limit, the token and the handler.
        auto route = router.match(request.path);
        const auto options = Router::options_for(route);
        parser.body_limit(options.body_limit);
        const bool refused_unread = refused_from_head(router, request, route, parser);
        // Its answer is its account's, or its address's, from here on.
        c.registry->own(c, answer_owner(request).key);
        const bool taken = !refused_unread && !request.body_unread;
        if (taken && body_to_read(parser, options)) {
            auto reading = read_body(input, exchange, options, body_use(request, route));
            if (auto ended = co_await std::move(reading)) co_return std::move(*ended);
        } else if (taken) {
            request.body = std::move(parser.get().body().text);
            auto admitting = admit_whole_body(input, exchange, body_use(request, route));
            if (auto ended = co_await std::move(admitting)) co_return std::move(*ended);
        }
        // A change the caller has the right to make: its work begins, and it is answered.
        if (Router::changes(request, route) && !c.registry->begin_work(c)) {
            log_dropped(c, exchange.method, exchange.path, evicted_drop());
            co_return Outcome{};
        }
        auto handling = router.handle(request, std::move(route));
        auto& response = exchange.response.emplace(co_await std::move(handling));
        // An unread body leaves the connection out of step: it closes after this answer, as it
        // does after an answer that asks for it.
        const bool keep_alive = parser.keep_alive() && !request.body_too_large && !refused_unread && !response.close;
        const bool unread_input = request.body_too_large || refused_unread;
        if (response.upgrade) {
            auto admitting = admit_live(c, request, response);
            if (!co_await std::move(admitting)) co_return Outcome{};
        }
        if (response.upgrade || response.stream) {
            co_return co_await answer_over_time(c, limits, exchange, keep_alive, unread_input);
        }
        // Formed before anything is written: a response that cannot be sent is
        // answered 500.
        response_head(response, request.version, keep_alive, exchange.head);
        c.answering = true;
        const auto message = response_bytes(exchange.head, response, request.method);
        error_code ec;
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
// through the connection's input (Input::admit_taken_over).
class TakenOver final : public ClientMemory {
public:
    explicit TakenOver(Input& input) : input_(input), c_(input.connection()) {}

    asio::awaitable<Admission> admit(Room& room, std::size_t total) override {
        return input_.admit_taken_over(room, total);
    }
    void trim(Room& room, std::size_t total) override { c_.share.trim(room, total); }
    void received(std::size_t bytes) override { c_.share.received(bytes); }
    void on_give_way(std::function<void()> action) override { c_.share.on_give_way(std::move(action)); }

private:
    void receiving(bool on) override { c_.share.receiving(on); }
    Input& input_;
    Connection& c_;
};

// The connection taken over by the handler of `handover`, its request gone: the protocol that
// takes over waits on the socket through Asio, and holds what it holds of the client budget,
// the read buffer with the head's room among it.
asio::awaitable<void> hand_over(Input& input, Handover& handover) {
    auto& c = input.connection();
    error_code ec;
    beast::tcp_stream stream(c.socket().release(ec));
    if (ec) {
        const std::string_view target = handover.head.target();
        log_dropped(c, handover.head.method_string(), target.substr(0, target.find('?')), Drop{ec.message(), false});
        co_return;
    }
    TakenOver memory(input);
    Upgrade upgrade{stream, handover.head, handover.head_room, input.buffer(), memory};
    // The handler's task holds what it needs of the handler, which goes.
    auto task = handover.handler(upgrade);
    handover.handler = nullptr;
    struct Held {
        Connection& c;
        ~Held() { c.taken_over = -1; }
    } held{c};
    c.taken_over = stream.socket().native_handle();
    co_await std::move(task);
}

asio::awaitable<void> serve_connection(Connection& c, const Router& router, const ServerLimits& limits) {
    Input input(c, limits);
    Outcome last;
    bool served = false;  // a request has been: waiting for the next is idle keep-alive
    for (;;) {
        // Waiting for the first bytes of the next request, with no buffer held:
        // read at once unless the last read drained the socket, so that a client
        // that sends its request as it connects costs one read, and a keep-alive
        // one's next request one wait and one read. The choice at the bound sees
        // bytes that the thread has yet to read in the socket, and the count of
        // those it has read once the connection is listed as sending its head.
        if (input.buffer().size() == 0) {
            if (!c.registry->enter(c, served ? Phase::idle : Phase::fresh)) co_return;
            auto reading = input.read_first();
            const auto first = co_await std::move(reading);
            if (first.room != Admission::granted) co_return;
            if (first.ec) break;
            if (!c.registry->enter(c, Phase::head, first.bytes)) co_return;
        } else if (!c.registry->enter(c, Phase::head, input.buffer().size())) {
            co_return;
        }
        auto exchange = exchanges.take();
        last = co_await serve_request(input, *exchange, router);
        if (last.handover) {
            // The head's room goes with the buffer to the protocol that takes over; the request
            // is done with.
            exchanges.give(std::move(exchange));
            auto taking_over = hand_over(input, *last.handover);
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
        input.trim(pooled_head_bytes);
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
