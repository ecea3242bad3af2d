#pragma once
// The command line: `-c/--config-file CONFIG_FILE` and `-h/--help`, nothing else.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zav::server {

struct Cli {
    std::optional<std::filesystem::path> config_file;

    // Parses `args` (args[0] is the program as started). On help or a usage error the
    // process ends here: help text on stdout with status 0, error and usage on stderr
    // with status 2.
    static Cli parse(const std::vector<std::string>& args);
};

// What parsing gave without ending the process; for tests and `Cli::parse` itself.
struct CliOutcome {
    std::optional<Cli> cli;  // set when the program is to run
    int exit_status = 0;     // otherwise: 0 after help, 2 after a usage error
    std::string out;         // text for standard output
    std::string err;         // text for standard error
};
CliOutcome parse_cli(const std::vector<std::string>& args);

}  // namespace zav::server
