#pragma once
// The front's connections and their registry: what each open connection is
// doing, the count against the connection bound and the choice of the one to
// close there, and the deadline sweep of each I/O thread. Internal to the HTTP
// front (api/http_server.cpp, api/front/): it brings in Asio and Beast.

#include "api/front/client_budget.hpp"
#include "api/http.hpp"
#include "api/front/server_limits.hpp"
#include "api/front/socket.hpp"
#include "api/front/upkeep.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/intrusive/list.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zav::api::front {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using Clock = std::chrono::steady_clock;
namespace intrusive = boost::intrusive;
using Hook = intrusive::list_member_hook<>;

// What an open connection is doing, for choosing one to close at the bound:
// waiting for its first request (fresh), waiting for another (idle), sending a
// head or a body, sending an operator's body (its token grants the route) that is
// one of the first ServerLimits::operators_bodies of its account being read
// (operators_body, never chosen: from its read's first byte to its last) or one
// begun while its account had as many or while operators' bodies held their share of the
// cap (surplus_body, chosen first after the idle: the newest of the account with the most bodies
// being read), waiting unread for room in
// the client budget (waiting), being answered while answers hold less than their share of the
// cap (answer) or begun past it (surplus_answer), a live channel (live, never chosen), or none of
// these (busy: not yet counted, or on its way out; never chosen). An answer is chosen last, in
// turn by owner (Registry::answer_victim), and never one whose work has begun (Connection::begun).
enum class Phase { fresh, idle, head, body, operators_body, surplus_body, waiting, answer, surplus_answer, live, busy };

class Registry;
struct Shard;

// One client connection: its socket, the deadline of its current wait, its
// place among the connections of its thread.
struct Connection : std::enable_shared_from_this<Connection>, ClientPresence {
    Connection(tcp::socket socket, std::shared_ptr<Registry> registry, Shard& shard);
    ~Connection();

    Socket& socket() { return socket_; }

    // Its client has gone while a request of it is served: the socket's end watched, nothing of
    // a next request unread (Socket::watch_end). Its request's handler asks it (Request::presence).
    bool on_gone(std::function<void()> gone) override {
        const std::size_t needed = gone ? 1 : 0;  // before `gone` is moved
        return socket_.watch_end(needed, std::move(gone));
    }
    // Registry::begin_work, unless it has been closed already.
    bool begin_work() override;
    // Registry::queue_work.
    void queued(bool waiting) override;

    // Ends the current wait once `duration` has passed: the sweep of the
    // connection's thread cancels the pending operation, which fails with
    // operation_aborted, and `expired` tells why. On the connection's thread.
    void deadline(std::chrono::milliseconds duration) { deadline_until(Clock::now() + duration); }
    void deadline_until(Clock::time_point at);
    // Ends the current deadline; `expired` keeps telling whether it had run out.
    void no_deadline() { deadline_at = Clock::time_point::max(); }
    // The deadline has passed. On the connection's thread.
    void expire() {
        expired = true;
        no_deadline();
        error_code ignored;
        socket().cancel(ignored);
    }
    // Closed to make room for a new client: its descriptor goes, and counts no longer against
    // the cap, though a handler of its request may still run a while (a database read) before
    // the connection ends. On the connection's thread.
    void evict();

    // Why the last deadline ran out: the phase's own end, the least rate's, or the client
    // budget's ask to give way (while others waited for room, its holder lagged: it sent less
    // than the least rate, or an operator's body could not come in time at its pace; Lag tells
    // which): each ends the wait as a deadline does, and a request is answered 408.
    enum class Expiry { phase_end, least_rate, gave_way };

