#include "db/cursor.hpp"

#include "async/channel.hpp"
#include "db/driver.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <optional>

namespace zav::db {

// Slots of the cursors that hold a client: a place taken in the queue is a slot held.
struct CursorSlots {
    explicit CursorSlots(std::size_t count) {
        auto [tx, rx] = async::make_channel<char>(count);
        take = std::move(tx);
        give_back = std::move(rx);
    }
    async::Sender<char> take;  // waits while every slot is held
    async::Receiver<char> give_back;
};

namespace {

// Half of the pool, so that the other half always serves every other call: a pool whose
// clients were all held by cursors waiting for a thread, with every thread waiting for a
// client, would never move again.
std::shared_ptr<CursorSlots> slots_of(const DatabaseState& state) {
    std::call_once(state.cursor_slots_made, [&state] {
        const auto pool_size = mongoc_uri_get_option_as_int32(state.uri, MONGOC_URI_MAXPOOLSIZE, 100);
        state.cursor_slots = std::make_shared<CursorSlots>(static_cast<std::size_t>(std::max(pool_size / 2, 1)));
    });
    return state.cursor_slots;
}

}  // namespace

struct DocumentCursor::State {
    std::shared_ptr<const DatabaseState> db;
    std::string collection;
    zav::bson::Document filter;
    zav::bson::Document options;
    std::shared_ptr<CursorSlots> slots;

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
            slots->give_back.try_recv();
        }
    }
    ~State() { close(); }
};

namespace {

awaitable<bool> read_next(std::shared_ptr<DocumentCursor::State> s,
                          std::function<bool(const zav::bson::Document&)> each) {
    if (!s || s->ended) co_return false;
    if (!s->slot) {
        auto take = s->slots->take.send(0);
        co_await std::move(take);
        s->slot = true;
    }
    auto task = boost::asio::co_spawn(
        detail::blocking_threads().get_executor(),
        [s, each = std::move(each)]() -> awaitable<bool> {
            try {
                if (!s->cursor) {
                    s->lease.emplace(s->db->pool);
                    s->handle = detail::open_collection(s->lease->get(), *s->db, s->collection);
                    s->cursor.reset(
                        mongoc_collection_find_with_opts(s->handle.get(), s->filter.get(), s->options.get(), nullptr));
                }
                const bson_t* doc;
                while (mongoc_cursor_next(s->cursor.get(), &doc)) {
                    if (!each(zav::bson::Document(bson_copy(doc)))) co_return true;
                }
                detail::check_cursor(s->cursor.get());
            } catch (...) {
                s->ended = true;
                s->close();
                throw;
            }
            s->ended = true;
            s->close();
            co_return false;
        },
        boost::asio::use_awaitable);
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
    state_->slots = slots_of(*state_->db);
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
    if (state_) boost::asio::post(detail::blocking_threads(), [s = std::move(state_)]() mutable { s.reset(); });
}

awaitable<bool> DocumentCursor::next(std::function<bool(const zav::bson::Document&)> each) {
    return read_next(state_, std::move(each));
}

}  // namespace zav::db
