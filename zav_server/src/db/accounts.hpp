#pragma once
// Stored accounts and roles: lookups by their own text ids and names, inserts, and the
// list helpers of the account endpoints. Names and ids match byte for byte (no case folding).

#include "auth/role.hpp"
#include "auth/user.hpp"
#include "db/database.hpp"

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
awaitable<std::optional<auth::Role>> find_role_by_id(const Database& db, std::string id);
awaitable<std::optional<auth::Role>> find_role_by_name(const Database& db, std::string name);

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
