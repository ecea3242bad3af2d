#include "api/front/socket.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/query.hpp>
#include <boost/intrusive/list.hpp>

#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace zav::api::front {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

error_code last_error() { return {errno, asio::error::get_system_category()}; }

}  // namespace

// The readiness set of one I/O thread's sockets: an edge-triggered epoll set,
// itself waited on through Asio's reactor while a socket of the thread waits,
// so that the thread's context has work exactly as long as Asio's own sockets
// would give it. Each readiness wait serves every event that has come since.
class Readiness : public asio::execution_context::service {
public:
    using key_type = Readiness;
    static inline asio::execution_context::id id;

    explicit Readiness(asio::execution_context& context)
        : service(context), set_(::epoll_create1(EPOLL_CLOEXEC)), wait_(static_cast<asio::io_context&>(context)) {
        if (set_ < 0) throw std::system_error(last_error(), "epoll_create1");
        wait_.assign(set_);
    }

    // Registers `socket` for `events`, edge-triggered.
    error_code watch(Socket& socket, std::uint32_t events) {
        epoll_event event{};
        event.events = events | EPOLLET;
        event.data.ptr = &socket;
        const int op = socket.watched_ == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
        if (::epoll_ctl(set_, op, socket.native_handle(), &event) != 0) return last_error();
        socket.watched_ = events;
        return {};
    }
    void unwatch(Socket& socket) {
        if (socket.watched_ != 0 && socket.is_open()) {
            epoll_event ignored{};
            ::epoll_ctl(set_, EPOLL_CTL_DEL, socket.native_handle(), &ignored);
        }
        socket.watched_ = 0;
        forget(socket);
    }
    // A socket closed or gone: events of it not yet served are dropped.
    void forget(Socket& socket) {
        for (int i = serving_ + 1; i < served_; ++i) {
            if (events_[i].data.ptr == &socket) events_[i].data.ptr = nullptr;
        }
    }

    void add_waiting(Socket& socket) {
        if (!socket.waiting_.is_linked()) waiting_.push_back(socket);
        arm();
    }
    void remove_waiting(Socket& socket) {
        if (socket.waiting_.is_linked()) waiting_.erase(waiting_.iterator_to(socket));
    }

private:
    using Waiting = boost::intrusive::list<
        Socket, boost::intrusive::member_hook<Socket, boost::intrusive::list_member_hook<>, &Socket::waiting_>>;

    void shutdown() override {
        shut_down_ = true;
        // The waiting handlers own the coroutines that own their sockets: they
        // are dropped unrun, as Asio drops its own at shutdown.
        while (!waiting_.empty()) {
            Socket& socket = waiting_.front();
            waiting_.pop_front();
            auto read = std::move(socket.read_.handler);
            auto write = std::move(socket.write_.handler);
            socket.end_watch_ = nullptr;
        }
        error_code ignored;
        wait_.close(ignored);
    }

    void arm() {
        if (armed_ || shut_down_ || waiting_.empty()) return;
        armed_ = true;
        wait_.async_wait(asio::posix::descriptor_base::wait_read, [this](error_code ec) { serve(ec); });
    }

    void serve(error_code ec) {
        armed_ = false;
        if (ec || shut_down_) return;
        struct Rearm {
            Readiness& self;
            ~Rearm() {
                self.served_ = 0;
                self.serving_ = 0;
                self.arm();
            }
        } rearm{*this};
        // A few rounds at most before the thread's other work has its turn.
        for (int round = 0; round < 4; ++round) {
            int count = ::epoll_wait(set_, events_.data(), static_cast<int>(events_.size()), 0);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) break;
            served_ = count;
            for (serving_ = 0; serving_ < count; ++serving_) {
                if (auto* socket = static_cast<Socket*>(events_[serving_].data.ptr)) {
                    socket->on_event(events_[serving_].events);
                }
            }
            served_ = 0;
            if (count < static_cast<int>(events_.size())) break;
        }
    }

    int set_;
    asio::posix::stream_descriptor wait_;  // owns set_
    Waiting waiting_;
    bool armed_ = false;
    bool shut_down_ = false;
    std::array<epoll_event, 64> events_{};
    int served_ = 0, serving_ = 0;  // the events of the present round, and the one served
};

void prepare_readiness(asio::execution_context& context) { asio::use_service<Readiness>(context); }

Socket::Socket(tcp::socket socket) : executor_(socket.get_executor()), fd_(-1) {
    error_code ec;
    socket.non_blocking(true, ec);
    if (ec) throw boost::system::system_error(ec, "non_blocking");
    const int fd = socket.release(ec);
    if (ec) throw boost::system::system_error(ec, "release");
    fd_.store(fd, std::memory_order_relaxed);
}

Socket::~Socket() {
    error_code ignored;
    close(ignored);
}

bool Socket::transfer(Op& op, error_code& ec, std::size_t& n) {
    const int fd = native_handle();
    for (;;) {
        ssize_t done;
        if (op.reading) {
            if (op.count == 1) {
                done = ::recv(fd, op.iov[0].iov_base, op.iov[0].iov_len, 0);
            } else {
                msghdr message{};
                message.msg_iov = op.iov;
                message.msg_iovlen = static_cast<std::size_t>(op.count);
                done = ::recvmsg(fd, &message, 0);
            }
        } else {
            msghdr message{};
            message.msg_iov = op.iov;
            message.msg_iovlen = static_cast<std::size_t>(op.count);
            done = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        }
        if (done >= 0) {
            n = static_cast<std::size_t>(done);
            ec = {};
            if (!op.reading) full_.store(n < op.size, std::memory_order_relaxed);
            if (!op.reading && n > 0) {
                written_.fetch_add(n, std::memory_order_relaxed);
                wrote_at_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
            }
            if (op.reading && done == 0) {
                ec = asio::error::eof;  // and it stays readable
            } else if (n < op.size && !op.peer_done) {
                op.ready = false;  // drained, or full: the next event says when again
            }
            return true;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            op.ready = false;
            if (!op.reading) full_.store(true, std::memory_order_relaxed);
            return false;
        }
        ec = last_error();
        n = 0;
        return true;
    }
}

