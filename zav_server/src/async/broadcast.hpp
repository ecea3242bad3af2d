#pragma once
// A broadcast channel: every value sent reaches every receiver that exists at the
// time of sending.
//
//     auto events = zav::async::make_broadcast<WsServerMessage>(256);
//     events.send(message);                       // never waits; 0 receivers is fine
//     auto rx = events.subscribe();               // sees what is sent from now on
//     for (;;) {
//         auto got = co_await rx.recv();
//         if (auto* message = std::get_if<WsServerMessage>(&got)) { ... }
//         else if (auto* lag = std::get_if<zav::async::Lagged>(&got)) { lag->missed ... }
//         else break;                              // Closed: every sender gone
//     }
//
// The channel keeps the last `capacity` values; made with a weigher, also no more than
// the values of its bound in weight (the newest value is always kept, however heavy).
// A receiver that falls further behind loses the oldest ones: its next recv answers
// Lagged with the number it missed, and the recv after that continues with the oldest
// value still kept.
// Values are copied to each receiver. A send while nobody is subscribed drops the
// value; that is not an error.
//
// All operations are safe from any thread; recv may be cancelled without losing
// a value.

#include "async/channel.hpp"
#include "async/counted.hpp"
#include "async/wait_list.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace zav::async {

// The receiver fell behind and lost `missed` values.
struct Lagged {
    std::uint64_t missed = 0;
    bool operator==(const Lagged&) const = default;
};
// Every sender is gone and the receiver has read everything.
struct Closed {
    bool operator==(const Closed&) const = default;
};

template <typename T>
using BroadcastResult = std::variant<T, Lagged, Closed>;

template <typename T>
class BroadcastReceiver;

namespace detail {

template <typename T>
struct BroadcastState {
    BroadcastState(std::size_t capacity, std::size_t most_weight, Weigh<T> weigh)
        : capacity(capacity == 0 ? 1 : capacity), most_weight(most_weight), weigh(std::move(weigh)) {}

    std::size_t weight_of(const T& value) const { return weigh ? weigh(value) : 0; }

    std::mutex mutex;
    const std::size_t capacity;
    const std::size_t most_weight;
    const Weigh<T> weigh;         // empty: every value weighs nothing
    std::deque<T> kept;           // the last `capacity` values, oldest first
    std::size_t weight = 0;       // of the kept values
    std::uint64_t first_seq = 0;  // sequence number of kept.front()
    std::uint64_t next_seq = 0;   // sequence number of the next value sent
    std::size_t senders = 0;
    std::size_t receivers = 0;
    WaitList waits;
};

template <typename T>
struct BroadcastSenderCount {
    static std::size_t& count(BroadcastState<T>& s) { return s.senders; }
    static void last_gone(BroadcastState<T>& s) { s.waits.notify_all(); }
};

}  // namespace detail

template <typename T>
class BroadcastSender {
public:
    BroadcastSender() = default;  // a sender of no channel: sends reach nobody

    // Publishes `value` to every current receiver; the number of receivers it
    // reached (0 when nobody is subscribed, and the value is dropped).
    std::size_t send(T value) {
        if (!state_) return 0;
        const auto w = state_->weight_of(value);
        std::vector<T> dropped;  // destroyed outside the lock; no memory while none is dropped
        std::lock_guard lock(state_->mutex);
        auto& s = *state_;
        if (s.receivers == 0) return 0;
        s.kept.push_back(std::move(value));
        s.weight += w;
        ++s.next_seq;
        while (s.kept.size() > s.capacity || (s.weight > s.most_weight && s.kept.size() > 1)) {
            s.weight -= s.weight_of(s.kept.front());
            dropped.push_back(std::move(s.kept.front()));
            s.kept.pop_front();
            ++s.first_seq;
        }
        s.waits.notify_all();
        return s.receivers;
    }

    // A new receiver that gets every value sent from now on.
    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_.shared()); }

    std::size_t receiver_count() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

private:
    template <typename U>
    friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> make_broadcast_pair(std::size_t capacity,
                                                                                   std::size_t most_weight,
                                                                                   Weigh<U> weigh);

    explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {}

    detail::CountedRef<detail::BroadcastState<T>, detail::BroadcastSenderCount<T>> state_;
};

template <typename T>
class BroadcastReceiver {
public:
    BroadcastReceiver() = default;  // a receiver of no channel: recv answers Closed
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    BroadcastReceiver(BroadcastReceiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            next_ = other.next_;
        }
        return *this;
    }
    ~BroadcastReceiver() { release(); }

    // The next value, Lagged when values were lost, or Closed; waits while there
    // is nothing new. Only one recv at a time on one receiver.
    boost::asio::awaitable<BroadcastResult<T>> recv() {
        for (;;) {
            if (auto got = try_recv()) co_return std::move(*got);
            co_await state_->waits.wait(state_->mutex,
                                        [this] { return next_ != state_->next_seq || state_->senders == 0; });
        }
    }

    // Like recv, without waiting: nullopt when there is nothing new yet.
    std::optional<BroadcastResult<T>> try_recv() {
        if (!state_) return BroadcastResult<T>(Closed{});
        std::lock_guard lock(state_->mutex);
        auto& s = *state_;
        if (next_ < s.first_seq) {
            const auto missed = s.first_seq - next_;
            next_ = s.first_seq;
            return BroadcastResult<T>(Lagged{missed});
        }
        if (next_ < s.next_seq) {
            return BroadcastResult<T>(std::in_place_index<0>, s.kept[static_cast<std::size_t>(next_++ - s.first_seq)]);
        }
        if (s.senders == 0) return BroadcastResult<T>(Closed{});
        return std::nullopt;
    }

private:
    friend class BroadcastSender<T>;
    template <typename U>
    friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> make_broadcast_pair(std::size_t capacity,
                                                                                   std::size_t most_weight,
                                                                                   Weigh<U> weigh);

    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        next_ = state_->next_seq;
    }
    void release() {
        if (!state_) return;
        // The state may go with our reference, and its mutex with it: let go of the
        // reference only once the lock is released.
        const auto state = std::move(state_);
        std::deque<T> dropped;  // destroyed outside the lock
        {
            std::lock_guard lock(state->mutex);
            if (--state->receivers == 0) {
                // Nobody can read the kept values any more.
                state->first_seq = state->next_seq;
                dropped.swap(state->kept);
                state->weight = 0;
            }
        }
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t next_ = 0;
};

// A new broadcast channel keeping the last `capacity` values (at least 1), of at most
// `most_weight` by `weigh` beside the newest, with its first receiver.
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast_pair(
    std::size_t capacity, std::size_t most_weight = std::numeric_limits<std::size_t>::max(), Weigh<T> weigh = {}) {
    auto state = std::make_shared<detail::BroadcastState<T>>(capacity, most_weight, std::move(weigh));
    BroadcastSender<T> sender(state);
    BroadcastReceiver<T> receiver(state);
    return {std::move(sender), std::move(receiver)};
}

// A new broadcast channel without a receiver: what is sent before the first
// subscribe reaches nobody.
template <typename T>
BroadcastSender<T> make_broadcast(std::size_t capacity,
                                  std::size_t most_weight = std::numeric_limits<std::size_t>::max(),
                                  Weigh<T> weigh = {}) {
    return make_broadcast_pair<T>(capacity, most_weight, std::move(weigh)).first;
}

}  // namespace zav::async
