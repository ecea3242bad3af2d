#pragma once
// What the front's clients make the server hold in memory, bounded over all connections at
// once: heads being read, bodies being received and waiting for their handler, WebSocket
// messages being received.
//
// Each connection holds a ClientShare of the process's one ClientBudget. A share may hold its
// allowance without asking: an ordinary request (its head parsed, and a small body) fits in it
// and never waits. Past it, the connection takes room for what it is about to hold as a Room
// (api/client_memory.hpp), a move-only object that the memory it stands for holds (a body's
// text, a message's buffer, the read buffer with the head read into it): the room goes back when
// that memory goes, on every path. Room is taken whole for what a body will hold (its declared
// length) before the body is read, so a connection has all the room its body needs or waits
// holding none for it. (Taken piece by piece as the bytes came, a hundred half-received uploads
// would wait on each other for ever.)
//
// The budget has two parts, and neither grows into the other. The open part serves what anyone
// may send: heads, and the bodies and live-channel messages of clients whose token does not
// grant the route's permission (a login, a registration, a request without a token or without
// the right). The operators' part serves the bodies of requests whose token grants the route's
// permission, and is shared among accounts: no account (the token's subject) holds more than
// its share of it, and an account at its share waits for more behind the others. So no client
// without a token or without the right makes an operator's upload wait, nor does one account
// keep the others out.
//
// When a part is spent, a share that wants more of it waits its turn (the order the waits
// began; its connection stops reading, so the kernel's receive window holds the client back),
// at most `longest_wait`: then it is answered that the server is busy. While a share waits in a
// part for room that others hold, every holder of that part that lags is asked to give way (its
// protocol's last action: a 408, or the live channel closed), unless bytes it sent wait unread
// in its socket (then the server is behind, not the client); a wait held back by its own
// account's share asks that account's holders alone; and for four windows after one of its
// holders gave way so, an account's waits go behind the others', as those of an account at its
// share do. A holder lags when it has sent less than the least rate over the recent window
// (stalled), or, in the operators' part, when at its pace over the whole body so far what its
// body owes cannot come before its deadline (late): the rest of its declared length, or for a
// chunked body the room it holds left to fill. Its silences of a second or more (a fifth of the
// window) are pauses, and its pauses up to a window in all are its line's, not counted in its
// time: an upload whose pace still brings its body in time, and a congested line's pauses of a
// few seconds, never make it late.
//
// A wait that can never end, because it is larger than its part or its account's share, or
// because the room the other waiting shares hold leaves too little, is refused at once.
//
// The ledger of room is here; the queue by account of each part is an AccountQueue
// (api/front/account_queue.*), and each share's pace a PaceMeter (api/front/pace_meter.*).
//
// Thread-safe: the front's I/O threads and its upkeep share one budget. A share and its rooms
// are used on the connection's thread alone, but for what the budget does to them under its
// lock.

#include "api/client_memory.hpp"
#include "api/front/account_queue.hpp"
#include "api/front/pace_meter.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zav::api::front {

class ClientShare;

// Whether bytes from the client wait unread in `socket`.
bool unread_input(int socket);

// The part of the budget room comes from.
enum class Part : unsigned char {
    open,       // heads; bodies and messages of clients without the route's permission
    operators,  // bodies of requests whose token grants the route's permission
};

// Why a holder was asked to give way.
enum class Lag : unsigned char {
    stalled,  // it sent less than the least rate over the recent window
    late,     // at its pace so far, what its body owes cannot come before its deadline
};

