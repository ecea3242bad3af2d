// Document forms of User and Role.
#include "auth/role.hpp"
#include "auth/user.hpp"

#include "json/writer.hpp"
#include "records/bson_read.hpp"

#include <array>

namespace zav::auth {

namespace r = zav::records::bsonr;
using zav::json::Field;
using zav::json::Need;
using zav::json::RecordSpec;

namespace {

// Both lengths are passed on explicitly, so neither view has to end in a NUL.
void put_string(bson_t* doc, std::string_view key, std::string_view value) {
    bson_append_utf8(doc, key.data(), static_cast<int>(key.size()), value.data(), static_cast<int>(value.size()));
}

// Null gives nullopt; a value of another type goes to read_string, so an empty string stays
// distinct from no value.
std::optional<std::string> read_optional_string(const bson_iter_t& it) {
    if (r::is_null(it)) return std::nullopt;
    return r::read_string(it);
}

// The position of an entry is the number user_from_bson switches on: "created_at" is entry 4 and
// is read by case 4. A field inserted or moved here needs the cases there renumbered with it.
constexpr std::array<Field, 7> user_fields{{
    {"id"},
    {"username"},
    {"password_hash"},
    {"display_name", Need::optional},
    {"created_at"},
    {"updated_at"},
    {"role_id", Need::optional},
}};
constexpr RecordSpec user_spec{"struct User", user_fields};

// Tied by position to the switch in role_from_bson, as user_fields is to its own: "permissions" is
// entry 3, so case 3 reads the array.
constexpr std::array<Field, 7> role_fields{{
    {"id"},
    {"name"},
    {"description", Need::optional},
    {"permissions", Need::defaulted},
    {"is_system", Need::defaulted},
    {"created_at"},
    {"updated_at"},
}};
constexpr RecordSpec role_spec{"struct Role", role_fields};

}  // namespace

// The password hash goes in as well, so whoever passes this document on passes the hash on.
zav::bson::Document user_to_bson(const User& user) {
    zav::bson::Document doc;
    bson_t* out = doc.get();
    put_string(out, "id", user.id);
    put_string(out, "username", user.username);
    put_string(out, "password_hash", user.password_hash);
    // A missing display name is stored as an explicit null, while a missing role_id below leaves
    // its key out. A query on the stored documents has to tell these two forms apart.
    if (user.display_name) {
        put_string(out, "display_name", *user.display_name);
    } else {
        bson_append_null(out, "display_name", -1);
    }
    put_string(out, "created_at", user.created_at.to_rfc3339());
    put_string(out, "updated_at", user.updated_at.to_rfc3339());
    if (user.role_id) put_string(out, "role_id", *user.role_id);
    return doc;
}

User user_from_bson(const zav::bson::Document& document) {
    User user;
    // The callback fills `user` in place, so a field it is not called for keeps the value User
    // starts with.
    r::read_fields(document.get(), user_spec, [&](std::size_t field, const bson_iter_t& it) {
        switch (field) {
            case 0: user.id = r::read_string(it); break;
            case 1: user.username = r::read_string(it); break;
            case 2: user.password_hash = r::read_string(it); break;
            case 3: user.display_name = read_optional_string(it); break;
            case 4: user.created_at = r::read_datetime(it); break;
            case 5: user.updated_at = r::read_datetime(it); break;
            case 6: user.role_id = read_optional_string(it); break;
        }
    });
    return user;
}

zav::bson::Document role_to_bson(const Role& role) {
    zav::bson::Document doc;
    bson_t* out = doc.get();
    put_string(out, "id", role.id);
    put_string(out, "name", role.name);
    if (role.description) put_string(out, "description", *role.description);
    // The array is built as a document of its own and copied into `out` by the append, so it may
    // go away when this function returns.
    const auto permissions = permissions_to_bson(role.permissions);
    bson_append_array(out, "permissions", -1, permissions.get());
    bson_append_bool(out, "is_system", -1, role.is_system);
    put_string(out, "created_at", role.created_at.to_rfc3339());
    put_string(out, "updated_at", role.updated_at.to_rfc3339());
    return doc;
}

Role role_from_bson(const zav::bson::Document& document) {
    Role role;
    r::read_fields(document.get(), role_spec, [&](std::size_t field, const bson_iter_t& it) {
        switch (field) {
            case 0: role.id = r::read_string(it); break;
            case 1: role.name = r::read_string(it); break;
            case 2: role.description = read_optional_string(it); break;
            case 3:
                // The type is checked before the walk over the elements, so null or a single
                // string is refused rather than read as a list.
                if (bson_iter_type(&it) != BSON_TYPE_ARRAY) r::fail_type(it, "a sequence");
                // The stored list replaces whatever Role starts with; an empty array therefore
                // leaves the role with no permissions.
                role.permissions.clear();
                r::for_each_child(it, [&](const bson_iter_t& element) {
                    role.permissions.push_back(parse_permission(r::read_string(element)));
                });
                break;
            case 4: role.is_system = r::read_bool(it); break;
            case 5: role.created_at = r::read_datetime(it); break;
            case 6: role.updated_at = r::read_datetime(it); break;
        }
    });
    return role;
}

// Writes exactly one object, so the same code serves as a whole text in role_to_json and as an
// array element in roles_to_json. A missing description leaves its key out instead of giving null.
void write_role(zav::json::Writer& w, const Role& role) {
    w.begin_object().key("id").string(role.id).key("name").string(role.name);
    if (role.description) w.key("description").string(*role.description);
    w.key("permissions").begin_array();
    for (const auto p : role.permissions) w.string(code(p));
    w.end_array();
    w.key("is_system").boolean(role.is_system);
    w.key("created_at").string(role.created_at.to_rfc3339());
    w.key("updated_at").string(role.updated_at.to_rfc3339());
    w.end_object();
}

std::string role_to_json(const Role& role) {
    std::string out;
    zav::json::Writer w(out);
    write_role(w, role);
    return out;
}

// An empty span still gives a valid text, the empty array.
std::string roles_to_json(std::span<const Role> roles) {
    std::string out;
    zav::json::Writer w(out);
    w.begin_array();
    for (const auto& role : roles) write_role(w, role);
    w.end_array();
    return out;
}

}  // namespace zav::auth
