#include "api/http_server.hpp"

#include "api/router.hpp"
#include "api/upgrade.hpp"
#include "error/error.hpp"
#include "log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <chrono>
#include <limits>
#include <optional>

namespace zav::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

auto& log = zav::log::target("zav_server::api::server");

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

// Writes `response` for a request of `method`; HEAD gets the header only.
asio::awaitable<error_code> write_response(beast::tcp_stream& stream, const Response& response, Method method,
                                           unsigned version, bool keep_alive) {
    http::response<http::string_body> res;
    res.version(version);
    res.result(response.status);
    if (!response.content_type.empty()) res.set(http::field::content_type, response.content_type);
    for (const auto& [name, value] : response.headers) res.insert(name, value);
    res.keep_alive(keep_alive);
    res.body() = response.body;
    res.prepare_payload();
    http::response_serializer<http::string_body> serializer(res);
    if (method == Method::head) {
        auto [ec, n] = co_await http::async_write_header(stream, serializer, use_tuple);
        co_return ec;
    }
    auto [ec, n] = co_await http::async_write(stream, serializer, use_tuple);
    co_return ec;
}

// A refusal that the server gives itself before any route is involved; the connection closes after it.
asio::awaitable<void> refuse(beast::tcp_stream& stream, unsigned status, std::string text) {
    co_await write_response(stream, Response::text(status, std::move(text)), Method::get, 11, false);
}

// After answering without reading the whole request, read and drop what the client is
// still sending, for a short while, so that closing does not reset the connection under
// the answer before the client has read it.
asio::awaitable<void> drain_input(beast::tcp_stream& stream) {
    constexpr std::size_t most = 16 * 1024 * 1024;
    std::array<char, 16384> sink;
    std::size_t total = 0;
    stream.expires_after(std::chrono::seconds(2));
    while (total < most) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
        if (ec) break;
        total += n;
    }
    stream.expires_never();
}

asio::awaitable<void> run_connection(beast::tcp_stream stream, std::shared_ptr<const Router> router) {
    beast::flat_buffer buffer;
    bool unread_input = false;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(header_limit);
        // The path's own limit is set once the header names the path.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        {
            auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
            if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
                ec == asio::error::operation_aborted) {
                break;
            }
            if (ec == http::error::header_limit) {
                co_await refuse(stream, 431, "Request Header Fields Too Large");
                unread_input = true;
                break;
            }
            if (ec) {
                co_await refuse(stream, 400, "Bad Request");
                unread_input = true;
                break;
            }
        }
        Request request = to_request(parser.get().base());
        const auto options = router->options_for(request.path);
        parser.body_limit(options.body_limit);
        const auto content_length = parser.content_length();
        // A protected route without a valid token is answered 401 from the head alone: its
        // body is neither asked for (no 100 Continue) nor read.
        const bool refused_unread = !router->admit(request) && !parser.is_done();
        if (refused_unread) {
            // Nothing to read: the router answers 401 below and the connection closes after it.
        } else if (content_length && *content_length > options.body_limit) {
            request.body_too_large = true;
        } else if (!parser.is_done()) {
            const auto expect = request.header("Expect");
            if (expect && iequals(*expect, "100-continue")) {
                http::response<http::empty_body> go_on{http::status::continue_, request.version};
                auto [ec, n] = co_await http::async_write(stream, go_on, use_tuple);
                if (ec) break;
            }
            auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
            if (ec == http::error::body_limit) {
                request.body_too_large = true;
            } else if (ec) {
                break;
            } else {
                request.body = std::move(parser.get().body());
            }
        } else {
            request.body = std::move(parser.get().body());
        }
        // An unread body leaves the connection out of step: it closes after this answer.
        const bool keep_alive = parser.keep_alive() && !request.body_too_large && !refused_unread;

        Response response = co_await router->handle(request);
        if (response.upgrade) {
            Upgrade upgrade{stream, parser.get()};
            co_await response.upgrade(upgrade);
            co_return;
        }
        unread_input = request.body_too_large || refused_unread;
        if (auto ec = co_await write_response(stream, response, request.method, request.version, keep_alive)) break;
        if (!keep_alive) break;
    }
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (unread_input) co_await drain_input(stream);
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

asio::awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<const Router> router) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), use_tuple);
        if (ec) {
            bool pause = false;
            if (!is_transient_accept_error(ec, &pause)) throw zav::Error(ec.message());
            log.error("Ошибка приёма подключения: {}", ec.message());
            if (pause) {
                // Out of descriptors or memory: give finishing connections a moment.
                asio::steady_timer timer(acceptor.get_executor(), std::chrono::seconds(1));
                co_await timer.async_wait(use_tuple);
            }
            continue;
        }
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto executor = socket.get_executor();
        asio::co_spawn(executor, run_connection(beast::tcp_stream(std::move(socket)), router), asio::detached);
    }
}

}  // namespace zav::api
