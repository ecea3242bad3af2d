#include "db/driver.hpp"
#include "db/driver_log.hpp"

#include "config/config.hpp"
#include "log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <iterator>
#include <mutex>

#include <sys/mman.h>
#include <unistd.h>

namespace zav::db {

namespace {

auto& log = zav::log::target("zav_server::db");

std::int32_t milliseconds(std::chrono::milliseconds t) { return static_cast<std::int32_t>(t.count()); }

}  // namespace

void init_driver() {
    static std::once_flag once;
    std::call_once(once, [] {
        mongoc_init();
        // The driver keeps its performance counters in a shared-memory object named after
        // the process ("/mongoc-<pid>", made as the library loads, before main: setting
        // MONGOC_DISABLE_SHM in the process comes too late) that only mongoc_cleanup
        // removes, and the server never runs that: it ends by a signal. Nothing reads the
        // counters, so the name goes at once: the driver keeps its mapping, and nothing of
        // it outlives the process, however that ends.
        ::shm_unlink(fmt::format("/mongoc-{}", ::getpid()).c_str());
        route_driver_log();
    });
}

DatabaseState::~DatabaseState() {
    if (pool) mongoc_client_pool_destroy(pool);
    if (uri) mongoc_uri_destroy(uri);
}

namespace detail {

namespace {

bool passing_code(std::int64_t code) {
    return std::find(std::begin(DbError::passing_codes), std::end(DbError::passing_codes), code) !=
           std::end(DbError::passing_codes);
}

// The "code" of the document `it` points at is one of the passing codes.
bool holds_passing_code(const bson_iter_t& it) {
    bson_iter_t field;
    return BSON_ITER_HOLDS_DOCUMENT(&it) && bson_iter_recurse(&it, &field) && bson_iter_find(&field, "code") &&
           BSON_ITER_HOLDS_NUMBER(&field) && passing_code(bson_iter_as_int64(&field));
}

// The reply says that the server is passing through a change: its labels, its own code, the
// code of its write concern error (a command's reply) or of one of them (the driver's summary
// of a write's replies).
bool passing_reply(const bson_t* reply) {
    if (reply == nullptr) return false;
    if (mongoc_error_has_label(reply, "RetryableWriteError")) return true;
    bson_iter_t it, entry;
    if (bson_iter_init_find(&it, reply, "code") && BSON_ITER_HOLDS_NUMBER(&it) && passing_code(bson_iter_as_int64(&it)))
        return true;
    if (bson_iter_init_find(&it, reply, "writeConcernError") && holds_passing_code(it)) return true;
    if (bson_iter_init_find(&it, reply, "writeConcernErrors") && bson_iter_recurse(&it, &entry)) {
        while (bson_iter_next(&entry)) {
            if (holds_passing_code(entry)) return true;
        }
    }
    return false;
}

}  // namespace

void throw_error(const bson_error_t& error, const bson_t* reply) {
    throw DbError(error.message, error.domain, error.code,
                  DbError::answered_domain(error.domain) && (passing_code(error.code) || passing_reply(reply)));
}

void note_answer(const DatabaseState& state) noexcept {
    state.last_answer.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void throw_deadline() {
    throw DbError(fmt::format("MongoDB не ответила за {} с", limits::operation_deadline.count() / 1000),
                  DbError::deadline_domain, 0);
}

}  // namespace detail

bool DbError::answered_domain(std::uint32_t domain) noexcept {
    switch (domain) {
        case MONGOC_ERROR_SERVER:
        case MONGOC_ERROR_WRITE_CONCERN:
        case MONGOC_ERROR_QUERY: return true;
        default: return false;
    }
}

bool DbError::refused_before_sending() const noexcept {
    switch (domain_) {
        case MONGOC_ERROR_BSON:
        case MONGOC_ERROR_COMMAND:
        case MONGOC_ERROR_NAMESPACE: return true;
        case MONGOC_ERROR_CLIENT: return code_ == MONGOC_ERROR_CLIENT_TOO_BIG;
        default: return false;
    }
}

namespace detail {

CollectionPtr open_collection(mongoc_client_t* client, const DatabaseState& state, const std::string& name) {
    return CollectionPtr(mongoc_client_get_collection(client, state.name.c_str(), name.c_str()));
}

void check_cursor(mongoc_cursor_t* cursor) {
    bson_error_t error;
    const bson_t* reply = nullptr;
    if (mongoc_cursor_error_document(cursor, &error, &reply)) throw_error(error, reply);
}

zav::bson::Document find_options(const FindOptions& options) {
    Doc opts;
    if (options.sort) opts.push_back({"sort", *options.sort});
    if (options.projection) opts.push_back({"projection", *options.projection});
    if (options.skip) opts.push_back({"skip", *options.skip});
    if (options.limit) opts.push_back({"limit", *options.limit});
    if (options.batch_size) opts.push_back({"batchSize", *options.batch_size});
    return to_bson(opts);
}

}  // namespace detail

using detail::CursorPtr;
using detail::find_options;
using detail::Reply;
using detail::run_blocking;
using detail::throw_error;

std::string redact_uri(std::string_view uri) {
    const auto scheme = uri.find("://");
    if (scheme == std::string_view::npos) return std::string(uri);
    const auto authority_start = scheme + 3;
    auto authority_end = uri.find_first_of("/?#", authority_start);
    if (authority_end == std::string_view::npos) authority_end = uri.size();
    const auto at = uri.rfind('@', authority_end);
    if (at == std::string_view::npos || at < authority_start) return std::string(uri);
    const auto colon = uri.find(':', authority_start);
    if (colon == std::string_view::npos || colon > at) return std::string(uri);
    std::string result(uri.substr(0, colon + 1));
    result += "****";
    result += uri.substr(at);
    return result;
}

std::int32_t detail::max_pool_size(const mongoc_uri_t* uri) {
    return std::max(mongoc_uri_get_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, 100), 1);
}

std::size_t pool_descriptors(std::string_view uri) {
    std::int32_t pool = 100;
    std::size_t hosts = 1;
    if (auto* parsed = mongoc_uri_new_with_error(std::string(uri).c_str(), nullptr)) {
        pool = detail::max_pool_size(parsed);
        std::size_t seeds = 0;
        for (const auto* host = mongoc_uri_get_hosts(parsed); host != nullptr; host = host->next) ++seeds;
        hosts = std::max<std::size_t>(seeds, 1);
        mongoc_uri_destroy(parsed);
    }
    return static_cast<std::size_t>(pool) + 2 * hosts;
}

// ---- Database ---------------------------------------------------------------------------

awaitable<Database> Database::connect(const zav::config::MongoConfig& config) {
    init_driver();
    std::shared_ptr<DatabaseState> state = std::make_shared<DatabaseState>();
    state->name = config.database;

    bson_error_t error;
    state->uri = mongoc_uri_new_with_error(config.uri.c_str(), &error);
    if (!state->uri) throw_error(error);
    // The configured URI's own values of these two are replaced; its socket time-out is kept.
    mongoc_uri_set_option_as_int32(state->uri, MONGOC_URI_CONNECTTIMEOUTMS, milliseconds(limits::connect_timeout));
    mongoc_uri_set_option_as_int32(state->uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS,
                                   milliseconds(limits::server_selection_timeout));
    if (!mongoc_uri_has_option(state->uri, MONGOC_URI_SOCKETTIMEOUTMS)) {
        mongoc_uri_set_option_as_int32(state->uri, MONGOC_URI_SOCKETTIMEOUTMS, milliseconds(limits::socket_timeout));
    }

    // A seed list that cannot be resolved ("mongodb+srv") fails here with the driver's text.
    state->pool = mongoc_client_pool_new_with_error(state->uri, &error);
    if (!state->pool) throw_error(error);
    mongoc_client_pool_set_error_api(state->pool, MONGOC_ERROR_API_VERSION_2);

    // (GCC 12 mishandles converted temporaries inside a co_await expression: the task is
    // built in a statement of its own.)
    std::shared_ptr<const DatabaseState> shared = std::move(state);
    auto ping_task = run_blocking(shared, [](mongoc_client_t* client) {
        bson_t* ping = BCON_NEW("ping", BCON_INT32(1));
        Reply reply;
        bson_error_t ping_error;
        const bool ok = mongoc_client_command_simple(client, "admin", ping, nullptr, &reply.doc, &ping_error);
        bson_destroy(ping);
        return ok;
    });
    const bool answered = co_await std::move(ping_task);
    if (!answered) {
        throw zav::Error(fmt::format("Не удалось подключиться к MongoDB по адресу {}. Убедитесь, что MongoDB запущена.",
                                     redact_uri(config.uri)));
    }
    log.info("Подключено к MongoDB: {}", shared->name);
    Database db(std::move(shared));
    co_return db;
}

const std::string& Database::name() const noexcept { return state_->name; }

namespace {

awaitable<zav::bson::Document> run_command(std::shared_ptr<const DatabaseState> state, zav::bson::Document body,
                                           std::string target) {
    auto task = run_blocking(state, [body = std::move(body), target = std::move(target)](mongoc_client_t* client) {
        Reply reply;
        bson_error_t error;
        if (!mongoc_client_command_with_opts(client, target.c_str(), body.get(), nullptr, nullptr, &reply.doc,
                                             &error)) {
            throw_error(error, &reply.doc);
        }
        return zav::bson::Document(bson_copy(&reply.doc));
    });
    co_return co_await std::move(task);
}

awaitable<void> run_with_client(std::shared_ptr<const DatabaseState> state,
                                std::function<void(mongoc_client_t*)> work) {
    // The work may hold references to its caller (Database::with_client).
    auto task = detail::run_blocking_attached(std::move(state),
                                              [work = std::move(work)](mongoc_client_t* client) { work(client); });
    co_await std::move(task);
}

}  // namespace

awaitable<zav::bson::Document> Database::command(Doc command, std::optional<std::string> database_name) const {
    return run_command(state_, to_bson(command), database_name.value_or(state_->name));
}

awaitable<void> Database::with_client(std::function<void(mongoc_client_t*)> work) const {
    return run_with_client(state_, std::move(work));
}

// ---- Collection -------------------------------------------------------------------------
//
// The members hand copies of the state and the name to the coroutines below, so that a
// task may outlive the Collection object it came from (tasks start only when awaited).

Collection::Collection(const Database& database, std::string name) : state_(database.state_), name_(std::move(name)) {}

namespace {

using State = std::shared_ptr<const DatabaseState>;

std::int64_t reply_count(const bson_t* reply, const char* key) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, reply, key) && BSON_ITER_HOLDS_NUMBER(&it)) return bson_iter_as_int64(&it);
    return 0;
}

