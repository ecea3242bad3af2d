#pragma once
// Internals of the database layer shared by db/*.cpp: the state behind a Database, RAII
// holders of libmongoc objects, and the helper that runs blocking driver calls on the
// database's own threads. Not to be included outside zav_server/src/db.

#include "async/owner_slots.hpp"
#include "db/database.hpp"
#include "db/requester.hpp"

#include <mongoc/mongoc.h>

// bson_t and bson_value_t carry an alignment attribute that template arguments drop;
// nothing here depends on it.
#pragma GCC diagnostic ignored "-Wignored-attributes"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace zav::db {

// Slots of the cursors' reads that hold a client, taken in turn by the cursors' owners
// (DocumentCursor::take_turns_as): a slot freed goes to the waiting owner holding the fewest.
// A read ahead of its client (an answer's spool) first takes one of `read_ahead`, in turn by
// owner too: three quarters of the slots (all of one or two), so that spools filling for many
// clients that do not read always leave a quarter to the reads a client waits for.
struct CursorSlots : async::OwnerSlots {
    explicit CursorSlots(std::size_t count) : OwnerSlots(count), read_ahead(count - count / 4) {}
    async::OwnerSlots read_ahead;
};

struct DatabaseState {
    mongoc_uri_t* uri = nullptr;
    mongoc_client_pool_t* pool = nullptr;
    std::string name;
    // When the database last answered an operation (steady clock, nanoseconds since its
    // epoch): the sign that waiting callers wait for a busy database, not a gone one.
    mutable std::atomic<std::int64_t> last_answer{0};
    ~DatabaseState();

    // The bound of the cursors' reads that hold a client at once (db/cursor.cpp), made by
    // Database::connect from its CursorSettings.
    std::shared_ptr<CursorSlots> cursor_slots;
};

namespace detail {

// The threads on which every blocking driver call runs (shared by all Database handles).
// Each call takes a client of its database's pool for its length, so that at most this many
// clients of a pool serve calls at once; the rest may be held by cursors' reads queued for a
// thread (db/cursor.cpp).
inline constexpr int blocking_thread_count = 16;
boost::asio::thread_pool& blocking_threads();

// ---- The order of the queued calls ------------------------------------------------------
//
// A call queued for the blocking threads takes one when its turn comes, in this order:
//   1. single operations, the owners in turn (async/fewest_running_queue.hpp, the order of the
//      other shared places: async/owner_turn.hpp): a thread freed takes the first operation of
//      the owner with the fewest single operations running; of owners running as few, the one
//      that has waited longest (from its oldest waiting operation's asking, or from its last
//      operation's taking when that came later: no two alike); of one owner, the operation asked
//      first first. So a newcomer's first operation goes before the further ones of every owner
//      running some, however many those queued (the ten connections of an account that never
//      read its answers) and however long each holds its thread, and however few threads there
//      are. The owner is the request's (Target::requester: an account, or a client's address
//      without a token). Operations of no owner (start-up, and all that is asked outside an HTTP
//      request but the background line's) stay one owner together: each its own owner would
//      hold no running operation and so go before every account, and a stream of them (the
//      spreadsheet imports, the live channel) would keep the accounts waiting. Each is short,
//      and an ordinary route waits for it; but batches of 2 running on fewer than batch_share() threads go
//      first, so that no stream of single operations keeps every answer from its database part;
//   2. cursor batches that a client waits for (the part of an answer before its head, or
//      the next part while the client keeps up with what was read), the answer begun last
//      first: a new answer's first bytes never queue behind the heads of the answers begun
//      before it, each of which holds this turn only up to its head (and one owner, an
//      account or a client's address, has at most a few answers at once: api/answer_places.hpp);
//   3. batches read ahead of a client that is not reading (an answer's spool), the owners in
//      turn (async/fair_queue.hpp: a batch waits for at most one of each other owner with
//      batches waiting), and of one owner the answer begun first first, so that each ends, and
//      gives back its cursor's slot, as soon as it can. They take a thread when 1 and 2 have
//      none waiting, and always up to batch_share() threads at once when they have work: a
//      spool fill never waits for good behind the others, and always ends.
//   4. background operations (those of the meters' polls and the rules' runs: a Database handle
//      made by in_background), in the order they were asked: up to background_share() threads
//      at once always, more only while no single operation waits; so that thousands of polls
//      starting at once never make an operator's request wait behind their lookups, and still
//      go on at their share while the operators' requests keep coming.
// An owner is whom the answer is for (DocumentCursor::take_turns_as); cursors of no owner share
// one turn. Why not the owners in turn for 2 as well: with many owners of an answer each, every
// head would then go at the pace of all of them, and all be held half read at once (60 owners
// beside a 61st: its head came after 17 s where it came in 0.4 s, and 100 unread lists of 100
// owners held +447 MiB where they held +132 MiB).
// Cursor batches (2 and 3) run on at most cursor_turn_limit() threads at once: their work is
// mostly the processor's (a batch is read once, then turned into the answer's text), so that
// more of them at once than there are processors would only share the processors more
// thinly, the newest answer's batch with every other; and the other threads are kept for
// single operations.
struct Turn {
    enum class Kind : std::uint8_t { single, waited_for, read_ahead, background };
    Turn() = default;
    Turn(Kind kind, std::uint64_t answer, std::string owner = {})
        : kind(kind), answer(answer), owner(std::move(owner)) {}

