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
// whose offsets point at the same parts over and over cannot grow without bound.

#include "json/value.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zav::protocol {

using Bytes = std::span<const std::uint8_t>;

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
