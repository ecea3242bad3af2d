/*
 * Stores and reads the scheduler's rules, settings and journal, each in its own collection,
 * converting between documents and records on the way. Most public functions build the filter and
 * the document at once and pass them to a coroutine or a collection operation. A rule can be read
 * whole, or with its device list cut to one id while the list itself is fetched page by page with
 * repeats removed. An unreadable rule or settings document fails its call, whereas an unreadable
 * journal record is logged and skipped.
 */
#include "db/schedules.hpp"

#include "error/decode_error.hpp"
#include "log/log.hpp"
#include "records/stored_uuid.hpp"

#include <bson/bson.h>
#include <fmt/format.h>

#include <unordered_set>

namespace zav::db {

namespace sch = zav::scheduler;

// The public operations are plain functions that hand their arguments by value to the
// coroutines below, so that nothing the caller passed by reference is read after a
// suspension.
namespace {

awaitable<std::optional<sch::PollSchedule>> find_schedule(Collection schedules, Doc filter) {
    auto found = co_await schedules.find_one(std::move(filter));
    if (!found) co_return std::nullopt;
    co_return sch::poll_schedule_from_bson(*found);
}

// Nothing is caught here, so the caller gets either all the rules or the error, never a partial
// list.
awaitable<std::vector<sch::PollSchedule>> find_schedules(Collection schedules) {
    const auto documents = co_await schedules.find({});
    std::vector<sch::PollSchedule> rules;
    rules.reserve(documents.size());
    for (const auto& d : documents) rules.push_back(sch::poll_schedule_from_bson(d));
    co_return rules;
}

awaitable<sch::SchedulerConfig> load_config(Collection configs) {
    auto found = co_await configs.find_one({});
    if (!found) co_return sch::default_scheduler_config();
    co_return sch::scheduler_config_from_bson(*found);
}

// Gives the matched count rather than the modified one: a replacement equal to what is stored
// still gives 1, so 0 means only that no rule had the id.
awaitable<std::int64_t> replace_rule(Collection schedules, Doc filter, zav::bson::Document replacement) {
    const auto result = co_await schedules.replace_one(std::move(filter), std::move(replacement));
    co_return result.matched;
}

// The empty filter matches whatever document is there, so no id is needed to find the settings;
// the last argument asks for an insert when there is none.
awaitable<void> save_config(Collection configs, zav::bson::Document replacement) {
    co_await configs.replace_one({}, std::move(replacement), true);
}

// The database applies the limit before the documents are read here, so a caller cannot take an
// answer shorter than `limit` for the end of the journal.
awaitable<std::vector<sch::SchedulerJournalRecord>> find_journal(Collection journal, Doc filter, std::int64_t limit) {
    FindOptions options;
    options.sort = Doc{{"timestamp", -1}};
    options.limit = limit;
    const auto documents = co_await journal.find(std::move(filter), std::move(options));
    std::vector<sch::SchedulerJournalRecord> records;
    records.reserve(documents.size());
    for (const auto& d : documents) {
        // Caught for each document apart, so that one bad record does not hide the others. Only
        // zav::Error is skipped; any other exception still fails the call.
        try {
            records.push_back(sch::journal_record_from_bson(d));
        } catch (const zav::Error& e) {
            zav::log::target("zav_server::db")
                .warn("scheduler_journal: пропущена запись _id={}: {}", debug_document_id(d), e.what());
        }
    }
    co_return records;
}

std::string debug_value(const bson_iter_t& it) {
    switch (bson_iter_type(&it)) {
        case BSON_TYPE_OID: {
            // 24 hex digits and the terminating zero.
            char hex[25];
            bson_oid_to_string(bson_iter_oid(&it), hex);
            return fmt::format("ObjectId(\"{}\")", hex);
        }
        case BSON_TYPE_UTF8: {
            std::uint32_t length = 0;
            const char* text = bson_iter_utf8(&it, &length);
            // The "?" format quotes and escapes the text, so a line break in an id cannot split
            // the log line.
            return fmt::format("String({:?})", std::string_view(text, length));
        }
        case BSON_TYPE_INT32: return fmt::format("Int32({})", bson_iter_int32(&it));
        case BSON_TYPE_INT64: return fmt::format("Int64({})", bson_iter_int64(&it));
        case BSON_TYPE_NULL: return "Null";
        default: {
            // Any other kind of id: its value in relaxed extended JSON.
            bson_t single = BSON_INITIALIZER;
            // The JSON writer takes whole documents, so the value is wrapped in one and the text
            // shows it under "_id".
            bson_append_iter(&single, "_id", 3, &it);
            std::size_t length = 0;
            char* json = bson_as_relaxed_extended_json(&single, &length);
            // The text is copied before the buffer is released, as libbson allocated it and
            // bson_free must take it back. A failed conversion gives an empty text.
            std::string text = json ? std::string(json, length) : std::string();
            bson_free(json);
            bson_destroy(&single);
            return text;
        }
    }
}

}  // namespace

std::string debug_document_id(const zav::bson::Document& doc) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc.get(), "_id")) return "None";
    return fmt::format("Some({})", debug_value(it));
}

