#pragma once
// The door of every operator's poll, the HTTP poll start and the live channel's poll_now alike:
// the device is looked up first (a device that is not there costs nothing more), and an admitted
// poll is counted for the caller's account until it ends (tcp_poller::OperatorPollLimits); past
// the bound, 429 with its text (an error reply on the live channel).

#include "async/rw_lock.hpp"
#include "auth/auth_user.hpp"
#include "config/config.hpp"
#include "db/database.hpp"
#include "uuid/uuid.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace zav::tcp_poller {
class ActivePolls;
class OperatorShare;
}  // namespace zav::tcp_poller

namespace zav::api {

// An operator's poll at the door: admitted (its share, counted for the account and registered in
// active_polls under its session), or refused with a status and its text.
struct PollAdmission {
    struct Refusal {
        unsigned status = 0;
        std::string text;
    };
    Refusal refusal;
    std::string device_name;
    std::shared_ptr<const tcp_poller::OperatorShare> share;  // present when admitted
};
// The device looked up (404 "Прибор ID не найден"), switched on (400), its driver active (400),
// then the account's bound (429 "Слишком много опросов: ..."). Throws the database's error.
boost::asio::awaitable<PollAdmission> admit_operator_poll(const db::Database& db,
                                                          async::RwLock<config::DriverSwitches>& driver_enabled,
                                                          tcp_poller::ActivePolls& active_polls,
                                                          const auth::AuthUser& caller, const Uuid& device_id);

}  // namespace zav::api
