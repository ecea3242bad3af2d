#pragma once
// The reading of a request's head and of its body from the client, under the phase's deadline
// and least rate, into the connection's input and the parser. Internal to the HTTP front.

#include "api/front/chunk_limits.hpp"
#include "api/front/input.hpp"

namespace zav::api::front {

// How a paced read ended: the read or parse error, or none; operation_aborted when room for the
// head or the buffer was not granted, and `room` then tells how (refused or expired: answered
// 503); bad_chunk (or bad_chunk_extension) when a chunked body's line or trailer went past its
// limit, and `excess` tells which.
struct PacedRead {
    error_code ec;
    Admission room = Admission::granted;
    ChunkExcess excess = ChunkExcess::none;
};

// Reads a head from the client into `input` and gives `parser` what came, until it has the whole
// head, under the head's deadline and least rate from now, with its `head` scan. The buffer
// grows only once it is full (to the pooled bytes, then twice its size), its room of the open
// part of the client budget first; the room of the head's parsed form is taken in `head_room`
// before it is parsed whole. Room not had at once is waited for (the head's time then starts
// afresh). A head of more fields than the limit ends with header_limit.
asio::awaitable<PacedRead> read_head(Input& input, Parser& parser, HeadScan& head, Room& head_room);

// Reads the rest of a message whose head `parser` has, under `pace`, with the limits of a
// chunked body's lines and trailer in `chunks`. A body is read into the thread's room while the
// buffer is empty, and what the parser leaves of a read (a chunk line not yet whole, the next
// request's first bytes) is kept in the buffer, with room taken at once; when it cannot be, the
// request is answered 503 (`names` names it). A chunk line or a trailer past its limit ends it
// (`excess`, the one verdict of `chunks`).
asio::awaitable<PacedRead> read_message(Input& input, Parser& parser, ChunkLimits& chunks, Pace pace, RoomWanted names);

}  // namespace zav::api::front
