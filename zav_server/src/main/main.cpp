// The process entry: SIGPIPE ignored, a multi-threaded I/O runtime, logging, then the
// start-up sequence; a failure ends in the fatal banner and exit status 1, SIGTERM and
// SIGINT in one line naming the signal.

#include "db/database.hpp"
#include "log/log.hpp"
#include "main/server.hpp"
#include "system/cpus.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <malloc.h>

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

// There is no orderly shutdown: SIGTERM and SIGINT end the process as they did without a
// handler (the parent sees it ended by the signal), only after one line naming the signal.
// Nothing the process holds outlives it (the database driver's shared-memory object goes
// when the driver is initialised, db::init_driver), so nothing else is released here. Runs on a runtime thread, not in
// the signal handler, so it may log.
[[noreturn]] void end_by_signal(int number) {
    zav::log::target("zav_server")
        .info("Получен сигнал {}, сервер завершает работу", number == SIGINT ? "SIGINT" : "SIGTERM");
    zav::log::flush();
    std::fflush(stdout);
    std::signal(number, SIG_DFL);
    std::raise(number);
    std::_Exit(128 + number);
}

}  // namespace

int main(int argc, char** argv) {
    // Buffers of 256 KiB and more (request bodies, long answers, spools) are mapped on their own
    // and go back to the system as they are freed: the allocator would otherwise raise this
    // bound to the largest buffer freed so far and keep those in its arenas, where a storm of
    // 2 MiB bodies left a hundred megabytes beyond what the front's clients may hold.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    std::signal(SIGPIPE, SIG_IGN);
    zav::db::init_driver();  // before any other thread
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
    boost::asio::signal_set stop_signals(io, SIGTERM, SIGINT);
    stop_signals.async_wait([](const boost::system::error_code& error, int number) {
        if (!error) end_by_signal(number);
    });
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
