#pragma once
// The two steps of every protected route: who is calling (the bearer token) and whether the
// caller holds the route's one permission.
//
// The router runs extract_auth_user for every route whose access rule needs a token, before
// the body is read, and answers 401 itself; a handler finds the caller in `request.auth`.
// The route adapter (api/route.hpp) reads a handler's path, query and body first (their
// refusals win over 403), then calls require_route_permission, which answers 403 in the route's refusal form and has then already journaled
// the access-denied entry (spawn_event_log: by itself, or counted into one entry with the
// account's other refusals of that permission past ten in five seconds). Code outside the route
// table (the live channel) calls require_permission with its own AuthUser.

#include "api/http.hpp"
#include "auth/auth_user.hpp"
#include "records/event_log.hpp"
#include "time/datetime.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <variant>

namespace zav::auth {
class VerificationKey;
}

namespace zav::api {

// The caller named by the first Authorization header ("Bearer <token>"), or the 401 ApiError:
// "Missing Authorization header" when there is none or its value holds a byte other than
// TAB and 0x20..0x7E; "Invalid Authorization format, expected: Bearer <token>" when it does
// not start with exactly "Bearer "; otherwise the verifier's own refusal (invalid_token or
// token_expired). The token is everything after "Bearer ", untrimmed.
std::variant<auth::AuthUser, ApiError> extract_auth_user(const auth::VerificationKey& key, const Headers& headers,
                                                         const DateTime& now = DateTime::now());
std::variant<auth::AuthUser, ApiError> extract_auth_user(const server::AppState& state, const Request& request);

// The access-denied entry of a refusal: action access_denied, entity auth, entity_id the
// permission's code, entity_name its description, details {"missing_permission":..,"role_name":..}.
records::EventLog access_denied_entry(const auth::AuthUser& caller, auth::Permission missing, const DateTime& now);

// True when the caller holds `permission`. Otherwise journals the access-denied entry without
// waiting (spawn_event_log; a failure only logs a warning) and gives false. Reads no database.
boost::asio::awaitable<bool> require_permission(server::AppState& state, const auth::AuthUser& caller,
                                                auth::Permission permission);

// The route's permission check for a handler: nullopt when the request may go on (the
// route needs no permission, or the caller holds it), else the 403 in the route's form.
boost::asio::awaitable<std::optional<Response>> require_route_permission(server::AppState& state,
                                                                         const Request& request);

// 403 with an empty body, or 403 "Недостаточно прав" as plain text.
Response refusal_response(Refusal refusal);

}  // namespace zav::api
