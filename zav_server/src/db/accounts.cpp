/*
 * Reads and writes account and role documents and joins role names to accounts in memory. Filters
 * use the documents' own "id" and name fields, not "_id", and the auth functions convert between
 * documents and structs. Database calls are coroutines that keep the driver's task in a local and
 * move it into co_await; updates and deletions hand back a count, by which the caller recognises a
 * missing record. Accounts refer to roles by id only, so deleting a role and clearing it from its
 * accounts are two separate writes.
 */
#include "db/accounts.hpp"

namespace zav::db {

namespace {

// filter and read are taken by value and so live in the coroutine's frame while it waits; db is
// only referenced and must outlive the call. No match gives nullopt without calling read, while a
// document that does not convert throws out of the co_await.
template <typename Record, typename Read>
awaitable<std::optional<Record>> find_one_as(const Database& db, const char* collection, Doc filter, Read read) {
    auto task = db.collection(collection).find_one(std::move(filter));
    auto found = co_await std::move(task);
    if (!found) co_return std::nullopt;
    co_return read(*found);
}

// Shared by the full list and the cursor, so both give accounts in the same order.
FindOptions users_in_order() {
    FindOptions options;
    options.sort = Doc{{"username", 1}};
    return options;
}

FindOptions roles_in_order() {
    FindOptions options;
    options.sort = Doc{{"name", 1}};
    return options;
}

}  // namespace

awaitable<void> insert_user(const Database& db, const auth::User& user) {
    auto task = db.users_collection().insert_one(auth::user_to_bson(user));
    co_await std::move(task);
}

// Not a coroutine itself: it builds the filter at once and returns the awaitable of find_one_as.
awaitable<std::optional<auth::User>> find_user_by_id(const Database& db, std::string id) {
    return find_one_as<auth::User>(db, "users", Doc{{"id", std::move(id)}}, auth::user_from_bson);
}

awaitable<std::optional<auth::User>> find_user_by_username(const Database& db, std::string username) {
    return find_one_as<auth::User>(db, "users", Doc{{"username", std::move(username)}}, auth::user_from_bson);
}

awaitable<std::vector<auth::User>> find_all_users(const Database& db) {
    auto task = db.users_collection().find({}, users_in_order());
    const auto documents = co_await std::move(task);
    std::vector<auth::User> users;
    users.reserve(documents.size());
    // One account that does not read fails the whole list.
    for (const auto& d : documents) users.push_back(auth::user_from_bson(d));
    co_return users;
}

awaitable<std::optional<auth::Role>> find_role_by_id(const Database& db, std::string id) {
    return find_one_as<auth::Role>(db, "roles", Doc{{"id", std::move(id)}}, auth::role_from_bson);
}

awaitable<std::optional<auth::Role>> find_role_by_name(const Database& db, std::string name) {
    return find_one_as<auth::Role>(db, "roles", Doc{{"name", std::move(name)}}, auth::role_from_bson);
}

// nullopt means leave the field alone, so this call cannot remove a display name; an empty string
// is stored as given. With only a password hash, the update sets password_hash and updated_at.
awaitable<std::int64_t> update_user_fields(const Database& db, std::string id, std::optional<std::string> display_name,
                                           std::optional<std::string> password_hash, zav::DateTime updated_at) {
    Doc set;
    if (display_name) set.push_back({"display_name", std::move(*display_name)});
    if (password_hash) set.push_back({"password_hash", std::move(*password_hash)});
    set.push_back({"updated_at", updated_at.to_rfc3339()});
    auto task = db.users_collection().update_one(Doc{{"id", std::move(id)}}, Doc{{"$set", std::move(set)}});
    const auto result = co_await std::move(task);
    // Matched, not modified: writing values the account already has still counts as 1.
    co_return result.matched;
}

awaitable<std::int64_t> set_user_role(const Database& db, std::string id, std::optional<std::string> role_id,
                                      std::string updated_at) {
    Doc update;
    if (role_id) {
        update.push_back({"$set", Doc{{"role_id", std::move(*role_id)}, {"updated_at", std::move(updated_at)}}});
    } else {
        // $unset ignores its value and removes the key, which gives the same form as user_to_bson
        // writes for an account without a role.
        update.push_back({"$unset", Doc{{"role_id", ""}}});
        update.push_back({"$set", Doc{{"updated_at", std::move(updated_at)}}});
    }
    auto task = db.users_collection().update_one(Doc{{"id", std::move(id)}}, std::move(update));
    const auto result = co_await std::move(task);
    co_return result.matched;
}

awaitable<std::int64_t> delete_user_by_id(const Database& db, std::string id) {
    auto task = db.users_collection().delete_one(Doc{{"id", std::move(id)}});
    co_return co_await std::move(task);
}

DocumentCursor find_users_cursor(const Database& db) { return DocumentCursor(db, "users", {}, users_in_order()); }

awaitable<std::vector<auth::Role>> find_all_roles(const Database& db) {
    auto task = db.collection("roles").find({}, roles_in_order());
    const auto documents = co_await std::move(task);
    std::vector<auth::Role> roles;
    roles.reserve(documents.size());
    for (const auto& d : documents) roles.push_back(auth::role_from_bson(d));
    co_return roles;
}

DocumentCursor find_roles_cursor(const Database& db) { return DocumentCursor(db, "roles", {}, roles_in_order()); }

awaitable<std::unordered_map<std::string, std::string>> find_role_names(const Database& db) {
    auto cursor = find_roles_cursor(db);
    std::unordered_map<std::string, std::string> names;
    // Each task is awaited before the next turn, so the reference to names in the callback stays
    // valid. insert_or_assign lets a later role with the same id win, as roles_by_id does.
    for (bool more = true; more;) {
        auto task = cursor.next([&names](const zav::bson::Document& d) {
            auto role = auth::role_from_bson(d);
            names.insert_or_assign(std::move(role.id), std::move(role.name));
            return true;
        });
        more = co_await std::move(task);
    }
    co_return names;
}

awaitable<void> insert_role(const Database& db, const auth::Role& role) {
    auto task = db.collection("roles").insert_one(auth::role_to_bson(role));
    co_await std::move(task);
}

// The whole document is replaced: stored fields that role_to_bson does not write are lost, except
// "_id", which the server keeps.
awaitable<std::int64_t> replace_role(const Database& db, const auth::Role& role) {
    auto task = db.collection("roles").replace_one(Doc{{"id", role.id}}, auth::role_to_bson(role));
    const auto result = co_await std::move(task);
    co_return result.matched;
}

// Accounts keep the deleted role's id until clear_users_role runs; build_user_infos copes with
// such ids.
awaitable<std::int64_t> delete_role_by_id(const Database& db, std::string id) {
    auto task = db.collection("roles").delete_one(Doc{{"id", std::move(id)}});
    co_return co_await std::move(task);
}

awaitable<void> clear_users_role(const Database& db, std::string role_id) {
    auto task =
        db.users_collection().update_many(Doc{{"role_id", std::move(role_id)}}, Doc{{"$unset", Doc{{"role_id", ""}}}});
    co_await std::move(task);
}

std::unordered_map<std::string, std::string> roles_by_id(std::vector<auth::Role> roles) {
    std::unordered_map<std::string, std::string> map;
    for (auto& role : roles) map.insert_or_assign(std::move(role.id), std::move(role.name));
    return map;
}

std::vector<UserInfo> build_user_infos(const std::vector<auth::User>& users,
                                       const std::unordered_map<std::string, std::string>& roles) {
    std::vector<UserInfo> infos;
    infos.reserve(users.size());
    for (const auto& user : users) {
        // Positional, so the order must follow the declaration of UserInfo; display_name and
        // role_id have the same type and would swap without a compile error.
        UserInfo info{user.id, user.username, user.display_name, user.role_id, std::nullopt, user.created_at};
        if (user.role_id) {
            // An id with no entry keeps role_id and leaves role_name empty.
            if (auto it = roles.find(*user.role_id); it != roles.end()) info.role_name = it->second;
        }
        infos.push_back(std::move(info));
    }
    return infos;
}

}  // namespace zav::db
