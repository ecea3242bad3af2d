/*
 * Estimates the heap memory behind a reading's value list and strings, going by capacity, not by
 * length.
 */
#include "records/held_bytes.hpp"

namespace zav::records {

std::size_t held_bytes(const std::string& text) {
    // A capacity no larger than an empty string's means the text sits inside the object, so it
    // counts as 0. The added 1 is the terminator.
    return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

std::size_t held_bytes(const std::optional<std::string>& text) { return text ? held_bytes(*text) : 0; }

std::size_t held_bytes(const Reading& reading) {
    // The vector's capacity covers the RegisterValue objects themselves, so the loop adds only
    // what their strings hold outside them.
    std::size_t bytes = reading.values.capacity() * sizeof(RegisterValue) + held_bytes(reading.status.text());
    for (const auto& v : reading.values) bytes += held_bytes(v.name) + held_bytes(v.unit) + held_bytes(v.text_value);
    return bytes;
}

}  // namespace zav::records
