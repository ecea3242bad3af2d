/*
 * Decides whether an operator's poll of one device may start. The checks run in order and the
 * first that fails sets the refusal: unknown device 404, disabled device 400, driver switched off
 * 400, too many polls 429. Only a poll that passes them all carries a share of the active polls
 * and the device's name back to the caller.
 */
#include "api/poll_door.hpp"

#include "db/records.hpp"
#include "log/log.hpp"
#include "tcp_poller/active_polls.hpp"

#include <fmt/format.h>

namespace zav::api {

namespace {

auto& log = zav::log::target("zav_server::api::polling");

// Only `account` gives the per-user text; any other refusal is told as the server-wide limit.
std::string refusal_text(tcp_poller::ActivePolls::Refusal refusal, const tcp_poller::OperatorPollLimits& limits) {
    if (refusal == tcp_poller::ActivePolls::Refusal::account) {
        return fmt::format(
            "Слишком много опросов: у пользователя уже {} опросов в работе или в очереди, дождитесь их "
            "окончания",
            limits.per_account);
    }
    return fmt::format("Слишком много опросов на сервере: {} в работе или в очереди, повторите позже", limits.in_sum);
}

}  // namespace

boost::asio::awaitable<PollAdmission> admit_operator_poll(const db::Database& db,
                                                          async::RwLock<config::DriverSwitches>& driver_enabled,
                                                          tcp_poller::ActivePolls& active_polls,
                                                          const auth::AuthUser& caller, const Uuid& device_id) {
    PollAdmission out;
    auto find = db::find_device_by_id(db, device_id);
    auto device = co_await std::move(find);
    if (!device) {
        out.refusal = {404, "Прибор " + device_id.to_string() + " не найден"};
        co_return out;
    }
    if (!device->enabled) {
        out.refusal = {400, "Прибор " + device->name + " отключён"};
        co_return out;
    }
    // The custom register-map type is looked up under the empty name, which no switch names.
    const std::string type_name = device->device_type.is_custom()
                                      ? std::string()
                                      : std::string(records::device_type_name(device->device_type.model()));
    {
        // The read guard lives only in this block, so the switches are no longer held when the
        // poll is admitted.
        auto switches = co_await driver_enabled.read();
        const auto found = switches->find(type_name);
        // A type without a switch passes; only an entry set to false refuses.
        if (found != switches->end() && !found->second) {
            out.refusal = {400, "Драйвер " + type_name + " не активен"};
            co_return out;
        }
    }
    // Asked last, so a poll refused by an earlier check never takes a share. An empty share means
    // refusal, and `refusal` then tells which limit was met.
    auto admitted = active_polls.admit(device_id, caller.id);
    if (!admitted.share) {
        log.warn("Пользователь {}: опрос прибора {} отклонён: {}", caller.username, device->name,
                 refusal_text(admitted.refusal, active_polls.limits()));
        out.refusal = {429, refusal_text(admitted.refusal, active_polls.limits())};
        co_return out;
    }
    out.device_name = device->name;
    out.share = std::move(admitted.share);
    co_return out;
}

}  // namespace zav::api
