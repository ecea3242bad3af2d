#pragma once
// What the front's clients make the server hold in memory, bounded over all connections at
// once: heads being read, bodies being received and waiting for their handler, WebSocket
// messages being received.
//
// Each connection holds a ClientShare of the process's one ClientBudget. A share may hold its
// allowance without asking: an ordinary request fits in it and never waits. Past it, the
// connection takes room from the budget for what it is about to hold, and gives the room back
// when its request (or message) ends. Room is taken whole for what a request will hold (its
// head, and its declared body length) before the body is read, so a connection has all the
// room its body needs or waits holding none for it: connections waiting for room never hold
// room that the one ahead of them needs. (Taken piece by piece as the bytes came, a hundred
// half-received uploads would wait on each other for ever.)
//
// When the budget is spent, a share that wants more waits its turn (the order the waits began;
// its connection stops reading, so the kernel's receive window holds the client back). While
// any share waits, every share holding room while receiving that has sent less than the least
// rate over the recent window is asked to give way (its connection answers 408 and closes,
// freeing the room): a client that sent most of a body and went silent does not keep its room
// while an honest upload waits. A wait that can never end, because the room the other waiting
// shares hold leaves too little for it, is refused at once.
//
// Thread-safe: the front's I/O threads and its upkeep share one budget. A share is used on its
// connection's thread alone, but for what the budget does to it under its lock.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zav::api::front {

class ClientShare;

// How a wait for room ended: room given; refused, as it could never be had; or abandoned,
// the connection closing meanwhile.
enum class Admission { granted, refused, abandoned };

class ClientBudget {
public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        std::size_t capacity = 0;   // room in all, past the allowances
        std::size_t allowance = 0;  // what each share holds without asking
        // A holder of room that sends less than `least_rate` bytes a second over the last
        // `window` gives way while others wait; 0 turns the rule off.
        std::size_t least_rate = 0;
        std::chrono::milliseconds window{5'000};
    };

    explicit ClientBudget(const Settings& settings);
    // Every share of the budget is gone by then.
    ~ClientBudget();
    ClientBudget(const ClientBudget&) = delete;
    ClientBudget& operator=(const ClientBudget&) = delete;

    const Settings& settings() const { return settings_; }
    // The room taken now, the most taken at once so far, and the shares waiting for room.
    std::size_t taken() const;
    std::size_t peak() const;
    std::size_t waiting() const;

    // While a share waits: asks every share that holds room while receiving, and has sent
    // less than the least rate over the window, to give way. Run when a wait begins, and
    // every second by the front's upkeep, so a holder that falls silent later gives way too.
    void give_way_stalled(Clock::time_point now = Clock::now());

private:
    friend class ClientShare;
    struct Wait;

    // Grants the waits that fit, in turn, and refuses the first that never can; their
    // completions are posted to their connections' threads. Under `mutex_`.
    void settle_locked();
    void take_locked(ClientShare& share, std::size_t bytes);
    // Ends `wait`, pending, with `result` (granted: with the room it waited for), and wakes its
    // coroutine.
    void end_locked(const std::shared_ptr<Wait>& wait, Admission result);
    void give_back_locked(ClientShare& share, std::size_t bytes);

    const Settings settings_;
    mutable std::mutex mutex_;
    std::size_t taken_ = 0;
    std::size_t peak_ = 0;
    std::size_t waiting_room_ = 0;             // the room the waiting shares hold
    std::size_t waits_ = 0;                    // pending in queue_
    std::deque<std::shared_ptr<Wait>> queue_;  // the waits in turn; ended ones are skipped
    std::vector<ClientShare*> holders_;        // the shares that hold room
};

class ClientShare {
public:
    using Clock = ClientBudget::Clock;
    using Admission = front::Admission;

    // `executor`: the one thread the share is used on, where its waits end and it is asked
    // to give way.
    ClientShare(ClientBudget& budget, boost::asio::any_io_executor executor);
    // Gives back its room and ends its place in the queue.
    ~ClientShare();
    ClientShare(const ClientShare&) = delete;
    ClientShare& operator=(const ClientShare&) = delete;

    ClientBudget& budget() const { return budget_; }
    // What it may hold without asking: the allowance and the room it has.
    std::size_t limit() const { return budget_.settings_.allowance + room_; }
    std::size_t room() const { return room_; }

    // Room for holding `total` bytes in all: at once when the allowance and the room held
    // cover it, or when the budget has the rest and nobody waits before; else it waits its
    // turn. `refused`: it can never have it while the other waiting shares keep their room;
    // `abandoned`: abandon() ended the wait.
    boost::asio::awaitable<Admission> admit(std::size_t total);
    // Ends a waiting admit with `abandoned` (the connection is closing).
    void abandon();
    // Gives back the room beyond what holding `total` bytes needs.
    void release_to(std::size_t total);

    // Whether it is receiving client bytes now (a head, a body, a message): only then may it
    // be asked to give way. Turning it on starts the window afresh.
    void receiving(bool on, Clock::time_point now = Clock::now());
    bool is_receiving() const { return receiving_.load(std::memory_order_relaxed); }
    // `bytes` of it came at `now`: each buys time at the least rate, at most the window.
    void received(std::size_t bytes, Clock::time_point now = Clock::now());
    // What it does when asked to give way, on its thread: set by the phase that receives.
    void on_give_way(std::function<void()> action) { give_way_ = std::move(action); }

private:
    friend class ClientBudget;
    // The share as its posted work sees it: null once it is gone. Its thread's alone.
    struct Link {
        ClientShare* share;
    };

    ClientBudget& budget_;
    const boost::asio::any_io_executor executor_;
    const std::shared_ptr<Link> link_;
    std::size_t room_ = 0;                      // changed by its thread, or under the budget's lock while it waits
    std::shared_ptr<ClientBudget::Wait> wait_;  // its wait, while one is pending
    std::atomic<bool> receiving_{false};
    std::atomic<Clock::rep> ahead_{0};  // the time its bytes have paid for, at the least rate
    bool asked_ = false;                // asked to give way since it took its room (budget's lock)
    std::function<void()> give_way_;
    std::size_t holder_ = no_place;  // its place in the budget's holders while it holds room
    static constexpr std::size_t no_place = static_cast<std::size_t>(-1);
};

}  // namespace zav::api::front
