#pragma once
// UTF-8 checks and the lossy decoding used for texts read from meters.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zav::text {

// Whether `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// Where the first ill-formed sequence of `bytes` starts and how many bytes its maximal
// ill-formed subpart spans; nullopt for well-formed UTF-8.
struct Utf8Fault {
    std::size_t offset;
    std::size_t length;
};
std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes) noexcept;

// The code points of well-formed UTF-8 `text` (what a limit in characters counts).
std::size_t utf8_code_points(std::string_view text) noexcept;

// The longest start of `text` of at most `most` bytes that ends where a character ends (the
// continuation bytes of a cut character are left out whole).
std::string_view utf8_prefix(std::string_view text, std::size_t most) noexcept;
// `text` as it is when it has at most `most` bytes, else its utf8_prefix with "…" after it,
// the whole within `most` bytes (at least the "…" when `most` is below its 3 bytes).
std::string clip_utf8(std::string_view text, std::size_t most);

// `bytes` with every ill-formed sequence replaced by U+FFFD, one replacement per
// maximal ill-formed subpart (the usual "lossy" decoding).
std::string utf8_lossy(std::string_view bytes);

// `text` in double quotes as diagnostics show it: the quote, the backslash, \n, \r,
// \t and \0 escaped; controls, invisible format characters, spaces other than the
// blank, private use, non-characters and combining marks written as \u{hex}; a byte
// that is no UTF-8 as \u{fffd}; everything else as it is.
std::string debug_quoted(std::string_view text);

}  // namespace zav::text
