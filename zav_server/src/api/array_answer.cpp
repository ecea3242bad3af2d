#include "api/array_answer.hpp"

#include "async/cpu_pool.hpp"

#include <boost/asio/post.hpp>

#include <malloc.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zav::api {

namespace {

// A part's text: small enough that its buffer comes from the heap in place, not from a
// mapping of its own, and large enough that a part is one write and few hops of threads.
constexpr std::size_t part_size = 64 * 1024;

struct ArrayStream {
    ArrayStream(db::DocumentCursor cursor, ElementWriter write) : cursor(std::move(cursor)), write(std::move(write)) {}

    db::DocumentCursor cursor;
    ElementWriter write;
    std::deque<std::string> held;  // the start of the answer, not yet handed on
    bool opened = false;           // "[" written
    bool first = true;             // no element written yet
    bool ended = false;            // the cursor has ended: "]" is all that is left
    bool closed = false;           // "]" written

    // The next part: "[" before the first, elements up to about part_size bytes, "]" after
    // the last.
    boost::asio::awaitable<std::string> make_part() {
        std::string part;
        part.reserve(part_size + part_size / 4);
        if (!opened) {
            part += '[';
            opened = true;
        }
        if (!ended) {
            auto task = cursor.next([this, &part](const zav::bson::Document& d) {
                if (!first) part += ',';
                first = false;
                json::Writer w(part);
                write(w, d);
                return part.size() < part_size;
            });
            ended = !co_await std::move(task);
        }
        if (ended) {
            part += ']';
            closed = true;
        }
        co_return part;
    }
};

boost::asio::awaitable<std::optional<std::string>> next_part(std::shared_ptr<ArrayStream> s) {
    if (!s->held.empty()) {
        std::string part = std::move(s->held.front());
        s->held.pop_front();
        co_return part;
    }
    if (s->closed) {
        // The parts and the cursor's batches were freed in the heaps of the threads that
        // made them, where they would stay resident until used again: they go back now, on the
        // CPU pool (the trim walks every heap; the I/O thread does not wait for it).
        boost::asio::post(async::cpu_pool(), [] { ::malloc_trim(0); });
        co_return std::nullopt;
    }
    auto task = s->make_part();
    co_return co_await std::move(task);
}

}  // namespace

boost::asio::awaitable<Response> json_array_answer(db::DocumentCursor cursor, ElementWriter write, std::size_t hold) {
    auto s = std::make_shared<ArrayStream>(std::move(cursor), std::move(write));
    std::size_t held = 0;
    while (!s->closed && held <= hold) {
        auto task = s->make_part();
        auto part = co_await std::move(task);
        held += part.size();
        s->held.push_back(std::move(part));
    }
    if (s->closed) {
        std::string body;
        body.reserve(held);
        for (const auto& part : s->held) body += part;
        co_return Response::json(std::move(body));
    }
    auto response = Response::json({});
    response.stream = [s] { return next_part(s); };
    co_return response;
}

}  // namespace zav::api
