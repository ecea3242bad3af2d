#include "fake_meter.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zav::fake_meter {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

Bytes hex(std::string_view text) {
    Bytes out;
    int high = -1;
    for (char ch : text) {
        if (ch == ' ' || ch == '\n' || ch == '\t' || ch == ',') continue;
        int v;
        if (ch >= '0' && ch <= '9') v = ch - '0';
        else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
        else throw std::invalid_argument("hex: bad character");
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("hex: odd number of digits");
    return out;
}

std::string to_hex(const Bytes& bytes) {
    std::string text;
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
        text += buf;
    }
    return text;
}

Bytes with_crc(Bytes frame) {
    std::uint16_t crc = 0xFFFF;
    for (auto b : frame) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
    }
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

Script& Script::expect(Bytes request) {
    steps_.push_back({Step::Kind::expect, std::move(request), 0, {}});
    return *this;
}

Script& Script::expect_any(std::size_t count) {
    steps_.push_back({Step::Kind::expect_any, {}, count, {}});
    return *this;
}

Script& Script::send(Bytes answer) {
    steps_.push_back({Step::Kind::send, std::move(answer), 0, {}});
    return *this;
}

Script& Script::send_split(const Bytes& answer, const std::vector<std::size_t>& sizes, std::chrono::milliseconds gap) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < sizes.size() && at < answer.size(); ++i) {
        if (i) delay(gap);
        const std::size_t n = std::min(sizes[i], answer.size() - at);
        send(Bytes(answer.begin() + static_cast<std::ptrdiff_t>(at),
                   answer.begin() + static_cast<std::ptrdiff_t>(at + n)));
        at += n;
    }
    if (at < answer.size()) {
        delay(gap);
        send(Bytes(answer.begin() + static_cast<std::ptrdiff_t>(at), answer.end()));
    }
    return *this;
}

Script& Script::delay(std::chrono::milliseconds pause) {
    steps_.push_back({Step::Kind::delay, {}, 0, pause});
    return *this;
}

Script& Script::reset() {
    steps_.push_back({Step::Kind::reset, {}, 0, {}});
    return *this;
}

Script& Script::close() {
    steps_.push_back({Step::Kind::close, {}, 0, {}});
    return *this;
}

Answer Answer::bytes(Bytes answer) {
    Answer a;
    a.pieces_.push_back({std::chrono::milliseconds(0), std::move(answer)});
    return a;
}

Answer Answer::split(const Bytes& answer, const std::vector<std::size_t>& sizes, std::chrono::milliseconds gap) {
    Answer a;
    std::size_t at = 0;
    for (std::size_t i = 0; i < sizes.size() && at < answer.size(); ++i) {
        const std::size_t n = std::min(sizes[i], answer.size() - at);
        a.then(Bytes(answer.begin() + static_cast<std::ptrdiff_t>(at),
                     answer.begin() + static_cast<std::ptrdiff_t>(at + n)),
               i ? gap : std::chrono::milliseconds(0));
        at += n;
    }
    if (at < answer.size() || answer.empty()) {
        a.then(Bytes(answer.begin() + static_cast<std::ptrdiff_t>(at), answer.end()),
               a.pieces_.empty() ? std::chrono::milliseconds(0) : gap);
    }
    return a;
}

Answer& Answer::after(std::chrono::milliseconds pause) {
    if (pieces_.empty()) pieces_.push_back({pause, {}});
    else pieces_.front().pause += pause;
    return *this;
}

Answer& Answer::then(Bytes bytes, std::chrono::milliseconds pause) {
    pieces_.push_back({pause, std::move(bytes)});
    return *this;
}

Answer& Answer::then_close() {
    end_ = End::close;
    return *this;
}

Answer& Answer::then_reset() {
    end_ = End::reset;
    return *this;
}

Bytes Answer::joined() const {
    Bytes all;
    for (const auto& p : pieces_) all.insert(all.end(), p.bytes.begin(), p.bytes.end());
    return all;
}

std::optional<std::size_t> modbus_request_length(std::span<const std::uint8_t> buffered) {
    if (buffered.size() < 2) return std::nullopt;
    std::size_t length = 8;
    if (buffered[1] == 15 || buffered[1] == 16) {
        if (buffered.size() < 7) return std::nullopt;
        length = 9 + std::size_t{buffered[6]};
    } else if (buffered[1] == 0x11) {
        length = 4;
    }
    if (buffered.size() < length) return std::nullopt;
    return length;
}

