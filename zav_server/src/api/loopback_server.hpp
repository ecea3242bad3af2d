#pragma once
// For tests that talk HTTP to the front over a real socket: serves a router on 127.0.0.1 at a
// free port, on I/O threads of its own, until destroyed.

#include "api/http_server.hpp"
#include "api/router.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zav::api::testing {

// At the end the server stops accepting and its threads run until the work that served
// requests started has finished (database writes in the background among them). What still
// runs after `grace` (a scheduler loop left running, a stalled client's connection) is dropped
// with the I/O contexts; a grace of zero drops it at once.
//
// The server runs as the server does: `threads` I/O threads of one io_context each, the
// accept loop on the first.
class LoopbackServer {
public:
    // `budget`: the client budget to serve with, for a test that looks at it; else one made
    // from `limits`.
    explicit LoopbackServer(std::shared_ptr<Router> router, ServerLimits limits = {}, int threads = 1,
                            std::chrono::milliseconds grace = std::chrono::seconds(10),
                            std::shared_ptr<front::ClientBudget> budget = nullptr)
        : grace_(grace), threads_(static_cast<std::size_t>(std::max(threads, 1))) {
        std::promise<std::uint16_t> bound;
        boost::asio::co_spawn(
            threads_.context(0),
            [](std::shared_ptr<Router> router, std::promise<std::uint16_t>& bound, ServerLimits limits,
               std::vector<boost::asio::any_io_executor> workers,
               std::shared_ptr<front::ClientBudget> budget) -> boost::asio::awaitable<void> {
                auto acceptor = co_await bind_listener("127.0.0.1", 0);
                bound.set_value(acceptor.local_endpoint().port());
                co_await serve(std::move(acceptor), std::move(router), std::move(workers), limits, std::move(budget));
            }(std::move(router), bound, limits, threads_.executors(), std::move(budget)),
            boost::asio::bind_cancellation_slot(stop_accepting_.slot(), boost::asio::detached));
        port_ = bound.get_future().get();
    }
    ~LoopbackServer() {
        if (grace_.count() > 0) {
            boost::asio::post(threads_.context(0),
                              [this] { stop_accepting_.emit(boost::asio::cancellation_type::terminal); });
            threads_.finish(grace_);
        }
        // The threads' destructor stops what is left.
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT" followed by `path`.
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    // Runs `f` on the server's first thread and waits for it. With one thread nothing else
    // of the server runs meanwhile.
    template <class F>
    void on_server_thread(F&& f) {
        std::promise<void> done;
        boost::asio::post(threads_.context(0), [&] {
            f();
            done.set_value();
        });
        done.get_future().get();
    }

private:
    std::chrono::milliseconds grace_;
    // Declared before the threads, which hold the accept loop that listens to it.
    boost::asio::cancellation_signal stop_accepting_;
    IoThreads threads_;
    std::uint16_t port_ = 0;
};

}  // namespace zav::api::testing
