// The fake meter on TCP: its own thread accepting connections on 127.0.0.1, each served by a
// script, a Modbus slave or a request handler, with what it saw kept for the test; and the
// listeners that never answer.
#include "fake_meter.hpp"

#include "fake_meter_modbus.hpp"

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
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zav::fake_meter {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Shared between the test's thread and the meter's own thread, which runs `io`. The scripts, bank,
// handler and framer are set before that thread starts, so the choice of mode and the script steps
// are read without the mutex. `io` is declared first because `acceptor` is built from it; members
// go in reverse order, so it is also destroyed last.
struct FakeMeter::State {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::vector<Script> scripts;
    std::optional<RegisterBank> bank;
    Handler handler;
    Framer framer;
    // Guarded by `mutex`, like the counters and lists declared after it: serve_handler() appends
    // while a test may be copying.
    std::vector<Request> requests;

    mutable std::mutex mutex;
    // Signalled when `accepted` or `finished` grows or a failure is added; note() does not signal,
    // so waiting for an event needs polling of events().
    mutable std::condition_variable changed;
    std::size_t accepted = 0;
    std::size_t finished = 0;
    std::size_t answered = 0;
    std::vector<std::string> failures;
    std::vector<Event> events;

    // The time is taken under the lock, so events stand in the list in time order even across
    // connections.
    void note(Event::Kind kind, std::size_t connection, Bytes bytes = {}) {
        std::lock_guard lock(mutex);
        events.push_back({kind, connection, Clock::now(), std::move(bytes)});
    }
    void fail(std::string text) {
        std::lock_guard lock(mutex);
        failures.push_back(std::move(text));
        changed.notify_all();
    }
    // Counts scripts that have ended, failed ones included. play() calls it once per connection,
    // after any failure of a step is recorded, so whoever sees the count also sees that failure.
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
    // On a timeout or a lost link the caller still gets the bytes that did arrive: the buffer
    // starts at `count` and is cut to the `n` really read. Asked for 8 with 3 received, it returns
    // the error and those 3 bytes, which play() prints in the failure.
    Bytes bytes(count);
    asio::steady_timer guard(socket.get_executor(), std::chrono::seconds(20));
    // Cancelling the timer also runs this callback, with an error set; without the check it would
    // then cancel whatever the socket does next. Only a real expiry aborts the read.
    guard.async_wait([&socket](boost::system::error_code ec) {
        if (!ec) socket.cancel();
    });
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    guard.cancel();
    bytes.resize(n);
    co_return std::pair{ec, std::move(bytes)};
}

// Plays the script with the same number as the connection; accept_loop() has checked that it
// exists. The steps are used by reference, which holds because the scripts do not change once the
// thread runs. A step that fails sets `closed`, so the rest is skipped and the link is ended from
// this side.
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
                // `expect` waits for as many bytes as it will compare, `expect_any` for a bare
                // count whose content is not checked.
                const std::size_t count = step.kind == Script::Step::Kind::expect ? step.bytes.size() : step.count;
                auto [ec, got] = co_await read_exactly(socket, count);
                if (ec) {
                    state->fail("connection " + std::to_string(index) + " step " + std::to_string(i) + ": expected " +
                                std::to_string(count) + " bytes, got [" + to_hex(got) + "] then " + ec.message());
                    closed = true;
                    break;
                }
                // Noted before the comparison, so that wrong bytes show up in events() as well as
                // in failures().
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
                // Noted after the write, so a client may already hold the bytes when the event is
                // not there yet; only the end of a link is noted ahead.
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
        // Lingering for zero seconds makes close() drop the connection with a reset; the other
        // branch ends it in the normal way.
        if (reset) socket.set_option(asio::socket_base::linger(true, 0), ignored);
        else socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        state->script_done();
        co_return;
    }
    // The script counts as finished while the client may still be connected, so wait_finished()
    // does not wait for it to hang up. Bytes that come later are added to the failures after that.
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

