#pragma once
// The start-up sequence and the frame in which the HTTP server runs.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace zav::server {

// Reads the command line (`args`, args[0] being the program), loads the configuration
// (writing the per-user file on a first start), prepares the database, builds the shared
// state and its channels, starts the polling engine, builds the router, binds the
// listener and serves HTTP. Returns only by throwing: zav::Error (or another exception)
// carrying the text for the fatal banner.
boost::asio::awaitable<void> run_server(std::vector<std::string> args);

// The four lines of the fatal banner, at error level under the target `zav_server`.
void log_fatal_banner(const std::string& message);

}  // namespace zav::server