    Socket socket_;
    // The client's address as the connection names it ("127.0.0.1", "::ffff:10.0.0.7"); empty
    // when the system could not tell it.
    const std::string peer;
    Clock::time_point deadline_at = Clock::time_point::max();
    bool expired = false;
    Expiry expiry = Expiry::phase_end;  // the deadline's cause, set with it
    bool evicted = false;
    // On its thread: the socket's descriptor while the handler of an upgrade holds the socket
    // (a live channel), for its closing for a newcomer (Registry::close_live); -1 otherwise.
    int taken_over = -1;
    bool counted = true;  // in shard.connections: its descriptor is open. On its thread.
    // Something of the present request's answer has been written, or has begun to be: a failure
    // after that is not answered 500 over it.
    bool answering = false;

    const std::shared_ptr<Registry> registry;
    Shard& shard;
    // Its part of what clients make the server hold: the head being read, the body, the
    // WebSocket message.
    ClientShare share;
    Hook member;                                // in shard.members while served; on the connection's thread only
    Clock::time_point accepted = Clock::now();  // under shard.mutex once listed
    // Bytes received in the present phase: written by the connection's thread
    // alone, read by the choice at the bound.
    std::atomic<std::uint64_t> received{0};

    // Kept under shard.mutex.
    Phase phase = Phase::busy;
    bool chosen = false;  // picked to be closed; never re-enters a list
    // Its request's work has begun (Registry::begin_work): never chosen until its answer is
    // written and it enters another phase.
    bool begun = false;
    // Its request's work waits for its turn in a shared queue (Registry::queue_work).
    bool waits_turn = false;
    // In Phase::operators_body or Phase::surplus_body: the account whose body it is; in
    // Phase::waiting, its account's when it is the account's first upload (Registry::enter_waiting).
    std::string body_account;
    // The owner whose live place it holds (Registry::take_live), until it ends; empty: none.
    std::string live_owner;
    // Under the registry's kept_mutex_: its live place's number, in the order they were taken, and
    // whether it is being closed for a newcomer of an owner holding none (Registry::live_to_close).
    std::uint64_t live_number = 0;
    bool live_closing = false;
    // Whose its request is (Registry::own): its answer counts as that owner's.
    std::string owner;
    Clock::time_point since;       // when it entered its phase
    std::uint64_t written_at = 0;  // socket().written() as it entered its phase
    Hook listed;                   // in shard.idle or shard.sending
};

using MemberList = intrusive::list<Connection, intrusive::member_hook<Connection, Hook, &Connection::member>>;
using PhaseList = intrusive::list<Connection, intrusive::member_hook<Connection, Hook, &Connection::listed>>;

// The connections of one I/O thread.
struct Shard {
    explicit Shard(asio::any_io_executor executor) : executor(std::move(executor)) {}

    const asio::any_io_executor executor;  // run by one thread alone
    std::atomic<std::size_t> connections{0};

    // The idle keep-alive connections, and those sending a head or a body or yet
    // to send (fresh), each list oldest first, under `mutex`: taken by this
    // shard's thread at each change of phase and by the accept loop when it
    // chooses a connection to close, so never contended per request.
    std::mutex mutex;
    PhaseList idle, sending;
    PhaseList* list_of(Phase phase) {
        switch (phase) {
            case Phase::idle: return &idle;
            case Phase::fresh:
            case Phase::head:
            case Phase::body:
            case Phase::operators_body:
            case Phase::surplus_body:
            case Phase::waiting:
            case Phase::answer:
            case Phase::surplus_answer: return &sending;
            case Phase::live:
            case Phase::busy: return nullptr;
        }
        return nullptr;
    }

    // On this shard's thread only: the connections being served, and the sweep
    // that ends their waits at their deadlines (one timer for the thread, armed
    // for the earliest deadline and not moved while a new one falls later).
    MemberList members;
    bool sweeping = false;                                  // a sweep task exists
    asio::steady_timer* sweep_timer = nullptr;              // its timer, once it runs
    Clock::time_point sweep_at = Clock::time_point::max();  // when it looks next
};

// The least rate at which a client must send in `phase` (bytes a second; 0:
// none).
std::size_t min_rate(const ServerLimits& limits, Phase phase);

