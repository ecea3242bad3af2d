/*
 * Answers the two GET routes of stored readings, both along one path. A handler opens a database
 * cursor from its query and moves it into json_array_answer, together with the answer places and
 * the function that turns a stored document into a reading and writes it as JSON. The recent route
 * bounds its count first, while the list route passes its limit on as given.
 */
#include "api/readings.hpp"

#include "api/array_answer.hpp"
#include "db/readings.hpp"
#include "json/writer.hpp"

#include <algorithm>

namespace zav::api {

namespace {
void write_stored_reading(json::Writer& w, const zav::bson::Document& d) {
    records::write_reading(w, records::reading_from_bson(d));
}
}  // namespace

std::int64_t recent_readings_count(std::optional<std::uint64_t> limit) noexcept {
    // A limit of 0 would ask the database for every stored reading of every device: it is
    // taken as no limit given.
    if (!limit || *limit == 0) return 20;
    // Compared while still unsigned, so a limit above the signed 64-bit range becomes 100 and not
    // a negative count; 50 stays 50, 500 gives 100.
    return static_cast<std::int64_t>(std::min<std::uint64_t>(*limit, 100));
}

boost::asio::awaitable<Response> list_readings(const db::Database& db, AnswerPlaces& places, const Request& request,
                                               Query<ReadingsQuery> query) {
    auto cursor = db::find_readings(db, query->device_id, query->from, query->to, query->data_type, query->limit);
    auto task = json_array_answer(places, request, std::move(cursor), write_stored_reading);
    co_return co_await std::move(task);
}

boost::asio::awaitable<Response> recent_readings(const db::Database& db, AnswerPlaces& places, const Request& request,
                                                 Query<RecentReadingsQuery> query) {
    auto cursor = db::find_recent_readings(db, recent_readings_count(query->limit));
    auto task = json_array_answer(places, request, std::move(cursor), write_stored_reading);
    co_return co_await std::move(task);
}

}  // namespace zav::api
