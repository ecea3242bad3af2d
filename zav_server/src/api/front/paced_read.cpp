#include "api/front/paced_read.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>

namespace zav::api::front {

namespace {

std::string_view text_of(asio::const_buffer bytes) { return {static_cast<const char*>(bytes.data()), bytes.size()}; }

// What a read's error `read_error` ends the parse of `parser` with: the message cut short at the
// client's end, or the read's own.
error_code read_failure(Parser& parser, error_code read_error) {
    if (read_error != asio::error::eof) return read_error;
    if (!parser.got_some()) return http::error::end_of_stream;
    error_code ec;
    parser.put_eof(ec);
    return ec;
}

// One read of a body with nothing of it left in `input`'s buffer: into the thread's room, and
// parsed from there before anything else runs on the thread. What the parser leaves of it is
// kept in the buffer, its room taken at once, as the thread's room is another connection's once
// this one waits: refused (`out.room`) when it cannot be, the bytes it wanted in `unkept`.
asio::awaitable<void> read_into_room(Input& input, Parser& parser, ChunkLimits& chunks, PacedRead& out,
                                     std::size_t& unkept) {
    const auto room = Input::thread_room();
    auto reading = input.read(asio::buffer(room.data(), room.size()));
    const auto [read_error, n] = co_await std::move(reading);
    if (read_error) {
        out.ec = read_failure(parser, read_error);
        co_return;
    }
    asio::const_buffer rest(room.data(), n);
    std::size_t taken = 0;
    chunks.giving(rest);
    parse_some(rest, parser, Until::message, out.ec, nullptr, taken);
    rest += taken;
    if (out.ec || chunks.past(parser, text_of(rest), out.ec)) co_return;
    if (!input.try_keep(rest)) {
        out.room = Admission::refused;
        out.ec = asio::error::operation_aborted;
        unkept = std::max(rest.size(), pooled_head_bytes);
    }
}

}  // namespace

asio::awaitable<PacedRead> read_head(Input& input, Parser& parser, HeadScan& head, Room& head_room) {
    PacedRead out;
    auto& ec = out.ec;
    // Its time runs from its first byte, which is in.
    const auto now = Clock::now();
    input.begin(Pace{Phase::head, now, now + input.limits().head});
    for (;;) {
        const auto need = check_head(input.buffer().data(), input.limits(), head, ec);
        if (ec) break;
        if (need != 0) {
            auto admitting = input.admit(head_room, {.total = need});
            out.room = co_await std::move(admitting);
            if (out.room != Admission::granted) {
                ec = asio::error::operation_aborted;
                break;
            }
        }
        if (parse_buffered(input.buffer(), parser, Until::head, ec, &head)) break;
        auto reading = input.read_buffered({});
        const auto read = co_await std::move(reading);
        out.room = read.room;
        if (read.ec) {
            ec = read_failure(parser, read.ec);
            break;
        }
    }
    input.end();
    co_return out;
}

asio::awaitable<PacedRead> read_message(Input& input, Parser& parser, ChunkLimits& chunks, Pace pace,
                                        RoomWanted names) {
    PacedRead out;
    auto& buffer = input.buffer();
    std::size_t unkept = 0;  // the bytes the parser left that the buffer could not keep
    input.begin(pace);
    for (;;) {
        chunks.giving(buffer.data());
        if (parse_buffered(buffer, parser, Until::message, out.ec)) break;
        // Bounded here, as the parser bounds neither.
        if (chunks.past(parser, text_of(buffer.data()), out.ec)) break;
        if (buffer.size() == 0) {
            auto reading = read_into_room(input, parser, chunks, out, unkept);
            co_await std::move(reading);
            if (out.ec) break;
            continue;
        }
        auto reading = input.read_buffered(names);
        const auto read = co_await std::move(reading);
        out.room = read.room;
        if (read.ec) {
            out.ec = read_failure(parser, read.ec);
            break;
        }
    }
    input.end();
    if (!out.ec && parser.chunked()) chunks.past_trailer(parser);
    out.excess = chunks.excess();
    if (unkept != 0) {
        auto answering = answer_no_room(input.connection(), input.limits(), out.room, unkept, names.method, names.path);
        co_await std::move(answering);
    }
    co_return out;
}

}  // namespace zav::api::front
