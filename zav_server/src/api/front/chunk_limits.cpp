#include "api/front/chunk_limits.hpp"

#include "api/front/input.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>

namespace zav::api::front {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The bytes of a chunk line whose extensions are `extensions` (with the line end after them),
// as the parser hands it over: the size digits before them, and the line end of the chunk
// before it, as far as they lie in the bytes it was given from `from`.
std::size_t line_bytes(const char* from, std::string_view extensions) {
    const auto* start = extensions.data();
    std::size_t bytes = extensions.size() + 2;
    // Handed over out of the bytes it was given (a copy of its own): as much as it names.
    if (from == nullptr || start < from) return bytes;
    const auto* digits = start;
    while (digits > from && is_hex(digits[-1])) --digits;
    bytes += static_cast<std::size_t>(start - digits);
    if (digits - from >= 2 && digits[-2] == '\r' && digits[-1] == '\n') bytes += 2;
    return bytes;
}

}  // namespace

void ChunkLimits::operator()(std::uint64_t, std::string_view extensions, error_code& ec) {
    if (line_bytes(from_, extensions) > chunk_line_bytes) {
        excess_ = ChunkExcess::line;
        ec = http::error::bad_chunk_extension;
    }
}

bool ChunkLimits::past(const Parser& parser, std::string_view pending, error_code& ec) {
    if (!parser.chunked() || parser.is_done() || pending.empty()) return false;
    // The line end of the chunk before is parsed with the line after it, and counted with it.
    const auto before = pending.starts_with("\r\n") ? std::size_t{2} : 0;
    pending.remove_prefix(before);
    const auto end = pending.find('\n');
    if (end == std::string_view::npos) {
        if (before + pending.size() > chunk_line_bytes) excess_ = ChunkExcess::line;
    } else if (before + end + 1 > chunk_line_bytes) {
        excess_ = ChunkExcess::line;
    } else {
        // A whole line left: the last chunk's, with the trailer after it not whole yet.
        const auto trailer = pending.substr(end + 1);
        const auto lines = static_cast<std::size_t>(std::count(trailer.begin(), trailer.end(), '\n'));
        if (trailer.size() > limits_->head_bytes || lines > limits_->head_fields) excess_ = ChunkExcess::trailer;
    }
    if (excess_ != ChunkExcess::none) ec = http::error::bad_chunk;
    return excess_ != ChunkExcess::none;
}

bool ChunkLimits::past_trailer(const Parser& parser) {
    // The fields a parser holds once its body is in, when those of the head went to the request
    // before the body was read, are the trailer's.
    std::size_t fields = 0, bytes = 0;
    for (const auto& field : parser.get()) {
        ++fields;
        bytes += field.name_string().size() + field.value().size() + 4;  // ": " and the line end
    }
    if (fields > limits_->head_fields || bytes > limits_->head_bytes) excess_ = ChunkExcess::trailer;
    return excess_ != ChunkExcess::none;
}

asio::awaitable<Admission> ChunkLimits::keep_room(Input& input, RoomWanted names) {
    auto growing = input.grow(chunk_line_bytes, names);
    co_return co_await std::move(growing);
}

}  // namespace zav::api::front
