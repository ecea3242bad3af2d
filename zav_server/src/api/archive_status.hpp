#pragma once
// Archive completeness over HTTP: GET /api/archive-status (a device's per-month records),
// POST /api/archive-status/rebuild (recompute every record from the stored readings) and
// DELETE /api/archive (remove a device's readings of all time, a month, a day or an hour,
// recompute the touched records and audit the removal).

#include "api/error.hpp"
#include "api/handler.hpp"
#include "api/http.hpp"
#include "api/query.hpp"
#include "auth/auth_user.hpp"
#include "db/archive_status.hpp"
#include "server/rebuild_places.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <variant>

namespace zav::api {

// Database failures are bare 500s, each logged with its own line start.
inline constexpr std::string_view archive_log = "zav_server::api::archive_status";
inline constexpr RouteFailure archive_status_failure{archive_log, "Ошибка получения archive_status"};
inline constexpr RouteFailure rebuild_failure{archive_log, "Ошибка пересчёта archive_status"};
inline constexpr RouteFailure delete_archive_failure{archive_log, "Ошибка удаления readings"};

boost::asio::awaitable<Response> get_archive_status(const db::Database& db, Query<ArchiveStatusQuery> query);
// A rebuild runs in a place of its caller's account (server/rebuild_places.hpp): past the
// account's one it is answered 429, past the sum's patience 503, each as plain text with
// Retry-After.
boost::asio::awaitable<Response> rebuild_archive_status_api(const db::Database& db, server::RebuildPlaces& places,
                                                            const auth::AuthUser& caller);
boost::asio::awaitable<Response> delete_archive(const db::Database& db, const auth::AuthUser& caller,
                                                Query<DeleteArchiveQuery> query);
// The deletion after the query was read and the permission checked: the period, the
// removal, the recomputation and the audit entry. A refusal is its bare status (400); a
// failure of the removal is thrown.
boost::asio::awaitable<std::variant<DeleteArchiveResponse, unsigned>> delete_archive_range(
    const db::Database& db, const auth::AuthUser& caller, const DeleteArchiveQuery& query);

// The period a deletion removes: none for "all"; else start and end (exclusive). An error
// text ("unknown scope: x", "year required", ..., "invalid datetime") when the query names none.
struct ArchivePeriod {
    std::optional<zav::DateTime> from;
    std::optional<zav::DateTime> to;
};
std::variant<ArchivePeriod, std::string> archive_period(const DeleteArchiveQuery& query);

}  // namespace zav::api
