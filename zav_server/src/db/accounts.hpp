#pragma once
// Stored accounts and roles: lookups by their own text ids and names, inserts, and the
// list helpers of the account endpoints. Names and ids match byte for byte (no case folding).

#include "auth/role.hpp"
#include "auth/user.hpp"
#include "db/cursor.hpp"
#include "db/database.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zav::db {

awaitable<void> insert_user(const Database& db, const auth::User& user);  // duplicate name: DbError 11000
awaitable<std::optional<auth::User>> find_user_by_id(const Database& db, std::string id);
awaitable<std::optional<auth::User>> find_user_by_username(const Database& db, std::string username);
awaitable<std::vector<auth::User>> find_all_users(const Database& db);  // sorted by username
// The same accounts as a cursor (each document read with auth::user_from_bson by its reader).
DocumentCursor find_users_cursor(const Database& db);
awaitable<std::optional<auth::Role>> find_role_by_id(const Database& db, std::string id);
awaitable<std::optional<auth::Role>> find_role_by_name(const Database& db, std::string name);

// Changes of one account, each a single write on {"id": id}; they give the number of
// accounts the filter matched (0: no such account, nothing written).
// $set of `updated_at` (RFC 3339 text, "Z") and of the fields given; nothing else is touched.
awaitable<std::int64_t> update_user_fields(const Database& db, std::string id, std::optional<std::string> display_name,
                                           std::optional<std::string> password_hash, zav::DateTime updated_at);
// With a role: $set of `role_id` and `updated_at`; without: $unset of `role_id`, $set of
// `updated_at`. `updated_at` is written as given (the role assignment writes "+00:00").
awaitable<std::int64_t> set_user_role(const Database& db, std::string id, std::optional<std::string> role_id,
                                      std::string updated_at);
// delete_one on {"id": id}; the number deleted.
awaitable<std::int64_t> delete_user_by_id(const Database& db, std::string id);

// Roles.
awaitable<std::vector<auth::Role>> find_all_roles(const Database& db);  // sorted by name, byte order
// The same roles as a cursor (each document read with auth::role_from_bson by its reader).
DocumentCursor find_roles_cursor(const Database& db);
// Role id -> role name, as roles_by_id(find_all_roles) gives them, the roles read a batch at a
// time and only their names kept; a role that does not read fails the call.
awaitable<std::unordered_map<std::string, std::string>> find_role_names(const Database& db);
awaitable<void> insert_role(const Database& db, const auth::Role& role);  // duplicate name: DbError 11000
// replace_one on {"id": role.id}, no upsert; the number of roles matched.
awaitable<std::int64_t> replace_role(const Database& db, const auth::Role& role);
// delete_one of the role document on {"id": id}; the number deleted.
awaitable<std::int64_t> delete_role_by_id(const Database& db, std::string id);
// $unset of `role_id` (and of nothing else) in every account holding the role.
awaitable<void> clear_users_role(const Database& db, std::string role_id);

// A view of an account without its password hash, with the name of its role.
struct UserInfo {
    std::string id;
    std::string username;
    std::optional<std::string> display_name;
    std::optional<std::string> role_id;
    std::optional<std::string> role_name;
    zav::DateTime created_at;
    bool operator==(const UserInfo&) const = default;
};

// Role id -> role name; a later role with the same id wins.
std::unordered_map<std::string, std::string> roles_by_id(std::vector<auth::Role> roles);
std::vector<UserInfo> build_user_infos(const std::vector<auth::User>& users,
                                       const std::unordered_map<std::string, std::string>& roles);

}  // namespace zav::db
