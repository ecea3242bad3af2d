// The device-server listener: the WebSocket client connection, its read loop and the
// reconnect loop around it.

#include "device_link/listener.hpp"

#include "async/channel.hpp"
#include "async/companion.hpp"
#include "async/notify.hpp"
#include "db/database.hpp"
#include "log/log.hpp"
#include "protocol/qt_codec/error.hpp"
#include "protocol/qt_codec/frame.hpp"
#include "system/descriptors.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <charconv>
#include <exception>
#include <vector>

namespace zav::murvo {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace boost::asio::experimental::awaitable_operators;
using tcp = net::ip::tcp;

auto& log = zav::log::target(log_target);

// The largest message read: a bigger one ends the connection with a read error.
constexpr std::size_t max_message_bytes = 16 * 1024 * 1024;
// A vanished peer is noticed by TCP keep-alive after about idle + count × interval.
constexpr int keepalive_idle_secs = 30;
constexpr int keepalive_interval_secs = 10;
constexpr int keepalive_count = 3;

// The device-list request: {"device_list":"?"}.
constexpr std::string_view device_list_request = R"({"device_list":"?"})";

struct Url {
    bool tls = false;
    std::string host;  // without brackets
    std::string port;
    std::string host_header;
    std::string target;
};

// "ws://host[:port][/path]" or "wss://...", user information ignored.
Url parse_url(std::string_view text) {
    Url url;
    std::string_view rest;
    if (text.starts_with("ws://")) {
        rest = text.substr(5);
    } else if (text.starts_with("wss://")) {
        url.tls = true;
        rest = text.substr(6);
    } else {
        throw zav::Error("URL scheme not supported (ws or wss expected)");
    }
    const auto path_start = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, path_start);
    url.target = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
    if (const auto at = url.target.find('#'); at != std::string::npos) url.target.erase(at);
    if (url.target.empty() || url.target[0] == '?') url.target.insert(0, "/");
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    url.host_header = std::string(authority);
    std::string_view port;
    if (authority.starts_with("[")) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) throw zav::Error("invalid IPv6 host in URL");
        url.host = std::string(authority.substr(1, close - 1));
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') throw zav::Error("invalid host in URL");
            port = after.substr(1);
        }
    } else {
        const auto colon = authority.rfind(':');
        url.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (url.host.empty()) throw zav::Error("empty host in URL");
    if (port.empty()) {
        url.port = url.tls ? "443" : "80";
    } else {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || end != port.data() + port.size() || value > 65535)
            throw zav::Error("invalid port in URL");
        url.port = std::to_string(value);
    }
    return url;
}

void set_keepalive(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::socket::keep_alive(true), ignored);
    const int fd = socket.native_handle();
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepalive_idle_secs, sizeof keepalive_idle_secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepalive_interval_secs, sizeof keepalive_interval_secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepalive_count, sizeof keepalive_count);
}

template <class Ws>
class WsWriter final : public MurvoWriter {
public:
    explicit WsWriter(Ws& ws) : ws_(ws) {}
    net::awaitable<void> send_text(std::string text) override {
        ws_.text(true);
        co_await ws_.async_write(net::buffer(text), net::use_awaitable);
    }

private:
    Ws& ws_;
};

// Resolves and connects the lowest layer, within the deadline already set on it.
net::awaitable<void> connect_tcp(beast::tcp_stream& stream, const Url& url, std::chrono::milliseconds limit) {
    auto executor = co_await net::this_coro::executor;
    tcp::resolver resolver(executor);
    net::steady_timer deadline(executor, limit);
    auto race =
        resolver.async_resolve(url.host, url.port, net::use_awaitable) || deadline.async_wait(net::use_awaitable);
    auto resolved = co_await std::move(race);
    if (resolved.index() == 1) throw boost::system::system_error(beast::error::timeout);
    co_await stream.async_connect(std::get<0>(resolved), net::use_awaitable);
    set_keepalive(stream.socket());
}

// A frame received and decoded, waiting for the event handling.
struct ReceivedFrame {
    std::vector<protocol::MurvoEvent> events;
    DateTime at;            // when it was received
    std::size_t bytes = 0;  // what its events may hold: protocol::message_value_room of its length
};

// The frames between the reading of the connection and the event handling. Reading and
// handling run on the link's strand; the reader waits for room here, which keeps the queue
// within the limits.
struct FrameQueue {
    async::Sender<ReceivedFrame> sender;  // a channel of limits.queued_frames
    const MurvoLinkLimits& limits;
    std::size_t frames = 0;  // queued
    std::size_t bytes = 0;   // of the frames queued
    async::Notify taken{};   // the handling took a frame
    // The reading stopped for a full queue: from the first frame that meets it full until
    // the handling has taken the queue down to half its limits. While the handling works off
    // a backlog, every frame the reader gets meets a full queue again; that is one stop, said
    // once when it begins and once when it ends.
    bool reading_stopped = false;

