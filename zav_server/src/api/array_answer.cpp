#include "api/array_answer.hpp"

#include "api/answer_places.hpp"
#include "async/cpu_pool.hpp"
#include "server/head_room.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zav::api {

namespace {

// A part's text: small enough that its buffer comes from the heap in place, not from a
// mapping of its own, and large enough that a part is one write and few hops of threads.
constexpr std::size_t part_size = 64 * 1024;
// The parts read in one turn of the database's threads while an answer is held before its
// head: few hops between threads for its first bytes, and a turn short enough that the
// threads soon serve a newer answer's.
constexpr std::size_t held_parts_per_turn = 8;

struct ArrayStream {
    ArrayStream(db::DocumentCursor cursor, ElementWriter write, ArrayFrame frame)
        : cursor(std::move(cursor)), write(std::move(write)), frame(std::move(frame)) {}

    db::DocumentCursor cursor;
    ElementWriter write;
    ArrayFrame frame;
    std::uint64_t count = 0;  // elements written
    bool opened = false;      // the opening written
    bool ended = false;       // the cursor has ended: the closing is all that is left
    bool closed = false;      // the closing written

    // The next parts, up to `most` of them read in one turn of the database's threads: the
    // opening before the first, elements up to about part_size bytes a part, the closing after
    // the last.
    // `whom`: whether a client waits for them, or they are read ahead of one.
    boost::asio::awaitable<std::vector<std::string>> make_parts(db::DocumentCursor::For whom, std::size_t most) {
        std::vector<std::string> parts;
        std::string part;
        part.reserve(part_size + part_size / 4);
        if (!opened) {
            part += frame.open;
            opened = true;
        }
        if (!ended) {
            auto task = cursor.next(
                [this, &part, &parts, most](const zav::bson::Document& d) {
                    if (count != 0) part += ',';
                    ++count;
                    json::Writer w(part);
                    write(w, d);
                    if (part.size() < part_size) return true;
                    parts.push_back(std::move(part));
                    if (parts.size() == most) return false;
                    part = std::string();
                    part.reserve(part_size + part_size / 4);
                    return true;
                },
                whom);
            ended = !co_await std::move(task);
        }
        if (ended) {
            part += frame.close(count);
            closed = true;
        }
        if (!part.empty()) parts.push_back(std::move(part));
        co_return parts;
    }
};

// The room an answer's held parts take among every answer's heads (server::HeadRoom), given back
// once they have gone to its spool; a whole answer's, its body's, once its response is gone.
class HeadHeld {
public:
    explicit HeadHeld(std::shared_ptr<server::HeadRoom> room) : room_(std::move(room)) {}
    HeadHeld(HeadHeld&& other) noexcept : room_(std::move(other.room_)), bytes_(std::exchange(other.bytes_, 0)) {}
    HeadHeld(const HeadHeld&) = delete;
    HeadHeld& operator=(const HeadHeld&) = delete;
    HeadHeld& operator=(HeadHeld&&) = delete;
    ~HeadHeld() { give_back(); }

