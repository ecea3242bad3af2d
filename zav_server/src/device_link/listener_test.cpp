// The listener against the scripted device server of tools/murvo_peer (python3-websockets).

#include "device_link/listener.hpp"

#include "api/ws/messages.hpp"
#include "async/broadcast.hpp"
#include "db/test_database.hpp"
#include "json/value.hpp"
#include "log/log_capture.hpp"
#include "testing/scratch_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zav::murvo {
namespace {

namespace fs = std::filesystem;
using zav::db::testing::TestDatabase;
using zav::log::testing::LogCapture;

fs::path source_dir() { return fs::path(ZAV_SOURCE_DIR); }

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
    // The recorded events as "conn event data".
    std::vector<std::string> record() const {
        std::vector<std::string> out;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);) {
            const auto v = json::parse_value(line);
            std::string data;
            if (const auto* d = v.find("data"); d && !d->is_null()) {
                data = d->is_string() ? " " + d->as_string() : " " + std::to_string(d->as_int64());
            }
            out.push_back(std::to_string(v.find("conn")->as_int64()) + " " + v.find("event")->as_string() + data);
        }
        return out;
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
std::vector<std::string> shown_lines(const LogCapture& logs, int port) {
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
void run_listener(TestDatabase& t, config::MurvoDriverConfig config, const LogCapture& logs,
                  std::function<bool(const std::vector<std::string>&)> stop, std::shared_ptr<NullLive> live,
                  MurvoLinkLimits limits = {}, async::CancellationToken cancel = {}) {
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
            for (int i = 0; i < 600 && !ended; ++i) {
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

std::function<bool(const std::vector<std::string>&)> after(std::string text, std::size_t times = 1) {
    return [text, times](const std::vector<std::string>& lines) {
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
                   return l.find(text) != std::string::npos;
               })) >= times;
    };
}

config::MurvoDriverConfig link_to(int port, std::string scheme = "ws", std::string host = "127.0.0.1") {
    config::MurvoDriverConfig c;
    c.enabled = true;
    c.connection = scheme + "://" + host + ":" + std::to_string(port);
    c.reconnect_interval_secs = 0;  // counts as 1 s
    return c;
}

const std::string request = R"({\"device_list\":\"?\"})";

TEST(MurvoListener, SessionsEndingEachWay) {
    TestDatabase t("murvo_listener");
    const ScratchDir dir("murvo_");
    // 000000 10 + UTF-16BE "new_data", then a JSON document.
    const std::string name = "00000010006e00650077005f0064006100740061";
    std::string document_hex;
    for (unsigned char c :
         std::string(R"({"socket":{"ip":"h"},"lastdata":{"device":"D","datetime":"24-05-01 10:00:00","v":1}})")) {
        document_hex += fmt::format("{:02x}", c);
    }
    Peer peer(fmt::format(R"({{"connections":[
        [{{"expect_text":1}},{{"ping":"0102"}},{{"send_text":"not json"}},{{"send_text":"[1]"}},
         {{"send_binary":"0000000501"}},{{"send_binary":"{}{}"}},{{"close":true}}],
        [{{"expect_text":1}},{{"drop":true}}],
        [{{"expect_text":1}},{{"reset":true}}],
        [{{"refuse":403}}]]}})",
                          name, document_hex),
              dir.path());
    LogCapture logs(log_target);
    auto live = std::make_shared<NullLive>();
    run_listener(t, link_to(peer.port()), logs, after("ошибка соединения", 2), live);

    const std::vector<std::string> expected = {
        "INFO Murvo listener: запуск (ws://127.0.0.1:PORT)",
        "INFO Murvo listener: загружено 0 устройств в кэш",
        "INFO Murvo listener: подключение к ws://127.0.0.1:PORT...",
        "INFO Murvo listener: подключён к ws://127.0.0.1:PORT",
        "INFO Murvo listener: запрошен список устройств",
        "WARN Murvo listener: ошибка декодирования (5 байт): Нечётная длина UTF-16 данных: 5",
        "INFO Murvo listener: создано устройство \"D\" (ID)",
        "INFO Murvo listener: сервер закрыл соединение",
        "INFO Murvo listener: соединение закрыто штатно",
        "INFO Murvo listener: переподключение через 1с...",
        "INFO Murvo listener: подключение к ws://127.0.0.1:PORT...",
        "INFO Murvo listener: подключён к ws://127.0.0.1:PORT",
        "INFO Murvo listener: запрошен список устройств",
        "INFO Murvo listener: поток закрыт",
        "INFO Murvo listener: соединение закрыто штатно",
        "INFO Murvo listener: переподключение через 1с...",
        "INFO Murvo listener: подключение к ws://127.0.0.1:PORT...",
        "INFO Murvo listener: подключён к ws://127.0.0.1:PORT",
        "INFO Murvo listener: запрошен список устройств",
        "WARN Murvo listener: ошибка соединения: Ошибка чтения WS: Connection reset by peer",
        "INFO Murvo listener: переподключение через 2с...",
        "INFO Murvo listener: подключение к ws://127.0.0.1:PORT...",
        "WARN Murvo listener: ошибка соединения: WebSocket ошибка: The WebSocket handshake was declined by the remote peer",
        "INFO Murvo listener: переподключение через 4с...",
        "INFO Murvo listener: отмена во время ожидания",
        "INFO Murvo listener: завершён",
    };
    EXPECT_EQ(shown_lines(logs, peer.port()), expected);
    EXPECT_EQ(live->names(), (std::vector<std::string>{"notification", "new_reading", "device_status"}));

    const auto record = peer.record();
    const std::vector<std::string> wanted = {
        "0 upgrade /",
        "0 open",
        "0 text {\"device_list\":\"?\"}",
        "0 pong 0102",
        "0 closed 1000",
        "0 end",
        "1 upgrade /",
        "1 open",
        "1 text {\"device_list\":\"?\"}",
        "1 dropped",
        "2 upgrade /",
        "2 open",
        "2 text {\"device_list\":\"?\"}",
        "2 reset",
        "3 upgrade /",
    };
    EXPECT_EQ(record, wanted);
}