UpdateResult update_result(const bson_t* reply) {
    UpdateResult result;
    result.matched = reply_count(reply, "matchedCount");
    result.modified = reply_count(reply, "modifiedCount");
    bson_iter_t it;
    if (bson_iter_init_find(&it, reply, "upsertedId")) {
        zav::bson::Document id;
        bson_append_iter(id.get(), "_id", 3, &it);
        result.upserted_id = std::move(id);
    }
    return result;
}

std::vector<zav::bson::Document> drain(mongoc_cursor_t* cursor) {
    std::vector<zav::bson::Document> result;
    const bson_t* doc;
    while (mongoc_cursor_next(cursor, &doc)) result.emplace_back(bson_copy(doc));
    detail::check_cursor(cursor);
    return result;
}

awaitable<std::vector<zav::bson::Document>> do_find(State state, std::string name, zav::bson::Document query,
                                                    zav::bson::Document opts) {
    auto task = run_blocking(state, [state, name = std::move(name), query = std::move(query),
                                     opts = std::move(opts)](mongoc_client_t* client) {
        auto collection = detail::open_collection(client, *state, name);
        CursorPtr cursor(mongoc_collection_find_with_opts(collection.get(), query.get(), opts.get(), nullptr));
        return drain(cursor.get());
    });
    co_return co_await std::move(task);
}

