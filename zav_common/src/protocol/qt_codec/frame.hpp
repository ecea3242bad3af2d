#pragma once
// Frames of the maker's automatic device server, decoded into device-server events.
//
// A text frame holds JSON. A binary frame holds either JSON text, or a data-stream text
// naming the message type (a 4-byte big-endian byte length, 0 or 0xFFFFFFFF for the empty
// text, then UTF-16BE) followed by the document (see qjson.hpp). JSON objects give one
// event per member; a type name and its document give one event.

#include "protocol/murvo/messages.hpp"
#include "protocol/qt_codec/qjson.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zav::protocol {

// The events of one binary frame; throws QtCodecError. Its values are read under
// message_value_room of its size (qjson.hpp): past it, TooLarge.
std::vector<MurvoEvent> decode_frame(Bytes frame);

// The events of one text frame; nullopt when the text is not JSON. JSON that is not an
// object gives no events. A text whose values would take more than message_value_room of
// its size throws QtCodecError TooLarge.
std::optional<std::vector<MurvoEvent>> decode_text_message(std::string_view text);

// A data-stream text at the start of `bytes`: the text and the bytes it took.
std::pair<std::string, std::size_t> read_qstring(Bytes bytes);

}  // namespace zav::protocol
