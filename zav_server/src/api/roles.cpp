/*
 * Reads role requests from JSON and answers the list, read, create, update and delete calls on
 * roles. The two body readers walk a field table and fill a request struct, which the create and
 * update handlers then check against the stored roles. Each write is handed to change_with_audit
 * together with its audit entry. Update and delete read the role first, refuse a system one, and
 * take a write count of zero to mean that the role vanished in between.
 */
#include "api/roles.hpp"

#include "api/array_answer.hpp"
#include "api/audit.hpp"
#include "api/json_body.hpp"
#include "auth/role.hpp"
#include "db/accounts.hpp"
#include "records/text_limit.hpp"
#include "text/white_space.hpp"

#include <algorithm>

namespace zav::api {
namespace {

// A row's position here is the number the switch in read_create_role_request receives, so rows and
// cases must be reordered together. A body without permissions leaves the vector empty, while an
// explicit null is refused.
constexpr json::Field create_fields[] = {{"name", json::Need::required},
                                         {"description", json::Need::optional},
                                         {"permissions", json::Need::defaulted}};
constexpr json::RecordSpec create_spec{"struct CreateRoleRequest", create_fields};
// With every field optional, "{}" is a valid body. Null reads the same as a missing field, so a
// description can be set to "" here but not put back to none.
constexpr json::Field update_fields[] = {{"name", json::Need::optional},
                                         {"description", json::Need::optional},
                                         {"permissions", json::Need::optional}};
constexpr json::RecordSpec update_spec{"struct UpdateRoleRequest", update_fields};

std::optional<std::string> read_description(json::Reader& r) {
    return r.read_optional([&] { return records::read_limited_text(r, records::long_text_chars); });
}

std::vector<auth::Permission> read_permission_list(json::Reader& r) {
    return json::read_array_at_paths(r, [&] {
        auto text = r.read_string();
        // Codes match exactly, so "devices:Read" is unknown although "devices:read" exists. Order
        // and repeats are kept as sent.
        if (auto p = auth::permission_from_str(text)) return *p;
        // The lambda has no return after this call and relies on fail not coming back.
        r.fail(zav::decode::custom("unknown permission: " + text));
    });
}

}  // namespace

CreateRoleRequest read_create_role_request(json::Reader& r) {
    CreateRoleRequest body;
    json::read_record_at_paths(r, create_spec, [&](std::size_t field) {
        switch (field) {
            // The length limit applies to the text as sent; the handler trims only afterwards.
            case 0: body.name = records::read_limited_text(r, records::short_text_chars); break;
            case 1: body.description = read_description(r); break;
            case 2: body.permissions = read_permission_list(r); break;
        }
    });
    return body;
}

UpdateRoleRequest read_update_role_request(json::Reader& r) {
    UpdateRoleRequest body;
    json::read_record_at_paths(r, update_spec, [&](std::size_t field) {
        switch (field) {
            case 0:
                body.name = r.read_optional([&] { return records::read_limited_text(r, records::short_text_chars); });
                break;
            case 1: body.description = read_description(r); break;
            // Null or a missing field gives nullopt and leaves the list alone, while [] gives an
            // engaged empty vector that empties it.
            case 2: body.permissions = r.read_optional([&] { return read_permission_list(r); }); break;
        }
    });
    return body;
}

namespace {

Response role_not_found() { return Response::text(404, "Роль не найдена"); }

// Keeps the order it is given; callers that want a stable order sort first.
json::Value permission_list(const std::vector<auth::Permission>& permissions) {
    json::Array out;
    for (auto p : permissions) out.emplace_back(auth::code(p));
    return json::Value(std::move(out));
}

// Works on its own copy, so the caller's list keeps its order.
std::vector<auth::Permission> sorted(std::vector<auth::Permission> permissions) {
    std::sort(permissions.begin(), permissions.end());
    return permissions;
}

// Copies the role's name as it stands at the call, so an update must apply a rename before calling
// this.
records::EventLog role_entry(const auth::AuthUser& caller, records::EventAction action, const auth::Role& role) {
    return audit_entry(caller.id, caller.username, action, records::EntityType::Role, role.id, role.name);
}

// The checks of a new name (already trimmed): empty, reserved.
std::optional<Response> refuse_name(std::string_view name) {
    if (name.empty()) return Response::text(400, "Имя роли не может быть пустым");
    // Tested before the database is asked, so "Admin" gets this answer and not the one for a taken
    // name.
    if (is_reserved_role_name(name)) return Response::text(409, "Имя 'admin' зарезервировано системой");
    return std::nullopt;
}

Response name_taken() { return Response::text(409, "Роль с таким именем уже существует"); }

}  // namespace

bool is_reserved_role_name(std::string_view name) noexcept {
    // Keeps name[i] in range below. It also drops a name with a Cyrillic "а", which takes two
    // bytes in UTF-8 and makes six in all.
    if (name.size() != 5) return false;
    constexpr std::string_view admin = "admin";
    for (std::size_t i = 0; i < 5; ++i) {
        char c = name[i];
        // Lowered by hand so the result does not depend on the locale: 'D' is 68, and 68 - 65 + 97
        // gives 100, 'd'.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != admin[i]) return false;
    }
    return true;
}

boost::asio::awaitable<Response> list_roles(const db::Database& db, AnswerPlaces& places, const Request& request) {
    // Each document is turned into a role before it is written, so one that role_from_bson cannot
    // read fails the whole list. Nothing is sorted here; the order is the cursor's.
    auto task = json_array_answer(places, request, db::find_roles_cursor(db),
                                  [](json::Writer& w, const zav::bson::Document& d) {
                                      auth::write_role(w, auth::role_from_bson(d));
                                  });
    co_return co_await std::move(task);
}

boost::asio::awaitable<Response> get_role(const db::Database& db, PathText<"id"> id) {
    auto task = db::find_role_by_id(db, *id);
    const auto role = co_await std::move(task);
    // A bare 404, unlike the text the changing routes give. The id is not checked for UUID form,
    // so a malformed one simply finds nothing.
    if (!role) co_return Response::bare(404);
    co_return Response::json(auth::role_to_json(*role));
}

boost::asio::awaitable<Response> create_role(const db::Database& db, const auth::AuthUser& caller,
                                             JsonBody<read_create_role_request> body) {
    auto& form = *body;
    const std::string name(zav::text::trim_white_space(form.name));
    if (auto refused = refuse_name(name)) co_return std::move(*refused);
    // One reading of the clock serves created_at, updated_at and the audit entry, so the three are
    // equal.
    const auto now = DateTime::now();
    auth::Role role{
        Uuid::new_v4().to_string(), name, std::move(form.description), std::move(form.permissions), false, now, now};
    auto find = db::find_role_by_name(db, name);
    // The lookup respects letter case: "operators" can be created beside "Operators".
    if (co_await std::move(find)) co_return name_taken();
    auto entry = role_entry(caller, records::EventAction::Create, role);
    entry.details = json::Value(json::Object{{"permissions", permission_list(role.permissions)}});
    entry.timestamp = now;
    // The lambda holds its own copy of the role, as the local one is still needed for the answer.
    // It writes through the database handed to it, not through db.
    auto insert =
        change_with_audit(db, one_record([role](const db::Database& target) { return db::insert_role(target, role); }),
                          entry_when_changed(std::move(entry)));
    co_await std::move(insert);
    co_return Response::json(auth::role_to_json(role), 201);
}

boost::asio::awaitable<Response> update_role(const db::Database& db, const auth::AuthUser& caller, PathText<"id"> id,
                                             JsonBody<read_update_role_request> body) {
    auto& form = *body;
    auto find = db::find_role_by_id(db, *id);
    auto role = co_await std::move(find);
    if (!role) co_return role_not_found();
    // Comes before the fields are looked at, so even "{}" is refused for a system role.
    if (role->is_system) co_return Response::text(403, "Системную роль нельзя редактировать");
    // Gathers old and new values of the fields that really differ. It may stay empty; the role is
    // still replaced and an entry with {"changes":{}} is still written.
    json::Object changes;
    if (form.name) {
        const std::string name(zav::text::trim_white_space(*form.name));
        if (auto refused = refuse_name(name)) co_return std::move(*refused);
        // Compared after trimming, so " Operators " sent for "Operators" is no change and needs no
        // lookup.
        if (name != role->name) {
            auto find_other = db::find_role_by_name(db, name);
            auto other = co_await std::move(find_other);
            if (other && other->id != role->id) co_return name_taken();
            // Must come before the assignment below, or the old name would be lost.
            changes.emplace_back("name", json::Value(json::Object{{"old", json::Value(role->name)},
                                                                  {"new", json::Value(name)}}));
            role->name = name;
        }
    }
    // Compares optionals, so none and "" differ and the entry shows null becoming "". The
    // description is not trimmed.
    if (form.description && role->description != form.description) {
        changes.emplace_back("description", json::Value(json::Object{{"old", text_or_null(role->description)},
                                                                     {"new", json::Value(*form.description)}}));
        role->description = std::move(form.description);
    }
    if (form.permissions) {
        // Sorted copies are compared, so a mere reordering is no change and the stored order
        // stays. Repeats do count: one "roles:read" differs from two.
        auto old_sorted = sorted(role->permissions);
        auto new_sorted = sorted(*form.permissions);
        if (old_sorted != new_sorted) {
            changes.emplace_back("permissions", json::Value(json::Object{{"old", permission_list(old_sorted)},
                                                                         {"new", permission_list(new_sorted)}}));
            // The order of the request is stored, although the entry above lists both sides
            // sorted.
            role->permissions = std::move(*form.permissions);
        }
    }
    const auto now = DateTime::now();
    // Moves forward even when no field differed.
    role->updated_at = now;
    // Built after the edits, so the entry carries the new name.
    auto entry = role_entry(caller, records::EventAction::Update, *role);
    entry.details = json::Value(json::Object{{"changes", json::Value(std::move(changes))}});
    entry.timestamp = now;
    auto replace = change_with_audit(
        db, [stored = *role](const db::Database& target) { return db::replace_role(target, stored); },
        entry_when_changed(std::move(entry)));
    // The role went away since it was read: nothing was changed, nothing is audited.
    if (co_await std::move(replace) == 0) co_return role_not_found();
    co_return Response::json(auth::role_to_json(*role));
}

boost::asio::awaitable<Response> delete_role(const db::Database& db, const auth::AuthUser& caller,
                                             PathText<"id"> id_param) {
    // Refers into the by-value parameter, which lives in the coroutine frame and so outlasts each
    // co_await below.
    const auto& id = *id_param;
    auto find = db::find_role_by_id(db, id);
    const auto role = co_await std::move(find);
    if (!role) co_return role_not_found();
    if (role->is_system) co_return Response::text(403, "Системную роль нельзя удалить");
    // The role is gone: its entry is written now, whatever happens to its users below.
    auto entry = role_entry(caller, records::EventAction::Delete, *role);
    entry.timestamp = DateTime::now();
    auto remove = change_with_audit(
        db, [id](const db::Database& target) { return db::delete_role_by_id(target, id); },
        entry_when_changed(std::move(entry)));
    if (co_await std::move(remove) == 0) co_return role_not_found();
    // Reached only when a role was really removed, so a 404 leaves the users untouched.
    auto clear = db::clear_users_role(db, id);
    co_await std::move(clear);
    co_return Response::bare(204);
}

}  // namespace zav::api
