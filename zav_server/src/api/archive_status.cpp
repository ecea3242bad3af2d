/*
 * Answers three HTTP requests about the archive: list a device's status records, recompute all of
 * them, and delete a device's readings for a period. A full recomputation must first obtain a
 * place, and a refusal becomes 429 or 503. A deletion turns the query into a period, looks the
 * device up for the audit entry, removes the readings together with storing that entry, and then
 * recomputes the status. That order matters, because the recomputation has to see the readings
 * that remain.
 */
#include "api/archive_status.hpp"

#include "api/audit.hpp"
#include "db/readings.hpp"
#include "db/records.hpp"
#include "json/writer.hpp"
#include "log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace zav::api {

namespace {

auto& log = zav::log::target(archive_log);

// An absent value becomes an empty string, so a joined id keeps its number of colons.
std::string optional_number(const auto& value) { return value ? fmt::format("{}", *value) : std::string(); }

}  // namespace

boost::asio::awaitable<Response> get_archive_status(const db::Database& db, Query<ArchiveStatusQuery> query) {
    auto task = db::find_archive_status(db, query->device_id, query->year, query->month);
    const auto found = co_await std::move(task);
    co_return Response::json(array_response_json("statuses", found, records::write_archive_status));
}

// The rebuild's door (api/routes.cpp) names its page.
static_assert(db::archive_rebuild_page_devices == 64);

namespace {

// The answer to a rebuild `places` refused.
Response rebuild_refusal(const server::RebuildPlaces& places, server::RebuildPlaces::Refusal refusal) {
    const bool account = refusal == server::RebuildPlaces::Refusal::account;
    auto refused =
        account ? Response::text(429,
                                 "Пересчёт archive_status для этой учётной записи уже выполняется, дождитесь его "
                                 "окончания")
                : Response::text(503, "Сервер уже выполняет другие пересчёты archive_status, повторите запрос позже");
    // Logged by the places: the route's log of 5xx answers leaves it out.
    refused.refusal = true;
    // Rounds milliseconds up to whole seconds, with a floor of one: 1500 gives 2499 / 1000 = 2,
    // while 0 gives 0 and is raised to 1.
    const auto seconds = std::max<std::chrono::milliseconds::rep>(1, (places.settings().patience.count() + 999) / 1000);
    refused.headers.emplace_back("Retry-After", std::to_string(seconds));
    return refused;
}

}  // namespace

boost::asio::awaitable<Response> rebuild_archive_status_api(const db::Database& db, server::RebuildPlaces& places,
                                                            const auth::AuthUser& caller) {
    auto take = places.take(caller.id, caller.username);
    // The result stays in the coroutine frame until the answer is returned, so a granted place is
    // held across the whole recomputation below. Moving it into a narrower scope would end it
    // before the work is done.
    auto place = co_await std::move(take);
    if (const auto* refused = std::get_if<server::RebuildPlaces::Refusal>(&place))
        co_return rebuild_refusal(places, *refused);
    auto task = db::rebuild_every_archive_status(db);
    const std::uint64_t rebuilt = co_await std::move(task);
    std::string out;
    json::Writer(out).begin_object().key("rebuilt").uint64(rebuilt).end_object();
    co_return Response::json(std::move(out));
}

