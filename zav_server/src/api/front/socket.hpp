#pragma once
// A client connection's socket, waited on by its I/O thread's own readiness set
// (Readiness) in place of Asio's reactor. It remembers whether its last transfer
// found the socket drained (or full), so that the read for a keep-alive
// connection's next request waits for the readiness event at once, where a
// socket of Asio's first tries a read that finds nothing: one system call less
// per request. It keeps to the stream interface Asio's and Beast's writes and
// reads take (async_read_some, async_write_some, get_executor). Internal to the
// HTTP front.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/intrusive/list_hook.hpp>

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace zav::api::front {

class Readiness;

// Makes the readiness set of the thread that runs `context` now, while
// descriptors are to be had, rather than at the first wait of its first
// connection, which may come at the connection bound.
void prepare_readiness(boost::asio::execution_context& context);

class Socket {
public:
    using executor_type = boost::asio::any_io_executor;
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

    // Takes the native socket of `socket` over from Asio's reactor, and makes it
    // non-blocking.
    explicit Socket(boost::asio::ip::tcp::socket socket);
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    executor_type get_executor() const noexcept { return executor_; }
    // -1 once closed. May be read from another thread.
    int native_handle() const noexcept { return fd_.load(std::memory_order_relaxed); }
    bool is_open() const noexcept { return native_handle() >= 0; }

    // As Asio's sockets: a read of at least one byte, or eof; a write of at least
    // one. The handler is never run inside the call.
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& buffers) { start(read_, std::move(handler), buffers); }, token,
            buffers);
    }
    // Ends once a read may find bytes (or eof, or an error), with no buffer held
    // meanwhile; at once when the last read did not drain the socket. Its
    // handler takes (error, 0).
    template <class Token>
    auto async_wait_readable(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler) { start(read_, std::move(handler), boost::asio::mutable_buffer(), true); }, token);
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& buffers) { start(write_, std::move(handler), buffers); }, token,
            buffers);
    }

    // The bytes the peer has taken from it so far (written to the socket). May be read from
    // another thread.
    std::uint64_t written() const noexcept { return written_.load(std::memory_order_relaxed); }
    // When the socket last took bytes of a write (the epoch of the steady clock: never). May be
    // read from another thread.
    std::chrono::steady_clock::time_point wrote_at() const noexcept {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(wrote_at_.load(std::memory_order_relaxed)));
    }

    // Whether the last write found the socket full (its peer has not taken what it was sent): a
    // write waits for the peer, not for this side's bytes. May be read from another thread.
    bool full() const noexcept { return full_.load(std::memory_order_relaxed); }

    // Whether a read now is worth its system call: the last one did not drain
    // the socket, or a readiness event came since.
    bool readable() const noexcept { return read_.ready; }

    // Reads or writes what there is, or what the socket takes, now; would_block
    // when that is nothing.
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        return transfer_now(read_, buffers, ec);
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
        return transfer_now(write_, buffers, ec);
    }

    // Runs `gone`, on the socket's thread, once what is awaited from the peer can no longer
    // come: the connection has failed (reset), or the peer has ended its sending with fewer
    // than `needed` bytes unread in the socket. For a connection that the server has stopped
    // reading, which no read would find ended; or this side has closed it (close runs `gone`).
    // Replaces the watch before; an empty `gone` ends it, as cancel does. False, watching
    // nothing, when that is so already.
    bool watch_end(std::size_t needed, std::function<void()> gone);

    // The waiting read and write end with operation_aborted, through the
    // executor's queue.
    void cancel(boost::system::error_code& ec);
    void shutdown(boost::asio::ip::tcp::socket::shutdown_type how, boost::system::error_code& ec);
    // Closes, ends the waiting read and write as cancel does, and runs the end's watch
    // (watch_end) as the peer's going would.
    void close(boost::system::error_code& ec);
    // Hands the native socket back to Asio, for a connection that another
    // protocol takes over; this one is closed after it.
    boost::asio::ip::tcp::socket release(boost::system::error_code& ec);