// For a `before` of 10:00:00.250000000 the "$lt" text misses "10:00:00Z" and "10:00:00.2Z",
// because "Z" sorts after both "." and the digits; these two are listed by name. "10:00:00.25Z" is
// the same instant and stays out.
Doc journal_before_filter(const DateTime& before) {
    std::string second = before.to_rfc3339_seconds();
    second.pop_back();  // the "Z"
    // Padded to nine digits, since 5000000 nanoseconds must read "005000000" to be a fraction of a
    // second.
    const std::string digits = fmt::format("{:09}", before.nanosecond());
    Array shorter;
    // Stops at the first cut that loses only zeros: from there on the shorter texts name `before`
    // itself, which is not earlier than itself. On a whole second that is at once, and "$lt" alone
    // is enough.
    for (std::size_t kept = 0; kept < digits.size(); ++kept) {
        // The text cut to `kept` digits names an earlier instant when a cut digit is not 0.
        if (digits.find_first_not_of('0', kept) == std::string::npos) break;
        shorter.emplace_back(kept ? fmt::format("{}.{}Z", second, digits.substr(0, kept)) : second + "Z");
    }
    Doc lower{{"timestamp", Doc{{"$lt", second + "." + digits + "Z"}}}};
    if (shorter.empty()) return lower;
    return Doc{{"$or", Array{std::move(lower), Doc{{"timestamp", Doc{{"$in", std::move(shorter)}}}}}}};
}

// The conversion runs in the call itself, so its error is thrown here and not when the result is
// awaited.
awaitable<void> insert_schedule(const Database& db, const sch::PollSchedule& rule) {
    return db.collection("schedules").insert_one(sch::poll_schedule_to_bson(rule));
}

// `id` only selects the document. The stored rule takes the id inside `rule`, so the two must
// agree for the rule to keep its id.
awaitable<std::int64_t> replace_schedule(const Database& db, zav::Uuid id, const sch::PollSchedule& rule) {
    return replace_rule(db.collection("schedules"), Doc{{"id", Value::uuid(id)}}, sch::poll_schedule_to_bson(rule));
}

awaitable<std::int64_t> delete_schedule_by_id(const Database& db, zav::Uuid id) {
    return db.collection("schedules").delete_one(Doc{{"id", Value::uuid(id)}});
}

awaitable<void> save_scheduler_config(const Database& db, const sch::SchedulerConfig& config) {
    return save_config(db.collection("scheduler_config"), sch::scheduler_config_to_bson(config));
}

awaitable<std::vector<sch::SchedulerJournalRecord>> find_scheduler_journal(const Database& db,
                                                                           std::optional<DateTime> before,
                                                                           std::int64_t limit) {
    return find_journal(db.collection("scheduler_journal"), before ? journal_before_filter(*before) : Doc{}, limit);
}

awaitable<std::optional<sch::PollSchedule>> find_schedule_by_id(const Database& db, zav::Uuid id) {
    return find_schedule(db.collection("schedules"), Doc{{"id", Value::uuid(id)}});
}

awaitable<std::vector<sch::PollSchedule>> find_all_schedules(const Database& db) {
    return find_schedules(db.collection("schedules"));
}

awaitable<std::int64_t> count_enabled_schedules(const Database& db) {
    return db.collection("schedules").count(Doc{{"enabled", true}});
}

DocumentCursor find_schedules_cursor(const Database& db) { return DocumentCursor(db, "schedules", {}); }

