#include "db/driver.hpp"
#include "db/driver_log.hpp"

#include "config/config.hpp"
#include "log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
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

void throw_deadline() { throw deadline_error(); }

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

awaitable<Database> Database::connect(const zav::config::MongoConfig& config, CursorSettings cursors) {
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
    state->cursor_slots = detail::make_cursor_slots(state->uri, cursors);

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

DbError deadline_error() {
    return DbError(fmt::format("MongoDB не ответила за {} с", limits::operation_deadline.count() / 1000),
                   DbError::deadline_domain, 0);
}

std::chrono::steady_clock::time_point Database::deadline_after(std::chrono::steady_clock::time_point asked) const {
    return detail::deadline_of(*state_, asked);
}

namespace {

awaitable<zav::bson::Document> run_command(detail::Target state, zav::bson::Document body, std::string target) {
    auto task = detail::blocking(state, [body = std::move(body), target = std::move(target)](mongoc_client_t* client) {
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

awaitable<void> run_with_client(detail::Target state, std::function<void(mongoc_client_t*)> work) {
    // The work may hold references to its caller (Database::with_client).
    auto task = detail::run_blocking_attached(
        state.shared, [work = std::move(work)](mongoc_client_t* client) { work(client); }, state.turn());
    co_await std::move(task);
}

}  // namespace

awaitable<zav::bson::Document> Database::command(Doc command, std::optional<std::string> database_name) const {
    return run_command(detail::Target{state_, background_, completing_, requester_}, to_bson(command),
                       database_name.value_or(state_->name));
}

awaitable<void> Database::with_client(std::function<void(mongoc_client_t*)> work) const {
    return run_with_client(detail::Target{state_, background_, completing_, requester_}, std::move(work));
}

}  // namespace zav::db
