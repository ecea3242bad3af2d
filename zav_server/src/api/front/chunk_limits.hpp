#pragma once
// The limits of a chunked body's lines and trailer, which the HTTP library sets none of, and
// their one verdict: whatever reads a chunk line or the trailer came in, whole in one or left
// unfinished by the parser. Internal to the HTTP front.

#include "api/front/framing.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zav::api::front {

class Input;

// The most bytes of a chunk's line in a chunked body: its size, its extensions and its line end,
// with the line end of the chunk before it. So it fits the room a chunked body keeps in its
// buffer (pooled_head_bytes). The trailer after the last chunk is bounded by the head's limits
// (ServerLimits::head_bytes, head_fields).
constexpr std::size_t chunk_line_bytes = pooled_head_bytes;

// What went past its limit: a chunk line longer than chunk_line_bytes (answered 400), or a
// trailer of more bytes or fields than a head may have (431).
enum class ChunkExcess : unsigned char { none, line, trailer };

// The limits of one chunked body as its read sees it: the lines the parser takes whole (its
// on_chunk_header callback, which ends the parse with bad_chunk_extension), what it leaves
// waiting for the rest of a line or of the trailer (scanned after each parse), and the trailer
// it has taken (looked at once the body is in). The first excess found is the verdict. Lives as
// long as its parser.
class ChunkLimits {
public:
    // Watches the lines `parser` takes, from now on, under `limits`.
    void watch(Parser& parser, const ServerLimits& limits) {
        limits_ = &limits;
        parser.on_chunk_header(*this);
    }
    // The parser is about to be given `bytes`: a line it takes whole from them begins there.
    void giving(asio::const_buffer bytes) { from_ = static_cast<const char*>(bytes.data()); }
    // What `parser` (of a chunked body) left of the bytes it was given, waiting for more: true,
    // with bad_chunk in `ec`, when it is past a limit (a chunk line longer than its limit, or a
    // trailer larger than a head may be).
    bool past(const Parser& parser, std::string_view pending, error_code& ec);
    // The body is in: true when its trailer is past a head's limits.
    bool past_trailer(const Parser& parser);
    ChunkExcess excess() const { return excess_; }

    // The room a chunked body keeps in its read buffer, for a chunk line that a read leaves
    // unfinished, so that such a line never waits for room: taken before the body's own (from
    // the connection's allowance while that lasts). How its wait ended.
    static asio::awaitable<Admission> keep_room(Input& input, RoomWanted names);

    // The parser's callback on a whole chunk line: its size digits and extensions (and line
    // ends) past the limit end the parse.
    void operator()(std::uint64_t size, std::string_view extensions, error_code& ec);

private:
    const ServerLimits* limits_ = nullptr;
    const char* from_ = nullptr;  // where the bytes the parser is given begin
    ChunkExcess excess_ = ChunkExcess::none;
};

}  // namespace zav::api::front
