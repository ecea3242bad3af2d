#pragma once
// The span of archive data that a poll rule asks for, with its stored and JSON forms:
// an object whose "type" names the variant, followed by the variant's fields:
//   {"type": "current_month"}, {"type": "last_n_days", "days": 7},
//   {"type": "date_range", "from": "2026-01-01T00:00:00Z", "to": null}
// Readers take that object with its keys in any order, or an array of the name and the
// fields in order (["last_n_days", 7]).

#include "time/datetime.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct _bson_t;
namespace zav::json {
class Reader;
class Writer;
}  // namespace zav::json

namespace zav::scheduler {

struct PollPeriod {
    enum Kind : std::uint8_t { CurrentMonth = 0, LastNDays, AllData, SinceCommissioning, DateRange };

    Kind kind = CurrentMonth;
    std::uint32_t days = 0;           // LastNDays
    zav::DateTime from;               // DateRange
    std::optional<zav::DateTime> to;  // DateRange; absent: up to now

    static PollPeriod current_month() { return {}; }
    static PollPeriod last_n_days(std::uint32_t days) { return {LastNDays, days, {}, {}}; }
    static PollPeriod all_data() { return {AllData, 0, {}, {}}; }
    static PollPeriod since_commissioning() { return {SinceCommissioning, 0, {}, {}}; }
    static PollPeriod date_range(zav::DateTime from, std::optional<zav::DateTime> to) {
        return {DateRange, 0, from, to};
    }

    bool operator==(const PollPeriod&) const = default;
};

// "current_month", "last_n_days", "all_data", "since_commissioning", "date_range".
extern const std::array<std::string_view, 5> kPollPeriodNames;

// The embedded document under `key`; "days" as int64, dates as RFC 3339 UTC text.
void append_poll_period(struct _bson_t* doc, std::string_view key, const PollPeriod& period);

void write_poll_period(json::Writer& w, const PollPeriod& period);
PollPeriod read_poll_period(json::Reader& r);
std::string poll_period_to_json(const PollPeriod& period);
PollPeriod poll_period_from_json(std::string_view text);

}  // namespace zav::scheduler
