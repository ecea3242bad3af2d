#pragma once
// Internals of the database layer shared by db/*.cpp: the state behind a Database, RAII
// holders of libmongoc objects, and the helper that runs blocking driver calls on the
// database's own threads. Not to be included outside zav_server/src/db.

#include "db/database.hpp"

#include <mongoc/mongoc.h>

// bson_t and bson_value_t carry an alignment attribute that template arguments drop;
// nothing here depends on it.
#pragma GCC diagnostic ignored "-Wignored-attributes"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace zav::db {

struct CursorSlots;

struct DatabaseState {
    mongoc_uri_t* uri = nullptr;
    mongoc_client_pool_t* pool = nullptr;
    std::string name;
    ~DatabaseState();

    // The bound of the cursors that keep a client between batches (db/cursor.cpp), made on
    // first use.
    mutable std::once_flag cursor_slots_made;
    mutable std::shared_ptr<CursorSlots> cursor_slots;
};

namespace detail {

// The threads on which every blocking driver call runs (shared by all Database handles).
boost::asio::thread_pool& blocking_threads();

[[noreturn]] void throw_error(const bson_error_t& error);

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

// Throws DbError when `cursor` ended with an error.
void check_cursor(mongoc_cursor_t* cursor);

// The options document of a find.
zav::bson::Document find_options(const FindOptions& options);

// The batch size of a cursor walked document by document when its caller names none. At
// most 500 documents keeps a batch bounded whatever the server's own rule (MongoDB caps a
// batch at 16 MiB; the test server sends a whole result in one reply, and refuses one past
// its 48 MB message size).
inline constexpr std::int32_t walk_batch_size = 500;

// Runs `work(client)` on the blocking threads and resumes the caller on its own executor
// with the result (or the exception). Not a coroutine itself; the task starts when awaited.
// (With GCC 12, build such tasks in a statement of their own and then co_await them:
// temporaries inside a co_await expression are not always destroyed correctly.)
template <typename Work>
auto run_blocking(std::shared_ptr<const DatabaseState> state, Work work)
    -> boost::asio::awaitable<decltype(work(static_cast<mongoc_client_t*>(nullptr)))> {
    using Result = decltype(work(static_cast<mongoc_client_t*>(nullptr)));
    return boost::asio::co_spawn(
        blocking_threads().get_executor(),
        [state = std::move(state), work = std::move(work)]() mutable -> boost::asio::awaitable<Result> {
            ClientLease lease(state->pool);
            co_return work(lease.get());
        },
        boost::asio::use_awaitable);
}

}  // namespace detail
}  // namespace zav::db
