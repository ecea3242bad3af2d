#include "api/polling/protocol_logs.hpp"

#include "api/array_answer.hpp"
#include "api/guard.hpp"
#include "api/query.hpp"
#include "db/logs.hpp"
#include "json/writer.hpp"
#include "server/app_state.hpp"

namespace zav::api {

boost::asio::awaitable<Response> list_protocol_logs(server::AppState& state, Request& request) {
    auto id = path_uuid(request, "id");
    if (auto* refused = std::get_if<Response>(&id)) co_return std::move(*refused);
    auto parsed = read_query<ProtocolLogsQuery>(request.query);
    if (auto* refused = std::get_if<Response>(&parsed)) co_return std::move(*refused);
    const auto query = std::get<ProtocolLogsQuery>(std::move(parsed));
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    try {
        auto cursor = db::find_protocol_logs(state.db, std::get<Uuid>(id), query.limit.value_or(20));
        auto task = json_array_answer(std::move(cursor), [](json::Writer& w, const zav::bson::Document& d) {
            records::write_protocol_log(w, records::protocol_log_from_bson(d));
        });
        co_return co_await std::move(task);
    } catch (const std::exception& e) {
        co_return Response::text(500, e.what());
    }
}

}  // namespace zav::api
