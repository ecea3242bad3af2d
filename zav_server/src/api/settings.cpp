#include "api/settings.hpp"

#include "async/rw_lock.hpp"
#include "db/records.hpp"
#include "json/writer.hpp"
#include "log/log.hpp"
#include "main/app_state.hpp"
#include "records/device_type.hpp"
#include "tcp_poller/driver/driver.hpp"

namespace zav::api::settings {

namespace {

auto& log = zav::log::target("zav_server::api::settings");

// The configuration file's own lock, held across a change's whole write-back.
async::RwLock<bool>& file_lock() {
    static async::RwLock<bool> lock{false};
    return lock;
}

// Loads the file the server was started with, applies `change`, saves it back. Throws
// zav::Error with the file error (an unreadable or unparsable file is refused by save).
template <class Change>
void write_back(const server::AppState& state, Change change) {
    auto config = config::ServerConfig::load(state.config_path);
    change(config);
    config.save(state.config_path);
}

}  // namespace

boost::asio::awaitable<Response> get_poll_config(server::AppState& state) {
    config::PollConfig copy;
    {
        auto guard = co_await state.poll_config->read();
        copy = *guard;
    }
    co_return Response::json(config::to_json(copy));
}

boost::asio::awaitable<Response> update_poll_config(server::AppState& state, config::PollConfig body) {
    auto file = co_await file_lock().write();
    {
        auto guard = co_await state.poll_config->write();
        *guard = body;
    }
    try {
        write_back(state, [&](config::ServerConfig& c) { c.poll = body; });
    } catch (const std::exception& e) {
        log.error("Ошибка сохранения конфигурации: {}", e.what());
        co_return Response::bare(500);
    }
    log.info("Настройки опроса обновлены: {}", config::debug_text(body));
    co_return Response::json(config::to_json(body));
}

boost::asio::awaitable<Response> get_murvo_config(server::AppState& state) {
    config::MurvoDriverConfig copy;
    {
        auto guard = co_await state.murvo_config->read();
        copy = *guard;
    }
    co_return Response::json(config::to_json(copy));
}

boost::asio::awaitable<Response> update_murvo_config(server::AppState& state, config::MurvoDriverConfig body) {
    auto file = co_await file_lock().write();
    {
        auto guard = co_await state.murvo_config->write();
        *guard = body;
    }
    try {
        write_back(state, [&](config::ServerConfig& c) { c.murvo_driver = body; });
    } catch (const std::exception& e) {
        log.error("Ошибка сохранения конфигурации Murvo Automatic: {}", e.what());
        co_return Response::text(500, e.what());
    }
    log.info("Конфигурация Murvo Automatic обновлена");
    co_return Response::json(config::to_json(body));
}

boost::asio::awaitable<Response> set_driver_enabled(server::AppState& state, std::string device_type, bool enabled) {
    auto file = co_await file_lock().write();
    config::DriverSwitches switches;
    {
        auto guard = co_await state.driver_enabled->write();
        if (enabled) {
            guard->erase(device_type);
        } else {
            (*guard)[device_type] = false;
        }
        switches = *guard;
    }
    try {
        write_back(state, [&](config::ServerConfig& c) { c.driver_enabled = switches; });
    } catch (const std::exception& e) {
        log.error("Ошибка сохранения конфигурации: {}", e.what());
        co_return Response::text(500, e.what());
    }
    log.info("Драйвер {} enabled={}", device_type, enabled);
    co_return Response::bare(200);
}

boost::asio::awaitable<Response> list_drivers(server::AppState& state) {
    auto switches = co_await state.driver_enabled->read();
    std::map<std::string, std::uint32_t> counts;
    try {
        auto task = db::find_all_devices(state.db);
        const auto devices = co_await std::move(task);
        for (const auto& device : devices) {
            const auto& type = device.device_type;
            std::string key;
            if (type.is_custom()) {
                json::Writer(key).value(records::device_type_to_json_value(type));
            } else {
                key = std::string(records::device_type_name(type.model()));
            }
            ++counts[key];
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
        w.key("enabled").boolean(on == switches.end() || on->second);
        const auto count = counts.find(name);
        w.key("device_count").uint64(count == counts.end() ? 0 : count->second);
        w.end_object();
    }
    w.end_array();
    return out;
}

}  // namespace zav::api::settings
