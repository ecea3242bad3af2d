/*
 * Reads the command line into either a Cli or a text with an exit status. parse_cli neither prints
 * nor exits, so its result can be inspected; Cli::parse wraps it, returning the settings or ending
 * the process.
 */
#include "main/cli.hpp"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace zav::server {

CliOutcome parse_cli(const std::vector<std::string>& args) {
    std::string program = "zav_server";
    // "/opt/zav/zav_server" gives "zav_server"; a missing or empty first argument keeps the
    // default.
    if (!args.empty() && !args[0].empty()) program = std::filesystem::path(args[0]).filename().string();

    CLI::App app{"Zav Server — сервер МУРВО-ЗАВ", program};
    app.allow_extras(false);
    app.positionals_at_end(false);
    std::string config_file;
    auto* option = app.add_option("-c,--config-file", config_file, "Путь к файлу конфигурации")
                       ->option_text("CONFIG_FILE")
                       ->allow_extra_args(false)
                       ->expected(1);

    std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
    // For example, "-c", "a.conf" becomes "a.conf", "-c", and the option is taken from the back
    // first.
    std::reverse(rest.begin(), rest.end());  // CLI11 takes the arguments as a stack
    CliOutcome outcome;
    try {
        app.parse(rest);
    } catch (const CLI::CallForHelp&) {
        // CallForHelp derives from ParseError, so its handler must come first, or a help request
        // would exit with 2.
        outcome.out = app.help();
        outcome.exit_status = 0;
        return outcome;
    } catch (const CLI::ParseError& e) {
        std::ostringstream err;
        err << "error: " << e.what() << "\n\nUsage: " << program
            << " [-c CONFIG_FILE]\n\nFor more information, try '--help'.\n";
        outcome.err = err.str();
        outcome.exit_status = 2;
        return outcome;
    }
    Cli cli;
    // Without the option config_file stays unset, which differs from an empty path.
    if (option->count() > 0) cli.config_file = std::filesystem::path(config_file);
    outcome.cli = std::move(cli);
    return outcome;
}

Cli Cli::parse(const std::vector<std::string>& args) {
    auto outcome = parse_cli(args);
    if (outcome.cli) return std::move(*outcome.cli);
    std::fputs(outcome.out.c_str(), stdout);
    std::fputs(outcome.err.c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(outcome.exit_status);
}

}  // namespace zav::server
