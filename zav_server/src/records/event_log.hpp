#pragma once
// One entry of the audit trail of user actions (collection "event_logs").

#include "json/value.hpp"
#include "records/bson.hpp"
#include "time/datetime.hpp"
#include "uuid/uuid.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zav::json {
class Writer;
}  // namespace zav::json

namespace zav::records {

enum class EventAction : std::uint8_t {
    Create = 0,
    Update,
    Delete,
    Login,
    LoginFailed,
    Logout,
    AccessDenied,
    RuleStart,
    RuleStop,
    RoleAssign,
};

enum class EntityType : std::uint8_t { Device = 0, Facility, Schedule, User, Archive, Role, Auth };

extern const std::array<std::string_view, 10> kEventActionNames;
extern const std::array<std::string_view, 7> kEntityTypeNames;

std::string_view event_action_name(EventAction action) noexcept;
std::string_view entity_type_name(EntityType type) noexcept;
// Exact match; otherwise "unknown variant `x`, expected one of `create`, ...".
EventAction event_action_from_name(std::string_view name);
EntityType entity_type_from_name(std::string_view name);

struct EventLog {
    Uuid id;
    std::string user_id;  // text, not a UUID; empty for a failed login
    std::string username;
    EventAction action = EventAction::Create;
    EntityType entity_type = EntityType::Device;
    std::string entity_id;
    std::optional<std::string> entity_name;  // written as null when absent
    std::optional<json::Value> details;      // left out when absent
    DateTime timestamp;

    friend bool operator==(const EventLog&, const EventLog&) = default;
};

// Throws zav::Error "BSON does not support unsigned integers. ..." for a details
// integer above 9223372036854775807.
bson::Document event_log_to_bson(const EventLog& entry);
// "entity_name" and "details" null or missing read as absent.
EventLog event_log_from_bson(std::span<const std::uint8_t> bytes);
EventLog event_log_from_bson(const bson::Document& doc);

void write_event_log(json::Writer& w, const EventLog& entry);
// "[" entries "]", compact; an empty list gives "[]".
void event_logs_to_json(std::span<const EventLog> entries, std::string& out);

}  // namespace zav::records
