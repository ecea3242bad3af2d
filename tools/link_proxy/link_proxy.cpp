#include "link_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <mutex>
#include <thread>

namespace zav::link_proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using fake_meter::Bytes;

// The coroutines hold plain pointers to this, so it must outlive the thread. The io context is
// declared before the acceptor that is built on it. The mutex guards only the two totals; the
// settings are written before the thread starts and not changed afterwards.
struct DroppingProxy::State {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    tcp::endpoint upstream;
    std::size_t answers = 0;
    Drop drop = Drop::close;
    fake_meter::Framer framer;
    std::thread thread;

    mutable std::mutex mutex;
    std::size_t forwarded = 0;
    std::size_t dropped = 0;
};

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// One client's link and its own link to the meter; whichever side ends closes both.
struct Link {
    // The executor is taken from the member client, which is declared first and so is already
    // built when meter is initialised.
    explicit Link(tcp::socket c) : client(std::move(c)), meter(client.get_executor()) {}
    tcp::socket client;
    tcp::socket meter;

    // Both coroutines of a link call this when they finish, and the second call returns at the
    // open check. Closing both sockets also makes the other coroutine's pending read or write
    // fail, which ends it.
    void close(bool reset_client) {
        boost::system::error_code ignored;
        if (!client.is_open()) return;
        if (reset_client) {
            // Lingering for zero seconds makes the close send a reset instead of an orderly end of
            // stream.
            client.set_option(asio::socket_base::linger(true, 0), ignored);
        } else {
            client.shutdown(tcp::socket::shutdown_both, ignored);
        }
        client.close(ignored);
        meter.close(ignored);
    }
};

asio::awaitable<void> meter_to_client(std::shared_ptr<Link> link) {
    Bytes chunk(4096);
    for (;;) {
        auto [ec, n] = co_await link->meter.async_read_some(asio::buffer(chunk), use_tuple);
        if (ec) break;
        auto [write_ec, written] = co_await asio::async_write(link->client, asio::buffer(chunk.data(), n), use_tuple);
        if (write_ec) break;
    }
    link->close(false);
}

asio::awaitable<void> client_to_meter(DroppingProxy::State* state, std::shared_ptr<Link> link) {
    // Bytes received but not yet forwarded; an incomplete request stays here until the rest
    // arrives.
    Bytes buffered;
    Bytes chunk(4096);
    std::size_t passed = 0;
    for (;;) {
        auto [ec, n] = co_await link->client.async_read_some(asio::buffer(chunk), use_tuple);
        if (ec) break;
        buffered.insert(buffered.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        while (const auto length = state->framer(buffered)) {
            // Checked before forwarding, and per connection: with answers = 2 the third complete
            // request never reaches the meter and ends the link, and with 0 the first one does.
            if (passed == state->answers) {
                {
                    std::lock_guard lock(state->mutex);
                    ++state->dropped;
                }
                link->close(state->drop == DroppingProxy::Drop::reset);
                co_return;
            }
            // At least one byte is taken so that a framer returning 0 cannot loop forever, and no
            // more than has been received.
            const auto take = static_cast<std::ptrdiff_t>(std::clamp<std::size_t>(*length, 1, buffered.size()));
            auto [write_ec, written] =
                co_await asio::async_write(link->meter, asio::buffer(buffered.data(), static_cast<std::size_t>(take)),
                                           use_tuple);
            if (write_ec) {
                link->close(false);
                co_return;
            }
            buffered.erase(buffered.begin(), buffered.begin() + take);
            ++passed;
            // Taken after the write, so the lock is never held across a co_await.
            std::lock_guard lock(state->mutex);
            ++state->forwarded;
        }
    }
    link->close(false);
}

asio::awaitable<void> accept_loop(DroppingProxy::State* state) {
    for (;;) {
        auto [ec, socket] = co_await state->acceptor.async_accept(use_tuple);
        if (ec) {
            if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
            continue;
        }
        auto link = std::make_shared<Link>(std::move(socket));
        // Awaited inside the loop, so the next client is accepted only once this connection
        // attempt has succeeded or failed.
        auto [connect_ec] = co_await link->meter.async_connect(state->upstream, use_tuple);
        if (connect_ec) {
            link->close(false);
            continue;
        }
        boost::system::error_code ignored;
        link->client.set_option(tcp::no_delay(true), ignored);
        link->meter.set_option(tcp::no_delay(true), ignored);
        asio::co_spawn(state->io, meter_to_client(link), asio::detached);
        asio::co_spawn(state->io, client_to_meter(state, link), asio::detached);
    }
}

}  // namespace

DroppingProxy::DroppingProxy(std::uint16_t upstream_port, std::size_t answers, Drop drop, fake_meter::Framer framer)
    : state_(std::make_unique<State>()) {
    state_->upstream = tcp::endpoint(asio::ip::address_v4::loopback(), upstream_port);
    state_->answers = answers;
    state_->drop = drop;
    state_->framer = std::move(framer);
    state_->acceptor.open(tcp::v4());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    state_->acceptor.listen();
    // Binding to port 0 lets the system choose, so the real port can only be read back after the
    // bind.
    port_ = state_->acceptor.local_endpoint().port();
    asio::co_spawn(state_->io, accept_loop(state_.get()), asio::detached);
    // Started last, once the state is complete. The pending accept keeps run() busy until the
    // destructor stops it.
    state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

DroppingProxy::~DroppingProxy() {
    // Stop comes before join, which would otherwise wait forever on the accept loop. After the
    // join nothing uses the state, so it can be freed.
    state_->io.stop();
    if (state_->thread.joinable()) state_->thread.join();
}

std::size_t DroppingProxy::forwarded() const {
    std::lock_guard lock(state_->mutex);
    return state_->forwarded;
}

std::size_t DroppingProxy::dropped() const {
    std::lock_guard lock(state_->mutex);
    return state_->dropped;
}

}  // namespace zav::link_proxy
