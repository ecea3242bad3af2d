/*
 * Stores and reads devices, facilities, readings and log entries: records are encoded to BSON
 * before a write, and documents go through the decoder of their record after a read. Lookups by id
 * share find_by_id, whole lists are decoded by read_all, and the id-only device reads drain a
 * cursor through read_to_end. No state is kept between calls; everything runs on the Database
 * passed in. A coroutine holds its reference parameters only as references, so the caller must
 * keep the database and the record alive until the awaitable has finished.
 */
#include "db/records.hpp"

#include "error/decode_error.hpp"

#include <bson/bson.h>

#include <fmt/format.h>

#include <limits>
#include <string>
#include <unordered_set>

namespace zav::db {

namespace {

// Takes the database, the id and the reader by value because its callers return the awaitable
// without awaiting it: the copies live in the coroutine's frame, whatever happens to the callers'
// arguments. The collection name stays a bare pointer, so it must be a string literal or live as
// long.
template <typename Record, typename Read>
awaitable<std::optional<Record>> find_by_id(Database db, const char* collection, zav::Uuid id, Read read) {
    auto c = db.collection(collection);
    auto task = c.find_one(Doc{{"id", Value::uuid(id)}});
    auto found = co_await std::move(task);
    if (!found) co_return std::nullopt;
    co_return read(*found);
}

// The text under `key` of a document (empty when it is no string).
std::string text_field(const zav::bson::Document& document, const char* key) {
    bson_iter_t it;
    // A missing key and a value of another type give the same empty text, so a caller cannot tell
    // them apart from an empty string.
    if (!bson_iter_init_find(&it, document.get(), key) || !BSON_ITER_HOLDS_UTF8(&it)) return {};
    std::uint32_t length = 0;
    const char* text = bson_iter_utf8(&it, &length);
    // Built from the stored length and not up to the first zero byte, so that text containing such
    // a byte is kept whole.
    return std::string(text, length);
}

// Every document read into a record; the first unreadable one fails the whole list.
template <typename Read>
auto read_all(const std::vector<zav::bson::Document>& documents, Read read) {
    // The call to front() stands inside decltype and is never run, so an empty list is fine here;
    // it only yields the record type that `read` returns.
    std::vector<decltype(read(documents.front()))> result;
    result.reserve(documents.size());
    for (const auto& d : documents) result.push_back(read(d));
    return result;
}

}  // namespace

awaitable<std::optional<zav::records::Device>> find_device_by_id(const Database& db, zav::Uuid id) {
    return find_by_id<zav::records::Device>(db, "devices", id, [](const zav::bson::Document& d) {
        return zav::records::device_from_bson(d);
    });
}

awaitable<std::optional<zav::records::Facility>> find_facility_by_id(const Database& db, zav::Uuid id) {
    return find_by_id<zav::records::Facility>(db, "facilities", id, [](const zav::bson::Document& d) {
        return zav::records::facility_from_bson(d);
    });
}

awaitable<std::vector<zav::records::Device>> find_all_devices(const Database& db) {
    // The reference to the database is handed on into the find_devices coroutine, so it must
    // outlive the awaitable returned here.
    return find_devices(db, {}, std::nullopt, std::nullopt);
}

namespace {

// The limit and the skip of the device list, each sent only when given.
FindOptions device_list_options(std::optional<std::int64_t> limit, std::optional<std::uint64_t> skip) {
    FindOptions options;
    options.limit = limit;
    if (skip) {
        // Compared while still unsigned, before the cast below: 9223372036854775808 would
        // otherwise turn into a negative skip. The largest signed value itself still passes.
        if (*skip > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw DbError(fmt::format("skip {} is out of range", *skip), 0, 0);
        }
        options.skip = static_cast<std::int64_t>(*skip);
    }
    return options;
}

// Holds its own Database and id array, since find_device_names returns this awaitable and its own
// parameters are gone by the time the query runs.
awaitable<std::unordered_map<zav::Uuid, std::string>> find_names_of(Database db, Array ids) {
    FindOptions options;
    // MongoDB returns "_id" unless it is switched off by name, hence the explicit 0 beside the two
    // wanted fields.
    options.projection = Doc{{"_id", 0}, {"id", 1}, {"name", 1}};
    auto task = db.devices_collection().find(Doc{{"id", Doc{{"$in", std::move(ids)}}}}, std::move(options));
    const auto documents = co_await std::move(task);
    std::unordered_map<zav::Uuid, std::string> names;
    for (const auto& d : documents) {
        // A document without a readable id and name is passed over instead of failing the call,
        // unlike in read_all.
        if (auto named = zav::records::device_name_from_bson(d))
            names.insert_or_assign(named->id, std::move(named->name));
    }
    co_return names;
}

}  // namespace

awaitable<std::vector<zav::records::Device>> find_devices(const Database& db, Doc filter,
                                                          std::optional<std::int64_t> limit,
                                                          std::optional<std::uint64_t> skip) {
    // Runs inside the coroutine, so an out-of-range skip reaches the caller through the awaitable,
    // whereas find_devices_cursor throws from the call itself.
    auto options = device_list_options(limit, skip);
    auto devices = db.devices_collection();
    auto task = devices.find(std::move(filter), std::move(options));
    const auto documents = co_await std::move(task);
    co_return read_all(documents, [](const zav::bson::Document& d) { return zav::records::device_from_bson(d); });
}

DocumentCursor find_devices_cursor(const Database& db, Doc filter, std::optional<std::int64_t> limit,
                                   std::optional<std::uint64_t> skip) {
    return DocumentCursor(db, "devices", std::move(filter), device_list_options(limit, skip));
}

namespace {

// {"$gt": the "_id" of `document`}.
zav::bson::Document after_id(const zav::bson::Document& document) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, document.get(), "_id")) throw zav::Error("a device without \"_id\"");
    zav::bson::Document after;
    // Copies the value with its BSON type, whatever that is, so that the comparison on the next
    // page is made against the same type. The 3 is the length of "$gt".
    bson_append_iter(after.get(), "$gt", 3, &it);
    return after;
}

