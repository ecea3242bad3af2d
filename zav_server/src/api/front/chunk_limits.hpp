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
// trailer of more bytes or lines than a head may have (431). A trailer is measured by its bytes
// as sent, its lines with their line ends (the blank line that ends it not counted), so that the
// bytes held for one not yet whole and the one that came whole are measured alike.
enum class ChunkExcess : unsigned char { none, line, trailer };

// The limits of one chunked body as its read sees it: the lines the parser takes whole (its
// on_chunk_header callback, which ends the parse with bad_chunk_extension, or bad_chunk for the
// last chunk's trailer, found after its line in the bytes the parser was given), and what it
// leaves waiting for the rest of a line or of the trailer (scanned after each parse). The first
// excess found is the verdict, and it is the same however the bytes arrive: a part not yet whole
// is refused only when what must still come makes it past the limit (a line's end, at least its
// '\n'), so that a line of exactly the limit is read whether it came whole or byte by byte, and
// one a byte longer is refused before it could grow the buffer. Lives as long as its parser.
class ChunkLimits {
public:
    // Watches the lines `parser` takes, from now on, under `limits`.
    void watch(Parser& parser, const ServerLimits& limits) {
        limits_ = &limits;
        parser.on_chunk_header(*this);
    }
    // The parser is about to be given `bytes`: a line it takes whole from them lies in them.
    void giving(asio::const_buffer bytes) { given_ = {static_cast<const char*>(bytes.data()), bytes.size()}; }
    // What `parser` (of a chunked body) left of the bytes it was given, waiting for more: true,
    // with bad_chunk in `ec`, when it is past a limit (a chunk line longer than its limit, or a
    // trailer larger than a head may be).
    bool past(const Parser& parser, std::string_view pending, error_code& ec);
    // The body is in: true when its trailer is past a head's limits. The trailer is measured by
    // the callback, in the bytes it came in; one the parser took from a copy of its own is
    // measured by its fields, as sent with one space after each colon.
    bool past_trailer(const Parser& parser);
    ChunkExcess excess() const { return excess_; }

    // The room a chunked body keeps in its read buffer, for a chunk line that a read leaves
    // unfinished, so that such a line never waits for room: taken before the body's own (from
    // the connection's allowance while that lasts). How its wait ended.
    static asio::awaitable<Admission> keep_room(Input& input, RoomWanted names);

    // The parser's callback on a whole chunk line: its size digits and extensions (and line
    // ends) past the limit end the parse; so does, after the last chunk's line, a trailer past a
    // head's limits (the parser has it whole then, up to its blank line).
    void operator()(std::uint64_t size, std::string_view extensions, error_code& ec);

private:
    const ServerLimits* limits_ = nullptr;
    std::string_view given_{};  // the bytes the parser is given
    bool trailer_measured_ = false;
    ChunkExcess excess_ = ChunkExcess::none;
};

}  // namespace zav::api::front
