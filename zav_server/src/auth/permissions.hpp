#pragma once
// The 26 permissions that roles grant and routes require, with their code texts,
// categories and Russian descriptions, and the catalogue that role-editing screens show.

#include "records/bson.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

namespace zav::auth {

enum class Permission : std::uint8_t {
    devices_read,
    devices_create,
    devices_update,
    devices_delete,
    devices_import,
    facilities_read,
    facilities_create,
    facilities_update,
    facilities_delete,
    schedules_read,
    schedules_create,
    schedules_update,
    schedules_delete,
    schedules_run,
    scheduler_control,
    readings_read,
    readings_export,
    archives_read,
    archives_delete,
    users_read,
    users_manage,
    roles_read,
    roles_manage,
    journal_read,
    server_config_read,
    server_config_update,
};

inline constexpr std::size_t permission_count = 26;

enum class PermissionCategory : std::uint8_t {
    devices,
    facilities,
    schedules,
    scheduler,
    readings,
    archives,
    users,
    roles,
    audit,
    server,
};

// Every permission in catalogue order ("devices:read" first, "server:config:update" last).
std::span<const Permission, permission_count> all_permissions() noexcept;

std::string_view code(Permission p) noexcept;  // "devices:read"
PermissionCategory category(Permission p) noexcept;
std::string_view category_text(PermissionCategory c) noexcept;  // "devices", ..., "audit", "server"
std::string_view description(Permission p) noexcept;            // "Просмотр приборов"

// The permission whose code equals `text` byte for byte; nullopt otherwise.
std::optional<Permission> permission_from_str(std::string_view text) noexcept;
// The same, throwing zav::DecodeError "unknown permission: <text>" for an unknown text.
Permission parse_permission(std::string_view text);

// A BSON array document ("0", "1", ... keys) of the code texts, in list order.
zav::bson::Document permissions_to_bson(std::span<const Permission> permissions);
// A JSON array text of the code texts, in list order: ["devices:read","users:read"].
std::string permissions_to_json(std::span<const Permission> permissions);

struct PermissionInfo {
    Permission key;
    std::string_view category;
    std::string_view description;
};

struct PermissionGroup {
    std::string_view category;
    std::vector<PermissionInfo> permissions;
};

// Ten groups in category order of first appearance, each in code order.
std::vector<PermissionGroup> permission_catalogue();
// {"groups":[{"category":"devices","permissions":[{"key":"devices:read","category":"devices","description":"..."},...]},...]}
std::string write_permission_catalogue();

}  // namespace zav::auth

template <>
struct fmt::formatter<zav::auth::Permission> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(zav::auth::Permission p, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(zav::auth::code(p), ctx);
    }
};
