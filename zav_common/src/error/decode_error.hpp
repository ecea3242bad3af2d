#pragma once
// The one vocabulary of record-reader failures, shared by the JSON and the BSON readers.
// Every reader reports with these texts (and nothing else), for example
//   missing field `device_id`
//   duplicate field `port`
//   invalid length 2, expected struct RegisterValue with 5 elements
//   invalid type: string "3700", expected u16
//   invalid value: integer `65536`, expected u16
//   unknown variant `x`, expected one of `a`, `b`, `c`
// The JSON reader appends " at line L column C" to the message (see json/).

#include "error/error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zav {

class DecodeError : public Error {
public:
    using Error::Error;
};

namespace decode {

// The "unexpected" part of invalid-type and invalid-value texts.
std::string unexpected_string(std::string_view text);  // string "text" (quoted by text::debug_quoted)
std::string unexpected_signed(std::int64_t value);     // integer `-1`
std::string unexpected_unsigned(std::uint64_t value);  // integer `4294967296`
std::string unexpected_float(double value);            // floating point `3.0`
std::string unexpected_bool(bool value);               // boolean `true`
// Plain words: "unit value", "null", "byte array", "sequence", "map", "unit variant", ...

DecodeError missing_field(std::string_view key);
DecodeError duplicate_field(std::string_view key);
DecodeError invalid_length(std::size_t length, std::string_view expected);
DecodeError invalid_type(std::string_view unexpected, std::string_view expected);
DecodeError invalid_value(std::string_view unexpected, std::string_view expected);
// "one of `a`, `b`, `c`"; with exactly two names "`a` or `b`"; with none "no variants".
DecodeError unknown_variant(std::string_view name, std::span<const std::string_view> variants);
DecodeError custom(std::string message);

}  // namespace decode
}  // namespace zav
