#pragma once
// The poller's share of the process's descriptors: the meters' connections open at once. A poll
// takes a place in the share before it looks its device up and keeps it to its end, so its
// connection (one socket at a time, over all its attempts) opens within it; past the share a
// poll waits for a place and never fails for want of a descriptor. Start-up keeps the whole
// share from the clients' descriptors, so polls never take theirs either.
//
// Waiting polls are served an operator's poll (the interactive poll an operator asked for)
// first, then the rules' polls, each in the order they asked. The rules' polls together hold at
// most the share less a hundredth of it (rules_most): a share that the rules' polls fill (a silent
// meter holds its place half a minute) still lets an operator's poll begin at once.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace zav::async::detail {
class WaitList;
}

namespace zav::tcp_poller {

// The share under a limit of `limit` open files: a tenth of it, at least 1 and at most 2,000
// (2,000 when the process has no limit); system::DescriptorShares.
std::size_t meter_share_size(std::optional<std::size_t> limit) noexcept;

class MeterShare : public std::enable_shared_from_this<MeterShare> {
public:
    enum class Turn : std::uint8_t { operator_poll, rule_poll };

    // A place in the share, given back when the slot goes. Move-only.
    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& other) noexcept = default;
        Slot& operator=(Slot&& other) noexcept;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot();
        explicit operator bool() const noexcept { return share_ != nullptr; }

    private:
        friend class MeterShare;
        explicit Slot(std::shared_ptr<MeterShare> share) : share_(std::move(share)) {}
        std::shared_ptr<MeterShare> share_;
    };

    explicit MeterShare(std::size_t size);
    ~MeterShare();
    MeterShare(const MeterShare&) = delete;
    MeterShare& operator=(const MeterShare&) = delete;

    // A place, at once while one is free and nobody waits before this turn, else in turn. A
    // wait may be cancelled like any wait of the async toolkit.
    boost::asio::awaitable<Slot> take(Turn turn);

    std::size_t size() const noexcept { return size_; }
    // The places the rules' polls may hold together: the size less a hundredth of it.
    std::size_t rules_most() const noexcept { return rules_most_; }
    std::size_t held() const;
    std::size_t waiting() const;

private:
    struct Queue;
    void give_back();          // a slot went
    void hand_on_or_free();    // one place, under the lock: to the first waiting turn, or free
    void drop_spare_passes();  // under the lock, after a waiter left

    const std::size_t size_;
    const std::size_t rules_most_;
    mutable std::mutex mutex_;
    std::size_t held_ = 0;
    std::unique_ptr<Queue[]> queues_;  // by Turn
};

}  // namespace zav::tcp_poller
