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
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

namespace zav::db {

// Slots of the cursors that hold a client, taken in turn by the cursors' owners
// (DocumentCursor::take_turns_as): a slot freed goes to the waiting owner holding the fewest.
// Beside them, the cursors that hold a slot between two batches (parked: their reader is busy
// elsewhere, most often writing to a client that does not read), whose slots may be taken back.
struct CursorSlots : async::OwnerSlots {
    CursorSlots(std::size_t count, std::chrono::milliseconds parked_grace)
        : OwnerSlots(count), parked_grace(parked_grace) {}

    const std::chrono::milliseconds parked_grace;  // CursorSettings::parked_grace
    std::mutex parked_mutex;
    std::vector<std::weak_ptr<DocumentCursor::State>> parked;  // each holds a slot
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
    return std::make_shared<CursorSlots>(settings.slots != 0 ? settings.slots : slot_count(max_pool_size(uri)),
                                         settings.parked_grace);
}

// What a cursor keeps of the database between two batches: closed on the database's threads,
// the cursor first (closing an unfinished one talks to the server), its client last.
struct OpenFind {
    std::unique_ptr<detail::ClientLease> lease;
    detail::CollectionPtr handle;
    detail::CursorPtr cursor;

    OpenFind() = default;
    OpenFind(OpenFind&&) noexcept = default;
    OpenFind& operator=(OpenFind&&) = delete;
    ~OpenFind() { close(); }

    void close() noexcept {
        cursor.reset();
        handle.reset();
        lease.reset();
    }
};

struct DocumentCursor::State {
    std::shared_ptr<const DatabaseState> db;
    std::string collection;
    zav::bson::Document filter;
    FindOptions options;
    std::shared_ptr<CursorSlots> slots;
    std::uint64_t answer = detail::answer_number();  // its batches' place among the others
    std::string owner;                               // whose turns its batches take

    // Touched on the database's threads only, but for `slot` and `ended`, which the caller's
    // side reads and sets between two calls; while parked, `slot` and `open` are the slots'
    // (under their parked_mutex), which may take them back.
    bool slot = false;
    bool ended = false;
    bool parked = false;
    std::chrono::steady_clock::time_point parked_at;
    std::chrono::steady_clock::time_point slot_since;                    // when it took the slot it holds
    DocumentCursor::For last_for = DocumentCursor::For::waiting_client;  // whom its last batch was for
    std::int64_t handed = 0;  // documents handed to the reader: where a reopened find goes on
    OpenFind open;

