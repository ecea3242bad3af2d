/*
 * Serves the account routes: listing, reading, creating, updating, giving a role and deleting. The
 * read functions turn a JSON body into a request struct; the handler checks it against the stored
 * accounts and roles, then makes its change through change_with_audit, together with an event-log
 * entry prepared beforehand. Passwords are hashed on a pool, where a place must be taken first and
 * the work may be dropped. Handlers that change a stored account read it first, and take a change
 * count of 0 to mean that it has gone since. Accounts are shown with their role's name and without
 * the password hash.
 */
#include "api/users.hpp"

#include "api/accounts.hpp"
#include "api/array_answer.hpp"
#include "api/audit.hpp"
#include "api/json_body.hpp"
#include "auth/password.hpp"
#include "auth/user.hpp"
#include "db/accounts.hpp"
#include "records/text_limit.hpp"
#include "json/writer.hpp"
#include "text/white_space.hpp"

#include <fmt/format.h>

#include <memory>
#include <unordered_map>

namespace zav::api {
namespace {

// The order counts: read_create_user_request picks the member by a field's position here, so
// moving or inserting a field needs the same change in its switch.
constexpr json::Field create_fields[] = {{"username", json::Need::required},
                                         {"password", json::Need::required},
                                         {"display_name", json::Need::optional},
                                         {"role_id", json::Need::optional}};
constexpr json::RecordSpec create_spec{"struct CreateUserRequest", create_fields};
constexpr json::Field update_fields[] = {{"display_name", json::Need::optional}, {"password", json::Need::optional}};
constexpr json::RecordSpec update_spec{"struct UpdateUserRequest", update_fields};
constexpr json::Field assign_fields[] = {{"role_id", json::Need::optional}};
constexpr json::RecordSpec assign_spec{"struct AssignRoleRequest", assign_fields};

// Sets no length limit, unlike optional_name; passwords and role ids are read with it.
std::optional<std::string> optional_string(json::Reader& r) {
    return r.read_optional([&] { return r.read_string(); });
}
// The limit counts characters, not bytes: 256 Cyrillic letters pass although they take 512 bytes.
std::optional<std::string> optional_name(json::Reader& r) {
    return r.read_optional([&] { return records::read_limited_text(r, records::short_text_chars); });
}

}  // namespace

CreateUserRequest read_create_user_request(json::Reader& r) {
    CreateUserRequest body;
    // Reading at paths puts the field's name before the text of a refusal, as in "username:
    // invalid length 257".
    json::read_record_at_paths(r, create_spec, [&](std::size_t field) {
        switch (field) {
            case 0: body.username = records::read_limited_text(r, records::short_text_chars); break;
            case 1: body.password = r.read_string(); break;
            case 2: body.display_name = optional_name(r); break;
            case 3: body.role_id = optional_string(r); break;
        }
    });
    return body;
}

// Position 0 is display_name and the else branch is password, the only other field. A field that
// is not sent leaves its member empty, which update_user takes as no change.
UpdateUserRequest read_update_user_request(json::Reader& r) {
    UpdateUserRequest body;
    json::read_record_at_paths(r, update_spec, [&](std::size_t field) {
        if (field == 0) {
            body.display_name = optional_name(r);
        } else {
            body.password = optional_string(r);
        }
    });
    return body;
}

// With a single field its position needs no look. When role_id is not sent the member stays empty,
// and assign_user_role then goes on with no role instead of refusing.
AssignRoleRequest read_assign_role_request(json::Reader& r) {
    AssignRoleRequest body;
    json::read_record_at_paths(r, assign_spec, [&](std::size_t) { body.role_id = optional_string(r); });
    return body;
}

namespace {

Response user_not_found() { return Response::text(404, "Пользователь не найден"); }
Response role_not_found() { return Response::text(404, "Роль не найдена"); }

// Copies the shown members one by one and leaves out the password hash, so an answer built from
// the result cannot carry it.
UserResponse user_response(const auth::User& user, std::optional<std::string> role_name) {
    return UserResponse{user.id,         user.username, user.display_name,   user.created_at,
                        user.updated_at, user.role_id,  std::move(role_name)};
}

// The answer for one account; a role that cannot be read leaves role_name null, silently.
boost::asio::awaitable<UserResponse> find_role_for_user(const db::Database& db, const auth::User& user) {
    std::optional<std::string> role_name;
    // A role_id whose role is gone or could not be read still goes out in the answer, beside a
    // null role_name.
    if (user.role_id) {
        try {
            auto task = db::find_role_by_id(db, *user.role_id);
            if (auto role = co_await std::move(task)) role_name = std::move(role->name);
        } catch (const std::exception&) {
        }
    }
    co_return user_response(user, std::move(role_name));
}

// Takes the id and username from the account as it stands at the call. The timestamp and any
// details are left to the caller, which must set them before the entry is moved into the change.
records::EventLog user_entry(const auth::AuthUser& caller, records::EventAction action, const auth::User& user) {
    return audit_entry(caller.id, caller.username, action, records::EntityType::User, user.id, user.username);
}

// Both to_json and the list write through this, so an account has the same shape in either. Every
// key is written, also when its optional value is absent.
void write_user(json::Writer& w, const UserResponse& user) {
    w.begin_object();
    w.key("id").string(user.id);
    w.key("username").string(user.username);
    w.key("display_name").optional_string(user.display_name);
    w.key("created_at").string(user.created_at.to_rfc3339());
    w.key("updated_at").string(user.updated_at.to_rfc3339());
    w.key("role_id").optional_string(user.role_id);
    w.key("role_name").optional_string(user.role_name);
    w.end_object();
}

}  // namespace

std::string to_json(const UserResponse& user) {
    std::string out;
    json::Writer w(out);
    write_user(w, user);
    return out;
}

boost::asio::awaitable<Response> list_users(const db::Database& db, AnswerPlaces& places, const Request& request) {
    // The roles' names first (a batch of roles at a time, their ids and names kept), then the
    // accounts as they are read.
    auto names = std::make_shared<std::unordered_map<std::string, std::string>>();
    try {
        // One read of all the role names spares the list a lookup for each account, which
        // find_role_for_user would make.
        auto task = db::find_role_names(db);
        *names = co_await std::move(task);
    } catch (const std::exception&) {
        names->clear();  // every role_name is then null
    }
    // The total stands after the array because the count is known only once the rows are written.
    // The doubled brace is fmt's escape for one: a count of 3 closes the body with ],"total":3}.
    ArrayFrame frame{R"({"users":[)", [](std::uint64_t count) { return fmt::format(R"(],"total":{}}})", count); }};
    // The row writer captures its own share of the names, so the map stays valid for as long as
    // the writer is kept, even after this coroutine has returned.
    auto task = json_array_answer(
        places, request, db::find_users_cursor(db),
        [names](json::Writer& w, const zav::bson::Document& d) {
            const auto user = auth::user_from_bson(d);
            std::optional<std::string> role_name;
            if (user.role_id) {
                // An id missing from the map, as when the names could not be read, leaves
                // role_name null while role_id is still shown.
                if (auto it = names->find(*user.role_id); it != names->end()) role_name = it->second;
            }
            write_user(w, user_response(user, std::move(role_name)));
        },
        std::move(frame));
    co_return co_await std::move(task);
}

boost::asio::awaitable<Response> get_user(const db::Database& db, PathText<"id"> id) {
    auto find = db::find_user_by_id(db, *id);
    const auto user = co_await std::move(find);
    // Answers without a body, where the changing routes send the text of user_not_found.
    if (!user) co_return Response::bare(404);
    auto answer = find_role_for_user(db, *user);
    const auto shown = co_await std::move(answer);
    co_return Response::json(to_json(shown));
}

// The checks run from cheap to costly: the form alone, then the username and role in the database,
// and the hashing last, so that a request refused earlier takes no place in the pool.
boost::asio::awaitable<Response> create_user(const db::Database& db, auth::HashingPool& hashing,
                                             const auth::AuthUser& caller, ClientAddress client,
                                             JsonBody<read_create_user_request> body) {
    auto& form = *body;
    if (!password_long_enough(form.password)) co_return Response::text(400, std::string(short_password_text));
    if (password_has_zero_byte(form.password)) co_return Response::text(400, std::string(zero_byte_password_text));
    // Trimming serves this check only. A name of nothing but white space is refused, while one
    // with spaces round it is looked up and stored with them.
    if (zav::text::trim_white_space(form.username).empty()) {
        co_return Response::text(400, "Username не может быть пустым");
    }
    auto exists = db::find_user_by_username(db, form.username);
    if (co_await std::move(exists)) co_return Response::text(409, "Пользователь с таким именем уже существует");
    // Without a role_id the account is created with no role; a given one must exist, so that the
    // account does not start with an id that names nothing.
    if (form.role_id) {
        auto role = db::find_role_by_id(db, *form.role_id);
        if (!co_await std::move(role)) co_return role_not_found();
    }
    // Yields either a place in the pool or the finished refusal. The place is moved into the
    // hashing call below, so it must be taken first.
    auto taken = take_hashing_place(hashing, *client);
    if (auto* refused = std::get_if<Response>(&taken)) co_return std::move(*refused);
    auto hashed = auth::hash_password_on_pool(hashing, std::move(std::get<auth::HashingPlace>(taken)),
                                              std::move(form.password), client.gone_watch());
    auto hash = co_await std::move(hashed);
    // No hash means that the pool dropped the work, for which it is given a watch on the client
    // having gone. Nothing has been stored by then.
    if (!hash) co_return hashing_dropped(hashing, *client);
    // One instant serves created_at, updated_at and the event-log entry, so the three agree
    // exactly.
    const auto now = DateTime::now();
    // The form's username, display name and role id are moved from here on; later steps must read
    // them from user.
    auth::User user{
        Uuid::new_v4().to_string(), std::move(form.username), std::move(*hash), std::move(form.display_name), now, now,
        std::move(form.role_id)};
    auto entry = user_entry(caller, records::EventAction::Create, user);
    entry.details = json::Value(json::Object{{"role_id", text_or_null(user.role_id)}});
    entry.timestamp = now;
    // The lambda holds its own copy of the account, since user is read again below for the answer.
    auto insert =
        change_with_audit(db, one_record([user](const db::Database& target) { return db::insert_user(target, user); }),
                          entry_when_changed(std::move(entry)));
    co_await std::move(insert);
    auto answer = find_role_for_user(db, user);
    const auto shown = co_await std::move(answer);
    co_return Response::json(to_json(shown), 201);
}

boost::asio::awaitable<Response> update_user(const db::Database& db, auth::HashingPool& hashing,
                                             const auth::AuthUser& caller, ClientAddress client,
                                             PathText<"id"> id_param, JsonBody<read_update_user_request> body) {
    const auto& id = *id_param;
    auto& form = *body;
    auto find = db::find_user_by_id(db, id);
    auto user = co_await std::move(find);
    if (!user) co_return user_not_found();
    json::Object changes;
    std::optional<std::string> new_display_name;
    // Sending the name already stored counts as no change: it is neither written nor listed in the
    // entry. A display_name left out keeps the stored one.
    if (form.display_name && user->display_name != form.display_name) {
        changes.emplace_back("display_name", json::Value(json::Object{{"old", text_or_null(user->display_name)},
                                                                      {"new", json::Value(*form.display_name)}}));
        new_display_name = form.display_name;
    }
    std::optional<std::string> new_hash;
    // A password that is sent always counts as a change; it is not compared with the old one.
    if (form.password) {
        if (!password_long_enough(*form.password)) co_return Response::text(400, std::string(short_password_text));
        if (password_has_zero_byte(*form.password)) co_return Response::text(400, std::string(zero_byte_password_text));
        auto taken = take_hashing_place(hashing, *client);
        if (auto* refused = std::get_if<Response>(&taken)) co_return std::move(*refused);
        auto hashed = auth::hash_password_on_pool(hashing, std::move(std::get<auth::HashingPlace>(taken)),
                                                  std::move(*form.password), client.gone_watch());
        new_hash = co_await std::move(hashed);
        if (!new_hash) co_return hashing_dropped(hashing, *client);
        // Masks stand for both values, so the event log tells that the password changed without
        // holding it or its hash. The line is added only after the hashing has succeeded.
        changes.emplace_back("password", json::Value(json::Object{{"old", "***"}, {"new", "***"}}));
    }
    // Taken after the hashing, which may have waited for the pool, so updated_at is close to the
    // write itself.
    const auto now = DateTime::now();
    // Only the changed fields and updated_at are written, so that a change made meanwhile by
    // another request (a role given) stays.
    auto entry = user_entry(caller, records::EventAction::Update, *user);
    entry.details = json::Value(json::Object{{"changes", json::Value(std::move(changes))}});
    entry.timestamp = now;
    // A body that changes nothing still comes this far: both optionals are empty, the entry's
    // changes object is empty too, and updated_at is written.
    auto update = change_with_audit(
        db,
        [id, new_display_name, new_hash, now](const db::Database& target) {
            return db::update_user_fields(target, id, new_display_name, new_hash, now);
        },
        entry_when_changed(std::move(entry)));
    // The account was there at the first read, so a count of 0 means that it was deleted in
    // between, perhaps during the hashing.
    if (co_await std::move(update) == 0) co_return user_not_found();
    // The answer is made from the account as first read, with this request's values laid over it,
    // and needs no second read.
    if (new_display_name) user->display_name = std::move(new_display_name);
    if (new_hash) user->password_hash = std::move(*new_hash);
    user->updated_at = now;
    auto answer = find_role_for_user(db, *user);
    const auto shown = co_await std::move(answer);
    co_return Response::json(to_json(shown));
}

boost::asio::awaitable<Response> assign_user_role(const db::Database& db, const auth::AuthUser& caller,
                                                  PathText<"id"> id_param, JsonBody<read_assign_role_request> body) {
    const auto& id = *id_param;
    auto& form = *body;
    auto find_user = db::find_user_by_id(db, id);
    auto user = co_await std::move(find_user);
    if (!user) co_return user_not_found();
    std::optional<std::string> new_role;
    // The new role must be found, and an error of this lookup is not caught: unlike the old role's
    // name below, it decides whether the change may go ahead.
    if (form.role_id) {
        auto find_role = db::find_role_by_id(db, *form.role_id);
        auto role = co_await std::move(find_role);
        if (!role) co_return role_not_found();
        new_role = std::move(role->name);
    }
    // The old name is wanted only for the event-log entry, so a failed lookup or a deleted role
    // leaves it null and does not stop the change.
    std::optional<std::string> old_role;
    if (user->role_id) {
        try {
            auto task = db::find_role_by_id(db, *user->role_id);
            if (auto role = co_await std::move(task)) old_role = std::move(role->name);
        } catch (const std::exception&) {
        }
    }
    auto entry = user_entry(caller, records::EventAction::RoleAssign, *user);
    // The entry keeps the roles' names, not their ids, so it can still be read after a role is
    // renamed or deleted.
    entry.details =
        json::Value(json::Object{{"old_role", text_or_null(old_role)}, {"new_role", text_or_null(new_role)}});
    entry.timestamp = DateTime::now();
    auto set_role = change_with_audit(
        db,
        [id, role_id = form.role_id](const db::Database& target) {
            return db::set_user_role(target, id, role_id, DateTime::now().to_rfc3339_offset());
        },
        entry_when_changed(std::move(entry)));
    if (co_await std::move(set_role) == 0) co_return user_not_found();
    // The copy in hand still has the old role and updated_at, so the account is read again for the
    // answer. If it was deleted just after the change, the answer is 404 although the role had
    // been set.
    auto reread = db::find_user_by_id(db, id);
    user = co_await std::move(reread);
    if (!user) co_return user_not_found();
    auto answer = find_role_for_user(db, *user);
    const auto shown = co_await std::move(answer);
    co_return Response::json(to_json(shown));
}

boost::asio::awaitable<Response> delete_user(const db::Database& db, const auth::AuthUser& caller,
                                             PathText<"id"> id_param) {
    const auto& id = *id_param;
    // Compared before any database access, so callers who name their own id get 400 whether or not
    // the account is still stored.
    if (id == caller.id) co_return Response::text(400, "Нельзя удалить самого себя");
    // Read before the deletion because the event-log entry needs the username, which can no longer
    // be looked up afterwards.
    auto find = db::find_user_by_id(db, id);
    const auto user = co_await std::move(find);
    if (!user) co_return user_not_found();
    auto entry = user_entry(caller, records::EventAction::Delete, *user);
    entry.timestamp = DateTime::now();
    auto remove = change_with_audit(
        db, [id](const db::Database& target) { return db::delete_user_by_id(target, id); },
        entry_when_changed(std::move(entry)));
    // Of two deletions that both found the account, the one that removes nothing answers 404 and
    // the other 204.
    if (co_await std::move(remove) == 0) co_return user_not_found();
    co_return Response::bare(204);
}

}  // namespace zav::api