// Every document of `cursor` to `each`, one batch at a time.
awaitable<void> read_to_end(DocumentCursor& cursor, std::function<void(const zav::bson::Document&)> each) {
    // Asks the cursor at least once, then goes on for as long as the awaited answer says there is
    // more. The cursor is held by reference and `each` may refer to the caller's locals, so the
    // caller must await this before leaving their scope.
    for (bool more = true; more;) {
        auto task = cursor.next([&](const zav::bson::Document& d) {
            each(d);
            return true;
        });
        more = co_await std::move(task);
    }
}

}  // namespace

// Paging by key instead of by skip: each page starts strictly above the last "_id" of the page
// before. With stored "_id" 1, 2, 3 and `most` 2, the first page holds 1 and 2 and gives {"$gt":
// 2}, the second holds 3 and gives {"$gt": 3}, and the third is empty with no `after`. A missing
// `after` therefore marks the end; a page that is not full still carries one.
awaitable<DeviceIdPage> find_device_id_page(const Database& db, Doc filter, std::optional<zav::bson::Document> after,
                                            std::int64_t most) {
    if (after) filter.push_back({"_id", Value(std::move(*after))});
    FindOptions options;
    options.projection = Doc{{"_id", 1}, {"id", 1}};
    // The ascending order is what makes the last document the highest "_id" of the page; without
    // it the next page could skip or repeat devices.
    options.sort = Doc{{"_id", 1}};
    options.limit = most;
    // A batch is never larger than 1024 documents, which also keeps the cast to 32 bits in range:
    // `most` 10 asks for batches of 10, `most` 5000 for batches of 1024.
    options.batch_size = static_cast<std::int32_t>(std::min<std::int64_t>(most, 1024));
    DocumentCursor cursor(db, "devices", std::move(filter), std::move(options));
    DeviceIdPage page;
    std::optional<zav::bson::Document> last;
    auto read = read_to_end(cursor, [&](const zav::bson::Document& d) {
        page.ids.push_back(zav::records::device_id_of_bson(d));
        // Overwritten by each document, so that after the read it holds the last one of the page.
        last = d;
    });
    co_await std::move(read);
    if (last) page.after = after_id(*last);
    co_return page;
}

