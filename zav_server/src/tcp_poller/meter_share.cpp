#include "tcp_poller/meter_share.hpp"

#include "async/wait_list.hpp"
#include "system/descriptors.hpp"

#include <algorithm>

namespace zav::tcp_poller {

std::size_t meter_share_size(std::optional<std::size_t> limit) noexcept {
    return system::DescriptorShares::of(limit).meter_connections;
}

// One poll waiting for a place; granted once a place is handed to it (counted for its owner).
struct MeterShare::Waiter {
    std::shared_ptr<Owner> owner;
    bool granted = false;
    async::detail::WaitList list;
};

namespace {

std::size_t operators_kept_of(std::size_t size, const MeterShareSettings& settings) {
    if (size <= 1) return 0;  // a share of one place (a limit under 20) keeps none
    return std::min(std::max(settings.operators_kept, size / 100), size - 1);
}

std::size_t newcomers_kept_of(std::size_t rules_most, const MeterShareSettings& settings) {
    if (rules_most <= 1) return 0;
    const std::size_t part = rules_most / std::max<std::size_t>(settings.newcomers_divisor, 1);
    return std::min(std::max<std::size_t>(part, 1), rules_most - 1);
}

template <class Queue>
bool erase_from(Queue& queue, const void* waiter) {
    const auto found = std::find_if(queue.begin(), queue.end(), [&](const auto& w) { return w.get() == waiter; });
    if (found == queue.end()) return false;
    queue.erase(found);
    return true;
}

}  // namespace

MeterShare::MeterShare(std::size_t size, MeterShareSettings settings)
    : size_(std::max<std::size_t>(size, 1)),
      rules_most_(size_ - operators_kept_of(size_, settings)),
      newcomers_kept_(newcomers_kept_of(rules_most_, settings)) {}

MeterShare::~MeterShare() = default;

MeterShare::Slot& MeterShare::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        if (share_) share_->give_back(*owner_);
        share_ = std::move(other.share_);
        owner_ = std::move(other.owner_);
    }
    return *this;
}

MeterShare::Slot::~Slot() {
    if (share_) share_->give_back(*owner_);
}

bool MeterShare::free_to(const Owner& owner, bool first_place) const {
    if (held_ >= size_) return false;
    if (owner.turn_ == Turn::operator_poll) return true;
    return rules_held_ < rules_most_ && (first_place || rules_held_ + newcomers_kept_ < rules_most_);
}

bool MeterShare::nobody_before(const Owner& owner, bool first_place) const {
    if (!operator_round_.empty()) return false;
    if (owner.turn_ == Turn::operator_poll) return true;
    return first_places_.empty() && (first_place || further_places_.empty());
}

void MeterShare::hold(Owner& owner) {
    ++held_;
    if (owner.turn_ == Turn::rule_poll) ++rules_held_;
    ++owner.held_;
}

boost::asio::awaitable<MeterShare::Slot> MeterShare::take(Turn turn) { return take(std::make_shared<Owner>(turn)); }

boost::asio::awaitable<MeterShare::Slot> MeterShare::take(std::shared_ptr<Owner> owner) {
    auto self = shared_from_this();
    auto waiter = std::make_shared<Waiter>();
    {
        std::lock_guard lock(mutex_);
        const bool first = owner->turn_ == Turn::rule_poll && owner->held_ == 0;
        if (nobody_before(*owner, first) && free_to(*owner, first)) {
            hold(*owner);
            co_return Slot(std::move(self), std::move(owner));
        }
        waiter->owner = owner;
        if (owner->turn_ == Turn::operator_poll) {
            auto& line = operators_[owner->key_];
            if (line.empty()) operator_round_.push_back(owner->key_);
            line.push_back(waiter);
        } else {
            (first ? first_places_ : further_places_).push_back(waiter);
        }
        ++waiting_;
    }
    try {
        for (;;) {
            auto wait = waiter->list.wait(mutex_, [&w = *waiter] { return w.granted; });
            co_await std::move(wait);
            std::lock_guard lock(mutex_);
            if (waiter->granted) break;
        }
    } catch (...) {
        std::lock_guard lock(mutex_);
        if (waiter->granted) {
            // Handed a place as the wait was given up: it goes on to the next in turn.
            --held_;
            if (owner->turn_ == Turn::rule_poll) --rules_held_;
            --owner->held_;
        } else {
            leave(waiter);
        }
        hand_on();
        throw;
    }
    co_return Slot(std::move(self), std::move(owner));
}

void MeterShare::give_back(Owner& owner) {
    std::lock_guard lock(mutex_);
    --held_;
    if (owner.turn_ == Turn::rule_poll) --rules_held_;
    --owner.held_;
    hand_on();
}

void MeterShare::hand_on() {
    while (auto waiter = next_waiter()) {
        hold(*waiter->owner);
        waiter->granted = true;
        --waiting_;
        waiter->list.notify_one();
    }
}

MeterShare::WaiterPtr MeterShare::next_waiter() {
    if (held_ >= size_) return nullptr;
    if (!operator_round_.empty()) {
        // One poll of the account whose turn it is; the account goes to the back while it has more.
        std::string account = std::move(operator_round_.front());
        operator_round_.pop_front();
        auto line = operators_.find(account);
        auto waiter = std::move(line->second.front());
        line->second.pop_front();
        if (line->second.empty()) {
            operators_.erase(line);
        } else {
            operator_round_.push_back(std::move(account));
        }
        return waiter;
    }
    for (auto* queue : {&first_places_, &further_places_}) {
        if (queue->empty()) continue;
        const auto& owner = *queue->front()->owner;
        if (!free_to(owner, owner.held_ == 0)) return nullptr;
        auto waiter = std::move(queue->front());
        queue->pop_front();
        return waiter;
    }
    return nullptr;
}

void MeterShare::leave(const WaiterPtr& waiter) {
    --waiting_;
    const auto& owner = *waiter->owner;
    if (owner.turn_ == Turn::rule_poll) {
        if (!erase_from(first_places_, waiter.get())) {
            erase_from(further_places_, waiter.get());
        }
        return;
    }
    const auto line = operators_.find(owner.key_);
    if (line == operators_.end()) return;
    erase_from(line->second, waiter.get());
    if (!line->second.empty()) return;
    operators_.erase(line);
    std::erase(operator_round_, owner.key_);
}

std::size_t MeterShare::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::size_t MeterShare::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

}  // namespace zav::tcp_poller