awaitable<std::optional<zav::bson::Document>> do_find_one(State state, std::string name, zav::bson::Document query,
                                                          zav::bson::Document opts) {
    auto task = do_find(std::move(state), std::move(name), std::move(query), std::move(opts));
    auto found = co_await std::move(task);
    if (found.empty()) co_return std::nullopt;
    co_return std::move(found.front());
}

awaitable<std::int64_t> do_count(State state, std::string name, zav::bson::Document query) {
    auto task = run_blocking(state, [state, name = std::move(name), query = std::move(query)](mongoc_client_t* client) {
        auto collection = detail::open_collection(client, *state, name);
        Reply reply;
        bson_error_t error;
        const std::int64_t n =
            mongoc_collection_count_documents(collection.get(), query.get(), nullptr, nullptr, &reply.doc, &error);
        if (n < 0) throw_error(error, &reply.doc);
        return n;
    });
    co_return co_await std::move(task);
}

awaitable<void> do_for_each(State state, std::string name, zav::bson::Document query, zav::bson::Document opts,
                            std::function<void(const zav::bson::Document&)> each) {
    auto task = run_blocking(state, [state, name = std::move(name), query = std::move(query), opts = std::move(opts),
                                     each = std::move(each)](mongoc_client_t* client, detail::CallerLink& caller) {
        auto collection = detail::open_collection(client, *state, name);
        CursorPtr cursor(mongoc_collection_find_with_opts(collection.get(), query.get(), opts.get(), nullptr));
        const bson_t* doc;
        while (mongoc_cursor_next(cursor.get(), &doc)) {
            detail::note_answer(*state);
            // `each` writes into its caller's frame: never once the caller has given up.
            zav::bson::Document copy(bson_copy(doc));
            if (!caller.while_waiting([&] { each(copy); })) return;
        }
        detail::check_cursor(cursor.get());
    });
    co_await std::move(task);
}