awaitable<std::vector<zav::Uuid>> find_listed_device_ids(const Database& db, std::vector<zav::Uuid> ids, Doc filter) {
    if (ids.empty()) co_return ids;
    Array wanted;
    wanted.reserve(ids.size());
    for (const auto& id : ids) wanted.emplace_back(Value::uuid(id));
    filter.push_back({"id", Doc{{"$in", std::move(wanted)}}});
    FindOptions options;
    options.projection = Doc{{"_id", 0}, {"id", 1}};
    DocumentCursor cursor(db, "devices", std::move(filter), std::move(options));
    // A set, because several stored devices may carry the same id and only its presence matters
    // here.
    std::unordered_set<zav::Uuid> found;
    auto read =
        read_to_end(cursor, [&](const zav::bson::Document& d) { found.insert(zav::records::device_id_of_bson(d)); });
    co_await std::move(read);
    // Filters the caller's own list instead of returning what the database gave, which keeps the
    // caller's order; an id listed twice stays listed twice.
    std::erase_if(ids, [&](const zav::Uuid& id) { return !found.contains(id); });
    co_return ids;
}

awaitable<std::unordered_map<zav::Uuid, std::string>> find_device_names(const Database& db,
                                                                        std::vector<zav::Uuid> ids) {
    Array wanted;
    wanted.reserve(ids.size());
    for (const auto& id : ids) wanted.emplace_back(Value::uuid(id));
    return find_names_of(db, std::move(wanted));
}

awaitable<std::vector<DeviceTypeCount>> count_named_device_types(const Database& db) {
    std::vector<zav::records::DeviceType> named;
    named.reserve(zav::records::DeviceType::kNamedCount);
    // Builds each model from its index, so the named models must be numbered from 0 to kNamedCount
    // - 1 without a gap.
    for (std::size_t i = 0; i < zav::records::DeviceType::kNamedCount; ++i) {
        named.emplace_back(static_cast<zav::records::DeviceType::Model>(i));
    }
    // The match lets only the name strings through, which leaves out Custom types, stored as
    // documents. Grouping puts the stored type under "_id", and the projection moves it back to
    // "device_type", where the device's decoder looks for it: two devices of type "A" become
    // {"_id": "A", "count": 2}, then {"device_type": "A", "count": 2}. A model without devices
    // gets no row.
    Array pipeline{
        Value(Doc{{"$match", device_types_filter(named)}}),
        Value(Doc{{"$group", Doc{{"_id", "$device_type"}, {"count", Doc{{"$sum", std::int32_t{1}}}}}}}),
        Value(Doc{{"$project", Doc{{"_id", std::int32_t{0}}, {"device_type", "$_id"}, {"count", std::int32_t{1}}}}}),
    };
    auto task = db.devices_collection().aggregate(std::move(pipeline));
    const auto rows = co_await std::move(task);
    co_return read_all(rows, [](const zav::bson::Document& row) {
        bson_iter_t count;
        if (!bson_iter_init_find(&count, row.get(), "count")) throw zav::decode::missing_field("count");
        // The sum starts as a 32-bit integer and the server widens it when it outgrows that, so
        // the count is read in a way that accepts both widths.
        return DeviceTypeCount{zav::records::device_type_of_bson(row), bson_iter_as_int64(&count)};
    });
}