// Scope is checked first, then the fields it needs from year down to hour, so the first missing
// one is reported. Fields finer than the scope are ignored: "day" with an hour still covers the
// whole day.
std::variant<ArchivePeriod, std::string> archive_period(const DeleteArchiveQuery& q) {
    const auto& scope = q.scope;
    if (scope != "all" && scope != "month" && scope != "day" && scope != "hour")
        return fmt::format("unknown scope: {}", scope);
    // Both ends stay unset, even if the query carries a year or month, and the deletion then gets
    // no time bounds.
    if (scope == "all") return ArchivePeriod{};
    if (!q.year) return std::string("year required");
    if (!q.month) return std::string("month required");
    if (scope != "month" && !q.day) return std::string("day required");
    if (scope == "hour" && !q.hour) return std::string("hour required");
    const auto invalid = std::string("invalid datetime");
    // The checks above guarantee that day and hour are set wherever they are dereferenced here; a
    // month starts at day 1, hour 0.
    const unsigned day = scope == "month" ? 1 : *q.day;
    const unsigned hour = scope == "hour" ? *q.hour : 0;
    const auto start = DateTime::from_civil(*q.year, *q.month, day, hour);
    if (!start) return invalid;
    std::optional<DateTime> end;
    if (scope == "month") {
        const bool december = *q.month == 12;
        // The end would fall in the year after the last one the calendar holds.
        if (december && *q.year == DateTime::max_year) return invalid;
        // The end is the first instant of the next month, so month lengths need no table: December
        // 2024 ends at 2025-01-01, May 2024 at 2024-06-01.
        end = DateTime::from_civil(december ? *q.year + 1 : *q.year, december ? 1 : *q.month + 1, 1);
    } else {
        end = *start + std::chrono::seconds(scope == "day" ? 86400 : 3600);
        // Past the calendar's last instant the end names no time.
        if (*end > DateTime::max()) end.reset();
    }
    if (!end) return invalid;
    return ArchivePeriod{start, end};
}

namespace {

// Adapts the unsigned count to the signed one that the audit callback takes. The awaitable is
// taken by value so that it lives in this coroutine's frame; a reference to the caller's temporary
// would dangle.
boost::asio::awaitable<std::int64_t> deleted_count(boost::asio::awaitable<std::uint64_t> deletion) {
    const auto deleted = co_await std::move(deletion);
    co_return static_cast<std::int64_t>(deleted);
}

// The audit entry of a deletion of `q`'s readings from `device` (none when it was not found),
// but for the count deleted, which the deletion adds to its details.
records::EventLog archive_entry(const auth::AuthUser& caller, const DeleteArchiveQuery& q, const ArchivePeriod& period,
                                const std::optional<records::Device>& device) {
    const auto id_text = q.device_id.to_string();
    const std::string type_label =
        q.data_type ? std::string(records::poll_data_type_debug_name(*q.data_type)) : std::string("*");
    // Every position is kept even when empty: scope "month" for May 2024 without a data type gives
    // "<device id>:month:2024:5:::*".
    const auto entity_id =
        fmt::format("{}:{}:{}:{}:{}:{}:{}", id_text, q.scope, optional_number(q.year), optional_number(q.month),
                    optional_number(q.day), optional_number(q.hour), type_label);
    const auto entity_name =
        fmt::format("{} \u00B7 {} \u00B7 {}", device ? device->name : id_text, q.scope, type_label);
    // Absent values are written as JSON null, so the details have the same keys for every scope.
    const auto number_or_null = [](const auto& v) { return v ? json::Value(*v) : json::Value(); };
    const auto time_or_null = [](const std::optional<DateTime>& t) {
        return t ? json::Value(t->to_rfc3339_seconds()) : json::Value();
    };
    json::Object details{
        {"device_id", id_text},
        {"device_name", device ? json::Value(device->name) : json::Value()},
        {"scope", q.scope},
        {"data_type", q.data_type ? json::Value(records::poll_data_type_name(*q.data_type)) : json::Value()},
        {"year", number_or_null(q.year)},
        {"month", number_or_null(q.month)},
        {"day", number_or_null(q.day)},
        {"hour", number_or_null(q.hour)},
        {"from", time_or_null(period.from)},
        {"to", time_or_null(period.to)},
    };
    auto entry = audit_entry(caller.id, caller.username, records::EventAction::Delete, records::EntityType::Archive,
                             entity_id, entity_name);
    entry.details = json::Value(std::move(details));
    return entry;
}

// Recomputes the archive status that the deletion of `q`'s readings touched; a failure is logged.
boost::asio::awaitable<void> rebuild_after_deletion(const db::Database& db, const DeleteArchiveQuery& q) {
    // "all" recomputes every record of the device, whatever year and month the query names.
    db::Doc status_filter{{"device_id", db::Value::uuid(q.device_id)}};
    db::Doc readings_match{{"device_id", db::Value::uuid(q.device_id)}};
    // A day or hour deletion also recomputes its whole month, since the records are per month.
    // Both filters must name the same month: one by its numbers, the other by a timestamp range
    // that excludes the next month's start. Year and month are set here because archive_period has
    // already accepted the query.
    if (q.scope != "all") {
        status_filter.push_back({"year", std::int32_t{*q.year}});
        status_filter.push_back({"month", static_cast<std::int32_t>(*q.month)});
        readings_match.push_back({"timestamp", db::Doc{{"$gte", db::month_start_text(*q.year, *q.month)},
                                                       {"$lt", db::next_month_start_text(*q.year, *q.month)}}});
    }
    // The readings are already gone at this point, so an exception here is kept from turning a
    // completed deletion into an error answer.
    try {
        auto task = db::rebuild_archive_status(db, std::move(status_filter), std::move(readings_match));
        co_await std::move(task);
    } catch (const std::exception& e) {
        log.warn("Ошибка пересбора archive_status после удаления: {}", e.what());
    }
}

}  // namespace

