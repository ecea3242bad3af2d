#pragma once
// GET /api/devices/{id}/protocol-logs: the newest exchange logs of one device. Failures
// here are plain text: 403 "Недостаточно прав", and a database failure as its own text.

#include "api/answer_places.hpp"
#include "api/handler.hpp"
#include "db/database.hpp"

#include <boost/asio/awaitable.hpp>

namespace zav::api {

inline constexpr RouteFailure protocol_logs_failure{"zav_server::api::polling", "Ошибка запроса журнала обмена",
                                                    FailureForm::text};

boost::asio::awaitable<Response> list_protocol_logs(const db::Database& db, AnswerPlaces& places,
                                                    const Request& request, PathUuid<"id"> device,
                                                    Query<ProtocolLogsQuery> query);

}  // namespace zav::api
