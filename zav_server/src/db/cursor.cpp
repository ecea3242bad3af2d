// How a cursor reads (db/cursor.hpp). Each call asks for the next page after the sort keys of
// the last document handed over (keyset pagination): the door's filter and, by "$and", the
// documents past that one in the find's sort, with "_id" after the sort's keys to break ties
// ("$gt" past a key sorted ascending, "$lt" descending: db/cursor_page.cpp), sorted so and
// limited to one batch. Where the sort's keys are keys of a unique index (db/prepare.hpp), the
// rest of that index's keys the filter leaves open break the ties in place of "_id" (a
// device's readings by time, then kind): the page is then a walk of that index from the last
// document's keys on, where "_id" after them would make the database sort what the filter
// matches past that point for each page. A write that lands before the reader's position while it is slow never
// shifts the rest, as a reopened find with a skip would.
//
// A find without a sort is read in the order of "_id", the one key every stored document has
// that never changes: the collection's natural order is no key to go on from (and on MongoDB
// moves as documents are deleted and inserted); "_id" goes with the order of insertion for the
// object ids the driver gives.
//
// A page's limit is its batch size, so the server closes its cursor once the page is sent; a
// page past 16 MiB is continued (getMore) on the same client within the read, and one the
// reader stops early is killed as the read ends, before its client goes back to the pool. A
// page's size is also bounded in bytes (page_bytes, db/driver.hpp): it asks for as many
// documents as fit by the largest the cursor has received, and is cut, its server cursor killed,
// after the document that reaches them; the next page begins after that one. No
// cursor of the server outlives one read, so no session has to be followed from one read to
// the next, on MongoDB as on the test server: the driver's implicit session of a find ends with
// it. The sort keys of a door hold values of one type in every document (texts, "_id"); a
// document without one sorts as null, first ascending and last descending.
//
// A call may stop within a page (its `each` says so): the rest of the page, already received,
// is kept for the next call, which hands it over before it asks for the next page (one batch
// at most, as the cursor's batch being written counts in a list answer's bound). The next page
// begins after the last document of the page, kept or handed.

#include "db/cursor.hpp"

#include "db/cursor_page.hpp"
#include "db/driver.hpp"
#include "db/prepare.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <optional>

namespace zav::db {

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
    detail::PageOrder order;
    std::optional<Doc> projection;
    std::optional<std::int64_t> skip;
    std::optional<std::int64_t> limit;  // of the documents handed over in all; none: no limit
    std::int64_t batch = detail::walk_batch_size;
    std::size_t page_bytes = detail::page_bytes;  // what one page's documents may weigh, as stored
    std::shared_ptr<CursorSlots> slots;
    std::uint64_t answer = detail::answer_number();  // its batches' place among the others
    std::string owner;                               // whose turns its batches take

    // Set by a read, on the database's threads; the caller reads them between two reads.
    std::atomic<bool> ended = false;
    std::int64_t fetched = 0;                  // documents received from the server
    std::int64_t asked = 0;                    // the documents the last page asked for
    std::size_t largest = 0;                   // the bytes of the largest of them
    std::size_t held = 0;                      // the bytes of `rest`
    std::optional<zav::bson::Document> after;  // the sort keys of the last one
    bool found_all = false;                    // the last page was the find's last
    std::deque<zav::bson::Document> rest;      // of the last page, not yet handed over
};

