#pragma once
// The one access object of the MongoDB database.
//
// `Database` is a cheap, shared handle: copies share one libmongoc client pool and one
// pool of threads of their own on which every blocking driver call runs. Operations are
// coroutines to be awaited from the Asio I/O threads; they never block those threads.
// Failures are thrown as DbError (the driver's message, code and domain), except where an
// operation says otherwise.

#include "db/requester.hpp"
#include "db/value.hpp"
#include "error/error.hpp"
#include "records/bson.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct _mongoc_client_t;

namespace zav::config {
struct MongoConfig;
}

namespace zav::db {

template <typename T>
using awaitable = boost::asio::awaitable<T>;

// The time limits of the database layer, all of them here.
namespace limits {
// The client's own: a connection is set up, and a server found for an operation, within
// these (the configured URI's values of both are replaced).
inline constexpr std::chrono::milliseconds connect_timeout{5000};
inline constexpr std::chrono::milliseconds server_selection_timeout{5000};
// How long the caller of an operation waits, counted from the moment it asked: the wait for
// one of the database threads is part of it. When it passes, the caller gets the DbError of
// `DbError::is_deadline` (an HTTP route answers its 500 form) and the result of the driver
// call, should it still come, is dropped. It is the server-selection time-out plus room for
// the operation itself, so that a stopped database is reported with the driver's own error
// where a thread was free to try. The caller waits on past it only while the database goes
// on answering other operations: a busy database is slow, not gone, and the work queued on
// it (the readings of ten thousand polls at once) is done rather than lost.
inline constexpr std::chrono::milliseconds operation_deadline{10000};
// A driver call that waits this long for a reply gives up (a frozen server, a lost network),
// so that its thread comes back to the work queued behind it. Longer than the deadline: one
// reply may take long on a healthy server, and the work of Database::with_client (the
// archive-status rebuild, whose aggregation answers only when every group is computed) is
// waited for once started, bounded by this for each reply. A URI that sets its own
// socketTimeoutMS keeps it.
inline constexpr std::chrono::milliseconds socket_timeout{30000};
}  // namespace limits

// An error of the database driver or server, with the driver's message.
class DbError : public zav::Error {
public:
    DbError(std::string message, std::uint32_t domain, std::uint32_t code, bool passing = false)
        : zav::Error(std::move(message)), domain_(domain), code_(code), passing_(passing) {}
    std::uint32_t domain() const noexcept { return domain_; }
    std::uint32_t code() const noexcept { return code_; }
    // The server refused a write for a duplicate key on a unique index (code 11000).
    bool is_duplicate_key() const noexcept { return code_ == 11000; }
    // The operation's deadline passed before the database answered (limits::operation_deadline).
    bool is_deadline() const noexcept { return domain_ == deadline_domain; }
    // The server answered with this error (a refusal, or an answer that is passing);
    // otherwise the driver refused the operation before sending it (refused_before_sending)
    // or the way to the server failed (no server selectable, a broken or silent connection,
    // the deadline), which may heal.
    bool answered_by_server() const noexcept { return answered_domain(domain_); }
    // Whether an error of the driver's `domain` is the server's answer.
    static bool answered_domain(std::uint32_t domain) noexcept;
    // The driver refused what it was given before sending anything: a document larger than
    // the server takes or one it cannot encode (the BSON domain), an invalid argument or a
    // document it will not insert (the command domain), an invalid name (the namespace
    // domain), a message larger than the server takes. Every try would be refused alike.
    bool refused_before_sending() const noexcept;
    // The server's answer says that it is passing through a change and the same request may
    // succeed later: a failover or an election (no longer primary, interrupted by a change of
    // state), a shutdown or restart, a way to another server lost, a write concern not met
    // in time. Read from the reply as the drivers' rules of retryable writes read it: the
    // label "RetryableWriteError", or one of passing_codes as the command's error or its
    // write concern error. A write so answered may have been applied all the same.
    bool passing() const noexcept { return passing_; }

    // HostUnreachable, HostNotFound, NetworkTimeout, ShutdownInProgress, PrimarySteppedDown,
    // ExceededTimeLimit, SocketException, NotWritablePrimary, InterruptedAtShutdown,
    // InterruptedDueToReplStateChange, NotPrimaryNoSecondaryOk, NotPrimaryOrSecondary, and
    // WriteConcernFailed (a write concern's time-out).
    static constexpr std::uint32_t passing_codes[] = {6,     7,     89,    91,    189,   262, 9001,
                                                      10107, 11600, 11602, 13435, 13436, 64};

