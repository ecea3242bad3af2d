// The process entry: SIGPIPE ignored, a multi-threaded I/O runtime, logging, then the
// start-up sequence; a failure ends in the fatal banner and exit status 1.

#include "log/log.hpp"
#include "main/server.hpp"
#include "system/cpus.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Logs the banner and ends the process at once: no task is awaited and no destructor
// runs while other threads still work.
[[noreturn]] void die(const std::string& message) {
    zav::server::log_fatal_banner(message);
    zav::log::flush();
    std::fflush(stdout);
    std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv, argv + argc);

    std::optional<boost::asio::io_context> runtime;
    try {
        runtime.emplace(static_cast<int>(zav::system::usable_cpus()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 1;
    }
    auto& io = *runtime;

    zav::log::install();
    bool finished = false;
    boost::asio::co_spawn(io, zav::server::run_server(std::move(args)), [&](std::exception_ptr failure) {
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                die(e.what());
            } catch (...) {
                die("неизвестная ошибка");
            }
        }
        finished = true;
        io.stop();
    });

    // As many as the processors the process may run on (its CPU affinity), not the machine's.
    const unsigned workers = zav::system::usable_cpus();
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&io] { io.run(); });
    io.run();  // the main thread is one of the runtime's threads
    for (auto& t : threads) t.join();
    zav::log::flush();
    return finished ? 0 : 1;
}