    // On the database's threads.
    void close() noexcept {
        open.close();
        if (slot) {
            slot = false;
            slots->give_back(owner);
        }
    }
    ~State() { close(); }
};

namespace {

using Clock = std::chrono::steady_clock;

// How often one who waits for a slot looks for a parked one to take back.
constexpr auto take_back_every = std::chrono::milliseconds(100);

// After a batch that left documents to come: the cursor keeps its slot, parked.
void park(const std::shared_ptr<DocumentCursor::State>& s) {
    std::lock_guard lock(s->slots->parked_mutex);
    s->parked = true;
    s->parked_at = Clock::now();
    s->slots->parked.push_back(s);
}

// Before the next batch: a cursor still parked keeps its slot and its find; one whose slot was
// taken back has neither, and takes a slot again and reopens its find where it stood.
void unpark(DocumentCursor::State& s) {
    std::lock_guard lock(s.slots->parked_mutex);
    if (!s.parked) return;
    s.parked = false;
    std::erase_if(s.slots->parked, [&](const auto& p) { return p.expired() || p.lock().get() == &s; });
}

// Closes the find of a cursor between two batches on the database's threads, and then gives
// its slot back, in turn; its next batch takes a slot again and reopens the find where it
// stood. The flag it returns is set once the slot is back.
std::shared_ptr<std::atomic<bool>> give_way(DocumentCursor::State& s) {
    s.slot = false;
    auto back = std::make_shared<std::atomic<bool>>(false);
    auto open = std::make_shared<OpenFind>(std::move(s.open));
    detail::queue_blocking({}, detail::BlockingJob(
                                   [open = std::move(open), slots = s.slots, owner = s.owner, back]() mutable {
                                       open.reset();
                                       slots->give_back(owner);
                                       *back = true;
                                   }));
    return back;
}

// Takes back the slot of a parked cursor for `waiter`, whose batch is for `whom`: of the owner
// holding the most slots, more than `waiter` holds, the cursor parked longest. Its find is
// closed on the database's threads, and the slot then given back, to the waiting owner holding
// the fewest. The flag it returns is set once the slot is back; none when no cursor may be
// taken back.
std::shared_ptr<std::atomic<bool>> take_back_for(CursorSlots& slots, const std::string& waiter,
                                                 DocumentCursor::For whom) {
    std::lock_guard lock(slots.parked_mutex);
    const auto now = Clock::now();
    const auto mine = slots.held(waiter);
    std::shared_ptr<DocumentCursor::State> chosen;
    std::size_t chosen_held = 0;
    std::erase_if(slots.parked, [](const auto& p) { return p.expired(); });
    for (const auto& p : slots.parked) {
        auto s = p.lock();
        if (!s) continue;
        const bool read_ahead = s->last_for == DocumentCursor::For::read_ahead;
        // One read ahead of its client gives way at once to one whose client waits: heads before
        // spools, as at the database's threads.
        if (now - s->parked_at < slots.parked_grace && !(read_ahead && whom == DocumentCursor::For::waiting_client)) {
            continue;
        }
        const auto held = slots.held(s->owner);
        if (held <= mine) continue;
        if (!chosen || held > chosen_held || (held == chosen_held && s->parked_at < chosen->parked_at)) {
            chosen = std::move(s);
            chosen_held = held;
        }
    }
    if (!chosen) return nullptr;
    std::erase_if(slots.parked, [&](const auto& p) { return p.lock() == chosen; });
    chosen->parked = false;
    return give_way(*chosen);
}

// Waits for a slot, in its owner's turn, as a database call waits for its answer: until the
// operation deadline from `asked`, or on while the database answers others (the slots' holders
// are then reading, and give theirs back as they end); then the deadline error. Meanwhile it
// takes back, one at a time, the slots of cursors parked for readers that do not read.
awaitable<void> take_slot(const DocumentCursor::State& s, Clock::time_point asked, DocumentCursor::For whom) {
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    std::shared_ptr<std::atomic<bool>> taking_back;
    // Each renewed take keeps the place of the first: the owner waits from its first asking.
    const std::uint64_t arrival = s.slots->arrival();
    for (;;) {
        const auto expiry = detail::deadline_of(*s.db, asked);
        const auto now = Clock::now();
        if (now >= expiry) detail::throw_deadline();
        timer.expires_at(std::min(expiry, now + take_back_every));
        // Both are waited for to their end: a take that completed as the timer fired has
        // its slot, whichever came first.
        auto group = boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(executor, s.slots->take(s.owner, arrival), boost::asio::deferred),
            timer.async_wait(boost::asio::deferred));
        auto [order, take_error, timer_error] =
            co_await group.async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
        if (!take_error) co_return;
        if (!taking_back || *taking_back) taking_back = take_back_for(*s.slots, s.owner, whom);
    }
}

// The find as asked, less what was handed before its slot was taken back; none when that was
// all its limit.
std::optional<zav::bson::Document> find_options_from(const DocumentCursor::State& s) {
    if (s.handed == 0) return detail::find_options(s.options);
    FindOptions options = s.options;
    options.skip = options.skip.value_or(0) + s.handed;
    if (options.limit && *options.limit > 0) {
        if (*options.limit <= s.handed) return std::nullopt;
        *options.limit -= s.handed;
    }
    return detail::find_options(options);
}

// On the database's threads: hands the next documents to `each`; true when more may follow.
bool read_batch(DocumentCursor::State& s, const std::function<bool(const zav::bson::Document&)>& each,
                detail::CallerLink& link) {
    auto& open = s.open;
    if (!open.cursor) {
        const auto options = find_options_from(s);
        if (!options) return false;
        open.lease = std::make_unique<detail::ClientLease>(s.db->pool);
        open.handle = detail::open_collection(open.lease->get(), *s.db, s.collection);
        open.cursor.reset(mongoc_collection_find_with_opts(open.handle.get(), s.filter.get(), options->get(), nullptr));
    }
    const bson_t* doc;
    while (mongoc_cursor_next(open.cursor.get(), &doc)) {
        const zav::bson::Document document(bson_copy(doc));
        bool more = true;
        if (!link.while_waiting([&] { more = each(document); })) break;  // the caller has gone
        ++s.handed;
        if (!more) return true;
    }
    detail::check_cursor(open.cursor.get());
    return false;
}

awaitable<bool> read_next(std::shared_ptr<DocumentCursor::State> s,
                          std::function<bool(const zav::bson::Document&)> each, DocumentCursor::For whom) {
    if (!s || s->ended) co_return false;
    const auto asked = Clock::now();
    unpark(*s);
    if (!s->slot) {
        auto take = take_slot(*s, asked, whom);
        co_await std::move(take);
        s->slot = true;
        s->slot_since = Clock::now();
    }
    // The batch runs under the deadline of every database call, counted from the wait for the
    // slot: when its caller gives up, the callback (which writes into the caller's answer) is
    // not called again and the cursor ends.
    auto task = detail::run_blocking(
        s->db,
        [s, each = std::move(each)](detail::CallerLink& link) -> bool {
            bool more = false;
            try {
                more = read_batch(*s, each, link);
            } catch (...) {
                s->ended = true;
                s->close();
                throw;
            }
            if (!more) {
                s->ended = true;
                s->close();
            }
            return more;
        },
        asked,
        detail::Turn{whom == DocumentCursor::For::waiting_client ? detail::Turn::Kind::waited_for
                                                                 : detail::Turn::Kind::read_ahead,
                     s->answer, s->owner});
    const bool more = co_await std::move(task);
    s->last_for = whom;
    if (!more) co_return false;
    // Its slot held for its grace, it gives way to an owner waiting that holds fewer: the slots
    // go round the owners a quarter of a second at a time while they are short, and four times
    // as long for a cursor whose client waits (heads before spools).
    const auto grace = whom == DocumentCursor::For::read_ahead ? s->slots->parked_grace : 4 * s->slots->parked_grace;
    if (Clock::now() - s->slot_since >= grace && s->slots->owed_by(s->owner)) {
        give_way(*s);
    } else {
        park(s);
    }
    co_return true;
}

}  // namespace

DocumentCursor::DocumentCursor(const Database& db, std::string collection, Doc filter, FindOptions options)
    : state_(std::make_shared<State>()) {
    state_->db = db.state();
    state_->collection = std::move(collection);
    state_->filter = to_bson(filter);
    if (!options.batch_size) options.batch_size = detail::walk_batch_size;
    state_->options = std::move(options);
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
