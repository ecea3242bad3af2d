#include "text/byte_size.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

TEST(ByteSize, TheUnitThatShowsTheSize) {
    constexpr std::uint64_t kib = 1024, mib = kib << 10, gib = mib << 10;
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 байт"},
        {1023, "1023 байт"},
        {kib, "1 КиБ"},
        {kib + 512, "1.5 КиБ"},
        {4 * mib, "4 МиБ"},       // a small file system: not "0.0 ГиБ"
        {gib - 1, "1023.9 МиБ"},  // cut, never shown as the unit above
        {4 * mib + 1, "4 МиБ"},   // the tenths cut to none
        {100 * gib + gib / 4, "100.2 ГиБ"},
        {std::uint64_t{3} << 40, "3 ТиБ"},
        {std::uint64_t{1} << 60, "1 ЭиБ"},
        {std::numeric_limits<std::uint64_t>::max(), "15.9 ЭиБ"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(zav::text::byte_size_text(bytes), text) << bytes;
}

}  // namespace
