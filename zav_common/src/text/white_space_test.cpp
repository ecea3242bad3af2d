/*
 * Strips each listed code point from around a Cyrillic word, then checks that near misses and
 * inner blanks stay. The later checks cover a text that is all white space and the two one-sided
 * functions.
 */
#include "text/white_space.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using zav::text::trim_white_space;

TEST(WhiteSpace, TrimsTheTwentyFiveCodePointsAndNothingElse) {
    const char* const white[] = {
        "\t",           "\n",           "\v",           "\f",           "\r",           " ",
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
        "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
        "\xE3\x80\x80"};
    static_assert(std::size(white) == 25);
    // Two copies at the end and one in front: trimming must repeat at an end, by whole multi-byte
    // sequences.
    for (const char* w : white) {
        EXPECT_EQ(trim_white_space(std::string(w) + "ТСРВ" + w + w), "ТСРВ") << testing::PrintToString(w);
    }
    // Not White_Space: NUL, the information separators, zero-width space, BOM, and
    // bytes that are no UTF-8 (a cut-off no-break space).
    const std::string kept[] = {std::string(1, '\0'), "\x1C", "\x1F", "\xE2\x80\x8B", "\xEF\xBB\xBF", "\xC2"};
    // Both ends carry the sequence, so trimming either one by mistake fails.
    for (const auto& k : kept) {
        EXPECT_EQ(trim_white_space(k + "a" + k), k + "a" + k) << testing::PrintToString(k);
    }
    EXPECT_EQ(trim_white_space(" \xC2\xA0 "), "");
    EXPECT_EQ(trim_white_space("a b"), "a b");
    // Each one-sided call must leave the blanks at the other end.
    EXPECT_EQ(zav::text::trim_white_space_start("  a "), "a ");
    EXPECT_EQ(zav::text::trim_white_space_end("  a \xE3\x80\x80"), "  a");
}

}  // namespace
