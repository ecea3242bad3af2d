#include "async/owner_slots.hpp"

namespace zav::async {

OwnerSlots::Owner& OwnerSlots::owner_locked(const std::string& owner) {
    auto& found = owners_[owner];
    if (!found) found = std::make_unique<Owner>();
    return *found;
}

// A waiting owner's place in the turn: the slots it holds, then since when it has waited.
OwnerTurn OwnerSlots::turn_of(const Owner& owner) noexcept {
    return OwnerTurn::of(owner.held, *owner.waiting.begin(), owner.served);
}

bool OwnerSlots::goes_before(const Owner& a, const Owner& b) noexcept { return turn_of(a) < turn_of(b); }

void OwnerSlots::grant_locked(Owner& owner) {
    ++owner.held;
    --free_;
    owner.served = ++arrivals_;
}

// `owner` is counted as waiting (its request among its arrivals) while it looks.
bool OwnerSlots::may_take_locked(const Owner& owner) const {
    if (free_ == 0) return false;
    for (const auto& [name, other] : owners_)
        if (other.get() != &owner && !other->waiting.empty() && goes_before(*other, owner)) return false;
    return true;
}

void OwnerSlots::wake_next_locked() {
    if (free_ == 0) return;
    Owner* next = nullptr;
    for (const auto& [name, other] : owners_)
        if (!other->waiting.empty() && (next == nullptr || goes_before(*other, *next))) next = other.get();
    if (next != nullptr) next->line.notify_one();
}

void OwnerSlots::forget_locked(const std::string& owner) {
    const auto found = owners_.find(owner);
    if (found != owners_.end() && found->second->held == 0 && found->second->waiting.empty()) owners_.erase(found);
}

std::uint64_t OwnerSlots::arrival() {
    std::lock_guard lock(mutex_);
    return ++arrivals_;
}

boost::asio::awaitable<void> OwnerSlots::take(std::string owner) {
    auto take_now = take(std::move(owner), arrival());
    co_await std::move(take_now);
}

boost::asio::awaitable<void> OwnerSlots::take(std::string owner, std::uint64_t arrival) {
    Owner* mine = nullptr;
    std::multiset<std::uint64_t>::iterator request;
    {
        std::lock_guard lock(mutex_);
        mine = &owner_locked(owner);
        request = mine->waiting.insert(arrival);  // counted as waiting while it looks
        if (may_take_locked(*mine)) {
            mine->waiting.erase(request);
            grant_locked(*mine);
            co_return;
        }
    }
    // Its place among the waiting goes however the wait ends; a wait cancelled after it was
    // woken hands its wake-up on.
    struct Waiting {
        OwnerSlots& slots;
        Owner& mine;
        std::multiset<std::uint64_t>::iterator request;
        const std::string& owner;
        bool took = false;
        ~Waiting() {
            std::lock_guard lock(slots.mutex_);
            mine.waiting.erase(request);
            if (!took) slots.wake_next_locked();
            slots.forget_locked(owner);
        }
    } waiting{*this, *mine, request, owner};
    for (;;) {
        auto wait = mine->line.wait(mutex_, [this, mine] { return may_take_locked(*mine); });
        co_await std::move(wait);
        std::lock_guard lock(mutex_);
        if (may_take_locked(*mine)) {
            grant_locked(*mine);
            waiting.took = true;
            // Another slot still free goes on to the next in turn.
            wake_next_locked();
            co_return;
        }
        // Taken meanwhile by another, or due to an owner that comes first: that one's turn.
        wake_next_locked();
    }
}

void OwnerSlots::give_back(const std::string& owner) {
    std::lock_guard lock(mutex_);
    const auto found = owners_.find(owner);
    if (found == owners_.end() || found->second->held == 0) return;
    --found->second->held;
    ++free_;
    forget_locked(owner);
    wake_next_locked();
}

std::size_t OwnerSlots::held(const std::string& owner) const {
    std::lock_guard lock(mutex_);
    const auto found = owners_.find(owner);
    return found == owners_.end() ? 0 : found->second->held;
}

bool OwnerSlots::waiting(const std::string& owner) const {
    std::lock_guard lock(mutex_);
    const auto found = owners_.find(owner);
    return found != owners_.end() && !found->second->waiting.empty();
}

std::size_t OwnerSlots::free() const {
    std::lock_guard lock(mutex_);
    return free_;
}

}  // namespace zav::async
