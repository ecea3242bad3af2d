#pragma once
// Getting into the system: login, registration, the current user and the permission
// catalogue, with the shared pieces of the account endpoints.
//
//   POST /api/auth/login     no token       200 LoginResponse
//   POST /api/auth/register  no token       201 LoginResponse
//   GET  /api/auth/me        any token      200 AccountInfo
//   GET  /api/permissions    any token      200 the permission catalogue

#include "api/handler.hpp"
#include "auth/password.hpp"
#include "auth/permissions.hpp"
#include "db/database.hpp"
#include "time/datetime.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zav::auth {
struct Role;
struct User;
}  // namespace zav::auth

namespace zav::api {

// The account as login, registration and /api/auth/me show it: `role_id`, `role_name` and
// `permissions` come from the role actually loaded (none: both keys left out, no permissions).
struct AccountInfo {
    std::string id;
    std::string username;
    std::optional<std::string> display_name;
    DateTime created_at;
    std::optional<std::string> role_id;
    std::optional<std::string> role_name;
    std::vector<auth::Permission> permissions;
};

// {"id":..,"username":..,"display_name":..|null,"created_at":"..Z"[,"role_id":..,"role_name":..],"permissions":[..]}
std::string to_json(const AccountInfo& info);
AccountInfo account_info(const auth::User& user, const auth::Role* role);

struct LoginResponse {
    std::string token;
    AccountInfo user;
    DateTime expires_at;
};
// {"token":..,"user":{..},"expires_at":"..Z"}
std::string to_json(const LoginResponse& response);

// The first User-Agent header when each of its bytes is TAB or 0x20..0x7E; nullopt otherwise.
std::optional<std::string> user_agent_header(const Headers& headers);

// A failure of login, registration or the current user: the JSON 500 {"error":"Ошибка сервера",
// "code":"server_error"}, logged as "<context>: <error>" ("DB error", "Verify error", ...).
inline constexpr RouteFailure accounts_failure{"zav_server::api::auth", "DB error", FailureForm::api_error};

struct LoginRequest {
    std::string username;
    std::string password;
};
struct RegisterRequest {
    std::string username;
    std::string password;
    std::optional<std::string> display_name;
};
LoginRequest read_login_request(json::Reader& r);        // "struct LoginRequest"
RegisterRequest read_register_request(json::Reader& r);  // "struct RegisterRequest"

// A password that the hasher would read differently from what was sent (it stops at a zero byte).
inline constexpr std::string_view zero_byte_password_text = "Пароль не должен содержать символ U+0000";
inline constexpr std::string_view short_password_text = "Пароль должен быть не менее 6 символов";
// At least 6 bytes of UTF-8 (not characters).
inline bool password_long_enough(std::string_view password) { return password.size() >= 6; }
inline bool password_has_zero_byte(std::string_view password) { return password.find('\0') != std::string_view::npos; }

// The answer to a request whose client address holds all its places in the password hashing
// pool (auth/password.hpp): 429 "Слишком много проверок паролей с этого адреса, повторите
// запрос позже" as plain text, with Retry-After: 1. Logged at warn, one line in 10 s at most
// with the count of those left out.
Response hashing_refusal(std::string_view client_address);

// A place of the client at `client_address` in the hashing pool, or the refusal: past the
// address's places hashing_refusal(); past the places of all addresses together, when the
// address holds one already or no hash waits to give way to it, busy_response() (503 with
// Retry-After), logged as the other is.
std::variant<auth::HashingPlace, Response> take_hashing_place(auth::HashingPool& pool, std::string_view client_address);

// The answer to a request of the client at `client_address` whose hash was dropped unhashed by
// `pool` (its client went while it waited, its wait passed the pool's deadline, or it gave way
// to an address holding no place):
// busy_response(), the connection closed after it; logged as the refusals are.
Response hashing_dropped(const auth::HashingPool& pool, std::string_view client_address);

// Each takes a place of its client's address in the hashing pool before anything else
// (take_hashing_place()).
boost::asio::awaitable<Response> login(const db::Database& db, auth::HashingPool& hashing, TokenIssuer issuer,
                                       UserAgent agent, ClientAddress client, JsonBody<read_login_request> body);
boost::asio::awaitable<Response> register_user(const db::Database& db, auth::HashingPool& hashing, TokenIssuer issuer,
                                               UserAgent agent, ClientAddress client,
                                               JsonBody<read_register_request> body);
boost::asio::awaitable<Response> current_user(const db::Database& db, const auth::AuthUser& caller);
boost::asio::awaitable<Response> get_permissions();

}  // namespace zav::api