boost::asio::awaitable<std::variant<DeleteArchiveResponse, unsigned>> delete_archive_range(
    const db::Database& db, const auth::AuthUser& caller, const DeleteArchiveQuery& q) {
    auto worked = archive_period(q);
    if (auto* reason = std::get_if<std::string>(&worked)) {
        log.warn("/delete_archive: неверный запрос: {}", *reason);
        co_return 400u;
    }
    const auto period = std::get<ArchivePeriod>(std::move(worked));
    std::optional<records::Device> device;
    // The device only supplies a name for the audit entry, so a failed lookup does not stop the
    // deletion; the entry then shows the id and a null name.
    try {
        auto task = db::find_device_by_id(db, q.device_id);
        device = co_await std::move(task);
    } catch (const std::exception&) {
        device.reset();
    }
    auto entry = archive_entry(caller, q, period, device);
    // Copied before the entry is moved into the callback below, as the response needs it too.
    const auto entity_id = entry.entity_id;
    // The deletion and its entry: the entry is stored whether or not this request still waits.
    auto removal = change_with_audit(
        db,
        [device_id = q.device_id, data_type = q.data_type, period](const db::Database& target) {
            return deleted_count(db::delete_readings_range(target, device_id, data_type, period.from, period.to));
        },
        [entry = std::move(entry)](std::int64_t deleted) -> std::optional<records::EventLog> {
            // The captured entry is const inside this lambda, so the count and time go into a
            // copy.
            auto counted = entry;
            counted.details->as_object().emplace_back("deleted_readings",
                                                      json::Value(static_cast<std::uint64_t>(deleted)));
            // Stamped once the count is known, so the time is that of the finished deletion, not
            // of the request's start.
            counted.timestamp = DateTime::now();
            return counted;
        });
    // An exception from the removal leaves through here, which skips the recomputation.
    const auto deleted = static_cast<std::uint64_t>(co_await std::move(removal));
    auto rebuild = rebuild_after_deletion(db, q);
    co_await std::move(rebuild);
    co_return DeleteArchiveResponse{deleted, q.scope, entity_id};
}

boost::asio::awaitable<Response> delete_archive(const db::Database& db, const auth::AuthUser& caller,
                                                Query<DeleteArchiveQuery> query) {
    // The callee keeps references to the query, which lives in this coroutine's frame until the
    // await below completes.
    auto task = delete_archive_range(db, caller, *query);
    auto outcome = co_await std::move(task);
    if (auto* status = std::get_if<unsigned>(&outcome)) co_return Response::bare(*status);
    co_return Response::json(to_json(std::get<DeleteArchiveResponse>(outcome)));
}

}  // namespace zav::api
