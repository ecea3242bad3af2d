#pragma once
// Operators' corrections of single reading values: GET /api/readings/overrides (a device's
// corrections over a period), PUT /api/readings/override (create or change the correction
// of one register value) and DELETE /api/readings/override/{id}. Readings themselves are
// never changed. Database failures are a bare 500, logged at error.

#include "api/answer_places.hpp"
#include "api/bodies.hpp"
#include "api/handler.hpp"
#include "db/database.hpp"

#include <boost/asio/awaitable.hpp>

namespace zav::api {

// The line of a failure starts with the step's name: "list_reading_overrides: ", ...
inline constexpr std::string_view overrides_log = "zav_server::api::reading_overrides";
inline constexpr RouteFailure list_overrides_failure{overrides_log, "list_reading_overrides"};
inline constexpr RouteFailure upsert_override_failure{overrides_log, "upsert_reading_override"};
inline constexpr RouteFailure delete_override_failure{overrides_log, "delete_reading_override"};

// The corrections written out as they are read, a list answer (api/array_answer.hpp).
boost::asio::awaitable<Response> list_reading_overrides(const db::Database& db, AnswerPlaces& places,
                                                        const Request& request, Query<OverridesQuery> query);
boost::asio::awaitable<Response> upsert_reading_override(const db::Database& db, const auth::AuthUser& caller,
                                                         JsonBody<read_override_upsert_request> body);
boost::asio::awaitable<Response> delete_reading_override(const db::Database& db, PathUuid<"id"> id);

}  // namespace zav::api