awaitable<std::optional<zav::bson::Document>> do_find_one_and_update(State state, std::string name,
                                                                     zav::bson::Document query,
                                                                     zav::bson::Document update, bool upsert) {
    auto task =
        run_blocking(state,
                     [state, name = std::move(name), query = std::move(query), update = std::move(update),
                      upsert](mongoc_client_t* client) -> std::optional<zav::bson::Document> {
                         auto collection = detail::open_collection(client, *state, name);
                         std::unique_ptr<mongoc_find_and_modify_opts_t, decltype(&mongoc_find_and_modify_opts_destroy)>
                             opts(mongoc_find_and_modify_opts_new(), &mongoc_find_and_modify_opts_destroy);
                         mongoc_find_and_modify_opts_set_update(opts.get(), update.get());
                         auto flags = MONGOC_FIND_AND_MODIFY_RETURN_NEW;
                         if (upsert)
                             flags = static_cast<mongoc_find_and_modify_flags_t>(flags | MONGOC_FIND_AND_MODIFY_UPSERT);
                         mongoc_find_and_modify_opts_set_flags(opts.get(), flags);
                         Reply reply;
                         bson_error_t error;
                         if (!mongoc_collection_find_and_modify_with_opts(collection.get(), query.get(), opts.get(),
                                                                          &reply.doc, &error))
                             throw_error(error, &reply.doc);
                         bson_iter_t it;
                         if (!bson_iter_init_find(&it, &reply.doc, "value") || !BSON_ITER_HOLDS_DOCUMENT(&it))
                             return std::nullopt;
                         std::uint32_t length = 0;
                         const std::uint8_t* data = nullptr;
                         bson_iter_document(&it, &length, &data);
                         return zav::bson::Document(bson_new_from_data(data, length));
                     });
    co_return co_await std::move(task);
}

awaitable<void> do_insert_one(State state, std::string name, zav::bson::Document document) {
    auto task =
        run_blocking(state, [state, name = std::move(name), document = std::move(document)](mongoc_client_t* client) {
            auto collection = detail::open_collection(client, *state, name);
            Reply reply;
            bson_error_t error;
            if (!mongoc_collection_insert_one(collection.get(), document.get(), nullptr, &reply.doc, &error))
                throw_error(error, &reply.doc);
        });
    co_await std::move(task);
}

// A refusal of one document of an insert-many: the document's object id, and the server's
// code and text.
struct Refusal {
    std::array<std::uint8_t, 12> id;
    std::uint32_t code = 0;
    std::string message;
};

// The object id of the "_id" of `document`; none when it has another or none.
std::optional<std::array<std::uint8_t, 12>> object_id(const zav::bson::Document& document) {
    bson_iter_t id;
    if (!bson_iter_init_find(&id, document.get(), "_id") || !BSON_ITER_HOLDS_OID(&id)) return std::nullopt;
    std::array<std::uint8_t, 12> bytes;
    std::memcpy(bytes.data(), bson_iter_oid(&id)->bytes, bytes.size());
    return bytes;
}