class ClientBudget {
public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        std::size_t capacity = 0;   // room in all, past the allowances
        std::size_t open = 0;       // of it, the open part's; the rest is the operators'
        std::size_t account = 0;    // the operators' part one account holds at most; 0: the whole part
        std::size_t allowance = 0;  // what each share holds without asking
        // A holder of room that sends less than `least_rate` bytes a second over the last
        // `window`, or in the operators' part cannot bring its body in before its deadline at its
        // pace so far (its pauses up to `window` in all not counted), gives way while others
        // wait; 0 turns giving way off.
        std::size_t least_rate = 0;
        std::chrono::milliseconds window{5'000};
        // A wait for room ends, not granted, after this; 0: when the room comes.
        std::chrono::milliseconds longest_wait{20'000};
    };

    explicit ClientBudget(const Settings& settings);
    // Every share of the budget is gone by then: nothing is taken and nobody waits (asserted).
    ~ClientBudget();
    ClientBudget(const ClientBudget&) = delete;
    ClientBudget& operator=(const ClientBudget&) = delete;

    const Settings& settings() const { return settings_; }
    std::size_t capacity(Part part) const { return pools_[index(part)].capacity; }
    // The operators' part one account holds at most.
    std::size_t account_share() const { return pools_[index(Part::operators)].account_cap; }
    // The room taken now (of a part, of the operators' part by one account, or in all), the most
    // taken at once so far in all, and the shares waiting for room.
    std::size_t taken() const;
    std::size_t taken(Part part) const;
    std::size_t taken_by(std::string_view account) const;
    std::size_t peak() const;
    std::size_t waiting() const;

    // While a share waits in a part for room that others hold: asks every holder of that part
    // that lags, while it receives, to give way (for a wait held back by its account's share,
    // that account's holders). Run when a wait begins, and every second by the front's upkeep,
    // so a holder that falls behind later gives way too.
    void ask_lagging(Clock::time_point now = Clock::now());

private:
    friend class ClientShare;
    struct Wait;
    class Ledger;
    // One part: its room, its queue of waits and the shares holding its room.
    struct Pool {
        Part part = Part::open;
        std::size_t capacity = 0;
        std::size_t account_cap = 0;  // what one account holds at most; 0: no share by account
        std::size_t taken = 0;
        std::size_t waiting_room = 0;                           // the room of this part the waiting shares hold
        AccountQueue queue;                                     // its waits
        std::vector<ClientShare*> holders;                      // the shares that hold room of this part
        std::unordered_map<std::string, std::size_t> accounts;  // the room each account holds
    };
    static std::size_t index(Part part) { return static_cast<std::size_t>(part); }
    Pool& pool(Part part) { return pools_[index(part)]; }

    // What `account` holds of `pool`, and whether `need` more would take it past its share.
    static std::size_t held_by(const Pool& pool, const std::string& account);
    static bool past_share(const Pool& pool, const std::string& account, std::size_t need);
    // Larger than the part, or than an account's share of it: never to be had, whoever gives
    // room back. Both are fixed, so a wait is refused so before it is queued, never after.
    static bool never_fits(const Pool& pool, std::size_t need, std::string_view account);

    // Grants the waits of `pool` that fit, in turn, and refuses those that the room of the waiting
    // leaves too little (its queue's settling); their completions are posted to their
    // connections' threads. Under `mutex_`.
    void settle_locked(Pool& pool);
    // `wait` ends: it no longer counts among the pending, and its room waiting goes.
    static void leave_locked(Pool& pool, Wait& wait);
    void take_locked(Pool& pool, ClientShare& share, std::size_t bytes, const std::string& account);
    void give_back_locked(Pool& pool, ClientShare& share, std::size_t bytes);
    // Ends `wait`, pending, with `result` (granted: with the room it waited for), and wakes its
    // coroutine.
    void end_locked(const std::shared_ptr<Wait>& wait, Admission result);
    void ask_lagging_locked(Pool& pool, Clock::time_point now);

    const Settings settings_;
    mutable std::mutex mutex_;
    std::array<Pool, 2> pools_;
    std::size_t peak_ = 0;
};

class ClientShare : public RoomKeeper, public Receiver {
public:
    using Clock = ClientBudget::Clock;

    // `executor`: the one thread the share is used on, where its waits end and it is asked to
    // give way; `socket`: the connection's socket, looked at for bytes that wait unread.
    ClientShare(ClientBudget& budget, boost::asio::any_io_executor executor, int socket);
    // Gives back what its rooms still hold and ends its place in the queue; its rooms are gone.
    ~ClientShare();
    ClientShare(const ClientShare&) = delete;
    ClientShare& operator=(const ClientShare&) = delete;

    ClientBudget& budget() const { return budget_; }

