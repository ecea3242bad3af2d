#pragma once
// A named set of permissions that accounts point to through their `role_id`; stored in
// the collection "roles" and sent by the role endpoints as JSON.

#include "auth/permissions.hpp"
#include "records/bson.hpp"
#include "time/datetime.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zav::json {
class Writer;
}

namespace zav::auth {

struct Role {
    std::string id;  // version-4 UUID text
    std::string name;
    std::optional<std::string> description;
    std::vector<Permission> permissions;  // order and repetitions kept
    bool is_system = false;
    zav::DateTime created_at;
    zav::DateTime updated_at;
    bool operator==(const Role&) const = default;
};

// Keys in declaration order; no `description` key when none; dates ending in "Z".
zav::bson::Document role_to_bson(const Role& role);
// Unknown keys ("_id" among them) are skipped; an unknown permission code fails with
// "unknown permission: <text>"; throws zav::DecodeError.
Role role_from_bson(const zav::bson::Document& document);
// Compact JSON objects with the same keys; roles_to_json gives "[]" for no roles.
std::string role_to_json(const Role& role);
std::string roles_to_json(std::span<const Role> roles);
// The same object, written by `w` (an element of a list written while it is read).
void write_role(zav::json::Writer& w, const Role& role);

}  // namespace zav::auth
