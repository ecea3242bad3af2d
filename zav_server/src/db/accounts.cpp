#include "db/accounts.hpp"

namespace zav::db {

namespace {

template <typename Record, typename Read>
awaitable<std::optional<Record>> find_one_as(const Database& db, const char* collection, Doc filter, Read read) {
    auto task = db.collection(collection).find_one(std::move(filter));
    auto found = co_await std::move(task);
    if (!found) co_return std::nullopt;
    co_return read(*found);
}

}  // namespace

awaitable<void> insert_user(const Database& db, const auth::User& user) {
    auto task = db.users_collection().insert_one(auth::user_to_bson(user));
    co_await std::move(task);
}

awaitable<std::optional<auth::User>> find_user_by_id(const Database& db, std::string id) {
    return find_one_as<auth::User>(db, "users", Doc{{"id", std::move(id)}}, auth::user_from_bson);
}

awaitable<std::optional<auth::User>> find_user_by_username(const Database& db, std::string username) {
    return find_one_as<auth::User>(db, "users", Doc{{"username", std::move(username)}}, auth::user_from_bson);
}

awaitable<std::vector<auth::User>> find_all_users(const Database& db) {
    FindOptions options;
    options.sort = Doc{{"username", 1}};
    auto task = db.users_collection().find({}, options);
    const auto documents = co_await std::move(task);
    std::vector<auth::User> users;
    users.reserve(documents.size());
    for (const auto& d : documents) users.push_back(auth::user_from_bson(d));
    co_return users;
}

awaitable<std::optional<auth::Role>> find_role_by_id(const Database& db, std::string id) {
    return find_one_as<auth::Role>(db, "roles", Doc{{"id", std::move(id)}}, auth::role_from_bson);
}

awaitable<std::optional<auth::Role>> find_role_by_name(const Database& db, std::string name) {
    return find_one_as<auth::Role>(db, "roles", Doc{{"name", std::move(name)}}, auth::role_from_bson);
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
        UserInfo info{user.id, user.username, user.display_name, user.role_id, std::nullopt, user.created_at};
        if (user.role_id) {
            if (auto it = roles.find(*user.role_id); it != roles.end()) info.role_name = it->second;
        }
        infos.push_back(std::move(info));
    }
    return infos;
}

}  // namespace zav::db
