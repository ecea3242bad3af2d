#pragma once
// The queue by account of one part of the client budget: the waits for room in the order they
// began, and, behind them, the waits of the accounts at their share of the part or whose holder
// gave way lagging lately, each account's in the order they began. Its settling grants the waits
// that fit, in turn, and refuses those that the room of the waiting leaves too little; what fits
// and what an account's share allows it asks of the part's ledger. Its work is the waits it ends
// or moves, and one step for each account with waits behind: never a walk over every wait.
//
// Not thread-safe: used under the budget's lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

namespace zav::api::front {

// One wait for room, as its part's queue sees it.
struct QueuedWait {
    QueuedWait(std::size_t need, std::string account) : need(need), account(std::move(account)) {}

    const std::size_t need;
    const std::string account;  // whose share it counts against, in the operators' part
    std::uint64_t turn = 0;     // when it began, among its part's waits
    // Its account was at its share, or lagged, when its turn came: it waits behind the others,
    // in its account's waits behind.
    bool yielded = false;
    bool ended = false;    // granted, refused or given up
    std::size_t held = 0;  // the room of its part its share holds meanwhile
};

class AccountQueue {
public:
    using Clock = std::chrono::steady_clock;
    using WaitPtr = std::shared_ptr<QueuedWait>;

    // What the settling asks of the part whose room it shares out.
    class Ledger {
    public:
        // The part has `need` free now.
        virtual bool fits(std::size_t need) const = 0;
        // The part would have `need` once its holders gave back theirs: the room the waiting
        // shares hold leaves it.
        virtual bool may_fit(std::size_t need) const = 0;
        // `need` more would take `account` past its share of the part.
        virtual bool past_share(const std::string& account, std::size_t need) const = 0;
        // Ends `wait`, which leaves the queue (leave), granted or refused.
        virtual void end(const WaitPtr& wait, bool granted) = 0;

    protected:
        ~Ledger() = default;
    };

    // The waits pending, in queue or behind.
    std::size_t waits() const { return waits_; }
    // Some pending wait is held back by no account's share: every holder of the part keeps it
    // waiting.
    bool blocking() const { return blocking_ != 0; }
    // Some wait is held back by its account's share.
    bool holding_back() const { return !held_back_.empty(); }
    // A wait of `account` is held back by its share: that account's holders keep it waiting.
    bool holds_back(const std::string& account) const { return held_back_.contains(account); }
    // Some of `account`'s waits went behind the others: its next ones go after them.
    bool waits_behind(const std::string& account) const;

    // `wait` begins, last in turn.
    void push(const WaitPtr& wait);
    // `wait` ends: it no longer counts among the pending.
    void leave(QueuedWait& wait);
    // A holder of `account` gave way lagging at `now`: its waits go behind the others' for a while.
    void lagged(const std::string& account, Clock::time_point now) { lagged_[account] = now; }
    // The wait that began last of those that hold room while they wait, or null.
    WaitPtr last_holding() const;

    // Two turns: first the waits whose account was within its share when their turn came, and had
    // not had a holder give way lagging since `lagged_since`, in the order they began; then the
    // others, in theirs. Such an account waits for more behind the rest, and a wait held back by
    // its account's share holds no one else back.
    void settle(Ledger& ledger, Clock::time_point lagged_since);

private:
    struct Behind {
        std::deque<WaitPtr> waits;
        std::size_t pending = 0;
    };
    // Its first turn, over the queue: grants or refuses the waits from its front, and sends
    // behind those whose account is at its share or lagged; false when a wait that does not fit
    // yet stops the turn, and those after it.
    bool settle_queue(Ledger& ledger);
    // Its second turn, over the waits behind: each account's first, in the order they began,
    // while its account is within its share.
    void settle_behind(Ledger& ledger);
    // `wait` fits now, later, or never with the room the waiting hold: granted, kept (false), or
    // the latest wait that holds room refused (itself when none other does).
    bool grant_or_refuse(Ledger& ledger, const WaitPtr& wait);
    // The ended waits at the front of `waits` go.
    void drop_ended(std::deque<WaitPtr>& waits);

    std::size_t waits_ = 0;                                   // pending, in queue or behind
    std::size_t blocking_ = 0;                                // of them, those not held back by their account's share
    std::unordered_map<std::string, std::size_t> held_back_;  // and those that are, by account
    // The accounts whose holder gave way lagging, and when: their waits go behind the others'.
    std::unordered_map<std::string, Clock::time_point> lagged_;
    // The waits in the order they began, until their turn comes; ended ones are skipped.
    std::deque<WaitPtr> queue_;
    // The waits that went behind the others when their turn came, by account.
    std::unordered_map<std::string, Behind> behind_;
    std::size_t ended_ = 0;  // ended waits still in `queue_` or `behind_`
    std::uint64_t next_turn_ = 0;
};

}  // namespace zav::api::front
