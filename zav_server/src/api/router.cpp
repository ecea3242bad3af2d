/*
 * Keeps the registered routes, finds the one for a path and serves a request from the token check
 * to the logged answer. Routes are grouped by pattern, with an entry per method, and patterns
 * without parameters are also indexed in sorted order. To serve a request, handle has dispatch
 * either fill in a refusal or return the handler, awaits that handler, adds the CORS headers and
 * writes the trace lines. The static queries answer questions about a matched route from the same
 * entries, and admit may check the token early, leaving the caller in request.auth so that
 * dispatch does not check again. Matches and handlers are passed as pointers into the router, so
 * it must outlive them and registration must be over before requests are served.
 */
#include "api/router.hpp"

#include "api/guard.hpp"
#include "api/json_body.hpp"
#include "log/log.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

namespace zav::api {
namespace {

// The HTTP layer's own target: the server's default filter hides its debug events.
auto& trace_log = zav::log::target("http::trace");
auto& log = zav::log::target("zav_server::api");

// Empty segments are kept: "/api/users/" gives "api", "users" and "", three segments, so it does
// not match "/api/users". "/" gives one empty segment, and a path without a leading slash gives
// none. The results are views into the argument, whose text must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> segments;
    if (path.empty() || path.front() != '/') return segments;
    path.remove_prefix(1);
    for (;;) {
        const auto slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

// A parameter fills its whole segment and has a name: "{id}" is one, while "{}" and "{id}.json"
// are compared as literal text.
bool is_param(std::string_view segment) {
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// Appends without looking for headers already present, so it must run once per response; a second
// run would send duplicates.
void add_cors_headers(Response& response, bool preflight) {
    response.headers.reserve(response.headers.size() + (preflight ? 4 : 3));
    response.headers.emplace_back("Access-Control-Allow-Origin", "*");
    if (preflight) {
        response.headers.emplace_back("Access-Control-Allow-Methods", "*");
        response.headers.emplace_back("Access-Control-Allow-Headers", "*");
    } else {
        response.headers.emplace_back("Access-Control-Expose-Headers", "*");
    }
    response.headers.emplace_back("Vary", "origin, access-control-request-method, access-control-request-headers");
}

}  // namespace

// A pattern and what its methods share. The body limit and the oversize rule are read from
// options, for the whole path. Access and door differ by method and must be read from the entry:
// the copies inside options belong to whichever registration set them.
struct RoutePath {
    std::string pattern;
    std::vector<std::string> segments;  // "{name}" for parameters
    RouteOptions options;
    struct Entry {
        Method method;
        Handler handler;
        Access access;
        bool reads_body = true;
        Door door{};
    };
    std::vector<Entry> handlers;

    // HEAD is looked up as GET, so it runs GET's handler under GET's access rule. Returns nullptr
    // when the path lacks the method, which dispatch answers with 405.
    const Entry* find(Method method) const {
        const auto wanted = method == Method::head ? Method::get : method;
        for (const auto& e : handlers) {
            if (e.method == wanted) return &e;
        }
        return nullptr;
    }
};

// The order of literal_. Insertion and lookup must both use it, or the binary search would miss
// routes.
bool Router::pattern_before(const RoutePath* path, std::string_view pattern) { return path->pattern < pattern; }

Router::Router(server::AppState& state) : state_(state) {}
// Defined here because RoutePath is complete only in this file, and destroying the paths needs the
// complete type.
Router::~Router() = default;

// Adds a method to a pattern, creating the pattern on first use. Registering the same method and
// pattern again replaces the handler, its access, body flag and door instead of adding a second
// entry.
Router& Router::route(Method method, std::string_view pattern, RouteHandler handler, RouteOptions options) {
    RoutePath* path = nullptr;
    for (auto& p : paths_) {
        if (p->pattern == pattern) path = p.get();
    }
    if (path == nullptr) {
        auto fresh = std::make_unique<RoutePath>();
        fresh->pattern = pattern;
        for (auto s : split_path(pattern)) fresh->segments.emplace_back(s);
        fresh->options = options;
        path = fresh.get();
        paths_.push_back(std::move(fresh));
        const bool literal =
            !path->segments.empty() && std::none_of(path->segments.begin(), path->segments.end(), is_param);
        // The index stores plain pointers to objects owned through paths_. They stay valid when
        // paths_ grows, since the objects themselves do not move.
        if (literal) {
            const auto at = std::lower_bound(literal_.begin(), literal_.end(), path->pattern, pattern_before);
            literal_.insert(at, path);
        }
    } else if (options.body_limit != default_body_limit || options.oversize_to_handler) {
        // A later method changes the shared options only if it asks for something special. After a
        // POST with the import limit, a GET with default options leaves that limit in place.
        path->options = options;
    }
    for (auto& e : path->handlers) {
        if (e.method == method) {
            e.handler = std::move(handler.call);
            e.access = options.access;
            e.reads_body = handler.reads_body;
            e.door = options.door;
            return *this;
        }
    }
    path->handlers.push_back({method, std::move(handler.call), options.access, handler.reads_body, options.door});
    return *this;
}

Router& Router::get(std::string_view p, RouteHandler h, RouteOptions o) {
    return route(Method::get, p, std::move(h), o);
}
Router& Router::post(std::string_view p, RouteHandler h, RouteOptions o) {
    return route(Method::post, p, std::move(h), o);
}
Router& Router::put(std::string_view p, RouteHandler h, RouteOptions o) {
    return route(Method::put, p, std::move(h), o);
}
Router& Router::patch(std::string_view p, RouteHandler h, RouteOptions o) {
    return route(Method::patch, p, std::move(h), o);
}
Router& Router::del(std::string_view p, RouteHandler h, RouteOptions o) {
    return route(Method::del, p, std::move(h), o);
}

// Returns the best pattern for a path, or nullptr if none fits. Pass nullptr for params when the
// route alone is wanted; without a match, params is left as it was.
const RoutePath* Router::find(std::string_view target_path, Headers* params) const {
    // A path that is a pattern without parameters, letter for letter, is that
    // route: it wins over every pattern with a parameter, literal over parameter.
    const auto literal = std::lower_bound(literal_.begin(), literal_.end(), target_path, pattern_before);
    // lower_bound gives the first pattern not less than the path, which may be a different one,
    // hence the comparison.
    if (literal != literal_.end() && (*literal)->pattern == target_path) {
        if (params != nullptr) params->clear();
        return *literal;
    }
    const auto segments = split_path(target_path);
    const RoutePath* best = nullptr;
    for (const auto& p : paths_) {
        if (p->segments.size() != segments.size()) continue;
        bool fits = true;
        for (std::size_t i = 0; i < segments.size() && fits; ++i) {
            // A parameter takes any segment but an empty one, so "/api/devices/" does not reach
            // "/api/devices/{id}". Literal segments are compared with the path as it was sent,
            // without percent-decoding.
            fits = is_param(p->segments[i]) ? !segments[i].empty() : p->segments[i] == segments[i];
        }
        if (!fits) continue;
        if (best == nullptr) {
            best = p.get();
            continue;
        }
        // At the first position where the two differ in kind, the literal wins.
        for (std::size_t i = 0; i < segments.size(); ++i) {
            // For "/a/b/c", both "/a/{x}/c" and "/a/b/{y}" fit; they first differ in kind at the
            // second segment, where the latter is literal and wins. If the kinds agree throughout,
            // the pattern registered first stays.
            const bool mine = is_param(p->segments[i]), theirs = is_param(best->segments[i]);
            if (mine != theirs) {
                if (!mine) best = p.get();
                break;
            }
        }
    }
    if (best != nullptr && params != nullptr) {
        params->clear();
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const auto& s = best->segments[i];
            // The braces are cut off, "{id}" giving "id". Decoding comes after the split, so an
            // encoded slash stays inside its value: "x%2Fy" is one segment and yields "x/y".
            if (is_param(s)) params->emplace_back(s.substr(1, s.size() - 2), percent_decode(segments[i]));
        }
    }
    return best;
}

RouteMatch Router::match(std::string_view path) const {
    RouteMatch route;
    route.path = find(path, &route.params);
    return route;
}

RouteOptions Router::options_for(std::string_view path) const {
    const auto* p = find(path, nullptr);
    return p != nullptr ? p->options : RouteOptions{};
}

RouteOptions Router::options_for(const RouteMatch& route) {
    return route.path != nullptr ? route.path->options : RouteOptions{};
}

bool Router::admit(Request& request) const {
    RouteMatch route;
    route.path = find(request.path, nullptr);
    return admit(request, route);
}

// Tells whether a caller already known holds rights on this route; without request.auth the answer
// is false, so admit has to come first. It is stricter than dispatch: a token route needs a caller
// with at least one permission here, and an open route never counts.
bool Router::entitled(const Request& request, const RouteMatch& route) {
    if (!request.auth) return false;
    const auto* entry = route.path != nullptr ? route.path->find(request.method) : nullptr;
    if (entry == nullptr) return false;
    switch (entry->access.kind) {
        case Access::Kind::open: return false;
        case Access::Kind::token: return !request.auth->permissions.empty();
        case Access::Kind::permission: return request.auth->permissions.contains(entry->access.permission);
    }
    return false;
}

bool Router::changes(const Request& request, const RouteMatch& route) {
    const auto method = request.method;
    return method != Method::get && method != Method::head && method != Method::options && entitled(request, route);
}

// True only when it is certain that the permission check will refuse a known caller. False is no
// grant: it also covers a caller not yet identified, an unknown path or method, and routes without
// a permission.
bool Router::denied(const Request& request, const RouteMatch& route) {
    if (!request.auth || request.method == Method::options || route.path == nullptr) return false;
    const auto* entry = route.path->find(request.method);
    return entry != nullptr && entry->access.kind == Access::Kind::permission &&
           !request.auth->permissions.contains(entry->access.permission);
}

// False for requests that dispatch answers without a handler: OPTIONS, an unknown path and a
// method the path does not have.
bool Router::reads_body(const Request& request, const RouteMatch& route) {
    if (request.method == Method::options || route.path == nullptr) return false;
    const auto* entry = route.path->find(request.method);
    return entry != nullptr && entry->reads_body;
}

// Checks the token ahead of handle and keeps the caller in the request. True means there is no
// token to refuse, not that the route exists: unknown paths and methods pass and get their 404 or
// 405 from dispatch. On false the error is dropped, and dispatch reads the token again to build
// the 401.
bool Router::admit(Request& request, const RouteMatch& route) const {
    if (request.auth || request.method == Method::options) return true;
    const auto* path = route.path;
    const auto* entry = path != nullptr ? path->find(request.method) : nullptr;
    if (entry == nullptr || entry->access.kind == Access::Kind::open) return true;
    auto caller = extract_auth_user(state_, request);
    if (auto* user = std::get_if<auth::AuthUser>(&caller)) {
        request.auth = std::move(*user);
        return true;
    }
    return false;
}

Door Router::door(const Request& request, const RouteMatch& route) {
    if (request.method == Method::options || route.path == nullptr) return {};
    const auto* entry = route.path->find(request.method);
    return entry != nullptr ? entry->door : Door{};
}

std::size_t Router::largest_request_room() const {
    std::size_t most = 0;
    for (const auto& p : paths_) {
        for (const auto& e : p->handlers) {
            // Counts the body itself plus the multiple for its parsed form: a limit of 1000 bytes
            // with a multiple of 3 needs 4000. Methods that read no body do not count, so the
            // result is 0 if none does.
            if (e.reads_body) most = std::max(most, p->options.body_limit * (1 + parsed_multiple_of(e.door)));
        }
    }
    return most;
}

// Lists a route per registered method, grouped by pattern in order of first registration. HEAD has
// no line of its own, being served by GET.
std::vector<RouteInfo> Router::routes() const {
    std::vector<RouteInfo> out;
    for (const auto& p : paths_) {
        for (const auto& e : p->handlers)
            out.push_back({e.method, p->pattern, e.access, p->options.body_limit, e.reads_body, e.door});
    }
    return out;
}

// Returns the handler to run, or nullptr with the response already filled in. The order of checks
// decides which refusal a client sees: path, method, token, then body size. The permission is not
// checked here but by the handler that adapt builds, after the inputs are read.
const Handler* Router::dispatch(Request& request, const RoutePath* path, Response& response) const {
    // CORS: every OPTIONS request is answered here, before routing.
    if (request.method == Method::options) {
        response = Response::bare(200);
        add_cors_headers(response, true);
        return nullptr;
    }
    if (path == nullptr) {
        response = Response::bare(404);
        return nullptr;
    }
    const auto* entry = path->find(request.method);
    if (entry == nullptr) {
        std::string allow;
        for (const auto& e : path->handlers) {
            if (!allow.empty()) allow += ',';
            allow += method_name(e.method);
            // HEAD is added because find serves it through GET: a path with GET and POST allows
            // GET, HEAD and POST.
            if (e.method == Method::get) allow += ",HEAD";
        }
        response = Response::bare(405);
        response.headers.emplace_back("Allow", std::move(allow));
        return nullptr;
    }
    // Set before the first refusal that depends on the route. The adapted handler reads its
    // permission and refusal form from request.access, and the error line in handle names
    // request.route.
    request.access = entry->access;
    request.route = path->pattern;
    if (entry->access.kind != Access::Kind::open && !request.auth) {
        // The token comes first: before the body limit and before the handler.
        auto caller = extract_auth_user(state_, request);
        if (auto* user = std::get_if<auth::AuthUser>(&caller)) {
            request.auth = std::move(*user);
        } else {
            response = Response::error(std::get<ApiError>(caller));
            return nullptr;
        }
    }
    // A route with oversize_to_handler gets the request despite the flag, and its handler has to
    // deal with body_too_large itself.
    if (request.body_too_large && !path->options.oversize_to_handler) {
        response = body_too_large_response();
        return nullptr;
    }
    return &entry->handler;
}

// The request is held by reference across the wait, so the caller must keep it alive until the
// answer is there.
boost::asio::awaitable<Response> Router::handle(Request& request) const {
    auto route = match(request.path);
    auto task = handle(request, std::move(route));
    co_return co_await std::move(task);
}

// One coroutine for the whole service of a request; what needs no wait is done in
// plain functions around it, so that its frame stays small.
boost::asio::awaitable<Response> Router::handle(Request& request, RouteMatch route) const {
    const auto started = std::chrono::steady_clock::now();
    // The target is redacted only for a line that is written.
    const bool tracing = trace_log.should_log(spdlog::level::debug);
    // The level is read once and passed on to finish_trace, so a change of level in the middle of
    // a request cannot leave a start line without its end line.
    if (tracing) {
        trace_log.debug("начало обработки запроса method={} uri={} version=HTTP/{}.{}", request.method_text,
                        redact_target(request.target), request.version / 10, request.version % 10);
    }
    request.params = std::move(route.params);
    Response response;
    // On nullptr the response already holds the refusal, and it still gets its CORS headers and
    // trace line below.
    if (const auto* handler = dispatch(request, route.path, response)) {
        try {
            response = co_await (*handler)(state_, request);
        } catch (const std::exception& e) {
            // The last resort for what gets past the adapter, which turns a handler's own failures
            // into answers itself. The exception text goes to the log, while the client gets a
            // fixed message.
            log.error("Ошибка обработчика {} {}: {}", method_name(request.method), request.route, e.what());
            response = Response::text(500, "Внутренняя ошибка сервера");
        }
    }
    // The answer to OPTIONS got its headers in dispatch; adding them again would send them twice.
    if (request.method != Method::options) add_cors_headers(response, false);
    finish_trace(request, response, started, tracing);
    co_return response;
}

void Router::finish_trace(const Request& request, const Response& response,
                          std::chrono::steady_clock::time_point started, bool tracing) {
    // A 5xx refusal of load is its refuser's to log (Response::refusal), not a failure.
    const bool failed = response.status >= 500 && !response.refusal;
    // Leaves before the target is redacted, so an ordinary answer costs nothing here when debug is
    // off.
    if (!tracing && !failed) return;
    const auto latency = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    const auto uri = redact_target(request.target);
    // Every response is logged at debug; a server error is a failure and is logged at error as well.
    if (tracing) {
        trace_log.debug("запрос обработан method={} uri={} status={} latency={:.3} ms", request.method_text, uri,
                        response.status, latency);
    }
    if (failed) {
        trace_log.error("ошибка обработки запроса method={} uri={} status={} latency={:.3} ms", request.method_text,
                        uri, response.status, latency);
    }
}

}  // namespace zav::api