    // The domain of the deadline error: none of the driver's domains.
    static constexpr std::uint32_t deadline_domain = 0x7a61;

private:
    std::uint32_t domain_;
    std::uint32_t code_;
    bool passing_;
};

// The error a caller gets when its wait passes the deadline (DbError::is_deadline).
DbError deadline_error();

// Initialises the database driver once; later calls do nothing. Connecting does it too;
// a program calls it first, before it starts other threads (as the server's main does).
void init_driver();

// The URI with the password of its user information replaced by "****"
// ("mongodb://app:****@host/"): the form in which a URI appears in messages and logs.
std::string redact_uri(std::string_view uri);

// The descriptors that a database client pool on `uri` may grow to hold: its connections
// (maxPoolSize, 100 when the URI sets none: each client of the pool talks to the primary
// alone, the reads and writes here asking no other member) and the driver's monitoring of
// each host, two a host of the seed list (its monitor and, with servers from 4.4 on, the
// round-trip monitor beside it); a seed list that a DNS name gives (mongodb+srv) counts as
// one host. Members found beyond the seed list bring their monitors out of the descriptors'
// reserve. A URI that does not parse counts as one host and the default pool.
std::size_t pool_descriptors(std::string_view uri);

struct FindOptions {
    std::optional<Doc> sort;
    std::optional<Doc> projection;
    std::optional<std::int64_t> skip;
    std::optional<std::int64_t> limit;
    std::optional<std::int32_t> batch_size;
};

struct UpdateResult {
    std::int64_t matched = 0;
    std::int64_t modified = 0;
    // The "_id" the server gave a document that the upsert inserted; empty otherwise.
    std::optional<zav::bson::Document> upserted_id;  // {"_id": <value>}
};

struct IndexSpec {
    Doc keys;          // directions as 32-bit integers, in order
    std::string name;  // given explicitly, so that a restart finds the same index
    bool unique = false;
};

class Database;
struct EventLogQueue;  // db/event_log_queue.cpp
namespace detail {
struct Target;  // db/driver.hpp
}

// Documents shared by a caller and the writes that send them.
using SharedDocuments = std::shared_ptr<const std::vector<zav::bson::Document>>;

// One collection of the database, by name. Every call opens the driver's handle anew.
class Collection {
public:
    Collection(const Database& database, std::string name);
    const std::string& name() const noexcept { return name_; }

    awaitable<std::vector<zav::bson::Document>> find(Doc filter, FindOptions options = {}) const;
    awaitable<std::optional<zav::bson::Document>> find_one(Doc filter, FindOptions options = {}) const;
    awaitable<std::int64_t> count(Doc filter) const;
    // Walks the cursor on the database's threads, one document at a time, handing each to
    // `each`, which runs on those threads too and must not block on the caller's threads.
    // Each document received counts as an answer of the database for the deadline; once the
    // caller has given up, `each` is not called again and the walk ends.
    // The sort, limit and skip of `options` are sent as given. A failure of the cursor after
    // some documents were handed on is still thrown.
    awaitable<void> for_each(Doc filter, std::function<void(const zav::bson::Document&)> each,
                             FindOptions options = {}) const;
    // One find-and-modify with `update`; with `upsert` a missing document is created. Gives
    // the document as it stands after the change, or none when the server returned none.
    awaitable<std::optional<zav::bson::Document>> find_one_and_update(zav::bson::Document filter,
                                                                      zav::bson::Document update, bool upsert) const;

    awaitable<void> insert_one(zav::bson::Document document) const;
    // Ordered: stops at the first refused document; returns the number inserted.
    awaitable<std::int64_t> insert_many(std::vector<zav::bson::Document> documents) const;
    // The same over documents held by the caller too (a write tried again sends them again
    // without a copy of each try); they must not change while a try may still read them.
    awaitable<std::int64_t> insert_many(SharedDocuments documents) const;
    // An insert-many that may be sent again after a try the database did not answer, which
    // may have stored any part of it. Each document carries its "_id" (with_own_id), the same
    // in every try. Unordered: every document is tried; one refused while the collection holds
    // a document with its "_id" is one an earlier try stored, and counts as inserted. Returns
    // the number of documents given, all of them stored; otherwise throws the first refusal
    // of a document the collection does not hold (after the others were inserted).
    awaitable<std::int64_t> insert_many_repeatable(std::vector<zav::bson::Document> documents) const;
    awaitable<std::int64_t> insert_many_repeatable(SharedDocuments documents) const;
    awaitable<UpdateResult> replace_one(Doc filter, zav::bson::Document replacement, bool upsert = false) const;
    awaitable<UpdateResult> update_one(Doc filter, Doc update, bool upsert = false) const;
    awaitable<UpdateResult> update_many(Doc filter, Doc update) const;
    awaitable<std::int64_t> delete_one(Doc filter) const;
    awaitable<std::int64_t> delete_many(Doc filter) const;

