/*
 * Lists, stores and deletes operators' corrections, turning database results into HTTP answers.
 * Listing hands a cursor and a per-document writer to the shared array answer. Storing first looks
 * up the reading being corrected, so the record keeps the original value beside the new one, and
 * answers with the document the database gives back. Input arrives already parsed, and failures
 * leave as exceptions.
 */
#include "api/reading_overrides.hpp"

#include "api/array_answer.hpp"
#include "db/readings.hpp"
#include "json/writer.hpp"

namespace zav::api {

namespace {
void write_stored_override(json::Writer& w, const zav::bson::Document& d) {
    records::write_reading_override(w, records::reading_override_from_bson(d));
}
}  // namespace

boost::asio::awaitable<Response> list_reading_overrides(const db::Database& db, AnswerPlaces& places,
                                                        const Request& request, Query<OverridesQuery> query) {
    auto cursor = db::find_reading_overrides(db, query->device_id, query->from, query->to);
    // {"overrides":[...]}, the form of the list written whole.
    ArrayFrame frame{R"({"overrides":[)", [](std::uint64_t) { return std::string("]}"); }};
    auto task = json_array_answer(places, request, std::move(cursor), write_stored_override, std::move(frame));
    co_return co_await std::move(task);
}

boost::asio::awaitable<Response> upsert_reading_override(const db::Database& db, const auth::AuthUser& caller,
                                                         JsonBody<read_override_upsert_request> body) {
    auto& change = *body;
    records::ReadingOverride record;
    // A caller id that is not a UUID does not stop the correction: the default Uuid is stored, and
    // user_name still tells who made it.
    record.user_id = Uuid::try_parse(caller.id).value_or(Uuid());
    // The lookup and the stored record must share this cut timestamp: 12:00:05.7 becomes 12:00:05
    // in both.
    record.timestamp = change.timestamp.trunc_seconds();
    auto find = step("find_reading_value", db::find_reading_value(db, change.device_id, record.timestamp,
                                                                  change.data_type, change.param_name));
    // The lookup must finish before param_name is moved into the record below, since it was
    // started with that name.
    auto original = co_await std::move(find);
    const auto now = DateTime::now().trunc_seconds();
    record.id = Uuid::new_v4();
    record.device_id = change.device_id;
    record.data_type = change.data_type;
    record.param_name = std::move(change.param_name);
    // Without a reading at that time the new value also serves as the original, and no original
    // text is kept.
    record.original_value = original ? original->first : change.override_value;
    record.original_text = original ? std::move(original->second) : std::nullopt;
    record.override_value = change.override_value;
    record.override_text = std::move(change.override_text);
    record.comment = std::move(change.comment);
    record.user_name = caller.username;
    record.created_at = now;
    record.updated_at = now;
    auto upsert = db::upsert_reading_override(db, records::reading_override_to_upsert(record));
    const auto stored = co_await std::move(upsert);
    if (!stored) throw StepFailure("upsert_reading_override", "upsert вернул None");
    std::string out;
    records::reading_override_to_json(*stored, out);
    co_return Response::json(std::move(out));
}

boost::asio::awaitable<Response> delete_reading_override(const db::Database& db, PathUuid<"id"> id) {
    auto task = db::delete_reading_override(db, *id);
    const auto deleted = co_await std::move(task);
    // Deleting the same id again finds nothing and gives 404.
    co_return Response::bare(deleted == 0 ? 404 : 204);
}

}  // namespace zav::api
