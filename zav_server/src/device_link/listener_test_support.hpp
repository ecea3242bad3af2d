#pragma once
// What the listener's tests share: the scripted device server of tools/murvo_peer
// (python3-websockets) as a peer process, the live channel of a test, the log lines shown, and
// the listener run until its log says enough.

#include "device_link/listener.hpp"

#include "api/ws/messages.hpp"
#include "async/broadcast.hpp"
#include "db/prepare.hpp"
#include "db/records.hpp"
#include "db/test_database.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "log/log_capture.hpp"
#include "testing/scratch_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zav::murvo::test_support {

namespace fs = std::filesystem;
using zav::db::testing::TestDatabase;
using zav::log::testing::LogCapture;

inline fs::path source_dir() { return fs::path(ZAV_SOURCE_DIR); }

// The scratch directory of the running test, for the peer's script and record.
using shell::ScratchDir;

// The fake device server, running one script; ended when the test is done with it.
class Peer {
public:
    Peer(const std::string& script, const fs::path& dir, std::vector<std::string> tls = {})
        : record_(dir / "record.jsonl") {
        std::ofstream(dir / "script.json") << script;
        fs::remove(record_);
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> args = {"/usr/bin/python3", (source_dir() / "tools/murvo_peer/murvo_peer.py").string(),
                                         (dir / "script.json").string(), record_.string()};
        args.insert(args.end(), tls.begin(), tls.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("the peer did not start: " + line);
        port_ = std::stoi(line.substr(5));
    }
    ~Peer() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }
    // The recorded events as "conn event data" (while the peer runs: the lines it has
    // written whole).
    std::vector<std::string> record() const {
        std::vector<std::string> out;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line) && !in.eof();) {
            const auto v = json::parse_value(line);
            std::string data;
            if (const auto* d = v.find("data"); d && !d->is_null()) {
                data = d->is_string() ? " " + d->as_string() : " " + std::to_string(d->as_int64());
            }
            out.push_back(std::to_string(v.find("conn")->as_int64()) + " " + v.find("event")->as_string() + data);
        }
        return out;
    }
    // The record once its last line is `last`, or as it stands after `most`: the peer writes
    // what it saw of a close a moment after the listener has ended, later on a busy machine.
    std::vector<std::string> record_through(const std::string& last,
                                            std::chrono::milliseconds most = std::chrono::seconds(10)) const {
        const auto until = std::chrono::steady_clock::now() + most;
        for (;;) {
            auto out = record();
            if ((!out.empty() && out.back() == last) || std::chrono::steady_clock::now() >= until) return out;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    fs::path record_;
    pid_t pid_ = 0;
    int port_ = 0;
};

// The live channel of a test: its sender for the listener, and the names of what came.
struct NullLive {
    live::EventSender sender = async::make_broadcast<live::LiveEvent>(live::live_channel_capacity);
    live::EventReceiver receiver = sender.subscribe();
    std::vector<std::string> names() {
        std::vector<std::string> out;
        while (auto got = receiver.try_recv()) {
            const auto* event = std::get_if<live::LiveEvent>(&*got);
            if (!event) break;
            out.emplace_back(api::message_type_name(**event));
        }
        return out;
    }
};

// INFO and WARN lines with device ids and the port replaced.
inline std::vector<std::string> shown_lines(const LogCapture& logs, int port) {
    std::vector<std::string> out;
    for (auto line : logs.lines()) {
        if (line.rfind("DEBUG", 0) == 0) continue;
        // A device id in brackets.
        if (const auto open = line.rfind(" ("); open != std::string::npos && line.size() == open + 39 &&
                                                line.back() == ')' && Uuid::try_parse(line.substr(open + 2, 36))) {
            line.replace(open + 2, 36, "ID");
        }
        const auto at = line.find(":" + std::to_string(port));
        if (at != std::string::npos) line.replace(at, std::to_string(port).size() + 1, ":PORT");
        out.push_back(line);
    }
    return out;
}

// Runs the listener until `stop` holds for the log (then cancels it) and the task ends.
// Past `patience` it is cancelled anyway, and the test fails.
inline void run_listener(TestDatabase& t, config::MurvoDriverConfig config, const LogCapture& logs,
                         std::function<bool(const std::vector<std::string>&)> stop, std::shared_ptr<NullLive> live,
                         MurvoLinkLimits limits = {}, async::CancellationToken cancel = {},
                         std::chrono::milliseconds patience = std::chrono::seconds(15)) {
    boost::asio::io_context io;
    bool ended = false;
    auto strand = boost::asio::make_strand(io);
    boost::asio::co_spawn(strand, run_murvo_listener(config, t.db(), live->sender, cancel, limits),
                          [&](std::exception_ptr e) {
                              ended = true;
                              if (e) ADD_FAILURE() << "the listener ended with an exception";
                          });
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            boost::asio::steady_timer tick(io);
            const auto ticks = patience / std::chrono::milliseconds(25);
            for (std::int64_t i = 0; i < ticks && !ended; ++i) {
                if (stop(logs.messages())) cancel.cancel();
                tick.expires_after(std::chrono::milliseconds(25));
                co_await tick.async_wait(boost::asio::use_awaitable);
            }
            if (!ended) {
                ADD_FAILURE() << "the listener did not end";
                cancel.cancel();
            }
        },
        boost::asio::detached);
    io.run();
}

inline std::function<bool(const std::vector<std::string>&)> after(std::string text, std::size_t times = 1) {
    return [text, times](const std::vector<std::string>& lines) {
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
                   return l.find(text) != std::string::npos;
               })) >= times;
    };
}

inline config::MurvoDriverConfig link_to(int port, std::string scheme = "ws", std::string host = "127.0.0.1") {
    config::MurvoDriverConfig c;
    c.enabled = true;
    c.connection = scheme + "://" + host + ":" + std::to_string(port);
    c.reconnect_interval_secs = 0;  // counts as 1 s
    return c;
}

}  // namespace zav::murvo::test_support
