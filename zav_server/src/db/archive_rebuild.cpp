#include "db/archive_status.hpp"

#include "db/driver.hpp"
#include "log/log.hpp"

#include <bson/bson.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

namespace zav::db {

namespace {

auto& log = zav::log::target("zav_server::db");

using detail::CursorPtr;
using detail::Reply;

// ---- rebuild helpers ----

[[noreturn]] void not_present() { throw zav::Error("field is not present"); }
[[noreturn]] void wrong_type() { throw zav::Error("field does not have the expected type"); }

bson_iter_t find_field(const bson_t* doc, const char* key) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc, key)) not_present();
    return it;
}

std::int32_t int32_field(const bson_iter_t& parent, const char* key) {
    bson_iter_t it;
    if (!bson_iter_recurse(&parent, &it) || !bson_iter_find(&it, key)) not_present();
    if (!BSON_ITER_HOLDS_INT32(&it)) wrong_type();
    return bson_iter_int32(&it);
}

bson_iter_t child_field(const bson_iter_t& parent, const char* key) {
    bson_iter_t it;
    if (!bson_iter_recurse(&parent, &it) || !bson_iter_find(&it, key)) not_present();
    return it;
}

// The raw bytes of a value: type byte and value, so that keys of any stored type compare.
std::string value_key(const bson_iter_t& it) {
    std::string key(1, static_cast<char>(bson_iter_type(&it)));
    const bson_value_t* value = bson_iter_value(const_cast<bson_iter_t*>(&it));
    bson_t wrapper = BSON_INITIALIZER;
    bson_append_value(&wrapper, "", 0, value);
    key.append(reinterpret_cast<const char*>(bson_get_data(&wrapper)), wrapper.len);
    bson_destroy(&wrapper);
    return key;
}

std::string archive_key_text(const bson_iter_t& device_id, std::int32_t year, std::int32_t month,
                             const bson_iter_t& data_type) {
    return value_key(device_id) + '\0' + std::to_string(year) + '-' + std::to_string(month) + '\0' +
           value_key(data_type);
}

// A stored year or month as the server compares it with the 32-bit filter value of the
// rebuild's write: any number of the same value matches it (an int64 or a whole double
// written by an older program), and is overwritten by that write.
std::optional<std::int32_t> stored_int32(const bson_iter_t& it) {
    if (BSON_ITER_HOLDS_INT32(&it)) return bson_iter_int32(&it);
    if (BSON_ITER_HOLDS_INT64(&it)) {
        const std::int64_t v = bson_iter_int64(&it);
        if (v >= INT32_MIN && v <= INT32_MAX) return static_cast<std::int32_t>(v);
    } else if (BSON_ITER_HOLDS_DOUBLE(&it)) {
        const double v = bson_iter_double(&it);
        if (v >= INT32_MIN && v <= INT32_MAX && v == static_cast<double>(static_cast<std::int32_t>(v))) {
            return static_cast<std::int32_t>(v);
        }
    }
    return std::nullopt;
}

// One computed result -> the archive-status document (field order of the stored form) and its key filter.
struct Computed {
    bson_t document = BSON_INITIALIZER;
    bson_t filter = BSON_INITIALIZER;
    std::string key;
    Computed() = default;
    Computed(const Computed&) = delete;
    Computed& operator=(const Computed&) = delete;
    ~Computed() {
        bson_destroy(&document);
        bson_destroy(&filter);
    }
};

