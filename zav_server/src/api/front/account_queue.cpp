#include "api/front/account_queue.hpp"

#include <iterator>

namespace zav::api::front {

bool AccountQueue::waits_behind(const std::string& account) const {
    if (account.empty() || behind_.empty()) return false;
    const auto at = behind_.find(account);
    return at != behind_.end() && at->second.pending != 0;
}

void AccountQueue::push(const WaitPtr& wait) {
    wait->turn = next_turn_++;
    queue_.push_back(wait);
    ++waits_;
}

void AccountQueue::leave(QueuedWait& wait) {
    wait.ended = true;
    --waits_;
    ++ended_;
    if (wait.yielded) {
        if (const auto at = behind_.find(wait.account); at != behind_.end()) --at->second.pending;
    }
}

AccountQueue::WaitPtr AccountQueue::last_holding() const {
    WaitPtr last;
    const auto look = [&last](const std::deque<WaitPtr>& waits) {
        for (auto at = waits.rbegin(); at != waits.rend(); ++at) {
            const auto& w = *at;
            if (w->ended || w->held == 0) continue;
            if (!last || w->turn > last->turn) last = w;
            return;  // the latest of these waits that holds room
        }
    };
    look(queue_);
    for (const auto& [account, behind] : behind_) look(behind.waits);
    return last;
}

void AccountQueue::drop_ended(std::deque<WaitPtr>& waits) {
    while (!waits.empty() && waits.front()->ended) {
        waits.pop_front();
        --ended_;
    }
}

bool AccountQueue::grant_or_refuse(Ledger& ledger, const WaitPtr& wait) {
    if (ledger.fits(wait->need)) {
        ledger.end(wait, true);
    } else if (ledger.may_fit(wait->need)) {
        // Until a holder gives room back, the later ones keep their turn behind it.
        return false;
    } else {
        // The room of the waiting shares stays taken while they wait: with it, this one can
        // never have what it needs, whatever the holders give back. The latest wait that holds
        // room is refused, so that the earlier ones keep their turn (this one is looked at
        // again, with what the refused one held); this one itself when none other holds room.
        const auto victim = last_holding();
        ledger.end(victim ? victim : wait, false);
    }
    return true;
}

bool AccountQueue::settle_queue(Ledger& ledger) {
    while (!queue_.empty()) {
        drop_ended(queue_);
        if (queue_.empty()) break;
        const auto wait = queue_.front();
        // Behind the others: its account is at its share, or one of its holders gave way
        // lagging lately, or a wait of its own went behind before it (one account's waits keep
        // their order).
        if (!wait->account.empty() && (waits_behind(wait->account) || lagged_.contains(wait->account) ||
                                       ledger.past_share(wait->account, wait->need))) {
            auto& its = behind_[wait->account];
            its.waits.push_back(wait);
            ++its.pending;
            wait->yielded = true;
            queue_.pop_front();
            continue;
        }
        if (!grant_or_refuse(ledger, wait)) return false;
    }
    return true;
}

void AccountQueue::settle_behind(Ledger& ledger) {
    for (;;) {
        // The first wait of each account within its share; of them, the one that began first.
        WaitPtr next;
        for (auto at = behind_.begin(); at != behind_.end();) {
            auto& waits = at->second.waits;
            drop_ended(waits);
            if (waits.empty()) {
                at = behind_.erase(at);
                continue;
            }
            const auto& first = waits.front();
            if (!ledger.past_share(first->account, first->need) && (!next || first->turn < next->turn)) next = first;
            ++at;
        }
        if (!next || !grant_or_refuse(ledger, next)) return;
    }
}

void AccountQueue::settle(Ledger& ledger, Clock::time_point lagged_since) {
    if (!lagged_.empty()) {
        std::erase_if(lagged_, [lagged_since](const auto& entry) { return entry.second < lagged_since; });
    }
    if (settle_queue(ledger)) settle_behind(ledger);
    blocking_ = waits_;
    held_back_.clear();
    for (auto& [account, behind] : behind_) {
        if (behind.pending == 0) continue;
        drop_ended(behind.waits);
        // An account's first wait behind is at its share: the rest wait behind it.
        if (ledger.past_share(account, behind.waits.front()->need)) {
            blocking_ -= behind.pending;
            held_back_[account] = behind.pending;
        }
    }
    // The ended waits go once they are as many as the pending (a storm of waits whose clients
    // reset leaves its ends behind a wait that keeps its turn).
    if (ended_ > 64 && ended_ > waits_) {
        const auto gone = [](const WaitPtr& w) { return w->ended; };
        std::erase_if(queue_, gone);
        for (auto at = behind_.begin(); at != behind_.end();) {
            std::erase_if(at->second.waits, gone);
            at = at->second.waits.empty() ? behind_.erase(at) : std::next(at);
        }
        ended_ = 0;
    }
}

}  // namespace zav::api::front
