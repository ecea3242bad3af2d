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

#include "api/answer_places.hpp"
#include "api/handler.hpp"
#include "auth/permissions.hpp"
#include "db/database.hpp"

#include <optional>
#include <string>
#include <vector>

#include <string_view>

namespace zav::api {

// Exactly 5 bytes equal to "admin" once ASCII capitals are lowered (callers pass a trimmed name).
bool is_reserved_role_name(std::string_view name) noexcept;

// Failures of the reading routes are bare 500s logged "list_roles: " / "get_role: ";
// of the changing ones the error's text, logged "admin/roles: ".
inline constexpr std::string_view roles_log = "zav_server::api::roles";
inline constexpr RouteFailure list_roles_failure{roles_log, "list_roles"};
inline constexpr RouteFailure get_role_failure{roles_log, "get_role"};
inline constexpr RouteFailure roles_change_failure{roles_log, "admin/roles", FailureForm::text};

struct CreateRoleRequest {
    std::string name;
    std::optional<std::string> description;
    std::vector<auth::Permission> permissions;
};
struct UpdateRoleRequest {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::vector<auth::Permission>> permissions;
};
CreateRoleRequest read_create_role_request(json::Reader& r);  // "struct CreateRoleRequest"
UpdateRoleRequest read_update_role_request(json::Reader& r);  // "struct UpdateRoleRequest"

boost::asio::awaitable<Response> list_roles(const db::Database& db, AnswerPlaces& places, const Request& request);
boost::asio::awaitable<Response> get_role(const db::Database& db, PathText<"id"> id);
boost::asio::awaitable<Response> create_role(const db::Database& db, const auth::AuthUser& caller,
                                             JsonBody<read_create_role_request> body);
boost::asio::awaitable<Response> update_role(const db::Database& db, const auth::AuthUser& caller, PathText<"id"> id,
                                             JsonBody<read_update_role_request> body);
boost::asio::awaitable<Response> delete_role(const db::Database& db, const auth::AuthUser& caller, PathText<"id"> id);

}  // namespace zav::api