Handler ends_after(std::size_t requests, Answer::End end, Handler inner) {
    // Requests seen per connection; the handler runs on the meter's thread, one at a time.
    auto seen = std::make_shared<std::map<std::size_t, std::size_t>>();
    return [seen, requests, end, inner = std::move(inner)](const Request& request) {
        const std::size_t n = ++(*seen)[request.connection];
        Answer answer = requests == 0 ? Answer::silence() : inner(request);
        if (n >= requests) {
            if (end == Answer::End::reset) answer.then_reset();
            else if (end == Answer::End::close) answer.then_close();
        }
        return answer;
    };
}

namespace {
void set_register_bytes(std::map<std::uint16_t, std::uint16_t>& table, std::uint16_t start, const Bytes& bytes) {
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        table[static_cast<std::uint16_t>(start + i / 2)] = static_cast<std::uint16_t>(bytes[i] << 8 | bytes[i + 1]);
    }
}
}  // namespace

void RegisterBank::set_holding_bytes(std::uint16_t start, const Bytes& bytes) {
    set_register_bytes(holding, start, bytes);
}

void RegisterBank::set_input_bytes(std::uint16_t start, const Bytes& bytes) { set_register_bytes(input, start, bytes); }

struct FakeMeter::State {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::vector<Script> scripts;
    std::optional<RegisterBank> bank;
    Handler handler;
    Framer framer;
    std::vector<Request> requests;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::size_t accepted = 0;
    std::size_t finished = 0;
    std::size_t answered = 0;
    std::vector<std::string> failures;
    std::vector<Event> events;

    void note(Event::Kind kind, std::size_t connection, Bytes bytes = {}) {
        std::lock_guard lock(mutex);
        events.push_back({kind, connection, Clock::now(), std::move(bytes)});
    }
    void fail(std::string text) {
        std::lock_guard lock(mutex);
        failures.push_back(std::move(text));
        changed.notify_all();
    }
    void script_done() {
        std::lock_guard lock(mutex);
        ++finished;
        changed.notify_all();
    }
};

namespace {

// Reads exactly `count` bytes; gives up after a generous limit so that a test whose
// client never sends does not hang.
asio::awaitable<std::pair<boost::system::error_code, Bytes>> read_exactly(tcp::socket& socket, std::size_t count) {
    Bytes bytes(count);
    asio::steady_timer guard(socket.get_executor(), std::chrono::seconds(20));
    guard.async_wait([&socket](boost::system::error_code ec) {
        if (!ec) socket.cancel();
    });
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    guard.cancel();
    bytes.resize(n);
    co_return std::pair{ec, std::move(bytes)};
}

asio::awaitable<void> play(FakeMeter::State* state, tcp::socket socket, std::size_t index) {
    const auto& steps = state->scripts[index].steps();
    asio::steady_timer timer(socket.get_executor());
    bool closed = false;
    bool reset = false;  // the link ends with a reset rather than a close
    for (std::size_t i = 0; i < steps.size() && !closed; ++i) {
        const auto& step = steps[i];
        switch (step.kind) {
            case Script::Step::Kind::expect:
            case Script::Step::Kind::expect_any: {
                const std::size_t count = step.kind == Script::Step::Kind::expect ? step.bytes.size() : step.count;
                auto [ec, got] = co_await read_exactly(socket, count);
                if (ec) {
                    state->fail("connection " + std::to_string(index) + " step " + std::to_string(i) + ": expected " +
                                std::to_string(count) + " bytes, got [" + to_hex(got) + "] then " + ec.message());
                    closed = true;
                    break;
                }
                state->note(FakeMeter::Event::Kind::received, index, got);
                if (step.kind == Script::Step::Kind::expect && got != step.bytes) {
                    state->fail("connection " + std::to_string(index) + " step " + std::to_string(i) + ": expected [" +
                                to_hex(step.bytes) + "], got [" + to_hex(got) + "]");
                    closed = true;
                }
                break;
            }
            case Script::Step::Kind::send: {
                auto [ec, n] =
                    co_await asio::async_write(socket, asio::buffer(step.bytes), asio::as_tuple(asio::use_awaitable));
                if (ec) {
                    state->fail("connection " + std::to_string(index) + " step " + std::to_string(i) +
                                ": write failed: " + ec.message());
                    closed = true;
                    break;
                }
                state->note(FakeMeter::Event::Kind::sent, index, step.bytes);
                break;
            }
            case Script::Step::Kind::delay:
                timer.expires_after(step.pause);
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                break;
            case Script::Step::Kind::close: closed = true; break;
            case Script::Step::Kind::reset: closed = reset = true; break;
        }
    }
    if (closed) {
        // Noted before the link ends, so that a client that has seen it end sees the event.
        state->note(FakeMeter::Event::Kind::closed, index);
        boost::system::error_code ignored;
        if (reset) socket.set_option(asio::socket_base::linger(true, 0), ignored);
        else socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        state->script_done();
        co_return;
    }
    state->script_done();
    // Played out: whatever comes now was not in the script. Wait for the client to go.
    Bytes rest(1024);
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        state->fail("connection " + std::to_string(index) + ": unexpected bytes after the script: [" +
                    to_hex(Bytes(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n))) + "]");
    }
}

