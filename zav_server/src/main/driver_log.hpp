#pragma once
// The MongoDB driver's own log messages, written through our logging under the target
// `mongoc` (so the filter decides, as for every other library: by default errors only)
// instead of the driver's default handler, which prints every debug message itself.

namespace zav::server {

// Installs the handler for the whole process; call once, after logging is installed.
void route_driver_log();

}  // namespace zav::server
