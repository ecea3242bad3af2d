/*
 * Brings a database into the state the server relies on: connects, creates indexes, rewrites dates
 * and binary UUIDs left in older forms as text, and writes the built-in admin role.
 * prepare_database runs the steps one after another, and an exception from a step ends the whole
 * sequence. The steps can be repeated at each start: an index that exists unchanged is left alone
 * by MongoDB, a normalised document is not changed again, and the role is an upsert. The rewrites
 * share one path, from rewrite_collection through a normaliser to copy_normalised for each field.
 */
#include "db/prepare.hpp"

#include "auth/permissions.hpp"
#include "auth/role.hpp"
#include "db/driver.hpp"
#include "log/log.hpp"
#include "time/datetime.hpp"
#include "uuid/uuid.hpp"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <memory>
#include <string_view>

namespace zav::db {

namespace {

auto& log = zav::log::target("zav_server::db");
auto& roles_log = zav::log::target("zav_server::db::roles");

using detail::Reply;

// GCC 12 mishandles temporaries inside a co_await expression (string literals, argument
// objects, lambdas): in this module every task is built in a statement of its own and
// then awaited as `co_await std::move(task)`. This helper is no coroutine for that reason.
awaitable<void> ensure_index(const Database& db, const char* collection, Doc keys, std::string name, bool unique) {
    // MongoDB refuses an index whose keys exist under another name, or whose name exists with
    // other keys, so a collection's keys and index name have to be changed with the stored index
    // in mind.
    return db.collection(collection).create_index(IndexSpec{std::move(keys), std::move(name), unique});
}

// Rewrites, one by one, the documents of `collection` for which `rewrite` changes
// something, replacing each by "_id"; returns the number rewritten. `rewrite` copies the
// fields of `in` to `out` in order, changing those it normalises, and tells whether any changed.
using Rewrite = std::function<bool(const bson_t* in, bson_t* out)>;

// Reads the whole collection and puts back whole documents as the cursor returned them, so it
// belongs before other writers of the collection start. An error throws at the first failed
// replacement; documents already rewritten stay so, and a later run finds nothing to change in
// them.
std::uint64_t rewrite_collection(mongoc_client_t* client, const DatabaseState& state, const std::string& name,
                                 const Rewrite& rewrite) {
    auto collection = detail::open_collection(client, state, name);
    bson_t empty = BSON_INITIALIZER;
    detail::CursorPtr cursor(mongoc_collection_find_with_opts(collection.get(), &empty, nullptr, nullptr));
    std::uint64_t count = 0;
    const bson_t* doc;
    while (mongoc_cursor_next(cursor.get(), &doc)) {
        // Owned from the start: the rewrite may throw halfway.
        Reply changed;
        const bool any = rewrite(doc, &changed.doc);
        bson_iter_t id;
        // A document without "_id" has nothing to be replaced by and is left as it is.
        if (any && bson_iter_init_find(&id, doc, "_id")) {
            Reply filter;
            // Copies the "_id" with its BSON type, so the filter matches whether it is an
            // ObjectId, a string or something else.
            bson_append_iter(&filter.doc, "_id", 3, &id);
            Reply reply;
            bson_error_t error;
            if (!mongoc_collection_replace_one(collection.get(), &filter.doc, &changed.doc, nullptr, &reply.doc,
                                               &error)) {
                detail::throw_error(error, &reply.doc);
            }
            ++count;
        }
    }
    // mongoc_cursor_next returns false both at the end and on an error; without this check a
    // broken read would pass for a finished one.
    detail::check_cursor(cursor.get());
    return count;
}

// The "_id" of `doc` as relaxed JSON, for warnings.
std::string id_text(const bson_t* doc) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc, "_id")) return "(без _id)";
    Reply wrapper;
    bson_append_iter(&wrapper.doc, "_id", 3, &it);
    // libbson allocates the text and returns null when the conversion fails; the pointer frees it
    // with bson_free, and null becomes "?".
    std::unique_ptr<char, decltype(&bson_free)> json(bson_as_relaxed_extended_json(&wrapper.doc, nullptr), &bson_free);
    return json ? std::string(json.get()) : std::string("?");
}

