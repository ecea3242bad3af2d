#pragma once
// The concrete span of data that a rule's poll period asks for, and the short Russian
// text of the period in the rule run's journal line.

#include "records/poll_period.hpp"
#include "time/datetime.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zav::records {
struct Device;
}  // namespace zav::records

namespace zav::scheduler {

struct PeriodRange {
    std::optional<zav::DateTime> from;
    std::optional<zav::DateTime> to;
    bool operator==(const PeriodRange&) const = default;
};

// The range as of now. For SinceCommissioning `device` gives the commissioning date (its
// metadata text "commissioning_date"); without a readable date both ends are absent, and
// a text that reads in no form is logged at warning level.
PeriodRange poll_period_range(const PollPeriod& period, const records::Device* device);
PeriodRange poll_period_range_at(const PollPeriod& period, const records::Device* device, zav::DateTime now);

// ", период: ..." for the journal line of a rule run; `from` is the start of the range
// computed without a device (used by CurrentMonth only).
std::string describe_poll_period(const PollPeriod& period, std::optional<zav::DateTime> from);
std::string describe_poll_period_at(const PollPeriod& period, std::optional<zav::DateTime> from, zav::DateTime now);

// A commissioning date text in the first form that reads it whole: "2021-03-15T10:20:30"
// with an optional ".123" (taken as UTC), RFC 3339 with an offset, or "2021-03-15" (its
// midnight UTC). None when no form reads it.
std::optional<zav::DateTime> parse_commissioning_date(std::string_view text);

// The instant of a local calendar time when exactly one exists (none in an hour that a
// clock change skips or repeats).
std::optional<zav::DateTime> unique_local_instant(const zav::CivilDateTime& local);

}  // namespace zav::scheduler
