#pragma once
// The device and facility catalogue over HTTP and the spreadsheet import of devices: the
// steps after the caller's token, path, query or body and permission have been accepted.
// The route handlers put the request guard in front of them.
//
// Devices and facilities are stored exactly as the client sends them (ids and time stamps
// included). The lists are written while their cursor is read (api/array_answer.hpp: past
// 4 MiB spooled and sent at the client's pace). Create, update and delete write one audit entry each, after the change and
// before the answer (a failure to store it is dropped). Not-found is a bare 404; a database
// failure is thrown, for the route adapter to answer (a bare 500) and log; an update or
// delete of an unknown id answers as a success.

#include "api/audit.hpp"
#include "api/answer_places.hpp"
#include "api/handler.hpp"
#include "api/http.hpp"
#include "api/list_import.hpp"
#include "db/database.hpp"
#include "api/query.hpp"
#include "records/device.hpp"
#include "records/facility.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace zav::api {

// Database failures of the catalogue are bare 500s; the spreadsheet import's are plain text.
inline constexpr std::string_view catalogue_log = "zav_server::api::catalogue";
inline constexpr RouteFailure devices_failure{catalogue_log, "Ошибка обработки приборов"};
inline constexpr RouteFailure facilities_failure{catalogue_log, "Ошибка обработки объектов"};
inline constexpr RouteFailure xls_import_failure{catalogue_log, "Ошибка импорта XLS", FailureForm::text};

namespace devices {
boost::asio::awaitable<Response> list(const db::Database& db, AnswerPlaces& places, const Request& request,
                                      DeviceListQuery query);
boost::asio::awaitable<Response> get(const db::Database& db, Uuid id);
boost::asio::awaitable<Response> create(const db::Database& db, Actor actor, records::Device device);
boost::asio::awaitable<Response> update(const db::Database& db, Actor actor, Uuid id, records::Device device);
boost::asio::awaitable<Response> remove(const db::Database& db, Actor actor, Uuid id);
// The list stored a batch at a time (store_list); 201 {"imported":N}.
boost::asio::awaitable<Response> import(const db::Database& db, CheckedList list);

// The spreadsheet upload after the permission check: the multipart parts of `request`
// (whose content type was found to carry `boundary`) up to the part "file", the import,
// the insert and its audit entry. Plain-text errors; 200 for a sheet without data rows.
boost::asio::awaitable<Response> import_spreadsheet(server::AppState& state, Actor actor, const Request& request,
                                                    std::string boundary);
// {"imported":N,"skipped":N,"errors":[...]}
std::string xls_import_result_json(std::uint64_t imported, const std::vector<std::string>& errors);
}  // namespace devices

namespace facilities {
boost::asio::awaitable<Response> list(const db::Database& db, AnswerPlaces& places, const Request& request);
boost::asio::awaitable<Response> get(const db::Database& db, Uuid id);
boost::asio::awaitable<Response> create(const db::Database& db, Actor actor, records::Facility facility);
boost::asio::awaitable<Response> update(const db::Database& db, Actor actor, Uuid id, records::Facility facility);
boost::asio::awaitable<Response> remove(const db::Database& db, Actor actor, Uuid id);
boost::asio::awaitable<Response> import(const db::Database& db, CheckedList list);
}  // namespace facilities

}  // namespace zav::api