    // Makes `room` stand for `total` bytes (it never shrinks here), from the share's allowance
    // while it lasts and then from `part` of the budget (a room keeps the part it began with),
    // charged in the operators' part to `account` (the token's subject), when that needs no
    // wait: the allowance covers it, or the part has the rest within the account's share, and
    // nobody waits there before (but those held back by their own account's share, unless they
    // are the same account's). False, `room` as it was, when it would have to wait. The
    // operators' room a share holds is one account's at a time: the first's.
    bool try_admit(Room& room, std::size_t total, Part part, std::string_view account = {});
    // The same, waiting for its turn when it must. Unless granted, `room` is as it was.
    boost::asio::awaitable<Admission> admit(Room& room, std::size_t total, Part part, std::string_view account = {});
    // Makes `room` stand for `total` bytes at most: what it held past them goes back (the
    // budget's first, then the allowance's).
    void trim(Room& room, std::size_t total);
    // Ends a waiting admit with `why` (peer_gone or closing).
    void abandon(Admission why);

    // The reading of client bytes for what holds room: while a Receiving (api/client_memory.hpp)
    // of it lives, the share waits for its client, and may be asked to give way; each read's
    // bytes are told to received.
    void receiving(bool on) override { receiving_.store(on, std::memory_order_relaxed); }
    // `bytes` came at `now`: each buys time at the least rate, at most the window, and counts
    // in the pace of the body and against what it still owes.
    void received(std::size_t bytes, Clock::time_point now = Clock::now()) { pace_.received(bytes, now); }
    // While an Owing lives, a body with room is being received from `now`: `rest` more bytes of
    // it are owed (the rest of its declared length, or of a chunked body's room), to come by
    // `deadline`, and its pace from then is judged against that; once it is gone, none is owed.
    class Owing {
    public:
        Owing(ClientShare& share, std::uint64_t rest, Clock::time_point deadline, Clock::time_point now = Clock::now())
            : pace_(share.pace_) {
            pace_.owe(rest, deadline, now);
        }
        ~Owing() { pace_.owe(0, Clock::time_point::max(), Clock::now()); }
        Owing(const Owing&) = delete;
        Owing& operator=(const Owing&) = delete;

    private:
        PaceMeter& pace_;
    };
    // The protocol's last action when the share gives way, on its thread: a 408, or a close.
    void on_give_way(std::function<void()> action) { give_way_ = std::move(action); }
    // Why it was last asked to give way.
    Lag lag() const { return lag_.load(std::memory_order_relaxed); }

private:
    friend class ClientBudget;
    // The share as its posted work sees it: null once it is gone. Its thread's alone.
    struct Link {
        ClientShare* share;
    };

    void give_back(Room& room) noexcept override;
    // Asked by the budget, on its thread: gives way by its protocol's action, unless it is not
    // receiving now, or bytes it sent wait unread.
    void give_way();
    // What growing `room` to `total` takes from the allowance and from the budget, and its part.
    struct Growth {
        Part part;
        std::size_t extra, from_allowance, need;
    };
    Growth growth(const Room& room, std::size_t total, Part part) const;
    void grow(Room& room, const Growth& growth);

    ClientBudget& budget_;
    const boost::asio::any_io_executor executor_;
    const int socket_;
    const std::shared_ptr<Link> link_;
    std::size_t allowance_left_;  // its thread's alone
    // The room it holds of each part, changed under the budget's lock.
    std::array<std::size_t, 2> held_{};
    std::array<std::size_t, 2> holder_{no_place, no_place};  // its place in each part's holders
    std::string account_;                                    // whose its operators' room is
    std::shared_ptr<ClientBudget::Wait> wait_;               // its wait, while one is pending
    std::atomic<bool> receiving_{false};
    PaceMeter pace_;      // written on its thread, read by the budget
    bool asked_ = false;  // asked to give way since it took room (budget's lock)
    std::atomic<Lag> lag_{Lag::stalled};
    std::function<void()> give_way_;
    static constexpr std::size_t no_place = static_cast<std::size_t>(-1);
};

}  // namespace zav::api::front