    bool at_most_half_full() const noexcept {
        return 2 * frames <= limits.queued_frames && 2 * bytes <= limits.queued_bytes;
    }
};

// Queues `frame` behind the others. While the queue is full, the connection is not read:
// the device server's further frames wait in the connection, as behind a slow handling,
// and none is dropped.
net::awaitable<void> queue_frame(FrameQueue& queue, ReceivedFrame frame) {
    for (;;) {
        if (queue.bytes == 0 || queue.bytes + frame.bytes <= queue.limits.queued_bytes) {
            const auto bytes = frame.bytes;
            queue.bytes += bytes;
            ++queue.frames;
            const auto sent = queue.sender.try_send(frame);
            if (sent == async::Sender<ReceivedFrame>::TrySend::sent) co_return;
            queue.bytes -= bytes;
            --queue.frames;
            if (sent == async::Sender<ReceivedFrame>::TrySend::closed) {
                // Only when the handling ended abnormally (already logged).
                log.error("Murvo listener: сообщение ({} байт) не обработано: обработка событий остановлена", bytes);
                co_return;
            }
        }
        if (!queue.reading_stopped) {
            queue.reading_stopped = true;
            log.warn(
                "Murvo listener: очередь событий полна (ждут обработки {} байт; предел {} сообщений, {} байт): "
                "чтение соединения приостановлено",
                queue.bytes, queue.limits.queued_frames, queue.limits.queued_bytes);
        }
        auto wait = queue.taken.notified();
        co_await std::move(wait);
    }
}

