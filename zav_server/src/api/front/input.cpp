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

bool InputBuffer::admit_at_once(Room& room, std::size_t total) { return share_.try_admit(room, total, Part::open); }

bool InputBuffer::try_grow(std::size_t capacity) {
    if (capacity <= buffer_.capacity()) return true;
    if (!admit_at_once(room(), capacity)) return false;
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
            if (!admit_at_once(room(), pooled_head_bytes)) {
                auto admitting = admit(room(), {.total = pooled_head_bytes});
                const auto admission = co_await std::move(admitting);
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

asio::awaitable<Admission> Input::admit(Room& room, RoomWanted wanted) {
    if (share_.try_admit(room, wanted.total, wanted.part, wanted.account)) co_return Admission::granted;
    auto waiting = wait(room, wanted);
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

asio::awaitable<Admission> Input::wait(Room& room, RoomWanted wanted) {
    const auto [total, part, account, needed, method, path] = wanted;
    c_.no_deadline();
    // Unread, it would learn that its client has gone only once it had the room: a storm of
    // reset requests would wait in turn for room that none of them can use.
    auto admission = Admission::peer_gone;
    if (c_.socket().watch_end(needed, [this] { share_.abandon(Admission::peer_gone); })) {
        auto waiting = wait_at_bound(room, total, part, account);
        admission = co_await std::move(waiting);
        c_.socket().watch_end(0, nullptr);
    }
    switch (admission) {
        case Admission::granted: co_return admission;
        case Admission::peer_gone:
        case Admission::closing:
            // Closing: its client has gone, or it was chosen to make room at the bound.
            if (!method.empty() && !c_.evicted) {
                log_dropped(c_, method, path, admission == Admission::peer_gone ? body_cut_drop() : evicted_drop());
            }
            co_return admission;
        case Admission::refused:
        case Admission::expired: break;
    }
    auto answering = answer_no_room(c_, limits_, admission, total, method, path);
    co_await std::move(answering);
    co_return admission;
}

asio::awaitable<Admission> Input::wait_at_bound(Room& room, std::size_t total, Part part, std::string_view account) {
    if (!c_.registry->enter_waiting(c_, part, account)) co_return Admission::closing;
    auto admitting = share_.admit(room, total, part, account);
    const auto admission = co_await std::move(admitting);
    co_return c_.evicted ? Admission::closing : admission;
}

asio::awaitable<Admission> Input::admit_taken_over(Room& room, std::size_t total) {
    if (admit_at_once(room, total)) co_return Admission::granted;
    auto waiting = wait_at_bound(room, total, Part::open, {});
    const auto admission = co_await std::move(waiting);
    if (admission == Admission::closing || !c_.registry->enter(c_, Phase::busy)) co_return Admission::closing;
    co_return admission;
}

asio::awaitable<Admission> Input::grow(std::size_t capacity, RoomWanted names) {
    if (capacity <= buffer_.capacity()) co_return Admission::granted;
    names.total = capacity;
    names.part = Part::open;
    names.account = {};
    auto admitting = admit(room(), names);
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
