#pragma once
// The query-string records of the API and their one reader, and the path step.
//
// A handler's path and query are read before anything else of its own (after the bearer
// token); what does not fit is answered with the plain-text 400 the reader gives back:
// "Failed to deserialize query string: <reason>" or "Invalid URL: <reason>". Route handlers
// name them as inputs (Query<DeviceListQuery>, PathUuid<"id">: api/handler.hpp) and the route
// adapter reads them; read_query and path_uuid serve the code outside the route table.
//
// Reading: pairs split at "&" (empty pieces skipped) and at the first "=", form-decoded
// ("+" is a blank, %XX escapes, ill-formed UTF-8 becomes U+FFFD); unknown keys are skipped
// unseen; a known key met twice is refused ("duplicate field `k`"); each value is converted
// by its key's form ("limit: invalid digit found in string"); the first refusal ends the
// reading; then the first missing required key in table order ("missing field `k`").
// No default is ever filled in.

#include "api/http.hpp"
#include "error/decode_error.hpp"
#include "records/poll_data_type.hpp"
#include "time/datetime.hpp"
#include "uuid/uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zav::api {

// The usual form decoding of one key or value: "+" is a blank, %XX escapes are decoded
// (a "%" without two hexadecimal digits stays), ill-formed UTF-8 becomes U+FFFD.
std::string form_decode(std::string_view text);
// The decoded pairs of a query in order ("a&&b=1" gives ("a",""), ("b","1")).
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

// Value forms; each throws zav::DecodeError with the form's own reason.
std::uint32_t parse_query_u32(std::string_view text);  // "invalid digit found in string", ...
std::uint64_t parse_query_u64(std::string_view text);
// A number of documents to skip (the device list's offset): unsigned, and within the
// database's signed 64-bit skip, 9223372036854775807 at most.
std::uint64_t parse_query_skip(std::string_view text);
std::int32_t parse_query_i32(std::string_view text);
std::int64_t parse_query_i64(std::string_view text);
zav::Uuid parse_query_uuid(std::string_view text);                        // "UUID parsing failed: ..."
zav::DateTime parse_query_datetime(std::string_view text);                // "premature end of input", ...
records::PollDataType parse_query_poll_data_type(std::string_view text);  // "unknown variant `x`, expected ..."

struct EventLogQuery {
    std::optional<std::string> user_id;
    std::optional<std::string> username;
    std::optional<std::string> action;
    std::optional<std::string> actions;
    std::optional<std::string> entity_type;
    std::optional<std::string> entity_id;
    std::optional<zav::DateTime> from;
    std::optional<zav::DateTime> to;
    std::optional<std::int64_t> limit;
    std::optional<std::uint64_t> offset;
    bool operator==(const EventLogQuery&) const = default;
};

struct ReadingsQuery {
    zav::Uuid device_id;
    std::optional<zav::DateTime> from;
    std::optional<zav::DateTime> to;
    std::optional<records::PollDataType> data_type;
    std::optional<std::uint64_t> limit;
    bool operator==(const ReadingsQuery&) const = default;
};

struct ReadingStatusQuery {
    std::optional<std::int32_t> year;
    std::optional<std::uint32_t> month;
    bool operator==(const ReadingStatusQuery&) const = default;
};

struct RecentReadingsQuery {
    std::optional<std::uint64_t> limit;
    bool operator==(const RecentReadingsQuery&) const = default;
};

struct OverridesQuery {
    zav::Uuid device_id;
    zav::DateTime from;
    zav::DateTime to;
    bool operator==(const OverridesQuery&) const = default;
};

struct ArchiveStatusQuery {
    zav::Uuid device_id;
    std::int32_t year = 0;
    std::optional<std::uint32_t> month;
    bool operator==(const ArchiveStatusQuery&) const = default;
};

struct DeleteArchiveQuery {
    zav::Uuid device_id;
    std::string scope;
    std::optional<records::PollDataType> data_type;
    std::optional<std::int32_t> year;
    std::optional<std::uint32_t> month;
    std::optional<std::uint32_t> day;
    std::optional<std::uint32_t> hour;
    bool operator==(const DeleteArchiveQuery&) const = default;
};

struct JournalQuery {
    std::optional<zav::DateTime> before;
    std::optional<std::int64_t> limit;
    bool operator==(const JournalQuery&) const = default;
};

struct WsQuery {
    std::string token;
    bool operator==(const WsQuery&) const = default;
};

struct DeviceListQuery {
    std::optional<std::string> search;
    std::optional<std::string> resource_type;
    std::optional<std::int64_t> limit;
    std::optional<std::uint64_t> offset;
    bool operator==(const DeviceListQuery&) const = default;
};

struct ProtocolLogsQuery {
    std::optional<std::uint64_t> limit;
    bool operator==(const ProtocolLogsQuery&) const = default;
};

struct TrafficStatsQuery {
    std::optional<std::uint32_t> hours;
    std::optional<std::int64_t> limit;
    bool operator==(const TrafficStatsQuery&) const = default;
};

// The record from the query text (after "?", empty when none); throws zav::DecodeError
// with the reason alone.
template <class Record>
Record parse_query(std::string_view query);
template <>
EventLogQuery parse_query<EventLogQuery>(std::string_view query);
template <>
ReadingsQuery parse_query<ReadingsQuery>(std::string_view query);
template <>
ReadingStatusQuery parse_query<ReadingStatusQuery>(std::string_view query);
template <>
RecentReadingsQuery parse_query<RecentReadingsQuery>(std::string_view query);
template <>
OverridesQuery parse_query<OverridesQuery>(std::string_view query);
template <>
ArchiveStatusQuery parse_query<ArchiveStatusQuery>(std::string_view query);
template <>
DeleteArchiveQuery parse_query<DeleteArchiveQuery>(std::string_view query);
template <>
JournalQuery parse_query<JournalQuery>(std::string_view query);
template <>
WsQuery parse_query<WsQuery>(std::string_view query);
template <>
DeviceListQuery parse_query<DeviceListQuery>(std::string_view query);
template <>
ProtocolLogsQuery parse_query<ProtocolLogsQuery>(std::string_view query);
template <>
TrafficStatsQuery parse_query<TrafficStatsQuery>(std::string_view query);

// 400, "Failed to deserialize query string: <reason>".
Response query_rejection(std::string_view reason);

// The same, a refusal given as its 400 answer.
template <class Record>
std::variant<Record, Response> read_query(std::string_view query) {
    try {
        return parse_query<Record>(query);
    } catch (const zav::DecodeError& e) {
        return query_rejection(e.what());
    }
}

// 400, "Invalid URL: <reason>".
Response path_rejection(std::string_view reason);

// The path parameter `name` as a UUID in one of its four text forms; anything else gives
// 400 "Invalid URL: UUID parsing failed: ..." (a route without that parameter: 500
// "No paths parameters found for matched route").
std::variant<zav::Uuid, Response> path_uuid(const Request& request, std::string_view name);

}  // namespace zav::api
