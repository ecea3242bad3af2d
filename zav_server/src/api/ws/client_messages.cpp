/*
 * Turns the JSON text of a client's WebSocket message into a typed command. The command name is
 * first mapped to its position in ws_client_message_names, and that index then decides which
 * payload is read. A message may be an array of name and payload, read in one pass, or an object
 * with "type" and "data", read in two because the keys can come in either order. Malformed input
 * ends in a DecodeError, raised directly or through the reader.
 */
#include "api/ws/client_messages.hpp"

#include "error/decode_error.hpp"
#include "json/reader.hpp"

#include <array>
#include <optional>
#include <string>

namespace zav::api {

namespace {

// The id is dereferenced right after the check, so this relies on fail() not returning.
Uuid read_id(json::Reader& r) {
    const auto text = r.read_string();
    std::string error;
    auto id = Uuid::try_parse(text, &error);
    if (!id) r.fail(DecodeError(error));
    return *id;
}

// The one field of a payload: an object holding it (other keys skipped) or an array
// holding only its value.
template <class Read>
auto read_payload_field(json::Reader& r, std::string_view key, Read&& read) {
    // Stays empty until the field is read, which is how the object form tells a repeated field
    // from a missing one.
    std::optional<std::invoke_result_t<Read&>> value;
    if (r.peek() == json::Kind::array) {
        r.begin_array();
        if (!r.next_element()) r.fail(DecodeError("invalid length 0, expected 1 element"));
        value.emplace(read());
        if (r.next_element()) r.fail(DecodeError("trailing element in payload"));
        return std::move(*value);
    }
    r.begin_object("a payload object");
    while (auto name = r.next_key()) {
        // The value of an unknown key has to be skipped before next_key() can be asked again.
        if (*name != key) {
            r.skip();
            continue;
        }
        if (value) r.fail(DecodeError("duplicate field `" + std::string(key) + "`"));
        value.emplace(read());
    }
    if (!value) r.fail(DecodeError("missing field `" + std::string(key) + "`"));
    return std::move(*value);
}

std::vector<Uuid> read_ids(json::Reader& r) {
    return r.read_array([&] { return read_id(r); });
}

// The numbers are positions in ws_client_message_names. Reordering that list means changing this
// switch, has_payload() and read_payload() together.
WsClientMessage without_payload(std::size_t index) {
    switch (index) {
        case 3: return StartScheduler{};
        case 4: return StopScheduler{};
        case 5: return PauseScheduler{};
        default: return GetSchedulerStatus{};
    }
}

// Must name the same indexes as the cases of read_payload() that build a message from a field.
bool has_payload(std::size_t index) { return index <= 2 || index == 6; }

// The payload of the command `index`, the reader standing at it.
WsClientMessage read_payload(json::Reader& r, std::size_t index) {
    switch (index) {
        case 0: return Subscribe{read_payload_field(r, "device_ids", [&] { return read_ids(r); })};
        case 1: return Unsubscribe{read_payload_field(r, "device_ids", [&] { return read_ids(r); })};
        case 2: return PollNow{read_payload_field(r, "device_id", [&] { return read_id(r); })};
        case 6: return RunRuleNow{read_payload_field(r, "rule_id", [&] { return read_id(r); })};
        default: break;
    }
    // A command without data may still carry an explicit null; any other value is refused.
    if (!r.read_null()) r.fail(DecodeError("invalid type: expected null for a command without data"));
    return without_payload(index);
}

std::size_t read_name(json::Reader& r) {
    const auto name = r.read_string();
    return r.variant_index(name, ws_client_message_names);
}

}  // namespace

WsClientMessage read_ws_client_message(std::string_view text) {
    json::Reader r(text);
    if (r.peek() == json::Kind::array) {
        r.begin_array();
        if (!r.next_element()) r.fail(DecodeError("invalid length 0, expected tuple of 2 elements"));
        const auto index = read_name(r);
        // The array form needs its second element even for a command without data, so such a
        // command is sent with null there.
        if (!r.next_element()) r.fail(DecodeError("invalid length 1, expected tuple of 2 elements"));
        auto message = read_payload(r, index);
        if (r.next_element()) r.fail(DecodeError("invalid length, expected tuple of 2 elements"));
        r.finish();
        return message;
    }
    // The tag may follow the payload: a first pass finds the tag, a second reads the payload
    // knowing its shape.
    std::optional<std::size_t> index;
    // Records only that "data" was present; its value is skipped until the command is known.
    bool data_seen = false;
    r.begin_object("adjacently tagged enum WsClientMessage");
    while (auto key = r.next_key()) {
        if (*key == "type") {
            if (index) r.fail(DecodeError("duplicate field `type`"));
            index = read_name(r);
        } else {
            if (*key == "data") {
                if (data_seen) r.fail(DecodeError("duplicate field `data`"));
                data_seen = true;
            }
            r.skip();
        }
    }
    r.finish();
    if (!index) throw DecodeError("missing field `type`");
    // Leaving "data" out is fine for a command such as StopScheduler, but not for one whose
    // payload holds an id.
    if (!data_seen) {
        if (has_payload(*index)) throw DecodeError("missing field `data`");
        return without_payload(*index);
    }
    // Starts over on the same text. The first pass has already refused repeated keys, so they are
    // not checked again.
    json::Reader again(text);
    again.begin_object();
    std::optional<WsClientMessage> message;
    while (auto key = again.next_key()) {
        if (*key == "data") {
            message = read_payload(again, *index);
        } else {
            again.skip();
        }
    }
    // Always set here: the first pass saw "data" in this same text, so the loop has read it.
    return std::move(*message);
}

}  // namespace zav::api
