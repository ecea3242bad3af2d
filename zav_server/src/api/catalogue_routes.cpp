#include "api/catalogue_routes.hpp"

#include "api/bodies.hpp"
#include "api/catalogue.hpp"
#include "api/guard.hpp"
#include "api/json_body.hpp"
#include "api/multipart.hpp"
#include "api/query.hpp"
#include "api/settings.hpp"
#include "config/config.hpp"
#include "json/reader.hpp"

#include <variant>

namespace zav::api {

namespace {

using auth::Permission;
using boost::asio::awaitable;

Actor actor_of(const Request& request) { return Actor{request.auth->id, request.auth->username}; }

// A JSON body read by a reader of the whole text (the configuration records): the body
// step's own refusals, then the record or the 422. Only the object form is taken (every
// key of these records has a default, so an array would otherwise pass as a record).
template <class FromText>
auto read_text_body(const Request& request, std::string_view expecting, FromText from_text)
    -> std::variant<std::invoke_result_t<FromText&, std::string_view>, Response> {
    json::Reader reader(request.body);
    if (auto refused = json_body_precheck(request, reader)) return std::move(*refused);
    try {
        if (reader.peek() != json::Kind::object) reader.begin_object(expecting);  // the invalid-type refusal
        return from_text(request.body);
    } catch (const DecodeError& e) {
        return json_body_shape_refusal(e);
    }
}

std::vector<records::Device> read_device_list(json::Reader& r) {
    return json::read_array_at_paths(r, [&] { return records::read_device(r); });
}
std::vector<records::Facility> read_facility_list(json::Reader& r) {
    return json::read_array_at_paths(r, [&] { return records::read_facility(r); });
}

// ---- devices ----

awaitable<Response> list_devices(server::AppState& state, Request& request) {
    auto query = read_query<DeviceListQuery>(request.query);
    if (auto* refused = std::get_if<Response>(&query)) co_return std::move(*refused);
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    auto task = devices::list(state, std::move(std::get<DeviceListQuery>(query)));
    co_return co_await std::move(task);
}

awaitable<Response> get_device(server::AppState& state, Request& request) {
    auto id = path_uuid(request, "id");
    if (auto* refused = std::get_if<Response>(&id)) co_return std::move(*refused);
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    auto task = devices::get(state, std::get<Uuid>(id));
    co_return co_await std::move(task);
}

awaitable<Response> create_device(server::AppState& state, Request& request) {
    auto body = read_json_body(request, records::read_device);
    if (auto* refused = std::get_if<Response>(&body)) co_return std::move(*refused);
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    auto task = devices::create(state, actor_of(request), std::move(std::get<records::Device>(body)));
    co_return co_await std::move(task);
}

awaitable<Response> update_device(server::AppState& state, Request& request) {
    auto id = path_uuid(request, "id");
    if (auto* refused = std::get_if<Response>(&id)) co_return std::move(*refused);
    auto body = read_json_body(request, records::read_device);
    if (auto* refused = std::get_if<Response>(&body)) co_return std::move(*refused);
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    auto task =
        devices::update(state, actor_of(request), std::get<Uuid>(id), std::move(std::get<records::Device>(body)));
    co_return co_await std::move(task);
}

awaitable<Response> delete_device(server::AppState& state, Request& request) {
    auto id = path_uuid(request, "id");
    if (auto* refused = std::get_if<Response>(&id)) co_return std::move(*refused);
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    auto task = devices::remove(state, actor_of(request), std::get<Uuid>(id));
    co_return co_await std::move(task);
}

awaitable<Response> import_devices(server::AppState& state, Request& request) {
    auto body = read_json_body(request, read_device_list);
    if (auto* refused = std::get_if<Response>(&body)) co_return std::move(*refused);
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    auto task = devices::import(state, std::move(std::get<std::vector<records::Device>>(body)));
    co_return co_await std::move(task);
}

awaitable<Response> import_devices_xls(server::AppState& state, Request& request) {
    auto boundary = multipart_boundary(request.header("Content-Type").value_or(""));
    if (!boundary) {
        co_return Response::text(400, "Invalid `boundary` for `multipart/form-data` request");
    }
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    auto task = devices::import_spreadsheet(state, actor_of(request), request, std::move(*boundary));
    co_return co_await std::move(task);
}

// ---- facilities ----

awaitable<Response> list_facilities(server::AppState& state, Request& request) {
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    auto task = facilities::list(state);
    co_return co_await std::move(task);
}

awaitable<Response> get_facility(server::AppState& state, Request& request) {
    auto id = path_uuid(request, "id");
    if (auto* refused = std::get_if<Response>(&id)) co_return std::move(*refused);
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    auto task = facilities::get(state, std::get<Uuid>(id));
    co_return co_await std::move(task);
}

awaitable<Response> create_facility(server::AppState& state, Request& request) {
    auto body = read_json_body(request, records::read_facility);
    if (auto* refused = std::get_if<Response>(&body)) co_return std::move(*refused);
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    auto task = facilities::create(state, actor_of(request), std::move(std::get<records::Facility>(body)));
    co_return co_await std::move(task);
}

awaitable<Response> update_facility(server::AppState& state, Request& request) {
    auto id = path_uuid(request, "id");
    if (auto* refused = std::get_if<Response>(&id)) co_return std::move(*refused);
    auto body = read_json_body(request, records::read_facility);
    if (auto* refused = std::get_if<Response>(&body)) co_return std::move(*refused);
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    auto task =
        facilities::update(state, actor_of(request), std::get<Uuid>(id), std::move(std::get<records::Facility>(body)));
    co_return co_await std::move(task);
}

awaitable<Response> delete_facility(server::AppState& state, Request& request) {
    auto id = path_uuid(request, "id");
    if (auto* refused = std::get_if<Response>(&id)) co_return std::move(*refused);
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    auto task = facilities::remove(state, actor_of(request), std::get<Uuid>(id));
    co_return co_await std::move(task);
}

awaitable<Response> import_facilities(server::AppState& state, Request& request) {
    auto body = read_json_body(request, read_facility_list);
    if (auto* refused = std::get_if<Response>(&body)) co_return std::move(*refused);
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    auto task = facilities::import(state, std::move(std::get<std::vector<records::Facility>>(body)));
    co_return co_await std::move(task);
}

// ---- settings ----

awaitable<Response> get_poll_config(server::AppState& state, Request& request) {
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    auto task = settings::get_poll_config(state);
    co_return co_await std::move(task);
}

awaitable<Response> update_poll_config(server::AppState& state, Request& request) {
    auto body = read_text_body(request, "struct PollConfig", config::poll_config_from_json);
    if (auto* refused = std::get_if<Response>(&body)) co_return std::move(*refused);
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    auto task = settings::update_poll_config(state, std::get<config::PollConfig>(body));
    co_return co_await std::move(task);
}

awaitable<Response> list_drivers(server::AppState& state, Request& request) {
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    auto task = settings::list_drivers(state);
    co_return co_await std::move(task);
}

awaitable<Response> set_driver_enabled(server::AppState& state, Request& request) {
    auto device_type = text_param(request, "device_type");
    if (auto* refused = std::get_if<Response>(&device_type)) co_return std::move(*refused);
    auto body = read_json_body(request, read_set_driver_enabled_request);
    if (auto* refused = std::get_if<Response>(&body)) co_return std::move(*refused);
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    auto task = settings::set_driver_enabled(state, std::move(std::get<std::string>(device_type)),
                                             std::get<SetDriverEnabledRequest>(body).enabled);
    co_return co_await std::move(task);
}

awaitable<Response> get_murvo_config(server::AppState& state, Request& request) {
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    auto task = settings::get_murvo_config(state);
    co_return co_await std::move(task);
}

awaitable<Response> update_murvo_config(server::AppState& state, Request& request) {
    auto body = read_text_body(request, "struct MurvoDriverConfig", config::murvo_config_from_json);
    if (auto* refused = std::get_if<Response>(&body)) co_return std::move(*refused);
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    auto task = settings::update_murvo_config(state, std::get<config::MurvoDriverConfig>(body));
    co_return co_await std::move(task);
}

}  // namespace

void register_catalogue_routes(Router& router) {
    const auto need = [](Permission p, Refusal r = Refusal::empty) {
        return RouteOptions{.access = Access::need(p, r)};
    };
    const auto import_need = [](Permission p, Refusal r = Refusal::empty) {
        return RouteOptions{.body_limit = import_body_limit, .access = Access::need(p, r)};
    };
    router.get("/api/devices", list_devices, need(Permission::devices_read));
    router.post("/api/devices", create_device, need(Permission::devices_create));
    router.post("/api/devices/import", import_devices, import_need(Permission::devices_import));
    router.post("/api/devices/import-xls", import_devices_xls,
                {.body_limit = import_body_limit,
                 .oversize_to_handler = true,
                 .access = Access::need(Permission::devices_import, Refusal::text)});
    router.get("/api/devices/{id}", get_device, need(Permission::devices_read));
    router.put("/api/devices/{id}", update_device, need(Permission::devices_update));
    router.del("/api/devices/{id}", delete_device, need(Permission::devices_delete));
    router.get("/api/facilities", list_facilities, need(Permission::facilities_read));
    router.post("/api/facilities", create_facility, need(Permission::facilities_create));
    router.post("/api/facilities/import", import_facilities, import_need(Permission::facilities_create));
    router.get("/api/facilities/{id}", get_facility, need(Permission::facilities_read));
    router.put("/api/facilities/{id}", update_facility, need(Permission::facilities_update));
    router.del("/api/facilities/{id}", delete_facility, need(Permission::facilities_delete));
}

void register_settings_routes(Router& router) {
    const auto need = [](Permission p, Refusal r = Refusal::empty) {
        return RouteOptions{.access = Access::need(p, r)};
    };
    router.get("/api/server/config", get_poll_config, need(Permission::server_config_read));
    router.put("/api/server/config", update_poll_config, need(Permission::server_config_update));
    router.get("/api/server/drivers", list_drivers, need(Permission::server_config_read));
    router.put("/api/server/drivers/{device_type}/enabled", set_driver_enabled,
               need(Permission::server_config_update, Refusal::text));
    router.get("/api/server/murvo-config", get_murvo_config, need(Permission::server_config_read));
    router.put("/api/server/murvo-config", update_murvo_config, need(Permission::server_config_update, Refusal::text));
}

}  // namespace zav::api
