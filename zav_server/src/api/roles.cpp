#include "api/roles.hpp"

#include "api/audit.hpp"
#include "api/guard.hpp"
#include "api/json_body.hpp"
#include "auth/role.hpp"
#include "db/accounts.hpp"
#include "log/log.hpp"
#include "server/app_state.hpp"
#include "text/white_space.hpp"

#include <algorithm>

namespace zav::api {
namespace {

auto& log = zav::log::target("zav_server::api::roles");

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

constexpr json::Field create_fields[] = {{"name", json::Need::required},
                                         {"description", json::Need::optional},
                                         {"permissions", json::Need::defaulted}};
constexpr json::RecordSpec create_spec{"struct CreateRoleRequest", create_fields};
constexpr json::Field update_fields[] = {{"name", json::Need::optional},
                                         {"description", json::Need::optional},
                                         {"permissions", json::Need::optional}};
constexpr json::RecordSpec update_spec{"struct UpdateRoleRequest", update_fields};

std::vector<auth::Permission> read_permission_list(json::Reader& r) {
    return json::read_array_at_paths(r, [&] {
        auto text = r.read_string();
        if (auto p = auth::permission_from_str(text)) return *p;
        r.fail(zav::decode::custom("unknown permission: " + text));
    });
}

CreateRoleRequest read_create(json::Reader& r) {
    CreateRoleRequest body;
    json::read_record_at_paths(r, create_spec, [&](std::size_t field) {
        switch (field) {
            case 0: body.name = r.read_string(); break;
            case 1: body.description = r.read_optional([&] { return r.read_string(); }); break;
            case 2: body.permissions = read_permission_list(r); break;
        }
    });
    return body;
}

UpdateRoleRequest read_update(json::Reader& r) {
    UpdateRoleRequest body;
    json::read_record_at_paths(r, update_spec, [&](std::size_t field) {
        switch (field) {
            case 0: body.name = r.read_optional([&] { return r.read_string(); }); break;
            case 1: body.description = r.read_optional([&] { return r.read_string(); }); break;
            case 2: body.permissions = r.read_optional([&] { return read_permission_list(r); }); break;
        }
    });
    return body;
}

// "admin/roles: <error>" at error; 500 with the error's text.
Response log_roles_error(const std::exception& e) {
    log.error("admin/roles: {}", e.what());
    return Response::text(500, e.what());
}

Response role_not_found() { return Response::text(404, "Роль не найдена"); }

json::Value permission_list(const std::vector<auth::Permission>& permissions) {
    json::Array out;
    for (auto p : permissions) out.emplace_back(auth::code(p));
    return json::Value(std::move(out));
}

std::vector<auth::Permission> sorted(std::vector<auth::Permission> permissions) {
    std::sort(permissions.begin(), permissions.end());
    return permissions;
}

records::EventLog role_entry(const auth::AuthUser& caller, records::EventAction action, const auth::Role& role) {
    return audit_entry(caller.id, caller.username, action, records::EntityType::Role, role.id, role.name);
}

// The checks of a new name (already trimmed): empty, reserved.
std::optional<Response> refuse_name(std::string_view name) {
    if (name.empty()) return Response::text(400, "Имя роли не может быть пустым");
    if (is_reserved_role_name(name)) return Response::text(409, "Имя 'admin' зарезервировано системой");
    return std::nullopt;
}

Response name_taken() { return Response::text(409, "Роль с таким именем уже существует"); }

}  // namespace

bool is_reserved_role_name(std::string_view name) noexcept {
    if (name.size() != 5) return false;
    constexpr std::string_view admin = "admin";
    for (std::size_t i = 0; i < 5; ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != admin[i]) return false;
    }
    return true;
}

boost::asio::awaitable<Response> list_roles(server::AppState& state, Request& request) {
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    try {
        auto task = db::find_all_roles(state.db);
        const auto roles = co_await std::move(task);
        co_return Response::json(auth::roles_to_json(roles));
    } catch (const std::exception& e) {
        log.error("list_roles: {}", e.what());
    }
    co_return Response::bare(500);
}

boost::asio::awaitable<Response> get_role(server::AppState& state, Request& request) {
    auto id = text_param(request, "id");
    if (auto* refused = std::get_if<Response>(&id)) co_return std::move(*refused);
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    try {
        auto task = db::find_role_by_id(state.db, std::get<std::string>(id));
        const auto role = co_await std::move(task);
        if (!role) co_return Response::bare(404);
        co_return Response::json(auth::role_to_json(*role));
    } catch (const std::exception& e) {
        log.error("get_role: {}", e.what());
    }
    co_return Response::bare(500);
}

