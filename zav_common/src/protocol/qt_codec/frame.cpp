/*
 * Decodes device-server frames into events. A binary frame is tried as JSON text first and
 * otherwise read as a type name followed by a document; a text frame has only the JSON route. Both
 * routes end in the murvo dispatcher, which decides the kind of each event.
 */
#include "protocol/qt_codec/frame.hpp"

#include "error/decode_error.hpp"
#include "protocol/qt_codec/error.hpp"
#include "text/utf8.hpp"

namespace zav::protocol {
namespace {

std::vector<MurvoEvent> events_of(json::Value value) {
    if (auto* object = value.if_object()) return events_from_json_object(std::move(*object));
    return {};
}

// The value of a JSON text; nullopt when it is not JSON (a value past the message's room
// throws QtCodecError TooLarge).
std::optional<json::Value> try_parse_json(std::string_view text) {
    try {
        return parse_message_json(text);
    } catch (const DecodeError&) {
        return std::nullopt;
    }
}

}  // namespace

std::pair<std::string, std::size_t> read_qstring(Bytes bytes) {
    const std::uint64_t n = bytes.size();
    if (n < 4) throw QtCodecError::unexpected_end(4, n);
    const std::uint32_t length = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                                 std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
    // Must come before the parity test, since 0xFFFFFFFF is odd. Both forms of empty text still
    // use up their four length bytes.
    if (length == 0 || length == 0xFFFFFFFFu) return {std::string(), 4};
    if (length % 2 != 0) throw QtCodecError::odd_utf16_length(length);
    // Added in 64 bits: in 32 bits a length of 0xFFFFFFFE plus 4 would wrap to 2 and pass.
    // Checking before the allocation below also keeps the buffer no larger than the input.
    if (n < std::uint64_t{length} + 4) throw QtCodecError::unexpected_end(std::uint64_t{length} + 4, n);
    std::vector<std::uint16_t> units(length / 2);
    for (std::size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<std::uint16_t>(bytes[4 + 2 * i] << 8 | bytes[5 + 2 * i]);
    }
    // The count includes the prefix: 00 00 00 04 00 41 00 42 gives "AB" and 8.
    return {utf16_to_string(units), std::size_t{length} + 4};
}

std::vector<MurvoEvent> decode_frame(Bytes frame) {
    const std::string_view text(reinterpret_cast<const char*>(frame.data()), frame.size());
    if (text::is_valid_utf8(text)) {
        // Valid UTF-8 that is not JSON falls through to the binary form, whose bytes may happen to
        // be valid UTF-8.
        if (auto value = try_parse_json(text)) return events_of(std::move(*value));
    }
    auto [type_name, used] = read_qstring(frame);
    const auto rest = frame.subspan(used);
    json::Value document;
    if (!rest.empty()) document = parse_qbjs_document(rest).first;
    std::vector<MurvoEvent> events;
    events.push_back(dispatch_murvo_event(std::move(type_name), std::move(document)));
    return events;
}

std::optional<std::vector<MurvoEvent>> decode_text_message(std::string_view text) {
    auto value = try_parse_json(text);
    if (!value) return std::nullopt;
    return events_of(std::move(*value));
}

}  // namespace zav::protocol
