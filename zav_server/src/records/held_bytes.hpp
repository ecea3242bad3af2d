#pragma once
// What a text or a reading holds beyond its own object, as a bounded queue weighs what it
// keeps: the live channel's texts and the archive walks' hand-over both count so.

#include "records/reading.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace zav::records {

// Nothing while the text fits in the object itself, else its buffer.
std::size_t held_bytes(const std::string& text);
std::size_t held_bytes(const std::optional<std::string>& text);
// Its values' array and their texts, and its status's text.
std::size_t held_bytes(const Reading& reading);

}  // namespace zav::records