std::uint16_t get_u16(const Bytes& f, std::size_t at) { return static_cast<std::uint16_t>(f[at] << 8 | f[at + 1]); }

bool crc_ok(const Bytes& frame) {
    Bytes body(frame.begin(), frame.end() - 2);
    return with_crc(body) == frame;
}

// Builds the answer of a Modbus slave, or nothing for a frame to ignore.
std::optional<Bytes> modbus_answer(RegisterBank& bank, const Bytes& req) {
    if (!crc_ok(req) || req[0] != bank.slave) return std::nullopt;
    const std::uint8_t fn = req[1];
    auto exception = [&](std::uint8_t code) {
        return with_crc({bank.slave, static_cast<std::uint8_t>(fn | 0x80), code});
    };
    if (fn == 3 || fn == 4) {
        const auto start = get_u16(req, 2);
        const auto count = get_u16(req, 4);
        if (count == 0 || count > 125) return exception(3);
        auto& table = fn == 3 ? bank.holding : bank.input;
        Bytes answer{bank.slave, fn, static_cast<std::uint8_t>(count * 2)};
        for (std::uint32_t i = 0; i < count; ++i) {
            const auto it = table.find(static_cast<std::uint16_t>(start + i));
            const std::uint16_t v = it == table.end() ? 0 : it->second;
            answer.push_back(static_cast<std::uint8_t>(v >> 8));
            answer.push_back(static_cast<std::uint8_t>(v & 0xFF));
        }
        return with_crc(answer);
    }
    if (fn == 6) {
        bank.holding[get_u16(req, 2)] = get_u16(req, 4);
        return req;
    }
    if (fn == 16) {
        const auto start = get_u16(req, 2);
        const auto count = get_u16(req, 4);
        // The register count must match the byte count that framed the request.
        if (count == 0 || count > 123 || std::size_t{count} * 2 != req[6]) return exception(3);
        for (std::uint32_t i = 0; i < count; ++i)
            bank.holding[static_cast<std::uint16_t>(start + i)] = get_u16(req, 7 + 2 * i);
        return with_crc(Bytes(req.begin(), req.begin() + 6));
    }
    return exception(1);
}