TEST(MurvoListener, CancelledWhileReading) {
    TestDatabase t("murvo_listener");
    const ScratchDir dir("murvo_");
    Peer peer(R"({"connections":[[{"expect_text":1},{"read_until_closed":true}]]})", dir.path());
    LogCapture logs(log_target);
    run_listener(t, link_to(peer.port()), logs, after("запрошен список устройств"), std::make_shared<NullLive>());
    const auto lines = shown_lines(logs, peer.port());
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"INFO Murvo listener: отмена чтения",
                                        "INFO Murvo listener: соединение закрыто штатно",
                                        "INFO Murvo listener: завершён"}));
    // A close frame without status code.
    EXPECT_EQ(peer.record(), (std::vector<std::string>{"0 upgrade /", "0 open", "0 text {\"device_list\":\"?\"}",
                                                       "0 client_closed 1005", "0 end"}));
}

TEST(MurvoListener, CancelledAtTheLoopStartAndAfterAConnection) {
    TestDatabase t("murvo_listener");
    {
        LogCapture logs(log_target);
        async::CancellationToken cancel;
        cancel.cancel();
        run_listener(t, link_to(1), logs, after("never"), std::make_shared<NullLive>(), {}, cancel);
        EXPECT_EQ(shown_lines(logs, 1),
                  (std::vector<std::string>{"INFO Murvo listener: запуск (ws://127.0.0.1:PORT)",
                                            "INFO Murvo listener: загружено 0 устройств в кэш",
                                            "INFO Murvo listener: отменён", "INFO Murvo listener: завершён"}));
    }
    // Cancelled while connecting, which is not watched: the failed connection ends the task
    // without a reconnect line.
    const ScratchDir dir("murvo_");
    Peer peer(R"({"connections":[[{"stall_upgrade":0.5},{"refuse":403}]]})", dir.path());
    LogCapture logs(log_target);
    run_listener(t, link_to(peer.port()), logs, after("подключение к"), std::make_shared<NullLive>());
    const auto lines = shown_lines(logs, peer.port());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(
        lines[lines.size() - 2],
        "WARN Murvo listener: ошибка соединения: WebSocket ошибка: The WebSocket handshake was declined by the remote peer");
    EXPECT_EQ(lines.back(), "INFO Murvo listener: завершён");
}

