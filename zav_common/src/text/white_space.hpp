#pragma once
// Trimming by the Unicode White_Space property: the 25 code points U+0009–U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F and
// U+3000. NUL and the separators U+001C–U+001F are not white space.

#include <cstdint>
#include <string_view>

namespace zav::text {

bool is_white_space(char32_t code_point) noexcept;

// `text` without the White_Space code points at its start and end. Bytes that are not
// UTF-8 are never white space, so they stop the trim.
std::string_view trim_white_space(std::string_view text) noexcept;
std::string_view trim_white_space_start(std::string_view text) noexcept;
std::string_view trim_white_space_end(std::string_view text) noexcept;

}  // namespace zav::text