// How long the least rate of `phase` lets `bytes` last.
Clock::duration credit(const ServerLimits& limits, Phase phase, std::uint64_t bytes);

// Every open connection of the server: the count against the bound and the
// descriptors' cap, the choice of the one to close there (idle ones first, then
// those that sent nothing, are sending a head or a body or wait for room,
// furthest behind the least rate first, across all threads, but an account's
// surplus bodies before those, the newest first, and answers after those while they hold more
// than their share, in turn by owner (answer_victim); none within its start grace, none reading
// one of the first bodies of an operator's account, no live channel; each
// kind kept within its share of the cap, ClientShares), the
// deadline sweep of each thread, and the front's upkeep (the counts of
// the log lines left out, the memory given back, the connections brought within
// the descriptors' cap).
class Registry : public std::enable_shared_from_this<Registry> {
public:
    // `descriptor_limit`: the process's limit of open descriptors (none: it has none).
    Registry(const ServerLimits& limits, std::optional<std::size_t> descriptor_limit, std::chrono::milliseconds slack,
             const std::vector<asio::any_io_executor>& workers, std::shared_ptr<ClientBudget> budget);

    const ServerLimits& limits() const { return limits_; }
    Upkeep& upkeep() { return upkeep_; }
    ClientBudget& budget() { return *budget_; }

    // The shard for the next connection: the one with the fewest, in turn among
    // equals.
    Shard& next_shard();

    // The connections whose sockets the server holds, open or being closed.
    std::size_t held() const;
    const ClientDescriptorCap& descriptor_cap() const { return descriptor_cap_; }
    // Whether a connection may be accepted now: fewer than the descriptors' cap are held.
    // Else, when none is being closed already, closes one that holds least, as at the bound,
    // and tells how long to wait before looking again (until the first start grace ends
    // when none may be closed yet; at most `most`).
    std::optional<std::chrono::milliseconds> may_accept(std::chrono::milliseconds most);

    // Counts a new connection, fresh from its acceptance (its thread may start on
    // it only after more have been accepted), and, over the bound, closes those
    // that hold least until the count is back at the bound or only connections
    // within their grace are left.
    void add(Connection& c);
    void remove(Connection& c);
    // Moves `c` to `phase`, with `received` bytes of it already in; false when it
    // was chosen to be closed meanwhile, and must stop. Entering the phase it is
    // in keeps its place and its count.
    bool enter(Connection& c, Phase phase, std::uint64_t received = 0);
    // Moves `c` to reading a body, as `enter`: from `part` (the operators': its token grants the
    // route) an operator's body of `account` while that account has fewer than
    // ServerLimits::operators_bodies in Phase::operators_body, else a surplus one
    // (Phase::surplus_body); from the open part anyone's (Phase::body). The operator's body's
    // phase ends with the body's read, as `c` enters its next phase.
    bool enter_body(Connection& c, Part part, std::string_view account, std::uint64_t received);
    // Moves `c` to waiting unread for room of `part`, as `enter`; the operators' part's wait of an
    // account with no other body being read or waiting (its first upload) is due, for the choice
    // at the cap, only once its wait may end (ServerLimits::room_wait), after the others.
    bool enter_waiting(Connection& c, Part part, std::string_view account);
    // Why a live channel was refused its place: its owner has ClientShares::live_per_owner
    // open, the live channels hold their share of the clients' cap, or (for a token without a
    // permission) all of it but the part kept for operators (ClientShares::live_kept_percent).
    enum class LiveRefusal { none, owner, all, kept };
    // A live place of `owner` for `c`, held until `c` ends, `c` a live channel from here on
    // (never chosen); else why not, nothing changed. `entitled`: its token carries a permission.
    // With the live channels' share held, an entitled owner holding none still gets a place: the
    // first channel of the owner holding the most open channels, more than one (ties: the one
    // whose first was taken first), is closed for it. An owner holding one keeps it.
    LiveRefusal take_live(Connection& c, const std::string& owner, bool entitled);
    // `c`'s request is `owner`'s (its token's account, else its client's address: answer_owner):
    // its answer counts as that owner's from here on, for the choice at the bound.
    void own(Connection& c, const std::string& owner);
    // `c`'s request's handler is to begin work that changes what the server keeps (a body read
    // for it, an operator's change): from here on `c` is never closed for a newcomer, until its
    // answer is written or its own client goes; it still counts as its owner's answer. False,
    // nothing begun, when `c` was chosen to be closed meanwhile.
    bool begin_work(Connection& c);
    // `c`'s request's work waits for its turn in a shared queue (a hash), nothing of it stored
    // (`waiting`), or no longer: while it waits, its answer gives way before those whose work is
    // under way (answer_to_close).
    void queue_work(Connection& c, bool waiting);
    // Out of descriptors: closes one connection that holds least, when there is
    // one; else tells how long until the first connection's start grace ends (at
    // most `most`).
    std::optional<std::chrono::milliseconds> make_room(std::chrono::milliseconds most);
    // The descriptors' cap has fallen below the open connections (the server's own work took
    // more): closes those that hold least until they are back within it, as at the bound,
    // never one within its start grace, an answer only as at the bound. From the upkeep, every second.
    void keep_within_descriptor_cap();

