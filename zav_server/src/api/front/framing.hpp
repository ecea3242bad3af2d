#pragma once
// The framing of the front's requests and answers: heads and bodies read under
// their deadlines and the least rate, the answer's head formed and written, the
// refusals the server gives itself, and the line logged for a connection
// dropped after its head. Internal to the HTTP front: it brings in Beast.

#include "api/front/connection.hpp"
#include "api/http.hpp"
#include "api/upgrade.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
// GCC 12 at -O1 with the sanitizers takes the parser's announced length (an optional) for
// uninitialized where the parser's code is inlined here: a false alarm of its flow
// analysis, silenced for the library's lines alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/parser.hpp>
#pragma GCC diagnostic pop
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional/optional.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

namespace zav::api::front {

namespace http = beast::http;

// The request of a head as the router takes it. The absolute form
// ("http://host/path?query", as proxies send it) is routed by its path.
Request to_request(const http::request_header<>& header);
// The head an upgrade handler takes, from the request (the parser's own fields are gone once
// the request holds its copies).
http::request<http::string_body> upgrade_head(const Request& request);

// The status line and the header fields of `response`, ending in the blank
// line. The server frames the message itself: Connection as `keep_alive` asks,
// and Content-Length with the body's size (0 on 1xx, 204 and 304, which carry
// no body); fields of those names among the response's own are left out. Throws
// before anything is written when the response cannot be sent (a status past
// 999, a body on a status that has none, a field too large).
std::string response_head(const Response& response, unsigned version, bool keep_alive);
// The same, written into `out` (emptied first; its room is kept).
void response_head(const Response& response, unsigned version, bool keep_alive, std::string& out);

// Writes what the socket takes of `bytes` at once, without a wait (most answers
// go whole): true when that settles the write, all of it sent or a failure in
// `ec`; false when the rest, past the `sent` bytes, is to be waited for
// (write_rest).
template <class Buffers>
bool write_now(Connection& c, const Buffers& bytes, std::size_t& sent, error_code& ec) {
    c.expired = false;
    c.expiry = Connection::Expiry::phase_end;
    sent = 0;
    ec = {};
    sent = c.socket().write_some(bytes, ec);
    if (ec == asio::error::would_block) {
        ec = {};
        return false;
    }
    return ec || sent == asio::buffer_size(bytes);
}

// Writes the rest of `bytes`, past the first `sent`, under the write deadline;
// the error, or success.
template <class Buffers>
asio::awaitable<error_code> write_rest(Connection& c, const ServerLimits& limits, Buffers bytes, std::size_t sent) {
    beast::buffers_suffix<Buffers> rest(bytes);
    rest.consume(sent);
    c.deadline(limits.write);
    auto [ec, n] = co_await asio::async_write(c.socket(), rest, use_tuple);
    c.no_deadline();
    co_return ec;
}

// Writes the whole of `bytes` (one or more buffers, in one system call where
// they fit): what the socket takes at once is written on the spot, without a
// wait, a deadline or a trip through the thread's queue; the rest, if any, is
// waited for under the write deadline. The error, or success.
template <class Buffers>
asio::awaitable<error_code> write_all(Connection& c, const ServerLimits& limits, const Buffers& bytes) {
    std::size_t sent = 0;
    error_code ec;
    if (write_now(c, bytes, sent, ec)) co_return ec;
    co_return co_await write_rest(c, limits, bytes, sent);
}

// The bytes of `response` to a request of `method`: `head` (response_head's)
// and the body, for one write; HEAD gets the head only.
std::array<asio::const_buffer, 2> response_bytes(const std::string& head, const Response& response, Method method);

// Writes `response` to a request of `method` (response_bytes) under the write
// deadline. The write's error, or success.
asio::awaitable<error_code> write_response(Connection& c, const ServerLimits& limits, const std::string& head,
                                           const Response& response, Method method);

// "100 Continue" to a client that waits for it before sending its body.
asio::awaitable<error_code> write_continue(Connection& c, const ServerLimits& limits, unsigned version);

// A refusal that the server gives itself before any route is involved; the
// connection closes after it.
asio::awaitable<void> refuse(Connection& c, const ServerLimits& limits, unsigned status, std::string text);

// After answering without reading the whole request, read and drop what the
// client is still sending, for a short while, so that closing does not reset
// the connection under the answer before the client has read it.
asio::awaitable<void> drain_input(Connection& c, const ServerLimits& limits);

// The client has gone, or the connection was closed under us: nothing to
// answer.
bool client_gone(const error_code& ec);

// A request body read as text, as the HTTP library's string body, into the room the client
// budget gave it, taken at once as the body begins: its declared length, or `most` (the route's
// limit) for a body of unknown length, or one declared longer than that. Taken whole, it needs no
// copy as the body grows, and holds no more than was given. The body holds its room, which goes
// with it to the request. A body that no handler reads is dropped as it comes (`drop`), holding
// no room. Of a body declared longer than `most` (for a route that reads what fits), the first
// `most` bytes are kept, and the parse ends with them (body_limit), without waiting for more.
struct ArrivingBody {
    struct value_type {
        ClientText text;       // with its room, of the client budget, for `most` bytes
        std::size_t most = 0;  // none given: a body is refused as over its limit
        bool drop = false;     // its bytes are not kept
        bool prefix = false;   // declared longer than `most`: what fits is kept
    };

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
            body_.prefix = !body_.drop && length && *length > body_.most;
            if (!body_.drop) {
                body_.text.reserve(length ? static_cast<std::size_t>(std::min<std::uint64_t>(*length, body_.most))
                                          : body_.most);
            }
            ec = {};
        }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
            auto& text = body_.text;
            const auto extra = beast::buffer_bytes(buffers);
            ec = {};
            if (body_.drop) return extra;
            if (body_.prefix) return put_prefix(buffers, ec);
            // Never past its room: the parser's own limits (the declared length, the route's
            // limit) end the body first.
            if (extra > text.capacity() - text.size()) {
                ec = http::error::body_limit;
                return 0;
            }
            for (const auto buffer : beast::buffers_range_ref(buffers))
                text.append(static_cast<const char*>(buffer.data()), buffer.size());
            return extra;
        }
        void finish(error_code& ec) { ec = {}; }

    private:
        // Keeps what fits of `buffers` in the first `most` bytes; body_limit once they are in.
        template <class ConstBufferSequence>
        std::size_t put_prefix(const ConstBufferSequence& buffers, error_code& ec) {
            auto& text = body_.text;
            std::size_t kept = 0;
            for (const auto buffer : beast::buffers_range_ref(buffers)) {
                const auto n = std::min(buffer.size(), body_.most - text.size());
                text.append(static_cast<const char*>(buffer.data()), n);
                kept += n;
            }
            if (text.size() == body_.most) ec = http::error::body_limit;
            return kept;
        }

        value_type& body_;
    };
};

