#pragma once
// The stored readings over HTTP: GET /api/readings (one device, oldest first) and
// GET /api/readings/recent (every device, newest first). Readings are answered as stored;
// corrections are not applied. A database failure is a bare 500.

#include "api/answer_places.hpp"
#include "api/handler.hpp"
#include "db/database.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>

namespace zav::api {

inline constexpr RouteFailure readings_failure{"zav_server::api::readings", "Ошибка получения показаний"};

boost::asio::awaitable<Response> list_readings(const db::Database& db, AnswerPlaces& places, const Request& request,
                                               Query<ReadingsQuery> query);
boost::asio::awaitable<Response> recent_readings(const db::Database& db, AnswerPlaces& places, const Request& request,
                                                 Query<RecentReadingsQuery> query);

// The count of readings /api/readings/recent answers: 20 without a limit or with 0, else
// the limit up to 100.
std::int64_t recent_readings_count(std::optional<std::uint64_t> limit) noexcept;

}  // namespace zav::api
