// The live channel's keep-alive pings (with a one-second idle time) and other clients: the npm
// package ws and headless Chromium.

#include "api/ws/live_channel_fixture.hpp"
#include "testing/scratch_dir.hpp"

namespace zav::api {
namespace {

// A raw socket's side of the live channel's opening handshake (the server's port and a token as
// its arguments): prints the answer's status line.
constexpr std::string_view raw_handshake = R"(
import base64, os, socket, struct, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
key = base64.b64encode(os.urandom(16)).decode()
s.sendall(("GET /ws?token=%s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (sys.argv[2], key)).encode())
head = b""
while not head.endswith(b"\r\n\r\n"):
    head += s.recv(1)
print(head.split(b"\r\n")[0].decode(), flush=True)
)";

// Then reads to the end of the stream and prints the opcode of every frame it was sent (a close
// with its code and reason) and how the stream ended.
constexpr std::string_view raw_frames_to_end = R"(
data = b""
try:
    while chunk := s.recv(65536):
        data += chunk
    end = "EOF"
except ConnectionResetError:
    end = "RESET"
frames = []
while len(data) >= 2:
    length = data[1] & 0x7F
    if data[0] & 0x0F == 8:
        frames.append("8 %d %s" % (struct.unpack(">H", data[2:4])[0], data[4:2 + length].decode()))
    else:
        frames.append(str(data[0] & 0x0F))
    data = data[2 + length:]
print(" ".join(frames + [end]), flush=True)
)";

// The live channel with a one-second idle time instead of a minute.
class KeepAlive : public LiveChannel {
protected:
    static constexpr std::chrono::seconds idle{1};
    KeepAlive() : LiveChannel(WsTimeouts{idle}) {}
};

TEST_F(KeepAlive, APeerThatAnswersNothingIsDropped) {
    log::testing::LogCapture capture("zav_server::api::ws");
    // A raw socket that completes the handshake, then neither reads nor answers until told;
    // then it reports the opcode of every frame it had been sent, and how the stream ended.
    Child peer({"/usr/bin/python3", "-c",
                std::string(raw_handshake) + "sys.stdin.readline()\n" + std::string(raw_frames_to_end),
                std::to_string(server.port()), admin});
    ASSERT_EQ(peer.read_line(), "HTTP/1.1 101 Switching Protocols");
    const auto opened = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for_connections(1));
    wait_for_connections_to_end();
    // Pinged after one idle time, dropped when the next one passed without an answer.
    EXPECT_GT(std::chrono::steady_clock::now() - opened, idle) << "dropped before its ping could be answered";
    EXPECT_EQ(capture.lines("INFO"),
              (std::vector<std::string>{"Новое WebSocket-подключение", "WebSocket-подключение закрыто"}));
    peer.write_line("read");
    EXPECT_EQ(peer.read_line(), "9 EOF") << "one ping, then the end of the stream";
}

TEST_F(KeepAlive, ASilentClientWhoseLibraryAnswersPingsStays) {
    // The client sends no pings of its own (ws_client.py turns them off) and no frames: only
    // its library's pongs keep the connection, for three times as long as a silent peer lasts.
    PyWs c;
    ASSERT_EQ(c.open(server.port(), admin), "OPEN");
    EXPECT_EQ(c.next(std::chrono::duration<double>(6 * idle).count()), "TIMEOUT");
    EXPECT_EQ(api.state().events.receiver_count(), 1u);
    notify("ещё на связи");
    EXPECT_EQ(c.next(), notification_json("ещё на связи"));
}

// ---- a message's deadline ----

// The live channel with a one-second deadline for a message instead of 76 s.
class MessageDeadline : public LiveChannel {
protected:
    static constexpr std::chrono::seconds most{1};
    MessageDeadline() : LiveChannel(WsTimeouts{ws_idle_timeout, most}) {}
};

TEST_F(MessageDeadline, AMessageNotWholeInTimeClosesTheConnection) {
    log::testing::LogCapture capture("zav_server::api::ws");
    // A raw socket that completes the handshake, sends 10 KiB of a text frame of 60,000 bytes
    // (past one piece: the message takes its room) and nothing more, then reports the frames
    // it is sent.
    Child peer({"/usr/bin/python3", "-c", std::string(raw_handshake) + R"(
mask = os.urandom(4)
part = bytes(b ^ mask[i % 4] for i, b in enumerate(b"x" * 10240))
s.sendall(bytes([0x81, 0x80 | 126]) + struct.pack(">H", 60000) + mask + part)
)" + std::string(raw_frames_to_end),
                std::to_string(server.port()), admin});
    ASSERT_EQ(peer.read_line(), "HTTP/1.1 101 Switching Protocols");
    const auto opened = std::chrono::steady_clock::now();
    const auto ended = peer.read_line();
    EXPECT_TRUE(ended == "8 1008 message timeout EOF" || ended == "8 1008 message timeout RESET") << ended;
    EXPECT_GT(std::chrono::steady_clock::now() - opened, most);
    wait_for_connections_to_end();
    EXPECT_EQ(capture.lines("WARN"),
              std::vector<std::string>{"WebSocket-подключение закрыто: сообщение не пришло целиком за 1 с"});
}

// ---- other clients ----

TEST_F(LiveChannel, NodeWsClientIsServed) {
    const auto node_ws = source_dir() + "/tools/ws_node";
    if (!std::filesystem::exists(node_ws + "/node_modules/ws"))
        GTEST_SKIP() << "npm ws is not installed (scripts/setup --tests)";
    Child node({"/usr/bin/node", node_ws + "/ws_once.js",
                "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws?token=" + admin,
                R"({"data":null,"type":"get_scheduler_status"})"});
    EXPECT_EQ(node.read_line(), "STATUS 101");
    EXPECT_EQ(node.read_line(),
              R"(MSG {"type":"scheduler_status","data":{"state":"stopped","active_rules":0,"running_polls":0}})");
}

TEST_F(LiveChannel, HeadlessBrowserIsServed) {
    if (!std::filesystem::exists("/usr/bin/chromium"))
        GTEST_SKIP() << "chromium is not installed (scripts/setup --tests)";
    const shell::ScratchDir scratch("zav_ws_browser_");
    const auto& dir = scratch.path();
    const auto page = dir / "page.html";
    std::ofstream(page) << R"(<!doctype html><html><body><pre id="out">waiting</pre><script>
const ws = new WebSocket("ws://127.0.0.1:)"
                        << server.port() << "/ws?token=" << admin << R"(");
const report = (text) => { document.getElementById("out").textContent = text; fetch("/done"); };
ws.onopen = () => ws.send(JSON.stringify({type: "get_scheduler_status"}));
ws.onmessage = (e) => report(e.data);
ws.onerror = () => report("error");
</script><iframe src="/hold"></iframe></body></html>)";
    Child pages({"/usr/bin/python3", source_dir() + "/tools/ws_browser/page_server.py", "0", page.string()});
    const auto port = pages.read_line();
    const std::string command = "timeout 60 /usr/bin/chromium --headless --no-sandbox --disable-gpu --user-data-dir=" +
                                (dir / "profile").string() + " --dump-dom http://127.0.0.1:" + port + "/ 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string dom;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) dom.append(buffer, n);
    ::pclose(pipe);
    EXPECT_NE(
        dom.find(
            R"(<pre id="out">{"type":"scheduler_status","data":{"state":"stopped","active_rules":0,"running_polls":0}}</pre>)"),
        std::string::npos)
        << dom;
}

}  // namespace
}  // namespace zav::api
