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
    std::uint64_t arrival = 0;  // its number among the requests and takings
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

// A waiting run's turn: the places it holds, then since when it has waited (its oldest request's
// arrival, or its last taking when that came later).
MeterShare::RunTurn MeterShare::turn_of(const RunWaiting& run) {
    const Owner& owner = *run.owner;
    return RunTurn{async::OwnerTurn::of(owner.held_, run.asks.front()->arrival, owner.served_), &owner};
}

// `change` is given the run's waiting requests (none while it waits for none); the run keeps its
// place in the runs' line in turn, and leaves it once none waits.
template <class Change>
void MeterShare::change_run(Owner& owner, Change change) {
    const auto turn = run_turns_.find(&owner);
    if (turn == run_turns_.end()) {
        change(nullptr);
        return;
    }
    auto node = runs_.extract(turn->second);
    change(&node.mapped().asks);
    if (node.mapped().asks.empty()) {
        run_turns_.erase(turn);
        return;
    }
    node.key() = turn->second = turn_of(node.mapped());
    runs_.insert(std::move(node));
}

bool MeterShare::free_to(const Owner& owner) const {
    if (held_ >= size_) return false;
    if (owner.turn_ == Turn::operator_poll) return true;
    return rules_held_ < rules_most_ && (owner.held_ == 0 || rules_held_ + newcomers_kept_ < rules_most_);
}

// A new request of `owner` comes after every poll waiting before it: an operator's after the
// operators' waiting polls, a run's after those and after every waiting run holding as few (each
// has waited longer) and after its own.
bool MeterShare::nobody_before(const Owner& owner) const {
    if (!operator_round_.empty()) return false;
    if (owner.turn_ == Turn::operator_poll) return true;
    if (run_turns_.contains(&owner)) return false;
    return runs_.empty() || runs_.begin()->first.turn.held > owner.held_;
}

void MeterShare::hold(Owner& owner) {
    ++held_;
    if (owner.turn_ == Turn::operator_poll) {
        ++owner.held_;
        return;
    }
    ++rules_held_;
    change_run(owner, [&](std::deque<WaiterPtr>*) {
        ++owner.held_;
        owner.served_ = ++count_;
    });
}

void MeterShare::release(Owner& owner) {
    --held_;
    if (owner.turn_ == Turn::operator_poll) {
        --owner.held_;
        return;
    }
    --rules_held_;
    change_run(owner, [&](std::deque<WaiterPtr>*) { --owner.held_; });
}

boost::asio::awaitable<MeterShare::Slot> MeterShare::take(Turn turn) { return take(std::make_shared<Owner>(turn)); }

boost::asio::awaitable<MeterShare::Slot> MeterShare::take(std::shared_ptr<Owner> owner) {
    auto self = shared_from_this();
    auto waiter = std::make_shared<Waiter>();
    {
        std::lock_guard lock(mutex_);
        waiter->arrival = ++count_;
        if (nobody_before(*owner) && free_to(*owner)) {
            hold(*owner);
            co_return Slot(std::move(self), std::move(owner));
        }
        waiter->owner = owner;
        queue(waiter);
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
            release(*owner);
        } else {
            leave(waiter);
        }
        hand_on();
        throw;
    }
    co_return Slot(std::move(self), std::move(owner));
}

void MeterShare::queue(const WaiterPtr& waiter) {
    ++waiting_;
    const auto& owner = waiter->owner;
    if (owner->turn_ == Turn::operator_poll) {
        auto& line = operators_[owner->key_];
        if (line.empty()) operator_round_.push_back(owner->key_);
        line.push_back(waiter);
        return;
    }
    const auto found = run_turns_.find(owner.get());
    if (found != run_turns_.end()) {
        runs_.at(found->second).asks.push_back(waiter);  // behind its own: its turn stays
        return;
    }
    RunWaiting run{owner, {waiter}};
    const RunTurn turn = turn_of(run);
    runs_.emplace(turn, std::move(run));
    run_turns_.emplace(owner.get(), turn);
}

void MeterShare::give_back(Owner& owner) {
    std::lock_guard lock(mutex_);
    release(owner);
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
    // The run whose turn comes first, or none: every run after it holds as many or more.
    if (runs_.empty() || !free_to(*runs_.begin()->second.owner)) return nullptr;
    WaiterPtr waiter;
    change_run(*runs_.begin()->second.owner, [&](std::deque<WaiterPtr>* asks) {
        if (!asks) return;  // never: the run at the line's head waits
        waiter = std::move(asks->front());
        asks->pop_front();
    });
    return waiter;
}

void MeterShare::leave(const WaiterPtr& waiter) {
    --waiting_;
    const auto& owner = *waiter->owner;
    if (owner.turn_ == Turn::rule_poll) {
        change_run(*waiter->owner, [&](std::deque<WaiterPtr>* asks) {
            if (asks) erase_from(*asks, waiter.get());
        });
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
