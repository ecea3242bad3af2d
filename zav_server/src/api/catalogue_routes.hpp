#pragma once
// The routes of the device and facility catalogue, the spreadsheet import and the server
// settings: each handler names its typed inputs for the route adapter (api/route.hpp), which
// reads them and checks the route's permission, then runs its step of api/catalogue.hpp or
// api/settings.hpp.

#include "api/router.hpp"

namespace zav::api {

// Rows 5 to 17 of the route table: devices, the two device imports, facilities.
void register_catalogue_routes(Router& router);
// Rows 33 to 38: poll settings, driver list and switches, device-server link settings.
void register_settings_routes(Router& router);

}  // namespace zav::api
