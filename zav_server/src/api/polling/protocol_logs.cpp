#include "api/polling/protocol_logs.hpp"

#include "api/guard.hpp"
#include "api/query.hpp"
#include "db/logs.hpp"
#include "json/writer.hpp"
#include "main/app_state.hpp"

namespace zav::api {

boost::asio::awaitable<Response> list_protocol_logs(server::AppState& state, Request& request) {
    auto id = path_uuid(request, "id");
    if (auto* refused = std::get_if<Response>(&id)) co_return std::move(*refused);
    auto parsed = read_query<ProtocolLogsQuery>(request.query);
    if (auto* refused = std::get_if<Response>(&parsed)) co_return std::move(*refused);
    const auto query = std::get<ProtocolLogsQuery>(std::move(parsed));
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    std::string out;
    json::Writer w(out);
    w.begin_array();
    try {
        auto task = db::find_protocol_logs(state.db, std::get<Uuid>(id), query.limit.value_or(20),
                                           [&w](const records::ProtocolLog& log) { records::write_protocol_log(w, log); });
        co_await std::move(task);
    } catch (const std::exception& e) {
        co_return Response::text(500, e.what());
    }
    w.end_array();
    co_return Response::json(std::move(out));
}

}  // namespace zav::api
