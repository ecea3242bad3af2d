/*
 * Finds out who is calling from the bearer token and whether that caller may go on.
 * extract_auth_user gives the caller or a 401; require_route_permission later takes the caller
 * from request.auth, asks require_permission and turns a false into the route's 403. Permissions
 * are tested on the caller in hand, and a refusal is journaled before it is reported.
 */
#include "api/guard.hpp"

#include "api/audit.hpp"
#include "auth/token.hpp"
#include "server/app_state.hpp"

namespace zav::api {
namespace {

constexpr std::string_view log_target = "zav_server::auth::middleware";

ApiError unauthorized(std::string text) {
    return ApiError{401, std::move(text), ErrorCode::invalid_token, std::nullopt};
}

bool visible_ascii_or_tab(std::string_view value) {
    for (unsigned char c : value) {
        // Read as unsigned, a UTF-8 byte such as 0xC3 is 195 and fails the upper bound, as does
        // DEL, 127. An empty value passes here and is refused later for lacking the scheme.
        if (c != '\t' && (c < 32 || c > 126)) return false;
    }
    return true;
}

}  // namespace

std::variant<auth::AuthUser, ApiError> extract_auth_user(const auth::VerificationKey& key, const Headers& headers,
                                                         const DateTime& now) {
    const std::string* value = nullptr;
    for (const auto& [name, v] : headers) {
        // The name matches in any letter case, and the search stops at the first match: a
        // malformed first header is refused even if a valid one follows.
        if (iequals(name, "Authorization")) {
            value = &v;
            break;
        }
    }
    if (value == nullptr || !visible_ascii_or_tab(*value)) return unauthorized("Missing Authorization header");
    constexpr std::string_view scheme = "Bearer ";
    // Unlike the header's name, the scheme is case-sensitive: "bearer abc" is refused. A bare
    // "Bearer " passes, and the verifier gets an empty token.
    if (!std::string_view(*value).starts_with(scheme)) {
        return unauthorized("Invalid Authorization format, expected: Bearer <token>");
    }
    auto verified = auth::verify_token(key, std::string_view(*value).substr(scheme.size()), now);
    if (auto* error = std::get_if<auth::TokenError>(&verified)) return token_refusal(*error);
    return auth::auth_user_from_claims(std::get<auth::TokenClaims>(std::move(verified)));
}

std::variant<auth::AuthUser, ApiError> extract_auth_user(const server::AppState& state, const Request& request) {
    return extract_auth_user(state.jwt_decoding_key, request.headers);
}

records::EventLog access_denied_entry(const auth::AuthUser& caller, auth::Permission missing, const DateTime& now) {
    auto entry = audit_entry(caller.id, caller.username, records::EventAction::AccessDenied, records::EntityType::Auth,
                             std::string(auth::code(missing)), std::string(auth::description(missing)));
    entry.details = json::Value(json::Object{{"missing_permission", json::Value(auth::code(missing))},
                                             {"role_name", text_or_null(caller.role_name)}});
    entry.timestamp = now;
    return entry;
}

// The body runs only once awaited and holds state and caller by reference, so both must live until
// the await ends.
boost::asio::awaitable<bool> require_permission(server::AppState& state, const auth::AuthUser& caller,
                                                auth::Permission permission) {
    if (caller.permissions.contains(permission)) co_return true;
    auto entry = access_denied_entry(caller, permission, DateTime::now());
    auto spawn = spawn_event_log(state.db, std::move(entry), log_target, "Не удалось записать AccessDenied в журнал: ");
    co_await std::move(spawn);
    co_return false;
}

boost::asio::awaitable<std::optional<Response>> require_route_permission(server::AppState& state,
                                                                         const Request& request) {
    if (request.access.kind != Access::Kind::permission) co_return std::nullopt;
    // Refuses rather than lets through when no caller is set; nothing is journaled, as there is
    // nobody to name.
    if (!request.auth) co_return refusal_response(request.access.refusal);  // the router never lets this happen
    // nullopt means go on, so a true check maps to an empty result.
    auto check = require_permission(state, *request.auth, request.access.permission);
    if (co_await std::move(check)) co_return std::nullopt;
    co_return refusal_response(request.access.refusal);
}

Response refusal_response(Refusal refusal) {
    // Any form other than text gets the empty body.
    return refusal == Refusal::text ? Response::text(403, "Недостаточно прав") : Response::bare(403);
}

}  // namespace zav::api
