#pragma once
// What a handler that takes the connection over (the WebSocket upgrade) receives: the
// connection's stream, the request as the HTTP library read it, and the bytes the client
// sent after the request that the server has already read. Heavy: include it only where
// the connection is taken over.
//
// The connection's deadlines are off once it is handed over; the handler sets its own.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <functional>

namespace zav::api {

namespace front {
class ClientShare;
class Room;
enum class Admission;
}  // namespace front

struct Upgrade {
    boost::beast::tcp_stream& stream;
    // The handler may empty it once the handshake is done.
    boost::beast::http::request<boost::beast::http::string_body>& request;
    // Read from the connection beyond the request; the handler consumes what it uses.
    boost::beast::flat_buffer& already_read;
    // The connection's part of what clients make the server hold (api/front/client_budget.hpp):
    // what the protocol that takes over receives takes its room from there, from the budget's
    // open part,
    front::ClientShare& share;
    // through this: makes `room` stand for `total` bytes, waited for unread. Meanwhile the
    // connection ranks at the connection bound as one that waits, and may be closed there
    // (closing).
    std::function<boost::asio::awaitable<front::Admission>(front::Room& room, std::size_t total)> admit;
};

}  // namespace zav::api