// How a request's transfer is framed: a Transfer-Encoding that does not end in
// chunked leaves the body's end unknown, and such a request is refused rather
// than its body taken for the next request.
using Parser = http::request_parser<ArrivingBody>;
bool framing_is_sound(const Parser& parser);

std::chrono::milliseconds body_deadline(const ServerLimits& limits, std::uint64_t most_bytes);

// The deadline of sending a head or a body: the phase's own end or, once the
// rate grace has passed from `start`, earlier: the moment by which the least
// rate wants more bytes than have come.
struct Pace {
    Phase phase;
    Clock::time_point start;
    Clock::time_point end;

    // Sets `c`'s deadline for `received` bytes of the phase in.
    void apply(Connection& c, const ServerLimits& limits, std::uint64_t received) const;
};

// The bytes of a head that a connection reads into a buffer of its thread's pool, its room taken
// first (from the connection's allowance); a head that needs more takes the room of its buffer's
// growth from the client budget. A chunked body keeps as much in its buffer, for a chunk line that
// a read leaves unfinished (chunk_line_bytes).
constexpr std::size_t pooled_head_bytes = 4096;

// An ordinary head, which a connection's allowance covers with its pooled buffer once parsed
// (ServerLimits::client_allowance), so that it never waits for room: a browser's request with
// the longest token the server issues and its cookies.
constexpr std::size_t ordinary_head_bytes = pooled_head_bytes;
constexpr std::size_t ordinary_head_fields = 32;