// Copies the element at `it` to `out`, with a BSON date under one of `date_keys` turned
// into its text and a 16-byte binary under one of `uuid_keys` into UUID text. A date that
// has no text form (year outside 0..9999) is kept as it is, with a warning naming the document.
bool copy_normalised(const bson_t* doc, const bson_iter_t& it, bson_t* out, std::span<const std::string_view> date_keys,
                     std::span<const std::string_view> uuid_keys, const std::string& collection) {
    const std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    const auto matches = [&](std::span<const std::string_view> keys) {
        for (const auto k : keys) {
            if (k == key) return true;
        }
        return false;
    };
    // Only the document's top-level fields arrive here; a date inside a subdocument or array is
    // copied along with its parent, unchanged.
    if (BSON_ITER_HOLDS_DATE_TIME(&it) && matches(date_keys)) {
        const std::string text = normalized_date_text(bson_iter_date_time(&it));
        if (!text.empty()) {
            bson_append_utf8(out, key.data(), static_cast<int>(key.size()), text.data(), static_cast<int>(text.size()));
            return true;
        }
        // The document keeps its BSON date, so the warning comes again with each run until the
        // value is changed.
        log.warn("{}: дата в поле {} документа {} вне диапазона 0000–9999 оставлена без изменений", collection, key,
                 id_text(doc));
    } else if (BSON_ITER_HOLDS_BINARY(&it) && matches(uuid_keys)) {
        bson_subtype_t subtype;
        std::uint32_t length = 0;
        const std::uint8_t* bytes = nullptr;
        bson_iter_binary(&it, &subtype, &length, &bytes);
        // A binary of another length is no UUID and falls through to the plain copy below.
        if (length == 16) {
            const std::string text = zav::Uuid::from_bytes(std::span<const std::uint8_t>(bytes, 16)).to_string();
            bson_append_utf8(out, key.data(), static_cast<int>(key.size()), text.data(), static_cast<int>(text.size()));
            return true;
        }
    }
    // Everything not converted ends here, so that the output keeps each field in its original
    // order; a field missed here would be lost in the replacement.
    bson_append_iter(out, key.data(), static_cast<int>(key.size()), &it);
    return false;
}

// The returned function holds the spans, not the keys, so the key arrays must outlive it; the
// constants in this namespace do. An empty span switches that conversion off. Fields are joined
// with |=, which always makes the call: a short-circuiting "or" would stop copying fields after
// the first change.
Rewrite normaliser(std::span<const std::string_view> date_keys, std::span<const std::string_view> uuid_keys,
                   std::string collection) {
    return [date_keys, uuid_keys, collection = std::move(collection)](const bson_t* in, bson_t* out) {
        bool any = false;
        bson_iter_t it;
        if (!bson_iter_init(&it, in)) return false;
        while (bson_iter_next(&it)) any |= copy_normalised(in, it, out, date_keys, uuid_keys, collection);
        return any;
    };
}

// The unique indexes, each on its keys ascending.
constexpr std::array<std::string_view, 1> username_key{"username"};
constexpr std::array<std::string_view, 1> role_name_key{"name"};
constexpr std::array<std::string_view, 3> reading_key{"device_id", "timestamp", "data_type"};
// The key of a reading plus the parameter: one reading can have overrides for several parameters,
// but one for each.
constexpr std::array<std::string_view, 4> reading_override_key{"device_id", "timestamp", "data_type", "param_name"};
constexpr std::array<std::string_view, 4> archive_status_key{"device_id", "year", "month", "data_type"};
struct UniqueIndex {
    std::string_view collection;
    std::span<const std::string_view> keys;
};
// The single source of the unique keys, for the indexes created here and for callers of
// unique_keys_of. The order of the keys is the order in the index, and the index names given below
// spell it out for several collections, so both change together.
constexpr std::array<UniqueIndex, 5> unique_indexes{{{"users", username_key},
                                                     {"roles", role_name_key},
                                                     {"readings", reading_key},
                                                     {"reading_overrides", reading_override_key},
                                                     {"archive_status", archive_status_key}}};

// The collection has to be in unique_indexes: for another name the key document comes out empty,
// which is no valid index.
Doc ascending(std::string_view collection) {
    Doc keys;
    for (const auto key : unique_keys_of(collection)) keys.push_back({std::string(key), std::int32_t{1}});
    return keys;
}

