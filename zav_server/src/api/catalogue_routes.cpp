/*
 * Binds the HTTP paths of the devices, facilities and server settings to thin handlers that unwrap
 * typed inputs and pass them on to devices::, facilities:: and settings::. The two register
 * functions join each path with its handler, wrapped by adapt together with the failure form for
 * thrown errors, and with its permission, body limit and a Door describing its cost. A handler's
 * parameter list therefore decides what is read from a request before its body runs. Nearly all
 * handlers just return the inner awaitable; delete_device is a coroutine because it has work left
 * once the database step is done.
 */
#include "api/catalogue_routes.hpp"

#include "api/bodies.hpp"
#include "api/catalogue.hpp"
#include "api/route.hpp"
#include "api/settings.hpp"
#include "config/config.hpp"
#include "config/ranges.hpp"
#include "json/reader.hpp"
#include "tcp_poller/active_polls.hpp"

namespace zav::api {

namespace {

using auth::Permission;
using boost::asio::awaitable;

using DeviceBody = JsonBody<records::read_device>;
using FacilityBody = JsonBody<records::read_facility>;

// ---- devices

awaitable<Response> list_devices(const db::Database& db, AnswerPlaces& places, const Request& request,
                                 Query<DeviceListQuery> query) {
    // This is a plain function, not a coroutine, so its own parameters are gone once it has
    // returned the awaitable. The query is therefore moved into a by-value parameter of the inner
    // call, while db, places and request go on as references and must outlive the awaitable.
    return devices::list(db, places, request, std::move(*query));
}
awaitable<Response> get_device(const db::Database& db, PathUuid<"id"> id) { return devices::get(db, *id); }
awaitable<Response> create_device(const db::Database& db, Actor actor, DeviceBody device) {
    return devices::create(db, std::move(actor), std::move(*device));
}
// The id in the path and the record from the body, which carries an id of its own, are handed on
// separately; nothing here compares the two.
awaitable<Response> update_device(const db::Database& db, Actor actor, PathUuid<"id"> id, DeviceBody device) {
    return devices::update(db, std::move(actor), *id, std::move(*device));
}
awaitable<Response> delete_device(const db::Database& db, tcp_poller::ActivePolls& active_polls, Actor actor,
                                  PathUuid<"id"> id) {
    // Asio awaitables start lazily: this line only prepares the removal, and the database work
    // begins at the co_await below.
    auto remove = devices::remove(db, std::move(actor), *id);
    // If the removal throws, the coroutine ends here: the polls are left running and the exception
    // goes to the adapter, which answers with devices_failure. An unknown id counts as a
    // successful removal, so stop_device is called for it as well.
    auto answer = co_await std::move(remove);
    // The operators' polls of the device, waiting or running, end with it.
    active_polls.stop_device(*id);
    co_return answer;
}
// No Actor is asked for, because a JSON list import writes no audit entry. The spreadsheet import
// below does write one and so takes the Actor.
awaitable<Response> import_devices(const db::Database& db, JsonListBody<records::read_device> list) {
    return devices::import(db, *list);
}
// Only the boundary is read from the content type up front. The parts themselves are read inside
// import_spreadsheet, after the permission check, which is why the whole request is passed on by
// reference.
awaitable<Response> import_devices_xls(server::AppState& state, Actor actor, MultipartBoundary boundary,
                                       const Request& request) {
    return devices::import_spreadsheet(state, std::move(actor), request, std::move(*boundary));
}

// ---- facilities

awaitable<Response> list_facilities(const db::Database& db, AnswerPlaces& places, const Request& request) {
    return facilities::list(db, places, request);
}
awaitable<Response> get_facility(const db::Database& db, PathUuid<"id"> id) { return facilities::get(db, *id); }
awaitable<Response> create_facility(const db::Database& db, Actor actor, FacilityBody facility) {
    return facilities::create(db, std::move(actor), std::move(*facility));
}
awaitable<Response> update_facility(const db::Database& db, Actor actor, PathUuid<"id"> id, FacilityBody facility) {
    return facilities::update(db, std::move(actor), *id, std::move(*facility));
}
// Unlike delete_device this has nothing to stop afterwards, so the inner awaitable can be returned
// as it is.
awaitable<Response> delete_facility(const db::Database& db, Actor actor, PathUuid<"id"> id) {
    return facilities::remove(db, std::move(actor), *id);
}
awaitable<Response> import_facilities(const db::Database& db, JsonListBody<records::read_facility> list) {
    return facilities::import(db, *list);
}

// ---- settings

using PollLock = async::RwLock<config::PollConfig>;
using MurvoLock = async::RwLock<config::MurvoDriverConfig>;
using SwitchesLock = async::RwLock<config::DriverSwitches>;

// The lock itself is passed rather than a value read from it, so the settings functions decide
// when to take it and for how long.
awaitable<Response> get_poll_config(PollLock& live) { return settings::get_poll_config(live); }
// The range check is part of reading the body, through the reader named in ConfigBody, so
// update_poll_config receives a value that has already passed it.
awaitable<Response> update_poll_config(ConfigFile file, PollLock& live,
                                       ConfigBody<config::poll_config_in_ranges_from_json, "struct PollConfig"> body) {
    return settings::update_poll_config(file, live, std::move(*body));
}
awaitable<Response> list_drivers(const db::Database& db, SwitchesLock& switches) {
    return settings::list_drivers(db, switches);
}
awaitable<Response> set_driver_enabled(ConfigFile file, SwitchesLock& live, PathText<"device_type"> device_type,
                                       JsonBody<read_set_driver_enabled_request> body) {
    return settings::set_driver_enabled(file, live, std::move(*device_type), body->enabled);
}
awaitable<Response> get_murvo_config(MurvoLock& live) { return settings::get_murvo_config(live); }
awaitable<Response> update_murvo_config(
    ConfigFile file, MurvoLock& live,
    ConfigBody<config::murvo_config_in_ranges_from_json, "struct MurvoDriverConfig"> body) {
    return settings::update_murvo_config(file, live, std::move(*body));
}

}  // namespace

void register_catalogue_routes(Router& router) {
    // Options left out of the braces, such as body_limit, keep the defaults of RouteOptions, so
    // these routes take bodies up to the default limit.
    const auto need = [](Permission p, Door door) { return RouteOptions{.access = Access::need(p), .door = door}; };
    // Shared by the two JSON list imports, which need a larger body limit than the single-record
    // routes.
    const auto import_need = [](Permission p) {
        return RouteOptions{.body_limit = import_body_limit,
                            .access = Access::need(p),
                            .door = Door::body(import_parsed_multiple, "inserted in ordered batches of 1,000 or 4 MiB")
                                        .growing(Growth::nothing)};
    };
    // Kept without a growth because both list routes start from it: one adds Growth::devices and
    // the other Growth::facilities. The object is const, so each call to growing leaves it
    // unchanged for the next.
    const auto list = Door::list();
    // The devices and the facilities are found through their id's index.
    const auto by_id = Door::cheap(read_by_id_line).growing(Growth::nothing);
    const auto delete_by_id = Door::cheap(delete_by_id_line).growing(Growth::nothing);
    const auto record =
        Door::body(record_parsed_multiple, "one record stored, its audit entry").growing(Growth::nothing);
    router.get("/api/devices", adapt(list_devices, devices_failure),
               need(Permission::devices_read, list.growing(Growth::devices)));
    router.post("/api/devices", adapt(create_device, devices_failure), need(Permission::devices_create, record));
    router.post("/api/devices/import", adapt(import_devices, devices_failure), import_need(Permission::devices_import));
    // Written out instead of using import_need because it sets two more options:
    // oversize_to_handler, and Refusal::text, which makes a missing permission answer in plain
    // text like the other errors of this import.
    router.post("/api/devices/import-xls", adapt(import_devices_xls, xls_import_failure),
                {.body_limit = import_body_limit,
                 .oversize_to_handler = true,
                 .access = Access::need(Permission::devices_import, Refusal::text),
                 .door = Door::body(import_parsed_multiple, "the sheet's rows read in a pass, then ordered batches")
                             .growing(Growth::nothing)});
    // A GET of /api/devices/import does not land here with "import" as the id: the fixed path
    // wins, and the router answers 405 with Allow: POST.
    router.get("/api/devices/{id}", adapt(get_device, devices_failure), need(Permission::devices_read, by_id));
    // A device update first reads the stored record to work out what changed for its audit entry,
    // so it has a parsed multiple and a cost line of its own instead of sharing those of the
    // facility update.
    router.put("/api/devices/{id}", adapt(update_device, devices_failure),
               need(Permission::devices_update,
                    Door::body(device_update_parsed_multiple,
                               "the record read, its metadata's change set, the record stored")
                        .growing(Growth::nothing)));
    router.del("/api/devices/{id}", adapt(delete_device, devices_failure),
               need(Permission::devices_delete, delete_by_id));
    router.get("/api/facilities", adapt(list_facilities, facilities_failure),
               need(Permission::facilities_read, list.growing(Growth::facilities)));
    router.post("/api/facilities", adapt(create_facility, facilities_failure),
                need(Permission::facilities_create, record));
    // Importing facilities needs the same permission as creating one, whereas devices have a
    // separate devices_import permission.
    router.post("/api/facilities/import", adapt(import_facilities, facilities_failure),
                import_need(Permission::facilities_create));
    router.get("/api/facilities/{id}", adapt(get_facility, facilities_failure),
               need(Permission::facilities_read, by_id));
    router.put("/api/facilities/{id}", adapt(update_facility, facilities_failure),
               need(Permission::facilities_update,
                    Door::body(update_parsed_multiple, update_by_id_line).growing(Growth::nothing)));
    router.del("/api/facilities/{id}", adapt(delete_facility, facilities_failure),
               need(Permission::facilities_delete, delete_by_id));
}

void register_settings_routes(Router& router) {
    // The refusal defaults to a bare 403. Routes that answer a missing permission with text must
    // pass Refusal::text, as the driver switch and the murvo-config update do; the poll settings
    // update keeps the bare form.
    const auto need = [](Permission p, Door door, Refusal r = Refusal::empty) {
        return RouteOptions{.access = Access::need(p, r), .door = door};
    };
    const auto settings = Door::cheap("one settings section held in memory").growing(Growth::nothing);
    const auto change = Door::body(record_parsed_multiple, "one settings section stored and written to its file")
                            .growing(Growth::nothing);
    router.get("/api/server/config", adapt(get_poll_config, settings::failure),
               need(Permission::server_config_read, settings));
    router.put("/api/server/config", adapt(update_poll_config, settings::failure),
               need(Permission::server_config_update, change));
    // The one settings route whose cost depends on stored data: it counts devices, so its door is
    // a database one that grows with them.
    router.get(
        "/api/server/drivers", adapt(list_drivers, settings::failure),
        need(Permission::server_config_read,
             Door::database("the devices counted by type at the database, one row a type").growing(Growth::devices)));
    router.put("/api/server/drivers/{device_type}/enabled", adapt(set_driver_enabled, settings::text_failure),
               need(Permission::server_config_update, change, Refusal::text));
    router.get("/api/server/murvo-config", adapt(get_murvo_config, settings::failure),
               need(Permission::server_config_read, settings));
    router.put("/api/server/murvo-config", adapt(update_murvo_config, settings::murvo_failure),
               need(Permission::server_config_update, change, Refusal::text));
}

}  // namespace zav::api
