/*
 * Checks the UTF-8 helpers against tables of inputs with hand-written results, ill-formed bytes
 * included. Validity and lossy decoding share one table, so each input shows both what is refused
 * and how it is repaired. The cutting tests add a sweep over several limits that checks the size
 * and validity of the result rather than its exact text.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

namespace {

struct Case {
    std::string input;
    bool valid;
    std::string lossy;
};

TEST(Utf8, ValidityAndLossyDecoding) {
    // U+FFFD as UTF-8; the number of copies expected shows how many separate faults the decoder
    // sees.
    const std::string r = "\xEF\xBF\xBD";
    // After ED the byte A0 is out of range, so ED fails alone and A0 and 80 follow as stray bytes:
    // three replacements. In E2 82 both bytes fit and just the end is missing, so they share one.
    const Case cases[] = {
        {"", true, ""},
        {"abc", true, "abc"},
        {"ТСРВ-024", true, "ТСРВ-024"},
        {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         false, "a" + r + "b"},
        {"\xC0\xAF", false, r + r},                  // overlong
        {"\xED\xA0\x80", false, r + r + r},          // surrogate
        {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
        {"\xE2\x82", false, r},                      // truncated: one maximal subpart
        {"\xE2\x82"
         "A",
         false, r + "A"},
        {"\xF0\x9F\x98", false, r},
    };
    for (const auto& c : cases) {
        // PrintToString escapes the bytes, so a failure on ill-formed input stays readable.
        EXPECT_EQ(zav::text::is_valid_utf8(c.input), c.valid) << testing::PrintToString(c.input);
        EXPECT_EQ(zav::text::utf8_lossy(c.input), c.lossy) << testing::PrintToString(c.input);
    }
}

}  // namespace

namespace {

TEST(Utf8, CodePointsCountCharactersNotBytes) {
    const std::pair<std::string, std::size_t> cases[] = {{"", 0},
                                                         {"abc", 3},
                                                         {"Котельная", 9},
                                                         {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2},
                                                         {"a\xE2\x82\xAC"
                                                          "b",
                                                          3}};
    for (const auto& [text, count] : cases) EXPECT_EQ(zav::text::utf8_code_points(text), count) << text;
}

TEST(Utf8, DebugQuotedEscapesWhatADiagnosticMustShow) {
    // The input with \0 passes its length explicitly, as a plain literal would end at the NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"ТСРВ-024", "\"ТСРВ-024\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("\n\r\t\0", 4), "\"\\n\\r\\t\\0\""},
        {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
        {"a\xC2\xA0"
         "b",
         "\"a\\u{a0}b\""},                  // no-break space
        {"\xE2\x80\x8B", "\"\\u{200b}\""},  // zero-width space
        {"x\xFFy", "\"x\\u{fffd}y\""},      // not UTF-8
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(zav::text::debug_quoted(input), expected);
}

// A cut never splits a character: "Тепло" is 2 bytes a letter.
TEST(Utf8, PrefixAndClipKeepWholeCharacters) {
    using zav::text::clip_utf8;
    using zav::text::utf8_prefix;
    EXPECT_EQ(utf8_prefix("Тепло", 10), "Тепло");
    // Byte 5 is the second half of "п", so the cut moves back to 4, after two letters.
    EXPECT_EQ(utf8_prefix("Тепло", 5), "Те");
    EXPECT_EQ(utf8_prefix("Тепло", 1), "");
    EXPECT_EQ(utf8_prefix("a€b", 3), "a");  // the euro sign takes 3 bytes
    EXPECT_EQ(clip_utf8("Тепло", 10), "Тепло");
    // 9 less the 3 bytes of "…" leaves 6, exactly three letters.
    EXPECT_EQ(clip_utf8("Тепло", 9), "Теп…");
    // 8 less 3 leaves 5, which falls inside a letter and drops to 4; the result takes 7 bytes,
    // under the limit.
    EXPECT_EQ(clip_utf8("Тепло", 8), "Те…");
    // The mark is kept whole even here, so the result is longer than the limit; the sweep below
    // therefore starts at 3.
    EXPECT_EQ(clip_utf8("Тепло", 2), "…");
    for (std::size_t most = 3; most < 12; ++most) {
        const auto clipped = clip_utf8(std::string(40, 'x') + "Тепло", most);
        EXPECT_LE(clipped.size(), most);
        EXPECT_TRUE(zav::text::is_valid_utf8(clipped));
    }
}

}  // namespace
