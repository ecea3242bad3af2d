#include "api/front/client_budget.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>

namespace zav::api::front {

namespace asio = boost::asio;

// One share's wait for room. Its timer, on the share's thread, is what the waiting coroutine
// sleeps on: the budget ends the wait by posting its cancellation there, and a context that
// shuts down with the wait pending drops the coroutine with the timer's handler.
struct ClientBudget::Wait {
    Wait(ClientShare& share, std::size_t need) : share(&share), need(need), timer(share.executor_) {}

    ClientShare* share;  // null once the wait has ended (budget's lock)
    const std::size_t need;
    std::optional<Admission> result;  // budget's lock
    asio::steady_timer timer;         // the share's thread alone
};

ClientBudget::ClientBudget(const Settings& settings) : settings_(settings) {}

ClientBudget::~ClientBudget() = default;

std::size_t ClientBudget::taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
}

std::size_t ClientBudget::peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

std::size_t ClientBudget::waiting() const {
    std::lock_guard lock(mutex_);
    return waits_;
}

void ClientBudget::take_locked(ClientShare& share, std::size_t bytes) {
    if (bytes == 0) return;
    if (share.room_ == 0) {
        share.holder_ = holders_.size();
        holders_.push_back(&share);
    }
    share.room_ += bytes;
    share.asked_ = false;
    taken_ += bytes;
    peak_ = std::max(peak_, taken_);
}

void ClientBudget::give_back_locked(ClientShare& share, std::size_t bytes) {
    if (bytes == 0) return;
    share.room_ -= bytes;
    taken_ -= bytes;
    if (share.room_ == 0) {
        auto* last = holders_.back();
        holders_[share.holder_] = last;
        last->holder_ = share.holder_;
        holders_.pop_back();
        share.holder_ = ClientShare::no_place;
    }
}

void ClientBudget::end_locked(const std::shared_ptr<Wait>& wait, Admission result) {
    auto& share = *wait->share;
    waiting_room_ -= share.room_;
    if (result == Admission::granted) take_locked(share, wait->need);
    wait->result = result;
    wait->share = nullptr;
    --waits_;
    // Wakes the coroutine waiting on the timer, on its own thread.
    asio::post(share.executor_, [weak = std::weak_ptr(wait)] {
        if (auto w = weak.lock()) w->timer.cancel();
    });
}

void ClientBudget::settle_locked() {
    while (!queue_.empty()) {
        const auto wait = queue_.front();
        if (wait->share == nullptr) {
            queue_.pop_front();
            continue;
        }
        if (taken_ + wait->need <= settings_.capacity) {
            end_locked(wait, Admission::granted);
            queue_.pop_front();
            continue;
        }
        if (waiting_room_ + wait->need <= settings_.capacity) return;  // until a holder gives room back
        // The room of the waiting shares stays taken while they wait: with it, the first can
        // never have what it needs, whatever the holders give back. The latest wait that holds
        // room is refused, so that the earlier ones keep their turn; the first itself when it
        // is the only one.
        auto victim = std::find_if(queue_.rbegin(), queue_.rend(), [](const std::shared_ptr<Wait>& w) {
            return w->share != nullptr && w->share->room_ != 0;
        });
        end_locked(victim == queue_.rend() ? wait : *victim, Admission::refused);
    }
}

void ClientBudget::give_way_stalled(Clock::time_point now) {
    if (settings_.least_rate == 0) return;
    std::lock_guard lock(mutex_);
    if (waits_ == 0) return;
    for (auto* share : holders_) {
        if (share->asked_ || !share->receiving_.load(std::memory_order_relaxed)) continue;
        if (Clock::time_point(Clock::duration(share->ahead_.load(std::memory_order_relaxed))) >= now) continue;
        share->asked_ = true;
        asio::post(share->executor_, [link = share->link_] {
            if (link->share != nullptr && link->share->give_way_) link->share->give_way_();
        });
    }
}

ClientShare::ClientShare(ClientBudget& budget, asio::any_io_executor executor)
    : budget_(budget), executor_(std::move(executor)), link_(std::make_shared<Link>(Link{this})) {}

ClientShare::~ClientShare() {
    link_->share = nullptr;
    if (room_ == 0 && !wait_) return;
    std::lock_guard lock(budget_.mutex_);
    if (wait_ && wait_->share != nullptr) {
        // Its coroutine is being destroyed (its context shuts down): nothing to wake.
        budget_.waiting_room_ -= room_;
        wait_->share = nullptr;
        wait_->result = Admission::abandoned;
        --budget_.waits_;
    }
    budget_.give_back_locked(*this, room_);
    budget_.settle_locked();
}

asio::awaitable<Admission> ClientShare::admit(std::size_t total) {
    if (total <= limit()) co_return Admission::granted;
    const auto need = total - limit();
    bool at_once = false;
    {
        std::lock_guard lock(budget_.mutex_);
        if (budget_.waits_ == 0 && budget_.taken_ + need <= budget_.settings_.capacity) {
            budget_.take_locked(*this, need);
            at_once = true;
        } else {
            // Waiting, it receives nothing: the front has stopped reading it.
            receiving_.store(false, std::memory_order_relaxed);
            wait_ = std::make_shared<ClientBudget::Wait>(*this, need);
            budget_.queue_.push_back(wait_);
            ++budget_.waits_;
            budget_.waiting_room_ += room_;
            budget_.settle_locked();
        }
    }
    if (at_once) co_return Admission::granted;
    budget_.give_way_stalled();
    const auto wait = wait_;
    for (;;) {
        std::optional<Admission> result;
        {
            std::lock_guard lock(budget_.mutex_);
            result = wait->result;
        }
        if (result) {
            wait_.reset();
            co_return *result;
        }
        wait->timer.expires_at(Clock::time_point::max());
        co_await wait->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

void ClientShare::abandon() {
    if (!wait_) return;
    std::lock_guard lock(budget_.mutex_);
    if (wait_->share == nullptr) return;  // ended already; its wake-up is on its way
    budget_.end_locked(wait_, Admission::abandoned);
    budget_.settle_locked();
}

void ClientShare::release_to(std::size_t total) {
    const auto keep = total > budget_.settings_.allowance ? total - budget_.settings_.allowance : 0;
    if (room_ <= keep) return;
    std::lock_guard lock(budget_.mutex_);
    budget_.give_back_locked(*this, room_ - keep);
    budget_.settle_locked();
}

void ClientShare::receiving(bool on, Clock::time_point now) {
    if (on) ahead_.store((now + budget_.settings_.window).time_since_epoch().count(), std::memory_order_relaxed);
    receiving_.store(on, std::memory_order_relaxed);
    if (on && room_ != 0) {
        std::lock_guard lock(budget_.mutex_);
        asked_ = false;
    }
}

void ClientShare::received(std::size_t bytes, Clock::time_point now) {
    const auto rate = budget_.settings_.least_rate;
    if (rate == 0) return;
    const auto window = std::chrono::duration_cast<Clock::duration>(budget_.settings_.window);
    // What `bytes` buy at the least rate, within the window.
    const auto bought = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(rate)));
    const auto from = std::max(Clock::time_point(Clock::duration(ahead_.load(std::memory_order_relaxed))), now);
    const auto ahead = std::min(from + std::min(bought, window), now + window);
    ahead_.store(ahead.time_since_epoch().count(), std::memory_order_relaxed);
}

}  // namespace zav::api::front
