/*
 * Checks how a filter text becomes directives and which level those give a target. Each table row
 * passes through effective_directives and then level_for, so parsing, the added defaults and the
 * choice between overlapping directives are tested together. Two further tests cover the reporting
 * of rejected directives and the switch that turns colour off.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>

using zav::log::Level;

namespace {

// `expected` is nullopt where no directive covers the target, which differs from Level::off: with
// "zav_server=debug" nothing applies to zav_common::config.
struct FilterCase {
    const char* filter;
    const char* target;
    std::optional<Level> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in FilterCase's namespace;
// without it a failing case is not shown as filter and target.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << '"' << c.filter << "\" for " << c.target; }

class FilterTest : public testing::TestWithParam<FilterCase> {};

TEST_P(FilterTest, DecidesTheLevelOfATarget) {
    const auto& c = GetParam();
    const auto directives = zav::log::effective_directives(c.filter);
    EXPECT_EQ(zav::log::level_for(directives, c.target), c.expected) << c.filter << " / " << c.target;
}

// The row " WARN , zav_common::config=off" shows three rules at once: spaces around a directive
// are ignored, the level's letter case does not matter, and the named target's off wins over the
// bare warn.
INSTANTIATE_TEST_SUITE_P(Directives, FilterTest,
                         testing::Values(
                             // Unset: the server at info, everything else only at error.
                             FilterCase{"", "zav_server", Level::info}, FilterCase{"", "zav_server::db", Level::info},
                             FilterCase{"", "zav_common::config", Level::warn},
                             FilterCase{"", "zav_common::json", Level::error}, FilterCase{"", "mongoc", Level::error},
                             // zav_server=debug is replaced by zav_server=info, and no bare "error" is added.
                             FilterCase{"zav_server=debug", "zav_server", Level::info},
                             FilterCase{"zav_server=debug", "zav_common::config", std::nullopt},
                             // A longer target keeps its own level.
                             FilterCase{"zav_server::scheduler=debug", "zav_server::scheduler", Level::debug},
                             FilterCase{"zav_server::scheduler=debug", "zav_server::db", Level::info},
                             FilterCase{"zav_server::scheduler=debug", "zav_common::config", std::nullopt},
                             // A bare level covers every target but the server's own.
                             FilterCase{"debug", "zav_common::config", Level::debug},
                             FilterCase{"debug", "zav_server::db", Level::info},
                             FilterCase{"zav_common=info", "zav_common::config", Level::info},
                             // An unparsable directive is skipped; the valid one applies.
                             FilterCase{"zav_common=info,zav_common=loud", "zav_common::config", Level::info},
                             FilterCase{"=info", "zav_common::config", Level::warn},
                             FilterCase{"=info", "zav_common", Level::error},
                             FilterCase{" WARN , zav_common::config=off", "zav_common::config", Level::off},
                             FilterCase{"warn", "other", Level::warn}));

TEST(Filter, RejectedDirectivesAreReported) {
    std::vector<std::string> rejected;
    // The text splits at commas into four directives. Only "info" is accepted, and the other three
    // are reported in the order written.
    const auto directives = zav::log::effective_directives("info,a=b=c,=x,bad level", &rejected);
    EXPECT_EQ(rejected, (std::vector<std::string>{"a=b=c", "=x", "bad level"}));
    // The bare level is stored with an empty target and comes last, while the server's own info
    // directive comes first although the filter never names it.
    EXPECT_EQ(directives.back(), (zav::log::Directive{"", Level::info}));
    EXPECT_EQ(directives.front(), (zav::log::Directive{"zav_server", Level::info}));
}

TEST(Colour, OnlyANonEmptyNoColorTurnsItOff) {
    EXPECT_FALSE(zav::log::colour_disabled(nullptr));
    EXPECT_FALSE(zav::log::colour_disabled(""));
    // These bytes are not valid UTF-8; such a value leaves colour on, just as null and empty do.
    EXPECT_FALSE(zav::log::colour_disabled("\xff\xfe"));
    EXPECT_TRUE(zav::log::colour_disabled("1"));
}

}  // namespace