Doc device_search_filter(const std::optional<std::string>& search, const std::optional<std::string>& resource_type) {
    Doc filter;
    if (search && !search->empty()) {
        // Escaping makes the search text literal: "a.b" finds a dot between the letters, not just
        // any character.
        const Regex regex{escape_regex(*search), "i"};
        Array conditions;
        for (const char* field :
             {"name", "serial_number", "location", "metadata.consumer", "metadata.address", "metadata.device_number"}) {
            // One condition a field, so that a match in any of them is enough; the dotted names
            // reach into the embedded "metadata" document.
            conditions.emplace_back(Doc{{field, regex}});
        }
        filter.push_back({"$or", std::move(conditions)});
    }
    // Stands beside "$or", so both must hold, and it compares the whole text with regard to case,
    // unlike the search.
    if (resource_type && !resource_type->empty()) filter.push_back({"resource_type", *resource_type});
    return filter;
}

// An empty list gives an empty "$in", which matches no device at all, not every device.
Doc device_types_filter(const std::vector<zav::records::DeviceType>& types) {
    Array stored;
    stored.reserve(types.size());
    for (const auto& type : types) {
        if (type.is_custom()) {
            // MongoDB compares an embedded document as a whole, so this finds only a type stored
            // with exactly this one field and text.
            stored.emplace_back(Doc{{"custom", type.custom_text()}});
        } else {
            stored.emplace_back(std::string(zav::records::device_type_name(type.model())));
        }
    }
    return Doc{{"device_type", Doc{{"$in", std::move(stored)}}}};
}

awaitable<void> insert_device(const Database& db, const zav::records::Device& device) {
    auto collection = db.devices_collection();
    auto task = collection.insert_one(zav::records::device_to_bson(device));
    co_await std::move(task);
}

awaitable<std::int64_t> replace_device(const Database& db, zav::Uuid id, const zav::records::Device& device) {
    auto collection = db.devices_collection();
    auto task = collection.replace_one(Doc{{"id", Value::uuid(id)}}, zav::records::device_to_bson(device));
    const auto result = co_await std::move(task);
    // Counts documents found, not documents changed: a replacement equal to what is stored still
    // gives 1, and 0 means that no device has the id.
    co_return result.matched;
}

awaitable<std::int64_t> delete_device_by_id(const Database& db, zav::Uuid id) {
    auto collection = db.devices_collection();
    auto task = collection.delete_one(Doc{{"id", Value::uuid(id)}});
    // Gives 0 or 1 even when several devices share the id, since one call removes a single
    // document.
    co_return co_await std::move(task);
}

awaitable<std::int64_t> insert_devices(const Database& db, const std::vector<zav::records::Device>& devices) {
    // MongoDB refuses an insert without documents, so an empty list is answered here.
    if (devices.empty()) co_return 0;
    std::vector<zav::bson::Document> documents;
    documents.reserve(devices.size());
    // All devices are encoded before anything is sent, so one that fails to encode leaves nothing
    // stored.
    for (const auto& device : devices) documents.push_back(zav::records::device_to_bson(device));
    auto collection = db.devices_collection();
    auto task = collection.insert_many(std::move(documents));
    co_return co_await std::move(task);
}

awaitable<std::vector<zav::records::Facility>> find_all_facilities(const Database& db) {
    auto collection = db.collection("facilities");
    auto task = collection.find({});
    const auto documents = co_await std::move(task);
    co_return read_all(documents, [](const zav::bson::Document& d) { return zav::records::facility_from_bson(d); });
}

DocumentCursor find_facilities_cursor(const Database& db) { return DocumentCursor(db, "facilities", {}); }

awaitable<void> insert_facility(const Database& db, const zav::records::Facility& facility) {
    auto collection = db.collection("facilities");
    auto task = collection.insert_one(zav::records::facility_to_bson(facility));
    co_await std::move(task);
}

awaitable<std::int64_t> replace_facility(const Database& db, zav::Uuid id, const zav::records::Facility& facility) {
    auto collection = db.collection("facilities");
    auto task = collection.replace_one(Doc{{"id", Value::uuid(id)}}, zav::records::facility_to_bson(facility));
    const auto result = co_await std::move(task);
    co_return result.matched;
}

awaitable<std::int64_t> delete_facility_by_id(const Database& db, zav::Uuid id) {
    auto collection = db.collection("facilities");
    auto task = collection.delete_one(Doc{{"id", Value::uuid(id)}});
    co_return co_await std::move(task);
}

