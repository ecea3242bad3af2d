/*
 * Answers with a device's exchange logs as a JSON array, converting each database document to a
 * record and then to JSON as the cursor is read.
 */
#include "api/polling/protocol_logs.hpp"

#include "api/array_answer.hpp"
#include "db/logs.hpp"
#include "json/writer.hpp"

namespace zav::api {

boost::asio::awaitable<Response> list_protocol_logs(const db::Database& db, AnswerPlaces& places,
                                                    const Request& request, PathUuid<"id"> device,
                                                    Query<ProtocolLogsQuery> query) {
    // Without a limit in the query, twenty logs are asked for.
    auto cursor = db::find_protocol_logs(db, *device, query->limit.value_or(20));
    auto task =
        json_array_answer(places, request, std::move(cursor), [](json::Writer& w, const zav::bson::Document& d) {
            records::write_protocol_log(w, records::protocol_log_from_bson(d));
        });
    co_return co_await std::move(task);
}

}  // namespace zav::api
