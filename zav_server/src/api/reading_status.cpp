#include "api/reading_status.hpp"

#include "db/archive_status.hpp"
#include "records/device_reading_status.hpp"

namespace zav::api {

std::optional<Response> refuse_reading_status_period(const ReadingStatusQuery& query) {
    if (query.month && (*query.month < 1 || *query.month > 12)) return query_rejection("month: out of range 1..12");
    if (query.year) {
        // The month after must be a calendar month too (December of the last year is not).
        const bool december = query.month.value_or(DateTime::now().month()) == 12;
        if (*query.year < DateTime::min_year || *query.year > DateTime::max_year ||
            (december && *query.year == DateTime::max_year))
            return query_rejection("year: out of range");
    }
    return std::nullopt;
}

boost::asio::awaitable<Response> get_reading_status(const db::Database& db,
                                                    Query<ReadingStatusQuery, refuse_reading_status_period> query) {
    auto task = db::get_reading_statuses(db, query->year, query->month);
    const auto statuses = co_await std::move(task);
    co_return Response::json(array_response_json("statuses", statuses, records::write_device_reading_status));
}

}  // namespace zav::api
