#pragma once
// The typed route adapter: a handler of typed inputs and parts of the shared state becomes
// the router's Handler. For each request it
//   1. reads the handler's inputs in parameter order (api/handler.hpp); the first refusal is the answer
//      (a body the front left unread, Request::body_unread, is not read: step 2 refuses it);
//   2. checks the route's permission (require_route_permission, api/guard.hpp);
//   3. calls the handler with the parts of the state it names and the inputs;
//   4. answers a failure the handler throws in the route's form (RouteFailure) and logs every
//      5xx answer once, at error on the route's log target, with its cause, method and route.
//
//     router.get("/api/readings", adapt(list_readings, readings_failure), need(Permission::readings_read));
//
// Parts of the state are taken by type: db::Database (the request's handle: its single
// operations in the turn of the request's owner, dropped once its client has gone, which the
// route answers as busy_response() with the connection closed, its line left to the front's log
// of answers not written; RequestPresence), scheduler::Scheduler (or its
// shared_ptr), live::PollSender, tcp_poller::ActivePolls, the three configuration locks,
// ConfigFile, TokenIssuer; server::AppState itself for a step that keeps it.
//
// Included by the files that build the route table only.

#include "api/answer_places.hpp"
#include "api/guard.hpp"
#include "api/handler.hpp"
#include "api/router.hpp"
#include "server/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace zav::api {

// The parts of the shared state a handler may name.
template <class T>
struct StatePart;
template <>
struct StatePart<server::AppState> {
    static server::AppState& of(server::AppState& s) { return s; }
};
template <>
struct StatePart<db::Database> {
    static db::Database& of(server::AppState& s) { return s.db; }
};
template <>
struct StatePart<scheduler::Scheduler> {
    static scheduler::Scheduler& of(server::AppState& s) { return *s.scheduler; }
};
template <>
struct StatePart<std::shared_ptr<scheduler::Scheduler>> {
    static std::shared_ptr<scheduler::Scheduler>& of(server::AppState& s) { return s.scheduler; }
};
template <>
struct StatePart<live::PollSender> {
    static live::PollSender& of(server::AppState& s) { return s.poll_tx; }
};
template <>
struct StatePart<tcp_poller::ActivePolls> {
    static tcp_poller::ActivePolls& of(server::AppState& s) { return *s.active_polls; }
};
template <>
struct StatePart<async::RwLock<config::PollConfig>> {
    static async::RwLock<config::PollConfig>& of(server::AppState& s) { return *s.poll_config; }
};
template <>
struct StatePart<async::RwLock<config::DriverSwitches>> {
    static async::RwLock<config::DriverSwitches>& of(server::AppState& s) { return *s.driver_enabled; }
};
template <>
struct StatePart<async::RwLock<config::MurvoDriverConfig>> {
    static async::RwLock<config::MurvoDriverConfig>& of(server::AppState& s) { return *s.murvo_config; }
};
template <>
struct StatePart<server::AnswerPlaces> {
    static server::AnswerPlaces& of(server::AppState& s) { return *s.bounds.answer_places; }
};
template <>
struct StatePart<server::RebuildPlaces> {
    static server::RebuildPlaces& of(server::AppState& s) { return *s.bounds.rebuilds; }
};
template <>
struct StatePart<auth::HashingPool> {
    static auth::HashingPool& of(server::AppState& s) { return *s.bounds.hashing; }
};
template <>
struct StatePart<ConfigFile> {
    static ConfigFile of(server::AppState& s) { return {s.config_path}; }
};
template <>
struct StatePart<TokenIssuer> {
    static TokenIssuer of(server::AppState& s) { return {s.jwt_encoding_key, s.token_lifetime}; }
};

// The route's answer to `failed` (a std::exception a handler threw; a StepFailure names its
// step), logged.
Response answer_failure(const RouteFailure& failure, const Request& request, std::exception_ptr failed);
// A 5xx answer that did not come from a thrown failure, logged; other answers pass as they are.
Response log_server_error(const RouteFailure& failure, const Request& request, Response response);

namespace route_detail {

// While a handler that asks the database runs: the requester of its request's operations
// (db::Requester, its owner the request's, answer_owner), told once its client has gone, and the
// presence the handler sees in the request meanwhile (a watch a handler sets with on_gone runs
// beside the requester's). On the connection's thread.
class RequestPresence final : public ClientPresence {
public:
    explicit RequestPresence(Request& request);
    // Ends the watch and gives the request its connection's presence back.
    ~RequestPresence();
    RequestPresence(const RequestPresence&) = delete;
    RequestPresence& operator=(const RequestPresence&) = delete;

