/*
 * Checks how a rule's poll period becomes a pair of instants and a journal text, with a fixed
 * `now` passed in so that no result depends on the running clock. Month starts and journal dates
 * follow the process's local zone, so the tests of them set TZ for their own length through a
 * guard object. The commissioning date comes from a device's metadata instead; its test also
 * captures the log, because an unreadable text must give an empty range and exactly one warning.
 */
#include "scheduler/period_range.hpp"

#include "log/log_capture.hpp"
#include "records/device.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace zav::scheduler {
namespace {

DateTime at(const char* text) { return DateTime::parse(text); }

// The process's local time zone for the length of a test.
class LocalZone {
public:
    // The old value is copied before setenv, which may invalidate the pointer that getenv gave.
    // tzset then makes the C library read the new zone. TZ belongs to the whole process, so tests
    // using this must not run in parallel threads.
    explicit LocalZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // A TZ that was not set before is removed again, so that later tests get the machine's default
    // zone and not the last one tested.
    ~LocalZone() {
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> previous_;
};

// Moscow time without clock changes, as a POSIX rule (no zone files needed).
constexpr const char* kUtcPlus3 = "MSK-3";
// UTC+2, and UTC+3 from local midnight of 1 April (that midnight is skipped) until
// 01:00 of 1 November, when the clocks go back to 00:00 (that midnight comes twice).
constexpr const char* kMidnightChanges = "AAA-2BBB-3,J91/0,J305/1";

// Day counts go back from `now` with the time of day kept, while the month starts at local
// midnight: 1 March 00:00 at UTC+3 is 28 February 21:00Z. 15 March 2026 is day 20527 after 1
// January 1970, so 20527 days still fit and 20528 would land in 1969, where the start is held at
// DateTime{}. A date range passes through even when its end comes before its start.
TEST(PeriodRange, ByVariant) {
    const LocalZone zone(kUtcPlus3);
    const DateTime now = at("2026-03-15T12:34:56.789Z");
    const struct {
        PollPeriod period;
        PeriodRange range;
    } cases[] = {
        {PollPeriod::current_month(), {at("2026-02-28T21:00:00Z"), now}},
        {PollPeriod::last_n_days(0), {now, now}},
        {PollPeriod::last_n_days(1), {at("2026-03-14T12:34:56.789Z"), now}},
        {PollPeriod::last_n_days(4294967295u), {DateTime{}, now}},  // never before all data begins
        {PollPeriod::last_n_days(20527), {at("1970-01-01T12:34:56.789Z"), now}},
        {PollPeriod::last_n_days(20528), {DateTime{}, now}},
        {PollPeriod::all_data(), {at("1970-01-01T00:00:00Z"), now}},
        {PollPeriod::since_commissioning(), {}},  // no device
        {PollPeriod::date_range(at("2026-03-10T00:00:00Z"), std::nullopt), {at("2026-03-10T00:00:00Z"), now}},
        {PollPeriod::date_range(at("2026-03-10T00:00:00Z"), at("2026-01-01T00:00:00Z")),
         {at("2026-03-10T00:00:00Z"), at("2026-01-01T00:00:00Z")}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(poll_period_range_at(c.period, nullptr, now), c.range) << poll_period_to_json(c.period);
    }
    // Half past midnight local time on the 1st: the month began half an hour ago.
    EXPECT_EQ(poll_period_range_at(PollPeriod::current_month(), nullptr, at("2026-02-28T21:30:00Z")).from,
              at("2026-02-28T21:00:00Z"));
}

// A month's start needs the offset in force at that midnight, not the one at `now`: on 15 November
// the zone is at UTC+2, yet the month began at UTC+3.
TEST(PeriodRange, MonthStartAcrossAClockChangeAtMidnight) {
    {
        const LocalZone zone(kMidnightChanges);
        // Skipped midnight: the month begins with the jump; repeated: at its first coming.
        EXPECT_EQ(poll_period_range_at(PollPeriod::current_month(), nullptr, at("2026-04-15T10:00:00Z")).from,
                  at("2026-03-31T22:00:00Z"));
        // The second midnight, an hour later at UTC+2, would give 22:00Z.
        EXPECT_EQ(poll_period_range_at(PollPeriod::current_month(), nullptr, at("2026-11-15T10:00:00Z")).from,
                  at("2026-10-31T21:00:00Z"));
        EXPECT_EQ(poll_period_range_at(PollPeriod::current_month(), nullptr, at("2026-05-10T10:00:00Z")).from,
                  at("2026-04-30T21:00:00Z"));  // summer time
        EXPECT_EQ(poll_period_range_at(PollPeriod::current_month(), nullptr, at("2026-03-10T10:00:00Z")).from,
                  at("2026-02-28T22:00:00Z"));  // winter time
    }
    // The same on zone files, each checked on a known offset first (an unknown zone is UTC).
    const struct {
        const char* zone;
        const char* probe;
        // Seconds east of UTC expected at `probe`.
        std::int32_t offset;
        const char* now;
        const char* month_start;
    } cases[] = {
        {"America/Asuncion", "2023-07-01T12:00:00Z", -4 * 3600, "2023-10-15T12:00:00Z", "2023-10-01T04:00:00Z"},
        {"America/Havana", "2020-07-01T12:00:00Z", -4 * 3600, "2020-11-15T12:00:00Z", "2020-11-01T04:00:00Z"},
    };
    for (const auto& c : cases) {
        const LocalZone zone(c.zone);
        std::int32_t offset = 0;
        at(c.probe).to_local(&offset);
        // ASSERT leaves the test here. In UTC the month would start at 00:00Z, and the next check
        // would blame the calculation for a missing zone file.
        ASSERT_EQ(offset, c.offset) << c.zone << " is not installed";
        EXPECT_EQ(poll_period_range_at(PollPeriod::current_month(), nullptr, at(c.now)).from, at(c.month_start))
            << c.zone;
    }
}

records::Device device_with(const char* key, json::Value value) {
    records::Device d;
    d.metadata.emplace_back(key, std::move(value));
    return d;
}

// A text without an offset is read as UTC and may have no fraction or exactly three digits; one
// with an offset may also use a space or a small t and up to nine digits. No zone is set here, as
// the results must not depend on it.
TEST(PeriodRange, CommissioningDate) {
    const DateTime now = at("2026-03-15T12:00:00Z");
    const struct {
        const char* text;
        std::optional<DateTime> from;
    } cases[] = {
        {"2021-03-15T10:20:30.000", at("2021-03-15T10:20:30Z")},
        {"2021-03-15T10:20:30", at("2021-03-15T10:20:30Z")},
        {"2021-03-15T10:20:30.250", at("2021-03-15T10:20:30.250Z")},
        {"2021-03-15T10:20:30+03:00", at("2021-03-15T07:20:30Z")},
        {"2021-03-15 10:20:30Z", at("2021-03-15T10:20:30Z")},
        {"2021-03-15t10:20:30.123456789Z", at("2021-03-15T10:20:30.123456789Z")},
        {"2021-03-15", at("2021-03-15T00:00:00Z")},
        {"2030-01-01", at("2030-01-01T00:00:00Z")},  // in the future: not clamped
        {"2021-03-15T10:20:30.5", std::nullopt},
        {"2021-03-15T10:20:30.123456", std::nullopt},
        {"2021-03-15 10:20:30", std::nullopt},
        {"15.03.2021", std::nullopt},
        {"2021-02-30", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so that the warning compared below can only be this case's
        // own.
        const zav::log::testing::LogCapture log("zav_server::scheduler");
        const auto device = device_with("commissioning_date", json::Value(std::string(c.text)));
        const PeriodRange range = poll_period_range_at(PollPeriod::since_commissioning(), &device, now);
        if (c.from) {
            // The end stays `now` even for the 2030 date, where the start is then later than the
            // end.
            EXPECT_EQ(range, (PeriodRange{c.from, now})) << c.text;
            EXPECT_TRUE(log.lines().empty()) << c.text;
        } else {
            // A refused text leaves both ends absent; it does not fall back to all data.
            EXPECT_EQ(range, PeriodRange{}) << c.text;
            EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN Не удалось распарсить commissioning_date: " +
                                                            std::string(c.text)});
        }
    }
    // No key, a key in another case or a value that is not a text: empty, and no warning.
    const zav::log::testing::LogCapture log("zav_server::scheduler");
    for (const auto& device :
         {records::Device{}, device_with("Commissioning_date", json::Value(std::string("2021-03-15"))),
          device_with("commissioning_date", json::Value(std::int64_t{20210315}))}) {
        EXPECT_EQ(poll_period_range_at(PollPeriod::since_commissioning(), &device, now), PeriodRange{});
    }
    EXPECT_TRUE(log.lines().empty());
}

// Dates are printed in local time, so an instant late in the UTC day shows the next date: 31
// January 22:00Z is 1 February 01:00 at UTC+3. The start passed as the second argument matters for
// the current month; a date range prints its own ends.
TEST(PeriodRange, JournalTexts) {
    const LocalZone zone(kUtcPlus3);
    const DateTime now = at("2026-03-15T22:00:00Z");  // already 16 March locally
    EXPECT_EQ(describe_poll_period_at(PollPeriod::current_month(), at("2026-02-28T21:00:00Z"), now),
              ", период: 01.03.2026 — 16.03.2026");
    EXPECT_EQ(describe_poll_period_at(PollPeriod::last_n_days(7), std::nullopt, now), ", период: последние 7 д.");
    EXPECT_EQ(describe_poll_period_at(PollPeriod::all_data(), at("1970-01-01T00:00:00Z"), now), ", период: все данные");
    EXPECT_EQ(describe_poll_period_at(PollPeriod::since_commissioning(), std::nullopt, now),
              ", период: с ввода в эксплуатацию");
    EXPECT_EQ(describe_poll_period_at(PollPeriod::date_range(at("2026-01-31T22:00:00Z"), std::nullopt), std::nullopt,
                                      now),
              ", период: 01.02.2026 — сейчас");
    // 20:00Z is 23:00 local, still 31 January, two hours short of the case above.
    EXPECT_EQ(describe_poll_period_at(PollPeriod::date_range(at("2026-01-31T20:00:00Z"), at("2026-02-05T12:00:00Z")),
                                      std::nullopt, now),
              ", период: 31.01.2026 — 05.02.2026");
}

}  // namespace
}  // namespace zav::scheduler
