#pragma once
// Server settings over HTTP: the poll timing, the device-server link settings and the
// driver switches, read from and written to the shared state and the configuration file,
// and the driver list. These are the steps after the caller's token, body and permission
// have been accepted; the route handlers put the request guard in front of them.
//
// Every change holds one process-wide configuration-file lock from the change in memory
// through the load, change and save of the file, so concurrent changes lose nothing and
// the file ends in the last state in memory. The file lock is always taken before a
// section's lock. All three changes are saved to the file the server was started with
// (ConfigFile). A file that exists but cannot be read or parsed is never
// overwritten: the save refuses, and the change answers 500 (the value stays in memory),
// carrying the file error as its cause for the route's log line.

#include "api/handler.hpp"
#include "api/http.hpp"
#include "async/rw_lock.hpp"
#include "config/config.hpp"
#include "db/database.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <string>

namespace zav::api::settings {

// A configuration file that cannot be written: a bare 500 for the poll settings, its error's
// text for the driver switch and the device-server link settings.
inline constexpr std::string_view settings_log = "zav_server::api::settings";
inline constexpr RouteFailure failure{settings_log, "Ошибка сохранения конфигурации"};
inline constexpr RouteFailure text_failure{settings_log, "Ошибка сохранения конфигурации", FailureForm::text};
inline constexpr RouteFailure murvo_failure{settings_log, "Ошибка сохранения конфигурации Murvo Automatic",
                                            FailureForm::text};

boost::asio::awaitable<Response> get_poll_config(async::RwLock<config::PollConfig>& live);
// 200 with the new record; 500 bare when the file cannot be written.
boost::asio::awaitable<Response> update_poll_config(ConfigFile file, async::RwLock<config::PollConfig>& live,
                                                    config::PollConfig body);
boost::asio::awaitable<Response> get_murvo_config(async::RwLock<config::MurvoDriverConfig>& live);
// 200 with the new record; 500 with the file error's text.
boost::asio::awaitable<Response> update_murvo_config(ConfigFile file, async::RwLock<config::MurvoDriverConfig>& live,
                                                     config::MurvoDriverConfig body);
// false stores (device_type -> false); true removes the entry. 200 bare; 500 with the file error's text.
boost::asio::awaitable<Response> set_driver_enabled(ConfigFile file, async::RwLock<config::DriverSwitches>& live,
                                                    std::string device_type, bool enabled);
// The 16 named driver rows in table order, with switches and stored-device counts.
boost::asio::awaitable<Response> list_drivers(const db::Database& db, async::RwLock<config::DriverSwitches>& switches);

// The JSON array of the 16 rows: device_type, display_name, capabilities, enabled, device_count.
std::string drivers_json(const config::DriverSwitches& switches, const std::map<std::string, std::uint32_t>& counts);

}  // namespace zav::api::settings
