#pragma once
// UTF-8 checks and the lossy decoding used for texts read from meters.

#include <string>
#include <string_view>

namespace zav::text {

// Whether `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// `bytes` with every ill-formed sequence replaced by U+FFFD, one replacement per
// maximal ill-formed subpart (the usual "lossy" decoding).
std::string utf8_lossy(std::string_view bytes);

}  // namespace zav::text
