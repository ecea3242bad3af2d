/*
 * Bounds the bytes of room that clients hold at once, split into two parts with their own
 * capacity, queue and holders, under one lock. A share spends its own allowance first, without the
 * lock, and asks the budget only for the remainder; when that does not fit, its coroutine queues a
 * wait and sleeps on a timer. Room given back, or a wait ended, settles the part's queue, which
 * may grant or refuse waits and post wake-ups to their shares' threads. Receiving holders that
 * fall behind while others wait are asked to give way. Methods ending in _locked need the budget's
 * mutex held by the caller.
 */
#include "api/front/client_budget.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/ioctl.h>

#include <algorithm>
#include <cassert>
#include <optional>
#include <string_view>

namespace zav::api::front {

namespace asio = boost::asio;

// One share's wait for room. Its timer, on the share's thread, is what the waiting coroutine
// sleeps on: the budget ends the wait by posting its cancellation there, and a context that
// shuts down with the wait pending drops the coroutine with the timer's handler.
// What its part's queue sees of it is under the budget's lock.
struct ClientBudget::Wait : QueuedWait {
    Wait(ClientShare& share, Part part, std::size_t need, std::string account)
        : QueuedWait(need, std::move(account)), share(&share), part(part), timer(share.executor_) {}

    ClientShare* share;  // null once the wait has ended (budget's lock)
    const Part part;
    std::optional<Admission> result;  // budget's lock
    asio::steady_timer timer;         // the share's thread alone
};

// A part's room, as its queue's settling asks it.
class ClientBudget::Ledger final : public AccountQueue::Ledger {
public:
    Ledger(ClientBudget& budget, Pool& pool) : budget_(budget), pool_(pool) {}
    bool fits(std::size_t need) const override { return pool_.taken + need <= pool_.capacity; }
    // Counts only what the waiting shares hold, as if every other holder had given its room back.
    // With a capacity of 100 and waiting shares holding 70, a need of 40 makes 110 and cannot fit
    // until one of the waiting shares itself lets go.
    bool may_fit(std::size_t need) const override { return pool_.waiting_room + need <= pool_.capacity; }
    bool past_share(const std::string& account, std::size_t need) const override {
        return ClientBudget::past_share(pool_, account, need);
    }
    // Runs inside settle_locked, so the lock is held. The cast relies on admit queueing nothing
    // but ClientBudget::Wait objects.
    void end(const AccountQueue::WaitPtr& wait, bool granted) override {
        budget_.end_locked(std::static_pointer_cast<Wait>(wait), granted ? Admission::granted : Admission::refused);
    }

private:
    ClientBudget& budget_;
    Pool& pool_;
};

// The open part is carved out of the whole, so both capacities add up to settings.capacity: 100
// with 30 open leaves 70 to operators, and an account limit of 80 is then cut to 70. An account
// setting of 0 means no limit per account.
ClientBudget::ClientBudget(const Settings& settings) : settings_(settings) {
    const auto open = std::min(settings.open, settings.capacity);
    pools_[index(Part::open)].part = Part::open;
    pools_[index(Part::open)].capacity = open;
    auto& operators = pools_[index(Part::operators)];
    operators.part = Part::operators;
    operators.capacity = settings.capacity - open;
    operators.account_cap = settings.account == 0 ? 0 : std::min(settings.account, operators.capacity);
}

ClientBudget::~ClientBudget() {
    // Every share is gone, and with it every room and every wait: nothing is still taken.
    for ([[maybe_unused]] const auto& pool : pools_) {
        assert(pool.taken == 0 && pool.queue.waits() == 0 && pool.waiting_room == 0 && pool.holders.empty() &&
               pool.accounts.empty());
    }
}

std::size_t ClientBudget::taken() const {
    std::lock_guard lock(mutex_);
    return pools_[0].taken + pools_[1].taken;
}

std::size_t ClientBudget::taken(Part part) const {
    std::lock_guard lock(mutex_);
    return pools_[index(part)].taken;
}

// Accounts are counted only while the operators' part has an account cap; without one this returns
// 0 whatever the account holds.
std::size_t ClientBudget::taken_by(std::string_view account) const {
    std::lock_guard lock(mutex_);
    return held_by(pools_[index(Part::operators)], std::string(account));
}

std::size_t ClientBudget::peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

std::size_t ClientBudget::waiting() const {
    std::lock_guard lock(mutex_);
    return pools_[0].queue.waits() + pools_[1].queue.waits();
}

// Looks up without inserting, so asking about an account that holds nothing leaves no empty entry
// behind.
std::size_t ClientBudget::held_by(const Pool& pool, const std::string& account) {
    const auto at = pool.accounts.find(account);
    return at == pool.accounts.end() ? 0 : at->second;
}

// Reaching the cap exactly is allowed: with a cap of 50 and 40 held, a need of 10 passes and 11
// does not. An empty account name is never held to a cap.
bool ClientBudget::past_share(const Pool& pool, const std::string& account, std::size_t need) {
    return pool.account_cap != 0 && !account.empty() && held_by(pool, account) + need > pool.account_cap;
}

// Does not check the fit; the caller has done so under the same lock. The account is fixed when
// the share's first bytes of the part are taken, and later bytes are counted under it too, so that
// give_back_locked subtracts from the entry they were added to.
void ClientBudget::take_locked(Pool& pool, ClientShare& share, std::size_t bytes, const std::string& account) {
    if (bytes == 0) return;
    const auto i = index(pool.part);
    if (share.held_[i] == 0) {
        share.holder_[i] = pool.holders.size();
        pool.holders.push_back(&share);
        if (pool.account_cap != 0) share.account_ = account;
    }
    share.held_[i] += bytes;
    pool.taken += bytes;
    if (pool.account_cap != 0 && !share.account_.empty()) pool.accounts[share.account_] += bytes;
    peak_ = std::max(peak_, pools_[0].taken + pools_[1].taken);
    // Its clocks start with its room: the time before, the server held it.
    share.asked_ = false;
    share.pace_.restart(Clock::now());
}

// The bytes must be ones the share holds in this part. It does not settle the queue: callers do
// that afterwards, once the counts agree again.
void ClientBudget::give_back_locked(Pool& pool, ClientShare& share, std::size_t bytes) {
    if (bytes == 0) return;
    const auto i = index(pool.part);
    share.held_[i] -= bytes;
    pool.taken -= bytes;
    if (pool.account_cap != 0 && !share.account_.empty()) {
        const auto at = pool.accounts.find(share.account_);
        if (at != pool.accounts.end() && (at->second -= std::min(bytes, at->second)) == 0) pool.accounts.erase(at);
    }
    // A share can give back other room while it waits. What its wait recorded as held is part of
    // waiting_room, so both must shrink together or may_fit would count bytes already returned.
    if (share.wait_ && share.wait_->share != nullptr && share.wait_->part == pool.part) {
        const auto less = std::min(bytes, share.wait_->held);
        share.wait_->held -= less;
        pool.waiting_room -= less;
    }
    if (share.held_[i] == 0) {
        // Removes the share without a search by moving the last holder into its place: of A, B, C,
        // when A leaves, C goes to place 0 and its holder_ is updated. If the share is itself the
        // last, the copy changes nothing, and no_place is written after it so that it stands.
        auto* last = pool.holders.back();
        pool.holders[share.holder_[i]] = last;
        last->holder_[i] = share.holder_[i];
        pool.holders.pop_back();
        share.holder_[i] = ClientShare::no_place;
        if (pool.account_cap != 0) share.account_.clear();
    }
}

// A null share marks the wait as ended; abandon, give_back_locked and the share's destructor test
// it to avoid ending or counting the wait twice.
void ClientBudget::leave_locked(Pool& pool, Wait& wait) {
    pool.waiting_room -= wait.held;
    wait.held = 0;
    wait.share = nullptr;
    pool.queue.leave(wait);
}

void ClientBudget::settle_locked(Pool& pool) {
    Ledger ledger(*this, pool);
    pool.queue.settle(ledger, Clock::now() - 4 * settings_.window);
}

// Takes granted room at once, under the lock, so that no one else can claim it before the
// coroutine wakes; should the share be destroyed first, its destructor returns it through held_.
// The share is read before leave_locked clears the pointer. It does not settle, since settling
// itself calls it: whoever ends a wait from outside the queue settles afterwards.
void ClientBudget::end_locked(const std::shared_ptr<Wait>& wait, Admission result) {
    auto& share = *wait->share;
    auto& pool = this->pool(wait->part);
    leave_locked(pool, *wait);
    if (result == Admission::granted) take_locked(pool, share, wait->need, wait->account);
    wait->result = result;
    // Wakes the coroutine waiting on the timer, on its own thread.
    asio::post(share.executor_, [weak = std::weak_ptr(wait)] {
        // The weak pointer lets a wait that is gone by now be skipped, and keeps this handler from
        // prolonging its timer's life.
        if (auto w = weak.lock()) w->timer.cancel();
    });
}

// Tests the need against an empty part: with a capacity of 100, 101 can never be met, while 100
// may wait.
bool ClientBudget::never_fits(const Pool& pool, std::size_t need, std::string_view account) {
    return need > pool.capacity || (pool.account_cap != 0 && !account.empty() && need > pool.account_cap);
}

void ClientBudget::ask_lagging(Clock::time_point now) {
    if (settings_.least_rate == 0) return;
    std::lock_guard lock(mutex_);
    for (auto& pool : pools_) ask_lagging_locked(pool, now);
}

void ClientBudget::ask_lagging_locked(Pool& pool, Clock::time_point now) {
    // Tests the rate again because admit calls this directly. With nothing waiting, slow holders
    // are left alone.
    if (settings_.least_rate == 0 || (!pool.queue.blocking() && !pool.queue.holding_back())) return;
    for (auto* share : pool.holders) {
        if (share->asked_ || !share->receiving_.load(std::memory_order_relaxed)) continue;
        // A wait held back by its account's share waits for that account's holders alone.
        if (!pool.queue.blocking() && !pool.queue.holds_back(share->account_)) continue;
        Lag lag;
        // A stalled share is asked in either part, one that is merely late only in the operators'
        // part.
        if (share->pace_.stalled(now)) {
            lag = Lag::stalled;
        } else if (pool.part == Part::operators && share->pace_.late(now)) {
            lag = Lag::late;
        } else {
            continue;
        }
        // Keeps a share from being asked again on each pass; take_locked or give_way clears it.
        share->asked_ = true;
        share->lag_.store(lag, std::memory_order_relaxed);
        // The share may be destroyed before this runs. The handler keeps the link alive, and the
        // destructor has set its pointer to null by then.
        asio::post(share->executor_, [link = share->link_] {
            if (link->share != nullptr) link->share->give_way();
        });
    }
}

ClientShare::ClientShare(ClientBudget& budget, asio::any_io_executor executor, int socket)
    : budget_(budget),
      executor_(std::move(executor)),
      socket_(socket),
      link_(std::make_shared<Link>(Link{this})),
      allowance_left_(budget.settings_.allowance),
      pace_(budget.settings_.least_rate, budget.settings_.window) {}

ClientShare::~ClientShare() {
    link_->share = nullptr;
    if (held_[0] == 0 && held_[1] == 0 && !wait_) return;
    std::lock_guard lock(budget_.mutex_);
    if (wait_ && wait_->share != nullptr) {
        // Its coroutine is being destroyed (its context shuts down): nothing to wake.
        ClientBudget::leave_locked(budget_.pool(wait_->part), *wait_);
        wait_->result = Admission::closing;
    }
    // Both parts are settled even if no bytes return, since a wait that has just left may have
    // been what held up others.
    for (auto& pool : budget_.pools_) {
        budget_.give_back_locked(pool, *this, held_[ClientBudget::index(pool.part)]);
        budget_.settle_locked(pool);
    }
}

// Needs total above the room's size, or extra would wrap around. With a room of 20, a total of 50
// and 10 of allowance left, extra is 30, of which 10 come from the allowance and 20 from the
// budget. Room already holding budget bytes stays in its part, because it records one part only
// and returns everything there.
ClientShare::Growth ClientShare::growth(const Room& room, std::size_t total, Part part) const {
    Growth g{};
    // It holds room of its part already.
    g.part = room.size() > allowance(room) ? static_cast<Part>(RoomKeeper::part(room)) : part;
    g.extra = total - room.size();
    g.from_allowance = std::min(g.extra, allowance_left_);
    g.need = g.extra - g.from_allowance;
    return g;
}

void ClientShare::grow(Room& room, const Growth& g) {
    set(room, this, room.size() + g.extra, allowance(room) + g.from_allowance, static_cast<unsigned char>(g.part));
    allowance_left_ -= g.from_allowance;
}

// Never waits, and changes nothing when it returns false. Growth covered by the allowance takes no
// lock.
bool ClientShare::try_admit(Room& room, std::size_t total, Part part, std::string_view account) {
    if (total <= room.size()) return true;
    const auto g = growth(room, total, part);
    if (g.need != 0) {
        auto& pool = budget_.pool(g.part);
        const std::string whose(account);
        std::lock_guard lock(budget_.mutex_);
        // The queue is asked as well as the capacity, so bytes that would fit can still be denied
        // in favour of waits already queued.
        if (pool.queue.blocking() || pool.taken + g.need > pool.capacity ||
            ClientBudget::past_share(pool, whose, g.need) || pool.queue.waits_behind(whose))
            return false;
        budget_.take_locked(pool, *this, g.need, whose);
    }
    grow(room, g);
    return true;
}

asio::awaitable<Admission> ClientShare::admit(Room& room, std::size_t total, Part part, std::string_view account) {
    if (try_admit(room, total, part, account)) co_return Admission::granted;
    const auto g = growth(room, total, part);
    auto& pool = budget_.pool(g.part);
    if (ClientBudget::never_fits(pool, g.need, account)) co_return Admission::refused;
    // wait_ is how abandon and the destructor reach this wait. It has one place, so a share must
    // not start a second wait while one is pending.
    const auto wait = wait_ = std::make_shared<ClientBudget::Wait>(*this, g.part, g.need, std::string(account));
    {
        std::lock_guard lock(budget_.mutex_);
        wait->held = held_[ClientBudget::index(g.part)];
        pool.queue.push(wait);
        pool.waiting_room += wait->held;
        // The new wait may be granted or refused right here; the loop below then finds the result
        // on its first pass and never sleeps.
        budget_.settle_locked(pool);
        if (!wait->result) budget_.ask_lagging_locked(pool, Clock::now());
    }
    const auto longest = budget_.settings_.longest_wait;
    const auto deadline = longest.count() > 0 ? Clock::now() + longest : Clock::time_point::max();
    for (;;) {
        std::optional<Admission> result;
        {
            std::lock_guard lock(budget_.mutex_);
            // A result already set wins over the deadline, so room granted just before it is not
            // lost.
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
        // An end that comes after the lock is released still wakes this: its cancellation is
        // posted to this thread and runs once the coroutine has suspended. The timer's error code
        // is ignored, since the loop reads the result instead.
        co_await wait->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

// Returns budget bytes before allowance. A room of 50 with 10 from the allowance, trimmed to 30,
// gives 20 back to the budget; trimmed to 5, it gives back all 40 and returns 5 to the allowance.
void ClientShare::trim(Room& room, std::size_t total) {
    if (total >= room.size()) return;
    const auto from_budget = room.size() - allowance(room);
    const auto keep_budget = total > allowance(room) ? total - allowance(room) : 0;
    const auto keep_allowance = std::min(allowance(room), total);
    allowance_left_ += allowance(room) - keep_allowance;
    const auto part = static_cast<Part>(RoomKeeper::part(room));
    set(room, total == 0 ? nullptr : this, total, keep_allowance, RoomKeeper::part(room));
    if (from_budget == keep_budget) return;
    std::lock_guard lock(budget_.mutex_);
    auto& pool = budget_.pool(part);
    budget_.give_back_locked(pool, *this, from_budget - keep_budget);
    budget_.settle_locked(pool);
}

// Ends a pending wait with the given result, which admit returns once the posted wake-up has run,
// not within this call.
void ClientShare::abandon(Admission why) {
    if (!wait_) return;
    std::lock_guard lock(budget_.mutex_);
    if (wait_->share == nullptr) return;  // ended already; its wake-up is on its way
    budget_.end_locked(wait_, why);
    budget_.settle_locked(budget_.pool(wait_->part));
}

void ClientShare::give_back(Room& room) noexcept {
    allowance_left_ += allowance(room);
    const auto bytes = room.size() - allowance(room);
    // Read before the room is cleared, as set overwrites the part.
    const auto part = static_cast<Part>(RoomKeeper::part(room));
    set(room, nullptr, 0, 0, 0);
    if (bytes == 0) return;
    std::lock_guard lock(budget_.mutex_);
    auto& pool = budget_.pool(part);
    budget_.give_back_locked(pool, *this, bytes);
    budget_.settle_locked(pool);
}

// A failed ioctl counts as nothing waiting.
bool unread_input(int socket) {
    int waiting = 0;
    return ::ioctl(socket, FIONREAD, &waiting) == 0 && waiting > 0;
}

// Runs on the share's thread, posted by ask_lagging_locked. Unread bytes in the socket mean this
// thread is behind, not the client, so the share is spared. Otherwise asked_ stays set, and the
// share is not asked again until it takes new room.
void ClientShare::give_way() {
    const bool behind = unread_input(socket_);
    if (receiving_.load(std::memory_order_relaxed) && !behind) {
        {
            // Its account's waits go behind the others' for a while.
            std::lock_guard lock(budget_.mutex_);
            auto& pool = budget_.pool(Part::operators);
            if (held_[ClientBudget::index(Part::operators)] != 0 && !account_.empty())
                pool.queue.lagged(account_, Clock::now());
        }
        // Called with the lock released, because a callback that trims or returns room takes it
        // itself.
        if (give_way_) give_way_();
        return;
    }
    // Not receiving now (what it holds is in), or its bytes wait for this thread: it is asked
    // again, from a fresh window, should it fall behind again while receiving.
    if (behind) pace_.restart(Clock::now());
    std::lock_guard lock(budget_.mutex_);
    asked_ = false;
}

}  // namespace zav::api::front
