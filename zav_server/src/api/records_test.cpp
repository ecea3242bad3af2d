// The change set of a device update and the JSON bodies of the poll, override,
// scheduler-control and driver-switch endpoints.

#include "api/bodies.hpp"
#include "api/device_changes.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

namespace zav::api {
namespace {

using records::Device;

// Writes with the server's own writer, so a comparison of the texts also covers the order of keys
// and the difference between 1 and 1.0, which a comparison of values could miss.
std::string text(const json::Value& v) {
    std::string out;
    json::Writer(out).value(v);
    return out;
}

// The fields not set here keep their defaults, and the expected texts rely on them: enabled,
// address 1, heating, and neither serial number nor location. A changed default shows up as
// failures in the cases below.
Device base() {
    Device d;
    d.id = Uuid::new_v4();
    d.name = "ВКТ-7 #1";
    d.device_type = records::DeviceType::Vkt7;
    d.connection = records::ClientConnection{"10.0.0.5", 4001};
    d.created_at = DateTime::parse("2026-03-01T00:00:00Z");
    d.updated_at = d.created_at;
    return d;
}

TEST(DeviceChanges, ByteForByte) {
    struct Case {
        const char* what;
        std::function<void(Device& old_device, Device& new_device)> change;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"nothing",
         [](Device&, Device& n) {
             // The id and the update time differ here, yet the change set stays empty: neither of
             // them counts as a change of the device.
             n.updated_at = DateTime::now();
             n.id = Uuid::new_v4();
         },
         R"({"changes":{}})"},
        {"enabled", [](Device&, Device& n) { n.enabled = false; },
         R"({"changes":{"enabled":{"old":true,"new":false}}})"},
        {"metadata added",
         [](Device&, Device& n) {
             n.metadata = {{"k", 1}};
         },
         R"({"changes":{"metadata":{"k":{"old":null,"new":1}}}})"},
        {"1 then 1.0",
         [](Device& o, Device& n) {
             // The numbers are equal in value but one is an integer and the other a double, and
             // that alone is reported as a change.
             o.metadata = {{"k", 1}};
             n.metadata = {{"k", 1.0}};
         },
         R"({"changes":{"metadata":{"k":{"old":1,"new":1.0}}}})"},
        {"metadata removed",
         [](Device& o, Device&) {
             o.metadata = {{"k", 1}};
         },
         R"({"changes":{"metadata":{"k":{"old":1,"new":null}}}})"},
        {"objects in another key order are equal",
         [](Device& o, Device& n) {
             // The key order differs inside a nested object, and this too must count as equal;
             // only the order of array elements matters, as the next case shows.
             o.metadata = {{"o", json::Object{{"a", 1}, {"b", json::Array{1, "x"}}}}};
             n.metadata = {{"o", json::Object{{"b", json::Array{1, "x"}}, {"a", 1}}}};
         },
         R"({"changes":{}})"},
        {"array order counts",
         [](Device& o, Device& n) {
             o.metadata = {{"a", json::Array{1, 2}}};
             n.metadata = {{"a", json::Array{2, 1}}};
         },
         R"({"changes":{"metadata":{"a":{"old":[1,2],"new":[2,1]}}}})"},
        {"new and changed before removed",
         [](Device& o, Device& n) {
             // The new metadata is walked first: "changed" differs, "same" is skipped, "added" is
             // reported although its value is null, since a key that is absent is not the same as
             // a key holding null. Then "gone", found only in the old metadata, follows.
             o.metadata = {{"gone", "x"}, {"same", true}, {"changed", "a"}};
             n.metadata = {{"changed", "b"}, {"same", true}, {"added", nullptr}};
         },
         R"({"changes":{"metadata":{"changed":{"old":"a","new":"b"},"added":{"old":null,"new":null},"gone":{"old":"x","new":null}}}})"},
        {"client to server", [](Device&, Device& n) { n.connection = records::ServerConnection{5000}; },
         R"({"changes":{"connection":{"old":{"client":{"host":"10.0.0.5","port":4001}},"new":{"server":{"listen_port":5000}}}}})"},
        {"every field in order",
         [](Device&, Device& n) {
             // Assigned in exactly the reverse of the expected order, so the order of the output
             // can only come from device_changes. For the connection only the port changes, yet
             // both sides are written whole.
             n.enabled = false;
             n.location = "Омск";
             n.serial_number = "7";
             n.modbus_address = 2;
             n.connection = records::ClientConnection{"10.0.0.5", 4002};
             n.resource_type = records::ResourceType::HotWater;
             n.device_type = records::DeviceType::custom("Своя");
             n.name = "x";
         },
         R"({"changes":{"name":{"old":"ВКТ-7 #1","new":"x"},"device_type":{"old":"vkt7","new":{"custom":"Своя"}},)"
         R"("resource_type":{"old":"heating","new":"hot_water"},)"
         R"("connection":{"old":{"client":{"host":"10.0.0.5","port":4001}},"new":{"client":{"host":"10.0.0.5","port":4002}}},)"
         R"("modbus_address":{"old":1,"new":2},"serial_number":{"old":null,"new":"7"},"location":{"old":null,"new":"Омск"},)"
         R"("enabled":{"old":true,"new":false}}})"},
        {"custom names differ",
         [](Device& o, Device& n) {
             o.device_type = records::DeviceType::custom("a");
             n.device_type = records::DeviceType::custom("b");
         },
         R"({"changes":{"device_type":{"old":{"custom":"a"},"new":{"custom":"b"}}}})"},
    };
    for (const auto& c : cases) {
        // The new device is copied from the old one before the change, not made by a second base()
        // call, so the two differ only in what the case sets.
        Device o = base(), n = o;
        c.change(o, n);
        EXPECT_EQ(text(device_changes(o, n)), c.expected) << c.what;
    }
}

// Metadata of many keys is compared by key as a few keys are: changed and added keys in the new
// order, then removed keys in the old order, whatever the orders of the two.
TEST(DeviceChanges, ManyKeysInOtherOrders) {
    Device o = base(), n = o;
    for (int i = 0; i < 40; ++i) o.metadata.emplace_back(fmt::format("k{}", i), i);
    // Runs backwards from k39 to k5 and gives only k10 another value. So k10 is the one changed
    // key, and k0 to k4, left out here, must come last as removed, in the old rising order.
    for (int i = 39; i >= 5; --i) n.metadata.emplace_back(fmt::format("k{}", i), i == 10 ? json::Value("x") : i);
    n.metadata.emplace_back("a0", true);
    n.metadata.emplace_back("a1", nullptr);
    EXPECT_EQ(text(device_changes(o, n)),
              R"({"changes":{"metadata":{"k10":{"old":10,"new":"x"},"a0":{"old":null,"new":true},)"
              R"("a1":{"old":null,"new":null},"k0":{"old":0,"new":null},"k1":{"old":1,"new":null},)"
              R"("k2":{"old":2,"new":null},"k3":{"old":3,"new":null},"k4":{"old":4,"new":null}}}})");
}

TEST(DeviceChanges, LargeObjectsEqualByKeyInAnyOrder) {
    json::Object forward, backward;
    for (int i = 0; i < 40; ++i) forward.emplace_back(fmt::format("m{}", i), json::Array{i, "x"});
    for (int i = 39; i >= 0; --i) backward.emplace_back(fmt::format("m{}", i), json::Array{i, "x"});
    EXPECT_TRUE(json_equal(json::Value(forward), json::Value(backward)));
    auto changed = backward;
    // The list was filled from 39 down, so index 7 holds 39 - 7 = 32.
    changed[7].second = json::Array{32.0, "x"};  // m32 as a double
    EXPECT_FALSE(json_equal(json::Value(forward), json::Value(changed)));
    auto renamed = backward;
    // Index 39 is m0, the last one filled in. Renamed to m40 it leaves both objects with 40 keys,
    // so equal sizes must not be enough; each side now has one key the other lacks, and both
    // directions are checked.
    renamed[39].first = "m40";
    EXPECT_FALSE(json_equal(json::Value(forward), json::Value(renamed)));
    EXPECT_FALSE(json_equal(json::Value(renamed), json::Value(forward)));
}

// The reason a body is refused with, or "" when it is read.
template <class F>
std::string refusal(std::string_view body, F read) {
    // Only DecodeError counts as a refusal; another exception leaves this function and fails the
    // test. The value read is dropped, since only the reason matters here.
    try {
        json::read_text(body, read);
        return "";
    } catch (const zav::DecodeError& e) {
        return e.what();
    }
}

TEST(Bodies, ReadAndRefused) {
    using records::PollDataType;
    struct Case {
        const char* what;
        std::string reason;  // a prefix of the refusal, or "" when read
        std::string got;
    };
    // The refusals are computed while this list is built; the loop below merely compares. An empty
    // data_types is read but a missing one is refused, 70000 is beyond the u16 maximum of 65535,
    // the index in a path such as data_types[1] counts from 0, and a repeated key is refused even
    // when both values are the same.
    const std::vector<Case> cases{
        {"empty poll start", "missing field `data_types`", refusal("{}", read_start_poll_request)},
        {"empty data_types", "", refusal(R"({"data_types":[]})", read_start_poll_request)},
        {"from_index 70000", "from_index: invalid value: integer `70000`, expected u16",
         refusal(R"({"data_types":[],"from_index":70000})", read_start_poll_request)},
        {"Daily in element 1", "data_types[1]: unknown variant `Daily`",
         refusal(R"({"data_types":["hourly","Daily"]})", read_start_poll_request)},
        {"hex_data null", "hex_data: invalid type: null, expected a boolean",
         refusal(R"({"data_types":[],"hex_data":null})", read_start_poll_request)},
        {"duplicate key", "duplicate field `data_types`",
         refusal(R"({"data_types":[],"data_types":[]})", read_start_poll_request)},
        {"override value as string", "override_value: invalid type: string \"5\", expected f64",
         refusal(R"({"device_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","timestamp":"2024-03-01T00:00:00Z",)"
                 R"("data_type":"hourly","param_name":"T1","override_value":"5"})",
                 read_override_upsert_request)},
        {"override without param_name", "missing field `param_name`",
         refusal(R"({"device_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","timestamp":"2024-03-01T00:00:00Z",)"
                 R"("data_type":"hourly","override_value":5})",
                 read_override_upsert_request)},
        {"action as number", "action: invalid type: integer `1`, expected a string",
         refusal(R"({"action":1})", read_scheduler_action)},
        {"action as a JSON string", "invalid type: string \"start\", expected struct SchedulerAction",
         refusal(R"("start")", read_scheduler_action)},
        {"switch without enabled", "missing field `enabled`",
         refusal(R"({"note":1})", read_set_driver_enabled_request)},
    };
    for (const auto& c : cases) {
        // Handled apart because every text starts with the empty one: the prefix check would let
        // any refusal through for a body that should be read.
        if (c.reason.empty()) {
            EXPECT_EQ(c.got, "") << c.what;
        } else {
            EXPECT_TRUE(c.got.starts_with(c.reason)) << c.what << ": " << c.got;
        }
    }

    // The unknown key "note" is ignored, and the fields that are not given stay at their defaults.
    EXPECT_EQ(json::read_text(R"({"data_types":[],"note":"x"})", read_start_poll_request), StartPollRequest{});
    // A space may stand in place of the T, and 03:00 at +03:00 is midnight UTC. For "to" a null
    // means not given, whereas a null hex_data is refused above. 65535 is the largest value a u16
    // can hold.
    EXPECT_EQ(json::read_text(R"({"data_types":["hourly"],"hex_data":false,"from":"2024-03-01 03:00:00+03:00",)"
                              R"("to":null,"from_index":1,"max_records":65535})",
                              read_start_poll_request),
              (StartPollRequest{
                  {PollDataType::Hourly}, false, DateTime::parse("2024-03-01T00:00:00Z"), std::nullopt, 1, 65535}));
    // Bodies read date-times as queries do.
    EXPECT_EQ(json::read_text(R"({"data_types":[],"from":"2024-2-29t21:0:0−03:00"})", read_start_poll_request).from,
              DateTime::parse("2024-03-01T00:00:00Z"));
    // Shows what the reader lets pass: a UUID in braces, an integer where a double is expected,
    // and a null comment, which reads as none.
    const auto o =
        json::read_text(R"({"device_id":"{67e55044-10b1-426f-9247-bb680e5fe0c8}","timestamp":"2024-03-01T00:00:00Z",)"
                        R"("data_type":"daily","param_name":"T1","override_value":5,"comment":null})",
                        read_override_upsert_request);
    EXPECT_EQ(o.override_value, 5.0);
    EXPECT_EQ(o.comment, std::nullopt);
    // The reader takes any text as an action; it does not check it against a list of known ones,
    // so that is left to whoever uses the result.
    EXPECT_EQ(json::read_text(R"({"action":"reboot"})", read_scheduler_action).action, "reboot");
    EXPECT_FALSE(json::read_text(R"({"enabled":false})", read_set_driver_enabled_request).enabled);
}

}  // namespace
}  // namespace zav::api
