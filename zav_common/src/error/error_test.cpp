/*
 * Pins the exact wording of errors, since callers and readers build longer messages out of these
 * texts. The first test wraps one error in another and looks at the flattened chain; the second
 * compares a table of built messages with their full expected text. A change to a format string in
 * the decode functions has to be matched here.
 */
#include "error/error.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

TEST(Error, WhatIsTheOutermostMessageAndCausesChain) {
    // The innermost cause is a plain std::runtime_error, which has no chain of its own and adds
    // just its what(). The outer error therefore ends with two causes: the inner message, then
    // "connection refused".
    const zav::Error inner("нет соединения", std::runtime_error("connection refused"));
    const zav::Error outer("Не удалось подключиться к MongoDB", inner);
    EXPECT_STREQ(outer.what(), "Не удалось подключиться к MongoDB");
    // An ASSERT, as the next lines index the list and must not run on a shorter one.
    ASSERT_EQ(outer.causes().size(), 2u);
    EXPECT_EQ(outer.causes()[0], "нет соединения");
    EXPECT_EQ(outer.causes()[1], "connection refused");
    EXPECT_EQ(outer.full_text(), "Не удалось подключиться к MongoDB: нет соединения: connection refused");
    // Without causes there is no trailing separator.
    EXPECT_EQ(zav::Error("x").full_text(), "x");
}

#include "error/decode_error.hpp"

TEST(DecodeError, StandardTexts) {
    using namespace zav::decode;
    // The list length picks the wording: two names are joined by "or", while three names and a
    // single one both use "one of".
    const std::string_view two[] = {"client", "server"};
    const std::string_view three[] = {"a", "b", "c"};
    const std::string_view one[] = {"only"};
    // Each pair is the message built and the text wanted. 4294967296 is 2^32, the first value past
    // u32, and the quote inside 37"00 shows that quoted strings are escaped.
    const std::pair<std::string, std::string> cases[] = {
        {missing_field("device_id").message(), "missing field `device_id`"},
        {duplicate_field("port").message(), "duplicate field `port`"},
        {invalid_length(2, "struct RegisterValue with 5 elements").message(),
         "invalid length 2, expected struct RegisterValue with 5 elements"},
        {invalid_type(unexpected_string("37\"00"), "u16").message(), "invalid type: string \"37\\\"00\", expected u16"},
        {invalid_type(unexpected_float(3.0), "u32").message(), "invalid type: floating point `3.0`, expected u32"},
        {invalid_type(unexpected_float(2.5), "u32").message(), "invalid type: floating point `2.5`, expected u32"},
        {invalid_type(unexpected_bool(true), "a string").message(), "invalid type: boolean `true`, expected a string"},
        {invalid_value(unexpected_signed(-1), "u32").message(), "invalid value: integer `-1`, expected u32"},
        {invalid_value(unexpected_unsigned(4294967296u), "u32").message(),
         "invalid value: integer `4294967296`, expected u32"},
        {unknown_variant("x", two).message(), "unknown variant `x`, expected `client` or `server`"},
        {unknown_variant("x", three).message(), "unknown variant `x`, expected one of `a`, `b`, `c`"},
        {unknown_variant("x", one).message(), "unknown variant `x`, expected one of `only`"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}
