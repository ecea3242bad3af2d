#include "api/front/session.hpp"

#include "api/front/framing.hpp"
#include "api/front/streaming.hpp"
#include "api/router.hpp"
#include "api/upgrade.hpp"
#include "log/log.hpp"

#include <boost/beast/http/error.hpp>

#include <exception>
#include <limits>

namespace zav::api::front {

namespace {

auto& log = zav::log::target("zav_server::api::server");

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
        auto ec = co_await read_paced(c, limits, buffer, parser, pace, Until::head);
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
        // A protected route without a valid token is answered 401 from the head
        // alone: its body is neither asked for (no 100 Continue) nor read.
        const bool refused_unread = !router.admit(request, route) && !parser.is_done();
        if (refused_unread) {
            // Nothing to read: the router answers 401 below and the connection closes
            // after it.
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
            auto ec = co_await read_paced(c, limits, buffer, parser, pace, Until::message);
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
        // An unread body leaves the connection out of step: it closes after this
        // answer.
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
        // Formed before anything is written: a response that cannot be sent is
        // answered 500.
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
        // Waiting for the first bytes of the next request: read at once, so that a
        // client that sends its request as it connects costs one read. The choice
        // at the bound sees bytes that the thread has yet to read in the socket,
        // and the count of those it has read once the connection is listed as
        // sending its head.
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
