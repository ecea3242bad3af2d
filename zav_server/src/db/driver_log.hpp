#pragma once
// The MongoDB driver's own log messages, written through our logging under the target
// `mongoc` (so the filter decides, as for every other library: by default errors only)
// instead of the driver's default handler, which prints every debug message itself.

namespace zav::db {

// Installs the handler for the whole process; the database layer does it once, when it
// initialises the driver.
void route_driver_log();

}  // namespace zav::db
