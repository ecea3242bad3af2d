#pragma once
// The document part of a device-server binary frame: a "qbjs" binary-JSON document, or
// JSON text. Every function is a pure function of its input and throws QtCodecError.
//
// qbjs layout (little-endian, all numbers unsigned):
//   document   "qbjs", version 1 (4 bytes), then the top container
//   container  size (4, at least 12), shape (4: bit 0 object, bits 1-31 count), table
//              offset (4), then value data, table, keys and nested containers anywhere.
//              Every offset counts from the first byte of the container that holds it
//              and is checked against that container's size.
//   array      table slot i holds the offset of element i's 4-byte value word
//   object     table slot i holds the offset of entry i: key offset (4), value word (4);
//              a key is a 2-byte length and that many Latin-1 bytes
//   value word bits 0-2 type, bit 3 inline flag, bits 5-31 payload P:
//              0 null, 1 false, 2 true,
//              3 number: inline the integer P, else a double at offset P (NaN and
//                infinities read as null),
//              4 text: inline Latin-1 at P (2-byte length), else UTF-16LE at P (4-byte
//                byte length),
//              5 the integer P,
//              6, 7 a nested container at offset P.
//
// Every sum of a bound check is taken in 64 bits. Beyond the checks of the layout the
// decoder refuses, as InvalidBinaryJson, containers nested deeper than 128 levels and a
// decoded value larger than the document could hold without sharing its parts (more
// than size / 4 values, or more than 2 × size bytes of text), so that a small document
// whose offsets point at the same parts over and over cannot grow without bound. What the
// decoded values take in memory is counted as they are made (the arrays reserved for a
// container's elements and members, an object's index, texts past a string's own room) and
// bounded by message_value_room of the document's size, as TooLarge; JSON text is read by the
// counted JSON reader under the same room.

#include "json/value.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zav::protocol {

using Bytes = std::span<const std::uint8_t>;

// What the values decoded from one message of the device server may take in memory: 16 bytes
// for each byte of the message and 64 KiB, at most 64 MiB in all; past it the message is
// refused (QtCodecError TooLarge) and the link goes on. A device list as the device server
// writes it takes 4 to 8 bytes a byte of its text (a member of a short key and value, 10 to
// 20 bytes of text, takes 72 in memory), a list of bare small numbers up to 20; a message
// built to expand ([[],[],...], 40 bytes a node for 3 of text) meets the room.
inline constexpr std::size_t message_value_per_byte = 16;
inline constexpr std::size_t message_value_allowance = 64 * 1024;
inline constexpr std::size_t message_value_most = 64 * 1024 * 1024;
inline constexpr std::size_t message_value_room(std::size_t bytes) noexcept {
    const std::size_t most = (message_value_most - message_value_allowance) / message_value_per_byte;
    return bytes >= most ? message_value_most : message_value_per_byte * bytes + message_value_allowance;
}

// One JSON text of a message as one value, read under message_value_room of its size: its
// syntax faults throw DecodeError, its room's QtCodecError TooLarge.
json::Value parse_message_json(std::string_view text);

// A document: qbjs when it is at least 4 bytes long and starts with "qbjs", otherwise
// JSON text filling all of `bytes`. Consumed: size + 8 for qbjs, all bytes for text.
std::pair<json::Value, std::size_t> parse_qbjs_document(Bytes bytes);

// `bytes` as UTF-8 JSON text holding exactly one value.
std::pair<json::Value, std::size_t> parse_text_json(Bytes bytes);

// One value word of the container `container`.
json::Value parse_qbjs_value(Bytes container, std::uint32_t word);

// The elements or members of the container `container`.
json::Value parse_qbjs_array(Bytes container, std::uint32_t count, std::uint32_t table_offset);
json::Value parse_qbjs_object(Bytes container, std::uint32_t count, std::uint32_t table_offset);

// Each byte as the character with the same code (U+0000..U+00FF), in UTF-8.
std::string latin1_to_string(Bytes bytes);

// 16-bit code units, low byte first; a last odd byte is left out.
std::vector<std::uint16_t> read_utf16_units(Bytes bytes);

// Code units as UTF-8, surrogate pairs joined; an unpaired surrogate throws InvalidUtf16.
std::string utf16_to_string(std::span<const std::uint16_t> units);

}  // namespace zav::protocol
