#pragma once
// Tests only: the built zav_server (ZAV_SERVER_BINARY) run as a subprocess on a test
// database, and what end-to-end tests do with it.
//
//     db::testing::TestDatabase db;
//     e2e::PollingServer server(db, "km5");                  // started, listening, poller running
//     auto device = server.add_device(DeviceType::Km5, meter_port, "КМ-5 котельной");
//     auto rule = server.add_rule({device.id}, {PollDataType::Hourly}, from, to);
//     server.run_rule(rule);                                  // POST /api/scheduler/run/{id}
//     auto logs = server.wait_protocol_logs(device.id, 1);
//     auto readings = server.readings(device.id);

#include "auth/test_claims.hpp"
#include "config/config.hpp"
#include "db/records.hpp"
#include "db/test_database.hpp"
#include "records/device.hpp"
#include "records/poll_data_type.hpp"
#include "records/poll_schedule.hpp"
#include "records/protocol_log.hpp"
#include "records/reading.hpp"
#include "tcp_poller/test_support.hpp"
#include "testing/child_process.hpp"
#include "testing/free_port.hpp"
#include "testing/scratch_dir.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zav::e2e {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits until the process ends (its exit status, -1 when killed by a signal) or `limit`
// passes (nullopt).
inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The configuration of a test server on `database`, listening on 127.0.0.1:`port`, with
// the token secret "s".
inline config::ServerConfig test_server_config(const config::MongoConfig& database, std::uint16_t port) {
    config::ServerConfig c;
    c.mongodb = database;
    c.api.host = "127.0.0.1";
    c.api.port = port;
    c.jwt_secret = "s";
    return c;
}

// How the binary is started besides its configuration: a command that runs it (the
// binary and its arguments follow the prefix's words, as with `env` or `faketime`) and
// variables set in its environment.
struct Launch {
    std::vector<std::string> prefix;
    std::vector<std::pair<std::string, std::string>> environment;

    // Whether the program runs under the clock library (libfaketime), preloaded or through
    // its faketime wrapper.
    bool under_clock_library() const {
        const auto names_it = [](const std::string& text) { return text.find("faketime") != std::string::npos; };
        return std::any_of(prefix.begin(), prefix.end(), names_it) ||
               std::any_of(environment.begin(), environment.end(),
                           [&](const auto& v) { return v.first == "LD_PRELOAD" && names_it(v.second); });
    }
};

