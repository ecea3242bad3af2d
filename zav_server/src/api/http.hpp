#pragma once
// The request and the response as handlers see them: plain data, no HTTP library types,
// so that handler files stay light to compile.
//
//     boost::asio::awaitable<Response> get_thing(server::AppState& state, Request& request) {
//         auto id = request.param("id");                 // from "/api/things/{id}"
//         auto auth = request.header("Authorization");   // case-insensitive
//         ...
//         co_return Response::json(to_json(thing));      // 200, application/json
//     }

#include "api/client_memory.hpp"
#include "api/error.hpp"
#include "auth/auth_user.hpp"
#include "text/ascii_case.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zav::server {
struct AppState;
}

namespace zav::api {

enum class Method : unsigned char { get, head, post, put, patch, del, options, other };

// "GET", "HEAD", ..., "DELETE", "OPTIONS"; "OTHER" for other.
std::string_view method_name(Method method) noexcept;

using Headers = std::vector<std::pair<std::string, std::string>>;

// How a route answers a caller who lacks its permission: 403 with an empty body, or 403
// with the plain text "Недостаточно прав".
enum class Refusal : unsigned char { empty, text };

// The access rule of one route, kept in the route table: no token, any valid token, or
// one permission with its refusal form.
struct Access {
    enum class Kind : unsigned char { open, token, permission };
    Kind kind = Kind::open;
    auth::Permission permission = auth::Permission::devices_read;  // for Kind::permission only
    Refusal refusal = Refusal::empty;                              // for Kind::permission only

    static constexpr Access open() noexcept { return {}; }
    static constexpr Access token() noexcept { return {Kind::token}; }
    static constexpr Access need(auth::Permission p, Refusal r = Refusal::empty) noexcept {
        return {Kind::permission, p, r};
    }
    bool operator==(const Access&) const = default;
};

// Tells a handler that its client has gone while its request is served: the connection was
// reset, or its client ended its sending with nothing more of it unread. The connection that
// brought the request gives it; used on the connection's thread.
class ClientPresence {
public:
    // Runs `gone`, on the connection's thread, once the client has gone; replaces the one
    // before, and an empty one ends the watch. False, watching nothing, when it has gone already.
    virtual bool on_gone(std::function<void()> gone) = 0;
    // The handler is to begin work that stores what its client is to be told of (an account
    // registered): from here on the connection is never closed for a newcomer, and the answer is
    // written unless its own client goes. False, nothing begun, when the connection was chosen
    // to be closed meanwhile: the work is not to begin.
    virtual bool begin_work() = 0;
    // The handler's work waits for its turn in a shared queue (a password's hash) and has stored
    // nothing (true), or no longer (false): while it waits, its answer gives way at the clients'
    // cap before those whose work is under way, as closing it loses nothing.
    virtual void queued(bool waiting) = 0;

protected:
    ~ClientPresence() = default;
};

struct Request {
    Method method = Method::get;
    std::string method_text;  // as received ("GET", "PROPFIND", ...)
    std::string target;       // as received: path and query
    std::string path;         // the target up to '?', still percent-encoded
    std::string query;        // after '?', raw; empty when none
    unsigned version = 11;    // 10 or 11
    Headers headers;          // as received, in order
    // The body, with the room it holds in the client-memory budget (api/client_memory.hpp): they
    // go when the request goes.
    ClientText body;
    // The client's address, from the connection that brought the request (never from a header):
    // "127.0.0.1", "::ffff:10.0.0.7"; empty for a request that came through no connection.
    std::string client_address;
    // Whether that client is still there, while the request is served; none for a request that
    // came through no connection.
    ClientPresence* presence = nullptr;
    // The room of the head's parsed form that the request holds (its target, its fields, its
    // caller): it goes when the request goes.
    Room head_room;
    // The body went over the route's limit; only routes that asked for it see this
    // (the others are answered 413 before their handler runs), and `body` then holds the
    // bytes up to the limit.
    bool body_too_large = false;
    // The body was left unread, holding no room: its caller's token lacks the route's permission,
    // which the route answers 403 once the head's inputs (path, query) are read.
    bool body_unread = false;
    Headers params;  // path parameters by name, percent-decoded
    // Set by the router before the handler runs: the matched route's access rule and, on a
    // route that needs a token, the caller it names (a request without a valid token never
    // reaches such a handler).
    Access access;
    std::optional<auth::AuthUser> auth;
    // Set by the router with the access rule: the pattern of the matched route
    // ("/api/devices/{id}"), for log lines; it lives as long as the router.
    std::string_view route;

