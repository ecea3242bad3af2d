#include "api/front/client_budget.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/ioctl.h>

#include <algorithm>
#include <optional>

namespace zav::api::front {

namespace asio = boost::asio;

// One share's wait for room. Its timer, on the share's thread, is what the waiting coroutine
// sleeps on: the budget ends the wait by posting its cancellation there, and a context that
// shuts down with the wait pending drops the coroutine with the timer's handler.
struct ClientBudget::Wait {
    Wait(ClientShare& share, Part part, std::size_t need)
        : share(&share), part(part), need(need), timer(share.executor_) {}

    ClientShare* share;  // null once the wait has ended (budget's lock)
    const Part part;
    const std::size_t need;
    std::size_t held = 0;             // the room of its part its share holds meanwhile (budget's lock)
    std::optional<Admission> result;  // budget's lock
    asio::steady_timer timer;         // the share's thread alone
};

ClientBudget::ClientBudget(const Settings& settings) : settings_(settings) {
    const auto open = std::min(settings.open, settings.capacity);
    pools_[index(Part::open)].part = Part::open;
    pools_[index(Part::open)].capacity = open;
    pools_[index(Part::operators)].part = Part::operators;
    pools_[index(Part::operators)].capacity = settings.capacity - open;
}

ClientBudget::~ClientBudget() = default;

std::size_t ClientBudget::taken() const {
    std::lock_guard lock(mutex_);
    return pools_[0].taken + pools_[1].taken;
}

std::size_t ClientBudget::taken(Part part) const {
    std::lock_guard lock(mutex_);
    return pools_[index(part)].taken;
}

std::size_t ClientBudget::peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

std::size_t ClientBudget::waiting() const {
    std::lock_guard lock(mutex_);
    return pools_[0].waits + pools_[1].waits;
}

void ClientBudget::take_locked(Pool& pool, ClientShare& share, std::size_t bytes) {
    if (bytes == 0) return;
    const auto i = index(pool.part);
    if (share.held_[i] == 0) {
        share.holder_[i] = pool.holders.size();
        pool.holders.push_back(&share);
    }
    share.held_[i] += bytes;
    pool.taken += bytes;
    peak_ = std::max(peak_, pools_[0].taken + pools_[1].taken);
    // Its clock starts with its room: the time before, the server held it.
    share.asked_ = false;
    share.restart_window(Clock::now());
}

void ClientBudget::give_back_locked(Pool& pool, ClientShare& share, std::size_t bytes) {
    if (bytes == 0) return;
    const auto i = index(pool.part);
    share.held_[i] -= bytes;
    pool.taken -= bytes;
    if (share.wait_ && share.wait_->share != nullptr && share.wait_->part == pool.part) {
        const auto less = std::min(bytes, share.wait_->held);
        share.wait_->held -= less;
        pool.waiting_room -= less;
    }
    if (share.held_[i] == 0) {
        auto* last = pool.holders.back();
        pool.holders[share.holder_[i]] = last;
        last->holder_[i] = share.holder_[i];
        pool.holders.pop_back();
        share.holder_[i] = ClientShare::no_place;
    }
}

void ClientBudget::end_locked(const std::shared_ptr<Wait>& wait, Admission result) {
    auto& share = *wait->share;
    auto& pool = this->pool(wait->part);
    pool.waiting_room -= wait->held;
    wait->held = 0;
    if (result == Admission::granted) take_locked(pool, share, wait->need);
    wait->result = result;
    wait->share = nullptr;
    --pool.waits;
    // Wakes the coroutine waiting on the timer, on its own thread.
    asio::post(share.executor_, [weak = std::weak_ptr(wait)] {
        if (auto w = weak.lock()) w->timer.cancel();
    });
}

void ClientBudget::settle_locked(Pool& pool) {
    auto& queue = pool.queue;
    while (!queue.empty()) {
        const auto wait = queue.front();
        if (wait->share == nullptr) {
            queue.pop_front();
            continue;
        }
        if (pool.taken + wait->need <= pool.capacity) {
            end_locked(wait, Admission::granted);
            queue.pop_front();
            continue;
        }
        if (wait->need > pool.capacity) {  // never to be had, whoever gives room back
            end_locked(wait, Admission::refused);
            queue.pop_front();
            continue;
        }
        if (pool.waiting_room + wait->need <= pool.capacity) return;  // until a holder gives room back
        // The room of the waiting shares stays taken while they wait: with it, the first can
        // never have what it needs, whatever the holders give back. The latest wait that holds
        // room is refused, so that the earlier ones keep their turn; the first itself when it
        // is the only one.
        auto victim = std::find_if(queue.rbegin(), queue.rend(),
                                   [](const std::shared_ptr<Wait>& w) { return w->share != nullptr && w->held != 0; });
        end_locked(victim == queue.rend() ? wait : *victim, Admission::refused);
    }
}

void ClientBudget::give_way_stalled(Clock::time_point now) {
    if (settings_.least_rate == 0) return;
    std::lock_guard lock(mutex_);
    for (auto& pool : pools_) give_way_stalled_locked(pool, now);
}

void ClientBudget::give_way_stalled_locked(Pool& pool, Clock::time_point now) {
    if (settings_.least_rate == 0 || pool.waits == 0) return;
    for (auto* share : pool.holders) {
        if (share->asked_ || !share->receiving_.load(std::memory_order_relaxed)) continue;
        if (Clock::time_point(Clock::duration(share->ahead_.load(std::memory_order_relaxed))) >= now) continue;
        share->asked_ = true;
        asio::post(share->executor_, [link = share->link_] {
            if (link->share != nullptr) link->share->give_way();
        });
    }
}

Room::Room(Room&& other) noexcept
    : share_(other.share_), part_(other.part_), size_(other.size_), allowance_(other.allowance_) {
    other.share_ = nullptr;
    other.size_ = other.allowance_ = 0;
}

Room& Room::operator=(Room&& other) noexcept {
    if (this != &other) {
        reset();
        share_ = other.share_;
        part_ = other.part_;
        size_ = other.size_;
        allowance_ = other.allowance_;
        other.share_ = nullptr;
        other.size_ = other.allowance_ = 0;
    }
    return *this;
}

void Room::reset() {
    if (share_ != nullptr) share_->give_back(*this);
    share_ = nullptr;
    size_ = allowance_ = 0;
}

ClientShare::ClientShare(ClientBudget& budget, asio::any_io_executor executor, int socket)
    : budget_(budget),
      executor_(std::move(executor)),
      socket_(socket),
      link_(std::make_shared<Link>(Link{this})),
      allowance_left_(budget.settings_.allowance) {}

ClientShare::~ClientShare() {
    link_->share = nullptr;
    if (held_[0] == 0 && held_[1] == 0 && !wait_) return;
    std::lock_guard lock(budget_.mutex_);
    if (wait_ && wait_->share != nullptr) {
        // Its coroutine is being destroyed (its context shuts down): nothing to wake.
        auto& pool = budget_.pool(wait_->part);
        pool.waiting_room -= wait_->held;
        wait_->held = 0;
        wait_->share = nullptr;
        wait_->result = Admission::closing;
        --pool.waits;
    }
    for (auto& pool : budget_.pools_) {
        budget_.give_back_locked(pool, *this, held_[ClientBudget::index(pool.part)]);
        budget_.settle_locked(pool);
    }
}

ClientShare::Growth ClientShare::growth(const Room& room, std::size_t total, Part part) const {
    Growth g{};
    g.part = room.size_ > room.allowance_ ? room.part_ : part;  // it holds room of its part already
    g.extra = total - room.size_;
    g.from_allowance = std::min(g.extra, allowance_left_);
    g.need = g.extra - g.from_allowance;
    return g;
}

void ClientShare::grow(Room& room, const Growth& g) {
    room.share_ = this;
    room.part_ = g.part;
    room.size_ += g.extra;
    room.allowance_ += g.from_allowance;
    allowance_left_ -= g.from_allowance;
}

bool ClientShare::try_admit(Room& room, std::size_t total, Part part) {
    if (total <= room.size_) return true;
    const auto g = growth(room, total, part);
    if (g.need != 0) {
        auto& pool = budget_.pool(g.part);
        std::lock_guard lock(budget_.mutex_);
        if (pool.waits != 0 || pool.taken + g.need > pool.capacity) return false;
        budget_.take_locked(pool, *this, g.need);
    }
    grow(room, g);
    return true;
}

asio::awaitable<Admission> ClientShare::admit(Room& room, std::size_t total, Part part) {
    if (try_admit(room, total, part)) co_return Admission::granted;
    const auto g = growth(room, total, part);
    auto& pool = budget_.pool(g.part);
    // Larger than the whole part: never to be had, whoever gives room back.
    if (g.need > pool.capacity) co_return Admission::refused;
    const auto wait = wait_ = std::make_shared<ClientBudget::Wait>(*this, g.part, g.need);
    {
        std::lock_guard lock(budget_.mutex_);
        wait->held = held_[ClientBudget::index(g.part)];
        pool.queue.push_back(wait);
        ++pool.waits;
        pool.waiting_room += wait->held;
        budget_.settle_locked(pool);
        budget_.give_way_stalled_locked(pool, Clock::now());
    }
    const auto longest = budget_.settings_.longest_wait;
    const auto deadline = longest.count() > 0 ? Clock::now() + longest : Clock::time_point::max();
    for (;;) {
        std::optional<Admission> result;
        {
            std::lock_guard lock(budget_.mutex_);
            if (!wait->result && wait->share != nullptr && Clock::now() >= deadline) {
                budget_.end_locked(wait, Admission::expired);
                budget_.settle_locked(pool);
            }
            result = wait->result;
        }
        if (result) {
            wait_.reset();
            if (*result == Admission::granted) grow(room, g);
            co_return *result;
        }
        wait->timer.expires_at(deadline);
        co_await wait->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

void ClientShare::abandon(Admission why) {
    if (!wait_) return;
    std::lock_guard lock(budget_.mutex_);
    if (wait_->share == nullptr) return;  // ended already; its wake-up is on its way
    budget_.end_locked(wait_, why);
    budget_.settle_locked(budget_.pool(wait_->part));
}

void ClientShare::give_back(Room& room) {
    allowance_left_ += room.allowance_;
    const auto bytes = room.size_ - room.allowance_;
    if (bytes == 0) return;
    std::lock_guard lock(budget_.mutex_);
    auto& pool = budget_.pool(room.part_);
    budget_.give_back_locked(pool, *this, bytes);
    budget_.settle_locked(pool);
}

void ClientShare::restart_window(Clock::time_point now) {
    ahead_.store((now + budget_.settings_.window).time_since_epoch().count(), std::memory_order_relaxed);
}

bool unread_input(int socket) {
    int waiting = 0;
    return ::ioctl(socket, FIONREAD, &waiting) == 0 && waiting > 0;
}

void ClientShare::give_way() {
    const bool behind = unread_input(socket_);
    if (receiving_.load(std::memory_order_relaxed) && !behind) {
        if (give_way_) give_way_();
        return;
    }
    // Not receiving now (what it holds is in), or its bytes wait for this thread: it is asked
    // again, from a fresh window, should it fall behind again while receiving.
    if (behind) restart_window(Clock::now());
    std::lock_guard lock(budget_.mutex_);
    asked_ = false;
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
