#pragma once
// Role management: list and read roles (roles:read, refusal an empty 403), create, edit and
// delete them (roles:manage, refusal the text "Недостаточно прав"). The system role is
// shown but never edited or deleted, and no other role may be named "admin" in any case.
//
//   GET    /api/roles       200 [Role..] by name
//   GET    /api/roles/{id}  200 Role
//   POST   /api/roles       201 Role
//   PATCH  /api/roles/{id}  200 Role
//   DELETE /api/roles/{id}  204

#include "api/router.hpp"

#include <string_view>

namespace zav::api {

// Exactly 5 bytes equal to "admin" once ASCII capitals are lowered (callers pass a trimmed name).
bool is_reserved_role_name(std::string_view name) noexcept;

boost::asio::awaitable<Response> list_roles(server::AppState& state, Request& request);
boost::asio::awaitable<Response> get_role(server::AppState& state, Request& request);
boost::asio::awaitable<Response> create_role(server::AppState& state, Request& request);
boost::asio::awaitable<Response> update_role(server::AppState& state, Request& request);
boost::asio::awaitable<Response> delete_role(server::AppState& state, Request& request);

}  // namespace zav::api