// The refusals of single documents of `documents` that `reply` holds, when that is all it
// holds; none when it also holds a write concern error, or a write error that names no
// document of `documents` with an object id, or no write error at all (then the server
// refused the whole command: shutting down, no longer primary, out of time).
std::optional<std::vector<Refusal>> document_refusals(const bson_t* reply,
                                                      const std::vector<zav::bson::Document>& documents) {
    bson_iter_t iter, entry;
    if (bson_iter_init_find(&iter, reply, "writeConcernErrors") && bson_iter_recurse(&iter, &entry) &&
        bson_iter_next(&entry))
        return std::nullopt;
    std::vector<Refusal> refusals;
    if (!bson_iter_init_find(&iter, reply, "writeErrors") || !bson_iter_recurse(&iter, &entry)) return std::nullopt;
    while (bson_iter_next(&entry)) {
        bson_iter_t field;
        if (!BSON_ITER_HOLDS_DOCUMENT(&entry) || !bson_iter_recurse(&entry, &field)) return std::nullopt;
        std::int64_t at = -1;
        Refusal refusal;
        while (bson_iter_next(&field)) {
            const std::string_view key = bson_iter_key(&field);
            if (key == "index" && BSON_ITER_HOLDS_NUMBER(&field)) at = bson_iter_as_int64(&field);
            if (key == "code" && BSON_ITER_HOLDS_NUMBER(&field))
                refusal.code = static_cast<std::uint32_t>(bson_iter_as_int64(&field));
            if (key == "errmsg" && BSON_ITER_HOLDS_UTF8(&field)) refusal.message = bson_iter_utf8(&field, nullptr);
        }
        if (at < 0 || static_cast<std::size_t>(at) >= documents.size()) return std::nullopt;
        const auto id = object_id(documents[static_cast<std::size_t>(at)]);
        if (!id) return std::nullopt;
        refusal.id = *id;
        refusals.push_back(std::move(refusal));
    }
    if (refusals.empty()) return std::nullopt;
    return refusals;
}

// {"_id": {"$in": [the refused documents' ids]}}.
zav::bson::Document refused_ids_query(const std::vector<Refusal>& refusals) {
    zav::bson::Document query;
    bson_t in_doc, ids;
    bson_append_document_begin(query.get(), "_id", 3, &in_doc);
    bson_append_array_begin(&in_doc, "$in", 3, &ids);
    std::uint32_t n = 0;
    for (const auto& refusal : refusals) {
        char key_buffer[16];
        const char* key = nullptr;
        const auto key_length = bson_uint32_to_string(n++, &key, key_buffer, sizeof key_buffer);
        bson_oid_t oid;
        std::memcpy(oid.bytes, refusal.id.data(), refusal.id.size());
        bson_append_oid(&ids, key, static_cast<int>(key_length), &oid);
    }
    bson_append_array_end(&in_doc, &ids);
    bson_append_document_end(query.get(), &in_doc);
    return query;
}

// The first of `refusals` whose document the collection does not hold (`stored` holds the
// "_id" documents of those it holds), thrown; returns when there is none.
void throw_refusal_not_stored(const std::vector<Refusal>& refusals, const std::vector<zav::bson::Document>& stored) {
    std::vector<std::array<std::uint8_t, 12>> held;
    for (const auto& s : stored) {
        if (auto id = object_id(s)) held.push_back(*id);
    }
    std::sort(held.begin(), held.end());
    for (const auto& refusal : refusals) {
        if (!std::binary_search(held.begin(), held.end(), refusal.id))
            throw DbError(refusal.message, MONGOC_ERROR_SERVER, refusal.code);
    }
}

