#include "error/error.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

TEST(Error, WhatIsTheOutermostMessageAndCausesChain) {
    const zav::Error inner("нет соединения", std::runtime_error("connection refused"));
    const zav::Error outer("Не удалось подключиться к MongoDB", inner);
    EXPECT_STREQ(outer.what(), "Не удалось подключиться к MongoDB");
    ASSERT_EQ(outer.causes().size(), 2u);
    EXPECT_EQ(outer.causes()[0], "нет соединения");
    EXPECT_EQ(outer.causes()[1], "connection refused");
    EXPECT_EQ(outer.full_text(), "Не удалось подключиться к MongoDB: нет соединения: connection refused");
    EXPECT_EQ(zav::Error("x").full_text(), "x");
}
