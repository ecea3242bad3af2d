// The built zav_server run as a subprocess: the start-up log against the test database,
// GET /api/status on the bound port, and the fatal banner when the port is taken.

#include "db/test_database.hpp"
#include "testing/child_process.hpp"
#include "testing/free_port.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/server_process.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace fs = std::filesystem;
using zav::e2e::read_file;
using zav::e2e::ServerProcess;
using zav::e2e::wait_exit;
using zav::shell::free_port;

// Each test gets a fresh fixture with its own scratch directory and test database. A ServerProcess
// is a local of the test body, so it is destroyed before these members and never outlives the
// directory or the database it was started with.
class Startup : public testing::Test {
protected:
    // Builds a new configuration on each call, so a test may change its copy before starting a
    // server with it.
    zav::config::ServerConfig config(std::uint16_t port) const {
        return zav::e2e::test_server_config(db_.config(), port);
    }
    zav::shell::ScratchDir dir_{"zav_startup_"};
    zav::db::testing::TestDatabase db_{"startup"};
};

TEST_F(Startup, LogsInOrderAndServesStatus) {
    const auto port = free_port();
    ServerProcess p(dir_.path(), config(port));
    const std::string listening = "API сервер слушает на 127.0.0.1:" + std::to_string(port);
    const auto log = p.wait_for_log({listening});
    // The returned text is searched again, so a wait that ended without the line stops the test
    // here with the log printed.
    ASSERT_NE(log.find(listening), std::string::npos) << log;
    const auto starting = log.find("Zav Server запускается...");
    const auto connected = log.find("Подключено к MongoDB: " + db_.config().database);
    const auto secret = log.find("JWT secret загружен из конфигурационного файла");
    EXPECT_NE(starting, std::string::npos) << log;
    // npos is the largest position, so the chain also catches a missing line: were `connected`
    // absent, this comparison would pass but the next would fail. The last link rests on the
    // listening line, already asserted above.
    EXPECT_LT(starting, connected) << log;
    EXPECT_LT(connected, secret) << log;
    EXPECT_LT(secret, log.find(listening)) << log;

    // The listener may follow the line by a moment.
    zav::e2e::HttpReply reply;
    // Status 0 counts as no answer yet. At most 100 tries with 50 ms between them give the server
    // about 5 seconds to bind, because run_server logs the line before it binds.
    for (int i = 0; i < 100 && reply.status == 0; ++i) {
        reply = zav::e2e::http_request(port, "GET", "/api/status");
        if (reply.status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(reply.status, 200) << reply.body;
    // The whole body is compared, so the reply has to come while uptime_secs still reads 0.
    EXPECT_EQ(reply.body,
              R"({"version":"0.1.1","uptime_secs":0,"active_connections":0,"devices_total":0,"devices_online":0})");
}

TEST_F(Startup, AnEnabledDeviceServerLinkStartsWithThePoller) {
    auto c = config(free_port());
    c.murvo_driver.enabled = true;
    // The test starts nothing on this second port; only the start of the link is checked, not a
    // connection.
    c.murvo_driver.connection = "ws://127.0.0.1:" + std::to_string(free_port());
    c.murvo_driver.reconnect_interval_secs = 1;
    ServerProcess p(dir_.path(), c);
    // The positions of the two lines are not compared, so either may come first.
    const auto log = p.wait_for_log({"Murvo listener: запуск", "Поллер запущен"});
    EXPECT_NE(log.find("Murvo listener: запуск"), std::string::npos) << log;
    EXPECT_NE(log.find("Поллер запущен"), std::string::npos) << log;
}

// SIGTERM and SIGINT end the server as the signal does, after one line naming it, and
// leave nothing in shared memory: the database driver's counters never go there.
TEST_F(Startup, TermAndIntEndTheServerWithOneLineAndLeaveNoSharedMemory) {
    for (const auto& [signal, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
        SCOPED_TRACE(name);
        const auto port = free_port();
        const fs::path run_dir = dir_.path() / name;
        ServerProcess p(run_dir, config(port));
        const std::string listening = "API сервер слушает на 127.0.0.1:" + std::to_string(port);
        ASSERT_NE(p.wait_for_log({listening}).find(listening), std::string::npos) << p.log();
        // The MongoDB C driver names its shared-memory counters file after the process id. It is
        // looked for while the server runs and again after its end, so neither a live nor a
        // leftover file goes unnoticed.
        const auto counters = "/dev/shm/mongoc-" + std::to_string(p.pid);
        EXPECT_FALSE(fs::exists(counters)) << "the database driver keeps its counters in shared memory";

        ASSERT_EQ(::kill(p.pid, signal), 0);
        int status = 0;
        // The raw wait status is needed to tell death by the signal from an ordinary exit: a
        // server that caught SIGTERM and returned 143 would fail the next check. Reading the log
        // after this point sees all the process wrote.
        ASSERT_EQ(::waitpid(p.pid, &status, 0), p.pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status << "\n" << p.log();
        const auto log = p.log();
        const std::string line = std::string("Получен сигнал ") + name + ", сервер завершает работу";
        const auto at = log.find(line);
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
        // Cuts out what precedes the message on its own line, where the level stands. With the
        // newline at 99 and the message at 140, head is the 41 bytes from 100 to 140; with no
        // newline before it, the cut starts at 0.
        const auto line_start = log.rfind('\n', at);
        const auto head = log.substr(line_start == std::string::npos ? 0 : line_start + 1, at - line_start);
        EXPECT_NE(head.find("INFO"), std::string::npos) << head;
        EXPECT_FALSE(fs::exists(counters));
    }
}

TEST_F(Startup, PortInUseEndsWithTheBannerAndStatus1) {
    asio::io_context io;
    // Port 0 lets the system choose a free port. The acceptor listens from construction and lives
    // to the end of the test, so the server cannot bind that port.
    tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = taken.local_endpoint().port();
    ServerProcess p(dir_.path(), config(port));
    const auto status = p.exit_status(std::chrono::seconds(60));
    const auto log = p.log();
    ASSERT_TRUE(status.has_value()) << log;
    EXPECT_EQ(*status, 1) << log;
    const std::string rule = "═══════════════════════════════════════";
    const auto listening = log.find("API сервер слушает на 127.0.0.1:" + std::to_string(port));
    const auto banner = log.find(rule);
    ASSERT_NE(listening, std::string::npos) << log;
    ASSERT_NE(banner, std::string::npos) << log;
    EXPECT_LT(listening, banner);
    // Each search starts at the previous hit, so finding them all also proves their order. A
    // missing title makes the next search start at npos, which finds nothing.
    const auto title = log.find("  Zav Server: фатальная ошибка", banner);
    // The reason names the address that is taken.
    const auto reason = log.find("  127.0.0.1:" + std::to_string(port) + ": Address already in use", title);
    EXPECT_NE(title, std::string::npos) << log;
    EXPECT_NE(reason, std::string::npos) << log;
    EXPECT_NE(log.find(rule, reason), std::string::npos) << log;
}

}  // namespace

namespace {

// Runs the server binary with `args` and the environment changes in `env` (nullptr
// unsets), waits for it, and gives its exit status with standard output and error.
struct Run {
    // Stays -1 when no exit status could be had within the time allowed.
    int status = -1;
    std::string out;
    std::string err;
};

Run run_binary(const fs::path& dir, const std::vector<std::string>& args,
               const std::vector<std::pair<const char*, const char*>>& env = {}) {
    fs::create_directories(dir);
    const auto out_path = dir / "stdout.log";
    const auto err_path = dir / "stderr.log";
    std::vector<std::string> words{"zav_server"};
    words.insert(words.end(), args.begin(), args.end());
    const zav::shell::ExecStrings argv(std::move(words));
    std::vector<std::pair<std::string, std::optional<std::string>>> changes;
    for (const auto& [name, value] : env) {
        changes.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    const zav::shell::ExecStrings environment(zav::shell::changed_environment(changes));
    // The argument and environment strings are built before the fork, so the child only opens
    // files, redirects and calls execve. That call returns only on failure, and then _exit(127)
    // ends the child without running the test program's exit handlers.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // O_TRUNC lets a second run in the same directory read only its own output.
        const auto out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const auto err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(ZAV_SERVER_BINARY, argv.get(), environment.get());
        ::_exit(127);
    }
    Run run;
    run.status = wait_exit(pid, std::chrono::seconds(120)).value_or(-1);
    run.out = read_file(out_path);
    run.err = read_file(err_path);
    return run;
}

class Binary : public testing::Test {
protected:
    zav::shell::ScratchDir scratch_{"zav_binary_"};
    // Bound to the path of scratch_, which therefore has to stay declared first.
    const fs::path& dir_ = scratch_.path();
};

TEST_F(Binary, HelpAndUsageErrorsStartNothing) {
    const auto help = run_binary(dir_, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Zav Server — сервер МУРВО-ЗАВ"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("Путь к файлу конфигурации"), std::string::npos) << help.out;

    // An option without its value and a stray argument both give status 2, apart from the 1 of a
    // fatal error.
    for (const auto& args : std::vector<std::vector<std::string>>{{"-c"}, {"extra"}}) {
        const auto run = run_binary(dir_, args);
        EXPECT_EQ(run.status, 2) << args[0];
        EXPECT_NE(run.err.find("Usage: zav_server"), std::string::npos) << run.err;
        // run_server logs this line right after parsing, so its absence shows the run ended there.
        EXPECT_EQ(run.out.find("Zav Server запускается..."), std::string::npos) << run.out;
    }
}

TEST_F(Binary, FirstStartWritesTheUserFileAndEndsWithTheBannerWithoutMongoDB) {
    {
        // Only meaningful where nothing answers on MongoDB's default port.
        asio::io_context io;
        tcp::socket probe(io);
        boost::system::error_code ec;
        probe.connect({asio::ip::make_address("127.0.0.1"), 27017}, ec);
        if (!ec) GTEST_SKIP() << "something listens on 127.0.0.1:27017";
    }
    // Such a file would be loaded instead of the defaults and could name another database.
    if (fs::exists("/etc/murvo-zav/zavserver.json")) GTEST_SKIP() << "a system-wide configuration exists";
    const auto home = dir_ / "home";
    fs::create_directories(home);
    const auto started = std::chrono::steady_clock::now();
    // HOME points into the scratch directory and XDG_CONFIG_HOME is unset, so the per-user file
    // lands under home/.config and the real one is left alone.
    const auto run = run_binary(dir_, {},
                                {{"HOME", home.c_str()},
                                 {"XDG_CONFIG_HOME", nullptr},
                                 {"NO_COLOR", "1"},
                                 {"SPDLOG_LEVEL", nullptr},
                                 {"ZAV_JWT_SECRET", nullptr}});
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_GE(elapsed, std::chrono::seconds(4)) << "the connection is given its time";

    const auto user_file = home / ".config/murvo-zav/zavserver.json";
    ASSERT_TRUE(fs::exists(user_file)) << run.out;
    EXPECT_EQ(read_file(user_file).substr(0, 2), "{\n");
    EXPECT_EQ(read_file(user_file).back(), '}');

    const std::string rule = "═══════════════════════════════════════";
    const auto starting = run.out.find("Zav Server запускается...");
    const auto created = run.out.find("Создан конфигурационный файл: " + user_file.string());
    const auto banner = run.out.find(rule);
    const auto reason = run.out.find(
        "  Не удалось подключиться к MongoDB по адресу mongodb://127.0.0.1:27017. Убедитесь, что MongoDB запущена.");
    EXPECT_LT(starting, created) << run.out;
    EXPECT_LT(created, banner) << run.out;
    EXPECT_LT(banner, reason) << run.out;
    // Also catches a missing reason: npos would pass the comparison above, but a search starting
    // there finds nothing.
    EXPECT_NE(run.out.find(rule, reason), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("\x1b["), std::string::npos) << "NO_COLOR turns colour off";
    // The driver's debug messages about the failed connection are not written by default.
    EXPECT_EQ(run.out.find("monitor:"), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find("monitor:"), std::string::npos) << run.err;

    // The second start finds the file and writes nothing.
    const auto again = run_binary(
        dir_, {},
        {{"HOME", home.c_str()}, {"XDG_CONFIG_HOME", nullptr}, {"NO_COLOR", nullptr}, {"SPDLOG_LEVEL", nullptr}});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out.find("Создан конфигурационный файл"), std::string::npos) << again.out;
    // Standard output is a file here, so colour does not depend on a terminal.
    EXPECT_NE(again.out.find("\x1b["), std::string::npos) << "colour is on without NO_COLOR";
}

}  // namespace