    // A single operation of `requester`, in its owner's turn; `writes`: it may change stored data.
    static Turn of(std::shared_ptr<Requester> requester, bool writes) {
        Turn turn(Kind::single, 0, requester->owner());
        turn.requester = std::move(requester);
        turn.writes = writes;
        return turn;
    }

    Kind kind = Kind::single;
    std::uint64_t answer = 0;  // cursors: the order in which their answers began (answer_number)
    std::string owner;         // whose answer or operation it is; empty: no one's
    // A single operation's request, whose client's going drops it unbegun (Requester::gone).
    std::shared_ptr<Requester> requester;
    bool writes = true;
};
// The processors this process may use, within 2 and blocking_thread_count - 4.
int cursor_turn_limit() noexcept;
// A quarter of cursor_turn_limit(), at least one: the threads that batches read ahead, and
// as many that batches a client waits for, always have when they have work.
int batch_share() noexcept;

// A quarter of the blocking threads: the ones background operations always have when they have
// work.
int background_share() noexcept;

// A new number for an answer read by a cursor, larger than every one before.
std::uint64_t answer_number() noexcept;

// A job for the blocking threads: any callable, moved in (it may own what it touches).
class BlockingJob {
public:
    template <typename F>
    explicit BlockingJob(F f) : job_(std::make_unique<Of<F>>(std::move(f))) {}
    void operator()() { job_->run(); }

private:
    struct Any {
        virtual ~Any() = default;
        virtual void run() = 0;
    };
    template <typename F>
    struct Of final : Any {
        explicit Of(F f) : f(std::move(f)) {}
        void run() override { f(); }
        F f;
    };
    std::unique_ptr<Any> job_;
};

// Queues `job` for the blocking threads at its turn. The job must not throw.
void queue_blocking(Turn turn, BlockingJob job);

// Throws the DbError of `error`; `reply`, the server's reply or the driver's summary of the
// replies of a write, when there is one, tells whether the answer is passing (DbError::passing).
[[noreturn]] void throw_error(const bson_error_t& error, const bson_t* reply = nullptr);

struct CollectionDeleter {
    void operator()(mongoc_collection_t* c) const noexcept { mongoc_collection_destroy(c); }
};
struct DatabaseDeleter {
    void operator()(mongoc_database_t* d) const noexcept { mongoc_database_destroy(d); }
};
struct CursorDeleter {
    void operator()(mongoc_cursor_t* c) const noexcept { mongoc_cursor_destroy(c); }
};
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;
using DatabasePtr = std::unique_ptr<mongoc_database_t, DatabaseDeleter>;
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;

// A stack bson_t that is always destroyed (for replies, and documents being built).
struct Reply {
    bson_t doc = BSON_INITIALIZER;
    Reply() = default;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() { bson_destroy(&doc); }
};

// A copy of a BSON value, owned from the moment it is made.
class OwnedValue {
public:
    explicit OwnedValue(const bson_value_t* value) { bson_value_copy(value, &value_); }
    OwnedValue(OwnedValue&& other) noexcept : value_(other.value_) { other.value_.value_type = BSON_TYPE_EOD; }
    OwnedValue& operator=(OwnedValue&&) = delete;
    OwnedValue(const OwnedValue&) = delete;
    ~OwnedValue() {
        if (value_.value_type != BSON_TYPE_EOD) bson_value_destroy(&value_);
    }
    const bson_value_t* get() const noexcept { return &value_; }

private:
    bson_value_t value_{};
};

// A client taken from the pool for the length of one blocking call.
class ClientLease {
public:
    explicit ClientLease(mongoc_client_pool_t* pool) : pool_(pool), client_(mongoc_client_pool_pop(pool)) {}
    ClientLease(const ClientLease&) = delete;
    ClientLease& operator=(const ClientLease&) = delete;
    ~ClientLease() { mongoc_client_pool_push(pool_, client_); }
    mongoc_client_t* get() const noexcept { return client_; }

private:
    mongoc_client_pool_t* pool_;
    mongoc_client_t* client_;
};

CollectionPtr open_collection(mongoc_client_t* client, const DatabaseState& state, const std::string& name);

// The clients a pool on `uri` holds at most: its maxPoolSize, the driver's 100 when it sets none.
std::int32_t max_pool_size(const mongoc_uri_t* uri);

// The cursors' slots of a pool on `uri`, as many as `settings` say (db/cursor.cpp).
std::shared_ptr<CursorSlots> make_cursor_slots(const mongoc_uri_t* uri, const CursorSettings& settings);

// Throws DbError when `cursor` ended with an error.
void check_cursor(mongoc_cursor_t* cursor);

// The options document of a find.
zav::bson::Document find_options(const FindOptions& options);

// The batch size of a cursor walked document by document when its caller names none. At
// most 500 documents keeps a batch bounded whatever the server's own rule (MongoDB caps a
// batch at 16 MiB; the test server sends a whole result in one reply, and refuses one past
// its 48 MB message size).
inline constexpr std::int32_t walk_batch_size = 500;

// What one read of a document cursor (db/cursor.hpp) receives at most, as stored: its first page
// asks for one document, each after it for as many as fit by the largest the cursor has
// received and at most four times the page before, and a page whose documents reach this is cut
// after the one that does, the rest read by the next page. So a read holds a page's copies of at
// most this and one document, on MongoDB (whose batches run to 16 MiB) as on the test server,
// whatever the documents weigh. The driver's reply of a page is within about twice this while
// the documents weigh alike; documents heavier than those before them come four to a reply
// while the pages are small, and after many light ones in a page sized by those (within
// MongoDB's reply of 16 MiB).
inline constexpr std::size_t page_bytes = 256 * 1024;

// ---- Blocking calls with a deadline ---------------------------------------------------
//
// A caller awaits a driver call that runs on the blocking threads. It waits at most
// limits::operation_deadline from the moment it asked (queue time included), or on while the
// database answers other operations, and then gets the deadline error; the work goes on to
// its end on its thread (the socket time-out bounds it) and its result is dropped, or it is
// never started when no thread took it in time. So work handed to run_blocking owns
// everything it touches (captured by value, the state by shared pointer), except through
// CallerLink::while_waiting. Work that must reach into the caller's frame as a whole runs
// with run_blocking_attached: once started, its caller waits for its end.

void note_answer(const DatabaseState& state) noexcept;
[[noreturn]] void throw_deadline();

// What a call's caller and its blocking thread share; every field under `mutex`.
struct BlockingCall {
    // dropped: never begun, its requester's client having gone (Requester::gone).
    enum class Phase { queued, running, finished, abandoned, dropped };