boost::asio::awaitable<Response> create_role(server::AppState& state, Request& request) {
    auto body = read_json_body(request, read_create);
    if (auto* refused = std::get_if<Response>(&body)) co_return std::move(*refused);
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    auto& form = std::get<CreateRoleRequest>(body);
    const std::string name(zav::text::trim_white_space(form.name));
    if (auto refused = refuse_name(name)) co_return std::move(*refused);
    const auto now = DateTime::now();
    auth::Role role{
        Uuid::new_v4().to_string(), name, std::move(form.description), std::move(form.permissions), false, now, now};
    try {
        auto find = db::find_role_by_name(state.db, name);
        if (co_await std::move(find)) co_return name_taken();
        auto insert = db::insert_role(state.db, role);
        co_await std::move(insert);
    } catch (const std::exception& e) {
        co_return log_roles_error(e);
    }
    auto entry = role_entry(*request.auth, records::EventAction::Create, role);
    entry.details = json::Value(json::Object{{"permissions", permission_list(role.permissions)}});
    entry.timestamp = now;
    auto store = store_event_log(state.db, std::move(entry));
    co_await std::move(store);
    co_return Response::json(auth::role_to_json(role), 201);
}

boost::asio::awaitable<Response> update_role(server::AppState& state, Request& request) {
    auto id_param = text_param(request, "id");
    if (auto* refused = std::get_if<Response>(&id_param)) co_return std::move(*refused);
    auto body = read_json_body(request, read_update);
    if (auto* refused = std::get_if<Response>(&body)) co_return std::move(*refused);
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    auto& form = std::get<UpdateRoleRequest>(body);
    std::optional<auth::Role> role;
    try {
        auto find = db::find_role_by_id(state.db, std::get<std::string>(id_param));
        role = co_await std::move(find);
    } catch (const std::exception& e) {
        co_return log_roles_error(e);
    }
    if (!role) co_return role_not_found();
    if (role->is_system) co_return Response::text(403, "Системную роль нельзя редактировать");
    json::Object changes;
    if (form.name) {
        const std::string name(zav::text::trim_white_space(*form.name));
        if (auto refused = refuse_name(name)) co_return std::move(*refused);
        if (name != role->name) {
            try {
                auto find = db::find_role_by_name(state.db, name);
                auto other = co_await std::move(find);
                if (other && other->id != role->id) co_return name_taken();
            } catch (const std::exception& e) {
                co_return log_roles_error(e);
            }
            changes.emplace_back("name", json::Value(json::Object{{"old", json::Value(role->name)},
                                                                  {"new", json::Value(name)}}));
            role->name = name;
        }
    }
    if (form.description && role->description != form.description) {
        changes.emplace_back("description", json::Value(json::Object{{"old", text_or_null(role->description)},
                                                                     {"new", json::Value(*form.description)}}));
        role->description = std::move(form.description);
    }
    if (form.permissions) {
        auto old_sorted = sorted(role->permissions);
        auto new_sorted = sorted(*form.permissions);
        if (old_sorted != new_sorted) {
            changes.emplace_back("permissions", json::Value(json::Object{{"old", permission_list(old_sorted)},
                                                                         {"new", permission_list(new_sorted)}}));
            role->permissions = std::move(*form.permissions);
        }
    }
    const auto now = DateTime::now();
    role->updated_at = now;
    try {
        auto replace = db::replace_role(state.db, *role);
        // The role went away since it was read: nothing was changed, nothing is audited.
        if (co_await std::move(replace) == 0) co_return role_not_found();
    } catch (const std::exception& e) {
        co_return log_roles_error(e);
    }
    auto entry = role_entry(*request.auth, records::EventAction::Update, *role);
    entry.details = json::Value(json::Object{{"changes", json::Value(std::move(changes))}});
    entry.timestamp = now;
    auto store = store_event_log(state.db, std::move(entry));
    co_await std::move(store);
    co_return Response::json(auth::role_to_json(*role));
}

boost::asio::awaitable<Response> delete_role(server::AppState& state, Request& request) {
    auto id_param = text_param(request, "id");
    if (auto* refused = std::get_if<Response>(&id_param)) co_return std::move(*refused);
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    const auto& id = std::get<std::string>(id_param);
    std::optional<auth::Role> role;
    try {
        auto find = db::find_role_by_id(state.db, id);
        role = co_await std::move(find);
        if (!role) co_return role_not_found();
        if (role->is_system) co_return Response::text(403, "Системную роль нельзя удалить");
        auto remove = db::delete_role_by_id(state.db, id);
        if (co_await std::move(remove) == 0) co_return role_not_found();
    } catch (const std::exception& e) {
        co_return log_roles_error(e);
    }
    // The role is gone: its entry is written now, whatever happens to its users below.
    auto entry = role_entry(*request.auth, records::EventAction::Delete, *role);
    entry.timestamp = DateTime::now();
    auto store = store_event_log(state.db, std::move(entry));
    co_await std::move(store);
    try {
        auto clear = db::clear_users_role(state.db, id);
        co_await std::move(clear);
    } catch (const std::exception& e) {
        co_return log_roles_error(e);
    }
    co_return Response::bare(204);
}

}  // namespace zav::api
