// The frames that Qt's own data stream wrote (tools/qt_frames) decode to the values
// that QJsonDocument wrote beside them.

#include "json/writer.hpp"
#include "protocol/qt_codec/error.hpp"
#include "protocol/qt_codec/frame.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace zav::protocol {
namespace {

// Built from a path that the build defines, so the test finds its data whatever directory it is
// run from.
const std::filesystem::path frames_dir =
    std::filesystem::path(ZAV_SOURCE_DIR) / "zav_common/src/protocol/qt_codec/testdata";

// Binary mode keeps line-end bytes inside a frame as they are. A file that cannot be opened reads
// as an empty string, with no error raised here.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Equal as JSON values: numbers by value (Qt writes every number as a double), objects
// without regard to member order (Qt writes keys sorted).
bool same(const json::Value& a, const json::Value& b) {
    // Must come before the comparison of kinds, since an integer payload and a double may differ
    // in kind yet hold the same number. Both sides go through a double, so integers beyond 2^53
    // that round alike count as equal.
    if (a.is_number() && b.is_number()) return a.as_f64() == b.as_f64();
    if (a.kind() != b.kind()) return false;
    if (const auto* x = a.if_object()) {
        const auto& y = b.as_object();
        // With equal sizes and no repeated keys, finding each member of one object in the other is
        // enough; the reverse search is not needed.
        if (x->size() != y.size()) return false;
        for (const auto& [key, value] : *x) {
            const auto* other = b.find(key);
            if (!other || !same(value, *other)) return false;
        }
        return true;
    }
    if (const auto* x = a.if_array()) {
        const auto& y = b.as_array();
        if (x->size() != y.size()) return false;
        for (std::size_t i = 0; i < x->size(); ++i) {
            if (!same((*x)[i], y[i])) return false;
        }
        return true;
    }
    return a == b;
}

// The event back as (type name, value): the records of the known kinds written again.
std::pair<std::string, json::Value> type_and_value(const MurvoEvent& event) {
    if (const auto* other = std::get_if<Other>(&event)) return {other->type_name, other->value};
    const auto entry_value = [](const MurvoDeviceEntry& entry) {
        json::Object o{{"socket", murvo_socket_info_to_json_value(entry.socket)}};
        if (entry.lastdata) {
            // Starts from the members the record did not take out and appends device and datetime
            // after them. Their place may differ from the document's, which same() ignores.
            json::Object data = entry.lastdata->other;
            if (entry.lastdata->device) data.emplace_back("device", *entry.lastdata->device);
            if (entry.lastdata->datetime) data.emplace_back("datetime", *entry.lastdata->datetime);
            o.emplace_back("lastdata", std::move(data));
        } else {
            o.emplace_back("lastdata", nullptr);
        }
        return json::Value(std::move(o));
    };
    if (const auto* e = std::get_if<NewData>(&event)) return {"new_data", entry_value(e->entry)};
    if (const auto* e = std::get_if<NewConnection>(&event)) return {"new_connection", entry_value(e->entry)};
    if (const auto* e = std::get_if<NewDisconnection>(&event)) return {"new_disconnection", entry_value(e->entry)};
    json::Array entries;
    // Reached when no other kind matched; std::get throws for an event kind added later without a
    // branch here, so the test fails loudly.
    for (const auto& entry : std::get<DeviceList>(event).entries) entries.push_back(entry_value(entry));
    return {"device_list", std::move(entries)};
}

// The expected value in the entry form the records keep: a pair [socket, lastdata] as
// an object, a missing lastdata as null.
json::Value as_entry(const json::Value& v) {
    // Assumes a pair has both elements, and below that an object has a socket member; the test
    // data must keep to this, as neither is checked.
    if (const auto* pair = v.if_array()) return json::Object{{"socket", (*pair)[0]}, {"lastdata", (*pair)[1]}};
    json::Object o{{"socket", *v.find("socket")}};
    const auto* lastdata = v.find("lastdata");
    o.emplace_back("lastdata", lastdata ? *lastdata : nullptr);
    return o;
}

TEST(GoldenFrames, DecodeToTheValuesQtWrote) {
    std::size_t checked = 0;
    for (const auto& file : std::filesystem::directory_iterator(frames_dir)) {
        if (file.path().extension() != ".frame") continue;
        SCOPED_TRACE(file.path().filename().string());
        const auto frame = read_file(file.path());
        auto expected_path = file.path();
        const auto expected = json::parse_value(read_file(expected_path.replace_extension(".json")));
        // A view into the string above, which must outlive each use of it.
        const Bytes bytes(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());
        if (const auto* error = expected.find("error")) {
            // invalid_utf16 is the one refusal this test knows how to check. Data expecting
            // another error stops the test here instead of passing unchecked.
            ASSERT_EQ(error->as_string(), "invalid_utf16");
            try {
                decode_frame(bytes);
                ADD_FAILURE() << "decoded";
            } catch (const QtCodecError& e) {
                EXPECT_EQ(e.kind(), QtCodecError::Kind::InvalidUtf16);
            }
            ++checked;
            continue;
        }
        const auto events = decode_frame(bytes);
        ASSERT_EQ(events.size(), 1u);
        const auto [type_name, value] = type_and_value(events[0]);
        const auto& name = expected.find("type_name")->as_string();
        EXPECT_EQ(type_name, name);
        json::Value want = *expected.find("document");
        // A known kind keeps records and not the document's own shape, so the expected value is
        // brought to the entry form first. An Other event holds its document unchanged and is
        // compared directly.
        if (!std::holds_alternative<Other>(events[0])) {
            if (name == "device_list") {
                json::Array entries;
                for (const auto& e : want.as_array()) entries.push_back(as_entry(e));
                // Assigned only after the loop, which is still reading the elements of the old
                // value.
                want = std::move(entries);
            } else {
                want = as_entry(want);
            }
        }
        EXPECT_TRUE(same(value, want)) << json::to_json(value) << "\n" << json::to_json(want);
        ++checked;
    }
    // Without this, a directory holding no .frame files would let the test pass having compared
    // nothing.
    EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace zav::protocol
