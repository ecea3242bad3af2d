// The commands a live client sends, each with the permission its HTTP twin needs.

#include "api/guard.hpp"
#include "api/poll_door.hpp"
#include "api/ws/connection.hpp"
#include "api/ws/messages.hpp"
#include "log/log.hpp"
#include "scheduler/operations.hpp"
#include "server/app_state.hpp"
#include "tcp_poller/poll_command.hpp"

#include <fmt/format.h>

#include <string>

namespace zav::api::ws {

namespace {

namespace websocket = boost::beast::websocket;
using boost::asio::awaitable;
using live::Notification;
using live::WsServerMessage;

auto& log = zav::log::target("zav_server::api::ws");

std::optional<auth::Permission> permission_for(const WsClientMessage& message) {
    using P = auth::Permission;
    switch (message.index()) {
        case 0: return P::readings_read;      // subscribe
        case 1: return std::nullopt;          // unsubscribe narrows what arrives
        case 2: return P::schedules_run;      // poll_now
        case 3:                               // start_scheduler
        case 4:                               // stop_scheduler
        case 5: return P::scheduler_control;  // pause_scheduler
        case 6: return P::schedules_run;      // run_rule_now
        default: return P::schedules_read;    // get_scheduler_status
    }
}

std::string id_list(const std::vector<Uuid>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i != 0) out += ", ";
        out += ids[i].to_string();
    }
    return out + "]";
}

// A reply for this client alone, queued without waiting: one that finds the queue full is
// dropped and counted as the live events the client missed are, so that the reader never waits
// for its own client to read. A closed queue drops it too.
void queue_message(Connection& c, TextSender& out, const WsServerMessage& message) {
    auto text = c.texts.own(ws_server_message_to_json(message));
    if (out.try_send(text) == TextSender::TrySend::full) ++c.dropped_replies;
}

void queue_error(Connection& c, TextSender& out, std::string text) {
    queue_message(c, out, WsServerMessage{Notification{scheduler::LogLevel::error, std::move(text)}});
}

// What a refused subscribe is told; empty when it is not refused.
std::string subscribe_refusal_text(SubscribeRefusal refusal, const SubscriptionBounds& bounds) {
    switch (refusal) {
        case SubscribeRefusal::connection:
            return fmt::format("Слишком много подписок: не более {} приборов", bounds.connection);
        case SubscribeRefusal::account:
            return fmt::format("Слишком много подписок учётной записи: не более {} приборов на все её подключения",
                               bounds.account);
        case SubscribeRefusal::sum:
            return fmt::format("Слишком много подписок на сервере: не более {} приборов на все подключения",
                               bounds.sum);
        case SubscribeRefusal::no_room: return "Сервер занят: нет памяти для подписки, повторите позже";
        default: return {};
    }
}

// Follows the devices of `ids`, or none of them: a refusal is answered with its error.
awaitable<void> subscribe(Connection& c, TextSender& out, std::vector<Uuid> ids) {
    auto adding = c.subscriptions.add(std::move(ids));
    const auto refusal = co_await std::move(adding);
    if (refusal == SubscribeRefusal::none) co_return;
    if (refusal == SubscribeRefusal::closing) {
        c.close(websocket::close_reason(websocket::close_code::try_again_later, "server busy"));
        co_return;
    }
    auto text = subscribe_refusal_text(refusal, c.subscriptions.bounds());
    log.warn("WS Subscribe отклонён: {}", text);
    queue_error(c, out, std::move(text));
}

// The scheduler's commands: start, stop, pause, run a rule now, the status.
awaitable<void> carry_out_scheduler(Connection& c, TextSender& out, const WsClientMessage& message) {
    auto& scheduler = c.state.scheduler;
    if (std::holds_alternative<StartScheduler>(message)) {
        log.info("WS StartScheduler");
        auto task = scheduler::start(scheduler);
        co_await std::move(task);
    } else if (std::holds_alternative<StopScheduler>(message)) {
        log.info("WS StopScheduler");
        auto task = scheduler::stop(*scheduler);
        co_await std::move(task);
    } else if (std::holds_alternative<PauseScheduler>(message)) {
        log.info("WS PauseScheduler");
        auto task = scheduler::pause(*scheduler);
        co_await std::move(task);
    } else if (const auto* m = std::get_if<RunRuleNow>(&message)) {
        log.info("WS RunRuleNow: {}", m->rule_id.to_string());
        // Checks and journals the rule, then runs it in a task of its own.
        auto task = scheduler::run_now(scheduler, m->rule_id);
        co_await std::move(task);
    } else {
        auto task = scheduler::read_scheduler_status(*scheduler);
        auto status = co_await std::move(task);
        queue_message(c, out, WsServerMessage{status});
    }
}

}  // namespace

awaitable<void> carry_out(Connection& c, TextSender& out, WsClientMessage message) {
    if (const auto needed = permission_for(message)) {
        auto check = require_permission(c.state, c.user, *needed);
        if (!co_await std::move(check)) {
            queue_error(c, out, "Недостаточно прав");
            co_return;
        }
    }
    if (auto* m = std::get_if<Subscribe>(&message)) {
        log.debug("WS Subscribe: {}", id_list(m->device_ids));
        auto task = subscribe(c, out, std::move(m->device_ids));
        co_await std::move(task);
    } else if (auto* m = std::get_if<Unsubscribe>(&message)) {
        log.debug("WS Unsubscribe: {}", id_list(m->device_ids));
        c.subscriptions.remove(std::move(m->device_ids));
    } else if (auto* m = std::get_if<PollNow>(&message)) {
        log.info("WS PollNow: {}", m->device_id.to_string());
        // The operators' door: a device that is not there, or an account past its bound, gets an
        // error reply and costs nothing more.
        auto admit =
            admit_operator_poll(c.state.db, *c.state.driver_enabled, *c.state.active_polls, c.user, m->device_id);
        auto admission = co_await std::move(admit);
        if (!admission.share) {
            queue_error(c, out, std::move(admission.refusal.text));
            co_return;
        }
        const Uuid session = admission.share->session();
        // The regular poll: its own data kinds, no rule, no period; the operator's stop and the
        // device's deletion end it.
        tcp_poller::PollDevice poll;
        poll.device_id = m->device_id;
        poll.asked_by = std::move(admission.share);
        auto command = std::make_shared<tcp_poller::PollCommand>(tcp_poller::PollCommand{std::move(poll)});
        auto send = c.state.poll_tx.send(std::move(command));
        if (!co_await std::move(send)) {
            c.state.active_polls->forget(session);
            log.error("Ошибка отправки PollCommand: {}", "channel closed");
        }
    } else {
        auto task = carry_out_scheduler(c, out, message);
        co_await std::move(task);
    }
}

}  // namespace zav::api::ws