    // `at` is the deadline of a wait that starts on `shard`'s thread: the sweep
    // makes sure to look by then (give or take the slack). On that thread.
    void watch(Shard& shard, Clock::time_point at);
    // `c`'s service has ended; with no connection left on its thread the sweep
    // ends, so that nothing holds the thread's I/O context. On that thread.
    void leave(Connection& c);

private:
    bool enter_locked(Connection& c, Phase phase, std::uint64_t received);
    // What being answered is for `c` now: a live channel's phase, the answer phase it is in, a
    // kept answer while answers hold less than their share (counted here), else a surplus one.
    Phase answering_locked(const Connection& c);
    // `percent` of the clients' cap now (the bound or the descriptors' cap, whichever is less).
    std::size_t share_of(std::size_t percent) const;
    // Takes `c` out of its phase's list (an operator's body's place goes back); under its shard's lock.
    void unlist_locked(Connection& c);
    // With every shard's lock, among the connections accepted longer ago than the
    // start grace: the keep-alive connection idle the longest with nothing
    // waiting to be read, else the one that has sent least for its time: a fresh
    // one that has sent nothing since it was accepted, one sending a head or a
    // body or one waiting for room, whichever is furthest behind (the earliest
    // time by which its bytes would have been due at the least rate, or it began
    // to wait); no longer counted from here on. Never one reading an operator's
    // body, nor one being answered: null when only such are left, and the
    // newcomer waits.
    std::shared_ptr<Connection> choose();
    // choose()'s candidates in turn, with every shard's lock: the idle one idle the longest, the
    // newest surplus body, the one furthest behind.
    Connection* idle_victim(const std::function<bool(Connection&)>& within_grace);
    Connection* surplus_victim(const std::function<bool(Connection&)>& within_grace);
    Connection* late_victim(const std::function<bool(Connection&)>& within_grace);
    // An answer while answers hold more than their share, in turn by owner (answer_to_close): of
    // an owner past its turn while one is; else, each owner holding one, any; of the owners
    // holding the most, the slowest reader first. Never one whose work has begun.
    Connection* answer_victim(const std::function<bool(Connection&)>& within_grace);
    // With the live channels' share held, for a newcomer holding none whose token carries a
    // permission: the channel that gives way, marked closing; none when no owner holds more than
    // one open (then the newcomer is refused). Of the owners holding the most open channels, the
    // one whose first channel was taken first; that channel. Null within: a channel already
    // ending by itself. Under kept_mutex_.
    std::optional<std::shared_ptr<Connection>> live_to_close_locked();
    // take_live's count under kept_mutex_: `c`'s place counted, or why not; `gives_way` set as
    // live_to_close_locked gives it when a channel gives way to it.
    LiveRefusal live_place_locked(Connection& c, const std::string& owner, bool entitled,
                                  std::optional<std::shared_ptr<Connection>>& gives_way);
    // Closes `victim`, a live channel that gives way, on its thread.
    void close_live(std::shared_ptr<Connection> victim);
    // Counts `c`'s answer for its owner (+1 or -1) when its phase is an answer's; under its
    // shard's lock.
    void count_answer_locked(const Connection& c, int change);
    // Whether `c` may be closed for a newcomer. Under its shard's lock.
    static bool may_close(const Connection& c);
    // How long ago the client's connection was set up, as far as the kernel
    // tells: the time since it last received data, which for a connection that
    // has sent nothing is the time since the handshake ended. Zero when it cannot
    // tell.
    static Clock::duration connected_for(Connection& c);
    static void close(std::shared_ptr<Connection> victim);

