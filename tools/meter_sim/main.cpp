// The standalone meter simulator: plays one meter model on 127.0.0.1 for end-to-end
// polls of the server.
//
//     meter_sim karat307 --port 15020 --address 1 --set key=value ...
//     meter_sim km5 --port 15021 --state km5.state --set refuse=0:0xF1
//     meter_sim tv7 --port 15022 --set hourly=48 --set missing=2024-03-01T05
//
// The meter follows the system clock: its clock shows the present, and the dated archives
// end at the present hour and day and gain a record as each hour begins, so that a poll of
// the last hours finds records however long the simulator has run; --fixed-dates serves each
// model's fixed dates and clock instead, those the tests expect (the TSRV models' archives
// always end at the present of the start).
//
// `meter_sim --help` lists the models and each model's settings with their defaults, from
// the models' own tables (`Settings` beside each model's registration).
//
// A state file holds model settings as key=value lines (blank lines and lines starting
// with '#' are skipped); --set settings given after it win.
//
// Prints "port <n>" once it listens, then one line per request ("<- 01 03 ...") and
// per answer ("-> 01 03 ..."), and runs until SIGINT or SIGTERM.

#include "simulator.hpp"

#include <CLI/CLI.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>

int main(int argc, char** argv) {
    using namespace zav::meter_sim;
    CLI::App app("Meter simulator");
    std::string model;
    unsigned port = 0;
    unsigned address = 1;
    std::vector<std::string> settings;
    std::string state_file;
    app.add_option("model", model, "Meter model")->required();
    app.add_option("--port", port, "Listening port on 127.0.0.1 (0: a free one)")->check(CLI::Range(0u, 65535u));
    app.add_option("--address", address, "Meter address")->check(CLI::Range(0u, 255u));
    app.add_option("--set", settings, "Model setting key=value");
    app.add_option("--state", state_file, "File of model settings, one key=value a line")->check(CLI::ExistingFile);
    bool fixed_dates = false;
    app.add_flag("--fixed-dates", fixed_dates,
                 "The model's fixed archive dates and clock, not the present's (\"present\" below)");
    app.footer(simulator_help());
    CLI11_PARSE(app, argc, argv);

    if (!state_file.empty()) {
        std::ifstream in(state_file);
        std::vector<std::string> from_file;
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty() || line[0] == '#') continue;
            from_file.push_back(line);
        }
        settings.insert(settings.begin(), from_file.begin(), from_file.end());
    }

    Options options;
    options.address = static_cast<std::uint8_t>(address);
    if (!fixed_dates)
        options.clock = [] { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); };
    for (const auto& s : settings) {
        const auto eq = s.find('=');
        if (eq == std::string::npos) {
            std::cerr << "meter_sim: setting without '=': " << s << "\n";
            return 2;
        }
        options.settings[s.substr(0, eq)] = s.substr(eq + 1);
    }
    std::unique_ptr<Simulator> simulator;
    try {
        simulator = make_simulator(model, options);
    } catch (const std::exception& e) {
        std::cerr << "meter_sim: bad setting for " << model << ": " << e.what() << "\n";
        return 2;
    }
    if (!simulator) {
        std::cerr << "meter_sim: unknown model " << model << "; known:";
        for (const auto& name : simulator_models()) std::cerr << " " << name;
        std::cerr << "\n";
        return 2;
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::mutex out;
    auto meter = zav::fake_meter::FakeMeter::with_handler(
        [&](const zav::fake_meter::Request& r) {
            auto answer = simulator->handle(r.bytes);
            std::lock_guard lock(out);
            std::cout << "<- " << zav::fake_meter::to_hex(r.bytes) << "\n";
            if (!answer.silent()) std::cout << "-> " << zav::fake_meter::to_hex(answer.joined()) << "\n";
            std::cout.flush();
            return answer;
        },
        [&](std::span<const std::uint8_t> buffered) { return simulator->request_length(buffered); },
        static_cast<std::uint16_t>(port));
    {
        std::lock_guard lock(out);
        std::cout << "port " << meter->port() << std::endl;
    }
    int received = 0;
    sigwait(&signals, &received);
    return 0;
}
