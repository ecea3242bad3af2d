/*
 * Builds the queries behind the log lists and the traffic table. The two lists only put together a
 * filter, a newest-first sort and a limit for a DocumentCursor, which does the reading; the
 * traffic sums are computed by the database and come back whole. event_time_condition touches no
 * database: it returns a filter document on "timestamp", built from one text range for whole
 * seconds and from width_range for the seconds the bounds fall in.
 */
#include "db/logs.hpp"

#include "db/readings.hpp"
#include "records/traffic.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

namespace zav::db {

DocumentCursor find_protocol_logs(const Database& db, const zav::Uuid& device_id, std::uint64_t limit) {
    FindOptions options;
    options.sort = Doc{{"timestamp", std::int32_t{-1}}};
    options.limit = static_cast<std::int64_t>(limit);
    return DocumentCursor(db, "protocol_logs", Doc{{"device_id", Value::uuid(device_id)}}, std::move(options));
}

namespace {

// The fraction widths of stored times and the powers that go with them.
constexpr std::array<unsigned, 3> widths{3, 6, 9};
constexpr std::uint64_t power10(unsigned n) {
    std::uint64_t p = 1;
    while (n-- > 0) p *= 10;
    return p;
}

// Stored texts of the second of `second_start` (no "Z") with exactly `width` fraction digits
// whose fraction lies within [lo, hi] (in units of 10^-width s).
Value width_range(const std::string& second_start, unsigned width, std::uint64_t lo, std::uint64_t hi) {
    const auto text = [&](std::uint64_t digits) { return fmt::format("{}.{:0{}}Z", second_start, digits, width); };
    // Zero padding makes text order equal number order within one width: for width 3, 2 to 999
    // becomes ".002Z" to ".999Z". The regex is still needed, since a longer fraction such as
    // ".003500Z" also sorts inside that range.
    return Value(Doc{{"$and", Array{Value(Doc{{"timestamp", Doc{{"$gte", text(lo)}, {"$lte", text(hi)}}}}),
                                    Value(Doc{{"timestamp", Regex{fmt::format("\\.[0-9]{{{}}}Z$", width), ""}}})}}});
}

}  // namespace

Doc event_time_condition(std::optional<zav::DateTime> from, std::optional<zav::DateTime> to) {
    if (!from && !to) return {};
    // An empty $in matches no document, so reversed bounds give an empty result and not an
    // unfiltered one.
    if (from && to && *from > *to) return Doc{{"timestamp", Doc{{"$in", Array{}}}}};
    Array branches;
    // Whole seconds strictly between the two bounds' own seconds.
    Doc between;
    if (from) between.push_back({"$gte", second_start_text(from->trunc_seconds() + std::chrono::seconds(1))});
    // The text without "Z" is a prefix of every stored time of its second and sorts before them
    // all, so $lt leaves the whole second of `to` out and $gte above takes a whole second in. With
    // both bounds in one second this range is empty.
    if (to) between.push_back({"$lt", second_start_text(to->trunc_seconds())});
    branches.emplace_back(Doc{{"timestamp", std::move(between)}});
    // The bounds' own seconds, width by width.
    const auto bound_second = [&](const zav::DateTime& second, bool lower, bool upper) {
        const auto start = second_start_text(second);
        const std::uint64_t f = lower ? from->subsec_nanos() : 0;
        const std::uint64_t t = upper ? to->subsec_nanos() : 999'999'999;
        // A time without a fraction is the very start of its second, so it matches only when the
        // lower limit is that start.
        if (f == 0) branches.emplace_back(Doc{{"timestamp", start + "Z"}});
        for (const auto w : widths) {
            const auto scale = power10(9 - w);
            const std::uint64_t lo = (f + scale - 1) / scale;  // the first fraction at or after from
            // For `from` at 1,500,000 ns and width 3, lo is 2 (".002"); for `to` at the same
            // fraction, hi is 1 (".001"). At 999,500,000 ns lo becomes 1000, above the highest hi
            // of 999, and the width is skipped.
            const std::uint64_t hi = std::min(t / scale, power10(w) - 1);
            if (lo <= hi) branches.push_back(width_range(start, w, lo, hi));
        }
    };
    const auto from_second = from ? std::optional(from->trunc_seconds()) : std::nullopt;
    const auto to_second = to ? std::optional(to->trunc_seconds()) : std::nullopt;
    // One second holding both bounds needs both limits in the same ranges: for .2 to .7, two
    // separate calls joined by $or would match the whole second.
    if (from_second && to_second && *from_second == *to_second) {
        bound_second(*from_second, true, true);
    } else {
        if (from_second) bound_second(*from_second, true, false);
        if (to_second) bound_second(*to_second, false, true);
    }
    return Doc{{"$or", std::move(branches)}};
}

DocumentCursor find_event_logs(const Database& db, Doc filter, std::int64_t limit, std::optional<std::uint64_t> skip) {
    FindOptions options;
    options.sort = Doc{{"timestamp", std::int32_t{-1}}};
    options.limit = limit;
    // The driver's skip is signed; a larger value is capped so that it can't turn negative.
    if (skip) options.skip = static_cast<std::int64_t>(std::min<std::uint64_t>(*skip, INT64_MAX));
    return DocumentCursor(db, "event_logs", std::move(filter), std::move(options));
}

awaitable<std::vector<zav::records::TrafficRow>> aggregate_traffic(const Database& db, const zav::DateTime& since,
                                                                   std::int64_t limit) {
    limit = std::clamp<std::int64_t>(limit, 1, 200);
    const auto sum = [](const char* key) {
        // A missing or null field counts as 0, so older or partial documents still add their other
        // sums.
        return Value(Doc{{"$sum", Doc{{"$ifNull", Array{Value(std::string("$") + key), Value(std::int64_t{0})}}}}});
    };
    // The order of stages matters: $match comes before the grouping, and $sort before $limit, so
    // that the limit keeps the top devices and not arbitrary ones.
    Array pipeline{
        Value(Doc{{"$match", Doc{{"timestamp", Doc{{"$gte", since.to_rfc3339()}}}}}}),
        Value(Doc{{"$group", Doc{{"_id", "$device_id"},
                                 {"bytes_tx_ok", sum("bytes_tx_ok")},
                                 {"bytes_rx_ok", sum("bytes_rx_ok")},
                                 {"bytes_tx_err", sum("bytes_tx_err")},
                                 {"bytes_rx_err", sum("bytes_rx_err")},
                                 {"exchanges_ok", sum("exchanges_ok")},
                                 {"exchanges_err", sum("exchanges_err")}}}}),
        Value(Doc{{"$sort", Doc{{"exchanges_err", std::int32_t{-1}}, {"exchanges_ok", std::int32_t{-1}}}}}),
        Value(Doc{{"$limit", limit}}),
    };
    auto task = db.collection("protocol_logs").aggregate(std::move(pipeline));
    const auto documents = co_await std::move(task);
    std::vector<zav::records::TrafficRow> rows;
    rows.reserve(documents.size());
    for (const auto& d : documents) rows.push_back(zav::records::traffic_row_from_bson(d));
    co_return rows;
}

}  // namespace zav::db