void Socket::wait(Op& op, Handler handler) {
    if (readiness_ == nullptr) {
        auto& context = asio::query(executor_, asio::execution::context);
        readiness_ = &asio::use_service<Readiness>(context);
    }
    // Writes are rarely waited for: the socket is watched for them from the
    // first one that is.
    const std::uint32_t events =
        EPOLLIN | EPOLLRDHUP | (op.reading ? 0u : std::uint32_t{EPOLLOUT}) | (watched_ & EPOLLOUT);
    if (events != watched_) {
        if (auto ec = readiness_->watch(*this, events)) {
            end_later(std::move(handler), ec);
            return;
        }
    }
    op.handler.swap(handler);  // (this Asio's move assignment wraps the handler in itself)
    readiness_->add_waiting(*this);
}

void Socket::on_event(std::uint32_t events) {
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) read_.ready = true;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) read_.peer_done = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) write_.ready = true;
    // This side has shut nothing: a hang-up is the peer's reset or a failure.
    if (events & (EPOLLHUP | EPOLLERR)) failed_ = true;
    // The handlers are taken out before any runs: a handler may end the
    // connection, and this socket with it.
    Handler done[2];
    error_code ec[2];
    std::size_t n[2]{};
    int count = 0;
    for (Op* op : {&read_, &write_}) {
        if (op->handler && op->ready && (op->wait_only || transfer(*op, ec[count], n[count]))) {
            done[count++].swap(op->handler);
        }
    }
    std::function<void()> gone;
    if (end_watch_ && ended_for_watch()) gone.swap(end_watch_);
    if (count == 0 && !gone) return;
    if (!read_.handler && !write_.handler && !end_watch_) readiness_->remove_waiting(*this);
    for (int i = 0; i < count; ++i) std::move(done[i])(ec[i], n[i]);
    if (gone) gone();
}

bool Socket::ended_for_watch() const {
    if (failed_) return true;
    if (!read_.peer_done) return false;
    int unread = 0;
    return ::ioctl(native_handle(), FIONREAD, &unread) != 0 || static_cast<std::size_t>(unread) < end_needed_;
}

bool Socket::watch_end(std::size_t needed, std::function<void()> gone) {
    end_watch_ = nullptr;
    if (!gone) {
        if (readiness_ != nullptr && !read_.handler && !write_.handler) readiness_->remove_waiting(*this);
        return true;
    }
    if (!is_open()) return false;
    end_needed_ = needed;
    if (ended_for_watch()) return false;
    if (readiness_ == nullptr) {
        auto& context = asio::query(executor_, asio::execution::context);
        readiness_ = &asio::use_service<Readiness>(context);
    }
    // Watched for the peer's end, and waiting, so that its events are served. Unwatched,
    // it is left to the read that comes when the wait ends.
    const std::uint32_t events = EPOLLIN | EPOLLRDHUP | (watched_ & EPOLLOUT);
    if (events != watched_ && readiness_->watch(*this, events)) return true;
    end_watch_ = std::move(gone);
    readiness_->add_waiting(*this);
    return true;
}

void Socket::end_later(Handler handler, error_code ec) {
    // Run by the socket's executor, the thread of every handler that waits
    // here: the handler's own executor is not asked for.
    asio::post(executor_, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec, std::size_t{0}); });
}

void Socket::abort_waits() {
    end_watch_ = nullptr;
    if (readiness_ != nullptr) readiness_->remove_waiting(*this);
    for (Op* op : {&read_, &write_}) {
        if (op->handler) end_later(std::move(op->handler), asio::error::operation_aborted);
    }
}

void Socket::cancel(error_code& ec) {
    ec = {};
    abort_waits();
}

void Socket::shutdown(tcp::socket::shutdown_type how, error_code& ec) {
    ec = {};
    if (!is_open()) {
        ec = asio::error::bad_descriptor;
    } else if (::shutdown(native_handle(), static_cast<int>(how)) != 0) {
        ec = last_error();
    }
}

void Socket::close(error_code& ec) {
    ec = {};
    const int fd = native_handle();
    if (fd < 0) return;
    // Out of the set first: closing the descriptor takes the socket out of the
    // set only if no other process shares it (a child forked meanwhile does), and
    // its events would go on naming this object after it is gone.
    if (readiness_ != nullptr) readiness_->unwatch(*this);
    watched_ = 0;
    fd_.store(-1, std::memory_order_relaxed);
    if (::close(fd) != 0 && errno != EINTR) ec = last_error();
    // Closed by this side (to make room at the cap, say): nothing more can come from the peer,
    // as if it had gone, so its end's watch runs rather than being dropped with the waits.
    std::function<void()> gone;
    gone.swap(end_watch_);
    abort_waits();
    if (gone) gone();
}

tcp::socket Socket::release(error_code& ec) {
    ec = {};
    tcp::socket socket(executor_);
    const int fd = native_handle();
    if (fd < 0) {
        ec = asio::error::bad_descriptor;
        return socket;
    }
    if (readiness_ != nullptr) readiness_->unwatch(*this);
    abort_waits();
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ec = last_error();
        return socket;
    }
    socket.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (!ec) fd_.store(-1, std::memory_order_relaxed);
    return socket;
}

}  // namespace zav::api::front