awaitable<std::int64_t> insert_facilities(const Database& db, const std::vector<zav::records::Facility>& facilities) {
    // The same rules as in insert_devices: nothing is sent for an empty list, and all encoding
    // comes before the insert.
    if (facilities.empty()) co_return 0;
    std::vector<zav::bson::Document> documents;
    documents.reserve(facilities.size());
    for (const auto& facility : facilities) documents.push_back(zav::records::facility_to_bson(facility));
    auto collection = db.collection("facilities");
    auto task = collection.insert_many(std::move(documents));
    co_return co_await std::move(task);
}

// Plain mode makes no lookup first; it relies on the unique index over device, timestamp and data
// type to refuse a second reading, so without that index Duplicate would not be reported.
awaitable<SaveOutcome> save_reading(const Database& db, const zav::records::Reading& reading, bool overwrite) {
    auto document = zav::records::reading_to_bson(reading);
    auto readings = db.collection("readings");
    if (!overwrite) {
        auto task = readings.insert_one(std::move(document));
        try {
            co_await std::move(task);
        } catch (const DbError& error) {
            // Only a duplicate key is an outcome of its own; any other database error goes on to
            // the caller.
            if (error.is_duplicate_key()) co_return SaveOutcome::Duplicate;
            throw;
        }
        co_return SaveOutcome::Inserted;
    }
    // The key in its stored form: the timestamp exactly as the document writes it.
    Doc key{{"device_id", Value::uuid(reading.device_id)},
            {"timestamp", text_field(document, "timestamp")},
            {"data_type", std::string(zav::records::poll_data_type_name(reading.data_type))}};
    // The key has to be built before this line, because its timestamp text is copied out of the
    // document that is moved away here. The last argument asks for an upsert.
    auto task = readings.replace_one(std::move(key), std::move(document), true);
    const auto result = co_await std::move(task);
    // The server names an upserted id only when nothing matched the key and a new document was
    // written; without one, an existing reading was replaced.
    co_return result.upserted_id ? SaveOutcome::Inserted : SaveOutcome::Updated;
}

awaitable<void> insert_event_log(const Database& db, const zav::records::EventLog& entry) {
    auto collection = db.collection("event_logs");
    auto task = collection.insert_one(zav::records::event_log_to_bson(entry));
    co_await std::move(task);
}

namespace {

// One document with its own "_id" into `name` by Collection::insert_many_repeatable.
awaitable<void> insert_one_repeatable(Database db, const char* name, zav::bson::Document document) {
    auto collection = db.collection(name);
    std::vector<zav::bson::Document> one;
    // Pushed instead of given in braces, since an initializer list would copy the document.
    one.push_back(std::move(document));
    auto task = collection.insert_many_repeatable(std::move(one));
    co_await std::move(task);
}

}  // namespace

awaitable<void> insert_event_log_repeatable(const Database& db, zav::bson::Document document) {
    // The document moves into the frame of the coroutine returned here, so nothing of the caller's
    // is referred to later.
    return insert_one_repeatable(db, "event_logs", std::move(document));
}

awaitable<void> insert_protocol_log_repeatable(const Database& db, zav::bson::Document document) {
    return insert_one_repeatable(db, "protocol_logs", std::move(document));
}

awaitable<void> insert_journal_record(const Database& db, zav::bson::Document record) {
    auto collection = db.collection("scheduler_journal");
    // Goes through the plain insert, so the tolerance for a record stored by an earlier try does
    // not apply here.
    auto task = collection.insert_one(std::move(record));
    co_await std::move(task);
}

// Owns the list, so the match can be moved out instead of copied; a caller that passes a named
// list keeps its own untouched. The comparison is exact, including case.
std::optional<zav::records::RegisterValue> find_entry_by_name(std::vector<zav::records::RegisterValue> values,
                                                              std::string_view name) {
    for (auto& value : values) {
        if (value.name == name) return std::move(value);
    }
    return std::nullopt;
}

}  // namespace zav::db