// The event handling: the queued frames in order, each event to its end before the next;
// true (a value for Companion alone) once the queue is closed and empty.
net::awaitable<bool> handle_frames(async::Receiver<ReceivedFrame> frames, FrameQueue& queue, MurvoContext& context) {
    for (;;) {
        auto next = frames.recv();
        auto frame = co_await std::move(next);
        if (!frame) co_return true;
        queue.bytes -= frame->bytes;
        --queue.frames;
        if (queue.reading_stopped && queue.at_most_half_full()) {
            queue.reading_stopped = false;
            log.info("Murvo listener: чтение соединения возобновлено");
        }
        queue.taken.notify();
        context.cache.refused_lines().flush();
        for (auto& event : frame->events) {
            std::optional<std::string> failure;
            try {
                auto handle = handle_murvo_event(std::move(event), context, frame->at);
                co_await std::move(handle);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            if (failure) log.warn("Murvo listener: ошибка обработки события: {}", *failure);
        }
    }
}

// The one read of the connection in flight, started by start() and awaited by wait().
template <class Ws>
struct FrameRead {
    FrameRead(Ws& ws, const net::any_io_executor& executor) : ws(ws), signal(executor) {}
    void start() {
        done.reset();
        signal.expires_at(net::steady_timer::time_point::max());
        ws.async_read(buffer, [this](beast::error_code ec, std::size_t n) {
            done.emplace(ec, n);
            signal.cancel();
        });
    }
    net::awaitable<void> wait() {
        while (!done) co_await signal.async_wait(net::as_tuple(net::use_awaitable));
    }
    Ws& ws;
    beast::flat_buffer buffer;
    std::optional<std::pair<beast::error_code, std::size_t>> done;
    net::steady_timer signal;
};

struct ReadEnd {
    MurvoConnectionEnd end;
    bool cancelled = false;
};

// Reads frames and queues their events until the connection ends or `cancel` is cancelled.
template <class Ws>
net::awaitable<ReadEnd> read_frames(FrameRead<Ws>& read, FrameQueue& queue, const async::CancellationToken& cancel) {
    auto& ws = read.ws;
    for (;;) {
        // The read runs on its own; cancellation does not cut it off but starts the close
        // handshake, after which the read ends with the server's close reply.
        read.start();
        if (cancel.is_cancelled()) co_return ReadEnd{{}, true};
        auto race = read.wait() || cancel.cancelled();
        const auto first = co_await std::move(race);
        if (first.index() == 1) co_return ReadEnd{{}, true};

        const auto [ec, size] = *read.done;
        if (ec == websocket::error::closed) {
            log.info("Murvo listener: сервер закрыл соединение");
            co_return ReadEnd{};
        }
        if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) {
            log.info("Murvo listener: поток закрыт");
            co_return ReadEnd{};
        }
        if (ec) co_return ReadEnd{{"Ошибка чтения WS: " + ec.message()}};

        const auto data = read.buffer.cdata();
        const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
        ReceivedFrame frame{{}, DateTime::now(), protocol::message_value_room(bytes.size())};
        try {
            if (!ws.got_text()) {
                frame.events =
                    protocol::decode_frame({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
            } else if (auto decoded = protocol::decode_text_message(bytes)) {
                frame.events = std::move(*decoded);
            }
        } catch (const protocol::QtCodecError& e) {
            // A binary frame that does not decode, or a message of either kind past its room.
            log.warn("Murvo listener: ошибка декодирования ({} байт): {}", bytes.size(), e.what());
        }
        read.buffer.consume(read.buffer.size());
        if (frame.events.empty()) continue;
        auto queued = queue_frame(queue, std::move(frame));
        co_await std::move(queued);
    }
}

// Reads the connection and hands the events of its frames to the event handling, which
// runs beside the reading (see FrameQueue), until the connection ends. Every frame received
// is handled before this returns: on cancellation before the close frame is sent, so that
// a clock command of a queued frame still goes out.
template <class Ws>
net::awaitable<MurvoConnectionEnd> read_loop(Ws& ws, MurvoContext& context, const async::CancellationToken& cancel,
                                             const MurvoLinkLimits& limits) {
    auto executor = co_await net::this_coro::executor;
    auto [sender, receiver] = async::make_channel<ReceivedFrame>(limits.queued_frames);
    FrameQueue queue{std::move(sender), limits};
    async::Companion<bool> handling(executor, handle_frames(std::move(receiver), queue, context));
    FrameRead<Ws> read(ws, executor);

    ReadEnd end;
    std::exception_ptr failure;
    try {
        auto reading = read_frames(read, queue, cancel);
        end = co_await std::move(reading);
    } catch (...) {
        failure = std::current_exception();
    }
    if (end.cancelled) log.info("Murvo listener: отмена чтения");
    queue.sender = {};  // the handling takes what is queued, then ends
    auto handled = handling.join();
    co_await std::move(handled);
    if (failure) std::rethrow_exception(failure);
    if (!end.cancelled) co_return end.end;

    auto close = ws.async_close(websocket::close_reason{}, net::as_tuple(net::use_awaitable));
    co_await std::move(close);
    if (!read.done) {
        // The close handshake has its own time limit; past it the socket goes.
        net::steady_timer grace(executor, std::chrono::seconds(1));
        auto race = read.wait() || grace.async_wait(net::as_tuple(net::use_awaitable));
        co_await std::move(race);
        if (!read.done) {
            beast::error_code ignored;
            beast::get_lowest_layer(ws).socket().close(ignored);
            auto rest = read.wait();
            co_await std::move(rest);
        }
    }
    co_return MurvoConnectionEnd{};
}

// After the upgrade: the connection's own limits, the device-list request, the read loop.
template <class Ws>
net::awaitable<MurvoConnectionEnd> session(Ws& ws, const config::MurvoDriverConfig& config, const db::Database& db,
                                           live::EventSender& events, MurvoDeviceCache& cache,
                                           const async::CancellationToken& cancel, const MurvoLinkLimits& limits) {
    log.info("Murvo listener: подключён к {}", db::redact_uri(config.connection));
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = limits.close_reply;  // the closing handshake too
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.read_message_max(max_message_bytes);

    WsWriter<Ws> writer(ws);
    std::optional<std::string> failure;
    try {
        auto send = writer.send_text(std::string(device_list_request));
        co_await std::move(send);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) co_return MurvoConnectionEnd{"Ошибка отправки device_list: " + *failure};
    log.info("Murvo listener: запрошен список устройств");

    MurvoContext context{config, db, events, cache, writer};
    auto loop = read_loop(ws, context, cancel, limits);
    co_return co_await std::move(loop);
}

template <class Ws>
net::awaitable<void> upgrade(Ws& ws, const Url& url) {
    co_await ws.async_handshake(url.host_header, url.target, net::use_awaitable);
}

}  // namespace

net::awaitable<MurvoConnectionEnd> run_murvo_connection(const config::MurvoDriverConfig& config, const db::Database& db,
                                                        live::EventSender& events, MurvoDeviceCache& cache,
                                                        const async::CancellationToken& cancel,
                                                        const MurvoLinkLimits& limits) {
    auto executor = co_await net::this_coro::executor;
    // The link's socket, plain or TLS, among the descriptors of the server's own work: counted
    // before the connect opens it, given back after the stream below has closed it.
    const system::HeldDescriptor link_socket;
    std::optional<std::string> failure;
    try {
        const Url url = parse_url(config.connection);
        if (!url.tls) {
            websocket::stream<beast::tcp_stream> ws(executor);
            beast::get_lowest_layer(ws).expires_after(limits.handshake);
            auto connect = connect_tcp(beast::get_lowest_layer(ws), url, limits.handshake);
            co_await std::move(connect);
            auto up = upgrade(ws, url);
            co_await std::move(up);
            auto run = session(ws, config, db, events, cache, cancel, limits);
            co_return co_await std::move(run);
        }
        net::ssl::context tls(net::ssl::context::tls_client);
        tls.set_default_verify_paths();
        tls.set_verify_mode(net::ssl::verify_peer);
        websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(executor, tls);
        ws.next_layer().set_verify_callback(net::ssl::host_name_verification(url.host));
        boost::system::error_code not_ip;
        net::ip::make_address(url.host, not_ip);
        if (not_ip && !SSL_set_tlsext_host_name(ws.next_layer().native_handle(), url.host.c_str())) {
            throw zav::Error("cannot set the TLS server name");
        }
        beast::get_lowest_layer(ws).expires_after(limits.handshake);
        auto connect = connect_tcp(beast::get_lowest_layer(ws), url, limits.handshake);
        co_await std::move(connect);
        co_await ws.next_layer().async_handshake(net::ssl::stream_base::client, net::use_awaitable);
        auto up = upgrade(ws, url);
        co_await std::move(up);
        auto run = session(ws, config, db, events, cache, cancel, limits);
        co_return co_await std::move(run);
    } catch (const boost::system::system_error& e) {
        failure = e.code().message();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    co_return MurvoConnectionEnd{"WebSocket ошибка: " + *failure};
}

net::awaitable<void> run_murvo_listener(config::MurvoDriverConfig config, db::Database db, live::EventSender events,
                                        async::CancellationToken cancel, MurvoLinkLimits limits) {
    const std::string shown = db::redact_uri(config.connection);
    log.info("Murvo listener: запуск ({})", shown);
    auto load = load_murvo_device_cache(db);
    MurvoDeviceCache cache = co_await std::move(load);
    // A start value of 0 would retry a refusing server without pause: one second at least.
    const std::uint64_t start_delay = std::max<std::uint64_t>(config.reconnect_interval_secs, 1);
    std::uint64_t delay = start_delay;
    auto executor = co_await net::this_coro::executor;
    for (;;) {
        if (cancel.is_cancelled()) {
            log.info("Murvo listener: отменён");
            break;
        }
        log.info("Murvo listener: подключение к {}...", shown);
        MurvoConnectionEnd end;
        try {
            auto connection = run_murvo_connection(config, db, events, cache, cancel, limits);
            end = co_await std::move(connection);
        } catch (const std::exception& e) {
            end.error = e.what();
        }
        if (!end.error) {
            log.info("Murvo listener: соединение закрыто штатно");
            delay = start_delay;
        } else {
            log.warn("Murvo listener: ошибка соединения: {}", *end.error);
        }
        if (cancel.is_cancelled()) break;
        log.info("Murvo listener: переподключение через {}с...", delay);
        // A delay beyond what the timer can hold waits the longest it can.
        constexpr std::uint64_t longest =
            std::chrono::duration_cast<std::chrono::seconds>(net::steady_timer::duration::max()).count() / 2;
        net::steady_timer wait(executor, std::chrono::seconds(std::min(delay, longest)));
        auto race = wait.async_wait(net::as_tuple(net::use_awaitable)) || cancel.cancelled();
        auto waited = co_await std::move(race);
        if (waited.index() == 1) {
            log.info("Murvo listener: отмена во время ожидания");
            break;
        }
        delay = next_murvo_delay(delay);
    }
    log.info("Murvo listener: завершён");
}

void spawn_murvo_listener(const net::any_io_executor& executor, config::MurvoDriverConfig config, db::Database db,
                          live::EventSender events) {
    net::co_spawn(net::make_strand(executor),
                  run_murvo_listener(std::move(config), std::move(db), std::move(events), async::CancellationToken{}),
                  [](std::exception_ptr failure) {
                      if (!failure) return;
                      try {
                          std::rethrow_exception(failure);
                      } catch (const std::exception& e) {
                          log.error("Murvo listener: завершён с ошибкой: {}", e.what());
                      } catch (...) {
                          log.error("Murvo listener: завершён с ошибкой");
                      }
                  });
}

void start_murvo_link(const boost::asio::any_io_executor& executor, const config::MurvoDriverConfig& config,
                      const db::Database& db, const live::EventSender& events) {
    if (config.enabled) spawn_murvo_listener(executor, config, db, events);
}

}  // namespace zav::murvo
