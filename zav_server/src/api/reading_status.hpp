#pragma once
// GET /api/devices/reading-status: per device, how complete a month's stored archives are.
//
// The month's text is shared by its callers (api/month_summaries.hpp): built once for those
// that ask within a few seconds, and sent from the one text. Each answer holds a place of its
// owner (api/answer_places.hpp) from its start until it is sent or its client has gone, and is
// refused as a list answer past them (429 with Retry-After).

#include "api/answer_places.hpp"
#include "api/handler.hpp"
#include "api/month_summaries.hpp"
#include "db/database.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace zav::api {

inline constexpr RouteFailure reading_status_failure{"zav_server::api::reading_status",
                                                     "Ошибка получения reading statuses"};

// A month or a year the calendar cannot count days of, refused like any unreadable value.
std::optional<Response> refuse_reading_status_period(const ReadingStatusQuery& query);

// The answer's text of one month's summary (MonthSummaries' build).
boost::asio::awaitable<std::string> reading_status_text(const db::Database& db, std::int32_t year, std::uint32_t month);

boost::asio::awaitable<Response> get_reading_status(MonthSummaries& summaries, AnswerPlaces& places,
                                                    const Request& request,
                                                    Query<ReadingStatusQuery, refuse_reading_status_period> query);

}  // namespace zav::api
