#pragma once
// For tests only: a fresh database on the test MongoDB server.
//
// The server is the one named by the environment variable ZAV_TEST_MONGODB_URI; when that
// is unset, the local MongoDB-wire server shared by all test processes of this checkout
// (scripts/test-mongodb shared), started on first use. Each TestDatabase is a database of
// its own with a unique name, dropped at the end, so tests may run in parallel.
//
//     zav::db::testing::TestDatabase t;
//     auto db = t.db();
//     auto devices = t.run(db.devices_collection().find({}));
//
// Where the test server lacks an operation (server_lacks_operation), a test says so and
// skips: GTEST_SKIP() << "the test MongoDB server lacks ...: " << e.what().

#include "config/config.hpp"
#include "db/database.hpp"
#include "testing/free_port.hpp"
#include "testing/run_command.hpp"

#include <bson/bson.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>
#include <string>
#include <string_view>
#include <vector>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace zav::db::testing {

// Runs `task` to its end on a fresh I/O context of the calling thread; rethrows its exception.
template <typename T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); },
        [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

inline void run(boost::asio::awaitable<void> task) {
    boost::asio::io_context io;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

// Runs scripts/test-mongodb of this checkout with `arguments` (and the environment settings
// `environment`, "NAME=value ..." put before the command); returns what it printed, trailing
// newlines removed, or throws when it fails or prints no connection string.
inline std::string test_mongodb_script(const std::string& arguments, const std::string& environment = {}) {
    const char* source = std::getenv("ZAV_SOURCE_DIR");
#ifdef ZAV_SOURCE_DIR
    if (!source || !*source) source = ZAV_SOURCE_DIR;
#endif
    if (!source || !*source) throw std::runtime_error("neither ZAV_TEST_MONGODB_URI nor ZAV_SOURCE_DIR is set");
    const std::string command = environment + " '" + source + "/scripts/test-mongodb' " + arguments;
    const auto run = zav::shell::run_command(command);
    const auto out = zav::shell::trimmed_lines(run.output);
    if (run.status != 0) throw std::runtime_error("the test MongoDB script failed (" + command + "): " + out);
    return out;
}

inline std::string test_server_uri() {
    if (const char* uri = std::getenv("ZAV_TEST_MONGODB_URI"); uri && *uri) return uri;
    static const std::string shared = [] {
        auto out = test_mongodb_script("shared");
        if (out.rfind("mongodb://", 0) != 0) throw std::runtime_error("the test MongoDB server did not start: " + out);
        return out;
    }();
    return shared;
}

// A test MongoDB server of the test's own, for tests that stop it to see how a lost
// database is answered, or freeze it (SIGSTOP: a hung server, a partition: connections
// stay open and nothing answers). In memory, or in a file of its own that outlives a stop
// (for a test that needs what was stored before the stop). Stopped at the latest when the
// object ends.
class OwnTestServer {
public:
    enum class Storage { memory, file };

    explicit OwnTestServer(Storage storage = Storage::memory)
        : state_(std::filesystem::temp_directory_path() /
                 ("zav_own_mongodb_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++))),
          storage_(storage),
          uri_(start_below_ephemeral_ports()) {}
    OwnTestServer(const OwnTestServer&) = delete;
    OwnTestServer& operator=(const OwnTestServer&) = delete;
    ~OwnTestServer() {
        try {
            stop();
        } catch (...) {
        }
        std::error_code ignored;
        std::filesystem::remove_all(state_, ignored);
    }

    const std::string& uri() const noexcept { return uri_; }
    void stop() {
        if (stopped_) return;
        thaw();
        stopped_ = true;
        test_mongodb_script("stop", environment());
    }
    // Starts a stopped server again at the same address: empty in memory, with what it
    // held from its file.
    void restart() {
        if (!stopped_) return;
        const auto colon = uri_.rfind(':');
        const auto port = uri_.substr(colon + 1, uri_.find_first_not_of("0123456789", colon + 1) - colon - 1);
        const auto again = test_mongodb_script("start --port " + port + storage_option(), environment());
        if (again != uri_) throw std::runtime_error("the test MongoDB server came back at " + again + ", not " + uri_);
        stopped_ = false;
    }
    // Stops the server's process (SIGSTOP) until thaw(): it holds its connections and
    // answers nothing.
    // Returns once every thread of the server has stopped: a thread busy on another core
    // stops a moment after the signal, and could answer a request sent meanwhile.
    void freeze() {
        if (stopped_ || frozen_) return;
        signal(SIGSTOP);
        frozen_ = true;
        const auto tasks = std::filesystem::path("/proc") / std::to_string(pid()) / "task";
        for (int i = 0; i < 500; ++i) {
            bool all_stopped = true;
            std::error_code ec;
            for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
                // "pid (name) S ...": the state follows the last ')'.
                std::ifstream stat(task.path() / "stat");
                std::string line;
                std::getline(stat, line);
                const auto close = line.rfind(')');
                if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'T' &&
                    line[close + 2] != 't') {
                    all_stopped = false;
                    break;
                }
            }
            if (all_stopped) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("the test MongoDB server did not stop within 5 s of SIGSTOP");
    }
    void thaw() {
        if (!frozen_) return;
        signal(SIGCONT);
        frozen_ = false;
    }

private:
    static std::atomic<unsigned>& counter() {
        static std::atomic<unsigned> n{0};
        return n;
    }
    std::string environment() const { return "ZAV_TEST_MONGODB_STATE='" + (state_ / "instance").string() + "'"; }
    // Started on a port below the kernel's range of ephemeral ports (testing/free_port.hpp),
    // so that restart() finds it free: while the server is stopped, a port of that range may
    // become another connection's local port, and the server could not bind it again. Another
    // program naming the same port between the check and the bind is the one race left; a
    // start that fails tries another port.
    std::string start_below_ephemeral_ports() const {
        for (int attempt = 1;; ++attempt) {
            const auto port = std::to_string(zav::shell::free_port());
            try {
                return test_mongodb_script("start --port " + port + storage_option(), environment());
            } catch (const std::runtime_error&) {
                if (attempt == 3) throw;
            }
        }
    }
    std::string storage_option() const {
        return storage_ == Storage::file ? " --file '" + (state_ / "data.mv.db").string() + "'" : std::string();
    }
    ::pid_t pid() const {
        std::ifstream file(state_ / "instance" / "pid");
        ::pid_t pid = 0;
        if (!(file >> pid) || pid <= 0) throw std::runtime_error("the test MongoDB server recorded no process id");
        return pid;
    }
    void signal(int number) const {
        if (::kill(pid(), number) != 0) throw std::runtime_error("cannot signal the test MongoDB server");
    }

    std::filesystem::path state_;
    Storage storage_;
    std::string uri_;
    bool stopped_ = false;
    bool frozen_ = false;
};

// Thaws a frozen server after `after` unless stopped first, so that a caller the deadline
// misses fails the test instead of hanging it.
class Watchdog {
public:
    Watchdog(OwnTestServer& server, std::chrono::steady_clock::duration after)
        : thread_([this, &server, after](std::stop_token stop) {
              std::unique_lock lock(mutex_);
              wake_.wait_for(lock, stop, after, [] { return false; });
              if (!stop.stop_requested()) server.thaw();
          }) {}
    // Before the test touches the server itself.
    void stop() {
        thread_.request_stop();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;
};

// The whole number under `key` of a test's document, or -1 when it has none.
inline std::int64_t number_field(const zav::bson::Document& d, const char* key = "n") {
    bson_iter_t it;
    return bson_iter_init_find(&it, d.get(), key) ? bson_iter_as_int64(&it) : -1;
}

// "zavt_<tag>_<pid>_<n>_<random>", at most 63 characters.
inline std::string unique_database_name(std::string_view tag) {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    std::string name = "zavt_" + std::string(tag.substr(0, 24)) + "_" + std::to_string(::getpid()) + "_" +
                       std::to_string(counter++) + "_" + std::to_string(random() % 100000);
    for (auto& c : name) {
        if (c == '.' || c == ' ' || c == '/' || c == '\\' || c == '"' || c == '$') c = '_';
    }
    return name;
}

// The server refused an operation it does not implement (unknown command, expression
// or stage), rather than refusing the request itself.
inline bool server_lacks_operation(const DbError& error) {
    const std::string_view text = error.message();
    return error.code() == 59 || error.code() == 168 || error.code() == 238 ||
           text.find("not implemented") != std::string_view::npos ||
           text.find("Unrecognized expression") != std::string_view::npos ||
           text.find("Unrecognized pipeline stage") != std::string_view::npos;
}

class TestDatabase {
public:
    explicit TestDatabase(std::string_view tag = "t") : TestDatabase(tag, test_server_uri()) {}
    // A fresh database on the server at `uri` (a server of the test's own).
    TestDatabase(std::string_view tag, std::string uri) {
        config_.uri = std::move(uri);
        config_.database = unique_database_name(tag);
    }
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;
    ~TestDatabase() {
        if (!db_) return;
        try {
            run(db_->command(Doc{{"dropDatabase", 1}}));
        } catch (...) {
        }
    }

    const zav::config::MongoConfig& config() const noexcept { return config_; }

    // The connected handle (connected on first use).
    Database& db() {
        if (!db_) db_.emplace(run(Database::connect(config_)));
        return *db_;
    }

    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        return testing::run(std::move(task));
    }
    void run(boost::asio::awaitable<void> task) { testing::run(std::move(task)); }

    // Every document of `collection`, each read by `from_bson` (a record's reader).
    template <typename Record>
    std::vector<Record> stored(const std::string& collection, Record (*from_bson)(const zav::bson::Document&)) {
        std::vector<Record> out;
        for (const auto& d : run(db().collection(collection).find({}))) out.push_back(from_bson(d));
        return out;
    }

private:
    zav::config::MongoConfig config_;
    std::optional<Database> db_;
};

}  // namespace zav::db::testing
