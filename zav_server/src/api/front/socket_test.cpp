// The front's socket against a plain blocking peer on loopback: reads and waits
// that wait for the readiness event, bytes that come while nothing waits, a write larger
// than the socket's buffers, cancelling and closing a waiting read, a socket
// destroyed by another's handler within one round of events, the handover to
// Asio, and the coroutines a shutdown drops.

#include "api/front/socket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <array>
#include <string>
#include <thread>

namespace zav::api::front {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

struct Result {
    bool done = false;
    error_code ec;
    std::size_t n = 0;
};

class FrontSocket : public ::testing::Test {
protected:
    // A connected pair: the server's end as a Socket, the peer's as a plain
    // blocking Asio socket run by nobody.
    std::pair<std::unique_ptr<Socket>, tcp::socket> connect() {
        tcp::socket peer(peer_io_);
        peer.connect(acceptor_.local_endpoint());
        tcp::socket accepted(io_);
        acceptor_.accept(accepted);
        return {std::make_unique<Socket>(std::move(accepted)), std::move(peer)};
    }

    // Runs the context until `done` holds, at most 5 s.
    void run_until(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (!done() && std::chrono::steady_clock::now() < end) io_.run_one_for(10ms);
        ASSERT_TRUE(done()) << "not done within 5 s";
    }

    // Runs what is ready now, and lets the kernel pass bytes sent on loopback.
    void settle() {
        std::this_thread::sleep_for(20ms);
        io_.poll();
    }

    static auto into(Result& result) {
        return [&result](error_code ec, std::size_t n) { result = {true, ec, n}; };
    }

    // Runs the context until `result` has come.
    void finish(const Result& result) {
        run_until([&] { return result.done; });
    }

    // A read begun and run to its end.
    Result read_now(Socket& socket, asio::mutable_buffer buffer) {
        Result result;
        socket.async_read_some(buffer, into(result));
        finish(result);
        return result;
    }

    asio::io_context io_;
    // Run by the test a step at a time: it never runs out of work in between.
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    asio::io_context peer_io_;
    tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
};

TEST_F(FrontSocket, ReadsWaitForTheirBytesAndBytesThatCameWhileNothingWaitedAreRead) {
    auto [socket, peer] = connect();
    auto [other, other_peer] = connect();
    char buffer[64];
    const auto read = [&](Socket& s) {
        const Result result = read_now(s, asio::buffer(buffer));
        EXPECT_FALSE(result.ec) << result.ec.message();
        return std::string(buffer, result.n);
    };

    // Sent before the first read, then after it began to wait.
    asio::write(peer, asio::buffer("first", 5));
    EXPECT_EQ(read(*socket), "first");
    Result waiting;
    socket->async_read_some(asio::buffer(buffer), into(waiting));
    settle();
    EXPECT_FALSE(waiting.done) << "a read with nothing to read ended";
    asio::write(peer, asio::buffer("second", 6));
    finish(waiting);
    EXPECT_EQ(std::string(buffer, waiting.n), "second");

    // Bytes that come while this socket has no read, with no read waiting on the
    // thread at all, and then while another socket's read waits.
    asio::write(peer, asio::buffer("third", 5));
    settle();
    EXPECT_EQ(read(*socket), "third");
    Result other_waiting;
    other->async_read_some(asio::buffer(buffer, 1), into(other_waiting));
    asio::write(peer, asio::buffer("fourth", 6));
    settle();
    asio::write(other_peer, asio::buffer("x", 1));
    finish(other_waiting);
    EXPECT_EQ(read(*socket), "fourth");

    // A read that fills its buffer leaves the rest to the next one.
    asio::write(peer, asio::buffer("fifth!", 6));
    settle();
    const Result part = read_now(*socket, asio::buffer(buffer, 2));
    EXPECT_EQ(std::string(buffer, part.n), "fi");
    EXPECT_EQ(read(*socket), "fth!");

    // A wait for readiness with no buffer: the read after it finds the bytes, and
    // one more finds nothing without waiting.
    EXPECT_FALSE(socket->readable());
    Result ready;
    socket->async_wait_readable(into(ready));
    settle();
    EXPECT_FALSE(ready.done) << "a wait with nothing to read ended";
    asio::write(peer, asio::buffer("sixth", 5));
    finish(ready);
    EXPECT_FALSE(ready.ec);
    EXPECT_TRUE(socket->readable());
    error_code ec;
    EXPECT_EQ(socket->read_some(asio::buffer(buffer), ec), 5u);
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string(buffer, 5), "sixth");
    EXPECT_EQ(socket->read_some(asio::buffer(buffer), ec), 0u);
    EXPECT_EQ(ec, asio::error::would_block);
    EXPECT_FALSE(socket->readable());

