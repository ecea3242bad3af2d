/*
 * Counts the devices of a run's selection inside the database with aggregation pipelines. The
 * selection first becomes a starting collection and stages that leave one row for each device, its
 * id under "device". The plain count goes straight to the final grouping; the count of complete
 * months first joins each row to its archive statuses and keeps the rows where one of them passes.
 * Both end in the same coroutine, which appends the grouping and reads the single number back.
 */
#include "db/run_counts.hpp"

#include "error/decode_error.hpp"

#include <bson/bson.h>

namespace zav::db {

namespace {

// The selection's devices, one row each with its id under "device", and the collection the
// pipeline starts from.
std::pair<std::string, Array> selected_rows(const Database& db, RunSelection selection) {
    // The rule id is not used here. With no filter the match is empty, so every stored device
    // counts.
    if (!selection.listed) {
        return {db.devices_collection().name(),
                Array{Value(Doc{{"$match", selection.filter.value_or(Doc{})}}),
                      Value(Doc{{"$project", Doc{{"_id", std::int32_t{0}}, {"device", "$id"}}}})}};
    }
    // A rule that is gone matches nothing, so no row follows and the count is 0. A list of a, b, a
    // becomes two rows.
    Array pipeline{
        Value(Doc{{"$match", Doc{{"id", Value::uuid(selection.rule)}}}}),
        // Each listed id once.
        Value(Doc{{"$project",
                   Doc{{"_id", std::int32_t{0}}, {"device", Doc{{"$setUnion", Array{"$device_ids", Array{}}}}}}}}),
        Value(Doc{{"$unwind", "$device"}}),
    };
    // Without a filter a listed id counts even when no stored device has it; with one, its device
    // must be found and match.
    if (selection.filter) {
        // Each condition put on the devices the id names.
        Doc on_found;
        // The keys must be field names: "enabled" becomes "found.enabled", while an operator such
        // as "$or" would lose its meaning behind the prefix.
        for (auto& [key, condition] : *selection.filter) on_found.push_back({"found." + key, std::move(condition)});
        pipeline.emplace_back(Doc{{"$lookup", Doc{{"from", db.devices_collection().name()},
                                                  {"localField", "device"},
                                                  {"foreignField", "id"},
                                                  {"as", "found"}}}});
        // "found" is matched as an array and not unwound, so an id stays one row however many
        // devices share it.
        pipeline.emplace_back(Doc{{"$match", std::move(on_found)}});
    }
    return {"schedules", std::move(pipeline)};
}

// The count of a row {"n": count}; a plain function: a coroutine's frame does not keep the
// iterator's alignment.
std::int64_t count_of(const zav::bson::Document& row) {
    bson_iter_t n;
    // The sum may come back as a 32-bit or a 64-bit integer, and bson_iter_as_int64 reads either.
    if (!bson_iter_init_find(&n, row.get(), "n")) throw zav::decode::missing_field("n");
    return bson_iter_as_int64(&n);
}

awaitable<std::int64_t> counted(Collection collection, Array pipeline) {
    // The constant "_id" puts all rows in one group. Over no rows "$group" gives no document at
    // all, not a zero, hence the check for empty rows below.
    pipeline.emplace_back(Doc{{"$group", Doc{{"_id", Value()}, {"n", Doc{{"$sum", std::int32_t{1}}}}}}});
    auto aggregate = collection.aggregate(std::move(pipeline));
    const auto rows = co_await std::move(aggregate);
    co_return rows.empty() ? 0 : count_of(rows.front());
}

// Whether the archive status "$$s" is the month's hourly one with at least `hours` hours listed
// over its days.
Value complete_status(std::int32_t year, std::int32_t month, std::int64_t hours) {
    // Days listing 3 and 2 hours sum to 5, which passes for `hours` 5 and fails for 6. A status
    // without "days" sums to 0. Each day's value has to be an array, since "$size" fails the
    // aggregation on anything else.
    const Doc listed{
        {"$sum", Doc{{"$map", Doc{{"input", Doc{{"$objectToArray", Doc{{"$ifNull", Array{"$$s.days", Doc{}}}}}}},
                                  {"as", "day"},
                                  {"in", Doc{{"$size", "$$day.v"}}}}}}}};
    return Doc{{"$and", Array{Doc{{"$eq", Array{"$$s.year", year}}}, Doc{{"$eq", Array{"$$s.month", month}}},
                              Doc{{"$eq", Array{"$$s.data_type", "hourly"}}}, Doc{{"$gte", Array{listed, hours}}}}}};
}

}  // namespace

awaitable<std::int64_t> count_selected(const Database& db, RunSelection selection) {
    auto [collection, pipeline] = selected_rows(db, std::move(selection));
    return counted(db.collection(std::move(collection)), std::move(pipeline));
}

awaitable<std::int64_t> count_complete(const Database& db, RunSelection selection, std::int32_t year,
                                       std::int32_t month, std::int64_t hours) {
    auto [collection, pipeline] = selected_rows(db, std::move(selection));
    // The join brings the device's statuses of all months and kinds; the next stage picks among
    // them.
    pipeline.emplace_back(Doc{
        {"$lookup",
         Doc{{"from", "archive_status"}, {"localField", "device"}, {"foreignField", "device_id"}, {"as", "status"}}}});
    // Binds "$$s" for complete_status. Several passing statuses still count the device once, and a
    // device with no status gives false, even for `hours` 0.
    pipeline.emplace_back(
        Doc{{"$project",
             Doc{{"complete",
                  Doc{{"$anyElementTrue", Array{Doc{{"$map", Doc{{"input", "$status"},
                                                                 {"as", "s"},
                                                                 {"in", complete_status(year, month, hours)}}}}}}}}}}});
    pipeline.emplace_back(Doc{{"$match", Doc{{"complete", true}}}});
    return counted(db.collection(std::move(collection)), std::move(pipeline));
}

}  // namespace zav::db
