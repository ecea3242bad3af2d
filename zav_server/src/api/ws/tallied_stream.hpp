#pragma once
// The live connection's socket as its WebSocket stream reads it, through the frame tally
// (frame_tally.hpp), and writes it, counting its bytes. Included by the live channel's sources alone: it brings Beast.

#include "api/ws/frame_tally.hpp"

#include <boost/asio/compose.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>

namespace zav::api {

// Every byte read from the client goes through the frame tally first. Once a message has had
// too many frames, `exceeded` is called (once) and the client's bytes are no longer read: a
// read waits until the socket is closed, and ends then.
class TalliedStream {
public:
    using executor_type = boost::beast::tcp_stream::executor_type;

    TalliedStream(boost::beast::tcp_stream& stream, FrameTally& tally, std::function<void()> exceeded)
        : stream_(stream), tally_(tally), exceeded_(std::move(exceeded)) {}

    executor_type get_executor() { return stream_.get_executor(); }
    boost::beast::tcp_stream& next_layer() { return stream_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        namespace asio = boost::asio;
        return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            [this, buffers, started = false](auto& self, boost::system::error_code ec = {}, std::size_t n = 0) mutable {
                if (!started) {
                    started = true;
                    if (tally_.exceeded()) {
                        stream_.socket().async_wait(asio::socket_base::wait_error,
                                                    [self = std::move(self)](boost::system::error_code) mutable {
                                                        self.complete(asio::error::operation_aborted, 0);
                                                    });
                        return;
                    }
                    stream_.async_read_some(buffers, std::move(self));
                    return;
                }
                take(buffers, n);
                self.complete(ec, n);
            },
            token, stream_);
    }

    // Each write's bytes are counted (written()).
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        namespace asio = boost::asio;
        return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            [this, buffers, started = false](auto& self, boost::system::error_code ec = {}, std::size_t n = 0) mutable {
                if (!started) {
                    started = true;
                    stream_.async_write_some(buffers, std::move(self));
                    return;
                }
                written_ += n;
                self.complete(ec, n);
            },
            token, stream_);
    }
    // The bytes written to the socket so far.
    std::uint64_t written() const { return written_; }

    // Bytes the client sent before the stream was made, which the stream reads first.
    void take(boost::asio::const_buffer bytes) {
        if (tally_.exceeded()) return;
        if (!tally_.take({static_cast<const std::uint8_t*>(bytes.data()), bytes.size()})) exceeded_();
    }

private:
    template <class Buffers>
    void take(const Buffers& buffers, std::size_t n) {
        namespace asio = boost::asio;
        for (auto it = asio::buffer_sequence_begin(buffers); n != 0 && it != asio::buffer_sequence_end(buffers); ++it) {
            const asio::const_buffer piece(*it);
            const auto size = std::min(n, piece.size());
            take(asio::const_buffer(piece.data(), size));
            n -= size;
        }
    }

    boost::beast::tcp_stream& stream_;
    FrameTally& tally_;
    std::function<void()> exceeded_;
    std::uint64_t written_ = 0;
};

// The closing handshake ends on the socket itself (found by argument-dependent lookup).
template <class Handler>
void async_teardown(boost::beast::role_type role, TalliedStream& stream, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer().socket(), std::forward<Handler>(handler));
}

}  // namespace zav::api