constexpr std::array<std::string_view, 2> account_date_keys{"created_at", "updated_at"};
constexpr std::array<std::string_view, 1> journal_date_keys{"timestamp"};
// Identifiers that may be stored as 16-byte binaries in the journal; the document's own "_id" is
// not among them and keeps its type.
constexpr std::array<std::string_view, 4> journal_uuid_keys{"id", "rule_id", "device_id", "progress_id"};

}  // namespace

// The span points into constants and stays valid for the program's life. An empty result means
// that no unique index is listed for the collection.
std::span<const std::string_view> unique_keys_of(std::string_view collection) {
    for (const auto& index : unique_indexes) {
        if (index.collection == collection) return index.keys;
    }
    return {};
}

// An empty text is the sign that the time can't be represented; copy_normalised then keeps the
// original value.
std::string normalized_date_text(std::int64_t millis) {
    const auto time = zav::DateTime::from_unix_millis(millis);
    if (!time) return {};
    return time->to_compact_text();
}

// Like the other unique indexes, it fails if stored documents already share a key, and that error
// is not caught here: uniqueness is a rule of the data, not just a matter of speed.
awaitable<void> ensure_users_index(const Database& db) {
    return ensure_index(db, "users", ascending("users"), "username_1", true);
}

awaitable<void> ensure_roles_index(const Database& db) {
    return ensure_index(db, "roles", ascending("roles"), "name_1", true);
}

// Descending by time, in the order in which find_event_logs sorts.
awaitable<void> ensure_event_logs_index(const Database& db) {
    return ensure_index(db, "event_logs", Doc{{"timestamp", -1}, {"entity_type", 1}}, "timestamp_-1_entity_type_1",
                        false);
}

awaitable<void> ensure_readings_index(const Database& db) {
    auto create = ensure_index(db, "readings", ascending("readings"), "device_id_1_timestamp_1_data_type_1", true);
    co_await std::move(create);
    log.info("Создан unique index для readings (device_id, timestamp, data_type)");
}

awaitable<void> ensure_reading_overrides_index(const Database& db) {
    return ensure_index(db, "reading_overrides", ascending("reading_overrides"), "reading_override_key", true);
}

awaitable<void> ensure_archive_status_index(const Database& db) {
    auto create =
        ensure_index(db, "archive_status", ascending("archive_status"), "device_id_1_year_1_month_1_data_type_1", true);
    co_await std::move(create);
    log.info("Создан unique index для archive_status");
}

awaitable<void> ensure_scheduler_journal_index(const Database& db) {
    return ensure_index(db, "scheduler_journal", Doc{{"timestamp", -1}}, "timestamp_-1", false);
}

// The device comes first for the equality in find_protocol_logs and the time second, descending,
// so the newest logs of one device are read straight from the index without a sort.
awaitable<void> ensure_protocol_logs_index(const Database& db) {
    return ensure_index(db, "protocol_logs", Doc{{"device_id", 1}, {"timestamp", -1}}, "device_id_1_timestamp_-1",
                        false);
}

// Neither index is unique, so devices sharing an id, or a type and serial number, don't stop the
// start. The second is created only after the first has succeeded.
awaitable<void> ensure_devices_index(const Database& db) {
    auto create = ensure_index(db, "devices", Doc{{"id", 1}}, "id_1", false);
    co_await std::move(create);
    log.info("Создан index для devices (id)");
    auto keyed = ensure_index(db, "devices", Doc{{"device_type", 1}, {"serial_number", 1}},
                              "device_type_1_serial_number_1", false);
    co_await std::move(keyed);
    log.info("Создан index для devices (device_type, serial_number)");
}

// Creates the indexes one by one, each with its own try, so that one refused index doesn't keep
// the following ones from being created.
awaitable<void> ensure_lookup_indexes(const Database& db) {
    for (const auto& [collection, field] : lookup_indexes) {
        const std::string name = std::string(field) + "_1";
        auto create = ensure_index(db, collection, Doc{{field, 1}}, name, false);
        try {
            co_await std::move(create);
        } catch (const DbError& e) {
            // A refusal by the server (an index on the same key stored under another name or
            // with other options, no right to create indexes) leaves the look-ups working, by
            // a scan: start-up goes on. A way to the server lost ends it, as every step.
            if (!e.answered_by_server() || e.passing()) throw;
            log.warn("{}: index {} не создан, поиск по {} идёт перебором коллекции: {}", collection, name, field,
                     e.what());
            // Goes on to the next index, past the success message.
            continue;
        }
        log.info("Создан index для {} ({})", collection, field);
    }
}

