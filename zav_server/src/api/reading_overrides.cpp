#include "api/reading_overrides.hpp"

#include "api/bodies.hpp"
#include "api/guard.hpp"
#include "api/json_body.hpp"
#include "api/query.hpp"
#include "db/readings.hpp"
#include "json/writer.hpp"
#include "log/log.hpp"
#include "server/app_state.hpp"

namespace zav::api {

namespace {
auto& log = zav::log::target("zav_server::api::reading_overrides");
}  // namespace

boost::asio::awaitable<Response> list_reading_overrides(server::AppState& state, Request& request) {
    auto parsed = read_query<OverridesQuery>(request.query);
    if (auto* refused = std::get_if<Response>(&parsed)) co_return std::move(*refused);
    const auto query = std::get<OverridesQuery>(std::move(parsed));
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    std::vector<records::ReadingOverride> list;
    try {
        auto task = db::list_reading_overrides(state.db, query.device_id, query.from, query.to);
        list = co_await std::move(task);
    } catch (const std::exception& e) {
        log.error("list_reading_overrides: {}", e.what());
        co_return Response::bare(500);
    }
    co_return Response::json(array_response_json("overrides", list, records::write_reading_override));
}

boost::asio::awaitable<Response> upsert_reading_override(server::AppState& state, Request& request) {
    auto body = read_json_body(request, read_override_upsert_request);
    if (auto* refused = std::get_if<Response>(&body)) co_return std::move(*refused);
    auto change = std::get<OverrideUpsertRequest>(std::move(body));
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    const auto& caller = *request.auth;

    records::ReadingOverride record;
    record.user_id = Uuid::try_parse(caller.id).value_or(Uuid());
    record.timestamp = change.timestamp.trunc_seconds();
    std::optional<std::pair<double, std::optional<std::string>>> original;
    try {
        auto task =
            db::find_reading_value(state.db, change.device_id, record.timestamp, change.data_type, change.param_name);
        original = co_await std::move(task);
    } catch (const std::exception& e) {
        log.error("find_reading_value: {}", e.what());
        co_return Response::bare(500);
    }
    const auto now = DateTime::now().trunc_seconds();
    record.id = Uuid::new_v4();
    record.device_id = change.device_id;
    record.data_type = change.data_type;
    record.param_name = std::move(change.param_name);
    record.original_value = original ? original->first : change.override_value;
    record.original_text = original ? std::move(original->second) : std::nullopt;
    record.override_value = change.override_value;
    record.override_text = std::move(change.override_text);
    record.comment = std::move(change.comment);
    record.user_name = caller.username;
    record.created_at = now;
    record.updated_at = now;

    std::optional<records::ReadingOverride> stored;
    try {
        auto task = db::upsert_reading_override(state.db, records::reading_override_to_upsert(record));
        stored = co_await std::move(task);
    } catch (const std::exception& e) {
        log.error("upsert_reading_override: {}", e.what());
        co_return Response::bare(500);
    }
    if (!stored) {
        log.error("upsert_reading_override: {}", "upsert вернул None");
        co_return Response::bare(500);
    }
    std::string out;
    records::reading_override_to_json(*stored, out);
    co_return Response::json(std::move(out));
}

boost::asio::awaitable<Response> delete_reading_override(server::AppState& state, Request& request) {
    auto id = path_uuid(request, "id");
    if (auto* refused = std::get_if<Response>(&id)) co_return std::move(*refused);
    if (auto refused = co_await require_route_permission(state, request)) co_return std::move(*refused);
    std::int64_t deleted = 0;
    try {
        auto task = db::delete_reading_override(state.db, std::get<Uuid>(id));
        deleted = co_await std::move(task);
    } catch (const std::exception& e) {
        log.error("delete_reading_override: {}", e.what());
        co_return Response::bare(500);
    }
    co_return Response::bare(deleted == 0 ? 404 : 204);
}

}  // namespace zav::api
