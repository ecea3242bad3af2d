#pragma once
// User management: list, read, create, edit and delete accounts, and give or take a role.
// Reading needs users:read (refusal: empty 403); every change users:manage (refusal: the
// text "Недостаточно прав"). Failures of the changing endpoints are plain text (a database
// or hasher failure shows that component's own message); of the reading ones a bare status;
// each is logged "admin/users: <error>".
//
//   GET    /api/users            200 {"users":[UserResponse..],"total":n}
//   GET    /api/users/{id}       200 UserResponse
//   POST   /api/users            201 UserResponse
//   PATCH  /api/users/{id}       200 UserResponse
//   PUT    /api/users/{id}/role  200 UserResponse
//   DELETE /api/users/{id}       204

#include "api/answer_places.hpp"
#include "api/handler.hpp"
#include "auth/hashing_settings.hpp"
#include "db/database.hpp"
#include "time/datetime.hpp"

#include <optional>
#include <string>

namespace zav::api {

// One account as these endpoints show it; every key always written (null when none).
struct UserResponse {
    std::string id;
    std::string username;
    std::optional<std::string> display_name;
    DateTime created_at;
    DateTime updated_at;
    std::optional<std::string> role_id;    // as stored, even when no role has that id
    std::optional<std::string> role_name;  // of the role that role_id names, when it can be read
};
std::string to_json(const UserResponse& user);

inline constexpr RouteFailure users_read_failure{"zav_server::api::users", "admin/users"};
inline constexpr RouteFailure users_change_failure{"zav_server::api::users", "admin/users", FailureForm::text};

struct CreateUserRequest {
    std::string username;
    std::string password;
    std::optional<std::string> display_name;
    std::optional<std::string> role_id;
};
struct UpdateUserRequest {
    std::optional<std::string> display_name;
    std::optional<std::string> password;
};
struct AssignRoleRequest {
    std::optional<std::string> role_id;
};
CreateUserRequest read_create_user_request(json::Reader& r);  // "struct CreateUserRequest"
UpdateUserRequest read_update_user_request(json::Reader& r);  // "struct UpdateUserRequest"
AssignRoleRequest read_assign_role_request(json::Reader& r);  // "struct AssignRoleRequest"

boost::asio::awaitable<Response> list_users(const db::Database& db, AnswerPlaces& places, const Request& request);
boost::asio::awaitable<Response> get_user(const db::Database& db, PathText<"id"> id);
// A new password is hashed in a place of the caller's address (past its bound or the sum, as
// take_hashing_place() in api/accounts.hpp says; dropped unhashed, as hashing_dropped() says).
boost::asio::awaitable<Response> create_user(const db::Database& db, auth::HashingPool& hashing,
                                             const auth::AuthUser& caller, ClientAddress client,
                                             JsonBody<read_create_user_request> body);
boost::asio::awaitable<Response> update_user(const db::Database& db, auth::HashingPool& hashing,
                                             const auth::AuthUser& caller, ClientAddress client, PathText<"id"> id,
                                             JsonBody<read_update_user_request> body);
boost::asio::awaitable<Response> assign_user_role(const db::Database& db, const auth::AuthUser& caller,
                                                  PathText<"id"> id, JsonBody<read_assign_role_request> body);
boost::asio::awaitable<Response> delete_user(const db::Database& db, const auth::AuthUser& caller, PathText<"id"> id);

}  // namespace zav::api
