#include "tcp_poller/meter_share.hpp"

#include "async/wait_list.hpp"
#include "system/descriptors.hpp"

#include <algorithm>

namespace zav::tcp_poller {

std::size_t meter_share_size(std::optional<std::size_t> limit) noexcept {
    return system::DescriptorShares::of(limit).meter_connections;
}

// The polls of one turn waiting, and the places handed to them that none has taken yet.
struct MeterShare::Queue {
    async::detail::WaitList list;
    std::size_t waiting = 0;
    std::size_t passes = 0;
};

MeterShare::MeterShare(std::size_t size)
    : size_(std::max<std::size_t>(size, 1)), rules_most_(size_ - size_ / 100), queues_(new Queue[2]) {}

MeterShare::~MeterShare() = default;

MeterShare::Slot& MeterShare::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        if (share_) share_->give_back();
        share_ = std::move(other.share_);
    }
    return *this;
}

MeterShare::Slot::~Slot() {
    if (share_) share_->give_back();
}

boost::asio::awaitable<MeterShare::Slot> MeterShare::take(Turn turn) {
    auto self = shared_from_this();
    Queue& queue = queues_[static_cast<std::size_t>(turn)];
    {
        std::lock_guard lock(mutex_);
        const bool before = queues_[0].waiting != 0 || (turn == Turn::rule_poll && queues_[1].waiting != 0);
        const std::size_t most = turn == Turn::rule_poll ? rules_most_ : size_;
        if (held_ < most && !before) {
            ++held_;
            co_return Slot(std::move(self));
        }
        ++queue.waiting;
    }
    bool taken = false;
    try {
        while (!taken) {
            auto wait = queue.list.wait(mutex_, [&queue] { return queue.passes != 0; });
            co_await std::move(wait);
            std::lock_guard lock(mutex_);
            if (queue.passes != 0) {
                // The place handed on stays counted in held_.
                --queue.passes;
                --queue.waiting;
                taken = true;
            }
        }
    } catch (...) {
        std::lock_guard lock(mutex_);
        --queue.waiting;
        drop_spare_passes();
        throw;
    }
    co_return Slot(std::move(self));
}

void MeterShare::give_back() {
    std::lock_guard lock(mutex_);
    hand_on_or_free();
}

void MeterShare::hand_on_or_free() {
    for (std::size_t turn = 0; turn < 2; ++turn) {
        Queue& queue = queues_[turn];
        // The place stays counted when handed on: a rule's poll takes it only within rules_most_.
        const bool room = turn == static_cast<std::size_t>(Turn::operator_poll) || held_ <= rules_most_;
        if (queue.waiting > queue.passes && room) {
            ++queue.passes;
            queue.list.notify_one();
            return;
        }
    }
    --held_;
}

void MeterShare::drop_spare_passes() {
    for (std::size_t turn = 0; turn < 2; ++turn) {
        Queue& queue = queues_[turn];
        while (queue.passes > queue.waiting) {
            --queue.passes;
            hand_on_or_free();
        }
    }
}

std::size_t MeterShare::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::size_t MeterShare::waiting() const {
    std::lock_guard lock(mutex_);
    return queues_[0].waiting + queues_[1].waiting;
}

}  // namespace zav::tcp_poller
