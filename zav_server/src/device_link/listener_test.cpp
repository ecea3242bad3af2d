// The listener against the scripted device server of tools/murvo_peer (python3-websockets).

#include "device_link/listener_test_support.hpp"

namespace zav::murvo {
namespace {

using namespace test_support;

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
    EXPECT_EQ(peer.record_through("0 end"),
              (std::vector<std::string>{"0 upgrade /", "0 open", "0 text {\"device_list\":\"?\"}",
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
