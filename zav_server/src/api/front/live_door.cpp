// The door of the live channel: an upgrade answered 101 only with a live place of its owner
// (Registry::take_live), else refused before it with a status and a plain text, answered a
// moment late so that a client that retries at once is held back.

#include "api/front/connection.hpp"
#include "api/http.hpp"
#include "auth/password.hpp"
#include "log/log.hpp"

#include <fmt/format.h>

#include <string>

namespace zav::api::front {

namespace {

auto& log = zav::log::target("zav_server::api::server");

// The line of the live channels refused after the first of an interval, with one cause.
void log_live_refused_count(std::uint64_t count, std::chrono::milliseconds interval, std::string_view cause,
                            std::string_view example) {
    log.warn("WebSocket-подключения отклонены: ещё {} за {} с ({}; например, {})", count,
             std::chrono::duration<double>(interval).count(), cause, example);
}

// Whose live channel `request` opens: the account its token names, else its client's address,
// an IPv6 address standing for its /64 network (as the answers' owners, api/answer_places.hpp).
// The key tells owners apart; the name is for the log.
struct LiveOwner {
    std::string key;
    std::string name;
    bool account = false;
};

LiveOwner live_owner(const Request& request) {
    if (request.auth) return {"account " + request.auth->id, request.auth->username, true};
    auto network = auth::hashing_client(request.client_address);
    return {"address " + network, network.empty() ? std::string("(адрес неизвестен)") : network, false};
}

// How long a refused client is asked to wait before it tries again: a live channel of others
// ends, or one of its own, within moments to minutes.
constexpr std::string_view retry_after = "10";

// Its cause in the log: who holds the places the upgrade was refused.
std::string live_refusal_cause(Registry::LiveRefusal refusal, const ClientShares& shares) {
    switch (refusal) {
        case Registry::LiveRefusal::owner:
            return fmt::format("у владельца уже {} WebSocket-подключений", shares.live_per_owner);
        case Registry::LiveRefusal::kept:
            return fmt::format(
                "WebSocket-подключения заняли свою долю предела подключений, кроме {} % для учётных "
                "записей с правами",
                shares.live_kept_percent);
        default:
            return fmt::format("WebSocket-подключения заняли свою долю ({} %) предела подключений",
                               shares.live_percent);
    }
}

// The refusal's answer is held back ClientShares::live_refusal_wait, `c` closable meanwhile as an
// idle connection: false when it was closed so, or its client went.
asio::awaitable<bool> hold_refusal(Connection& c, std::chrono::milliseconds wait) {
    if (wait.count() <= 0) co_return true;
    if (!c.registry->enter(c, Phase::idle)) co_return false;
    c.deadline(wait);
    // Ends at the deadline, when `c` is closed for a newcomer, or when its client sends more or
    // goes: then it is answered at once (a client that does not wait for its answer retries
    // when it likes whatever the server does).
    co_await c.socket().async_wait_readable(use_tuple);
    c.no_deadline();
    c.expired = false;
    if (c.evicted) co_return false;
    co_return c.registry->enter(c, Phase::busy);
}

}  // namespace

asio::awaitable<bool> admit_live(Connection& c, const Request& request, Response& response) {
    const auto owner = live_owner(request);
    const bool entitled = request.auth && !request.auth->permissions.empty();
    const auto refusal = c.registry->take_live(c, owner.key, entitled);
    if (refusal == Registry::LiveRefusal::none) co_return true;
    const auto& shares = c.registry->limits().shares;
    const bool mine = refusal == Registry::LiveRefusal::owner;
    const auto status = mine ? 429u : 503u;
    response =
        Response::text(status,
                       mine ? fmt::format("Слишком много WebSocket-подключений {} (не более {})",
                                          owner.account ? "этой учётной записи" : "с этого адреса",
                                          shares.live_per_owner)
                            : std::string("Сервер принял предельное число WebSocket-подключений, повторите позже"));
    response.headers.emplace_back("Retry-After", std::string(retry_after));
    const auto cause = live_refusal_cause(refusal, shares);
    if (c.registry->upkeep().lines().admit(&log_live_refused_count, cause, owner.name)) {
        log.warn("WebSocket-подключение {} отклонено ({}): {}", owner.name, status, cause);
    }
    auto holding = hold_refusal(c, shares.live_refusal_wait);
    co_return co_await std::move(holding);
}

}  // namespace zav::api::front
