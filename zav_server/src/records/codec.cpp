#include "records/codec.hpp"

#include "error/decode_error.hpp"

#include <fmt/format.h>

namespace zav::records::detail {

std::string json_unexpected(const json::Value& value) {
    switch (value.kind()) {
        case json::Kind::null: return "null";
        case json::Kind::boolean: return decode::unexpected_bool(value.as_bool());
        case json::Kind::int64: return decode::unexpected_signed(value.as_int64());
        case json::Kind::uint64: return decode::unexpected_unsigned(value.as_uint64());
        case json::Kind::f64: return decode::unexpected_float(value.as_f64());
        case json::Kind::string: return decode::unexpected_string(value.as_string());
        case json::Kind::array: return "sequence";
        case json::Kind::object: return "map";
    }
    return "map";
}

DecodeError element_error(std::size_t index, const DecodeError& error) {
    return decode::custom(fmt::format("[{}]: {}", index, error.what()));
}

Uuid read_json_uuid(json::Reader& r) {
    const std::string text = r.read_string();
    try {
        return Uuid::parse(text);
    } catch (const DecodeError& e) {
        r.fail(e);
    }
}

DateTime read_json_datetime(json::Reader& r) {
    const std::string text = r.read_string();
    try {
        return DateTime::parse(text);
    } catch (const DecodeError& e) {
        r.fail(e);
    }
}

}  // namespace zav::records::detail
