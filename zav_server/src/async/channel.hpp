#pragma once
// A bounded queue with many senders and one receiver, for coroutines.
//
//     auto [tx, rx] = zav::async::make_channel<PollCommand>(128);
//     co_await tx.send(command);            // waits while 128 are queued; false when rx is gone
//     while (auto command = co_await rx.recv()) { ... }   // nullopt: every sender gone, queue empty
//
// Senders are cheap copies of one handle; the channel stays open while at least
// one of them exists. When the last sender goes away the receiver still gets
// every value sent before, then nullopt. When the receiver goes away, queued
// values are dropped and every send (waiting or later) answers false.
//
// A channel may be bounded in weight as well (make_channel with a weigher): a value waits
// while the values queued and its own would weigh more than the bound, unless the queue is
// empty (so a value heavier than the bound goes alone, and nothing waits for ever).
//
// Senders that wait for room are served in the order they began to wait, and a send that
// would not wait (`try_send`, or a `send` that finds room) never takes a place that a waiting
// sender is owed: while any sender waits, the channel is full to everyone else. So a sender
// that waits is never overtaken by a stream of later senders (the first waiting one holds the
// head of the line; the ones behind it wait their turn, even a lighter one that would fit).
//
// All operations are safe from any thread. `send` and `recv` may be cancelled
// (per-operation cancellation or the coroutine's own); a cancelled send has not
// queued its value, a cancelled recv has not taken one.

#include "async/counted.hpp"
#include "async/wait_list.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/container/deque.hpp>

#include <cstddef>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zav::async {

template <typename T>
class Receiver;

// How much a value weighs (the bytes it holds, say); it must not change while the value is
// queued.
template <typename T>
using Weigh = std::function<std::size_t(const T&)>;

namespace detail {

template <typename T>
struct ChannelState {
    ChannelState(std::size_t capacity, std::size_t most_weight, Weigh<T> weigh)
        : capacity(capacity == 0 ? 1 : capacity), most_weight(most_weight), weigh(std::move(weigh)) {}

    std::mutex mutex;
    const std::size_t capacity;
    const std::size_t most_weight;
    const Weigh<T> weigh;              // empty: every value weighs nothing
    boost::container::deque<T> queue;  // no memory while empty
    std::size_t weight = 0;            // of the queued values
    std::size_t senders = 0;
    bool receiver_alive = true;
    WaitList receiver_waits;  // the receiver waiting for a value or for the end
    // The senders waiting for room, each woken by its own list, oldest first: only the first
    // may take a free place, so it is woken when one frees; the next once it has left.
    std::list<WaitList> waiting_sends;

    std::size_t weight_of(const T& value) const { return weigh ? weigh(value) : 0; }
    // Room for one more value of weight `w`: within the count, and within the weight unless
    // the queue is empty.
    bool room_for(std::size_t w) const {
        return queue.size() < capacity && (queue.empty() || (weight <= most_weight && w <= most_weight - weight));
    }
    // Whether a waiting sender (the first in line or not) is to look again.
    bool turn_or_closed(bool first, std::size_t w) const { return !receiver_alive || (first && room_for(w)); }
    bool value_or_end() const { return !queue.empty() || senders == 0; }
    void push(T&& value, std::size_t w) {
        queue.push_back(std::move(value));
        weight += w;
        receiver_waits.notify_one();
    }
    // A place freed: the first waiting sender looks again.
    void wake_first_sender() {
        if (!waiting_sends.empty()) waiting_sends.front().notify_all();
    }
    void wake_every_sender() {
        for (auto& sender : waiting_sends) sender.notify_all();
    }
};

// A sender's place in the line of waiting senders, from its first wait until it has queued its
// value, given up (the receiver gone) or been cancelled. Leaving wakes the next in line, which
// may find room too.
template <typename T>
class PlaceInLine {
public:
    // Joins the line; called with the mutex held (in the step that found no room, so that no
    // sender comes between).
    explicit PlaceInLine(ChannelState<T>& state)
        : state_(state), place_(state_.waiting_sends.emplace(state_.waiting_sends.end())) {}
    PlaceInLine(const PlaceInLine&) = delete;
    PlaceInLine& operator=(const PlaceInLine&) = delete;
    ~PlaceInLine() {
        if (left_) return;
        std::lock_guard lock(state_.mutex);
        leave_locked();
    }

    WaitList& wake() { return *place_; }
    // Whether no sender waits before this one; called with the mutex held.
    bool first() const { return place_ == state_.waiting_sends.begin(); }
    // Called with the mutex held.
    void leave_locked() {
        if (left_) return;
        left_ = true;
        const bool was_first = first();
        state_.waiting_sends.erase(place_);
        if (was_first) state_.wake_first_sender();
    }

private:
    ChannelState<T>& state_;
    typename std::list<WaitList>::iterator place_;
    bool left_ = false;
};

template <typename T>
struct SenderCount {
    static std::size_t& count(ChannelState<T>& s) { return s.senders; }
    static void last_gone(ChannelState<T>& s) { s.receiver_waits.notify_all(); }
};

}  // namespace detail

