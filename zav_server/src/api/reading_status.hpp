#pragma once
// GET /api/devices/reading-status: per device, how complete a month's stored archives are.

#include "api/handler.hpp"
#include "db/database.hpp"

#include <optional>

#include <boost/asio/awaitable.hpp>

namespace zav::api {

inline constexpr RouteFailure reading_status_failure{"zav_server::api::reading_status",
                                                     "Ошибка получения reading statuses"};

// A month or a year the calendar cannot count days of, refused like any unreadable value.
std::optional<Response> refuse_reading_status_period(const ReadingStatusQuery& query);

boost::asio::awaitable<Response> get_reading_status(const db::Database& db,
                                                    Query<ReadingStatusQuery, refuse_reading_status_period> query);

}  // namespace zav::api
