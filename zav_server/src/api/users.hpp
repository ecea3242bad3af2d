#pragma once
// User management: list, read, create, edit and delete accounts, and give or take a role.
// Reading needs users:read (refusal: empty 403); every change users:manage (refusal: the
// text "Недостаточно прав"). Failures of the changing endpoints are plain text (a database
// or hasher failure shows that component's own message); of the reading ones a bare status.
//
//   GET    /api/users            200 {"users":[UserResponse..],"total":n}
//   GET    /api/users/{id}       200 UserResponse
//   POST   /api/users            201 UserResponse
//   PATCH  /api/users/{id}       200 UserResponse
//   PUT    /api/users/{id}/role  200 UserResponse
//   DELETE /api/users/{id}       204

#include "api/router.hpp"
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

boost::asio::awaitable<Response> list_users(server::AppState& state, Request& request);
boost::asio::awaitable<Response> get_user(server::AppState& state, Request& request);
boost::asio::awaitable<Response> create_user(server::AppState& state, Request& request);
boost::asio::awaitable<Response> update_user(server::AppState& state, Request& request);
boost::asio::awaitable<Response> assign_user_role(server::AppState& state, Request& request);
boost::asio::awaitable<Response> delete_user(server::AppState& state, Request& request);

}  // namespace zav::api