void build_computed(const bson_t* result, Computed& out) {
    const bson_iter_t id = find_field(result, "_id");
    if (!BSON_ITER_HOLDS_DOCUMENT(&id)) wrong_type();
    const bson_iter_t device_id = child_field(id, "device_id");
    const bson_iter_t data_type = child_field(id, "data_type");
    const std::int32_t year = int32_field(id, "year");
    const std::int32_t month = int32_field(id, "month");
    const bson_iter_t days = find_field(result, "days");
    if (!BSON_ITER_HOLDS_ARRAY(&days)) wrong_type();

    // day -> hours; a later element with the same day replaces the earlier one.
    std::map<std::int32_t, std::vector<std::int32_t>> by_day;
    std::vector<std::int32_t> order;
    bson_iter_t element;
    bson_iter_recurse(&days, &element);
    while (bson_iter_next(&element)) {
        if (!BSON_ITER_HOLDS_DOCUMENT(&element)) wrong_type();
        const std::int32_t day = int32_field(element, "day");
        const bson_iter_t hours = child_field(element, "hours");
        if (!BSON_ITER_HOLDS_ARRAY(&hours)) wrong_type();
        std::vector<std::int32_t> kept;
        bson_iter_t hour;
        bson_iter_recurse(&hours, &hour);
        while (bson_iter_next(&hour)) {
            if (BSON_ITER_HOLDS_INT32(&hour)) kept.push_back(bson_iter_int32(&hour));
        }
        if (!by_day.count(day)) order.push_back(day);
        by_day[day] = std::move(kept);
    }

    const std::string updated_at = zav::DateTime::now().to_rfc3339_offset();
    for (bson_t* doc : {&out.document, &out.filter}) {
        bson_append_iter(doc, "device_id", -1, &device_id);
        bson_append_int32(doc, "year", -1, year);
        bson_append_int32(doc, "month", -1, month);
        bson_append_iter(doc, "data_type", -1, &data_type);
    }
    bson_t days_doc;
    bson_append_document_begin(&out.document, "days", -1, &days_doc);
    for (const std::int32_t day : order) {
        const std::string name = std::to_string(day);
        bson_t hours;
        bson_append_array_begin(&days_doc, name.c_str(), static_cast<int>(name.size()), &hours);
        std::size_t index = 0;
        for (const std::int32_t h : by_day[day]) {
            const std::string k = std::to_string(index++);
            bson_append_int32(&hours, k.c_str(), static_cast<int>(k.size()), h);
        }
        bson_append_array_end(&days_doc, &hours);
    }
    bson_append_document_end(&out.document, &days_doc);
    bson_append_utf8(&out.document, "updated_at", -1, updated_at.c_str(), static_cast<int>(updated_at.size()));
    out.key = archive_key_text(device_id, year, month, data_type);
}

Array rebuild_pipeline(std::optional<Doc> readings_filter, TimestampParser parser) {
    Array pipeline;
    if (readings_filter) pipeline.push_back(Doc{{"$match", std::move(*readings_filter)}});

    Doc parse;
    if (parser == TimestampParser::date_from_string) {
        parse.push_back({"$dateFromString", Doc{{"dateString", "$timestamp"}}});
    } else {
        parse.push_back({"$toDate", "$timestamp"});
    }
    pipeline.push_back(Doc{{"$addFields", Doc{{"_ts", std::move(parse)}}}});

    Doc by_day;
    by_day.push_back({"device_id", "$device_id"});
    by_day.push_back({"data_type", "$data_type"});
    by_day.push_back({"year", Doc{{"$year", "$_ts"}}});
    by_day.push_back({"month", Doc{{"$month", "$_ts"}}});
    by_day.push_back({"day", Doc{{"$dayOfMonth", "$_ts"}}});
    Doc first_group;
    first_group.push_back({"_id", std::move(by_day)});
    first_group.push_back({"hours", Doc{{"$addToSet", Doc{{"$hour", "$_ts"}}}}});
    pipeline.push_back(Doc{{"$group", std::move(first_group)}});

    Doc by_month;
    by_month.push_back({"device_id", "$_id.device_id"});
    by_month.push_back({"data_type", "$_id.data_type"});
    by_month.push_back({"year", "$_id.year"});
    by_month.push_back({"month", "$_id.month"});
    Doc day_entry;
    day_entry.push_back({"day", "$_id.day"});
    day_entry.push_back({"hours", "$hours"});
    Doc second_group;
    second_group.push_back({"_id", std::move(by_month)});
    second_group.push_back({"days", Doc{{"$push", std::move(day_entry)}}});
    pipeline.push_back(Doc{{"$group", std::move(second_group)}});
    return pipeline;
}

// The "_id"s of the documents that `filter` selects, by their key (archive_key_text); a
// document whose key fields no computed key can match is kept under the empty key: it is stale.
using SelectedIds = std::unordered_map<std::string, std::vector<detail::OwnedValue>>;

SelectedIds select_by_key(mongoc_collection_t* archive, const zav::bson::Document& filter) {
    SelectedIds selected;
    bson_t* projection = BCON_NEW("projection", "{", "_id", BCON_INT32(1), "device_id", BCON_INT32(1), "year",
                                  BCON_INT32(1), "month", BCON_INT32(1), "data_type", BCON_INT32(1), "}");
    CursorPtr found(mongoc_collection_find_with_opts(archive, filter.get(), projection, nullptr));
    bson_destroy(projection);
    const bson_t* doc;
    while (mongoc_cursor_next(found.get(), &doc)) {
        bson_iter_t id, device_id, year, month, data_type;
        if (!bson_iter_init_find(&id, doc, "_id")) continue;
        std::string key;
        if (bson_iter_init_find(&device_id, doc, "device_id") && bson_iter_init_find(&year, doc, "year") &&
            bson_iter_init_find(&month, doc, "month") && bson_iter_init_find(&data_type, doc, "data_type")) {
            const auto y = stored_int32(year);
            const auto m = stored_int32(month);
            if (y && m) key = archive_key_text(device_id, *y, *m, data_type);
        }
        detail::OwnedValue copy(bson_iter_value(&id));
        selected[key].push_back(std::move(copy));
    }
    detail::check_cursor(found.get());
    return selected;
}

