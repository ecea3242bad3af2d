/*
 * Counts followed ids per account and in total under one mutex; a take raises both counts or
 * neither, and a give_back lowers both.
 */
#include "server/subscription_ledger.hpp"

#include <algorithm>

namespace zav::server {

SubscribeRefusal SubscriptionLedger::take(const std::string& account, std::size_t ids) {
    if (ids == 0) return SubscribeRefusal::none;
    std::lock_guard lock(mutex_);
    const auto at = accounts_.find(account);
    const auto of_account = at == accounts_.end() ? 0 : at->second;
    if (of_account + ids > bounds_.account) return SubscribeRefusal::account;
    if (held_ + ids > bounds_.sum) return SubscribeRefusal::sum;
    // Reached only when both bounds hold, so a refusal leaves no entry behind. With 39,999 held
    // against 40,000, one more passes and two do not.
    accounts_[account] = of_account + ids;
    held_ += ids;
    return SubscribeRefusal::none;
}

void SubscriptionLedger::give_back(const std::string& account, std::size_t ids) {
    if (ids == 0) return;
    std::lock_guard lock(mutex_);
    // Each subtraction stops at zero, as an unsigned count would wrap.
    held_ -= std::min(ids, held_);
    if (const auto at = accounts_.find(account);
        at != accounts_.end() && (at->second -= std::min(ids, at->second)) == 0)
        accounts_.erase(at);
}

std::size_t SubscriptionLedger::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::size_t SubscriptionLedger::held_by(const std::string& account) const {
    std::lock_guard lock(mutex_);
    const auto at = accounts_.find(account);
    return at == accounts_.end() ? 0 : at->second;
}

}  // namespace zav::server
