#pragma once
// The poller's share of the process's descriptors: the meters' connections open at once. A poll
// takes a place in the share before it looks its device up and keeps it to its end, so its
// connection (one socket at a time, over all its attempts) opens within it; past the share a
// poll waits for a place and never fails for want of a descriptor. Start-up keeps the whole
// share from the clients' descriptors, so polls never take theirs either.
//
// Who takes a place is an owner: an operator's account (the interactive polls and poll-nows it
// asked for) or a rule's run. The turn's order, ties included:
//   1. the operators' waiting polls first (someone waits at a screen), one of each account in
//      turn, so that one account's polls never queue another's;
//   2. then the runs: of the runs waiting, the one holding the fewest places goes first, so a run
//      holding none takes the next place freed before every run holding some, and one holding
//      few before one holding many;
//   3. of the runs holding as few, the one that has waited longest: a run waits from its oldest
//      waiting request's arrival, or from when it last took a place if that came later (requests
//      and takings are numbered from one count, no two alike). So a run that takes a place, or
//      gives one back and asks again, goes behind every run already waiting that holds as few.
// A poll takes a place at once only while one is free to it and no waiting poll comes before it
// by that order. The rules' polls together hold at most `rules_most`: the operators keep the
// rest, at least MeterShareSettings::operators_kept places whatever the share's size. A run that
// already holds places leaves the last `newcomers_kept` of the rules' places free for the runs
// that hold none, so a run that starts while earlier runs fill the rules' places with silent
// meters still begins its polls; past that, a run holding none takes the next place freed.

#include "async/owner_turn.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace zav::tcp_poller {

// The share under a limit of `limit` open files: a tenth of it, at least 1 and at most 2,000
// (2,000 when the process has no limit); system::DescriptorShares.
std::size_t meter_share_size(std::optional<std::size_t> limit) noexcept;

// How the share is split. Defaults are the server's; tests build smaller ones.
struct MeterShareSettings {
    // Places only the operators' polls take, or a hundredth of the share when that is more: an
    // operator's poll begins at once even at a descriptor limit of 400 (a share of 40) while
    // silent meters fill the rules' places for half a minute each. Four: a few operators each
    // polling a meter at once; more wait in turn, one of each account.
    std::size_t operators_kept = 4;
    // The part of the rules' places (one in five, at least 1) that a run already holding places
    // leaves to runs holding none: 396 of 1,980, so 200 small rules run beside 20 rules over
    // 20,000 silent meters each begin polling at once (a tenth, 198, left the last 20 waiting
    // some 40 s for the first silent polls to end), while the first runs hold the rest for the
    // whole response time-out.
    std::size_t newcomers_divisor = 5;
};

class MeterShare : public std::enable_shared_from_this<MeterShare> {
public:
    enum class Turn : std::uint8_t { operator_poll, rule_poll };

    // Who takes places: an operator's account (its key the account) or a rule's run (one owner
    // for the whole run). Its count of places held is kept under the share's lock.
    class Owner {
    public:
        explicit Owner(Turn turn, std::string key = {}) : turn_(turn), key_(std::move(key)) {}
        Turn turn() const noexcept { return turn_; }
        const std::string& key() const noexcept { return key_; }

    private:
        friend class MeterShare;
        Turn turn_;
        std::string key_;
        std::size_t held_ = 0;
        std::uint64_t served_ = 0;  // the number of its last taking of a place (a run's)
    };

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
        Slot(std::shared_ptr<MeterShare> share, std::shared_ptr<Owner> owner)
            : share_(std::move(share)), owner_(std::move(owner)) {}
        std::shared_ptr<MeterShare> share_;
        std::shared_ptr<Owner> owner_;
    };

    explicit MeterShare(std::size_t size, MeterShareSettings settings = {});
    ~MeterShare();
    MeterShare(const MeterShare&) = delete;
    MeterShare& operator=(const MeterShare&) = delete;

    // A place for `owner`, at once while one is free to it and nobody waits before it, else in
    // turn. A wait may be cancelled like any wait of the async toolkit.
    boost::asio::awaitable<Slot> take(std::shared_ptr<Owner> owner);
    // A place for an owner of its own (one poll).
    boost::asio::awaitable<Slot> take(Turn turn);

    std::size_t size() const noexcept { return size_; }
    // The places the rules' polls may hold together.
    std::size_t rules_most() const noexcept { return rules_most_; }
    // The rules' places a run holding places leaves to runs holding none.
    std::size_t newcomers_kept() const noexcept { return newcomers_kept_; }
    std::size_t held() const;
    std::size_t waiting() const;

private:
    struct Waiter;
    using WaiterPtr = std::shared_ptr<Waiter>;
    // A run waiting, by its turn (async/owner_turn.hpp), then by the run's record.
    struct RunTurn {
        async::OwnerTurn turn;
        const Owner* owner;
        auto operator<=>(const RunTurn&) const = default;
    };
    struct RunWaiting {
        std::shared_ptr<Owner> owner;
        std::deque<WaiterPtr> asks;  // oldest first
    };
    static RunTurn turn_of(const RunWaiting& run);
    bool free_to(const Owner& owner) const;        // under the lock
    bool nobody_before(const Owner& owner) const;  // under the lock
    void hold(Owner& owner);                       // under the lock: one place more
    void release(Owner& owner);                    // under the lock: one place fewer
    void give_back(Owner& owner);                  // a slot went
    void hand_on();                                // under the lock: free places to the waiters in turn
    void queue(const WaiterPtr& waiter);           // under the lock: in its turn's line
    void leave(const WaiterPtr& waiter);           // under the lock: a wait given up before its grant
    WaiterPtr next_waiter();                       // under the lock: the next that may take a free place
    // Under the lock: `change` applied to a run and its waiting requests, its turn kept in order.
    template <class Change>
    void change_run(Owner& owner, Change change);

    const std::size_t size_;
    const std::size_t rules_most_;
    const std::size_t newcomers_kept_;
    mutable std::mutex mutex_;
    std::size_t held_ = 0;
    std::size_t rules_held_ = 0;
    std::size_t waiting_ = 0;
    std::uint64_t count_ = 0;  // the requests' arrivals and the runs' takings, numbered
    // The operators' waiting polls by account, and the accounts with polls waiting in turn.
    std::unordered_map<std::string, std::deque<WaiterPtr>> operators_;
    std::deque<std::string> operator_round_;
    // The runs waiting, in turn, and each one's waiting requests.
    std::map<RunTurn, RunWaiting> runs_;
    std::unordered_map<const Owner*, RunTurn> run_turns_;
};

}  // namespace zav::tcp_poller