// The keys written and the number of documents written.
struct Written {
    std::set<std::string> keys;
    std::uint64_t count = 0;
};

// Writes each computed document of the cursor (its first, `result`, already read when `have`)
// over its key.
Written write_computed(mongoc_collection_t* archive, mongoc_cursor_t* cursor, const bson_t* result, bool have) {
    Written written;
    Reply upsert;
    BSON_APPEND_BOOL(&upsert.doc, "upsert", true);
    while (have) {
        Computed computed;
        build_computed(result, computed);
        Reply reply;
        bson_error_t error;
        if (!mongoc_collection_replace_one(archive, &computed.filter, &computed.document, &upsert.doc, &reply.doc,
                                           &error)) {
            detail::throw_error(error, &reply.doc);
        }
        written.keys.insert(computed.key);
        ++written.count;
        have = mongoc_cursor_next(cursor, &result);
    }
    detail::check_cursor(cursor);
    return written;
}

// Deletes the selected documents whose key was not written, 1,000 "_id"s a deletion.
void delete_stale(mongoc_collection_t* archive, const SelectedIds& selected, const Written& written) {
    std::vector<const bson_value_t*> stale;
    for (const auto& [key, ids] : selected) {
        if (!key.empty() && written.keys.count(key)) continue;
        for (const auto& id : ids) stale.push_back(id.get());
    }
    constexpr std::size_t batch = 1000;
    for (std::size_t start = 0; start < stale.size(); start += batch) {
        Reply filter;
        bson_t in, ids;
        bson_append_document_begin(&filter.doc, "_id", 3, &in);
        bson_append_array_begin(&in, "$in", 3, &ids);
        for (std::size_t i = start; i < std::min(stale.size(), start + batch); ++i) {
            const std::string k = std::to_string(i - start);
            bson_append_value(&ids, k.c_str(), static_cast<int>(k.size()), stale[i]);
        }
        bson_append_array_end(&in, &ids);
        bson_append_document_end(&filter.doc, &in);
        Reply reply;
        bson_error_t error;
        if (!mongoc_collection_delete_many(archive, &filter.doc, nullptr, &reply.doc, &error)) {
            detail::throw_error(error, &reply.doc);
        }
    }
}

std::uint64_t run_rebuild(mongoc_client_t* client, const DatabaseState& state, const zav::bson::Document& stages,
                          const zav::bson::Document& delete_filter) {
    auto readings = detail::open_collection(client, state, "readings");
    auto archive = detail::open_collection(client, state, "archive_status");
    // 1. The aggregation; its first reply (all groups computed) arrives before any change.
    CursorPtr cursor(mongoc_collection_aggregate(readings.get(), MONGOC_QUERY_NONE, stages.get(), nullptr, nullptr));
    const bson_t* result = nullptr;
    const bool have = mongoc_cursor_next(cursor.get(), &result);
    if (!have) detail::check_cursor(cursor.get());
    // 2. The documents the delete filter selects, by key; 3. each computed document written
    // over its key; 4. the selected documents that were not recomputed deleted.
    const auto selected = select_by_key(archive.get(), delete_filter);
    const auto written = write_computed(archive.get(), cursor.get(), result, have);
    delete_stale(archive.get(), selected, written);
    return written.count;
}

// One aggregation of the readings that `readings_filter` selects, its documents written over
// their keys and the documents of `delete_filter` not recomputed deleted (run_rebuild).
awaitable<std::uint64_t> rebuild_part(const Database& db, const Doc& delete_filter, std::optional<Doc> readings_filter,
                                      TimestampParser parser) {
    auto stages = to_bson_array(rebuild_pipeline(std::move(readings_filter), parser));
    auto selection = to_bson(delete_filter);
    std::uint64_t count = 0;
    auto task = db.with_client(
        [&, state = db.state()](mongoc_client_t* client) { count = run_rebuild(client, *state, stages, selection); });
    co_await std::move(task);
    co_return count;
}

// ---- the rebuild of every status, a page of devices at a time ----

// Binary device ids in the order of a device_id index: by length, then subtype, then bytes.
bool binary_before(const Binary& a, const Binary& b) {
    return std::forward_as_tuple(a.bytes.size(), a.subtype, a.bytes) <
           std::forward_as_tuple(b.bytes.size(), b.subtype, b.bytes);
}

// The binary device ids of one collection, each once, in its device_id index's order: the
// next is the first document after the last id taken, found through the index.
struct DeviceIdWalk {
    explicit DeviceIdWalk(Collection c) : collection(std::move(c)) {}
    Collection collection;
    std::optional<Binary> taken;  // none before the first
    std::optional<Binary> head;   // the next id, when `looked`; none past the last
    bool looked = false;
};

