/*
 * Sends an answer while its body is still being made. stream_head builds the header block and
 * settles there, by HTTP version, whether the body is chunked; write_streamed reads that choice
 * back from the head, so the head must be built first. It then loops: send the part in hand, drop
 * it, await the next from response.stream(), until none comes. Deadlines are armed around socket
 * writes alone.
 */
#include "api/front/streaming.hpp"

#include "api/router.hpp"
#include "log/log.hpp"

#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <optional>
#include <tuple>

namespace zav::api::front {

namespace {

auto& log = zav::log::target("zav_server::api::server");
// The request-trace layer's own target (api/router.cpp): the end of a streamed
// body.
auto& trace_log = zav::log::target("http::trace");

// One part of a streamed body, as a chunk when `chunked`; the write's error, or
// none.
asio::awaitable<error_code> write_part(Connection& c, const ServerLimits& limits, bool chunked,
                                       const std::string& part) {
    // Armed afresh for each part, so limits.write bounds one part's write and not the whole body,
    // however long that grows.
    c.deadline(limits.write);
    error_code ec;
    if (chunked) {
        std::tie(ec, std::ignore) =
            co_await asio::async_write(c.socket(), http::make_chunk(asio::buffer(part)), use_tuple);
    } else {
        std::tie(ec, std::ignore) = co_await asio::async_write(c.socket(), asio::buffer(part), use_tuple);
    }
    c.no_deadline();
    co_return ec;
}

}  // namespace

http::response<http::empty_body> stream_head(const Response& response, unsigned version, bool keep_alive) {
    http::response<http::empty_body> head;
    head.version(version);
    head.result(response.status);
    if (!response.content_type.empty()) head.set(http::field::content_type, response.content_type);
    // insert adds a line where set would replace one, so a name repeated in response.headers, such
    // as Set-Cookie, keeps every value.
    for (const auto& [name, value] : response.headers) head.insert(name, value);
    // The version is major times ten plus minor: 11 is HTTP/1.1. At 10 keep-alive is refused even
    // when asked for, since only the connection's close marks the body's end.
    head.keep_alive(keep_alive && version >= 11);
    if (version >= 11) head.chunked(true);
    return head;
}

asio::awaitable<bool> write_streamed(Connection& c, const ServerLimits& limits, http::response<http::empty_body>& head,
                                     Response response, const Request& request) {
    const auto started = std::chrono::steady_clock::now();
    const bool chunked = head.chunked();
    const auto failed = [&](const error_code& ec) {
        log_dropped(c, request.method_text, request.path, write_drop(c, limits, ec));
        return false;
    };
    {
        http::response_serializer<http::empty_body> serializer(head);
        c.deadline(limits.write);
        auto [ec, n] = co_await http::async_write_header(c.socket(), serializer, use_tuple);
        c.no_deadline();
        if (ec) co_return failed(ec);
    }
    // Returns before response.stream() is ever called, so no part is made for HEAD.
    if (request.method == Method::head) co_return true;
    std::uint64_t sent = 0;
    std::optional<std::string> part = std::move(response.body);
    // The waits for the next part have no deadline here: they are the database's.
    for (;;) {
        // An empty part is skipped: a chunk of size zero is the end mark of the chunked coding and
        // would cut the body short.
        if (!part->empty()) {
            // Counts body bytes without chunk framing. A failed write returns at once, so when the
            // catch below logs this number, all the parts in it were written.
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
        auto [ec, n] = co_await asio::async_write(c.socket(), http::make_chunk_last(), use_tuple);
        c.no_deadline();
        if (ec) co_return failed(ec);
    }
    trace_log.debug("тело ответа отправлено method={} uri={} bytes={} duration={:.3} ms", request.method_text,
                    redact_target(request.target), sent,
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    co_return true;
}

}  // namespace zav::api::front
