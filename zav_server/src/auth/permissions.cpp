/*
 * Ties each permission to its text code, category and description in one constant table, from
 * which the other answers are drawn. Lookups by permission index the table directly, lookups by
 * text scan it, and the catalogue walks it in order and groups the rows by category. The BSON and
 * JSON writers turn permissions into their codes, the same texts that parse_permission reads back.
 * Nothing here changes at run time, so the functions share only constants.
 */
#include "auth/permissions.hpp"

#include "error/decode_error.hpp"
#include "json/writer.hpp"

#include <bson/bson.h>

namespace zav::auth {

namespace {

// The views point at string literals, so what code and description return stays valid for the
// whole run.
struct Entry {
    Permission permission;
    std::string_view code;
    PermissionCategory category;
    std::string_view description;
};

using C = PermissionCategory;
using P = Permission;

// Row i must hold the permission whose numeric value is i, because entry indexes by that value; a
// row out of place would answer with another permission's code. The category is given by hand
// since the code's prefix does not always name it: "journal:read" belongs to audit. Row order is
// also the order of the catalogue.
constexpr std::array<Entry, permission_count> table{{
    {P::devices_read, "devices:read", C::devices, "Просмотр приборов"},
    {P::devices_create, "devices:create", C::devices, "Создание приборов"},
    {P::devices_update, "devices:update", C::devices, "Изменение приборов"},
    {P::devices_delete, "devices:delete", C::devices, "Удаление приборов"},
    {P::devices_import, "devices:import", C::devices, "Импорт приборов из XLS"},
    {P::facilities_read, "facilities:read", C::facilities, "Просмотр объектов"},
    {P::facilities_create, "facilities:create", C::facilities, "Создание объектов"},
    {P::facilities_update, "facilities:update", C::facilities, "Изменение объектов"},
    {P::facilities_delete, "facilities:delete", C::facilities, "Удаление объектов"},
    {P::schedules_read, "schedules:read", C::schedules, "Просмотр правил опроса"},
    {P::schedules_create, "schedules:create", C::schedules, "Создание правил"},
    {P::schedules_update, "schedules:update", C::schedules, "Изменение правил"},
    {P::schedules_delete, "schedules:delete", C::schedules, "Удаление правил"},
    {P::schedules_run, "schedules:run", C::schedules, "Запуск правил вручную"},
    {P::scheduler_control, "scheduler:control", C::scheduler, "Управление планировщиком (старт/стоп)"},
    {P::readings_read, "readings:read", C::readings, "Просмотр показаний"},
    {P::readings_export, "readings:export", C::readings, "Экспорт показаний"},
    {P::archives_read, "archives:read", C::archives, "Просмотр архивов"},
    {P::archives_delete, "archives:delete", C::archives, "Удаление архивов"},
    {P::users_read, "users:read", C::users, "Просмотр пользователей"},
    {P::users_manage, "users:manage", C::users, "Управление пользователями"},
    {P::roles_read, "roles:read", C::roles, "Просмотр ролей"},
    {P::roles_manage, "roles:manage", C::roles, "Управление ролями"},
    {P::journal_read, "journal:read", C::audit, "Просмотр журнала событий"},
    {P::server_config_read, "server:config:read", C::server, "Просмотр конфигурации сервера"},
    {P::server_config_update, "server:config:update", C::server, "Изменение конфигурации сервера"},
}};

// Built from the table at compile time, so the list has the same members and order without a
// second copy to maintain.
constexpr std::array<Permission, permission_count> all = [] {
    std::array<Permission, permission_count> result{};
    for (std::size_t i = 0; i < permission_count; ++i) result[i] = table[i].permission;
    return result;
}();

// Indexed by the category's numeric value, so the texts must stand in the order of the
// enumerators. A new category needs its text at the matching position and a larger array size.
constexpr std::array<std::string_view, 10> category_texts{"devices",  "facilities", "schedules", "scheduler",
                                                          "readings", "archives",   "users",     "roles",
                                                          "audit",    "server"};

// The index is not checked: p must be a real enumerator, not a number cast to the type. Text from
// outside becomes one through permission_from_str or parse_permission.
const Entry& entry(Permission p) noexcept { return table[static_cast<std::size_t>(p)]; }

}  // namespace

// The span refers to a constant of static lifetime, so callers may keep it.
std::span<const Permission, permission_count> all_permissions() noexcept { return all; }
std::string_view code(Permission p) noexcept { return entry(p).code; }
PermissionCategory category(Permission p) noexcept { return entry(p).category; }
std::string_view category_text(PermissionCategory c) noexcept { return category_texts[static_cast<std::size_t>(c)]; }
std::string_view description(Permission p) noexcept { return entry(p).description; }

// The match is exact, with case and colons: "devices:read" is found, "Devices:read" gives none.
std::optional<Permission> permission_from_str(std::string_view text) noexcept {
    for (const auto& e : table) {
        if (e.code == text) return e.permission;
    }
    return std::nullopt;
}

// For input where an unknown code is an error: the same lookup, but a miss throws a decode error
// naming the text.
Permission parse_permission(std::string_view text) {
    if (auto p = permission_from_str(text)) return *p;
    throw zav::decode::custom("unknown permission: " + std::string(text));
}

// BSON stores an array as a document with the keys "0", "1" and so on, which is what this builds.
// The document itself does not say that it is an array, so the caller must append it as one. Order
// and repeats are kept.
zav::bson::Document permissions_to_bson(std::span<const Permission> permissions) {
    zav::bson::Document array;
    std::size_t index = 0;
    for (const auto p : permissions) {
        const std::string key = std::to_string(index++);
        const auto text = code(p);
        // Both lengths are passed explicitly, since a string_view does not promise a zero byte at
        // its end.
        bson_append_utf8(array.get(), key.c_str(), static_cast<int>(key.size()), text.data(),
                         static_cast<int>(text.size()));
    }
    return array;
}

// Gives a flat array of codes in the order received, such as ["devices:read","users:read"];
// repeats are kept.
std::string permissions_to_json(std::span<const Permission> permissions) {
    std::string out;
    zav::json::Writer w(out);
    w.begin_array();
    for (const auto p : permissions) w.string(code(p));
    w.end_array();
    return out;
}

std::vector<PermissionGroup> permission_catalogue() {
    std::vector<PermissionGroup> groups;
    // Runs parallel to groups: keys[i] is the category of groups[i], so the two must grow
    // together.
    std::vector<PermissionCategory> keys;
    for (const auto& e : table) {
        PermissionInfo info{e.permission, category_text(e.category), e.description};
        std::size_t i = 0;
        while (i < keys.size() && keys[i] != e.category) ++i;
        // The search ran off the end, so this is the category's first row. After both pushes i is
        // the index of the new group, and the line below works for old and new groups alike.
        // Groups thus come in order of first appearance, devices first and server last, even if a
        // category's rows were not adjacent.
        if (i == keys.size()) {
            keys.push_back(e.category);
            groups.push_back(PermissionGroup{category_text(e.category), {}});
        }
        groups[i].permissions.push_back(info);
    }
    return groups;
}

// Writes
// {"groups":[{"category":...,"permissions":[{"key":...,"category":...,"description":...}]}]}. Each
// begin call needs its end call in reverse order, across the two loops.
std::string write_permission_catalogue() {
    std::string out;
    zav::json::Writer w(out);
    w.begin_object().key("groups").begin_array();
    // The returned vector lives until the loop ends, so the references into it stay valid.
    for (const auto& group : permission_catalogue()) {
        w.begin_object().key("category").string(group.category).key("permissions").begin_array();
        for (const auto& info : group.permissions) {
            w.begin_object()
                .key("key")
                .string(code(info.key))
                .key("category")
                .string(info.category)
                .key("description")
                .string(info.description)
                .end_object();
        }
        w.end_array().end_object();
    }
    w.end_array().end_object();
    return out;
}

}  // namespace zav::auth