    // Runs `f` while the caller still waits for this call; false (and `f` not run) when it
    // gave up. The caller's giving up waits for a running `f` to end; its waiting for the call
    // does not (`f` holds `frame`, not `mutex`), so the thread that resumes the caller is never
    // held by an `f` that waits for something on that thread.
    template <typename F>
    bool while_waiting(F&& f) {
        std::lock_guard in_frame(frame);
        {
            std::lock_guard lock(mutex);
            if (phase == Phase::abandoned) return false;
        }
        std::forward<F>(f)();
        return true;
    }

    // The caller gives up: no blocking thread reaches its timer any more, and the call, unless it
    // has finished, is abandoned; after a running while_waiting's `f` has ended.
    void abandon() {
        std::lock_guard in_frame(frame);
        std::lock_guard lock(mutex);
        waiter = nullptr;
        if (phase != Phase::finished) phase = Phase::abandoned;
    }

    std::mutex frame;  // held by while_waiting's `f` and by the caller giving up (frame, then mutex)
    std::mutex mutex;
    Phase phase = Phase::queued;
    boost::asio::steady_timer* waiter = nullptr;  // the caller's timer while it waits
    std::exception_ptr error;
};
using CallerLink = BlockingCall;

template <typename T>
struct BlockingCallOf : BlockingCall {
    std::optional<T> value;
};

struct NoValue {};

// The calls of a Requester: noted as they are queued, and begun or dropped (db/requester.cpp).
class RequesterCalls {
public:
    // Notes `call` as queued for `requester`; throws ClientGone, queueing nothing, when its
    // operations are dropped.
    static void enter(Requester& requester, const std::shared_ptr<BlockingCall>& call);
    // Whether a call of `requester` (`writes`: one that may change stored data) may begin now;
    // false when it is to be dropped. Under the call's lock, on the thread that takes it.
    static bool begin(Requester& requester, bool writes);
};

// Work that brings its own client (a cursor keeps one between batches) takes only the link.
template <typename Work>
inline constexpr bool takes_client = !std::is_invocable_v<Work&, CallerLink&>;

template <typename Work>
auto invoke_work(Work& work, mongoc_client_t* client, BlockingCall& call) {
    if constexpr (!takes_client<Work>) {
        return work(call);
    } else if constexpr (std::is_invocable_v<Work&, mongoc_client_t*, CallerLink&>) {
        return work(client, call);
    } else {
        return work(client);
    }
}

template <typename Work>
using WorkResult =
    decltype(invoke_work(std::declval<Work&>(), static_cast<mongoc_client_t*>(nullptr), std::declval<BlockingCall&>()));

// Waits on the caller's timer; at once when the call has finished. (The timer is touched
// only under the call's lock: the blocking thread cancels it from there.)
template <typename Token>
auto async_wait_call(std::mutex& mutex, const BlockingCall::Phase& phase, boost::asio::steady_timer& timer,
                     Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [&mutex, &phase, &timer](auto handler) {
            std::lock_guard lock(mutex);
            if (phase == BlockingCall::Phase::finished || phase == BlockingCall::Phase::dropped) {
                timer.expires_at(boost::asio::steady_timer::time_point::min());
            }
            timer.async_wait(std::move(handler));
        },
        token);
}