namespace {

using Clock = std::chrono::steady_clock;

// A slot taken for one read: given back as the read ends (its client back in the pool first),
// or when the read is dropped unstarted.
// The slots a read holds, given back as it ends: its slot, and for a read ahead of its client
// the read-ahead slot it took first.
struct SlotHeld {
    std::shared_ptr<CursorSlots> slots;
    std::string owner;
    bool ahead = false;
    bool slot = false;
    SlotHeld(std::shared_ptr<CursorSlots> slots, std::string owner)
        : slots(std::move(slots)), owner(std::move(owner)) {}
    SlotHeld(const SlotHeld&) = delete;
    SlotHeld& operator=(const SlotHeld&) = delete;
    ~SlotHeld() {
        if (slot) slots->give_back(owner);
        if (ahead) slots->read_ahead.give_back(owner);
    }
};

// Waits for a slot, in its owner's turn, as a database call waits for its answer: until the
// operation deadline from `asked`, or on while the database answers others (the slots' holders
// are then reading, and give theirs back as their reads end); then the deadline error. The
// wait is asked again only when the deadline has moved later.
awaitable<void> take_slot(const DocumentCursor::State& s, async::OwnerSlots& slots, Clock::time_point asked) {
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    // Each renewed take keeps the place of the first: the owner waits from its first asking.
    const std::uint64_t arrival = slots.arrival();
    for (;;) {
        const auto expiry = detail::deadline_of(*s.db, asked);
        if (Clock::now() >= expiry) detail::throw_deadline();
        timer.expires_at(expiry);
        // Both are waited for to their end: a take that completed as the timer fired has
        // its slot, whichever came first.
        auto group =
            boost::asio::experimental::make_parallel_group(boost::asio::co_spawn(executor, slots.take(s.owner, arrival),
                                                                                 boost::asio::deferred),
                                                           timer.async_wait(boost::asio::deferred));
        auto [order, take_error, timer_error] =
            co_await group.async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
        if (!take_error) co_return;
    }
}

// How many times the documents of the page before a page may ask for.
constexpr std::int64_t page_growth = 4;

// The options of the next page; none when the limit has been received. The driver reads a
// page's reply whole, and until documents are received nothing tells what they weigh: 101
// facilities linking 5,000 devices each were a reply of 13 MB, kept in a database thread's
// heap. So the first page asks for one document, and each after it for as many as fit in the
// page's bytes by the largest received so far, and no more than four times the page before:
// heavy documents after a few light ones come in a reply of four of them, not of 101 or 500.
// Heavy ones after many light ones still come in a page sized by the light (as many as MongoDB
// puts in its reply of 16 MiB); only the copies kept are cut at the page's bytes.
std::optional<zav::bson::Document> page_options(const DocumentCursor::State& s, std::int64_t& page) {
    const auto fit =
        static_cast<std::int64_t>(std::max<std::size_t>(1, s.page_bytes / std::max<std::size_t>(1, s.largest)));
    page = std::min({s.batch, fit, std::max<std::int64_t>(1, s.asked * page_growth)});
    if (s.limit) {
        const auto left = *s.limit - s.fetched;
        if (left <= 0) return std::nullopt;
        page = std::min(page, left);
    }
    FindOptions options;
    options.sort = s.order.sort();
    options.projection = s.projection;
    if (!s.after) options.skip = s.skip;
    options.limit = page;
    options.batch_size = static_cast<std::int32_t>(page);
    return detail::find_options(options);
}

// On the database's threads: receives the next page into `s.rest`; false when there is none.
bool fetch_page(DocumentCursor::State& s, mongoc_collection_t* handle) {
    std::int64_t page = 0;
    const auto options = s.found_all ? std::nullopt : page_options(s, page);
    if (!options) return false;
    s.asked = page;
    const auto filter = s.after ? detail::filter_after(s.filter, s.order, *s.after) : s.filter;
    // Read to its end (or killed on the server when a failure ends it) before the client goes back.
    detail::CursorPtr cursor(mongoc_collection_find_with_opts(handle, filter.get(), options->get(), nullptr));
    std::int64_t read = 0;
    std::size_t bytes = 0;
    const bson_t* doc;
    // Cut once its documents reach the page's bytes: the next page goes on after the last one kept.
    while (bytes < s.page_bytes && mongoc_cursor_next(cursor.get(), &doc)) {
        s.rest.emplace_back(bson_copy(doc));
        bytes += doc->len;
        s.largest = std::max<std::size_t>(s.largest, doc->len);
        ++read;
    }
    detail::check_cursor(cursor.get());
    s.fetched += read;
    s.held += bytes;
    if (read > 0) s.after = s.order.keys_of(s.rest.back());
    s.found_all = (read < page && bytes < s.page_bytes) || (s.limit && s.fetched >= *s.limit);
    return read > 0;
}

// On the database's threads, with a client of the pool: hands the next documents to `each`,
// the rest of the last page first, then a page at a time; true when more may follow.
bool read_pages(DocumentCursor::State& s, mongoc_client_t* client,
                const std::function<bool(const zav::bson::Document&)>& each, detail::CallerLink& link) {
    detail::CollectionPtr handle;
    for (;;) {
        if (s.rest.empty()) {
            if (!handle) handle = detail::open_collection(client, *s.db, s.collection);
            if (!fetch_page(s, handle.get())) return false;
        }
        while (!s.rest.empty()) {
            const auto document = std::move(s.rest.front());
            s.rest.pop_front();
            s.held -= document.bytes().size();
            bool more = true;
            if (!link.while_waiting([&] { more = each(document); })) return false;  // the caller has gone
            if (!more) return !s.rest.empty() || !s.found_all;
        }
    }
}

awaitable<bool> read_next(std::shared_ptr<DocumentCursor::State> s,
                          std::function<bool(const zav::bson::Document&)> each, DocumentCursor::For whom) {
    if (!s || s->ended) co_return false;
    const auto asked = Clock::now();
    try {
        // A read ahead of its client takes one of the read-ahead slots first, then a slot.
        auto held = std::make_shared<SlotHeld>(s->slots, s->owner);
        if (whom == DocumentCursor::For::read_ahead) {
            auto take_ahead = take_slot(*s, s->slots->read_ahead, asked);
            co_await std::move(take_ahead);
            held->ahead = true;
        }
        auto take = take_slot(*s, *s->slots, asked);
        co_await std::move(take);
        held->slot = true;
        // The read runs under the deadline of every database call, counted from the wait for the
        // slot: when its caller gives up, the callback (which writes into the caller's answer) is
        // not called again and the cursor ends.
        auto task = detail::run_blocking(
            s->db,
            [s, held = std::move(held), each = std::move(each)](mongoc_client_t* client, detail::CallerLink& link)
                -> bool { return read_pages(*s, client, each, link); },
            asked,
            detail::Turn{whom == DocumentCursor::For::waiting_client ? detail::Turn::Kind::waited_for
                                                                     : detail::Turn::Kind::read_ahead,
                         s->answer, s->owner});
        const bool more = co_await std::move(task);
        if (!more) s->ended = true;
        co_return more;
    } catch (...) {
        s->ended = true;
        throw;
    }
}

}  // namespace

