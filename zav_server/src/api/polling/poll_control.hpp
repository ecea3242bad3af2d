#pragma once
// POST and DELETE /api/devices/{id}/poll: an operator starts an interactive poll of one
// device, or stops the operators' polls of one device. Neither waits for a poll; the
// engine reports progress live and forgets a session when its poll ends. Failures are
// plain text (403 "Недостаточно прав", 404, 400, 429, 500).
// A start goes through the operators' door (api/poll_door.hpp).

#include "api/bodies.hpp"
#include "api/handler.hpp"
#include "async/rw_lock.hpp"
#include "config/config.hpp"
#include "db/database.hpp"
#include "live/channels.hpp"

#include <boost/asio/awaitable.hpp>

namespace zav::tcp_poller {
class ActivePolls;
}

namespace zav::api {

inline constexpr RouteFailure poll_control_failure{"zav_server::api::polling", "Ошибка запуска опроса",
                                                   FailureForm::text};

// 201 {"session_id": ...} once the command is queued for the engine.
boost::asio::awaitable<Response> start_device_poll(const db::Database& db,
                                                   async::RwLock<config::DriverSwitches>& driver_enabled,
                                                   tcp_poller::ActivePolls& active_polls, live::PollSender& poll_tx,
                                                   const auth::AuthUser& caller, PathUuid<"id"> device,
                                                   JsonBody<read_start_poll_request> body);
// 200 {"stopped": true} when at least one session of the device was cancelled, else false.
boost::asio::awaitable<Response> stop_device_poll(tcp_poller::ActivePolls& active_polls, const auth::AuthUser& caller,
                                                  PathUuid<"id"> device);

}  // namespace zav::api
