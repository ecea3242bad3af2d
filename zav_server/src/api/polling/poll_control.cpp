/*
 * Starts and stops operators' interactive polls of one device. A start passes the door, which
 * registers a session, then turns the request body into a command and queues it for the engine,
 * and the answer leaves without waiting for the poll. A stop cancels the device's sessions in
 * active_polls. The two meet in the cancellation token, which the queued command shares with the
 * session's entry in active_polls.
 */
#include "api/polling/poll_control.hpp"

#include "api/poll_door.hpp"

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

// An absent bound stays absent; a present one becomes a UTC wall-clock time, so 10:00 at +03:00 is
// passed on as 07:00.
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
    auto admit = admit_operator_poll(db, driver_enabled, active_polls, caller, device_id);
    auto admission = co_await std::move(admit);
    if (!admission.share) co_return Response::text(admission.refusal.status, std::move(admission.refusal.text));
    // Copied now, because the share is moved into the command below and the session is still
    // needed to withdraw it or to answer.
    const Uuid session = admission.share->session();
    log.info("Пользователь {} запустил опрос прибора {} (сессия {})", caller.username, admission.device_name,
             session_tag(session));

    // Braced initialisers run in order, so cancel is read from the share before asked_by moves it
    // away. The command then owns the share and keeps the poll counted for the account.
    auto command = std::make_shared<tcp_poller::PollCommand>(tcp_poller::PollCommand{tcp_poller::PollDeviceInteractive{
        .device_id = device_id,
        .session_id = session,
        .cancel = admission.share->cancel(),
        .data_types = std::move(poll.data_types),
        .from = utc_wall_clock(poll.from),
        .to = utc_wall_clock(poll.to),
        .from_index = poll.from_index,
        .max_records = poll.max_records,
        .hex_data = poll.hex_data,
        .asked_by = std::move(admission.share),
    }});
    // A false result means the channel is closed.
    auto send = poll_tx.send(std::move(command));
    if (!co_await std::move(send)) {
        // The engine is gone: nobody will ever run or forget this session.
        active_polls.forget(session);
        co_return Response::text(500, "channel closed");
    }
    co_return Response::json(R"({"session_id":")" + session.to_string() + "\"}", 201);
}

boost::asio::awaitable<Response> stop_device_poll(tcp_poller::ActivePolls& active_polls, const auth::AuthUser& caller,
                                                  PathUuid<"id"> device) {
    // The stop does not look the device up, so an unknown id answers 200 with false, not 404.
    const auto stopped = active_polls.stop_device(*device);
    for (const auto& session : stopped) {
        log.info("Пользователь {} остановил опрос (сессия {})", caller.username, session_tag(session));
    }
    co_return Response::json(stopped.empty() ? R"({"stopped":false})" : R"({"stopped":true})");
}

}  // namespace zav::api
