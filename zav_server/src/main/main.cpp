#include "main/cli.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    auto cli = zav::server::Cli::parse(args);
    (void)cli;
    return 0;
}
