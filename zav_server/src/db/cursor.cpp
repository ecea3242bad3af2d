#include "db/cursor.hpp"

#include "async/owner_slots.hpp"
#include "db/driver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <optional>

namespace zav::db {

// Slots of the cursors that hold a client, taken in turn by the cursors' owners
// (DocumentCursor::take_turns_as): a slot freed goes to the waiting owner holding the fewest.
struct CursorSlots : async::OwnerSlots {
    using OwnerSlots::OwnerSlots;
};

namespace {

// The clients that the blocking threads never need at once (a call takes one for its length,
// and there are blocking_thread_count threads), and at least half of the pool: a pool whose
// clients were all held by cursors waiting for a thread, with every thread waiting for a
// client, would never move again. 84 of the default 100.
std::size_t slot_count(std::int32_t pool_size) {
    return static_cast<std::size_t>(std::max({pool_size - detail::blocking_thread_count, pool_size / 2, 1}));
}

}  // namespace

std::shared_ptr<CursorSlots> detail::make_cursor_slots(const mongoc_uri_t* uri, const CursorSettings& settings) {
    return std::make_shared<CursorSlots>(settings.slots != 0 ? settings.slots : slot_count(max_pool_size(uri)));
}

struct DocumentCursor::State {
    std::shared_ptr<const DatabaseState> db;
    std::string collection;
    zav::bson::Document filter;
    zav::bson::Document options;
    std::shared_ptr<CursorSlots> slots;
    std::uint64_t answer = detail::answer_number();  // its batches' place among the others
    std::string owner;                               // whose turns its batches take

    // Touched on the database's threads only, but for `slot` and `ended`, which the caller's
    // side reads and sets between two calls.
    bool slot = false;
    bool ended = false;
    std::optional<detail::ClientLease> lease;
    detail::CollectionPtr handle;
    detail::CursorPtr cursor;

    // On the database's threads: closing an unfinished cursor talks to the server.
    void close() noexcept {
        cursor.reset();
        handle.reset();
        lease.reset();
        if (slot) {
            slot = false;
            slots->give_back(owner);
        }
    }
    ~State() { close(); }
};

namespace {

// Waits for a slot, in its owner's turn, as a database call waits for its answer: until the
// operation deadline from `asked`, or on while the database answers others (the slots' holders
// are then reading, and give theirs back as they end); then the deadline error.
awaitable<void> take_slot(const DocumentCursor::State& s, std::chrono::steady_clock::time_point asked) {
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    for (;;) {
        const auto expiry = detail::deadline_of(*s.db, asked);
        if (std::chrono::steady_clock::now() >= expiry) detail::throw_deadline();
        timer.expires_at(expiry);
        // Both are waited for to their end: a take that completed as the timer fired has
        // its slot, whichever came first.
        auto group =
            boost::asio::experimental::make_parallel_group(boost::asio::co_spawn(executor, s.slots->take(s.owner),
                                                                                 boost::asio::deferred),
                                                           timer.async_wait(boost::asio::deferred));
        auto [order, take_error, timer_error] =
            co_await group.async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
        if (!take_error) co_return;
    }
}

awaitable<bool> read_next(std::shared_ptr<DocumentCursor::State> s,
                          std::function<bool(const zav::bson::Document&)> each, DocumentCursor::For whom) {
    if (!s || s->ended) co_return false;
    const auto asked = std::chrono::steady_clock::now();
    if (!s->slot) {
        auto take = take_slot(*s, asked);
        co_await std::move(take);
        s->slot = true;
    }
    // The batch runs under the deadline of every database call, counted from the wait for the
    // slot: when its caller gives up, the callback (which writes into the caller's answer) is
    // not called again and the cursor ends.
    auto task = detail::run_blocking(
        s->db,
        [s, each = std::move(each)](detail::CallerLink& link) -> bool {
            try {
                if (!s->cursor) {
                    s->lease.emplace(s->db->pool);
                    s->handle = detail::open_collection(s->lease->get(), *s->db, s->collection);
                    s->cursor.reset(
                        mongoc_collection_find_with_opts(s->handle.get(), s->filter.get(), s->options.get(), nullptr));
                }
                const bson_t* doc;
                while (mongoc_cursor_next(s->cursor.get(), &doc)) {
                    const zav::bson::Document document(bson_copy(doc));
                    bool more = true;
                    if (!link.while_waiting([&] { more = each(document); })) break;  // the caller has gone
                    if (!more) return true;
                }
                detail::check_cursor(s->cursor.get());
            } catch (...) {
                s->ended = true;
                s->close();
                throw;
            }
            s->ended = true;
            s->close();
            return false;
        },
        asked,
        detail::Turn{whom == DocumentCursor::For::waiting_client ? detail::Turn::Kind::waited_for
                                                                 : detail::Turn::Kind::read_ahead,
                     s->answer, s->owner});
    co_return co_await std::move(task);
}

}  // namespace

DocumentCursor::DocumentCursor(const Database& db, std::string collection, Doc filter, FindOptions options)
    : state_(std::make_shared<State>()) {
    state_->db = db.state();
    state_->collection = std::move(collection);
    state_->filter = to_bson(filter);
    if (!options.batch_size) options.batch_size = detail::walk_batch_size;
    state_->options = detail::find_options(options);
    state_->slots = state_->db->cursor_slots;
}

DocumentCursor::DocumentCursor(DocumentCursor&&) noexcept = default;
DocumentCursor& DocumentCursor::operator=(DocumentCursor&& other) noexcept {
    if (this != &other) {
        DocumentCursor gone(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

DocumentCursor::~DocumentCursor() {
    // The last holder may be a batch still running there; either way the state ends there.
    if (state_) detail::queue_blocking({}, detail::BlockingJob([s = std::move(state_)]() mutable { s.reset(); }));
}

void DocumentCursor::take_turns_as(std::string owner) { state_->owner = std::move(owner); }

awaitable<bool> DocumentCursor::next(std::function<bool(const zav::bson::Document&)> each, For whom) {
    return read_next(state_, std::move(each), whom);
}

}  // namespace zav::db