DocumentCursor::DocumentCursor(const Database& db, std::string collection, Doc filter, FindOptions options)
    : state_(std::make_shared<State>()) {
    state_->db = db.state();
    state_->collection = std::move(collection);
    state_->filter = to_bson(filter);
    state_->order = detail::PageOrder(options.sort, filter, unique_keys_of(state_->collection));
    state_->projection = detail::keeping_keys(std::move(options.projection), state_->order);
    state_->skip = options.skip;
    // A negative limit is the server's "one batch of at most that many": at most as many here.
    if (options.limit && *options.limit != 0) state_->limit = *options.limit < 0 ? -*options.limit : *options.limit;
    if (options.batch_size && *options.batch_size > 0) state_->batch = *options.batch_size;
    state_->slots = state_->db->cursor_slots;
}

DocumentCursor::DocumentCursor(DocumentCursor&&) noexcept = default;
DocumentCursor& DocumentCursor::operator=(DocumentCursor&& other) noexcept = default;
DocumentCursor::~DocumentCursor() = default;

void DocumentCursor::take_turns_as(std::string owner) { state_->owner = std::move(owner); }

std::size_t DocumentCursor::held_bytes() const { return state_->held; }

awaitable<bool> DocumentCursor::next(std::function<bool(const zav::bson::Document&)> each, For whom) {
    return read_next(state_, std::move(each), whom);
}

}  // namespace zav::db