asio::awaitable<void> serve_modbus(FakeMeter::State* state, tcp::socket socket) {
    for (;;) {
        Bytes head(7);
        auto [ec, n] = co_await asio::async_read(socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        std::size_t rest = 1;  // functions 3, 4, 6 and others: 8-byte frames
        if (head[1] == 16) rest = std::size_t{head[6]} + 2;
        Bytes tail(rest);
        auto [ec2, n2] = co_await asio::async_read(socket, asio::buffer(tail), asio::as_tuple(asio::use_awaitable));
        if (ec2) co_return;
        head.insert(head.end(), tail.begin(), tail.end());
        std::optional<Bytes> answer;
        {
            // Counted before it is written, so a client that has read the answer sees the count.
            std::lock_guard lock(state->mutex);
            answer = modbus_answer(*state->bank, head);
            if (answer) ++state->answered;
        }
        if (!answer) continue;
        auto [ec3, n3] = co_await asio::async_write(socket, asio::buffer(*answer), asio::as_tuple(asio::use_awaitable));
        if (ec3) co_return;
    }
}

asio::awaitable<void> serve_handler(FakeMeter::State* state, tcp::socket socket, std::size_t index) {
    Bytes buffered;
    Bytes chunk(1024);
    asio::steady_timer timer(socket.get_executor());
    for (;;) {
        std::optional<std::size_t> length;
        while (!(length = state->framer(buffered))) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            buffered.insert(buffered.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        }
        const std::size_t take = std::clamp<std::size_t>(*length, 1, buffered.size());
        Request request{index, 0, Bytes(buffered.begin(), buffered.begin() + static_cast<std::ptrdiff_t>(take))};
        buffered.erase(buffered.begin(), buffered.begin() + static_cast<std::ptrdiff_t>(take));
        {
            std::lock_guard lock(state->mutex);
            request.index = state->requests.size();
            state->requests.push_back(request);
            state->events.push_back({FakeMeter::Event::Kind::received, index, Clock::now(), request.bytes});
        }
        Answer answer;
        try {
            answer = state->handler(request);
        } catch (const std::exception& e) {
            state->fail("connection " + std::to_string(index) + ": handler failed on [" + to_hex(request.bytes) +
                        "]: " + e.what());
            answer = Answer::silence().then_close();
        }
        for (const auto& piece : answer.pieces()) {
            if (piece.pause.count() > 0) {
                timer.expires_after(piece.pause);
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            if (piece.bytes.empty()) continue;
            auto [ec, n] =
                co_await asio::async_write(socket, asio::buffer(piece.bytes), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;  // the client has gone
            state->note(FakeMeter::Event::Kind::sent, index, piece.bytes);
        }
        if (answer.end() != Answer::End::stay) {
            state->note(FakeMeter::Event::Kind::closed, index);  // before the link ends, as in play()
            boost::system::error_code ignored;
            if (answer.end() == Answer::End::reset) socket.set_option(asio::socket_base::linger(true, 0), ignored);
            else socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
            co_return;
        }
    }
}

asio::awaitable<void> accept_loop(FakeMeter::State* state) {
    for (;;) {
        auto [ec, socket] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
            continue;
        }
        socket.set_option(tcp::no_delay(true));
        std::size_t index;
        {
            std::lock_guard lock(state->mutex);
            index = state->accepted++;
            state->changed.notify_all();
        }
        if (state->handler) {
            asio::co_spawn(state->io, serve_handler(state, std::move(socket), index), asio::detached);
        } else if (state->bank) {
            asio::co_spawn(state->io, serve_modbus(state, std::move(socket)), asio::detached);
        } else if (index < state->scripts.size()) {
            asio::co_spawn(state->io, play(state, std::move(socket), index), asio::detached);
        } else {
            state->fail("connection " + std::to_string(index) + ": not expected by any script");
            socket.close();
        }
    }
}

}  // namespace

FakeMeter::FakeMeter(std::uint16_t port) : state_(std::make_unique<State>()) {
    state_->acceptor.open(tcp::v4());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    state_->acceptor.listen();
    port_ = state_->acceptor.local_endpoint().port();
}

FakeMeter::FakeMeter(std::vector<Script> scripts) : FakeMeter() {
    state_->scripts = std::move(scripts);
    asio::co_spawn(state_->io, accept_loop(state_.get()), asio::detached);
    state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

std::unique_ptr<FakeMeter> FakeMeter::modbus_slave(RegisterBank bank) {
    std::unique_ptr<FakeMeter> meter(new FakeMeter());
    meter->state_->bank = std::move(bank);
    asio::co_spawn(meter->state_->io, accept_loop(meter->state_.get()), asio::detached);
    meter->state_->thread = std::thread([s = meter->state_.get()] { s->io.run(); });
    return meter;
}

std::unique_ptr<FakeMeter> FakeMeter::with_handler(Handler handler, Framer framer, std::uint16_t port) {
    std::unique_ptr<FakeMeter> meter(new FakeMeter(port));
    meter->state_->handler = std::move(handler);
    meter->state_->framer = std::move(framer);
    asio::co_spawn(meter->state_->io, accept_loop(meter->state_.get()), asio::detached);
    meter->state_->thread = std::thread([s = meter->state_.get()] { s->io.run(); });
    return meter;
}

FakeMeter::~FakeMeter() {
    state_->io.stop();
    if (state_->thread.joinable()) state_->thread.join();
}

bool FakeMeter::wait_finished(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->finished >= state_->scripts.size(); });
}

std::vector<std::string> FakeMeter::failures() const {
    std::lock_guard lock(state_->mutex);
    return state_->failures;
}

std::vector<FakeMeter::Event> FakeMeter::events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
}

std::size_t FakeMeter::connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->accepted;
}

bool FakeMeter::wait_connections(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->accepted >= count; });
}

std::vector<Request> FakeMeter::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::size_t FakeMeter::requests_answered() const {
    std::lock_guard lock(state_->mutex);
    return state_->answered;
}

SilentListener::SilentListener() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 0) != 0) {
        throw std::runtime_error("SilentListener: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Fill the accept queue; later attempts then hang in the handshake.
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

SilentListener::~SilentListener() {
    for (int fd : fillers_) ::close(fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

DeafListener::DeafListener() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before listening, the small buffer is what every connection of the queue gets.
    const int small = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
        throw std::runtime_error("DeafListener: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

DeafListener::~DeafListener() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::uint16_t refused_port() {
    // Bind a port and let it go: nothing listens there right after.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace zav::fake_meter