    // The peer's end: eof, for every read after it too.
    peer.shutdown(tcp::socket::shutdown_send);
    for (int i = 0; i < 2; ++i) {
        const Result end = read_now(*socket, asio::buffer(buffer));
        EXPECT_EQ(end.ec, asio::error::eof);
    }
}

TEST_F(FrontSocket, AWriteLargerThanTheSocketTakesWaitsForRoomAndArrivesWhole) {
    auto [socket, peer] = connect();
    std::string sent(16 << 20, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7919 >> 8);
    // Two buffers, as an answer's head and body go.
    const std::array<asio::const_buffer, 2> parts{asio::buffer(sent.data(), 100),
                                                  asio::buffer(sent.data() + 100, sent.size() - 100)};
    error_code ec;
    std::size_t at_once = socket->write_some(parts, ec);
    ASSERT_FALSE(ec) << ec.message();
    // The kernel may make room again a moment after a write, as it moves the bytes on to the
    // peer's side (on a busy machine, after the next write): writes on until the full socket
    // takes nothing.
    while (at_once < sent.size()) {
        const auto more = socket->write_some(asio::buffer(sent.data() + at_once, sent.size() - at_once), ec);
        if (more == 0) break;
        at_once += more;
    }
    ASSERT_LT(at_once, sent.size()) << "the socket took all 16 MiB without waiting: the wait is not tried";
    EXPECT_EQ(ec, asio::error::would_block);

    std::string received(sent.size(), '\0');
    std::thread reader([&] {
        // Slowly at first, so that the write waits more than once.
        for (int i = 0; i < 8; ++i) {
            std::this_thread::sleep_for(5ms);
            asio::read(peer, asio::buffer(received.data() + i * 4096, 4096));
        }
        asio::read(peer, asio::buffer(received.data() + 8 * 4096, received.size() - 8 * 4096));
    });
    Result written;
    asio::async_write(*socket, asio::buffer(sent.data() + at_once, sent.size() - at_once), into(written));
    finish(written);
    reader.join();
    EXPECT_FALSE(written.ec) << written.ec.message();
    EXPECT_EQ(written.n, sent.size() - at_once);
    EXPECT_TRUE(received == sent) << "the bytes arrived changed or out of order";
}

TEST_F(FrontSocket, CancellingOrClosingEndsAWaitingReadAsAborted) {
    auto [socket, peer] = connect();
    char buffer[16];
    Result cancelled;
    socket->async_read_some(asio::buffer(buffer), into(cancelled));
    settle();
    error_code ec;
    socket->cancel(ec);
    EXPECT_FALSE(cancelled.done) << "ended inside cancel";
    finish(cancelled);
    EXPECT_EQ(cancelled.ec, asio::error::operation_aborted);

    // Still usable after a cancel.
    asio::write(peer, asio::buffer("after", 5));
    const Result after = read_now(*socket, asio::buffer(buffer));
    EXPECT_EQ(std::string(buffer, after.n), "after");

    Result closed;
    socket->async_read_some(asio::buffer(buffer), into(closed));
    settle();
    socket->close(ec);
    EXPECT_FALSE(ec);
    EXPECT_FALSE(socket->is_open());
    finish(closed);
    EXPECT_EQ(closed.ec, asio::error::operation_aborted);
    const Result late = read_now(*socket, asio::buffer(buffer));
    EXPECT_EQ(late.ec, asio::error::bad_descriptor);
}

// The peer's bytes and its end come in one event while a read waits: the end
// is read next, at once, though no event will tell of it again.
TEST_F(FrontSocket, BytesAndThePeersEndInOneEventAreBothRead) {
    auto [socket, peer] = connect();
    char buffer[16];
    Result first;
    socket->async_read_some(asio::buffer(buffer), into(first));
    settle();
    asio::write(peer, asio::buffer("last", 4));
    peer.shutdown(tcp::socket::shutdown_send);
    std::this_thread::sleep_for(20ms);
    finish(first);
    EXPECT_EQ(std::string(buffer, first.n), "last");
    Result end;
    socket->async_read_some(asio::buffer(buffer), into(end));
    io_.poll();  // what is ready now, waiting for nothing
    EXPECT_TRUE(end.done) << "the end waited for an event that does not come";
    finish(end);
    EXPECT_EQ(end.ec, asio::error::eof);
}

