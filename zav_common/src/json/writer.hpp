#pragma once
// The JSON writer: appends tokens to a std::string, with commas, colons and (in the
// indented layout) line breaks put in by itself.
//
//   std::string out;
//   zav::json::Writer w(out);
//   w.begin_object().key("port").uint64(3700).key("name").string("Счётчик").end_object();
//   // out == R"({"port":3700,"name":"Счётчик"})"
//
// Layouts:
//   compact  - no white space at all (HTTP API, WebSocket);
//   indented - the configuration file: two blanks per level, `"key": value`, every
//              member and element on its own line, `{}` and `[]` for empty containers,
//              no newline after the last closing bracket.
// Strings escape only `"`, `\` and 0x00-0x1F (\b \t \n \f \r, the others \u00xx);
// everything else, `/` and Cyrillic included, is raw UTF-8. Text that is not valid UTF-8
// is written with U+FFFD in place of each ill-formed part, so the output is always JSON.
// Floats: the shortest text that reads back to the same value (see format_f64).

#include "json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zav::json {

enum class Layout : unsigned char { compact, indented };

class Writer {
public:
    explicit Writer(std::string& out, Layout layout = Layout::compact) : out_(out), layout_(layout) {}

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    // The key of the next object member; the member's value follows with any value call.
    Writer& key(std::string_view name);

    Writer& null();
    Writer& boolean(bool b);
    Writer& int64(std::int64_t n);
    Writer& uint64(std::uint64_t n);
    Writer& f64(double d);  // NaN and the infinities are written as null
    Writer& f32(float f);   // shortest digits of the float itself (0.1f -> 0.1)
    Writer& string(std::string_view text);
    Writer& value(const Value& v);
    // Text that is already JSON (one complete value), copied as it is.
    Writer& raw(std::string_view json);

    // Conveniences for record writers: an absent optional is written as null.
    Writer& optional_string(const std::optional<std::string>& text);
    Writer& optional_f64(const std::optional<double>& d);

    // Whether every container that was begun has been ended.
    bool complete() const noexcept { return stack_.empty() && !after_key_; }

private:
    struct Frame {
        bool object;
        std::size_t count;
    };
    void before_value();
    void newline_indent();

    std::string& out_;
    Layout layout_;
    std::vector<Frame> stack_;
    bool after_key_ = false;
};

// The JSON number text of a double (no null: the caller deals with NaN and infinities,
// for which the text is "null"). Shortest round-trip digits; an integral value keeps
// ".0"; plain decimal when the leading digit's decimal exponent is -5..15 (100.0,
// 0.00001, 1000000000000000.0), otherwise exponent form with a sign (1e+16, 1.5e-7).
std::string format_f64(double d);
// The same for a float with its own shortest digits (0.1f -> "0.1").
std::string format_f32(float f);

// Appends `text` as a JSON string literal (quotes included) by the escape rule above.
void append_string(std::string& out, std::string_view text);

// The whole value as JSON text.
std::string to_json(const Value& v, Layout layout = Layout::compact);

}  // namespace zav::json
