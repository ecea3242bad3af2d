/*
 * Turns pairs of type name and JSON value into typed events, and a device's last data into named
 * numbers. dispatch_murvo_event picks a reader by name; the readers nest, from list to entry to
 * socket and last data, and report a misfit by throwing DecodeError. The dispatcher turns that
 * error into an Other event, while a direct caller of a reader has to handle it. Numbers held as
 * text are left alone during reading and are interpreted only when extract_readings is called.
 */
#include "protocol/murvo/messages.hpp"

#include "error/decode_error.hpp"
#include "json/writer.hpp"
#include "text/ascii_case.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace zav::protocol {
namespace {

// A number is refused rather than converted to text, so {"device":12345} makes the whole entry
// unreadable and its event becomes Other.
std::optional<std::string> optional_text(const json::Value& value, std::string_view key) {
    if (value.is_null()) return std::nullopt;
    if (const auto* text = value.if_string()) return *text;
    throw decode::invalid_type(json::kind_name(value.kind()), fmt::format("text or null for `{}`", key));
}

// Null gives no record, while {} gives a record that is present but empty.
std::optional<MurvoDeviceData> read_lastdata(const json::Value& value) {
    if (value.is_null()) return std::nullopt;
    return read_murvo_device_data(value);
}

// One unreadable element throws out of the loop, so a list is read whole or not at all.
std::vector<MurvoDeviceEntry> read_device_list(const json::Value& value) {
    const auto* elements = value.if_array();
    if (!elements) throw decode::invalid_type(json::kind_name(value.kind()), "a device list");
    std::vector<MurvoDeviceEntry> entries;
    entries.reserve(elements->size());
    for (const auto& element : *elements) entries.push_back(read_murvo_device_entry(element));
    return entries;
}

}  // namespace

MurvoSocketInfo read_murvo_socket_info(const json::Value& value) {
    const auto* object = value.if_object();
    if (!object) throw decode::invalid_type(json::kind_name(value.kind()), "a socket object");
    return MurvoSocketInfo{*object};
}

MurvoDeviceData read_murvo_device_data(const json::Value& value) {
    const auto* object = value.if_object();
    if (!object) throw decode::invalid_type(json::kind_name(value.kind()), "a last-data object");
    MurvoDeviceData data;
    for (const auto& [key, member] : *object) {
        if (key == "device") {
            data.device = optional_text(member, key);
        } else if (key == "datetime") {
            data.datetime = optional_text(member, key);
        } else {
            // Kept without any check of its kind, so an odd reading cannot make the payload fail;
            // extract_readings sorts the values out later.
            data.other.emplace_back(key, member);
        }
    }
    return data;
}

// Accepts two forms: the pair [socket, lastdata] and an object with those member names. The pair
// needs both elements, with null for no last data; the object may leave "lastdata" out, and its
// unknown members are ignored.
MurvoDeviceEntry read_murvo_device_entry(const json::Value& value) {
    if (const auto* pair = value.if_array()) {
        if (pair->size() != 2) throw decode::invalid_length(pair->size(), "a device entry with 2 elements");
        return MurvoDeviceEntry{read_murvo_socket_info((*pair)[0]), read_lastdata((*pair)[1])};
    }
    if (value.is_object()) {
        const auto* socket = value.find("socket");
        if (!socket) throw decode::missing_field("socket");
        MurvoDeviceEntry entry{read_murvo_socket_info(*socket), std::nullopt};
        if (const auto* lastdata = value.find("lastdata")) entry.lastdata = read_lastdata(*lastdata);
        return entry;
    }
    throw decode::invalid_type(json::kind_name(value.kind()), "a device entry");
}

// The readers take `value` by const reference and copy what they keep, so a reader that throws
// halfway leaves it whole for the Other event.
MurvoEvent dispatch_murvo_event(std::string type_name, json::Value value) {
    try {
        if (type_name == "new_data") return NewData{read_murvo_device_entry(value)};
        if (type_name == "device_list") return DeviceList{read_device_list(value)};
        if (type_name == "new_connection") return NewConnection{read_murvo_device_entry(value)};
        if (type_name == "new_disconnection") return NewDisconnection{read_murvo_device_entry(value)};
    } catch (const DecodeError&) {
        // The payload does not fit its kind: the message stays as received.
    }
    // The moves must wait until here: no reader may still need the name or the value.
    return Other{std::move(type_name), std::move(value)};
}

std::vector<MurvoEvent> events_from_json_object(json::Object object) {
    std::vector<MurvoEvent> events;
    events.reserve(object.size());
    // `object` is this function's own copy, so its names and values can be moved into the events.
    for (auto& [key, value] : object) events.push_back(dispatch_murvo_event(std::move(key), std::move(value)));
    return events;
}

void write_murvo_socket_info(json::Writer& w, const MurvoSocketInfo& socket) {
    w.begin_object();
    for (const auto& [key, value] : socket.members) w.key(key).value(value);
    w.end_object();
}

