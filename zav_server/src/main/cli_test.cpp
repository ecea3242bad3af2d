/*
 * Checks command-line parsing through parse_cli, which returns texts and exit status as values, so
 * help and usage errors can be examined without ending the test process.
 */
#include "main/cli.hpp"

#include <gtest/gtest.h>

namespace {

using zav::server::parse_cli;

TEST(Cli, ConfigFileOptionInBothSpellings) {
    const std::vector<std::vector<std::string>> forms = {
        {"/usr/bin/zav_server", "-c", "/tmp/a.json"},
        {"zav_server", "--config-file", "/tmp/a.json"},
        {"zav_server", "--config-file=/tmp/a.json"},
    };
    for (const auto& args : forms) {
        const auto outcome = parse_cli(args);
        // Stops the test when parsing failed, since the next line dereferences the optional.
        ASSERT_TRUE(outcome.cli) << outcome.err;
        EXPECT_EQ(outcome.cli->config_file, std::filesystem::path("/tmp/a.json"));
    }
    // Leaving the option out is no error: parsing succeeds with an empty path.
    const auto none = parse_cli({"zav_server"});
    ASSERT_TRUE(none.cli);
    EXPECT_FALSE(none.cli->config_file);
}

TEST(Cli, HelpNamesTheServerAndTheOption) {
    const auto outcome = parse_cli({"/opt/bin/zav", "--help"});
    // Status 0 also accompanies help, so only an empty cli tells a caller not to run.
    EXPECT_FALSE(outcome.cli);
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_NE(outcome.out.find("Zav Server — сервер МУРВО-ЗАВ"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("-c,--config-file CONFIG_FILE"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("Путь к файлу конфигурации"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("zav"), std::string::npos);
    EXPECT_TRUE(outcome.err.empty());
}

TEST(Cli, UsageErrorsEndWithStatusTwo) {
    // In order: each spelling without its value, a stray argument, an unknown option, and a stray
    // argument after a valid option.
    const std::vector<std::vector<std::string>> bad = {
        {"zav_server", "-c"},        {"zav_server", "--config-file"},          {"zav_server", "extra"},
        {"zav_server", "--version"}, {"zav_server", "-c", "a.json", "b.json"},
    };
    for (const auto& args : bad) {
        const auto outcome = parse_cli(args);
        EXPECT_FALSE(outcome.cli) << args.back();
        EXPECT_EQ(outcome.exit_status, 2) << args.back();
        // A substring search, so an error message may precede the usage line.
        EXPECT_NE(outcome.err.find("Usage: zav_server [-c CONFIG_FILE]"), std::string::npos) << outcome.err;
        EXPECT_TRUE(outcome.out.empty());
    }
}

}  // namespace
