#pragma once
// Helpers of the refusal tests of the stored-form readers: documents of key/value pairs in
// extended JSON built from a base with fields replaced, dropped or added, the rows of
// documents and the texts they are refused with, and a stored value read alone.

#include "records/bson.hpp"
#include "records/test_support.hpp"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zav::records::test {

// Stored values as extended JSON: an id (a binary of subtype 0), the same bytes as subtype 4,
// an id of 15 bytes, an object id and a date.
inline constexpr const char* kId = R"({"$binary":{"base64":"Z+VQRBCxQm+SR7toDl/gyA==","subType":"00"}})";
inline constexpr const char* kId4 = R"({"$binary":{"base64":"Z+VQRBCxQm+SR7toDl/gyA==","subType":"04"}})";
inline constexpr const char* kId15 = R"({"$binary":{"base64":"Z+VQRBCxQm+SR7toDl/g","subType":"00"}})";
inline constexpr const char* kOid = R"({"$oid":"65e1a2b3c4d5e6f708192a3b"})";
inline constexpr const char* kDate = R"({"$date":{"$numberLong":"1709276405000"}})";

// A document of key/value pairs in extended JSON; later pairs may repeat or replace keys.
using Fields = std::vector<std::pair<std::string, std::string>>;

// `base` with `key` given `value` in its place ("" drops it), or appended when new.
inline Fields with(Fields base, const std::string& key, const std::string& value) {
    bool found = false;
    for (auto it = base.begin(); it != base.end(); ++it) {
        if (it->first != key) continue;
        found = true;
        if (value.empty()) {
            base.erase(it);
        } else {
            it->second = value;
        }
        break;
    }
    if (!found && !value.empty()) base.emplace_back(key, value);
    return base;
}

inline std::string json_of(const Fields& fields) {
    std::string out = "{";
    for (const auto& [key, value] : fields) {
        if (out.size() > 1) out += ",";
        out += "\"" + key + "\":" + value;
    }
    return out + "}";
}

inline const Fields kDevice = {
    {"id", kId},
    {"name", R"("d")"},
    {"device_type", R"("karat307")"},
    {"resource_type", R"("heating")"},
    {"connection", R"({"client":{"host":"h","port":502}})"},
    {"modbus_address", "1"},
    {"enabled", "true"},
    {"created_at", R"("2024-01-01T00:00:00Z")"},
    {"updated_at", R"("2024-01-01T00:00:00Z")"},
};

struct Case {
    std::string document;  // extended JSON
    std::string error;     // "" when the document reads
};

template <class Read>
void check_cases(const std::vector<Case>& cases, Read&& read) {
    for (const Case& c : cases) {
        const std::string got = failure_of([&] { read(from_json(c.document)); });
        EXPECT_EQ(got, c.error.empty() ? "no failure" : c.error) << c.document;
    }
}

// The variants a refused reading status names.
inline const std::string kStatusList = "one of `ok`, `timeout`, `crc_error`, `connection_error`, `device_error`";

// A stored value read by a record's value reader (the positional and other kinds).
template <class Read>
auto read_value(const std::string& value_json, Read&& read) {
    const bson::Document doc = from_json("{\"v\":" + value_json + "}");
    bson_iter_t it;
    bson_iter_init_find(&it, doc.get(), "v");
    return read(it);
}

}  // namespace zav::records::test
