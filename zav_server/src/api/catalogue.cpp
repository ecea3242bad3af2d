#include "api/catalogue.hpp"

#include "api/array_answer.hpp"
#include "api/audit.hpp"
#include "api/device_changes.hpp"
#include "api/multipart.hpp"
#include "async/cpu_pool.hpp"
#include "db/records.hpp"
#include "json/writer.hpp"
#include "records/event_log.hpp"
#include "server/app_state.hpp"
#include "xls_import/store.hpp"
#include "xls_import/xls_import.hpp"

#include <fmt/format.h>

namespace zav::api {

namespace {

using records::EntityType;
using records::EventAction;

std::string device_json(const records::Device& device) {
    std::string out;
    out.reserve(512);
    records::device_to_json(device, out);
    return out;
}

std::string facility_json(const records::Facility& facility) {
    std::string out;
    out.reserve(256);
    records::facility_to_json(facility, out);
    return out;
}

// An element of an imported list as its stored document.
zav::bson::Document device_document(json::Reader& r) { return records::device_to_bson(records::read_device(r)); }
zav::bson::Document facility_document(json::Reader& r) { return records::facility_to_bson(records::read_facility(r)); }

}  // namespace

namespace devices {

boost::asio::awaitable<Response> list(const db::Database& db, AnswerPlaces& places, const Request& request,
                                      DeviceListQuery query) {
    auto cursor = db::find_devices_cursor(db, db::device_search_filter(query.search, query.resource_type), query.limit,
                                          query.offset);
    auto task =
        json_array_answer(places, request, std::move(cursor), [](json::Writer& w, const zav::bson::Document& d) {
            records::write_device(w, records::device_from_bson(d));
        });
    co_return co_await std::move(task);
}

boost::asio::awaitable<Response> get(const db::Database& db, Uuid id) {
    auto task = db::find_device_by_id(db, id);
    const auto found = co_await std::move(task);
    if (!found) co_return Response::bare(404);
    co_return Response::json(device_json(*found));
}

boost::asio::awaitable<Response> create(const db::Database& db, Actor actor, records::Device device) {
    auto task = change_with_audit(
        db, one_record([device](const db::Database& target) { return db::insert_device(target, device); }),
        entry_of_change(actor, EventAction::Create, EntityType::Device, device.id.to_string(), device.name));
    co_await std::move(task);
    co_return Response::json(device_json(device), 201);
}

boost::asio::awaitable<Response> update(const db::Database& db, Actor actor, Uuid id, records::Device device) {
    std::optional<json::Value> details;  // the change set; none when no device had the id
    {
        auto find = db::find_device_by_id(db, id);
        auto old_device = co_await std::move(find);
        if (old_device) {
            // A device's metadata may hold tens of thousands of members: compared on the CPU pool,
            // never on the thread that serves the connections. The old record goes into the
            // change set and is gone before the new one is stored.
            auto compare = async::run_on_cpu_pool([&] { return device_changes(std::move(*old_device), device); });
            details = co_await std::move(compare);
        }
    }
    auto replace = change_with_audit(
        db, [id, device](const db::Database& target) { return db::replace_device(target, id, device); },
        entry_of_change(actor, EventAction::Update, EntityType::Device, id.to_string(), device.name,
                        std::move(details)));
    co_await std::move(replace);
    co_return Response::json(device_json(device));
}

boost::asio::awaitable<Response> remove(const db::Database& db, Actor actor, Uuid id) {
    std::optional<std::string> name;
    auto find = db::find_device_by_id(db, id);
    if (auto found = co_await std::move(find)) name = found->name;
    auto erase = change_with_audit(
        db, [id](const db::Database& target) { return db::delete_device_by_id(target, id); },
        entry_of_change(actor, EventAction::Delete, EntityType::Device, id.to_string(), std::move(name)));
    co_await std::move(erase);
    co_return Response::bare(204);
}

boost::asio::awaitable<Response> import(const db::Database& db, CheckedList list) {
    auto task = store_list(db.devices_collection(), list, device_document);
    const auto inserted = co_await std::move(task);
    co_return Response::json(to_json(ImportResult{inserted}), 201);
}

std::string xls_import_result_json(std::uint64_t imported, const std::vector<std::string>& errors) {
    std::string out;
    json::Writer w(out);
    w.begin_object().key("imported").uint64(imported).key("skipped").uint64(errors.size()).key("errors").begin_array();
    for (const auto& e : errors) w.string(e);
    w.end_array().end_object();
    return out;
}

boost::asio::awaitable<Response> import_spreadsheet(server::AppState& state, Actor actor, const Request& request,
                                                    std::string boundary) {
    // The parts in order up to the one named "file"; later parts are never read. The
    // uploaded file's name is never looked at.
    MultipartReader reader(request.body.text(), std::move(boundary), request.body_too_large);
    std::string_view file;
    bool found = false;
    try {
        while (auto part = reader.next_part()) {
            if (part->name != "file") continue;
            try {
                file = reader.read_data();
            } catch (const MultipartError& e) {
                co_return Response::text(400, fmt::format("Ошибка чтения файла: {}", e.what()));
            }
            found = true;
            break;
        }
    } catch (const MultipartError& e) {
        co_return Response::text(400, fmt::format("Multipart ошибка: {}", e.what()));
    }
    if (!found) co_return Response::text(400, "Поле 'file' не найдено в multipart запросе");

    // One import at a time: the next waits for the turn of the one running, at most the
    // database deadline, and is then refused with 503 and a time to try again.
    auto take = xls_import::take_import_turn();
    auto turn = co_await std::move(take);
    if (!turn) {
        auto busy = Response::text(503, "Импорт приборов уже выполняется, повторите запрос позже");
        busy.headers.emplace_back("Retry-After",
                                  std::to_string((xls_import::import_turn_patience().count() + 999) / 1000));
        co_return busy;
    }
    // Checked whole, then converted and inserted a batch at a time. The file lies in the
    // request, which outlives the await.
    xls_import::StoredDevices outcome;
    try {
        auto task = xls_import::store_devices(state.db, file, state.import_write_retry);
        outcome = co_await std::move(task);
    } catch (const xls_import::XlsImportError& e) {
        co_return Response::text(422, e.what());
    }
    if (outcome.rows == 0) co_return Response::json(xls_import_result_json(0, outcome.errors));

    const auto stored = fmt::format("{}{}", outcome.stored_exact ? "" : "не менее ", outcome.stored);
    // A failure that stored nothing writes no entry, and its answer is the database's text
    // alone, unless it names the row of a refused device: that answer says how many of the
    // rows landed, as the answer of a failure part-way does.
    const bool nothing_stored = outcome.failure && outcome.stored == 0 && outcome.stored_exact;
    if (nothing_stored && !outcome.refused_row) co_return Response::text(500, *outcome.failure);
    if (!nothing_stored) {
        json::Object details{{"imported", outcome.stored},
                             {"skipped", static_cast<std::uint64_t>(outcome.errors.size())},
                             {"source", "Лискорд"}};
        if (outcome.failure) {
            details.emplace_back("rows", outcome.rows);
            details.emplace_back("error", *outcome.failure);
        }
        // The entry goes under the import's retry, as its batches: a database that pauses here
        // loses it no more than it loses a batch.
        const auto entry =
            change_entry(actor, EventAction::Create, EntityType::Device, "xls_import",
                         fmt::format("Импорт XLS: {} приборов", stored), json::Value(std::move(details)));
        auto write = xls_import::store_import_entry(state.db, entry, state.import_write_retry);
        co_await std::move(write);
    }
    if (outcome.failure) {
        co_return Response::text(500, fmt::format("{}\nИмпорт прерван: сохранено приборов {} из {}", *outcome.failure,
                                                  stored, outcome.rows));
    }
    co_return Response::json(xls_import_result_json(outcome.stored, outcome.errors), 201);
}

}  // namespace devices

namespace facilities {

boost::asio::awaitable<Response> list(const db::Database& db, AnswerPlaces& places, const Request& request) {
    auto task = json_array_answer(places, request, db::find_facilities_cursor(db),
                                  [](json::Writer& w, const zav::bson::Document& d) {
                                      records::write_facility(w, records::facility_from_bson(d));
                                  });
    co_return co_await std::move(task);
}

boost::asio::awaitable<Response> get(const db::Database& db, Uuid id) {
    auto task = db::find_facility_by_id(db, id);
    const auto found = co_await std::move(task);
    if (!found) co_return Response::bare(404);
    co_return Response::json(facility_json(*found));
}

boost::asio::awaitable<Response> create(const db::Database& db, Actor actor, records::Facility facility) {
    auto task = change_with_audit(
        db, one_record([facility](const db::Database& target) { return db::insert_facility(target, facility); }),
        entry_of_change(actor, EventAction::Create, EntityType::Facility, facility.id.to_string(), facility.name));
    co_await std::move(task);
    co_return Response::json(facility_json(facility), 201);
}

boost::asio::awaitable<Response> update(const db::Database& db, Actor actor, Uuid id, records::Facility facility) {
    auto task = change_with_audit(
        db, [id, facility](const db::Database& target) { return db::replace_facility(target, id, facility); },
        entry_of_change(actor, EventAction::Update, EntityType::Facility, id.to_string(), facility.name));
    co_await std::move(task);
    co_return Response::json(facility_json(facility));
}

boost::asio::awaitable<Response> remove(const db::Database& db, Actor actor, Uuid id) {
    std::optional<std::string> name;
    auto find = db::find_facility_by_id(db, id);
    if (auto found = co_await std::move(find)) name = found->name;
    auto erase = change_with_audit(
        db, [id](const db::Database& target) { return db::delete_facility_by_id(target, id); },
        entry_of_change(actor, EventAction::Delete, EntityType::Facility, id.to_string(), std::move(name)));
    co_await std::move(erase);
    co_return Response::bare(204);
}

boost::asio::awaitable<Response> import(const db::Database& db, CheckedList list) {
    auto task = store_list(db.collection("facilities"), list, facility_document);
    const auto inserted = co_await std::move(task);
    co_return Response::json(to_json(ImportResult{inserted}), 201);
}

}  // namespace facilities

}  // namespace zav::api