json::Value murvo_socket_info_to_json_value(const MurvoSocketInfo& socket) { return json::Value(socket.members); }

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a number that overflowed or underflowed the double lies above its range
// (else below): the decimal position of its first significant digit, from the
// digits and the exponent.
bool beyond_range(std::string_view mantissa, std::string_view exponent) {
    std::int64_t exp = 0;
    bool exp_negative = false;
    std::size_t i = 0;
    if (i < exponent.size() && (exponent[i] == '+' || exponent[i] == '-')) exp_negative = exponent[i++] == '-';
    // The cap keeps a long exponent from overflowing the integer. For "123456e-99999999999" the
    // exponent stops at 1'000'000'000, still far larger than the six digits it is weighed against.
    for (; i < exponent.size(); ++i) exp = std::min<std::int64_t>(exp * 10 + (exponent[i] - '0'), 1'000'000'000);
    if (exp_negative) exp = -exp;
    // Position of the first non-zero digit relative to the decimal point: 1 for "5",
    // 0 for ".5", -2 for ".005".
    std::int64_t integer_digits = 0, leading_fraction_zeros = 0;
    bool seen_point = false, significant = false;
    for (const char c : mantissa) {
        if (c == '.') {
            seen_point = true;
        } else if (!seen_point) {
            // Zeros before the first significant digit do not count, but later ones do: "007" has
            // one integer digit, "100" has three.
            if (c != '0' || significant) {
                significant = true;
                ++integer_digits;
            }
        } else if (!significant) {
            if (c != '0') break;
            ++leading_fraction_zeros;
        }
    }
    const std::int64_t position = significant ? integer_digits : -leading_fraction_zeros;
    // Zero is a sufficient dividing line because the caller asks only about numbers already
    // outside the double's range, which are enormous or tiny. "0.0001e400" gives -3 + 400 = 397,
    // so above; "1e-400" gives 1 - 400 = -399, so below.
    return position + exp > 0;
}

}  // namespace

std::optional<double> parse_murvo_number_text(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::string_view body = text.substr(i);
    const double sign = negative ? -1.0 : 1.0;
    // The words are tested before the grammar, which would refuse them for having no digits.
    if (text::iequals(body, "inf") || text::iequals(body, "infinity")) {
        return sign * std::numeric_limits<double>::infinity();
    }
    if (text::iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

    // The grammar first: the conversion below would accept more ("nan(...)", hexadecimal).
    std::size_t p = 0, digits = 0, points = 0;
    while (p < body.size() && (is_digit(body[p]) || body[p] == '.')) {
        if (body[p] == '.') {
            ++points;
        } else {
            ++digits;
        }
        ++p;
    }
    // Refuses the empty text, ".", "e5" and "1.2.3". A second sign ends here too: in "++5" the
    // body is "+5", and the scan stops before any digit.
    if (digits == 0 || points > 1) return std::nullopt;
    const std::string_view mantissa = body.substr(0, p);
    std::string_view exponent;
    if (p < body.size()) {
        // Anything but an exponent after the digits refuses the text, which covers "5 ", "12,5"
        // and "0x10".
        if (body[p] != 'e' && body[p] != 'E') return std::nullopt;
        std::size_t q = p + 1;
        if (q < body.size() && (body[q] == '+' || body[q] == '-')) ++q;
        const std::size_t exp_digits_start = q;
        while (q < body.size() && is_digit(body[q])) ++q;
        // Needs at least one exponent digit and nothing after the last, so "1e+" is refused.
        if (q == exp_digits_start || q != body.size()) return std::nullopt;
        // Keeps the exponent's sign, which beyond_range reads itself.
        exponent = body.substr(p + 1);
    }

    // The checked text without its sign; the conversion refuses a leading "+".
    double value = 0.0;
    const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (error == std::errc::result_out_of_range) {
        // from_chars leaves `value` untouched when out of range and does not say which way, so the
        // result is chosen here.
        value = beyond_range(mantissa, exponent) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (error != std::errc() || end != body.data() + body.size()) {
        return std::nullopt;
    }
    // Multiplying, rather than subtracting from zero, preserves the sign of zero: "-1e-400" gives
    // -0.0.
    return sign * value;
}

std::vector<MurvoNumber> extract_readings(const MurvoDeviceData& data) {
    std::vector<MurvoNumber> numbers;
    for (const auto& [name, value] : data.other) {
        // read_murvo_device_data already keeps these two names out of `other`; the test matters
        // for records filled in another way.
        if (name == "datetime" || name == "device") continue;
        if (value.is_number()) {
            numbers.push_back({name, value.as_f64()});
        } else if (const auto* text = value.if_string()) {
            // Text that is not a number is dropped silently. The texts "inf" and "nan" do count,
            // so a reading may be infinite or NaN.
            if (auto number = parse_murvo_number_text(*text)) numbers.push_back({name, *number});
        }
    }
    return numbers;
}

}  // namespace zav::protocol
