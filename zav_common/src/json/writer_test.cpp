/*
 * Pins the exact text the JSON writer yields for numbers, strings, nested containers and whole
 * values, and its refusal of calls made out of place. The tests chain calls on a Writer, which
 * appends to a string the test owns, or use the free functions that return or append text
 * directly. Results are compared as complete strings, so one changed digit, space or escape fails
 * a case. Calls must follow the nesting: a key before a member's value, and the matching end call
 * for an open container.
 */
#include "json/writer.hpp"

#include "error/error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zav::json {
namespace {

TEST(JsonWriter, FloatText) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {100.0, "100.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.5, "1.5"},
        {-2.25, "-2.25"},
        {0.1, "0.1"},
        {0.00001, "0.00001"},
        {0.000012345, "0.000012345"},
        {1000000000000000.0, "1000000000000000.0"},
        {1234567890123456.7, "1234567890123456.8"},
        {1e16, "1e+16"},
        {1.5e-7, "1.5e-7"},
        {0.000001, "1e-6"},
        {0.0000001, "1e-7"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123456.789, "123456.789"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {-1e100, "-1e+100"},
        {12345678901234567890.0, "1.2345678901234567e+19"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_f64(c.value), c.text) << c.text;
        std::string out;
        Writer(out).f64(c.value);
        EXPECT_EQ(out, c.text);
    }
    // Floats need their own shortest digits: 0.1f widened to double would print as
    // 0.10000000149011612.
    EXPECT_EQ(format_f32(0.1f), "0.1");
    EXPECT_EQ(format_f32(16777216.0f), "16777216.0");
    EXPECT_EQ(format_f32(3.4028235e38f), "3.4028235e+38");
    EXPECT_EQ(format_f32(1.0e-7f), "1e-7");

    std::string out;
    Writer w(out);
    // JSON has no NaN or infinity, so they become null and the later elements keep their
    // positions.
    w.begin_array()
        .f64(std::nan(""))
        .f64(std::numeric_limits<double>::infinity())
        .f64(-std::numeric_limits<double>::infinity())
        .f32(std::numeric_limits<float>::quiet_NaN())
        .f32(0.25f)
        .end_array();
    EXPECT_EQ(out, "[null,null,null,null,0.25]");
}

TEST(JsonWriter, StringEscapes) {
    // The inputs are std::string because one case contains a NUL byte; its explicit length of 4
    // keeps the literal from ending there.
    const struct {
        std::string input;
        std::string json;
    } cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"line\nbreak é", "\"line\\nbreak é\""},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"Счётчик ТСРВ-024 😀", "\"Счётчик ТСРВ-024 😀\""},
        {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
        {"cut \xE2\x82", "\"cut \xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // an encoded surrogate is not UTF-8
    };
    // Malformed UTF-8 turns into U+FFFD, so the output stays valid: the stray FF gives one, and
    // the cut-off pair E2 82 gives one for both bytes. Valid non-ASCII text, the slash and 7F pass
    // unescaped.
    for (const auto& c : cases) {
        std::string out;
        append_string(out, c.input);
        EXPECT_EQ(out, c.json) << testing::PrintToString(c.input);
    }
}

TEST(JsonWriter, CompactLayout) {
    std::string out;
    Writer w(out);
    // 18446744073709551615 is 2^64 - 1, which a signed or floating-point path could not carry
    // exactly.
    w.begin_object()
        .key("id")
        .string("x")
        .key("n")
        .int64(-5)
        .key("big")
        .uint64(18446744073709551615u)
        .key("ok")
        .boolean(true)
        .key("none")
        .null()
        .key("empty_obj")
        .begin_object()
        .end_object()
        .key("empty_arr")
        .begin_array()
        .end_array()
        .key("list")
        .begin_array()
        .int64(1)
        .begin_object()
        .key("k")
        .raw("[1,2]")
        .end_object()
        .end_array()
        .key("opt")
        .optional_string(std::nullopt)
        .key("opt2")
        .optional_string(std::string("s"))
        .end_object();
    // The document counts as complete once the outermost object is closed.
    EXPECT_TRUE(w.complete());
    EXPECT_EQ(out, R"({"id":"x","n":-5,"big":18446744073709551615,"ok":true,"none":null,"empty_obj":{},"empty_arr":[],)"
                   R"("list":[1,{"k":[1,2]}],"opt":null,"opt2":"s"})");
}

// Two spaces per level, empty containers kept on one line at any depth, and no newline after the
// last brace.
TEST(JsonWriter, IndentedLayout) {
    std::string out;
    Writer w(out, Layout::indented);
    w.begin_object()
        .key("mongodb")
        .begin_object()
        .key("uri")
        .string("mongodb://127.0.0.1:27017")
        .key("database")
        .string("zav")
        .end_object()
        .key("jwt_secret")
        .null()
        .key("driver_enabled")
        .begin_object()
        .end_object()
        .key("list")
        .begin_array()
        .int64(1)
        .begin_array()
        .end_array()
        .begin_object()
        .key("a")
        .f64(2.0)
        .end_object()
        .end_array()
        .key("last")
        .boolean(false)
        .end_object();
    EXPECT_EQ(out,
              "{\n"
              "  \"mongodb\": {\n"
              "    \"uri\": \"mongodb://127.0.0.1:27017\",\n"
              "    \"database\": \"zav\"\n"
              "  },\n"
              "  \"jwt_secret\": null,\n"
              "  \"driver_enabled\": {},\n"
              "  \"list\": [\n"
              "    1,\n"
              "    [],\n"
              "    {\n"
              "      \"a\": 2.0\n"
              "    }\n"
              "  ],\n"
              "  \"last\": false\n"
              "}");
    EXPECT_EQ(to_json(Value(Object{}), Layout::indented), "{}");
}

TEST(JsonWriter, ValuesKeepMemberOrder) {
    // 2^63 is one more than the largest int64, so the value must stay unsigned on its way to the
    // text.
    Value v = Object{{"z", 1}, {"a", Array{1.5, "x", nullptr, true, Value(std::uint64_t{1} << 63)}}, {"m", Object{}}};
    EXPECT_EQ(to_json(v), R"({"z":1,"a":[1.5,"x",null,true,9223372036854775808],"m":{}})");
    // Setting an existing key replaces its value in place, while a new key goes to the end.
    v.set("z", "replaced");
    v.set("new", -1);
    EXPECT_EQ(to_json(v), R"({"z":"replaced","a":[1.5,"x",null,true,9223372036854775808],"m":{},"new":-1})");
}

TEST(JsonWriter, MisuseIsRefused) {
    std::string out;
    Writer w(out);
    w.begin_object();
    EXPECT_THROW(w.int64(1), Error);  // a member needs its key
    EXPECT_THROW(w.end_array(), Error);
    // The object opened above was not closed, and the refused calls did not change that.
    EXPECT_FALSE(w.complete());
}

}  // namespace
}  // namespace zav::json
