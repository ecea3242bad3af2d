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
#include "testing/run_command.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <exception>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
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

inline std::string test_server_uri() {
    if (const char* uri = std::getenv("ZAV_TEST_MONGODB_URI"); uri && *uri) return uri;
    static const std::string shared = [] {
        const char* source = std::getenv("ZAV_SOURCE_DIR");
#ifdef ZAV_SOURCE_DIR
        if (!source || !*source) source = ZAV_SOURCE_DIR;
#endif
        if (!source || !*source) throw std::runtime_error("neither ZAV_TEST_MONGODB_URI nor ZAV_SOURCE_DIR is set");
        const std::string command = std::string("'") + source + "/scripts/test-mongodb' shared";
        const auto run = zav::testing::run_command(command);
        const int status = run.status;
        const auto out = zav::testing::trimmed_lines(run.output);
        if (status != 0 || out.rfind("mongodb://", 0) != 0) {
            throw std::runtime_error("the test MongoDB server did not start (" + command + "): " + out);
        }
        return out;
    }();
    return shared;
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
    explicit TestDatabase(std::string_view tag = "t") {
        config_.uri = test_server_uri();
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

private:
    zav::config::MongoConfig config_;
    std::optional<Database> db_;
};

}  // namespace zav::db::testing
