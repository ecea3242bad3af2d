/*
 * Finds the unit by shifting ten bits at a time, then splits the size into whole units and cut
 * tenths with integers alone.
 */
#include "text/byte_size.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace zav::text {

std::string byte_size_text(std::uint64_t bytes) {
    static constexpr std::array<std::string_view, 7> units{"байт", "КиБ", "МиБ", "ГиБ", "ТиБ", "ПиБ", "ЭиБ"};
    // The index stops at 6, which keeps the shift at 60 bits or less, within the width of the
    // number.
    std::size_t unit = 0;
    while (unit + 1 < units.size() && bytes >> (10 * (unit + 1)) != 0) ++unit;
    const unsigned shift = 10 * static_cast<unsigned>(unit);
    const std::uint64_t whole = bytes >> shift;
    const std::uint64_t rest = bytes - (whole << shift);  // below 2^60: ten times it fits
    // For 1536 bytes the shift is 10, whole is 1 and rest is 512; 5120 >> 10 gives 5, so "1.5
    // КиБ".
    const std::uint64_t tenths = (rest * 10) >> shift;
    if (tenths == 0) return fmt::format("{} {}", whole, units[unit]);
    return fmt::format("{}.{} {}", whole, tenths, units[unit]);
}

}  // namespace zav::text
