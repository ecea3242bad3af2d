#include "api/front/chunk_limits.hpp"

#include "api/front/input.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>

namespace zav::api::front {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The bytes of a chunk line whose extensions are `extensions` (with the line end after them),
// as the parser hands it over: the size digits before them, and the line end of the chunk
// before it, as far as they lie in the bytes it was given, `given`.
std::size_t line_bytes(std::string_view given, std::string_view extensions) {
    const auto* start = extensions.data();
    const auto* from = given.data();
    std::size_t bytes = extensions.size() + 2;
    // Handed over out of the bytes it was given (a copy of its own): as much as it names.
    if (from == nullptr || start < from || start > from + given.size()) return bytes;
    const auto* digits = start;
    while (digits > from && is_hex(digits[-1])) --digits;
    bytes += static_cast<std::size_t>(start - digits);
    if (digits - from >= 2 && digits[-2] == '\r' && digits[-1] == '\n') bytes += 2;
    return bytes;
}

std::size_t lines_in(std::string_view text) { return static_cast<std::size_t>(std::ranges::count(text, '\n')); }

// Whether a trailer of `bytes` in `lines` lines (its field lines as sent, with their line ends)
// is past a head's limits.
bool trailer_past(std::size_t bytes, std::size_t lines, const ServerLimits& limits) {
    return bytes > limits.head_bytes || lines > limits.head_fields;
}

}  // namespace

void ChunkLimits::operator()(std::uint64_t size, std::string_view extensions, error_code& ec) {
    if (line_bytes(given_, extensions) > chunk_line_bytes) {
        excess_ = ChunkExcess::line;
        ec = http::error::bad_chunk_extension;
        return;
    }
    const auto* line_end = extensions.data() + extensions.size();
    if (size != 0 || given_.data() == nullptr || line_end < given_.data() || line_end > given_.data() + given_.size()) {
        return;
    }
    // The last chunk's line end, its trailer's field lines and the blank line: the first blank
    // line after it ends the trailer, which the parser has whole.
    const auto rest = given_.substr(static_cast<std::size_t>(line_end - given_.data()));
    const auto end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos) return;
    const auto trailer = rest.substr(2, end);
    trailer_measured_ = true;
    if (trailer_past(trailer.size(), lines_in(trailer), *limits_)) {
        excess_ = ChunkExcess::trailer;
        ec = http::error::bad_chunk;
    }
}

bool ChunkLimits::past(const Parser& parser, std::string_view pending, error_code& ec) {
    if (!parser.chunked() || parser.is_done() || pending.empty()) return false;
    // The line end of the chunk before is parsed with the line after it, and counted with it.
    const auto before = pending.starts_with("\r\n") ? std::size_t{2} : 0;
    pending.remove_prefix(before);
    const auto end = pending.find('\n');
    if (end == std::string_view::npos) {
        // A line not whole yet: its line end is still to come, its '\n' at least.
        const std::size_t to_come = pending.ends_with('\r') ? 1 : 2;
        if (before + pending.size() + to_come > chunk_line_bytes) excess_ = ChunkExcess::line;
    } else if (before + end + 1 > chunk_line_bytes) {
        excess_ = ChunkExcess::line;
    } else {
        // A whole line left: the last chunk's, with the trailer after it not whole yet. A '\r'
        // after its last line end begins the blank line that ends it, which is not counted.
        const auto trailer = pending.substr(end + 1);
        const bool blank_begun = trailer == "\r" || trailer.ends_with("\n\r");
        if (trailer_past(trailer.size() - (blank_begun ? 1 : 0), lines_in(trailer), *limits_)) {
            excess_ = ChunkExcess::trailer;
        }
    }
    if (excess_ != ChunkExcess::none) ec = http::error::bad_chunk;
    return excess_ != ChunkExcess::none;
}

bool ChunkLimits::past_trailer(const Parser& parser) {
    if (trailer_measured_ || excess_ != ChunkExcess::none) return excess_ != ChunkExcess::none;
    // The fields a parser holds once its body is in, when those of the head went to the request
    // before the body was read, are the trailer's.
    std::size_t fields = 0, bytes = 0;
    for (const auto& field : parser.get()) {
        ++fields;
        bytes += field.name_string().size() + field.value().size() + 4;  // ": " and the line end
    }
    if (trailer_past(bytes, fields, *limits_)) excess_ = ChunkExcess::trailer;
    return excess_ != ChunkExcess::none;
}

asio::awaitable<Admission> ChunkLimits::keep_room(Input& input, RoomWanted names) {
    auto growing = input.grow(chunk_line_bytes, names);
    co_return co_await std::move(growing);
}

}  // namespace zav::api::front
