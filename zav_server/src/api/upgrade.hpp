#pragma once
// What a handler that takes the connection over (the WebSocket upgrade) receives: the
// connection's stream, the request as the HTTP library read it, the bytes the client sent after
// the request that the server has already read, and the connection's share of the client-memory
// budget. Heavy: include it only where the connection is taken over.
//
// The connection's deadlines are off once it is handed over; the handler sets its own.

#include "api/client_memory.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace zav::api {

// The bytes read from a client's connection and not yet taken, with the room in the
// client-memory budget that the buffer holds for the head read into it (its growth past the
// pooled size, and the head's parsed form while that is in use): the room goes with the buffer.
struct ReadBuffer {
    boost::beast::flat_buffer bytes;
    Room room;
};

struct Upgrade {
    boost::beast::tcp_stream& stream;
    // The handler may empty it once the handshake is done.
    boost::beast::http::request<boost::beast::http::string_body>& request;
    // Read from the connection beyond the request; the handler consumes what it uses, and empties
    // it (its room going with it) once the handshake is done.
    ReadBuffer& already_read;
    // What the protocol that takes over receives takes its room from, from the budget's open part.
    ClientMemory& memory;
};

}  // namespace zav::api