template <typename T>
class Sender {
public:
    Sender() = default;  // a sender of no channel; every send answers false

    // Queues `value`, waiting while the queue is full (in count or in weight) or other senders
    // wait before it. False when the receiver is gone; the value is then dropped.
    boost::asio::awaitable<bool> send(T value) {
        if (!state_) co_return false;
        auto* s = state_.get();
        const auto w = s->weight_of(value);
        std::optional<detail::PlaceInLine<T>> place;
        {
            std::lock_guard lock(s->mutex);
            if (!s->receiver_alive) co_return false;
            if (s->waiting_sends.empty() && s->room_for(w)) {
                s->push(std::move(value), w);
                co_return true;
            }
            place.emplace(*s);
        }
        for (;;) {
            co_await place->wake().wait(s->mutex, [s, &place, w] { return s->turn_or_closed(place->first(), w); });
            std::lock_guard lock(s->mutex);
            if (!s->receiver_alive) {
                place->leave_locked();
                co_return false;
            }
            if (place->first() && s->room_for(w)) {
                s->push(std::move(value), w);
                place->leave_locked();
                co_return true;
            }
        }
    }

    enum class TrySend { sent, full, closed };
    // Queues `value` when there is room and no sender waits for it, without waiting. On `full`
    // and `closed` the value is left untouched in `value`.
    TrySend try_send(T& value) {
        if (!state_) return TrySend::closed;
        const auto w = state_->weight_of(value);
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return TrySend::closed;
        if (!state_->waiting_sends.empty() || !state_->room_for(w)) return TrySend::full;
        state_->push(std::move(value), w);
        return TrySend::sent;
    }

    // Takes out every queued value (queued by any sender) for which `drop` holds, appending
    // them to `out` so that they are destroyed outside the lock; the number taken. The others
    // stay in their order; the first waiting sender then looks for room again.
    template <typename Drop>
    std::size_t drop_queued_if(Drop drop, std::vector<T>& out) {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        auto& queue = state_->queue;
        const auto before = queue.size();
        auto kept = queue.begin();
        for (auto it = queue.begin(); it != queue.end(); ++it) {
            if (drop(*it)) {
                state_->weight -= state_->weight_of(*it);
                out.push_back(std::move(*it));
            } else {
                if (kept != it) *kept = std::move(*it);
                ++kept;
            }
        }
        queue.erase(kept, queue.end());
        const auto dropped = before - queue.size();
        if (dropped != 0) state_->wake_first_sender();
        return dropped;
    }

    // Whether the receiver is gone.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity, std::size_t most_weight,
                                                          Weigh<U> weigh);

    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    detail::CountedRef<detail::ChannelState<T>, detail::SenderCount<T>> state_;
};

template <typename T>
class Receiver {
public:
    Receiver() = default;  // a receiver of no channel; recv answers nullopt at once
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // The oldest queued value, waiting while the queue is empty; nullopt once every
    // sender is gone and nothing is left. Only one recv at a time.
    boost::asio::awaitable<std::optional<T>> recv() {
        if (!state_) co_return std::nullopt;
        for (;;) {
            if (auto value = try_recv()) co_return value;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->queue.empty() && state_->senders == 0) co_return std::nullopt;
            }
            co_await state_->receiver_waits.wait(state_->mutex, [s = state_.get()] { return s->value_or_end(); });
        }
    }

    // The oldest queued value without waiting; nullopt when the queue is empty.
    std::optional<T> try_recv() {
        if (!state_) return std::nullopt;
        std::lock_guard lock(state_->mutex);
        if (state_->queue.empty()) return std::nullopt;
        state_->weight -= state_->weight_of(state_->queue.front());
        std::optional<T> value(std::move(state_->queue.front()));
        state_->queue.pop_front();
        state_->wake_first_sender();
        return value;
    }

    // Number of queued values.
    std::size_t size() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->queue.size();
    }
    // What the queued values weigh.
    std::size_t weight() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->weight;
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity, std::size_t most_weight,
                                                          Weigh<U> weigh);

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void close() {
        if (!state_) return;
        boost::container::deque<T> dropped;  // destroyed outside the lock
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
            state_->weight = 0;
            state_->wake_every_sender();
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A new channel holding at most `capacity` values (at least 1) and, past its first value,
// values that weigh at most `most_weight` by `weigh` in all.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity, std::size_t most_weight, Weigh<T> weigh) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity, most_weight, std::move(weigh));
    return {Sender<T>(state), Receiver<T>(state)};
}

// A new channel holding at most `capacity` values (at least 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    return make_channel<T>(capacity, std::numeric_limits<std::size_t>::max(), Weigh<T>{});
}

}  // namespace zav::async