// The server binary started with `config` (written to `dir`/zavserver.json), HOME in a
// scratch directory, no colour, the default log filter; standard output and error go
// to `output`. It leads a process group of its own, which ends at destruction.
class ServerProcess {
public:
    ServerProcess(const fs::path& dir, const config::ServerConfig& config, const Launch& launch = {})
        : output(dir / "out.log"), clock_library_(launch.under_clock_library()) {
        fs::create_directories(dir / "home");
        const auto config_path = (dir / "zavserver.json").string();
        config.save(config_path);
        // Built before the fork (shell::ExecStrings): the child only switches descriptors, then runs.
        std::vector<std::string> words = launch.prefix;
        if (words.empty()) words.push_back("zav_server");  // the program's own name
        const bool bare = launch.prefix.empty();
        if (!bare) words.push_back(ZAV_SERVER_BINARY);
        words.insert(words.end(), {"-c", config_path});
        const shell::ExecStrings argv(std::move(words));
        std::vector<std::pair<std::string, std::optional<std::string>>> changes = {
            {"HOME", (dir / "home").string()},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"NO_COLOR", "1"},
            {"SPDLOG_LEVEL", std::nullopt},
        };
        changes.insert(changes.end(), launch.environment.begin(), launch.environment.end());
        const shell::ExecStrings environment(shell::changed_environment(changes));
        const pid_t parent = ::getpid();
        shell::adopt_orphans();
        pid = ::fork();
        if (pid == 0) {
            shell::enter_own_process_group(parent);
            const auto out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            if (bare) {
                ::execve(ZAV_SERVER_BINARY, argv.get(), environment.get());
            } else {
                ::execvpe(argv.get()[0], argv.get(), environment.get());
            }
            ::_exit(127);
        }
        if (pid > 0) ::setpgid(pid, pid);
    }
    // Ends the binary with its whole process group: a launcher's own child (the server under
    // faketime) goes too, also when the launcher has ended already. What the clock library
    // left of it goes too.
    ~ServerProcess() {
        shell::end_process_group(pid);
        if (clock_library_ && pid > 0) shell::remove_clock_library_objects(pid);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    std::string log() const { return read_file(output); }

    // Waits until the output holds every one of `texts`; the output then. Gives up after
    // `limit` or when the process ends.
    std::string wait_for_log(const std::vector<std::string>& texts,
                             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto text = log();
            const bool all = std::all_of(texts.begin(), texts.end(),
                                         [&](const std::string& t) { return text.find(t) != std::string::npos; });
            if (all || std::chrono::steady_clock::now() >= until || exit_status(std::chrono::seconds(0))) return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // The exit status once the process has ended within `limit`.
    std::optional<int> exit_status(std::chrono::milliseconds limit) {
        if (ended_) return status_;
        status_ = wait_exit(pid, limit);
        ended_ = status_.has_value();
        return status_;
    }

    pid_t pid = -1;
    fs::path output;  // standard output and error

private:
    bool clock_library_ = false;
    bool ended_ = false;
    std::optional<int> status_;
};

struct HttpReply {
    int status = 0;  // 0: no answer
    std::string body;
};

// One HTTP/1.1 request to 127.0.0.1:`port`, the connection closed after the answer.
inline HttpReply http_request(std::uint16_t port, std::string_view method, std::string_view target,
                              std::string_view token = {}, std::string_view body = {}) {
    namespace asio = boost::asio;
    std::string request =
        std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    if (!token.empty()) request += "Authorization: Bearer " + std::string(token) + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT") {
        request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n";
    request += body;
    std::string reply;
    try {
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        s.connect({asio::ip::make_address("127.0.0.1"), port});
        asio::write(s, asio::buffer(request));
        boost::system::error_code ec;
        asio::read(s, asio::dynamic_buffer(reply), ec);
    } catch (const std::exception&) {
        return {};
    }
    HttpReply out;
    if (reply.rfind("HTTP/1.1 ", 0) != 0) return out;
    out.status = std::stoi(reply.substr(9, 3));
    const auto head_end = reply.find("\r\n\r\n");
    if (head_end != std::string::npos) out.body = reply.substr(head_end + 4);
    return out;
}

// A running server on a test database, with the time limits of meters that answer, ready to poll: its
// API listens and its poller runs. Devices and poll rules go straight into the database;
// a rule runs through the API, as an operator's "run now". The scheduler stands stopped
// until `control("start")`.
class PollingServer {
public:
    PollingServer(db::testing::TestDatabase& database, std::string_view name, const Launch& launch = {})
        : database_(database), dir_(std::string("zav_e2e_") + std::string(name) + "_"), port_(shell::free_port()) {
        auto config = test_server_config(database.config(), port_);
        // The limits of meters that answer: a busy machine's late answer must not fail an exchange.
        const auto answered = tcp_poller::test_support::answered_poll_config();
        config.poll.connect_retries = 1;
        config.poll.connect_timeout_ms = 2000;
        config.poll.response_timeout_ms = answered.response_timeout_ms;
        config.poll.assembly_timeout_ms = answered.assembly_timeout_ms;
        config.poll.read_retries = 2;
        process_.emplace(dir_.path(), config, launch);
        const std::string listening = "API сервер слушает на 127.0.0.1:" + std::to_string(port_);
        const auto log = process_->wait_for_log({listening, "Поллер запущен"}, std::chrono::seconds(60));
        if (log.find(listening) == std::string::npos || log.find("Поллер запущен") == std::string::npos) {
            ADD_FAILURE() << "the server did not start:\n" << log;
        }
        // The listener may follow its line by a moment.
        for (int i = 0; i < 100 && http_request(port_, "GET", "/api/status").status != 200; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The listening line comes before the bind: a server that could not bind has ended.
        if (process_->exit_status(std::chrono::milliseconds(0)))
            ADD_FAILURE() << "the server ended:\n" << process_->log();
    }

    std::uint16_t port() const { return port_; }
    ServerProcess& process() { return *process_; }

    // A token with every permission, signed with the server's secret.
    std::string token() const {
        return auth::sign_token(auth::SigningKey("s"),
                                auth::testing::test_claims(auth::testing::every_permission(), "admin", "e2e"));
    }

    // A stored, enabled device served at 127.0.0.1:`meter_port`.
    records::Device add_device(records::DeviceType type, std::uint16_t meter_port, std::string name,
                               std::optional<std::string> serial = std::nullopt, std::uint8_t modbus_address = 1) {
        records::Device d;
        d.id = Uuid::new_v4();
        d.name = std::move(name);
        d.device_type = std::move(type);
        d.connection = records::ClientConnection{"127.0.0.1", meter_port};
        d.modbus_address = modbus_address;
        d.serial_number = std::move(serial);
        d.created_at = d.updated_at = DateTime::now();
        database_.run(db::insert_devices(database_.db(), {d}));
        return d;
    }

    // A stored, enabled rule over `devices` reading `types` from `from` to `to` (UTC).
    Uuid add_rule(std::vector<Uuid> devices, std::vector<records::PollDataType> types, DateTime from, DateTime to) {
        scheduler::PollSchedule rule;
        rule.name = "Сквозной опрос";
        rule.device_ids = std::move(devices);
        rule.enabled = true;
        rule.data_types = std::move(types);
        rule.poll_period = scheduler::PollPeriod::date_range(from, to);
        return add_rule(std::move(rule));
    }

    // `rule` stored as it is, with a new id and the times of now.
    Uuid add_rule(scheduler::PollSchedule rule) {
        rule.id = Uuid::new_v4();
        rule.created_at = rule.updated_at = DateTime::now();
        database_.run(database_.db().collection("schedules").insert_one(scheduler::poll_schedule_to_bson(rule)));
        return rule.id;
    }

    // POST /api/scheduler/control with `action` ("start", "pause", "stop").
    HttpReply control(std::string_view action) {
        return http_request(port_, "POST", "/api/scheduler/control", token(),
                            R"({"action":")" + std::string(action) + R"("})");
    }

    // POST /api/scheduler/run/{id}.
    HttpReply run_rule(const Uuid& rule) {
        return http_request(port_, "POST", "/api/scheduler/run/" + rule.to_string(), token(), "");
    }

    // POST /api/devices/{id}/poll: an interactive poll of `types` from `from` to `to` (UTC).
    HttpReply start_poll(const Uuid& device, const std::vector<records::PollDataType>& types, DateTime from,
                         DateTime to) {
        std::string body = R"({"data_types":[)";
        for (std::size_t i = 0; i < types.size(); ++i) {
            body += (i ? ",\"" : "\"") + std::string(records::poll_data_type_name(types[i])) + "\"";
        }
        body += R"(],"from":")" + from.to_rfc3339() + R"(","to":")" + to.to_rfc3339() + R"("})";
        return http_request(port_, "POST", "/api/devices/" + device.to_string() + "/poll", token(), body);
    }

    // The protocol logs of the device once there are `count` of them (fewer after `limit`).
    std::vector<records::ProtocolLog> wait_protocol_logs(const Uuid& device, std::size_t count,
                                                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::vector<records::ProtocolLog> logs;
            for (const auto& doc : database_.run(database_.db().collection("protocol_logs").find({}))) {
                auto log = records::protocol_log_from_bson(doc);
                if (log.device_id == device) logs.push_back(std::move(log));
            }
            if (logs.size() >= count || std::chrono::steady_clock::now() >= until) return logs;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // The stored readings of the device, by time, then type.
    std::vector<records::Reading> readings(const Uuid& device) {
        std::vector<records::Reading> out;
        for (const auto& doc : database_.run(database_.db().collection("readings").find({}))) {
            auto r = records::reading_from_bson(doc);
            if (r.device_id == device) out.push_back(std::move(r));
        }
        std::sort(out.begin(), out.end(), [](const records::Reading& a, const records::Reading& b) {
            return std::tie(a.timestamp, a.data_type) < std::tie(b.timestamp, b.data_type);
        });
        return out;
    }

private:
    db::testing::TestDatabase& database_;
    shell::ScratchDir dir_;
    std::uint16_t port_;
    std::optional<ServerProcess> process_;
};

}  // namespace zav::e2e