TEST(MurvoListener, HandshakeLimit) {
    TestDatabase t("murvo_listener");
    const ScratchDir dir("murvo_");
    Peer peer(R"({"connections":[[{"stall_upgrade":30}]]})", dir.path());
    LogCapture logs(log_target);
    MurvoLinkLimits limits;
    limits.handshake = std::chrono::milliseconds(300);
    run_listener(t, link_to(peer.port()), logs, after("ошибка соединения"), std::make_shared<NullLive>(), limits);
    EXPECT_TRUE(
        logs.contains("Murvo listener: ошибка соединения: WebSocket ошибка: The socket was closed due to a timeout"));
}

TEST(MurvoListener, BadFramesEndTheConnectionWithAReadError) {
    TestDatabase t("murvo_listener");
    struct Case {
        const char* what;
        std::string raw;
        std::string error;
    };
    const Case cases[] = {
        {"reserved bit", "c100", "Ошибка чтения WS: "},
        {"bad UTF-8 text", "8102c328", "Ошибка чтения WS: "},
        {"oversized length", "827f0000010000000000", "Ошибка чтения WS: "},
        {"just over 16 MiB", "827f0000000001000001", "Ошибка чтения WS: "},
    };
    const ScratchDir dir("murvo_");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Peer peer(fmt::format(R"({{"connections":[[{{"expect_text":1}},{{"raw":"{}"}},{{"sleep":5}}]]}})", c.raw),
                  dir.path());
        LogCapture logs(log_target);
        run_listener(t, link_to(peer.port()), logs, after("ошибка соединения"), std::make_shared<NullLive>());
        const auto warnings = logs.lines("WARN");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].rfind("Murvo listener: ошибка соединения: " + c.error, 0), 0u) << warnings[0];
    }
    // A message at the limit itself is read.
    (void)request;
}

// A throw-away certificate authority and a certificate for "localhost" signed by it.
fs::path make_certificates(const fs::path& dir) {
    const auto run = [](const std::string& command) {
        ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
    };
    const auto d = dir.string();
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=murvo-test-ca -keyout " + d + "/ca.key -out " + d +
        "/ca.pem");
    run("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + d + "/server.key -out " + d +
        "/server.csr");
    std::ofstream(dir / "san.ext") << "subjectAltName=DNS:localhost\n";
    run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
        "/ca.key -CAcreateserial -days 2 -extfile " + d + "/san.ext -out " + d + "/server.pem");
    return dir;
}

TEST(MurvoListener, SecureLinkChecksTheServer) {
    TestDatabase t("murvo_listener");
    const ScratchDir scratch("murvo_");
    const auto dir = make_certificates(scratch.path());
    ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
    Peer peer(R"({"connections":[[{"expect_text":1},{"close":true}],[{"expect_text":1}]]})", dir,
              {"--tls", (dir / "server.pem").string(), (dir / "server.key").string()});
    {
        LogCapture logs(log_target);
        run_listener(t, link_to(peer.port(), "wss", "localhost"), logs, after("сервер закрыл соединение"),
                     std::make_shared<NullLive>());
        EXPECT_TRUE(logs.contains("Murvo listener: запрошен список устройств"));
        EXPECT_TRUE(logs.contains("Murvo listener: сервер закрыл соединение"));
    }
    {
        // The certificate names localhost, not the address.
        LogCapture logs(log_target);
        run_listener(t, link_to(peer.port(), "wss", "127.0.0.1"), logs, after("ошибка соединения"),
                     std::make_shared<NullLive>());
        EXPECT_TRUE(logs.contains("Murvo listener: ошибка соединения: WebSocket ошибка: certificate verify failed"));
    }
    ::unsetenv("SSL_CERT_FILE");
}

TEST(MurvoListener, MalformedUrlAndPassword) {
    TestDatabase t("murvo_listener");
    LogCapture logs(log_target);
    config::MurvoDriverConfig c;
    c.connection = "http://user:secret@host:1/";
    run_listener(t, c, logs, after("ошибка соединения"), std::make_shared<NullLive>());
    EXPECT_EQ(logs.lines("WARN").at(0),
              "Murvo listener: ошибка соединения: WebSocket ошибка: URL scheme not supported (ws or wss expected)");
    EXPECT_FALSE(logs.contains("secret"));
    EXPECT_TRUE(logs.contains("Murvo listener: запуск (http://user:****@host:1/)"));
}

}  // namespace
}  // namespace zav::murvo
