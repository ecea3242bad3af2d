/*
 * Trims by looking for one white space character at an edge, cutting it off and looking again
 * until none is found. Both edges use the same prefix matcher, which decodes just the byte
 * patterns a white space character can have.
 */
#include "text/white_space.hpp"

namespace zav::text {

bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// Every White_Space code point is at most three bytes long in UTF-8.
std::size_t white_space_prefix(std::string_view s) noexcept {
    // Unsigned, as a plain char may be negative and would fail the comparisons.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s.empty()) return 0;
    if (b(0) < 0x80) return is_white_space(b(0)) ? 1 : 0;
    if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (s.size() >= 3 && (b(0) & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
        const char32_t c = (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        // Refuses overlong forms: E0 82 85 would decode to U+0085, yet it is not UTF-8.
        if (c >= 0x800 && is_white_space(c)) return 3;
    }
    return 0;
}

std::size_t white_space_suffix(std::string_view s) noexcept {
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        // The match must fill the whole tail. A lone A0 does not match, so a final Cyrillic "Р"
        // (D0 A0) stays, while E3 80 80 (U+3000) is found at length 3.
        if (white_space_prefix(s.substr(s.size() - len)) == len) return len;
    }
    return 0;
}

}  // namespace

std::string_view trim_white_space_start(std::string_view text) noexcept {
    while (const auto n = white_space_prefix(text)) text.remove_prefix(n);
    return text;
}

std::string_view trim_white_space_end(std::string_view text) noexcept {
    while (const auto n = white_space_suffix(text)) text.remove_suffix(n);
    return text;
}

std::string_view trim_white_space(std::string_view text) noexcept {
    // Text that is all white space is already empty after the first pass, and the second leaves it
    // so.
    return trim_white_space_end(trim_white_space_start(text));
}

}  // namespace zav::text
