#pragma once
// The answer of a list endpoint whose list may be large (readings, corrections, exchange logs,
// the event log, the catalogue, schedules, users and roles): a JSON array of every document a
// cursor gives, written out while it is read.
//
//     auto cursor = db::find_readings(state.db, ...);
//     auto task = json_array_answer(places, request, std::move(cursor), [](json::Writer& w, const bson::Document& d) {
//         records::write_reading(w, records::reading_from_bson(d));
//     });
//     try { co_return co_await std::move(task); } catch (const std::exception&) { co_return Response::bare(500); }
//
// The start of the answer is held until it passes `hold` bytes, while the heads of every answer
// together have room (AnswerPlaces::heads, server/head_room.hpp; else the head goes out with what
// it holds, one part at least). An array that ends within that goes out whole, with its length, as
// every other answer does; a failure meanwhile (the find, a batch, a document that does not read)
// is thrown to the handler, which answers it in its own form. Past `hold` the head goes out, and
// the rest of the cursor is read at the database's pace into a spool (api/answer_spool.hpp: a
// little memory, then a nameless temporary file) from which the body is sent at the client's: a
// client that reads slowly or not at all never keeps the cursor, nor the database client it holds,
// past the reading of the database's part. What the answer holds in memory at once is `hold` while
// it is held (the heads together their room and a part each), then the spool's memory and one
// part, whatever its length. The spool's log lines name `request` (its method and target, a token
// in the query hidden). A failure past the head reaches the client after the bytes before it, and
// ends the connection without the end of the body (the HTTP front logs it); a client that goes
// away stops the reading. The bytes are those of the whole array written at once: "[", the
// elements separated by ",", "]"; or, with an ArrayFrame, its opening text, the elements, and its
// closing text of their count (the users' list: {"users":[...],"total":N}). Before it reads
// anything the answer takes a place of its owner in `places` (the process's, a handler's state
// part; api/answer_places.hpp: the caller's account, else its address) and keeps it until it ends;
// its spool's file counts in the owner's share and in the files open that `places` allows; past
// the owner's bound it is that refusal, 429 with Retry-After. Its cursor's batches take their
// turns as that owner's (db/cursor.hpp).

#include "api/answer_places.hpp"
#include "api/answer_spool.hpp"
#include "api/http.hpp"
#include "db/cursor.hpp"
#include "json/writer.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace zav::api {

// Writes one document of the cursor as an element; throws when the document does not read.
// Runs on the database's threads.
using ElementWriter = std::function<void(json::Writer&, const zav::bson::Document&)>;

inline constexpr std::size_t answer_hold_size = 4 * 1024 * 1024;  // 4 MiB

// The text around the elements: `open` before the first, `close(count)` after the last.
struct ArrayFrame {
    std::string open = "[";
    std::function<std::string(std::uint64_t count)> close = [](std::uint64_t) { return std::string("]"); };
};

boost::asio::awaitable<Response> json_array_answer(AnswerPlaces& places, const Request& request,
                                                   db::DocumentCursor cursor, ElementWriter write,
                                                   std::size_t hold = answer_hold_size, SpoolLimits spool = {});
boost::asio::awaitable<Response> json_array_answer(AnswerPlaces& places, const Request& request,
                                                   db::DocumentCursor cursor, ElementWriter write, ArrayFrame frame,
                                                   std::size_t hold = answer_hold_size, SpoolLimits spool = {});

}  // namespace zav::api
