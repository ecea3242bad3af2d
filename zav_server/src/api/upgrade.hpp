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

#include <algorithm>
#include <cstddef>
#include <limits>

namespace zav::api {

namespace front {
class InputBuffer;
}

// The bytes read from a client's connection and not yet taken, in memory that stands whole in the
// client-memory budget: it grows only within the room it holds, and only through its owner, the
// front's input of the connection (front::InputBuffer), which takes the room, waiting for it when it
// must, and grows it in one step, and trims the room as it gives memory back. Writing into it
// never grows it (prepare past its capacity throws). So no byte the server keeps from a client
// stands outside the budget, whatever it is read for (a head, a body, what follows a message),
// and a limit its parser lacks costs room, not memory. The room goes with the buffer: a protocol
// that takes the connection over empties it by assigning it an empty one.
class ReadBuffer {
public:
    ReadBuffer() { bytes_.max_size(0); }

    boost::asio::const_buffer data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    std::size_t capacity() const { return bytes_.capacity(); }
    void consume(std::size_t n) { bytes_.consume(n); }
    // Space for `n` more bytes, within its capacity.
    boost::asio::mutable_buffer prepare(std::size_t n) { return bytes_.prepare(n); }
    void commit(std::size_t n) { bytes_.commit(n); }

    // The room it holds: never less than its capacity.
    const Room& room() const { return room_; }

private:
    friend class front::InputBuffer;

    // Grows it to `capacity` bytes, in the memory of `spare` (a pooled buffer, empty) when that
    // has room enough, within what its room stands for: false, nothing changed, when it stands
    // for less.
    bool grow(std::size_t capacity, boost::beast::flat_buffer&& spare = {}) {
        if (capacity <= bytes_.capacity()) return true;
        if (capacity > room_.size()) return false;
        if (bytes_.size() == 0 && spare.capacity() >= capacity && spare.capacity() <= room_.size()) {
            bytes_ = std::move(spare);
            bytes_.clear();
            bytes_.max_size(bytes_.capacity());
            return true;
        }
        bytes_.max_size(capacity);
        bytes_.reserve(capacity);
        return true;
    }
    // Makes its capacity `capacity` (at least its size) when that is less: its room may then be
    // trimmed to it.
    void shrink(std::size_t capacity) {
        if (capacity >= bytes_.capacity()) return;
        capacity = std::max(capacity, bytes_.size());
        boost::beast::flat_buffer smaller;
        smaller.max_size(capacity);
        smaller.reserve(capacity);
        smaller.commit(boost::asio::buffer_copy(smaller.prepare(bytes_.size()), bytes_.data()));
        bytes_ = std::move(smaller);
    }
    // Its memory, emptied, for another to use (a pool); it holds none, and its room stays.
    boost::beast::flat_buffer release() {
        auto memory = std::move(bytes_);
        memory.clear();
        memory.max_size(std::numeric_limits<std::size_t>::max());
        bytes_ = boost::beast::flat_buffer();
        bytes_.max_size(0);
        return memory;
    }

    boost::beast::flat_buffer bytes_;
    Room room_;
};

struct Upgrade {
    boost::beast::tcp_stream& stream;
    // The handler may empty it once the handshake is done.
    boost::beast::http::request<boost::beast::http::string_body>& request;
    // The room of the request's parsed form: the handler lets it go with the request.
    Room& request_room;
    // Read from the connection beyond the request; the handler consumes what it uses, and empties
    // it (its room going with it) once the handshake is done.
    ReadBuffer& already_read;
    // What the protocol that takes over receives takes its room from, from the budget's open part.
    ClientMemory& memory;
};

}  // namespace zav::api
