#pragma once
// For tests that talk HTTP to the front over a real socket: serves a router on 127.0.0.1 at a
// free port, on I/O threads of its own, until destroyed.

#include "api/http_server.hpp"
#include "api/router.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zav::api::testing {

// At the end the server stops accepting and its threads run until the work that served
// requests started has finished (database writes in the background among them). What still
// runs after `grace` (a scheduler loop left running, a stalled client's connection) is dropped
// with the I/O context; a grace of zero drops it at once.
class LoopbackServer {
public:
    explicit LoopbackServer(std::shared_ptr<Router> router, ServerLimits limits = {}, int threads = 1,
                            std::chrono::milliseconds grace = std::chrono::seconds(10))
        : grace_(grace) {
        for (int i = 0; i < threads; ++i) {
            threads_.emplace_back([this] {
                io_.run();
                std::lock_guard lock(mutex_);
                ++ended_;
                ended_cv_.notify_all();
            });
        }
        std::promise<std::uint16_t> bound;
        boost::asio::co_spawn(
            io_,
            [](std::shared_ptr<Router> router, std::promise<std::uint16_t>& bound,
               ServerLimits limits) -> boost::asio::awaitable<void> {
                auto acceptor = co_await bind_listener("127.0.0.1", 0);
                bound.set_value(acceptor.local_endpoint().port());
                co_await serve(std::move(acceptor), std::move(router), limits);
            }(std::move(router), bound, limits),
            boost::asio::bind_cancellation_slot(stop_accepting_.slot(), boost::asio::detached));
        port_ = bound.get_future().get();
    }
    ~LoopbackServer() {
        if (grace_.count() > 0) {
            boost::asio::post(io_, [this] {
                stop_accepting_.emit(boost::asio::cancellation_type::terminal);
                work_.reset();
            });
            std::unique_lock lock(mutex_);
            ended_cv_.wait_for(lock, grace_, [this] { return ended_ == threads_.size(); });
        }
        io_.stop();
        for (auto& thread : threads_) thread.join();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT" followed by `path`.
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    // Runs `f` on one of the server's threads and waits for it. With one thread nothing else
    // runs there meanwhile.
    template <class F>
    void on_server_thread(F&& f) {
        std::promise<void> done;
        boost::asio::post(io_, [&] {
            f();
            done.set_value();
        });
        done.get_future().get();
    }

private:
    std::chrono::milliseconds grace_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
    boost::asio::cancellation_signal stop_accepting_;
    std::mutex mutex_;
    std::condition_variable ended_cv_;
    std::size_t ended_ = 0;
    std::vector<std::thread> threads_;
    std::uint16_t port_ = 0;
};

}  // namespace zav::api::testing
