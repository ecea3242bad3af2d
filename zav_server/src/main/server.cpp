#include "main/server.hpp"

#include "api/answer_spool.hpp"
#include "api/http.hpp"
#include "api/http_server.hpp"
#include "api/routes.hpp"
#include "config/config.hpp"
#include "config/ranges.hpp"
#include "db/database.hpp"
#include "db/prepare.hpp"
#include "device_link/listener.hpp"
#include "error/error.hpp"
#include "log/log.hpp"
#include "main/cli.hpp"
#include "server/app_state.hpp"
#include "system/cpus.hpp"
#include "system/descriptors.hpp"
#include "tcp_poller/poller.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

namespace zav::server {
namespace {

auto& log = zav::log::target("zav_server");

// The first-start file: written when no configuration was given and no per-user file
// exists, with what was loaded (the defaults, or the system-wide file). Never after a
// found file failed to load: the defaults would then shadow that file for good.
void write_first_start_file(const config::LoadOutcome& loaded) {
    if (loaded.failed) return;
    std::error_code ec;
    const auto found = std::filesystem::status(config::user_config_path(), ec);
    if (!ec && found.type() != std::filesystem::file_type::not_found) return;
    try {
        loaded.config.save_to_user_path();
        log.info("Создан конфигурационный файл: {}", config::user_config_path().string());
    } catch (const std::exception& e) {
        log.warn("Не удалось сохранить конфигурацию по умолчанию: {}", e.what());
    }
}

// The listener on host:port; a failure to resolve or bind names the address before the
// operating system's text ("0.0.0.0:3700: Address already in use"), so that the fatal
// banner says which address is taken.
boost::asio::awaitable<boost::asio::ip::tcp::acceptor> bind_naming_address(const std::string& host,
                                                                           std::uint16_t port) {
    try {
        auto bind = api::bind_listener(host, port);
        co_return co_await std::move(bind);
    } catch (const std::exception& e) {
        throw zav::Error(fmt::format("{}:{}: {}", host, port, e.what()));
    }
}

// Whole mebibytes from the environment variable `name`, when it is set; a value that is not
// one is named in a warning and `fallback` (bytes) stays.
std::optional<std::size_t> mebibytes(const char* name, std::size_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr) return std::nullopt;
    const std::string_view value(text);
    std::size_t mib = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), mib);
    constexpr std::size_t most = std::numeric_limits<std::size_t>::max() >> 20;
    if (ec != std::errc() || end != value.data() + value.size() || mib == 0 || mib > most) {
        log.warn("{}: ожидается целое число мебибайт больше нуля, получено «{}»; принято {} МиБ", name, value,
                 fallback >> 20);
        return std::nullopt;
    }
    return mib << 20;
}

// The front's limits, with the memory its clients may hold from ZAV_CLIENT_MEMORY_MIB and its
// open part from ZAV_OPEN_CLIENT_MEMORY_MIB (whole mebibytes) when those are set.
api::ServerLimits front_limits() {
    api::ServerLimits limits;
    if (const auto bytes = mebibytes("ZAV_CLIENT_MEMORY_MIB", limits.client_memory)) {
        limits.client_memory = *bytes;
        log.info("Память для принимаемых запросов: {} МиБ (ZAV_CLIENT_MEMORY_MIB)", *bytes >> 20);
    }
    if (const auto bytes = mebibytes("ZAV_OPEN_CLIENT_MEMORY_MIB", limits.client_memory / 4)) {
        limits.open_client_memory = std::min(*bytes, limits.client_memory);
        log.info("Из неё для запросов без прав на маршрут: {} МиБ (ZAV_OPEN_CLIENT_MEMORY_MIB)",
                 limits.open_client_memory >> 20);
    }
    return limits;
}

}  // namespace

void log_fatal_banner(const std::string& message) {
    static constexpr const char* line = "═══════════════════════════════════════";
    log.error("{}", line);
    log.error("  Zav Server: фатальная ошибка");
    log.error("  {}", message);
    log.error("{}", line);
}

boost::asio::awaitable<void> run_server(std::vector<std::string> args) {
    // 1-2. Command line, then the first line of the log.
    const auto cli = Cli::parse(args);
    log.info("Zav Server запускается...");

    // 3-4. Configuration; on a first start without -c, the per-user file.
    const auto loaded = config::load_config(cli.config_file);
    const auto& config = loaded.config;
    if (!cli.config_file) write_first_start_file(loaded);

    // 5. Database: connection, indexes, normalisation of stored records, the admin role.
    auto db = co_await db::prepare_database(config.mongodb);

    // Thousands of meters polled at once need as many sockets: the soft open-files limit goes
    // up to the hard one, and the process's bounds are built under it, reading it once.
    tcp_poller::raise_open_files_limit();
    auto bounds = ProcessBounds::make(system::descriptor_limit());

    // 6-12. Token secret, channels, active polls, configuration locks, the stopped scheduler.
    auto pieces = make_state_pieces(config, db, bounds);
    auto config_path = cli.config_file ? *cli.config_file : config::user_config_path();

    // 13. The polling engine takes the poll-command receiver.
    tcp_poller::PollerHandles poller{db,
                                     pieces.events,
                                     pieces.poll_config,
                                     pieces.active_polls,
                                     pieces.scheduler->journal,
                                     pieces.scheduler->journal_writer,
                                     tcp_poller::default_driver_lookup(),
                                     bounds.meter_share,
                                     bounds.settings.protocol_log};
    auto executor = co_await boost::asio::this_coro::executor;
    murvo::start_murvo_link(executor, config::within_ranges(config.murvo_driver), db, pieces.events);
    tcp_poller::start_poller(executor, std::move(pieces.poll_rx), std::move(poller));

    // 14-15. Shared state and router.
    auto state = make_app_state(pieces, std::move(config_path), db);
    auto router = api::build_router(*state);
    // The client budget's operators' part and an account's share hold the largest request of the
    // route table with its parsed form, or the server does not start: such a request would
    // never be taken.
    auto limits = front_limits();
    if (auto fault = api::client_memory_fault(limits, router->largest_request_room()); !fault.empty()) {
        throw zav::Error(fault);
    }

    // 16-18. The listening line comes before binding, so it also precedes a bind failure.
    const auto& api = config.api;
    log.info("API сервер слушает на {}:{}", api.host, api.port);
    auto acceptor = co_await bind_naming_address(api.host, api.port);

    // 19. Serve for ever: the accept loop here, each connection on one of the front's own I/O
    // threads, one per processor the process may run on (tasks a handler spawns run there
    // too). The poller and the device-server link stay on the runtime.
    api::IoThreads http_threads(zav::system::usable_cpus());
    // Kept from the clients: what the database pool and the answer files may grow to, and the
    // meters' share.
    limits.own_descriptors = db::pool_descriptors(config.mongodb.uri) + bounds.descriptors.answer_files +
                             bounds.descriptors.meter_connections;
    co_await api::serve(std::move(acceptor), std::move(router), http_threads.executors(), limits);
}

}  // namespace zav::server
