#include "api/polling/poll_control.hpp"

#include "api/bodies.hpp"
#include "api/guard.hpp"
#include "api/json_body.hpp"
#include "api/query.hpp"
#include "db/records.hpp"
#include "log/log.hpp"
#include "server/app_state.hpp"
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

boost::asio::awaitable<Response> start_device_poll(server::AppState& state, Request& request) {
    auto id = path_uuid(request, "id");
    if (auto* refused = std::get_if<Response>(&id)) co_return std::move(*refused);
    auto body = read_json_body(request, read_start_poll_request);
    if (auto* refused = std::get_if<Response>(&body)) co_return std::move(*refused);
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    const Uuid device_id = std::get<Uuid>(id);
    auto& poll = std::get<StartPollRequest>(body);

    std::optional<records::Device> device;
    try {
        auto task = db::find_device_by_id(state.db, device_id);
        device = co_await std::move(task);
    } catch (const std::exception& e) {
        co_return Response::text(500, e.what());
    }
    if (!device) co_return Response::text(404, "Прибор " + device_id.to_string() + " не найден");
    if (!device->enabled) co_return Response::text(400, "Прибор " + device->name + " отключён");

    // The custom register-map type is looked up under the empty name, which no switch names.
    const std::string type_name = device->device_type.is_custom()
                                      ? std::string()
                                      : std::string(records::device_type_name(device->device_type.model()));
    {
        auto switches = co_await state.driver_enabled->read();
        const auto found = switches->find(type_name);
        if (found != switches->end() && !found->second) {
            co_return Response::text(400, "Драйвер " + type_name + " не активен");
        }
    }

    const Uuid session = Uuid::new_v4();
    async::CancellationToken cancel;
    {
        std::lock_guard lock(state.active_polls->mutex);
        state.active_polls->polls.emplace(session, tcp_poller::ActivePoll{device_id, cancel});
    }
    const auto& caller = *request.auth;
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
    auto send = state.poll_tx.send(std::move(command));
    if (!co_await std::move(send)) {
        // The engine is gone: nobody will ever run or forget this session.
        std::lock_guard lock(state.active_polls->mutex);
        state.active_polls->polls.erase(session);
        co_return Response::text(500, "channel closed");
    }
    co_return Response::json(R"({"session_id":")" + session.to_string() + "\"}", 201);
}

boost::asio::awaitable<Response> stop_device_poll(server::AppState& state, Request& request) {
    auto id = path_uuid(request, "id");
    if (auto* refused = std::get_if<Response>(&id)) co_return std::move(*refused);
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    const Uuid device_id = std::get<Uuid>(id);
    std::vector<std::pair<Uuid, async::CancellationToken>> removed;
    {
        std::lock_guard lock(state.active_polls->mutex);
        auto& polls = state.active_polls->polls;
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
        log.info("Пользователь {} остановил опрос (сессия {})", request.auth->username, session_tag(session));
    }
    co_return Response::json(removed.empty() ? R"({"stopped":false})" : R"({"stopped":true})");
}

}  // namespace zav::api