    awaitable<std::vector<zav::bson::Document>> aggregate(Array pipeline) const;
    awaitable<void> create_index(IndexSpec index) const;
    // The stored index descriptions ("listIndexes"), "_id_" included.
    awaitable<std::vector<zav::bson::Document>> list_indexes() const;

private:
    // Where its operations go; `reads`: the operation only reads (Requester::gone).
    detail::Target target(bool reads = false) const;

    std::shared_ptr<const struct DatabaseState> state_;
    std::string name_;
    bool background_ = false;
    bool completing_ = false;
    std::shared_ptr<Requester> requester_;
};

// `document` with an "_id" of its own put first (a new object id), for a write that may be
// sent again (Collection::insert_many_repeatable); a document that has one is returned as it is.
zav::bson::Document with_own_id(const zav::bson::Document& document);

// The reads of cursors (db/cursor.hpp) that hold a client of the pool at once, over every
// handle of one connected database: a read past them waits for a slot as a call waits for its
// answer (under the operation deadline).
struct CursorSettings {
    // 0 takes the pool's clients that the blocking threads never need at once (a call takes one
    // for its length, and there are detail::blocking_thread_count threads), and at least half of
    // the pool: a pool whose clients were all held by cursors waiting for a thread, with every
    // thread waiting for a client, would never move again. 84 of the default pool of 100.
    std::size_t slots = 0;
};

class Database {
public:
    // Connects: parses the URI (the driver's message on failure), sets the connect and
    // server-selection timeouts to 5 seconds, creates the client pool and its cursors' slots
    // (`cursors`) and pings "admin"; a failed ping gives "Не удалось подключиться к MongoDB по
    // адресу {}. Убедитесь, что MongoDB запущена." with the URI (password masked). Logs
    // "Подключено к MongoDB: {name}".
    static awaitable<Database> connect(const zav::config::MongoConfig& config, CursorSettings cursors = {});

    const std::string& name() const noexcept;
    Collection collection(std::string name) const { return Collection(*this, std::move(name)); }
    Collection users_collection() const { return collection("users"); }
    Collection devices_collection() const { return collection("devices"); }

    // Runs a command on this database (or on `database_name` when given); returns the reply.
    awaitable<zav::bson::Document> command(Doc command, std::optional<std::string> database_name = {}) const;

    // Runs `work` with a client of the pool on the database's own threads. For operations
    // that need the driver itself (db/*.cpp); the client must not outlive the call. `work` may
    // hold references to the caller: once it has started, the caller waits for its end, which
    // the driver's time-outs bound for each of its calls (limits); until then the deadline
    // holds, and work whose caller gave up is never started.
    awaitable<void> with_client(std::function<void(struct _mongoc_client_t*)> work) const;

    std::shared_ptr<const DatabaseState> state() const noexcept { return state_; }

    // The same database, its operations (and those of its collections) queued in the
    // background line of the database's threads: behind every operator's, within a share of
    // the threads that they always have (db/driver.hpp). For the meters' polls and the rules'
    // runs, whose thousands of lookups at once would otherwise keep an operator's request
    // waiting. Cursors keep their own turns.
    Database in_background() const {
        Database db = *this;
        db.background_ = true;
        return db;
    }

    // The same database, its operations (and those of its collections) waited for to their end
    // once a database thread has begun them, as with_client's work is: the deadline still holds
    // for a call that no thread has taken. For a change whose audit entry is stored after it,
    // so that a write that lands is never one whose outcome went unseen.
    Database completing() const {
        Database db = *this;
        db.completing_ = true;
        return db;
    }

    // The same database, its single operations (and those of its collections) a request's:
    // queued in the turn of the requester's owner, and dropped unbegun once its client has gone
    // (Requester::gone). Cursors keep their own turns (DocumentCursor::take_turns_as).
    Database for_requester(std::shared_ptr<Requester> requester) const {
        Database db = *this;
        db.requester_ = std::move(requester);
        return db;
    }

    // When a caller that asked at `asked` gives up waiting (the rule of limits::operation_deadline:
    // later while the database goes on answering other operations).
    std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point asked) const;

    // The same database carrying the event log's write queue (db/event_log_queue.hpp), through
    // which write_event_log and journal_event_log write with this handle and its copies: the
    // process's, which start-up makes (server::ProcessBounds) and gives the handlers' handle.
    Database with_event_log(std::shared_ptr<EventLogQueue> queue) const {
        Database db = *this;
        db.event_log_ = std::move(queue);
        return db;
    }
    // None on a handle that was given none.
    const std::shared_ptr<EventLogQueue>& event_log() const noexcept { return event_log_; }

private:
    explicit Database(std::shared_ptr<const DatabaseState> state) : state_(std::move(state)) {}
    std::shared_ptr<const DatabaseState> state_;
    bool background_ = false;
    bool completing_ = false;
    std::shared_ptr<Requester> requester_;
    std::shared_ptr<EventLogQueue> event_log_;
    friend class Collection;
};

}  // namespace zav::db