    bool on_gone(std::function<void()> gone) override;
    bool begin_work() override;
    void queued(bool waiting) override;
    const std::shared_ptr<db::Requester>& requester() const noexcept { return requester_; }

private:
    struct Watch {
        std::shared_ptr<db::Requester> requester;
        std::function<void()> handler_gone;  // the handler's own watch
        bool went = false;
    };
    Request& request_;
    ClientPresence* const connection_;
    std::shared_ptr<db::Requester> requester_;
    std::shared_ptr<Watch> watch_;
};

// The route's answer to a handler whose operations were dropped, its client gone: not logged
// here (the front logs the answer it could not write).
Response client_gone_answer();

template <class P>
using Bare = std::remove_cvref_t<P>;

// The request's handle of the database (Database::for_requester).
template <class P>
concept DatabaseParam = std::is_same_v<Bare<P>, db::Database>;

template <class P>
concept StateParam = requires(server::AppState& s) {
    StatePart<Bare<P>>::of(s);
};

template <class P>
concept RequestParam = std::is_same_v<P, const Request&>;

// An input read from the request's body (it says so with `reads_body`).
template <class P>
concept BodyParam = requires {
    requires Bare<P>::reads_body;
};

// Where one argument waits between its reading and the call.
template <class P>
struct Slot {
    std::optional<Bare<P>> value;
    P take() {
        if constexpr (std::is_lvalue_reference_v<P>) {
            return *value;
        } else {
            return std::move(*value);
        }
    }
};
template <class P>
requires(RequestParam<P> || (StateParam<P> && std::is_lvalue_reference_v<P> && !DatabaseParam<P>)) struct Slot<P> {
    std::remove_reference_t<P>* value = nullptr;
    P take() { return *value; }
};

// Fills one slot; a refusal of an input is the answer.
template <class P>
std::optional<Response> fill(Slot<P>& slot, server::AppState& state, const Request& request,
                             const RequestPresence* presence) {
    if constexpr (RequestParam<P>) {
        slot.value = &request;
    } else if constexpr (DatabaseParam<P>) {
        slot.value.emplace(state.db.for_requester(presence->requester()));
    } else if constexpr (StateParam<P>) {
        if constexpr (std::is_lvalue_reference_v<P>) {
            slot.value = &StatePart<Bare<P>>::of(state);
        } else {
            slot.value.emplace(StatePart<Bare<P>>::of(state));
        }
    } else {
        if constexpr (BodyParam<P>) {
            // Left unread for a caller without the route's permission: the check below refuses it.
            if (request.body_unread) return std::nullopt;
        }
        auto read = RouteInput<Bare<P>>::read(request);
        if (auto* refused = std::get_if<Response>(&read)) return std::move(*refused);
        slot.value.emplace(std::get<Bare<P>>(std::move(read)));
    }
    return std::nullopt;
}

// `handler` is called with one argument of each of `Params`.
template <class... Params, class Handler>
boost::asio::awaitable<Response> call(Handler handler, RouteFailure failure, server::AppState& state,
                                      Request& request) {
    std::optional<RequestPresence> presence;
    if constexpr ((DatabaseParam<Params> || ...)) presence.emplace(request);
    std::tuple<Slot<Params>...> slots;
    std::optional<Response> refused;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((refused ? void()
                  : void(refused = fill<Params>(std::get<I>(slots), state, request, presence ? &*presence : nullptr))),
         ...);
    }
    (std::index_sequence_for<Params...>{});
    if (refused) co_return log_server_error(failure, request, std::move(*refused));
    if (request.access.kind == Access::Kind::permission) {
        if (auto denied = co_await require_route_permission(state, request)) co_return std::move(*denied);
    }
    // Never the case past the check (the front leaves a body unread only for such a caller).
    if (request.body_unread) co_return refusal_response(request.access.refusal);
    auto task = std::apply([&](auto&... slot) { return handler(slot.take()...); }, slots);
    // The failures are caught here, not in a coroutine of their own: one frame less for
    // every request.
    std::exception_ptr failed;
    try {
        auto response = co_await std::move(task);
        co_return log_server_error(failure, request, std::move(response));
    } catch (const db::ClientGone&) {
        // Its operations dropped, nothing written: the client is not there to be answered.
    } catch (const std::exception&) {
        failed = std::current_exception();
    }
    if (!failed) co_return client_gone_answer();
    co_return answer_failure(failure, request, failed);
}

}  // namespace route_detail

// The router's handler for `handler`, whose failures are answered and logged as `failure` says;
// it reads the request's body when one of its inputs does.
template <class... Params>
RouteHandler adapt(boost::asio::awaitable<Response> (*handler)(Params...), RouteFailure failure) {
    return {[handler, failure](server::AppState& state, Request& request) {
                return route_detail::call<Params...>(handler, failure, state, request);
            },
            (route_detail::BodyParam<Params> || ...)};
}

// The same for a handler given first an object of the route's own, not of the shared state (a
// bound or a cache the router makes for it); the route keeps the object.
template <class Part, class... Params>
RouteHandler adapt(std::shared_ptr<Part> part, boost::asio::awaitable<Response> (*handler)(Part&, Params...),
                   RouteFailure failure) {
    return {[part = std::move(part), handler, failure](server::AppState& state, Request& request) {
                const auto with_part = [part, handler](Params... inputs) {
                    return handler(*part, std::forward<Params>(inputs)...);
                };
                return route_detail::call<Params...>(with_part, failure, state, request);
            },
            (route_detail::BodyParam<Params> || ...)};
}

}  // namespace zav::api
