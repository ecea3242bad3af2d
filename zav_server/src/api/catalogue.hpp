#pragma once
// The device and facility catalogue over HTTP and the spreadsheet import of devices: the
// steps after the caller's token, path, query or body and permission have been accepted.
// The route handlers put the request guard in front of them.
//
// Devices and facilities are stored exactly as the client sends them (ids and time stamps
// included). Create, update and delete write one audit entry each, after the change and
// before the answer (a failure to store it is dropped). Not-found and database failures
// are bare statuses (404, 500); an update or delete of an unknown id answers as a success.

#include "api/audit.hpp"
#include "api/http.hpp"
#include "api/query.hpp"
#include "records/device.hpp"
#include "records/facility.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace zav::api {

namespace devices {
boost::asio::awaitable<Response> list(server::AppState& state, DeviceListQuery query);
boost::asio::awaitable<Response> get(server::AppState& state, Uuid id);
boost::asio::awaitable<Response> create(server::AppState& state, Actor actor, records::Device device);
boost::asio::awaitable<Response> update(server::AppState& state, Actor actor, Uuid id, records::Device device);
boost::asio::awaitable<Response> remove(server::AppState& state, Actor actor, Uuid id);
boost::asio::awaitable<Response> import(server::AppState& state, std::vector<records::Device> list);

// The spreadsheet upload after the permission check: the multipart parts of `request`
// (whose content type was found to carry `boundary`) up to the part "file", the import,
// the insert and its audit entry. Plain-text errors; 200 for a sheet without data rows.
boost::asio::awaitable<Response> import_spreadsheet(server::AppState& state, Actor actor, const Request& request,
                                                    std::string boundary);
// {"imported":N,"skipped":N,"errors":[...]}
std::string xls_import_result_json(std::uint64_t imported, const std::vector<std::string>& errors);
}  // namespace devices

namespace facilities {
boost::asio::awaitable<Response> list(server::AppState& state);
boost::asio::awaitable<Response> get(server::AppState& state, Uuid id);
boost::asio::awaitable<Response> create(server::AppState& state, Actor actor, records::Facility facility);
boost::asio::awaitable<Response> update(server::AppState& state, Actor actor, Uuid id, records::Facility facility);
boost::asio::awaitable<Response> remove(server::AppState& state, Actor actor, Uuid id);
boost::asio::awaitable<Response> import(server::AppState& state, std::vector<records::Facility> list);
}  // namespace facilities

}  // namespace zav::api