awaitable<void> look(DeviceIdWalk& walk) {
    if (walk.looked) co_return;
    Doc range;
    if (walk.taken) {
        range.push_back({"$gt", *walk.taken});
    } else {
        range.push_back({"$gte", Binary{}});  // the least binary: the bound selects binaries alone
    }
    FindOptions options;
    options.sort = Doc{{"device_id", 1}};
    options.projection = Doc{{"_id", 0}, {"device_id", 1}};
    options.limit = 1;
    auto task = walk.collection.find(Doc{{"device_id", std::move(range)}}, std::move(options));
    const auto found = co_await std::move(task);
    walk.head.reset();
    bson_iter_t it;
    if (!found.empty() && bson_iter_init_find(&it, found.front().get(), "device_id") && BSON_ITER_HOLDS_BINARY(&it)) {
        bson_subtype_t subtype;
        std::uint32_t length = 0;
        const std::uint8_t* bytes = nullptr;
        bson_iter_binary(&it, &subtype, &length, &bytes);
        walk.head = Binary{std::vector<std::uint8_t>(bytes, bytes + length), static_cast<std::uint8_t>(subtype)};
    }
    walk.looked = true;
}

// The next at most `page` device ids that the walks hold, each once, in order; empty past the last.
awaitable<Array> next_page(std::array<DeviceIdWalk, 2>& walks, std::size_t page) {
    Array ids;
    while (ids.size() < page) {
        for (auto& walk : walks) {
            auto task = look(walk);
            co_await std::move(task);
        }
        const DeviceIdWalk* first = nullptr;
        for (const auto& walk : walks) {
            if (walk.head && (!first || binary_before(*walk.head, *first->head))) first = &walk;
        }
        if (!first) break;
        Binary id = *first->head;
        for (auto& walk : walks) {
            if (walk.head != id) continue;
            walk.taken = std::move(walk.head);
            walk.head.reset();
            walk.looked = false;
        }
        ids.emplace_back(std::move(id));
    }
    co_return ids;
}

// Whether `collection` holds a document whose device_id is no binary (or none): the ends of
// its device_id index are looked at, where every other type sorts but ObjectId and the types
// after it, which sort above every binary.
awaitable<bool> holds_other_ids(Collection collection) {
    constexpr std::array<std::int32_t, 2> directions{1, -1};
    for (const std::int32_t direction : directions) {
        FindOptions options;
        options.sort = Doc{{"device_id", direction}};
        options.projection = Doc{{"_id", 0}, {"device_id", 1}};
        options.limit = 1;
        auto task = collection.find({}, std::move(options));
        const auto found = co_await std::move(task);
        bson_iter_t it;
        if (!found.empty() &&
            (!bson_iter_init_find(&it, found.front().get(), "device_id") || !BSON_ITER_HOLDS_BINARY(&it))) {
            co_return true;
        }
    }
    co_return false;
}

}  // namespace

awaitable<std::uint64_t> rebuild_archive_status(const Database& db, Doc delete_filter,
                                                std::optional<Doc> readings_filter, TimestampParser parser) {
    auto task = rebuild_part(db, delete_filter, std::move(readings_filter), parser);
    const std::uint64_t count = co_await std::move(task);
    log.info("Пересчёт archive_status завершён: {} документов", count);
    co_return count;
}

awaitable<std::uint64_t> rebuild_every_archive_status(const Database& db, TimestampParser parser,
                                                      std::size_t page_devices) {
    std::array<DeviceIdWalk, 2> walks{DeviceIdWalk{db.collection("readings")},
                                      DeviceIdWalk{db.collection("archive_status")}};
    std::uint64_t count = 0;
    for (;;) {
        auto next = next_page(walks, std::max<std::size_t>(page_devices, 1));
        Array ids = co_await std::move(next);
        if (ids.empty()) break;
        const Doc page{{"device_id", Doc{{"$in", std::move(ids)}}}};
        auto task = rebuild_part(db, page, page, parser);
        count += co_await std::move(task);
    }
    // What no walk reached: the documents whose device id is no binary (or absent), where the
    // ends of the indexes show any (a scan of the collections, which none needs otherwise).
    bool others_stored = false;
    constexpr std::array<const char*, 2> collections{"readings", "archive_status"};
    for (const char* name : collections) {
        auto look = holds_other_ids(db.collection(name));
        const bool held = co_await std::move(look);
        others_stored = others_stored || held;
    }
    if (others_stored) {
        const Doc others{{"device_id", Doc{{"$not", Doc{{"$type", "binData"}}}}}};
        auto task = rebuild_part(db, others, others, parser);
        count += co_await std::move(task);
    }
    log.info("Пересчёт archive_status завершён: {} документов", count);
    co_return count;
}

}  // namespace zav::db
