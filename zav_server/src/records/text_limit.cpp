#include "records/text_limit.hpp"

#include "error/decode_error.hpp"
#include "json/reader.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

namespace zav::records {

std::string read_limited_text(json::Reader& r, std::size_t most) {
    auto value = r.read_string();
    // A text of no more bytes than that has no more characters either.
    if (value.size() > most) {
        const auto characters = text::utf8_code_points(value);
        if (characters > most) {
            r.fail(decode::invalid_length(characters, fmt::format("a string of at most {} characters", most)));
        }
    }
    return value;
}

}  // namespace zav::records
