#pragma once
// The change set of a device update, kept in its audit entry:
// {"changes":{"<field>":{"old":...,"new":...},...,"metadata":{"<key>":{"old":...,"new":...}}}}.

#include "json/value.hpp"
#include "records/device.hpp"

namespace zav::api {

// Fields compared in order: name, device_type, resource_type, connection, modbus_address,
// serial_number, location, enabled, then the metadata keys (new or changed keys in the new
// order, then removed keys in the old order). id, created_at and updated_at never appear. The
// old record's metadata values move into the change set.
json::Value device_changes(records::Device old_device, const records::Device& new_device);

// JSON equality where objects are equal with the same keys and equal values in any order;
// numbers are equal only as two integers or two floating-point values of one value (1 and
// 1.0 differ). Both compare keys through an index of the members, so their cost grows with
// the sizes of the values, not with the product of their members.
bool json_equal(const json::Value& a, const json::Value& b);

}  // namespace zav::api
