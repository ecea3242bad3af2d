#pragma once
// The ledger of the devices the live channel's clients follow, by account and in sum: one for
// the process (ProcessBounds::subscriptions), which every live connection's subscriptions
// (api/ws/subscriptions.hpp) count in. No Asio or Beast.

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zav::server {

struct SubscriptionBounds {
    // The devices one connection follows: a screen of every device of a large installation
    // (ten thousand), 160 KiB of room.
    std::size_t connection = 10'000;
    // What every connection of one account follows together: four such screens (640 KiB), so
    // that one account, whatever its connections, holds little (a thousand connections of one
    // account following ten thousand each held 407 MiB when nothing bounded them).
    std::size_t account = 40'000;
    // What all connections follow together: ten accounts at their bound, 6.1 MiB of room, a
    // fifth of the client budget's open part, which the rest of it still serves.
    std::size_t sum = 400'000;
};

// Why a subscribe was refused.
enum class SubscribeRefusal {
    none,
    connection,  // past the connection's bound
    account,     // past its account's
    sum,         // past the bound of all connections together
    no_room,     // its room in the client budget was refused or not had within the longest wait
    closing,     // the connection is being closed meanwhile (chosen at the connection bound)
};

// What all the connections follow, by account and in sum. Thread-safe: the connections of
// every I/O thread share it.
class SubscriptionLedger {
public:
    explicit SubscriptionLedger(const SubscriptionBounds& bounds = {}) : bounds_(bounds) {}
    SubscriptionLedger(const SubscriptionLedger&) = delete;
    SubscriptionLedger& operator=(const SubscriptionLedger&) = delete;

    const SubscriptionBounds& bounds() const { return bounds_; }
    // Counts `ids` more for `account`, or nothing when that would pass its bound or the sum's
    // (the refusal; none when counted).
    SubscribeRefusal take(const std::string& account, std::size_t ids);
    void give_back(const std::string& account, std::size_t ids);
    // The ids counted in all, and for one account.
    std::size_t held() const;
    std::size_t held_by(const std::string& account) const;

private:
    const SubscriptionBounds bounds_;
    mutable std::mutex mutex_;
    std::size_t held_ = 0;
    std::unordered_map<std::string, std::size_t> accounts_;
};

}  // namespace zav::server
