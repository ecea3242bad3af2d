#pragma once
// Helpers of the record tests: fixtures written by testdata/make_fixtures.py and
// documents built from extended JSON.

#include "records/bson.hpp"
#include "time/datetime.hpp"
#include "uuid/uuid.hpp"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zav::records::test {

inline const Uuid kDev = Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
inline const Uuid kDev2 = Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
inline const Uuid kSession = Uuid::parse("9f1c2b3a-4d5e-4f60-8172-a3b4c5d6e7f8");
inline const Uuid kUser = Uuid::parse("123e4567-e89b-42d3-a456-426614174000");

inline DateTime at(std::string_view text) { return DateTime::parse(text); }

inline std::vector<std::uint8_t> fixture(std::string_view name) {
    const std::string path = std::string(ZAV_SOURCE_DIR) + "/zav_server/src/records/testdata/" + std::string(name);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("no fixture " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A document from canonical or relaxed extended JSON (repeated keys are kept).
inline bson::Document from_json(std::string_view json) {
    bson_error_t error;
    bson_t* doc = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()),
                                     static_cast<ssize_t>(json.size()), &error);
    if (!doc) throw std::runtime_error(std::string("bad test JSON: ") + error.message + " in " + std::string(json));
    return bson::Document(doc);
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// Our document against the fixture, byte for byte (shown as hex and as JSON on failure).
inline void expect_golden(const bson::Document& ours, std::string_view name) {
    const auto golden_bytes = fixture(name);
    const bson::Document golden = bson::Document::from_bytes(golden_bytes);
    EXPECT_EQ(hex(ours.bytes()), hex(golden_bytes))
        << name << "\n ours:   " << ours.to_json() << "\n golden: " << golden.to_json();
}

// The message of the failure of `f`, or "no failure".
template <class F>
std::string failure_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

}  // namespace zav::records::test
