#pragma once
// For tests that talk HTTP to the front over a real socket: serves a router on 127.0.0.1 at a
// free port, on its own I/O threads, until destroyed.

#include "api/http_server.hpp"
#include "api/router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zav::api::testing {

class LoopbackServer {
public:
    explicit LoopbackServer(std::shared_ptr<Router> router, ServerLimits limits = {}, int threads = 1) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
        std::promise<std::uint16_t> bound;
        boost::asio::co_spawn(
            io_,
            [](std::shared_ptr<Router> router, std::promise<std::uint16_t>& bound,
               ServerLimits limits) -> boost::asio::awaitable<void> {
                auto acceptor = co_await bind_listener("127.0.0.1", 0);
                bound.set_value(acceptor.local_endpoint().port());
                co_await serve(std::move(acceptor), std::move(router), limits);
            }(std::move(router), bound, limits),
            boost::asio::detached);
        port_ = bound.get_future().get();
    }
    ~LoopbackServer() {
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

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
    std::vector<std::thread> threads_;
    std::uint16_t port_ = 0;
};

}  // namespace zav::api::testing