awaitable<std::uint64_t> normalize_account_dates(const Database& db) {
    std::uint64_t count = 0;
    // The lambda may hold `count` by reference because this coroutine's frame stays suspended
    // until the task completes; the state is captured by value and lives with the lambda. The
    // count runs over both collections: 2 users and 1 role rewritten give 3.
    auto task = db.with_client([&count, state = db.state()](mongoc_client_t* client) {
        for (const char* name : {"users", "roles"}) {
            count += rewrite_collection(client, *state, name, normaliser(account_date_keys, {}, name));
        }
    });
    co_await std::move(task);
    if (count > 0) roles_log.info("users/roles: нормализовано {} datetime-полей (BSON Date → ISO)", count);
    co_return count;
}

// $setOnInsert applies only when the role is created, so its id and created_at survive later
// starts, while $set renews the description and the full permission list each time and so undoes
// manual edits to them. The filter asks for is_system as well: a role named "admin" without that
// mark is not taken over, and the insert then meets the unique index on the name.
awaitable<void> sync_admin_role(const Database& db) {
    const std::string now = zav::DateTime::now().to_rfc3339_offset();
    Array permissions;
    for (const auto p : auth::all_permissions()) permissions.emplace_back(auth::code(p));
    auto roles = db.collection("roles");
    const Doc filter{{"name", "admin"}, {"is_system", true}};
    Doc update{
        {"$setOnInsert",
         Doc{{"id", zav::Uuid::new_v4().to_string()}, {"name", "admin"}, {"is_system", true}, {"created_at", now}}},
        {"$set",
         Doc{{"description", admin_role_description}, {"permissions", std::move(permissions)}, {"updated_at", now}}},
    };
    auto upsert = roles.update_one(filter, std::move(update), true);
    co_await std::move(upsert);
    // Reads the role back so that the logged number is that of the permissions as stored and
    // parsed, not as sent.
    auto read_back = roles.find_one(filter);
    const auto stored = co_await std::move(read_back);
    if (!stored) throw zav::Error("системная роль admin не найдена после upsert");
    const auto role = auth::role_from_bson(*stored);
    roles_log.info("Системная роль 'admin' синхронизирована ({} permissions)", role.permissions.size());
}

// Besides the dates, binary ids become text here, so both forms end up comparable as strings. The
// whole journal is read at each run, even when nothing is left to convert, so the time grows with
// the collection.
awaitable<std::uint64_t> normalize_scheduler_journal(const Database& db) {
    std::uint64_t count = 0;
    auto task = db.with_client([&count, state = db.state()](mongoc_client_t* client) {
        count = rewrite_collection(client, *state, "scheduler_journal",
                                   normaliser(journal_date_keys, journal_uuid_keys, "scheduler_journal"));
    });
    co_await std::move(task);
    if (count > 0) log.info("Журнал планировщика: нормализовано {} записей", count);
    co_return count;
}

awaitable<Database> prepare_database(const zav::config::MongoConfig& config) {
    auto connecting = connect_database(config);
    std::optional<Database> connected;
    // The optional lets the connection be awaited in one statement and kept in place for the steps
    // below, which all borrow it by reference.
    connected.emplace(co_await std::move(connecting));
    const Database& db = *connected;
    co_await ensure_users_index(db);
    // Has to come before sync_admin_role: with the name unique, two servers starting at once can't
    // both insert an admin role.
    co_await ensure_roles_index(db);
    co_await normalize_account_dates(db);
    co_await sync_admin_role(db);
    co_await ensure_event_logs_index(db);
    co_await ensure_readings_index(db);
    co_await ensure_reading_overrides_index(db);
    co_await ensure_archive_status_index(db);
    co_await ensure_scheduler_journal_index(db);
    // Runs before the database is handed to the caller, so the rewrite doesn't compete with
    // journal lines written by this server.
    co_await normalize_scheduler_journal(db);
    co_await ensure_protocol_logs_index(db);
    co_await ensure_devices_index(db);
    co_await ensure_lookup_indexes(db);
    co_return *connected;
}

}  // namespace zav::db
