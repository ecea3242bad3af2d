/*
 * Appends JSON text directly to the caller's string, keeping a stack of open containers with their
 * entry counts. Every value passes through one step that places the comma and line break, or skips
 * them when a key has just written them. Keys and closing brackets check the top of the stack and
 * throw when they come out of turn. Floats are laid out anew from their shortest scientific
 * digits, and strings are checked as UTF-8 before escaping.
 */
#include "json/writer.hpp"

#include "error/error.hpp"
#include "text/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace zav::json {

namespace {

// Lays out the shortest scientific text that std::to_chars gives ("1.5e-07") by the
// float rule: plain decimal for decimal exponents -5..15, else "d.ddde+XX".
template <class F>
std::string format_float(F value) {
    // The longest shortest form of a double, such as -2.2250738585072014e-308, takes 24
    // characters.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    if (ec != std::errc{}) throw Error("float formatting failed");
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));

    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    // The value must be finite: infinities and NaN have no exponent part to split off. `f64` and
    // `f32` turn them into null beforehand.
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    // `std::from_chars` accepts a minus but no plus, so "+16" has to become "16".
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    if (exponent >= -5 && exponent <= 15) {
        if (exponent >= 0) {
            // Digits before the point: 1.5e+03 has digits "15" and int_len 4, so two zeros are
            // added for "1500.0", while 1.2345e+02 is cut after three digits for "123.45". Zero
            // comes as "0e+00" and gives "0.0".
            const auto int_len = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, int_len);
                out += '.';
                out += digits.substr(int_len);
            }
        } else {
            out += "0.";
            // The zeros between the point and the first digit: 1.5e-03 needs two, giving "0.0015".
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        }
    } else {
        out += digits.front();
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += exponent < 0 ? "e-" : "e+";
        // Going through the integer drops the padding of `std::to_chars`: "1.5e-07" ends as
        // "1.5e-7".
        out += std::to_string(std::abs(exponent));
    }
    return out;
}

constexpr char hex_digits[] = "0123456789abcdef";

void append_escaped(std::string& out, std::string_view text) {
    out += '"';
    std::size_t run = 0;  // start of the current run of bytes copied as they are
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes of multi-byte UTF-8 would be negative and be taken for
        // control characters without this cast.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // The pending run goes out before the escape, and the next one starts after this byte.
        // Text with nothing to escape is copied by the single append after the loop.
        out.append(text, run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += hex_digits[c >> 4];
                out += hex_digits[c & 0xf];
        }
    }
    out.append(text, run, text.size() - run);
    out += '"';
}

}  // namespace

std::string format_f64(double d) { return format_float(d); }
std::string format_f32(float f) { return format_float(f); }

void append_string(std::string& out, std::string_view text) {
    if (text::is_valid_utf8(text)) {
        append_escaped(out, text);
    } else {
        append_escaped(out, text::utf8_lossy(text));
    }
}

std::string to_json(const Value& v, Layout layout) {
    std::string out;
    Writer(out, layout).value(v);
    return out;
}

// The depth is the current stack size, so callers push or pop first: a closing bracket is indented
// after its frame is gone and lines up with the line that opened it.
void Writer::newline_indent() {
    out_ += '\n';
    out_.append(stack_.size() * 2, ' ');
}

void Writer::before_value() {
    if (after_key_) {
        // `key` has already written the comma and indentation and counted the member, so its value
        // only clears the flag.
        after_key_ = false;
        return;
    }
    if (stack_.empty()) return;
    Frame& top = stack_.back();
    if (top.object) throw Error("JSON writer: object member without a key");
    // The count decides the comma here and later tells the closing call whether the container
    // stayed empty.
    if (top.count++ > 0) out_ += ',';
    if (layout_ == Layout::indented) newline_indent();
}

Writer& Writer::key(std::string_view name) {
    // The flag refuses a second key while the first still waits for its value.
    if (stack_.empty() || !stack_.back().object || after_key_) throw Error("JSON writer: key outside an object");
    if (stack_.back().count++ > 0) out_ += ',';
    if (layout_ == Layout::indented) newline_indent();
    append_string(out_, name);
    out_ += layout_ == Layout::indented ? ": " : ":";
    after_key_ = true;
    return *this;
}

Writer& Writer::begin_object() {
    // Must precede the push: the comma and the count belong to the enclosing container, not to the
    // new one.
    before_value();
    out_ += '{';
    stack_.push_back({true, 0});
    return *this;
}

Writer& Writer::begin_array() {
    before_value();
    out_ += '[';
    stack_.push_back({false, 0});
    return *this;
}

Writer& Writer::end_object() {
    // A key left without its value is refused as well.
    if (stack_.empty() || !stack_.back().object || after_key_) throw Error("JSON writer: unbalanced end_object");
    const bool empty = stack_.back().count == 0;
    stack_.pop_back();
    if (!empty && layout_ == Layout::indented) newline_indent();
    out_ += '}';
    return *this;
}

Writer& Writer::end_array() {
    // No check of `after_key_` is needed: it is set only with an object on top, and opening an
    // array clears it.
    if (stack_.empty() || stack_.back().object) throw Error("JSON writer: unbalanced end_array");
    const bool empty = stack_.back().count == 0;
    stack_.pop_back();
    if (!empty && layout_ == Layout::indented) newline_indent();
    out_ += ']';
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

Writer& Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
    return *this;
}

Writer& Writer::int64(std::int64_t n) {
    before_value();
    // The longest values, -9223372036854775808 and 18446744073709551615, take 20 characters, so
    // the conversion cannot run out of room.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, end);
    return *this;
}

Writer& Writer::uint64(std::uint64_t n) {
    before_value();
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, end);
    return *this;
}

Writer& Writer::f64(double d) {
    // Tested before `before_value`, because `null` calls that itself; the other order would count
    // the element twice in an array.
    if (!std::isfinite(d)) return null();
    before_value();
    out_ += format_f64(d);
    return *this;
}

Writer& Writer::f32(float f) {
    if (!std::isfinite(f)) return null();
    before_value();
    // Widening to double first would print 0.1f as 0.10000000149011612.
    out_ += format_f32(f);
    return *this;
}

Writer& Writer::string(std::string_view text) {
    before_value();
    append_string(out_, text);
    return *this;
}

Writer& Writer::raw(std::string_view json) {
    // The text counts as one value and gets its separator, but it is not parsed or indented anew.
    before_value();
    out_ += json;
    return *this;
}

Writer& Writer::optional_string(const std::optional<std::string>& text) { return text ? string(*text) : null(); }

Writer& Writer::optional_f64(const std::optional<double>& d) { return d ? f64(*d) : null(); }

// Recurses once per nesting level. Members go out in stored order, and a key that occurs twice in
// the vector is written twice.
Writer& Writer::value(const Value& v) {
    switch (v.kind()) {
        case Kind::null: return null();
        case Kind::boolean: return boolean(v.as_bool());
        case Kind::int64: return int64(v.as_int64());
        case Kind::uint64: return uint64(v.as_uint64());
        case Kind::f64: return f64(v.as_f64());
        case Kind::string: return string(v.as_string());
        case Kind::array:
            begin_array();
            for (const auto& element : v.as_array()) value(element);
            return end_array();
        case Kind::object:
            begin_object();
            for (const auto& [k, member] : v.as_object()) key(k).value(member);
            return end_object();
    }
    return *this;
}

}  // namespace zav::json
