#pragma once
// Reads of the exchange logs ("protocol_logs") and the user event log ("event_logs") for
// the operators' API, and the traffic summary over the exchange logs. The logs come as a
// cursor read a batch at a time, so that a caller can write its answer out while it is read.

#include "db/cursor.hpp"
#include "db/database.hpp"
#include "records/event_log.hpp"
#include "records/protocol_log.hpp"
#include "records/traffic.hpp"
#include "time/datetime.hpp"
#include "uuid/uuid.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace zav::db {

// The device's exchange logs, newest first, at most `limit` (0: all); each stored document
// is read with records::protocol_log_from_bson.
DocumentCursor find_protocol_logs(const Database& db, const zav::Uuid& device_id, std::uint64_t limit);

// The condition on "timestamp" that holds exactly for the stored times (RFC 3339 UTC text
// with 0, 3, 6 or 9 fraction digits) at or after `from` and at or before `to`. Within one
// second the text order of such times is not their time order ("...:00Z" sorts after
// "...:00.5Z"), so the seconds strictly between the bounds are one text range and each
// bound's own second is matched per fraction width.
Doc event_time_condition(std::optional<zav::DateTime> from, std::optional<zav::DateTime> to);

// The entries matching `filter`, newest first, at most `limit` (0: all), after `skip`; each
// stored document is read with records::event_log_from_bson.
DocumentCursor find_event_logs(const Database& db, Doc filter, std::int64_t limit, std::optional<std::uint64_t> skip);

// Sums per device of the exchange logs stored at or after `since` (compared as text), most
// failed exchanges first, ties by most successful ones; `limit` is clamped to 1..200.
awaitable<std::vector<zav::records::TrafficRow>> aggregate_traffic(const Database& db, const zav::DateTime& since,
                                                                   std::int64_t limit);

}  // namespace zav::db