    // The first header of that name (case-insensitive), or nullopt.
    std::optional<std::string_view> header(std::string_view name) const;
    // A path parameter of the matched route ("id", "device_type"), or nullopt.
    std::optional<std::string_view> param(std::string_view name) const;
};

// The rest of a body that is sent while it is being made: each call gives the next part
// (an empty part is skipped), none at the end. A failure is an exception; after the head
// has gone it ends the connection without the end of the body, so that the client sees an
// incomplete answer, never a shorter one taken as whole.
using BodyStream = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

// The raw connection handed to a handler that takes the connection over (the WebSocket
// upgrade); defined in api/upgrade.hpp.
struct Upgrade;
using UpgradeHandler = std::function<boost::asio::awaitable<void>(Upgrade&)>;

struct Response {
    unsigned status = 200;
    std::string content_type;  // empty: no Content-Type header
    std::string body;
    Headers headers;
    // When set, the connection is handed to it instead of writing this response.
    UpgradeHandler upgrade;
    // When set, the body is `body` followed by every part this gives, sent as it comes:
    // chunked to an HTTP/1.1 client, up to the connection's close to an HTTP/1.0 one.
    BodyStream stream;
    // For a server failure (5xx): what caused it, for the route's log line; never sent.
    std::string cause;
    // The connection closes after this answer (its request's work was dropped).
    bool close = false;
    // A 5xx that refuses load rather than reports a failure, logged by its refuser (a line an
    // interval): the route's log of every 5xx answer leaves it out.
    bool refusal = false;
    // Kept until the answer is written or its client has gone (a list answer's place and its
    // room among the heads: an unread answer holds them, not the next one's).
    std::shared_ptr<void> keep;

    // Status with a JSON body, "application/json".
    static Response json(std::string body, unsigned status = 200);
    // Status with a text body, "text/plain; charset=utf-8".
    static Response text(unsigned status, std::string body);
    // Status alone: empty body, no content type.
    static Response bare(unsigned status);
    // The ApiError body with its status.
    static Response error(const ApiError& error);

    // The first header of that name (case-insensitive), or nullopt.
    std::optional<std::string_view> header(std::string_view name) const;
};

// The server's answer when it is too busy to take a request now: 503 "Сервер занят приёмом других
// запросов, повторите запрос позже" as plain text, with Retry-After: 5.
Response busy_response();

// A path parameter read as text: the decoded segment, or the plain-text 400
// "Invalid URL: Invalid UTF-8 in `<name>`" when its bytes are not UTF-8.
std::variant<std::string, Response> text_param(const Request& request, std::string_view name);

using Handler = std::function<boost::asio::awaitable<Response>(server::AppState& state, Request& request)>;

inline constexpr std::size_t default_body_limit = 2 * 1024 * 1024;  // 2 MiB
inline constexpr std::size_t import_body_limit = 16 * 1024 * 1024;  // 16 MiB

// ASCII case-insensitive equality, for header names.
using text::iequals;

// %XX sequences decoded; a '%' not followed by two hex digits is kept as it is.
std::string percent_decode(std::string_view text);

// The target with the value of every `token` query parameter hidden, for log lines.
std::string redact_target(std::string_view target);

}  // namespace zav::api