// An ordered insert-many (stopping at the first refused document), or with `repeatable`
// the unordered one of Collection::insert_many_repeatable.
awaitable<std::int64_t> do_insert_many(State state, std::string name, SharedDocuments shared, bool repeatable) {
    if (shared->empty()) co_return 0;
    auto task = run_blocking(state, [state, name = std::move(name), shared = std::move(shared),
                                     repeatable](mongoc_client_t* client) {
        const auto& documents = *shared;
        auto collection = detail::open_collection(client, *state, name);
        std::vector<const bson_t*> pointers;
        pointers.reserve(documents.size());
        for (const auto& d : documents) pointers.push_back(d.get());
        const auto opts = repeatable ? to_bson(Doc{{"ordered", false}}) : zav::bson::Document();
        Reply reply;
        bson_error_t error;
        if (mongoc_collection_insert_many(collection.get(), pointers.data(), pointers.size(), opts.get(), &reply.doc,
                                          &error)) {
            return reply_count(&reply.doc, "insertedCount");
        }
        // Of a repeatable insert, the server's refusals of single documents are looked at; any
        // other failure (the way to the server, the whole command refused, a write concern)
        // is thrown, the caller's to try again.
        const auto refusals =
            repeatable && error.domain == MONGOC_ERROR_SERVER ? document_refusals(&reply.doc, documents) : std::nullopt;
        if (!refusals) throw_error(error, &reply.doc);
        // The inserted count of such a reply is not to be trusted (some servers count the
        // refused documents too): the refused documents' ids are looked up instead.
        const auto query = refused_ids_query(*refusals);
        const auto projection = to_bson(Doc{{"projection", Doc{{"_id", 1}}}});
        CursorPtr cursor(mongoc_collection_find_with_opts(collection.get(), query.get(), projection.get(), nullptr));
        throw_refusal_not_stored(*refusals, drain(cursor.get()));
        return static_cast<std::int64_t>(documents.size());
    });
    co_return co_await std::move(task);
}

enum class UpdateKind { replace_one, update_one, update_many };

awaitable<UpdateResult> do_update(State state, std::string name, UpdateKind kind, zav::bson::Document query,
                                  zav::bson::Document change, bool upsert) {
    auto task = run_blocking(state, [state, name = std::move(name), kind, query = std::move(query),
                                     change = std::move(change), upsert](mongoc_client_t* client) {
        auto collection = detail::open_collection(client, *state, name);
        const auto opts = upsert ? to_bson(Doc{{"upsert", true}}) : zav::bson::Document();
        Reply reply;
        bson_error_t error;
        bool ok = false;
        switch (kind) {
            case UpdateKind::replace_one:
                ok = mongoc_collection_replace_one(collection.get(), query.get(), change.get(), opts.get(), &reply.doc,
                                                   &error);
                break;
            case UpdateKind::update_one:
                ok = mongoc_collection_update_one(collection.get(), query.get(), change.get(), opts.get(), &reply.doc,
                                                  &error);
                break;
            case UpdateKind::update_many:
                ok = mongoc_collection_update_many(collection.get(), query.get(), change.get(), opts.get(), &reply.doc,
                                                   &error);
                break;
        }
        if (!ok) throw_error(error, &reply.doc);
        return update_result(&reply.doc);
    });
    co_return co_await std::move(task);
}

awaitable<std::int64_t> do_delete(State state, std::string name, zav::bson::Document query, bool many) {
    auto task =
        run_blocking(state, [state, name = std::move(name), query = std::move(query), many](mongoc_client_t* client) {
            auto collection = detail::open_collection(client, *state, name);
            Reply reply;
            bson_error_t error;
            const bool ok =
                many ? mongoc_collection_delete_many(collection.get(), query.get(), nullptr, &reply.doc, &error)
                     : mongoc_collection_delete_one(collection.get(), query.get(), nullptr, &reply.doc, &error);
            if (!ok) throw_error(error, &reply.doc);
            return reply_count(&reply.doc, "deletedCount");
        });
    co_return co_await std::move(task);
}

awaitable<std::vector<zav::bson::Document>> do_aggregate(State state, std::string name, zav::bson::Document stages) {
    auto task =
        run_blocking(state, [state, name = std::move(name), stages = std::move(stages)](mongoc_client_t* client) {
            auto collection = detail::open_collection(client, *state, name);
            CursorPtr cursor(
                mongoc_collection_aggregate(collection.get(), MONGOC_QUERY_NONE, stages.get(), nullptr, nullptr));
            return drain(cursor.get());
        });
    co_return co_await std::move(task);
}

awaitable<void> do_write_command(State state, zav::bson::Document command) {
    auto task = run_blocking(state, [state, command = std::move(command)](mongoc_client_t* client) {
        Reply reply;
        bson_error_t error;
        if (!mongoc_client_write_command_with_opts(client, state->name.c_str(), command.get(), nullptr, &reply.doc,
                                                   &error)) {
            throw_error(error, &reply.doc);
        }
    });
    co_await std::move(task);
}

awaitable<std::vector<zav::bson::Document>> do_list_indexes(State state, std::string name) {
    auto task = run_blocking(state, [state, name = std::move(name)](mongoc_client_t* client) {
        auto collection = detail::open_collection(client, *state, name);
        CursorPtr cursor(mongoc_collection_find_indexes_with_opts(collection.get(), nullptr));
        return drain(cursor.get());
    });
    co_return co_await std::move(task);
}

}  // namespace

