#pragma once
// One account, as stored in the collection "users". It has a document form only: the HTTP
// answers show their own views of an account, without the password hash.

#include "records/bson.hpp"
#include "time/datetime.hpp"

#include <optional>
#include <string>

namespace zav::auth {

struct User {
    std::string id;  // version-4 UUID text, made at creation
    std::string username;
    std::string password_hash;
    std::optional<std::string> display_name;
    zav::DateTime created_at;
    zav::DateTime updated_at;
    std::optional<std::string> role_id;
    bool operator==(const User&) const = default;
};

// Keys in declaration order; `display_name` null when none; no `role_id` key when none;
// the dates as RFC 3339 text ending in "Z".
zav::bson::Document user_to_bson(const User& user);
// Unknown keys ("_id" among them) are skipped; throws zav::DecodeError.
User user_from_bson(const zav::bson::Document& document);

}  // namespace zav::auth