namespace {

// The rule's fields, its list cut to its first id at most. Each field is named: with "$slice"
// alone, MongoDB gives every other field, the test server none.
FindOptions without_list() {
    Doc fields;
    // A field added to the stored rule must be added here too, or rules read without their lists
    // will come back lacking it.
    for (const char* key :
         {"id", "name", "interval_secs", "cron_expr", "time_of_day", "days_of_week", "batch_size", "batch_pause_secs",
          "priority", "color", "estimated_duration_secs", "enabled", "device_type_filter", "data_types", "poll_period",
          "retry_delay_mins", "max_devices_per_poll", "created_at", "updated_at"}) {
        fields.push_back({key, std::int32_t{1}});
    }
    fields.push_back({"device_ids", Doc{{"$slice", std::int32_t{1}}}});
    FindOptions options;
    options.projection = std::move(fields);
    return options;
}

// The rule's list from `from` on, at most `most` ("page"), and those of them listed before
// `from` ("repeated"), worked out by the database: neither the list nor its head comes here.
Array listed_page_pipeline(zav::Uuid rule, std::int64_t from, std::int64_t most) {
    // `from` and `most` must fit 32 bits, as "$slice" takes no larger numbers. `most` must be
    // above 0, and a negative `from` would count from the list's end.
    const auto at = static_cast<std::int32_t>(from);
    Doc fields{{"_id", std::int32_t{0}},
               {"page", Doc{{"$slice", Array{"$device_ids", at, static_cast<std::int32_t>(most)}}}}};
    // On the first page nothing is listed before, so "repeated" is left out and uuids_in reads it
    // as empty.
    if (at > 0) {
        // With the list a, b, a, c, b, `from` 2 and `most` 2, the page is a, c and the head a, b,
        // so "repeated" holds a.
        fields.push_back(
            {"repeated",
             Doc{{"$setIntersection", Array{Doc{{"$slice", Array{"$device_ids", at, static_cast<std::int32_t>(most)}}},
                                            Doc{{"$slice", Array{"$device_ids", at}}}}}}});
    }
    return Array{Value(Doc{{"$match", Doc{{"id", Value::uuid(rule)}}}}), Value(Doc{{"$project", std::move(fields)}})};
}

std::vector<zav::Uuid> uuids_in(const zav::bson::Document& row, const char* key) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, row.get(), key)) return {};
    return zav::records::bsonr::read_list(it, sch::detail::read_uuid_or_text);
}

awaitable<ListedPage> listed_page(Collection schedules, zav::Uuid rule, std::int64_t from, std::int64_t most) {
    auto aggregate = schedules.aggregate(listed_page_pipeline(rule, from, most));
    const auto rows = co_await std::move(aggregate);
    ListedPage page;
    if (rows.empty()) co_return page;
    page.ids = uuids_in(rows.front(), "page");
    // Taken before repeats are removed, because the next page starts at `from` plus `read`. A page
    // may have no ids left and still not be the last, so the end is told by `read`, not by `ids`.
    page.read = static_cast<std::int64_t>(page.ids.size());
    // Each id once, where it is first listed: those listed before the page, and repeats within it,
    // go.
    std::unordered_set<zav::Uuid> seen;
    for (const auto& id : uuids_in(rows.front(), "repeated")) seen.insert(id);
    // An insert that fails means the id was seen before. With a already in `seen`, a page of a, c,
    // c, d is left as c, d.
    std::erase_if(page.ids, [&](const zav::Uuid& id) { return !seen.insert(id).second; });
    co_return page;
}

}  // namespace

// A rule read this way must not be passed to replace_schedule: its list holds one id at most, and
// the rest of the stored list would be lost.
DocumentCursor find_schedules_without_lists_cursor(const Database& db) {
    return DocumentCursor(db, "schedules", {}, without_list());
}

// A coroutine itself, unlike its neighbours: `db` is read when the result is first awaited, not at
// the call, so it has to live until then.
awaitable<std::optional<sch::PollSchedule>> find_schedule_without_list(const Database& db, zav::Uuid id) {
    auto find = db.collection("schedules").find_one(Doc{{"id", Value::uuid(id)}}, without_list());
    const auto found = co_await std::move(find);
    if (!found) co_return std::nullopt;
    co_return sch::poll_schedule_from_bson(*found);
}

awaitable<ListedPage> find_listed_page(const Database& db, zav::Uuid rule, std::int64_t from, std::int64_t most) {
    return listed_page(db.collection("schedules"), rule, from, most);
}

awaitable<sch::SchedulerConfig> load_scheduler_config(const Database& db) {
    return load_config(db.collection("scheduler_config"));
}

// The converted record selects the overload that takes a document, so this does not call itself.
awaitable<void> insert_journal_record(const Database& db, const sch::SchedulerJournalRecord& record) {
    return insert_journal_record(db, sch::journal_record_to_bson(record));
}

std::vector<sch::SchedulerJournalEntry> build_journal_entries(const std::vector<sch::SchedulerJournalRecord>& records) {
    std::vector<sch::SchedulerJournalEntry> entries;
    entries.reserve(records.size());
    for (const auto& record : records) entries.push_back(sch::to_journal_entry(record));
    return entries;
}

}  // namespace zav::db
