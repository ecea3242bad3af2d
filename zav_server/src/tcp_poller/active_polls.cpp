/*
 * Admits operators' polls against two counts, per account and in sum, and files a cancellation
 * token for each under its session id. The counts sit in a block shared with every OperatorShare,
 * whose destructor takes its poll off them, while the entries in polls go by forget or
 * stop_device. A stopped poll therefore still counts until its share goes.
 */
#include "tcp_poller/active_polls.hpp"

namespace zav::tcp_poller {

// The polls counted by account and in sum, shared by every share handed out.
struct OperatorShare::Counts {
    mutable std::mutex mutex;
    std::unordered_map<std::string, std::size_t> by_account;
    std::size_t sum = 0;
};

// The share co-owns the counts, so it may outlive the ActivePolls that admitted it.
OperatorShare::~OperatorShare() {
    std::lock_guard lock(counts_->mutex);
    --counts_->sum;
    const auto found = counts_->by_account.find(account_);
    if (found != counts_->by_account.end() && --found->second == 0) counts_->by_account.erase(found);
}

ActivePolls::ActivePolls(OperatorPollLimits limits)
    : limits_(limits), counts_(std::make_shared<OperatorShare::Counts>()) {}

ActivePolls::Admission ActivePolls::admit(const Uuid& device, std::string account) {
    {
        std::lock_guard lock(counts_->mutex);
        if (counts_->sum >= limits_.in_sum) return {Refusal::sum, nullptr};
        auto& mine = counts_->by_account[account];
        if (mine >= limits_.per_account) {
            // Zero here means a per-account limit of 0: the look-up above has just made this
            // entry, and no share would come to remove it.
            if (mine == 0) counts_->by_account.erase(account);
            return {Refusal::account, nullptr};
        }
        ++mine;
        ++counts_->sum;
    }
    const Uuid session = Uuid::new_v4();
    async::CancellationToken cancel;
    std::shared_ptr<const OperatorShare> share(new OperatorShare(counts_, std::move(account), session, cancel));
    {
        std::lock_guard lock(mutex);
        polls.emplace(session, ActivePoll{device, std::move(cancel)});
    }
    return {Refusal::none, std::move(share)};
}

void ActivePolls::forget(const Uuid& session) {
    std::lock_guard lock(mutex);
    polls.erase(session);
}

std::vector<Uuid> ActivePolls::stop_device(const Uuid& device) {
    // Tokens are moved out under the lock and cancelled after it is released, so that code run by
    // a cancellation can call forget without deadlocking on this non-recursive mutex.
    std::vector<std::pair<Uuid, async::CancellationToken>> removed;
    {
        std::lock_guard lock(mutex);
        for (auto it = polls.begin(); it != polls.end();) {
            if (it->second.device_id == device) {
                removed.emplace_back(it->first, std::move(it->second.cancel));
                it = polls.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::vector<Uuid> sessions;
    for (auto& [session, cancel] : removed) {
        cancel.cancel();
        sessions.push_back(session);
    }
    return sessions;
}

std::size_t ActivePolls::counted(const std::string& account) const {
    std::lock_guard lock(counts_->mutex);
    const auto found = counts_->by_account.find(account);
    return found == counts_->by_account.end() ? 0 : found->second;
}

}  // namespace zav::tcp_poller
