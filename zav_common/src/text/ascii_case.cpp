/*
 * Compares byte by byte, folding just A to Z, so Cyrillic letters in UTF-8 still differ by case.
 */
#include "text/ascii_case.hpp"

#include <algorithm>

namespace zav::text {

bool iequals(std::string_view a, std::string_view b) noexcept {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // Both ends are given, so strings of different lengths compare unequal and neither is read
    // past its end.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace zav::text
