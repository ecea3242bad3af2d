#include "records/text_limit.hpp"

#include "error/decode_error.hpp"
#include "json/reader.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

namespace zav::records {

std::string read_limited_text(json::Reader& r, std::size_t most) {
    auto value = r.read_string();
    if (const auto characters = characters_past(value, most)) {
        r.fail(decode::invalid_length(*characters, fmt::format("a string of at most {} characters", most)));
    }
    return value;
}

std::optional<std::size_t> characters_past(std::string_view text, std::size_t most) {
    // A text of no more bytes than that has no more characters either.
    if (text.size() <= most) return std::nullopt;
    const auto characters = text::utf8_code_points(text);
    if (characters <= most) return std::nullopt;
    return characters;
}

}  // namespace zav::records