    // Ends the waits of `shard`'s connections whose deadlines have passed, for as
    // long as any connection there has a deadline.
    static asio::awaitable<void> sweep(std::shared_ptr<Registry> self, Shard& shard);

    const ServerLimits limits_;
    const std::size_t bound_;
    const ClientDescriptorCap descriptor_cap_;  // client connections held at most
    // How late a deadline may end its wait: the sweep gathers deadlines this
    // close together.
    const std::chrono::milliseconds slack_;
    std::vector<std::unique_ptr<Shard>> shards_;
    std::size_t last_ = 0;              // the accept loop's last choice
    std::atomic<std::size_t> open_{0};  // open and not chosen to be closed
    const std::shared_ptr<ClientBudget> budget_;
    // The operators' bodies by account and the kept ones in all, and the live places by owner
    // and in all, under `kept_mutex_`, taken after a shard's lock.
    std::mutex kept_mutex_;
    struct AccountBodies {
        std::size_t kept = 0;  // in Phase::operators_body
        std::size_t all = 0;   // being read or waiting, kept and surplus: the surplus one to close
                               // is of the account with most
    };
    std::unordered_map<std::string, AccountBodies> account_bodies_;
    std::size_t bodies_kept_ = 0;
    // An owner's live channels, the first taken first, and how many of them are being closed.
    struct LiveOwner {
        std::vector<Connection*> channels;
        std::size_t closing = 0;
    };
    std::unordered_map<std::string, LiveOwner> live_owners_;
    std::size_t live_ = 0;                      // live channels, those being closed among them
    std::size_t live_closing_ = 0;              // being closed for a newcomer
    std::uint64_t live_taken_ = 0;              // live places taken since the start
    std::atomic<std::size_t> answers_kept_{0};  // in Phase::answer
    // The answers (Phase::answer and Phase::surplus_answer) by owner and in all, under
    // `kept_mutex_`.
    std::unordered_map<std::string, std::size_t> answer_owners_;
    std::size_t answers_ = 0;
    Upkeep upkeep_;  // after open_ and budget_, which it uses
};

// Whether bytes from the client wait in `c`'s socket to be read.
bool has_input(Connection& c);

// The door of the live channel, for `response` to `request` that takes `c` over: a live place
// of the caller `request` names (its token's account, else its client's address, an IPv6 one
// by its /64 network) taken for `c`; past that owner's ClientShares::live_per_owner,
// `response` made a 429, past the live channels' share of the clients' cap (for a token
// without a permission, past all of it but the operators' part) a 503, each with a plain text
// and Retry-After, logged (one line a cause an interval), and answered as any response once
// ClientShares::live_refusal_wait has passed, the connection closable as an idle one meanwhile.
// False when `c` was closed meanwhile (for a newcomer, or its client went): nothing is answered.
// live_door.cpp.
asio::awaitable<bool> admit_live(Connection& c, const Request& request, Response& response);

// A sixteenth of the shortest wait, within 1 ms and 1 s: deadlines end their
// waits that much late at most.
std::chrono::milliseconds sweep_slack(const ServerLimits& limits);

}  // namespace zav::api::front
