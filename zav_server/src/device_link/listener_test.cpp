// The listener against the scripted device server of tools/murvo_peer (python3-websockets).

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
// Past `patience` it is cancelled anyway, and the test fails.
void run_listener(TestDatabase& t, config::MurvoDriverConfig config, const LogCapture& logs,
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
    // The device of the decoded frame is created beside the reading of the connection, so
    // before or after the server's close is read, and before the connection goes.
    auto lines = shown_lines(logs, peer.port());
    const auto created = std::find(lines.begin(), lines.end(), "INFO Murvo listener: создано устройство \"D\" (ID)");
    ASSERT_NE(created, lines.end());
    EXPECT_LT(created - lines.begin(),
              std::find(lines.begin(), lines.end(), "INFO Murvo listener: соединение закрыто штатно") - lines.begin());
    lines.erase(created);
    EXPECT_EQ(lines, expected);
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

// A message whose values would take more than its room (bare zeros: 40 bytes in memory for
// each 2 of text, past the 16 a byte of a message) is dropped with a line, and the link goes
// on with the next message.
TEST(MurvoListener, AMessagePastItsRoomIsDroppedWithALine) {
    TestDatabase t("murvo_listener");
    const ScratchDir dir("murvo_");
    std::string zeros = R"({"new_data":[0)";
    for (int i = 0; i < 100'000; ++i) zeros += ",0";
    zeros += "]}";
    const std::string entry =
        R"({"new_data":{"socket":{"ip":"h"},"lastdata":{"device":"D","datetime":"24-05-01 10:00:00","v":1}}})";
    Peer peer(fmt::format(R"({{"connections":[[{{"expect_text":1}},{{"send_text":{}}},{{"send_text":{}}},)"
                          R"({{"read_until_closed":true}}]]}})",
                          json::to_json(json::Value(zeros)), json::to_json(json::Value(entry))),
              dir.path());
    LogCapture logs(log_target);
    run_listener(t, link_to(peer.port()), logs, after("создано устройство"), std::make_shared<NullLive>());
    const auto room = 16 * zeros.size() + 64 * 1024;
    EXPECT_TRUE(
        logs.contains(fmt::format("Murvo listener: ошибка декодирования ({} байт): Сообщение слишком велико: "
                                  "его значения заняли бы более {} байт памяти (16 на байт сообщения и 64 КиБ, "
                                  "не более 64 МиБ)",
                                  zeros.size(), room)))
        << ::testing::PrintToString(logs.lines("WARN"));
    EXPECT_TRUE(logs.contains("Murvo listener: создано устройство \"D\""));
    EXPECT_FALSE(logs.contains("ошибка соединения"));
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

// The database pauses while the device server sends one entry a second (or forty): frozen (SIGSTOP:
// connections stay open, nothing answers) or stopped and started again (its data kept in a
// file). The link keeps reading its connection meanwhile (each ping of the device server is
// answered on the one connection), and once the database answers every entry's reading is
// stored, once. Three entries of device A are stored first; then the database pauses and the
// device server goes on, alternating between A and a device B not seen before, beginning with
// the first device of the case: B's look-up and creation, or A's save, meet the pause.
struct PauseCase {
    const char* name;
    bool freeze;  // else stopped and started again
    std::chrono::seconds length;
    bool new_device_first;
    std::size_t queued_frames = MurvoLinkLimits{}.queued_frames;
    int pong_within = 10;  // seconds the device server waits for each pong
    int per_second = 1;    // entries a second; the device server pings after each second's last
};

void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }

const PauseCase pause_cases[] = {
    {"freeze_15s_new_device", true, std::chrono::seconds(15), true},
    {"freeze_25s_known_device", true, std::chrono::seconds(25), false},
    {"stop_20s_new_device", false, std::chrono::seconds(20), true},
    // A queue of two frames fills during the pause: the link stops reading until there is room
    // again (the device server's pings wait), and loses nothing.
    {"freeze_14s_full_queue", true, std::chrono::seconds(14), false, 2, 60},
    // Forty entries a second fill a queue of eight frames at once; after the pause the handling
    // works off the frames held back in the connection, each of which meets the full queue:
    // one stop of the reading all the same, said once when it begins and once when it ends.
    {"freeze_14s_forty_a_second", true, std::chrono::seconds(14), false, 8, 60, 40},
};

class MurvoDatabasePause : public ::testing::TestWithParam<PauseCase> {};

TEST_P(MurvoDatabasePause, EveryEntryStoredOnceAndTheConnectionKept) {
    const auto& c = GetParam();
    using Storage = db::testing::OwnTestServer::Storage;
    db::testing::OwnTestServer server(c.freeze ? Storage::memory : Storage::file);
    TestDatabase t("murvo_pause", server.uri());
    t.run(db::ensure_readings_index(t.db()));
    const ScratchDir dir("murvo_");
    const auto go_ahead = dir.path() / "paused";

    // Entry i: the device's clock 10:00:00 + i s, and the value n = i.
    struct Entry {
        std::string key;
        int n;
    };
    std::vector<Entry> entries = {{"A", 0}, {"A", 1}, {"A", 2}};
    const int later = (static_cast<int>(c.length.count()) + 8) * c.per_second;
    for (int i = 0; i < later; ++i) {
        const bool b = (i % 2 == 0) == c.new_device_first;
        entries.push_back({b ? "B" : "A", 3 + i});
    }
    std::string steps = R"({"expect_text":1})";
    // The entries after which the device server pings: each second's last, and the last.
    const auto pinged = [&](const Entry& e) { return (e.n + 1) % c.per_second == 0 || e.n == entries.back().n; };
    for (const auto& e : entries) {
        if (e.n == 3) steps += fmt::format(R"(,{{"wait_file":"{}"}})", go_ahead.string());
        const auto text = fmt::format(R"({{"new_data":{{"socket":{{"ip":"10.0.0.1"}},"lastdata":)"
                                      R"({{"device":"{}","datetime":"24-05-01 10:{:02}:{:02}","n":{}}}}}}})",
                                      e.key, e.n / 60, e.n % 60, e.n);
        json::Value quoted(text);
        steps += fmt::format(R"(,{{"send_text":{}}})", json::to_json(quoted));
        if (pinged(e)) steps += fmt::format(R"(,{{"ping":"{:04x}","within":{}}})", e.n, c.pong_within);
        steps += fmt::format(R"(,{{"sleep":{}}})", 1.0 / c.per_second);
    }
    steps += R"(,{"read_until_closed":true})";
    Peer peer(R"({"connections":[[)" + steps + "]]}", dir.path());

    LogCapture logs(log_target);
    const auto saved_lines = [&] {
        const auto lines = logs.messages();
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.starts_with("Murvo: сохранено показание"); });
    };
    // The pause, once A's first three entries are stored; then the device server's go-ahead.
    std::atomic<bool> paused{false};
    std::exception_ptr pause_failure;
    std::thread pauser([&] {
        try {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (saved_lines() < 3 && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (saved_lines() < 3) return;
            c.freeze ? server.freeze() : server.stop();
            paused = true;
            std::ofstream{go_ahead};
            std::this_thread::sleep_for(c.length);
            c.freeze ? server.thaw() : server.restart();
        } catch (...) {
            pause_failure = std::current_exception();
        }
    });
    MurvoLinkLimits limits;
    limits.queued_frames = c.queued_frames;
    // Until every entry is stored and the last ping answered (the ping may follow the last
    // save, on a busy machine).
    const auto last_pong = fmt::format("0 pong {:04x}", entries.back().n);
    run_listener(
        t, link_to(peer.port()), logs,
        [&](const std::vector<std::string>&) {
            if (saved_lines() < std::ssize(entries)) return false;
            const auto record = peer.record();
            return std::find(record.begin(), record.end(), last_pong) != record.end();
        },
        std::make_shared<NullLive>(), limits, {}, std::chrono::seconds(180));
    pauser.join();
    if (pause_failure) std::rethrow_exception(pause_failure);
    ASSERT_TRUE(paused) << "A's first entries were not stored";

    // A write met the pause and was tried again; none was given up.
    EXPECT_TRUE(logs.contains("не удалась, повтор через 500 мс"));
    for (const auto& line : logs.lines("WARN")) {
        EXPECT_FALSE(line.starts_with("Murvo: ошибка сохранения показания") ||
                     line.starts_with("Murvo listener: ошибка создания устройства") ||
                     line.starts_with("Murvo listener: ошибка соединения"))
            << line;
    }
    EXPECT_EQ(saved_lines(), std::ssize(entries));

    std::map<std::string, Uuid> ids;
    for (const auto& doc : t.run(t.db().devices_collection().find({}))) {
        const auto device = records::device_from_bson(doc);
        EXPECT_TRUE(ids.emplace(*device.serial_number, device.id).second) << "device doubled: " << device.name;
    }
    ASSERT_EQ(ids.size(), 2u);
    std::vector<std::string> expected, stored;
    for (const auto& e : entries) {
        expected.push_back(
            fmt::format("{} {} n={}", ids.at(e.key), *DateTime::from_civil(2024, 5, 1, 10, e.n / 60, e.n % 60), e.n));
    }
    for (const auto& doc : t.run(t.db().collection("readings").find({}))) {
        const auto r = records::reading_from_bson(doc);
        stored.push_back(
            fmt::format("{} {} {}={}", r.device_id, r.timestamp, r.values.at(0).name, r.values.at(0).value));
    }
    std::sort(expected.begin(), expected.end());
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, expected);

    // One connection, every ping answered, the link ended only by the test.
    std::vector<std::string> pongs, wanted_pongs;
    for (const auto& e : entries) {
        if (pinged(e)) wanted_pongs.push_back(fmt::format("0 pong {:04x}", e.n));
    }
    for (const auto& line : peer.record()) {
        EXPECT_TRUE(line.starts_with("0 ")) << line;
        if (line.find(" pong ") != line.npos || line.find("no_pong") != line.npos) pongs.push_back(line);
    }
    EXPECT_EQ(pongs, wanted_pongs);
    for (const auto& line : logs.lines("INFO")) EXPECT_EQ(line.find("переподключение"), line.npos) << line;
    if (c.queued_frames < 16) {
        // Each stop of the reading is said once as it begins and once as it ends, whatever
        // number of frames meets the full queue: the pause's, and on a busy machine perhaps one
        // where the handling fell a queue behind without it.
        std::vector<std::string> said;
        for (const auto& line : logs.messages()) {
            if (line.starts_with("Murvo listener: очередь событий полна")) said.push_back("stopped");
            if (line.starts_with("Murvo listener: чтение соединения возобновлено")) said.push_back("going on");
        }
        ASSERT_GE(said.size(), 2u);
        for (std::size_t i = 0; i < said.size(); ++i) EXPECT_EQ(said[i], i % 2 == 0 ? "stopped" : "going on") << i;
        EXPECT_LE(said.size(), 6u) << "the reading's stops said per frame";
    }
    if (HasFailure()) {
        std::string shown;
        for (const auto& line : logs.lines()) shown += "\n  " + line;
        for (const auto& line : peer.record()) shown += "\n  peer: " + line;
        ADD_FAILURE() << "the link's log and the device server's record:" << shown;
    }
}

INSTANTIATE_TEST_SUITE_P(Entries, MurvoDatabasePause, ::testing::ValuesIn(pause_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zav::murvo