asio::awaitable<void> serve_modbus(FakeMeter::State* state, tcp::socket socket) {
    for (;;) {
        // Seven bytes are enough to know the length of a frame: address, function, four bytes of
        // fields, and then either the first CRC byte or, for function 16, the byte count of the
        // data.
        Bytes head(7);
        auto [ec, n] = co_await asio::async_read(socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        std::size_t rest = 1;  // functions 3, 4, 6 and others: 8-byte frames
        // The data and two CRC bytes are left. Writing two registers has a byte count of 4, so 6
        // more bytes are read and the frame is 13 long.
        if (head[1] == 16) rest = std::size_t{head[6]} + 2;
        Bytes tail(rest);
        auto [ec2, n2] = co_await asio::async_read(socket, asio::buffer(tail), asio::as_tuple(asio::use_awaitable));
        if (ec2) co_return;
        head.insert(head.end(), tail.begin(), tail.end());
        std::optional<Bytes> answer;
        {
            // Counted before it is written, so a client that has read the answer sees the count.
            std::lock_guard lock(state->mutex);
            // The connections share one bank, so it is used under the mutex.
            answer = modbus_answer(*state->bank, head);
            if (answer) ++state->answered;
        }
        // No answer leaves the link open and the next request is read, so the client sees silence
        // rather than a close.
        if (!answer) continue;
        auto [ec3, n3] = co_await asio::async_write(socket, asio::buffer(*answer), asio::as_tuple(asio::use_awaitable));
        if (ec3) co_return;
    }
}

// Cuts the byte stream into requests with the framer and plays the handler's answer to each before
// looking at the next. Bytes beyond a request stay in `buffered`, so two requests that arrive
// together are both served.
asio::awaitable<void> serve_handler(FakeMeter::State* state, tcp::socket socket, std::size_t index) {
    Bytes buffered;
    Bytes chunk(1024);
    asio::steady_timer timer(socket.get_executor());
    for (;;) {
        std::optional<std::size_t> length;
        // The framer is asked before any read, first with an empty buffer and later with what the
        // last request left over; an empty result means that more bytes are needed.
        while (!(length = state->framer(buffered))) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            buffered.insert(buffered.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        }
        // At least one byte is taken, so a length of 0 cannot loop forever on the same data, and
        // at most what has arrived: with 10 bytes buffered, a length of 8 leaves 2, and a length
        // of 50 takes all 10.
        const std::size_t take = std::clamp<std::size_t>(*length, 1, buffered.size());
        Request request{index, 0, Bytes(buffered.begin(), buffered.begin() + static_cast<std::ptrdiff_t>(take))};
        buffered.erase(buffered.begin(), buffered.begin() + static_cast<std::ptrdiff_t>(take));
        {
            std::lock_guard lock(state->mutex);
            // Numbered across all connections, from 0, under the same lock as the append, so the
            // number is the request's place in requests().
            request.index = state->requests.size();
            state->requests.push_back(request);
            state->events.push_back({FakeMeter::Event::Kind::received, index, Clock::now(), request.bytes});
        }
        Answer answer;
        try {
            // Called without the mutex, so a handler may use the meter's own accessors. It runs on
            // the meter's only thread: while it blocks, no other connection is served.
            answer = state->handler(request);
        } catch (const std::exception& e) {
            // An exception must not leave the coroutine, so it becomes a failure for the test and
            // the client gets a closed link in place of an answer.
            state->fail("connection " + std::to_string(index) + ": handler failed on [" + to_hex(request.bytes) +
                        "]: " + e.what());
            answer = Answer::silence().then_close();
        }
        for (const auto& piece : answer.pieces()) {
            // The pause comes before the piece's bytes, and a piece without bytes is a pause
            // alone. Waiting on the timer lets other connections go on.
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

// One loop serves every mode: a handler comes first, then a register bank, then the scripts. Each
// connection gets its own coroutine, which owns the socket, so accepting goes on meanwhile.
asio::awaitable<void> accept_loop(FakeMeter::State* state) {
    for (;;) {
        auto [ec, socket] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // A cancelled or closed acceptor ends the loop; after another error it tries the next
            // connection.
            if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
            continue;
        }
        // Small pieces go out at once instead of being held back to be merged, which keeps the
        // pauses of a script or answer visible to the client.
        socket.set_option(tcp::no_delay(true));
        std::size_t index;
        {
            std::lock_guard lock(state->mutex);
            // Numbers follow the order of acceptance, so the first connection plays script 0. With
            // two scripts, a third connection has number 2 and is reported as a failure.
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

// Only opens the port; the caller sets the mode and starts the thread. As it already listens, a
// client can connect before the thread runs and waits in the queue.
FakeMeter::FakeMeter(std::uint16_t port) : state_(std::make_unique<State>()) {
    state_->acceptor.open(tcp::v4());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    state_->acceptor.listen();
    // Read back because port 0 lets the system choose one.
    port_ = state_->acceptor.local_endpoint().port();
}

FakeMeter::FakeMeter(std::vector<Script> scripts) : FakeMeter() {
    state_->scripts = std::move(scripts);
    // Spawned before the thread starts, since run() returns at once when there is no work. The
    // pending accept then keeps it running.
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

// Stopping abandons the waiting operations, but a handler in progress is waited for by the join.
// The thread must be gone before `state_` is destroyed, as its coroutines hold plain pointers to
// it.
FakeMeter::~FakeMeter() {
    state_->io.stop();
    if (state_->thread.joinable()) state_->thread.join();
}

// True means that every script has ended, not that it went well: check failures() too. False means
// the limit passed, for example when two scripts got only one connection. A meter without scripts
// returns true at once.
bool FakeMeter::wait_finished(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->finished >= state_->scripts.size(); });
}

// Returns a copy, like events() and requests(), as the meter's thread may add more once the lock
// is released.
std::vector<std::string> FakeMeter::failures() const {
    std::lock_guard lock(state_->mutex);
    return state_->failures;
}

std::vector<FakeMeter::Event> FakeMeter::events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
}

// Includes connections that no script expected.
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

// Raised by the Modbus slave alone; it stays 0 for scripts and handlers.
std::size_t FakeMeter::requests_answered() const {
    std::lock_guard lock(state_->mutex);
    return state_->answered;
}

// Nothing calls accept() here, so once the queue is full a client's connection attempt gets no
// reply at all.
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
    // The chosen port is needed in `addr` before the loop below, which connects to that same
    // address.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Fill the accept queue; later attempts then hang in the handshake.
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, because the attempts that no longer fit the queue would otherwise hang
        // this constructor.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers_.push_back(fd);
    }
    // Gives the handshakes time to take their places in the queue before a test connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

SilentListener::~SilentListener() {
    for (int fd : fillers_) ::close(fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

// Here connecting succeeds, because the system completes the handshake for up to the queue's
// length without accept(). Nobody reads, so a client gets no answer, and a large enough write
// stalls once the buffers are full.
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
    // The zeroed port asks the system for a free one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // The number is valid after the close because `addr` holds a copy; it stays refused only until
    // some socket listens there, so use it promptly.
    return ntohs(addr.sin_port);
}

}  // namespace zav::fake_meter