private:
    friend class Readiness;
    static constexpr int max_buffers = 8;  // more in one call: a shorter write, as the stream allows
    struct Op {
        explicit Op(bool reading) : reading(reading) {}
        bool reading;
        // The last transfer did not find the socket drained (reading) or full
        // (writing), or a readiness event came since: worth a system call.
        bool ready = true;
        bool wait_only = false;  // a wait for readiness, with no transfer
        // Reading: the peer has ended its sending (or the connection failed), so
        // the end is still to be read after a short read, and no event will
        // say so again.
        bool peer_done = false;
        int count = 0;
        std::size_t size = 0;
        iovec iov[max_buffers]{};
        Handler handler;  // waiting for readiness
    };

    template <class Buffers>
    static void gather(const Buffers& buffers, Op& op) {
        op.count = 0;
        op.size = 0;
        const auto end = boost::asio::buffer_sequence_end(buffers);
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end && op.count < max_buffers; ++it) {
            const boost::asio::const_buffer buffer(*it);
            if (buffer.size() == 0) continue;
            op.iov[op.count++] = iovec{const_cast<void*>(buffer.data()), buffer.size()};
            op.size += buffer.size();
        }
    }

    template <class H, class Buffers>
    void start(Op& op, H handler, const Buffers& buffers, bool wait_only = false) {
        gather(buffers, op);
        op.wait_only = wait_only;
        boost::system::error_code ec;
        std::size_t n = 0;
        if (!is_open()) {
            ec = boost::asio::error::bad_descriptor;
        } else if (wait_only ? !op.ready : op.size != 0 && (!op.ready || !transfer(op, ec, n))) {
            wait(op, Handler(std::move(handler)));
            return;
        }
        boost::asio::post(executor_, boost::asio::append(std::move(handler), ec, n));
    }

    template <class Buffers>
    std::size_t transfer_now(Op& op, const Buffers& buffers, boost::system::error_code& ec) {
        Op now(op.reading);
        now.peer_done = op.peer_done;
        gather(buffers, now);
        std::size_t n = 0;
        ec = {};
        if (!is_open()) {
            ec = boost::asio::error::bad_descriptor;
        } else if (now.size != 0 && !transfer(now, ec, n)) {
            ec = boost::asio::error::would_block;
        }
        op.ready = now.ready;
        return n;
    }

    // One system call for `op`: false when the socket would block, else true
    // with the outcome in `ec` and `n`.
    bool transfer(Op& op, boost::system::error_code& ec, std::size_t& n);
    // Parks `op` with `handler` until a readiness event; on failure to watch the
    // socket, ends it with that error.
    void wait(Op& op, Handler handler);
    // A readiness event: the waiting transfers are tried, and those done end.
    void on_event(std::uint32_t events);
    // Ends `handler` with `ec` through the executor's queue.
    void end_later(Handler handler, boost::system::error_code ec);
    // Ends the handlers that wait with operation_aborted, and the watch for the
    // end; the socket leaves the waiting list.
    void abort_waits();
    // Whether the watch for the end has seen it.
    bool ended_for_watch() const;

    executor_type executor_;
    std::atomic<int> fd_;
    std::atomic<std::uint64_t> written_{0};
    std::atomic<std::chrono::steady_clock::rep> wrote_at_{0};
    std::atomic<bool> full_{false};
    Readiness* readiness_ = nullptr;  // once watched
    std::uint32_t watched_ = 0;       // the events it is registered for
    Op read_{true};
    Op write_{false};
    bool failed_ = false;              // a failure (reset) has been seen
    std::function<void()> end_watch_;  // watch_end's
    std::size_t end_needed_ = 0;
    boost::intrusive::list_member_hook<> waiting_;  // in readiness_->waiting while a handler waits
};

}  // namespace zav::api::front
