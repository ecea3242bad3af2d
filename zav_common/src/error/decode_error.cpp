/*
 * Words the failures that record readers report. The unexpected_* functions describe the value
 * that was met, and their result is the first argument of invalid_type or invalid_value, which
 * join it to what was expected; the remaining functions make a whole message by themselves. A
 * DecodeError is returned and not thrown here, so a caller can still add a position or a path to
 * its text before throwing.
 */
#include "error/decode_error.hpp"

#include "text/utf8.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace zav::decode {

std::string unexpected_string(std::string_view text) { return "string " + zav::text::debug_quoted(text); }

std::string unexpected_signed(std::int64_t value) { return fmt::format("integer `{}`", value); }
std::string unexpected_unsigned(std::uint64_t value) { return fmt::format("integer `{}`", value); }

std::string unexpected_float(double value) {
    if (std::isnan(value)) return "floating point `NaN`";
    if (std::isinf(value)) return value > 0 ? "floating point `inf`" : "floating point `-inf`";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string text(buf, end);
    // Fixed notation writes a whole number without a point, so 3.0 arrives as "3" and becomes
    // "3.0", which keeps it apart from an integer in the message; 2.5 has its point and stays.
    if (text.find('.') == std::string::npos) text += ".0";
    return fmt::format("floating point `{}`", text);
}

std::string unexpected_bool(bool value) { return fmt::format("boolean `{}`", value ? "true" : "false"); }

DecodeError missing_field(std::string_view key) { return DecodeError(fmt::format("missing field `{}`", key)); }
DecodeError duplicate_field(std::string_view key) { return DecodeError(fmt::format("duplicate field `{}`", key)); }

DecodeError invalid_length(std::size_t length, std::string_view expected) {
    return DecodeError(fmt::format("invalid length {}, expected {}", length, expected));
}

DecodeError invalid_type(std::string_view unexpected, std::string_view expected) {
    return DecodeError(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

DecodeError invalid_value(std::string_view unexpected, std::string_view expected) {
    return DecodeError(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

DecodeError unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
    std::string expected;
    if (variants.empty()) {
        expected = "no variants";
    } else if (variants.size() == 2) {
        expected = fmt::format("`{}` or `{}`", variants[0], variants[1]);
    } else {
        // A list of one name comes here too and reads "one of `only`"; the separator goes before
        // each name but the first.
        expected = "one of ";
        for (std::size_t i = 0; i < variants.size(); ++i) {
            if (i) expected += ", ";
            expected += fmt::format("`{}`", variants[i]);
        }
    }
    return DecodeError(fmt::format("unknown variant `{}`, expected {}", name, expected));
}

DecodeError custom(std::string message) { return DecodeError(std::move(message)); }

}  // namespace zav::decode
