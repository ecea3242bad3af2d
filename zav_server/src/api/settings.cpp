/*
 * Reads and changes the poll, device-server link and driver-switch sections of the running
 * settings, and lists the named drivers as JSON. The three update functions differ only in the
 * section, the edit and the form of the failure answer; all go through change_section, which edits
 * the live section under its lock, then puts a copy of it into a freshly loaded file. Readers take
 * a section's read lock alone and never the file lock. The driver list joins the switches with
 * counts from the database, and a missing switch means the driver is enabled.
 */
#include "api/settings.hpp"

#include "async/rw_lock.hpp"
#include "db/records.hpp"
#include "json/writer.hpp"
#include "log/log.hpp"
#include "records/device_type.hpp"
#include "tcp_poller/driver/driver.hpp"

#include <optional>
#include <string>

namespace zav::api::settings {

namespace {

auto& log = zav::log::target(settings_log);

// The configuration file's own lock, held across a change's whole write-back.
async::RwLock<bool>& file_lock() {
    // The bool guarded here carries no information; only the lock matters. A function-local static
    // gives every section type's instantiation of change_section the same lock.
    static async::RwLock<bool> lock{false};
    return lock;
}

// Changes one section of the settings, in memory and in the file the server was started with.
// The file lock is taken before the section's lock, so concurrent changes of different sections
// all reach the file. `apply` edits the live section; the section as it then stands is written
// into the file. Returns the file error (an unreadable or unparsable file is never replaced);
// the change in memory stays either way.
template <class Section, class Apply>
boost::asio::awaitable<std::optional<std::string>> change_section(ConfigFile file, async::RwLock<Section>& live,
                                                                  Section config::ServerConfig::*field, Apply apply) {
    // Lives in the coroutine frame until the co_return, so it spans the load and the save as well
    // as the edit.
    auto held = co_await file_lock().write();
    Section updated;
    {
        // This guard ends with the inner scope, before any file work, so readers of the section do
        // not wait for the disk. The copy taken under it is what gets saved.
        auto guard = co_await live.write();
        apply(*guard);
        updated = *guard;
    }
    try {
        // Loading afresh keeps the file's other sections as the file has them; only `field` is
        // replaced from memory.
        auto config = config::ServerConfig::load(file.path);
        config.*field = std::move(updated);
        config.save(file.path);
    } catch (const std::exception& e) {
        co_return std::string(e.what());
    }
    co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<Response> get_poll_config(async::RwLock<config::PollConfig>& live) {
    config::PollConfig copy;
    {
        auto guard = co_await live.read();
        // The copy lets the read lock go before the JSON is built.
        copy = *guard;
    }
    co_return Response::json(config::to_json(copy));
}

boost::asio::awaitable<Response> update_poll_config(ConfigFile file, async::RwLock<config::PollConfig>& live,
                                                    config::PollConfig body) {
    // The edit refers to `body` in this coroutine's frame, which stays alive while the task is
    // awaited. It copies rather than moves, because `body` is still needed for the log line and
    // the answer.
    auto task = change_section(file, live, &config::ServerConfig::poll, [&](config::PollConfig& live) { live = body; });
    if (auto error = co_await std::move(task)) {
        auto failed = Response::bare(500);
        failed.cause = std::move(*error);
        co_return failed;
    }
    log.info("Настройки опроса обновлены: {}", config::debug_text(body));
    co_return Response::json(config::to_json(body));
}

boost::asio::awaitable<Response> get_murvo_config(async::RwLock<config::MurvoDriverConfig>& live) {
    config::MurvoDriverConfig copy;
    {
        auto guard = co_await live.read();
        copy = *guard;
    }
    co_return Response::json(config::to_json(copy));
}

boost::asio::awaitable<Response> update_murvo_config(ConfigFile file, async::RwLock<config::MurvoDriverConfig>& live,
                                                     config::MurvoDriverConfig body) {
    auto task = change_section(file, live, &config::ServerConfig::murvo_driver,
                               [&](config::MurvoDriverConfig& live) { live = body; });
    if (auto error = co_await std::move(task)) co_return Response::text(500, std::move(*error));
    log.info("Конфигурация Murvo Automatic обновлена");
    co_return Response::json(config::to_json(body));
}

boost::asio::awaitable<Response> set_driver_enabled(ConfigFile file, async::RwLock<config::DriverSwitches>& live,
                                                    std::string device_type, bool enabled) {
    auto task = change_section(file, live, &config::ServerConfig::driver_enabled, [&](config::DriverSwitches& live) {
        // Absence stands for enabled, so switching off stores false and switching on erases the
        // entry. Off and then on again leaves no entry behind, and erasing a missing one changes
        // nothing.
        if (enabled) {
            live.erase(device_type);
        } else {
            live[device_type] = false;
        }
    });
    if (auto error = co_await std::move(task)) co_return Response::text(500, std::move(*error));
    log.info("Драйвер {} enabled={}", device_type, enabled);
    co_return Response::bare(200);
}

boost::asio::awaitable<Response> list_drivers(const db::Database& db,
                                              async::RwLock<config::DriverSwitches>& switches_lock) {
    // Held to the end of the coroutine, because drivers_json reads the map through this guard.
    auto switches = co_await switches_lock.read();
    std::map<std::string, std::uint32_t> counts;
    try {
        // Counted at the database: one row a named model's stored form, however many devices.
        auto task = db::count_named_device_types(db);
        const auto rows = co_await std::move(task);
        for (const auto& row : rows) {
            // Added rather than assigned, since one model may come back in several stored forms:
            // rows of 3 and 2 for the same name give 5.
            counts[std::string(records::device_type_name(row.type.model()))] += static_cast<std::uint32_t>(row.count);
        }
    } catch (const std::exception&) {
        counts.clear();  // a failed count shows zeros
    }
    co_return Response::json(drivers_json(*switches, counts));
}

std::string drivers_json(const config::DriverSwitches& switches, const std::map<std::string, std::uint32_t>& counts) {
    std::string out;
    out.reserve(2048);
    json::Writer w(out);
    w.begin_array();
    // Turns each index into a model, which relies on the named models being numbered from 0 to
    // kNamedCount - 1 without gaps. That numbering is also the order of the rows.
    for (std::size_t i = 0; i < records::DeviceType::kNamedCount; ++i) {
        const records::DeviceType type(static_cast<records::DeviceType::Model>(i));
        const std::string name(records::device_type_name(type.model()));
        w.begin_object();
        w.key("device_type").string(name);
        w.key("display_name").string(records::device_type_display_name(type));
        w.key("capabilities").begin_array();
        for (const auto capability : driver::get_driver(type).capabilities()) {
            w.string(driver::capability_name(capability));
        }
        w.end_array();
        const auto on = switches.find(name);
        // No entry reads as enabled, matching the erase in set_driver_enabled; a stored value is
        // used as it stands.
        w.key("enabled").boolean(on == switches.end() || on->second);
        const auto count = counts.find(name);
        w.key("device_count").uint64(count == counts.end() ? 0 : count->second);
        w.end_object();
    }
    w.end_array();
    return out;
}

}  // namespace zav::api::settings
