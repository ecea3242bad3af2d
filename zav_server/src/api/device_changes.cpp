#include "api/device_changes.hpp"

#include "records/connection.hpp"
#include "records/device_type.hpp"

#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace zav::api {

namespace {

json::Value change(json::Value old_value, json::Value new_value) {
    return json::Object{{"old", std::move(old_value)}, {"new", std::move(new_value)}};
}

json::Value optional_text(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

// The members of an object by key, the first member of a key where it has several (as a
// search member by member finds it): a look-up in constant time, so that comparing two objects
// costs their sizes, not their product. An object of a few members is searched as it stands.
// Over a json::Object that may be changed through it (its values moved out), or a const one.
template <class Members>
class MemberIndex {
public:
    using ValuePtr = decltype(&std::declval<Members&>().front().second);

    explicit MemberIndex(Members& members) : members_(members) {
        if (members.size() <= small_object) return;
        first_.reserve(members.size());
        for (auto& [key, value] : members) first_.emplace(key, &value);
    }

    ValuePtr find(std::string_view key) const {
        if (members_.size() <= small_object) {
            for (auto& [k, v] : members_) {
                if (k == key) return &v;
            }
            return nullptr;
        }
        const auto found = first_.find(key);
        return found == first_.end() ? nullptr : found->second;
    }

private:
    static constexpr std::size_t small_object = 16;
    Members& members_;
    std::unordered_map<std::string_view, ValuePtr> first_;
};

}  // namespace

bool json_equal(const json::Value& a, const json::Value& b) {
    if (a.is_integer() && b.is_integer()) {
        if (a.is_int64() && b.is_int64()) return a.as_int64() == b.as_int64();
        if (a.is_uint64() && b.is_uint64()) return a.as_uint64() == b.as_uint64();
        return false;  // an int64 never holds a value above INT64_MAX
    }
    if (a.kind() != b.kind()) return false;
    if (const auto* left = a.if_object()) {
        const auto& right = b.as_object();
        if (left->size() != right.size()) return false;
        const MemberIndex<const json::Object> index(right);
        for (const auto& [key, value] : *left) {
            const auto* other = index.find(key);
            if (other == nullptr || !json_equal(value, *other)) return false;
        }
        return true;
    }
    if (const auto* left = a.if_array()) {
        const auto& right = b.as_array();
        if (left->size() != right.size()) return false;
        for (std::size_t i = 0; i < left->size(); ++i) {
            if (!json_equal((*left)[i], right[i])) return false;
        }
        return true;
    }
    return a == b;
}

json::Value device_changes(records::Device o, const records::Device& n) {
    json::Object changes;
    if (o.name != n.name) changes.emplace_back("name", change(o.name, n.name));
    if (!(o.device_type == n.device_type)) {
        changes.emplace_back("device_type", change(records::device_type_to_json_value(o.device_type),
                                                   records::device_type_to_json_value(n.device_type)));
    }
    if (o.resource_type != n.resource_type) {
        changes.emplace_back("resource_type", change(records::resource_type_to_json_value(o.resource_type),
                                                     records::resource_type_to_json_value(n.resource_type)));
    }
    if (!(o.connection == n.connection)) {
        changes.emplace_back("connection", change(records::connection_to_json_value(o.connection),
                                                  records::connection_to_json_value(n.connection)));
    }
    if (o.modbus_address != n.modbus_address) {
        changes.emplace_back("modbus_address", change(o.modbus_address, n.modbus_address));
    }
    if (o.serial_number != n.serial_number) {
        changes.emplace_back("serial_number", change(optional_text(o.serial_number), optional_text(n.serial_number)));
    }
    if (o.location != n.location) {
        changes.emplace_back("location", change(optional_text(o.location), optional_text(n.location)));
    }
    if (o.enabled != n.enabled) changes.emplace_back("enabled", change(o.enabled, n.enabled));

    // The old values move into the change set (the old record is its own), so that a change of
    // every key holds one copy of each value, the new one's.
    json::Object metadata;
    const MemberIndex<json::Object> old_keys(o.metadata);
    for (const auto& [key, value] : n.metadata) {
        auto* before = old_keys.find(key);
        if (before == nullptr) {
            metadata.emplace_back(key, change(json::Value(), value));
        } else if (!json_equal(*before, value)) {
            metadata.emplace_back(key, change(std::move(*before), value));
        }
    }
    // A key the new record lacks was moved from by none of the above.
    const MemberIndex<const json::Object> new_keys(n.metadata);
    for (auto& [key, value] : o.metadata) {
        if (new_keys.find(key) == nullptr) metadata.emplace_back(key, change(std::move(value), json::Value()));
    }
    if (!metadata.empty()) changes.emplace_back("metadata", std::move(metadata));
    return json::Object{{"changes", std::move(changes)}};
}

}  // namespace zav::api