// When a caller that has waited since `asked` must give up: the deadline after that, or after
// the database's last answer to anyone, whichever is later.
inline std::chrono::steady_clock::time_point deadline_of(const DatabaseState& state,
                                                         std::chrono::steady_clock::time_point asked) {
    using Clock = std::chrono::steady_clock;
    const auto answered = Clock::time_point(Clock::duration(state.last_answer.load(std::memory_order_relaxed)));
    return std::max(asked, answered) + limits::operation_deadline;
}

// Under `call`'s lock, on the thread that took it: whether it begins now (its phase then
// running). Not when its caller gave up, nor when its request's client has gone (Requester::gone:
// its phase then dropped, and its caller woken).
bool begin_call(BlockingCall& call, Requester* requester, bool writes);

// The job that runs `work` for `call` on a blocking thread, and hands over its outcome unless
// its caller has gone.
template <typename Result, typename Work, typename Call>
BlockingJob call_job(std::shared_ptr<Call> call, std::shared_ptr<const DatabaseState> state, const Turn& turn,
                     Work work) {
    return BlockingJob(
        [call, state, requester = turn.requester, writes = turn.writes, work = std::move(work)]() mutable {
            {
                std::lock_guard lock(call->mutex);
                if (!begin_call(*call, requester.get(), writes)) return;
            }
            decltype(call->value) value;
            std::exception_ptr error;
            bool answered = true;
            try {
                std::optional<ClientLease> lease;
                if constexpr (takes_client<Work>) lease.emplace(state->pool);
                mongoc_client_t* const client = lease ? lease->get() : nullptr;
                if constexpr (std::is_void_v<Result>) {
                    invoke_work(work, client, *call);
                    value.emplace();
                } else {
                    value.emplace(invoke_work(work, client, *call));
                }
            } catch (const DbError& e) {
                answered = e.answered_by_server();
                error = std::current_exception();
            } catch (...) {
                error = std::current_exception();
            }
            if (answered) note_answer(*state);
            std::lock_guard lock(call->mutex);
            if (call->phase == BlockingCall::Phase::abandoned) return;  // dropped with `value`
            call->value = std::move(value);
            call->error = error;
            call->phase = BlockingCall::Phase::finished;
            if (call->waiter) call->waiter->cancel();
        });
}