awaitable<std::vector<zav::bson::Document>> Collection::find(Doc filter, FindOptions options) const {
    return do_find(state_, name_, to_bson(filter), find_options(options));
}

awaitable<std::optional<zav::bson::Document>> Collection::find_one(Doc filter, FindOptions options) const {
    options.limit = 1;
    return do_find_one(state_, name_, to_bson(filter), find_options(options));
}

awaitable<std::int64_t> Collection::count(Doc filter) const { return do_count(state_, name_, to_bson(filter)); }

awaitable<void> Collection::for_each(Doc filter, std::function<void(const zav::bson::Document&)> each,
                                     FindOptions options) const {
    // What the walk holds at once is one batch.
    if (!options.batch_size) options.batch_size = detail::walk_batch_size;
    return do_for_each(state_, name_, to_bson(filter), find_options(options), std::move(each));
}

awaitable<std::optional<zav::bson::Document>> Collection::find_one_and_update(zav::bson::Document filter,
                                                                              zav::bson::Document update,
                                                                              bool upsert) const {
    return do_find_one_and_update(state_, name_, std::move(filter), std::move(update), upsert);
}

awaitable<void> Collection::insert_one(zav::bson::Document document) const {
    return do_insert_one(state_, name_, std::move(document));
}

awaitable<std::int64_t> Collection::insert_many(std::vector<zav::bson::Document> documents) const {
    return insert_many(std::make_shared<const std::vector<zav::bson::Document>>(std::move(documents)));
}

awaitable<std::int64_t> Collection::insert_many(SharedDocuments documents) const {
    return do_insert_many(state_, name_, std::move(documents), false);
}

awaitable<std::int64_t> Collection::insert_many_repeatable(std::vector<zav::bson::Document> documents) const {
    return insert_many_repeatable(std::make_shared<const std::vector<zav::bson::Document>>(std::move(documents)));
}

awaitable<std::int64_t> Collection::insert_many_repeatable(SharedDocuments documents) const {
    return do_insert_many(state_, name_, std::move(documents), true);
}

zav::bson::Document with_own_id(const zav::bson::Document& document) {
    if (bson_has_field(document.get(), "_id")) return document;
    // Room for the whole at once (the key "_id" with its type byte and the 12 bytes of the
    // id): a large document is not grown to the next power of two.
    zav::bson::Document out(bson_sized_new(document.get()->len + 17));
    bson_oid_t id;
    bson_oid_init(&id, nullptr);
    bson_append_oid(out.get(), "_id", 3, &id);
    bson_concat(out.get(), document.get());
    return out;
}

awaitable<UpdateResult> Collection::replace_one(Doc filter, zav::bson::Document replacement, bool upsert) const {
    return do_update(state_, name_, UpdateKind::replace_one, to_bson(filter), std::move(replacement), upsert);
}

awaitable<UpdateResult> Collection::update_one(Doc filter, Doc update, bool upsert) const {
    return do_update(state_, name_, UpdateKind::update_one, to_bson(filter), to_bson(update), upsert);
}

awaitable<UpdateResult> Collection::update_many(Doc filter, Doc update) const {
    return do_update(state_, name_, UpdateKind::update_many, to_bson(filter), to_bson(update), false);
}

awaitable<std::int64_t> Collection::delete_one(Doc filter) const {
    return do_delete(state_, name_, to_bson(filter), false);
}

awaitable<std::int64_t> Collection::delete_many(Doc filter) const {
    return do_delete(state_, name_, to_bson(filter), true);
}

awaitable<std::vector<zav::bson::Document>> Collection::aggregate(Array pipeline) const {
    return do_aggregate(state_, name_, to_bson_array(pipeline));
}

awaitable<void> Collection::create_index(IndexSpec index) const {
    Doc description{{"key", std::move(index.keys)}, {"name", std::move(index.name)}};
    if (index.unique) description.push_back({"unique", true});
    return do_write_command(state_,
                            to_bson(Doc{{"createIndexes", name_}, {"indexes", Array{Value(std::move(description))}}}));
}

awaitable<std::vector<zav::bson::Document>> Collection::list_indexes() const { return do_list_indexes(state_, name_); }

}  // namespace zav::db
