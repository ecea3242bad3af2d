#pragma once
// A live message being received and its room in the client budget, owned together: the buffer
// grows past its first piece only within the room for a message of the largest size, taken
// first, and the message's bytes, a large buffer's memory and its room go back in one step.
// Included by the live channel's reader alone: it brings Beast.

#include "api/client_memory.hpp"
#include "api/ws/endpoint.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>
#include <string>
#include <utility>

namespace zav::api::ws {

class MessageBuffer {
public:
    // The pieces a message is read in: a command fits in one, within the connection's allowance.
    static constexpr std::size_t piece = 4096;

    MessageBuffer() = default;
    MessageBuffer(const MessageBuffer&) = delete;
    MessageBuffer& operator=(const MessageBuffer&) = delete;

    // Whether the next piece needs the room for a message of the largest size first: the
    // message has bytes and its room is for less.
    bool wants_room() const noexcept { return buffer_.size() != 0 && room_.size() < buffer_.max_size(); }
    // Takes the room for a message of the largest size, waited for as `memory` waits.
    boost::asio::awaitable<Admission> take_room(ClientMemory& memory) {
        return memory.admit(room_, buffer_.max_size());
    }
    // Reads the message's next piece from `ws`: the error, or none, and its bytes. Refused
    // (no_buffer_space, nothing read) while the piece needs room that was not taken.
    template <class Stream>
    boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_piece(Stream& ws) {
        if (wants_room()) co_return std::pair{boost::system::error_code(boost::asio::error::no_buffer_space), 0};
        auto read = ws.async_read_some(buffer_, piece, boost::asio::as_tuple(boost::asio::use_awaitable));
        auto [ec, n] = co_await std::move(read);
        co_return std::pair{ec, n};
    }
    // Whether bytes of the message have come.
    bool started() const noexcept { return buffer_.size() != 0; }
    // The message's text as received so far.
    std::string text() const { return boost::beast::buffers_to_string(buffer_.data()); }
    // The message, read into a form of `bytes` that stays while it is carried out, goes, a
    // large one's memory with it; of its room, `bytes` at most stays (given back with the
    // rest by give_back).
    void keep(ClientMemory& memory, std::size_t bytes) {
        empty();
        if (room_.size() > bytes) memory.trim(room_, bytes);
    }
    // The message goes, a large one's memory with it, and its room.
    void give_back() {
        empty();
        room_.reset();
    }

private:
    void empty() {
        buffer_.consume(buffer_.size());
        if (buffer_.capacity() > piece) buffer_.shrink_to_fit();
    }

    boost::beast::flat_buffer buffer_{ws_message_limit};
    Room room_;
};

}  // namespace zav::api::ws
