// The door of the live channel: an upgrade answered 101 only with a live place of its owner
// (Registry::take_live), else refused before it with a status and a plain text.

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

}  // namespace

void admit_live(Connection& c, const Request& request, Response& response) {
    const auto owner = live_owner(request);
    const auto refusal = c.registry->take_live(c, owner.key);
    if (refusal == Registry::LiveRefusal::none) return;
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
    const auto cause =
        mine ? fmt::format("у владельца уже {} WebSocket-подключений", shares.live_per_owner)
             : fmt::format("WebSocket-подключения заняли свою долю ({} %) предела подключений", shares.live_percent);
    if (c.registry->upkeep().lines().admit(&log_live_refused_count, cause, owner.name)) {
        log.warn("WebSocket-подключение {} отклонено ({}): {}", owner.name, status, cause);
    }
}

}  // namespace zav::api::front
