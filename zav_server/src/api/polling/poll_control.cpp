#include "api/polling/poll_control.hpp"

#include "db/records.hpp"
#include "tcp_poller/active_polls.hpp"
#include "log/log.hpp"
#include "tcp_poller/poll_command.hpp"

#include <memory>
#include <string>
#include <vector>

namespace zav::api {

namespace {

auto& log = zav::log::target("zav_server::api::polling");

// The name that session appears under in log lines: its first eight hex digits.
std::string session_tag(const Uuid& session) { return session.to_string().substr(0, 8); }

std::optional<tcp_poller::NaiveDateTime> utc_wall_clock(const std::optional<DateTime>& at) {
    if (!at) return std::nullopt;
    return at->civil();
}

}  // namespace

boost::asio::awaitable<Response> start_device_poll(const db::Database& db,
                                                   async::RwLock<config::DriverSwitches>& driver_enabled,
                                                   tcp_poller::ActivePolls& active_polls, live::PollSender& poll_tx,
                                                   const auth::AuthUser& caller, PathUuid<"id"> device_param,
                                                   JsonBody<read_start_poll_request> body) {
    const Uuid device_id = *device_param;
    auto& poll = *body;
    auto find = db::find_device_by_id(db, device_id);
    const auto device = co_await std::move(find);
    if (!device) co_return Response::text(404, "Прибор " + device_id.to_string() + " не найден");
    if (!device->enabled) co_return Response::text(400, "Прибор " + device->name + " отключён");

    // The custom register-map type is looked up under the empty name, which no switch names.
    const std::string type_name = device->device_type.is_custom()
                                      ? std::string()
                                      : std::string(records::device_type_name(device->device_type.model()));
    {
        auto switches = co_await driver_enabled.read();
        const auto found = switches->find(type_name);
        if (found != switches->end() && !found->second) {
            co_return Response::text(400, "Драйвер " + type_name + " не активен");
        }
    }

    const Uuid session = Uuid::new_v4();
    async::CancellationToken cancel;
    {
        std::lock_guard lock(active_polls.mutex);
        active_polls.polls.emplace(session, tcp_poller::ActivePoll{device_id, cancel});
    }
    log.info("Пользователь {} запустил опрос прибора {} (сессия {})", caller.username, device->name,
             session_tag(session));

    auto command = std::make_shared<tcp_poller::PollCommand>(tcp_poller::PollCommand{tcp_poller::PollDeviceInteractive{
        .device_id = device_id,
        .session_id = session,
        .cancel = cancel,
        .data_types = std::move(poll.data_types),
        .from = utc_wall_clock(poll.from),
        .to = utc_wall_clock(poll.to),
        .from_index = poll.from_index,
        .max_records = poll.max_records,
        .hex_data = poll.hex_data,
    }});
    auto send = poll_tx.send(std::move(command));
    if (!co_await std::move(send)) {
        // The engine is gone: nobody will ever run or forget this session.
        std::lock_guard lock(active_polls.mutex);
        active_polls.polls.erase(session);
        co_return Response::text(500, "channel closed");
    }
    co_return Response::json(R"({"session_id":")" + session.to_string() + "\"}", 201);
}

boost::asio::awaitable<Response> stop_device_poll(tcp_poller::ActivePolls& active_polls, const auth::AuthUser& caller,
                                                  PathUuid<"id"> device) {
    const Uuid device_id = *device;
    std::vector<std::pair<Uuid, async::CancellationToken>> removed;
    {
        std::lock_guard lock(active_polls.mutex);
        auto& polls = active_polls.polls;
        for (auto it = polls.begin(); it != polls.end();) {
            if (it->second.device_id == device_id) {
                removed.emplace_back(it->first, std::move(it->second.cancel));
                it = polls.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& [session, cancel] : removed) {
        cancel.cancel();
        log.info("Пользователь {} остановил опрос (сессия {})", caller.username, session_tag(session));
    }
    co_return Response::json(removed.empty() ? R"({"stopped":false})" : R"({"stopped":true})");
}

}  // namespace zav::api
