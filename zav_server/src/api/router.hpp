#pragma once
// The router: method and path to handler, with the CORS and request-trace layers.
//
// Registering (build_router does it for every route; later handler groups add theirs):
//
//     router.get("/api/devices/{id}", get_device);
//     router.post("/api/devices/import", import_devices, {.body_limit = import_body_limit});
//     router.del("/api/devices/{id}", delete_device, {.access = Access::need(Permission::devices_delete)});
//
// Matching: a pattern is literal segments and parameter segments ("{id}"); a parameter
// takes exactly one whole, non-empty segment. At the same position a literal segment
// wins over a parameter whatever the order of registration; a trailing slash makes a
// different path. The path is found first, then the method: a known path without the
// method answers 405 with an Allow header; no path answers 404; both with empty bodies.
// A GET route also answers HEAD (the server drops the body).
//
// Access: each route carries its rule (RouteOptions::access). On a route that needs a token
// the router runs extract_auth_user (api/guard.hpp) before anything else of the request:
// no valid token answers 401 with the ApiError body, before the body limit (413) and
// before the handler; the caller is then in `request.auth`. The permission itself is
// checked by the route adapter (api/route.hpp) after it has read the handler's path, query
// and body (require_route_permission in api/guard.hpp), so that a malformed body is refused
// as such; the adapter also answers and logs the handler's failures. Through the front, a
// caller without the route's permission is answered 403 from the head: its body is neither
// read nor given room (Request::body_unread).
//
// Layers, outermost first: request trace (debug events of the HTTP target; a failure
// at error), then CORS (every OPTIONS answered here with 200 and the allow-everything
// headers; every other response gets Access-Control-Allow-Origin "*", the Vary header
// and Access-Control-Expose-Headers "*"), then the route.

#include "api/door.hpp"
#include "api/http.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zav::api {

struct RouteOptions {
    // The largest request body this path reads; the whole path shares one limit.
    std::size_t body_limit = default_body_limit;
    // When the body goes over the limit: false answers 413 at once; true hands the
    // request to the handler with `body_too_large` set (the multipart import reports it itself).
    bool oversize_to_handler = false;
    // Who may call this method of the path (per method, unlike the two above).
    Access access = Access::open();
    // How the method is admitted (per method): the bound of what a caller makes the server hold
    // or do through it (api/door.hpp). The route table's test fails for a route without one.
    Door door{};
};

// A method handler as the router keeps it, with whether it reads the request's body: a body
// sent to one that reads none is dropped as it arrives, within the path's limit and the body's
// deadline, and holds no memory. The typed route adapter (api/route.hpp) knows it from the
// handler's inputs; a plain handler is taken to read its body.
struct RouteHandler {
    Handler call;
    bool reads_body = true;

    template <class F>
    requires std::is_constructible_v<Handler, F> RouteHandler(F f, bool reads = true)
        : call(std::move(f)), reads_body(reads) {}
    boost::asio::awaitable<Response> operator()(server::AppState& state, Request& request) const {
        return call(state, request);
    }
};

// One registered method handler, for tests that walk the route table.
struct RouteInfo {
    Method method;
    std::string pattern;
    Access access = Access::open();
    std::size_t body_limit;
    bool reads_body = true;
    Door door{};
};

// One path of the route table with its method handlers; defined in router.cpp.
struct RoutePath;

// The route a request's path leads to, found once per request and handed to each step of
// it (body limit, token, handler); `path` is null when no route has that path.
struct RouteMatch {
    const RoutePath* path = nullptr;
    Headers params;  // the path parameters, percent-decoded
};

class Router {
public:
    // `state` is handed to every handler; it must outlive the router.
    explicit Router(server::AppState& state);
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    Router& route(Method method, std::string_view pattern, RouteHandler handler, RouteOptions options = {});
    Router& get(std::string_view pattern, RouteHandler handler, RouteOptions options = {});
    Router& post(std::string_view pattern, RouteHandler handler, RouteOptions options = {});
    Router& put(std::string_view pattern, RouteHandler handler, RouteOptions options = {});
    Router& patch(std::string_view pattern, RouteHandler handler, RouteOptions options = {});
    Router& del(std::string_view pattern, RouteHandler handler, RouteOptions options = {});

    // The route of `path`, with its parameters.
    RouteMatch match(std::string_view path) const;

    // What the server needs before reading a body: the limit for this path (the default
    // when no route matches) and whether an oversized body goes to the handler.
    RouteOptions options_for(std::string_view path) const;
    static RouteOptions options_for(const RouteMatch& route);

    // Before the body is read: false when the request goes to a route that needs a token
    // and carries no valid one (it is then answered 401 from its head, and its body need
    // not be read); true otherwise, with the caller put in `request.auth` where there is one.
    bool admit(Request& request) const;
    bool admit(Request& request, const RouteMatch& route) const;

    // After admit: whether the request's token grants its route's permission (on a route
    // that needs a token alone, whether it carries any permission). The client budget serves
    // such a request's body from its operators' part, charged to the token's account, every
    // other from its open part.
    static bool entitled(const Request& request, const RouteMatch& route);
    // After admit: whether the request's route needs a permission that its caller's token lacks.
    // The front answers such a request 403 from its head (Request::body_unread).
    static bool denied(const Request& request, const RouteMatch& route);
    // After admit: whether `request` is a change (any method but GET, HEAD and OPTIONS) that its
    // token grants (entitled): its handler's work, once begun, is answered.
    static bool changes(const Request& request, const RouteMatch& route);
    // Whether a handler reads the body of `request`: false where none serves its method and
    // path (OPTIONS, 404, 405) and where the one that does reads no body.
    static bool reads_body(const Request& request, const RouteMatch& route);
    // The door of the handler that serves `request` (an undeclared one where none serves it): the
    // front takes room for its body's parsed form by it (parsed_multiple_of).
    static Door door(const Request& request, const RouteMatch& route);
    // The most room one request of this table takes in the client budget: over the handlers that
    // read a body, its path's limit and what its door makes of it (parsed_multiple_of: an
    // import's 16 MiB and twice that, 48 MiB, in the server's table). The operators' part and an
    // account's least share hold at least this, so that every door's largest request is served.
    std::size_t largest_request_room() const;

    // Every method handler in registration order (GET only once, HEAD implied).
    std::vector<RouteInfo> routes() const;

    // The whole service: trace, CORS, route. Never throws: a handler's exception is
    // logged and answered 500. The second form takes the route found by `match` for the
    // request's path, and moves its parameters into the request.
    boost::asio::awaitable<Response> handle(Request& request) const;
    boost::asio::awaitable<Response> handle(Request& request, RouteMatch route) const;

    server::AppState& state() const { return state_; }

private:
    // The handler of the request's route, or null with the answer in `response`
    // (OPTIONS, no such path or method, no valid token, a body over the limit).
    const Handler* dispatch(Request& request, const RoutePath* path, Response& response) const;
    // The trace lines of an answered request.
    static void finish_trace(const Request& request, const Response& response,
                             std::chrono::steady_clock::time_point started, bool tracing);
    const RoutePath* find(std::string_view path, Headers* params) const;

    server::AppState& state_;
    std::vector<std::unique_ptr<RoutePath>> paths_;  // registration order
    // The patterns without parameters, in the order of their text, for finding an
    // exact path at once.
    std::vector<const RoutePath*> literal_;
    static bool pattern_before(const RoutePath* path, std::string_view pattern);
};

}  // namespace zav::api
