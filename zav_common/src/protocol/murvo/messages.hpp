#pragma once
// The messages of the maker's automatic device server: each one a type name and a JSON
// value, whichever frame form carried it. The four kinds the link acts on are read into
// records here; anything else, and any payload that does not fit its kind, stays an
// `Other` event with the value as received.

#include "json/value.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zav::json {
class Writer;
}

namespace zav::protocol {

// The device's socket as the device server describes it: every member of the object,
// in the order received. The link reads "ip" and "port" and writes the whole object back.
struct MurvoSocketInfo {
    json::Object members;
    friend bool operator==(const MurvoSocketInfo&, const MurvoSocketInfo&) = default;
};

// A device's last data: its key ("device"), its clock ("datetime") and its other members.
struct MurvoDeviceData {
    std::optional<std::string> device;
    std::optional<std::string> datetime;
    json::Object other;  // every other member, in the order received
    friend bool operator==(const MurvoDeviceData&, const MurvoDeviceData&) = default;
};

struct MurvoDeviceEntry {
    MurvoSocketInfo socket;
    std::optional<MurvoDeviceData> lastdata;  // absent when the member is missing or null
    friend bool operator==(const MurvoDeviceEntry&, const MurvoDeviceEntry&) = default;
};

struct NewConnection {
    MurvoDeviceEntry entry;
    friend bool operator==(const NewConnection&, const NewConnection&) = default;
};
struct NewData {
    MurvoDeviceEntry entry;
    friend bool operator==(const NewData&, const NewData&) = default;
};
struct NewDisconnection {
    MurvoDeviceEntry entry;
    friend bool operator==(const NewDisconnection&, const NewDisconnection&) = default;
};
struct DeviceList {
    std::vector<MurvoDeviceEntry> entries;
    friend bool operator==(const DeviceList&, const DeviceList&) = default;
};
// Any other type name, or a known one whose payload did not read: name and value unchanged.
struct Other {
    std::string type_name;
    json::Value value;
    friend bool operator==(const Other&, const Other&) = default;
};

using MurvoEvent = std::variant<NewConnection, NewData, NewDisconnection, DeviceList, Other>;

// The event of one (type name, value) pair. Never fails: a payload that does not read
// gives Other with the value as received.
MurvoEvent dispatch_murvo_event(std::string type_name, json::Value value);
// One event per member of `object`, in member order.
std::vector<MurvoEvent> events_from_json_object(json::Object object);

// Record readers; each throws zav::DecodeError when the value does not fit.
MurvoDeviceEntry read_murvo_device_entry(const json::Value& value);
MurvoSocketInfo read_murvo_socket_info(const json::Value& value);
MurvoDeviceData read_murvo_device_data(const json::Value& value);

// The socket object as received: same members, values and order.
void write_murvo_socket_info(json::Writer& w, const MurvoSocketInfo& socket);
json::Value murvo_socket_info_to_json_value(const MurvoSocketInfo& socket);

// One numeric member of a device's last data.
struct MurvoNumber {
    std::string name;
    double value = 0.0;
    friend bool operator==(const MurvoNumber&, const MurvoNumber&) = default;
};

// The numeric members of the last data, in member order: JSON numbers, and texts that
// are wholly a decimal number (see parse_murvo_number_text); "device" and "datetime"
// and every other kind of value are passed over.
std::vector<MurvoNumber> extract_readings(const MurvoDeviceData& data);

// A text that is wholly a decimal number: optional sign; digits with at most one decimal
// point, at least one digit (5, 5., .5, 5.25); optionally e or E, optional sign, digits.
// After the optional sign the words inf, infinity and nan in any letter case count too.
// Beyond the double's range the value is ±infinity, below it ±0. nullopt for anything else.
std::optional<double> parse_murvo_number_text(std::string_view text);

}  // namespace zav::protocol