template <typename Result, bool attached, typename Work>
boost::asio::awaitable<Result> run_call(std::shared_ptr<const DatabaseState> state, Work work,
                                        std::optional<std::chrono::steady_clock::time_point> waiting_since, Turn turn) {
    using Stored = std::conditional_t<std::is_void_v<Result>, NoValue, Result>;
    using Clock = std::chrono::steady_clock;
    const auto asked = waiting_since.value_or(Clock::now());
    auto call = std::make_shared<BlockingCallOf<Stored>>();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_at(asked + limits::operation_deadline);
    call->waiter = &timer;
    // However this frame ends (an answer, the deadline, or the frame destroyed while it
    // waits), the blocking thread no longer reaches its timer and drops what it brings.
    struct Detach {
        BlockingCall& call;
        ~Detach() { call.abandon(); }
    } detach{*call};

    if (turn.requester) RequesterCalls::enter(*turn.requester, call);
    auto job = call_job<Result>(call, state, turn, std::move(work));
    queue_blocking(std::move(turn), std::move(job));

    for (;;) {
        boost::system::error_code ignored;
        auto wait = async_wait_call(call->mutex, call->phase, timer,
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
        co_await std::move(wait);
        std::unique_lock lock(call->mutex);
        if (call->phase == BlockingCall::Phase::finished) break;
        if (call->phase == BlockingCall::Phase::dropped) throw ClientGone();
        if (attached && call->phase == BlockingCall::Phase::running) {
            timer.expires_after(limits::operation_deadline);
            continue;
        }
        const auto expiry = deadline_of(*state, asked);
        if (Clock::now() < expiry) {
            timer.expires_at(expiry);
            continue;
        }
        lock.unlock();
        call->abandon();  // one that finished meanwhile keeps its phase: its result is dropped
        throw_deadline();
    }
    if (call->error) std::rethrow_exception(call->error);
    if constexpr (!std::is_void_v<Result>) co_return std::move(*call->value);
}

// Runs `work(client)` (or `work(client, link)`, CallerLink, or `work(link)` for work that
// brings its own client) on the blocking threads and
// resumes the caller on its own executor with the result, the exception, or the deadline
// error. A coroutine: nothing starts until it is awaited. (With GCC 12, build such tasks in a
// statement of their own and then co_await them: temporaries inside a co_await expression
// are not always destroyed correctly.)
// `waiting_since`: when the caller began to wait, where that was before this call (the wait
// for a cursor's slot counts against the same deadline); by default, when it is awaited.
// `turn`: where the call queues among the others (a single operation by default).
template <typename Work>
boost::asio::awaitable<WorkResult<Work>> run_blocking(
    std::shared_ptr<const DatabaseState> state, Work work,
    std::optional<std::chrono::steady_clock::time_point> waiting_since = std::nullopt, Turn turn = {}) {
    return run_call<WorkResult<Work>, false>(std::move(state), std::move(work), waiting_since, turn);
}

// As run_blocking, for work that may reach into its caller's frame: once started, the caller
// waits for its end (each of its driver calls ends by the driver's time-outs).
template <typename Work>
boost::asio::awaitable<WorkResult<Work>> run_blocking_attached(std::shared_ptr<const DatabaseState> state, Work work,
                                                               Turn turn = {}) {
    return run_call<WorkResult<Work>, true>(std::move(state), std::move(work), std::nullopt, std::move(turn));
}

// A handle's database state, and the line of the blocking threads its operations queue in.
struct Target {
    std::shared_ptr<const DatabaseState> shared;
    bool background = false;
    bool completing = false;  // Database::completing: a begun call is waited for to its end
    // Database::for_requester: whose turns its single operations take, and whose client's going
    // drops them; none: no one's, never dropped.
    std::shared_ptr<Requester> requester;
    bool reads = false;  // the operation only reads: begun, it leaves the requester's later ones droppable

    const DatabaseState* operator->() const noexcept { return shared.get(); }
    const DatabaseState& operator*() const noexcept { return *shared; }
    Turn turn() const {
        if (background) return Turn(Turn::Kind::background, 0);
        if (requester) return Turn::of(requester, !reads);
        return {};
    }
};

// run_blocking (run_blocking_attached for a completing handle), in the target's line.
template <typename Work>
boost::asio::awaitable<WorkResult<Work>> blocking(const Target& target, Work work) {
    if (target.completing) return run_blocking_attached(target.shared, std::move(work), target.turn());
    return run_blocking(target.shared, std::move(work), std::nullopt, target.turn());
}

}  // namespace detail
}  // namespace zav::db