// Two sockets ready in the same round: whichever is served first destroys the
// other, whose event is then dropped rather than served on a freed socket.
TEST_F(FrontSocket, ASocketDestroyedWithinARoundOfEventsIsNotServed) {
    auto [first, first_peer] = connect();
    auto [second, second_peer] = connect();
    char buffer[2][16];
    Result results[2];
    std::unique_ptr<Socket>* sockets[2] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        (*sockets[i])->async_read_some(asio::buffer(buffer[i]), [&, i](error_code ec, std::size_t n) {
            results[i] = {true, ec, n};
            sockets[1 - i]->reset();
        });
    }
    settle();
    // Both ready before the thread looks again.
    asio::write(first_peer, asio::buffer("a", 1));
    asio::write(second_peer, asio::buffer("b", 1));
    std::this_thread::sleep_for(20ms);
    run_until([&] { return results[0].done && results[1].done; });
    const int served = results[0].ec ? 1 : 0;
    EXPECT_FALSE(results[served].ec);
    EXPECT_EQ(results[served].n, 1u);
    EXPECT_EQ(results[1 - served].ec, asio::error::operation_aborted);
}

// A socket whose descriptor another holder shares (as a child process forked
// meanwhile does) stays in the epoll set after its closing unless taken out:
// the bytes that come after it is gone must not reach it.
TEST_F(FrontSocket, ASocketWhoseDescriptorIsSharedHearsNothingAfterItIsGone) {
    auto [socket, peer] = connect();
    auto [other, other_peer] = connect();
    char buffer[16];
    Result watched;  // a read that waits makes the set watch the socket
    socket->async_read_some(asio::buffer(buffer), into(watched));
    settle();
    error_code ec;
    socket->cancel(ec);
    finish(watched);
    const int shared = ::dup(socket->native_handle());
    ASSERT_GE(shared, 0);
    socket.reset();

    Result other_read;  // keeps the set waited on
    other->async_read_some(asio::buffer(buffer), into(other_read));
    asio::write(peer, asio::buffer("late", 4));
    settle();
    asio::write(other_peer, asio::buffer("x", 1));
    finish(other_read);
    EXPECT_EQ(other_read.n, 1u);
    ::close(shared);
}

TEST_F(FrontSocket, ReleasedToAsioTheConnectionGoesOnWhereItWas) {
    auto [socket, peer] = connect();
    char buffer[16];
    asio::write(peer, asio::buffer("head", 4));
    const Result head = read_now(*socket, asio::buffer(buffer));
    ASSERT_EQ(std::string(buffer, head.n), "head");
    // Waited on once, so watched by the thread's set, before it is handed over.
    Result waiting;
    socket->async_read_some(asio::buffer(buffer), into(waiting));
    settle();
    error_code ec;
    socket->cancel(ec);
    finish(waiting);

    tcp::socket taken = socket->release(ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_FALSE(socket->is_open());
    asio::write(peer, asio::buffer("frame", 5));
    std::string got(5, '\0');
    Result read;
    asio::async_read(taken, asio::buffer(got), into(read));
    finish(read);
    EXPECT_EQ(got, "frame");
    asio::write(taken, asio::buffer("reply", 5));
    std::string reply(5, '\0');
    asio::read(peer, asio::buffer(reply));
    EXPECT_EQ(reply, "reply");
}

// A coroutine waiting on a socket it owns is dropped with the context, as
// Asio drops its own (the sanitizers' leak check sees one that is not).
TEST(FrontSocketShutdown, ACoroutineWaitingOnItsSocketIsDroppedWithTheContext) {
    std::weak_ptr<int> alive;
    {
        asio::io_context io;
        tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        asio::io_context peer_io;
        tcp::socket peer(peer_io);
        peer.connect(acceptor.local_endpoint());
        tcp::socket accepted(io);
        acceptor.accept(accepted);
        auto owned = std::make_shared<int>(1);
        alive = owned;
        asio::co_spawn(
            io,
            [](tcp::socket accepted, std::shared_ptr<int> owned) -> asio::awaitable<void> {
                Socket socket(std::move(accepted));
                char buffer[8];
                co_await socket.async_read_some(asio::buffer(buffer), asio::use_awaitable);
                (void)owned;
            }(std::move(accepted), std::move(owned)),
            asio::detached);
        io.run_for(50ms);
        EXPECT_FALSE(alive.expired());
    }
    EXPECT_TRUE(alive.expired());
}

}  // namespace
}  // namespace zav::api::front
