#pragma once
// The HTTP/1.1 server: binds the listening socket and serves a Router on it, one
// coroutine per connection (on a strand of its own), keep-alive, per-path body limits.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace zav::api {

class Router;

// A listening socket on `host`:`port`. A literal IP address is used as it is; a name is
// resolved (on the resolver's own thread, never blocking the I/O threads) and its
// addresses are tried in order, the first that binds winning. Throws zav::Error with the
// resolver's text, "could not resolve to any address", or the operating system's text of
// the last failed attempt.
boost::asio::awaitable<boost::asio::ip::tcp::acceptor> bind_listener(std::string host, std::uint16_t port);

// Accepts connections for ever, each served in its own task. A transient accept failure
// (out of descriptors or memory, a connection aborted before it was taken) is logged and
// the loop goes on; any other ends serving with a zav::Error.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Router> router);

// Whether an accept failure is one to log and retry; `pause` tells whether to wait a
// moment first (resources exhausted).
bool is_transient_accept_error(const boost::system::error_code& error, bool* pause = nullptr);

}  // namespace zav::api