// The request head being read: its bytes up to the blank line that ends it (or all, while it
// has not come), its lines, and whether it is whole. Scanned as the bytes come, each byte once:
// a connection's buffer grows while a head is read, but for the request line, which the parser
// takes from its front once it is whole (consumed). The room of its bytes is its buffer's
// (ReadBuffer::room), that of its parsed form the request's (Request::head_room).
struct HeadScan {
    std::size_t bytes = 0;
    std::size_t lines = 0;
    std::size_t first_line = 0;  // the request line's bytes, once it is whole
    bool whole = false;
    std::size_t at = 0;  // the buffer's bytes scanned

    void scan(asio::const_buffer buffer);
    void consumed(std::size_t n);
};

// What a whole head of `scan` costs the server once parsed and routed, beside its bytes in the
// buffer: the request's copies of its target (twice: whole, and as path and query) and of its
// fields, and the caller its token names. An upper bound, measured on heads of one long target,
// of many empty fields and of browsers' requests (ParsedHeadCost in api/front/memory_test.cpp).
std::size_t parsed_head_cost(const HeadScan& scan);
// The same for a head of `bytes` in `lines` lines (its request line of `first_line` bytes, its
// fields and the blank line).
std::size_t parsed_head_cost(std::size_t bytes, std::size_t lines, std::size_t first_line);
// The most an ordinary head costs parsed: one of ordinary_head_bytes in ordinary_head_fields
// fields, its request line as long as it may be.
std::size_t ordinary_head_cost();

// What a request waits for room for: `total` bytes of `part` of the client budget (charged to
// `account` in the operators' part), while `needed` more bytes of it are still to come from the
// client; `method` and `path` name it in log lines when they are known (not for a head).
struct RoomWanted {
    std::size_t total = 0;
    Part part = Part::open;
    std::string_view account{};
    std::size_t needed = 1;
    std::string_view method{}, path{};
};

// How much of a request a parse takes: its head, or the whole message.
enum class Until { head, message };

// Gives `parser` what `bytes` holds, until it has the head or the whole message: true when that
// settles it (it has, or a parse error is in `ec`); false when more is to be read. What the parser
// took is in `taken`, and goes from `head`'s scan.
bool parse_some(asio::const_buffer bytes, Parser& parser, Until until, error_code& ec, HeadScan* head,
                std::size_t& taken);

// The same over what `buffer` (a ReadBuffer, or any buffer of the HTTP library's kind) holds:
// what the parser took goes from it.
template <class Buffer>
bool parse_buffered(Buffer& buffer, Parser& parser, Until until, error_code& ec, HeadScan* head = nullptr) {
    std::size_t taken = 0;
    const bool settled = parse_some(buffer.data(), parser, until, ec, head, taken);
    buffer.consume(taken);
    return settled;
}

// The step before parsing what `bytes` hold of a head: scans what came, and gives the room its
// parsed form needs once it is whole (parsed_head_cost; 0 before), or 0 with header_limit in `ec`
// when it has too many fields.
std::size_t check_head(asio::const_buffer bytes, const ServerLimits& limits, HeadScan& head, error_code& ec);

// Answers 503 with Retry-After that room for `total` bytes was `refused` or not had in time
// (expired), logging it (one line a cause an interval); `method` and `path` name the request, or
// none for a head.
asio::awaitable<void> answer_no_room(Connection& c, const ServerLimits& limits, Admission admission, std::size_t total,
                                     std::string_view method = {}, std::string_view path = {});

// Why a connection ended after its head without the route's whole answer, and
// whether the client caused it (its close or reset, its slow sending or reading,
// its eviction at the connection bound) or the server did (its own failure).
struct Drop {
    std::string cause;
    bool by_client = true;
};

// A request whose connection ends after its head without the route's whole
// answer: a line at error with its method, its path and why. Those the client
// caused are held to one line per cause per interval (the front's LineLimiter:
// the first at once, then a count with an example); each the server caused has
// a line of its own.
void log_dropped(Connection& c, std::string_view method, std::string_view path, const Drop& drop);

// Closed to make room for a new client at the connection bound.
Drop evicted_drop();

// The client closed or reset the connection before its body was in.
Drop body_cut_drop();

// Why the wait for a body ran out (or gave way for room in the client budget).
Drop body_timeout_drop(const Connection& c, const ServerLimits& limits);

// Why writing an answer failed.
Drop write_drop(const Connection& c, const ServerLimits& limits, const error_code& ec);

}  // namespace zav::api::front
