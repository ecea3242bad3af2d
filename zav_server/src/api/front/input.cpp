#include "api/front/input.hpp"

#include <algorithm>
#include <memory>
#include <tuple>
#include <vector>

namespace zav::api::front {

namespace {

// The read buffers of this I/O thread's connections, given back while a
// connection waits for a request with none of its bytes in hand: an idle
// keep-alive connection holds none, and the one given back last is the next
// one taken.
class BufferPool {
public:
    beast::flat_buffer take() {
        if (free_.empty()) return {};
        auto buffer = std::move(free_.back());
        free_.pop_back();
        return buffer;
    }
    void give(beast::flat_buffer&& buffer) {
        buffer.clear();
        if (buffer.capacity() != 0 && buffer.capacity() <= kept_size && free_.size() < kept) {
            free_.push_back(std::move(buffer));
        }
        buffer = beast::flat_buffer();
    }

private:
    static constexpr std::size_t kept = 64;
    // One grown for a long head is not kept: a head past the pooled bytes takes its room from
    // the client budget.
    static constexpr std::size_t kept_size = pooled_head_bytes;
    std::vector<beast::flat_buffer> free_;
};

thread_local BufferPool buffers;

// What the socket holds is read at once, up to this much a turn, before the thread's other
// connections have theirs: a request whose bytes have come is read to their end in one turn,
// rather than every connection holding a part of its body at once under a storm.
constexpr std::size_t turn_bytes = 256 * 1024;

}  // namespace

void InputBuffer::grow_within(std::size_t capacity, bool pooled) {
    buffer_.grow(capacity, pooled && buffer_.size() == 0 ? buffers.take() : beast::flat_buffer());
}

bool InputBuffer::try_grow(std::size_t capacity) {
    if (capacity <= buffer_.capacity()) return true;
    if (!share_.try_admit(room(), capacity, Part::open)) return false;
    grow_within(capacity);
    return true;
}

bool InputBuffer::try_keep(asio::const_buffer bytes) {
    if (bytes.size() > buffer_.capacity() && !try_grow(std::max(bytes.size(), pooled_head_bytes))) return false;
    buffer_.commit(asio::buffer_copy(buffer_.prepare(bytes.size()), bytes));
    return true;
}

void InputBuffer::give_back() {
    buffers.give(buffer_.release());
    share_.trim(room(), 0);
}

void InputBuffer::trim(std::size_t capacity) {
    if (buffer_.size() <= capacity) buffer_.shrink(capacity);
    share_.trim(room(), buffer_.capacity());
}

std::span<char> Input::thread_room() {
    thread_local std::unique_ptr<char[]> room;
    constexpr std::size_t size = 64 * 1024;
    if (!room) room = std::make_unique_for_overwrite<char[]>(size);
    return {room.get(), size};
}

asio::awaitable<Input::Buffered> Input::read_first() {
    give_back();
    c_.deadline(limits_.idle);
    error_code ec;
    std::size_t n = 0;
    for (;;) {
        if (c_.socket().readable()) {
            // Its room first: the connection's allowance, which nothing else of it holds between
            // requests.
            if (!share_.try_admit(room(), pooled_head_bytes, Part::open)) {
                auto waiting = wait_for_room(c_, limits_, room(), {.total = pooled_head_bytes});
                const auto admission = co_await std::move(waiting);
                if (admission != Admission::granted) co_return Buffered{.ec = {}, .bytes = 0, .room = admission};
                c_.deadline(limits_.idle);
            }
            grow_within(pooled_head_bytes, true);
            n = c_.socket().read_some(buffer_.prepare(pooled_head_bytes), ec);
            if (ec != asio::error::would_block) break;
            give_back();
        }
        std::tie(ec, std::ignore) = co_await c_.socket().async_wait_readable(use_tuple);
        if (ec) break;
    }
    c_.no_deadline();
    if (!ec) buffer_.commit(n);
    co_return Buffered{.ec = ec, .bytes = n};
}

asio::awaitable<Admission> Input::admit(Room& room, std::size_t total, RoomWanted names) {
    if (share_.try_admit(room, total, Part::open)) co_return Admission::granted;
    names.total = total;
    names.part = Part::open;
    auto waiting = wait_for_room(c_, limits_, room, names);
    const auto admission = co_await std::move(waiting);
    if (admission != Admission::granted || !pace_) co_return admission;
    if (!c_.registry->enter(c_, pace_->phase, 0)) co_return Admission::closing;
    // Its time runs afresh: the server, not the client, held it.
    const auto now = Clock::now();
    pace_->end = now + (pace_->end - pace_->start);
    pace_->start = now;
    paced_ = false;
    co_return Admission::granted;
}

asio::awaitable<Admission> Input::grow(std::size_t capacity, RoomWanted names) {
    if (capacity <= buffer_.capacity()) co_return Admission::granted;
    auto admitting = admit(room(), capacity, names);
    const auto admission = co_await std::move(admitting);
    if (admission == Admission::granted) grow_within(capacity);
    co_return admission;
}

void Input::begin(Pace pace) {
    pace_ = pace;
    paced_ = false;
    turn_ = 0;
}

void Input::end() {
    if (paced_) c_.no_deadline();
    pace_.reset();
    paced_ = false;
}

asio::awaitable<std::pair<error_code, std::size_t>> Input::read(asio::mutable_buffer into) {
    // No deadline while what has come is enough: a head that came whole in its first read costs
    // no change of the thread's timer.
    if (pace_ && !paced_) {
        pace_->apply(c_, limits_, c_.received.load(std::memory_order_relaxed));
        paced_ = true;
    }
    error_code ec;
    std::size_t n = 0;
    {
        const Receiving receiving(share_);
        for (;;) {
            if (turn_ < turn_bytes && c_.socket().readable()) {
                n = c_.socket().read_some(into, ec);
                if (ec != asio::error::would_block) break;
                ec = {};
            }
            turn_ = 0;
            std::tie(ec, std::ignore) = co_await c_.socket().async_wait_readable(use_tuple);
            if (ec) break;
        }
        turn_ += n;
        share_.received(n);
    }
    if (!ec) {
        const auto received = c_.received.fetch_add(n, std::memory_order_relaxed) + n;
        if (pace_) pace_->apply(c_, limits_, received);
    }
    co_return std::pair{ec, n};
}

asio::awaitable<Input::Buffered> Input::read_buffered(RoomWanted names) {
    Buffered out;
    std::size_t want = buffer_.capacity() - buffer_.size();
    if (want == 0) {
        const auto size = buffer_.size();
        const auto grown = size < pooled_head_bytes ? pooled_head_bytes : std::max(2 * size, size + 512);
        auto growing = grow(grown, names);
        out.room = co_await std::move(growing);
        if (out.room != Admission::granted) {
            out.ec = asio::error::operation_aborted;
            co_return out;
        }
        want = grown - size;
    }
    auto reading = read(buffer_.prepare(std::min(want, thread_room().size())));
    std::tie(out.ec, out.bytes) = co_await std::move(reading);
    if (!out.ec) buffer_.commit(out.bytes);
    co_return out;
}

}  // namespace zav::api::front