    // Of `most` parts, those the room has place for now.
    std::size_t take_parts(std::size_t most) {
        const auto taken = room_->take_up_to(std::uint64_t{most} * part_size, part_size);
        bytes_ += taken;
        return static_cast<std::size_t>(taken / part_size);
    }
    // Takes `size` bytes more if the room has them.
    bool take_bytes(std::size_t size) {
        if (size == 0 || room_->take_up_to(size, size) != size) return false;
        bytes_ += size;
        return true;
    }
    // Gives back all it holds but `size` bytes.
    void keep_only(std::uint64_t size) {
        if (bytes_ <= size) return;
        room_->give_back(bytes_ - size);
        bytes_ = size;
    }
    void give_back() { keep_only(0); }

private:
    std::shared_ptr<server::HeadRoom> room_;
    std::uint64_t bytes_ = 0;
};

// Whom the spool's next part is for: its client, while what it has not taken fits in the
// spool's memory (it keeps up, and soon waits for the next part); else the part is read ahead
// of it, and yields to every answer whose client waits (db/cursor.hpp).
db::DocumentCursor::For next_part_for(const AnswerSpool& spool) {
    const auto held = spool.held();
    return held.file == 0 ? db::DocumentCursor::For::waiting_client : db::DocumentCursor::For::read_ahead;
}

// Reads the rest of the cursor into the spool at the database's pace, whatever the client's;
// the cursor, and the database client it keeps, end with this. Stops early when the client
// has gone.
boost::asio::awaitable<void> fill_spool(std::shared_ptr<ArrayStream> s, std::deque<std::string> held, HeadHeld room,
                                        std::shared_ptr<AnswerSpool> spool) {
    try {
        for (auto& part : held) {
            auto write = spool->write(std::move(part));
            if (!co_await std::move(write)) co_return;
        }
        held.clear();
        room.give_back();
        while (!s->closed && !spool->reader_gone()) {
            auto task = s->make_parts(next_part_for(*spool), 1);
            for (auto& part : co_await std::move(task)) {
                auto write = spool->write(std::move(part));
                if (!co_await std::move(write)) co_return;
            }
        }
        if (s->closed) spool->finish();
    } catch (...) {
        spool->fail(std::current_exception());
    }
}

struct SpoolSender {
    SpoolSender(AnswerPlaces::Place place, std::shared_ptr<AnswerSpool> spool)
        : place(std::move(place)), reader(std::move(spool)) {}
    AnswerPlaces::Place place;  // given back once the reader has dropped what is unread
    AnswerSpool::Reader reader;
};

boost::asio::awaitable<std::optional<std::string>> next_part(std::shared_ptr<SpoolSender> sender) {
    auto task = sender->reader.read();
    auto part = co_await std::move(task);
    if (!part) {
        // The parts and the cursor's batches were freed in the heaps of the threads that
        // made them, where they would stay resident until used again: they go back now.
        async::return_free_memory();
    }
    co_return part;
}

// The answer in `frame`; both public overloads hand it every argument.
boost::asio::awaitable<Response> array_answer(AnswerPlaces& places, const Request& request, db::DocumentCursor cursor,
                                              ElementWriter write, ArrayFrame frame, std::size_t hold,
                                              SpoolLimits spool_limits) {
    // A place of its owner first, and the owner's turns at the database.
    auto owner = answer_owner(request);
    auto take = places.take(owner);
    auto place = co_await std::move(take);
    if (!place) co_return answer_places_refusal(places, owner);
    cursor.take_turns_as(std::move(owner.key));
    auto s = std::make_shared<ArrayStream>(std::move(cursor), std::move(write), std::move(frame));
    std::deque<std::string> held;
    std::size_t held_size = 0;
    HeadHeld room(places.heads());
    while (!s->closed && held_size <= hold) {
        // No more parts than take the head past `hold`: it holds at most one part more. Each
        // part takes its room among the heads first; without room the head goes out now, and
        // one that holds nothing yet reads one part.
        auto most = room.take_parts(std::min(held_parts_per_turn, (hold - held_size) / part_size + 1));
        if (most == 0) {
            if (!held.empty()) break;
            most = 1;
        }
        auto task = s->make_parts(db::DocumentCursor::For::waiting_client, most);
        for (auto& part : co_await std::move(task)) {
            held_size += part.size();
            held.push_back(std::move(part));
        }
    }
    // The room the turns took and their parts did not fill goes back. Whole: its body is made
    // from its parts, and the room holds both while it is made, then the body alone; without
    // room for it, the parts go out as they are.
    room.keep_only(held_size);
    if (s->closed && room.take_bytes(held_size)) {
        std::string body;
        body.reserve(held_size);
        for (const auto& part : held) body += part;
        held.clear();
        room.keep_only(held_size);
        auto response = Response::json(std::move(body));
        // Its owner's place and its room among the heads go with the body until it is written.
        response.keep = std::make_shared<std::pair<AnswerPlaces::Place, HeadHeld>>(std::move(*place), std::move(room));
        co_return response;
    }
    // Long (or whole without room for its body): the rest is read into the spool at the
    // database's pace, and sent from there.
    spool_limits.share = place->files();
    spool_limits.open_files = places.settings().open_files;
    auto spool = AnswerSpool::make(fmt::format("{} {}", request.method_text, redact_target(request.target)),
                                   std::move(spool_limits));
    auto sender = std::make_shared<SpoolSender>(std::move(*place), spool);
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          fill_spool(std::move(s), std::move(held), std::move(room), std::move(spool)),
                          boost::asio::detached);
    auto response = Response::json({});
    response.stream = [sender = std::move(sender)] { return next_part(sender); };
    co_return response;
}

}  // namespace

boost::asio::awaitable<Response> json_array_answer(AnswerPlaces& places, const Request& request,
                                                   db::DocumentCursor cursor, ElementWriter write, std::size_t hold,
                                                   SpoolLimits spool_limits) {
    return array_answer(places, request, std::move(cursor), std::move(write), ArrayFrame{}, hold,
                        std::move(spool_limits));
}

boost::asio::awaitable<Response> json_array_answer(AnswerPlaces& places, const Request& request,
                                                   db::DocumentCursor cursor, ElementWriter write, ArrayFrame frame,
                                                   std::size_t hold, SpoolLimits spool_limits) {
    return array_answer(places, request, std::move(cursor), std::move(write), std::move(frame), hold,
                        std::move(spool_limits));
}

}  // namespace zav::api
