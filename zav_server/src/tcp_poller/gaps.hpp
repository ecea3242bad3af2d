#pragma once
// Which stretches of an archive period are still missing, from the archive-status
// records already stored. Plain functions: no state, no logging, no failure.
//
// Date-times here are naive calendar values compared directly with the days and hours of
// the archive status (UTC); no zone conversion takes place.

#include "records/archive_status.hpp"
#include "records/poll_data_type.hpp"
#include "tcp_poller/poll_command.hpp"

#include <cstdint>
#include <vector>

namespace zav::tcp_poller {

// One stretch to read; `end` is its last moment, included.
struct ArchiveGap {
    NaiveDateTime start;
    NaiveDateTime end;
    bool operator==(const ArchiveGap&) const = default;
};

// The gaps of [from, to] in time order. `hourly` looks at hour slots 0 .. min(per_day, 24)-1
// of each day (no gap at all with per_day 0); every other data type at whole days, a day
// being complete when it holds at least per_day hour entries.
std::vector<ArchiveGap> detect_archive_gaps(const std::vector<records::ArchiveStatus>& stored,
                                            const NaiveDateTime& from, const NaiveDateTime& to,
                                            records::PollDataType data_type, std::uint32_t per_day);

// Sum over the gaps of max(whole hours, 0) + 1.
std::uint64_t count_gap_hours(const std::vector<ArchiveGap>& gaps);

// Records a reader is expected to deliver for the gaps: per gap of h hours (as above)
// h for `hourly`, 1 for `monthly`, h/24 rounded up for every other type.
std::uint32_t expected_records(const std::vector<ArchiveGap>& gaps, records::PollDataType data_type);

// The gap from the first day 00:00:00 (but not before `from`) to the last day 23:59:59
// (but not after `to`). Only the dates of `first_day` and `last_day` are used.
ArchiveGap clamp_to_days(const NaiveDateTime& first_day, const NaiveDateTime& last_day, const NaiveDateTime& from,
                         const NaiveDateTime& to);

// Naive values as instants on the UTC wall clock and back; out-of-range fields are
// clamped to a valid value rather than refused (meter and request values are never trusted).
DateTime naive_to_utc(const NaiveDateTime& naive);
NaiveDateTime utc_to_naive(const DateTime& instant);

}  // namespace zav::tcp_poller
