/*
 * Finds which parts of an archive period still have to be read. detect_archive_gaps turns the
 * stored status into a lookup by day or by hour, walks the period in time order and joins
 * neighbouring missing slots into gaps. count_gap_hours and expected_records then size those gaps
 * through one shared hour count. Comparisons are made on instants from naive_to_utc, and results
 * go back to calendar values with utc_to_naive.
 */
#include "tcp_poller/gaps.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

namespace zav::tcp_poller {

namespace {

using records::PollDataType;

constexpr std::int64_t kDay = 86400;

// Days since 1970-01-01 of the date of `t`.
std::int64_t day_number(const NaiveDateTime& t) { return days_from_civil(t.year, t.month, t.day); }

std::uint64_t day_key(std::int64_t year, unsigned month, unsigned day) {
    // The day takes the low 8 bits and the month the bits above it, so callers drop days of 256
    // and more, which would spill into the month. The offset keeps years down to -400000 from
    // turning negative before the cast.
    return (static_cast<std::uint64_t>(year + 400000) << 16) | (month << 8) | day;
}

// Whole hours of end - start, truncated toward zero, as max(.., 0) + 1.
std::uint64_t gap_hours(const ArchiveGap& gap) {
    // The + 1 is there because a gap's end is its last moment: 22:00 to 00:59 the next day is 2
    // whole hours but covers 3 hour slots.
    const auto span = naive_to_utc(gap.end) - naive_to_utc(gap.start);
    const auto hours = std::chrono::duration_cast<std::chrono::hours>(span).count();
    return static_cast<std::uint64_t>(std::max<std::int64_t>(hours, 0)) + 1;
}

}  // namespace

DateTime naive_to_utc(const NaiveDateTime& n) {
    // The month is clamped before the day, since the length of the month depends on it: 31
    // February 2025 becomes 28 February.
    const unsigned month = std::clamp(n.month, 1u, 12u);
    const std::int32_t year = std::clamp(n.year, DateTime::min_year, DateTime::max_year);
    const unsigned day = std::clamp(n.day, 1u, days_in_month(year, month));
    if (auto t = DateTime::from_civil(year, month, day, std::min(n.hour, 23u), std::min(n.minute, 59u),
                                      std::min(n.second, 59u), std::min(n.nanosecond, 999'999'999u))) {
        return *t;
    }
    // When no instant can be built even from clamped fields, the result is the end of the range on
    // that side of 1970.
    return year < 1970 ? DateTime::min() : DateTime::max();
}

NaiveDateTime utc_to_naive(const DateTime& instant) { return instant.civil(); }

std::vector<ArchiveGap> detect_archive_gaps(const std::vector<records::ArchiveStatus>& stored,
                                            const NaiveDateTime& from, const NaiveDateTime& to, PollDataType data_type,
                                            std::uint32_t per_day) {
    std::vector<ArchiveGap> gaps;
    const std::int64_t first = day_number(from);
    const std::int64_t last = day_number(to);
    const DateTime from_t = naive_to_utc(from);
    const DateTime to_t = naive_to_utc(to);

    if (data_type == PollDataType::Hourly) {
        if (per_day == 0) return gaps;
        std::unordered_set<std::uint64_t> present;
        for (const auto& record : stored) {
            for (const auto& [day, hours] : record.days) {
                for (std::uint32_t hour : hours) {
                    // The hour takes the 5 bits below the day key. Hours from 24 up are dropped,
                    // as they match no slot.
                    if (hour < 24 && day < 256) present.insert(day_key(record.year, record.month, day) << 5 | hour);
                }
            }
        }
        // More than 24 slots would run into the next day and visit its hours twice.
        const std::uint32_t slots = std::min<std::uint32_t>(per_day, 24);
        std::optional<ArchiveGap> open;
        for (std::int64_t d = first; d <= last; ++d) {
            const DateTime midnight = DateTime::from_unix(d * kDay);
            const auto civil = midnight.civil();
            for (std::uint32_t i = 0; i < slots; ++i) {
                const DateTime slot = midnight + std::chrono::hours(i);
                // A slot belongs to the period by its start: from 10:30 leaves out the 10:00 slot,
                // while to 12:10 still includes 12:00, whose gap then ends at 12:59, after `to`.
                if (slot < from_t || slot > to_t) continue;
                if (present.contains(day_key(civil.year, civil.month, civil.day) << 5 | i)) {
                    if (open) gaps.push_back(*std::exchange(open, std::nullopt));
                    continue;
                }
                // A gap is closed by a present slot and not by hours beyond `slots`. With per_day
                // 12, hour 11 and the next day's hour 0 missing give one gap from 11:00 to 00:59.
                if (!open) open = ArchiveGap{utc_to_naive(slot), {}};
                open->end = utc_to_naive(slot + std::chrono::minutes(59));
            }
        }
        if (open) gaps.push_back(*open);
        return gaps;
    }

    std::unordered_map<std::uint64_t, std::uint64_t> counts;
    for (const auto& record : stored) {
        for (const auto& [day, hours] : record.days) {
            // Adds up, because the same day may occur in several records.
            if (day < 256) counts[day_key(record.year, record.month, day)] += hours.size();
        }
    }
    std::optional<std::pair<std::int64_t, std::int64_t>> run;  // first and last day number
    // Needs an open run. The clamp cuts its first and last day to the period asked for.
    auto close = [&] {
        const auto a = utc_to_naive(DateTime::from_unix(run->first * kDay));
        const auto b = utc_to_naive(DateTime::from_unix(run->second * kDay));
        gaps.push_back(clamp_to_days(a, b, from, to));
        run.reset();
    };
    for (std::int64_t d = first; d <= last; ++d) {
        const auto civil = DateTime::from_unix(d * kDay).civil();
        const auto it = counts.find(day_key(civil.year, civil.month, civil.day));
        const std::uint64_t count = it == counts.end() ? 0 : it->second;
        // With per_day 0 a day without entries counts as complete too, so no gap arises.
        if (count >= per_day) {
            if (run) close();
        } else if (run) {
            run->second = d;
        } else {
            run.emplace(d, d);
        }
    }
    // A run that reaches the last day has no complete day after it to close it.
    if (run) close();
    return gaps;
}

std::uint64_t count_gap_hours(const std::vector<ArchiveGap>& gaps) {
    std::uint64_t total = 0;
    for (const auto& gap : gaps) total += gap_hours(gap);
    return total;
}

std::uint32_t expected_records(const std::vector<ArchiveGap>& gaps, PollDataType data_type) {
    std::uint64_t total = 0;
    for (const auto& gap : gaps) {
        const std::uint64_t h = gap_hours(gap);
        switch (data_type) {
            case PollDataType::Hourly: total += h; break;
            case PollDataType::Monthly: total += 1; break;
            // Rounds up to whole days: 25 hours give 48 / 24 = 2 records.
            default: total += (h + 23) / 24; break;
        }
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
}

ArchiveGap clamp_to_days(const NaiveDateTime& first_day, const NaiveDateTime& last_day, const NaiveDateTime& from,
                         const NaiveDateTime& to) {
    const DateTime day_start = DateTime::from_unix(day_number(first_day) * kDay);
    const DateTime day_end = DateTime::from_unix(day_number(last_day) * kDay + kDay - 1);
    const DateTime from_t = naive_to_utc(from);
    const DateTime to_t = naive_to_utc(to);
    // Where a bound cuts the day, the caller's own value is returned as it was passed, not a
    // converted one.
    return ArchiveGap{day_start < from_t ? from : utc_to_naive(day_start), day_end > to_t ? to : utc_to_naive(day_end)};
}

}  // namespace zav::tcp_poller
