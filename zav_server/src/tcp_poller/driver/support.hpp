#pragma once
// Helpers shared by the meter drivers: number and date-time texts for log lines and
// errors, calendar checks, value summaries and the clock the drivers read.
//
// Number texts:
//   plain_number(12.5) "12.5", plain_number(3.0) "3", plain_number(1e20)
//   "100000000000000000000": the shortest decimal that reads back as the same number,
//   never with an exponent; the float overload is shortest for single precision.
//   fixed_number(12.5, 4) "12.5000": exactly N decimals, rounded as printf rounds the
//   exact binary value (a tie goes to the even digit).
//   Both write "NaN", "inf" and "-inf" for the values that have no digits.
//   hex_byte(5) "0x05", hex_word(0x12) "0x0012": upper-case digits, lower-case prefix.
//
// Date-time texts of calendar values without a zone (device times, request bounds):
//   naive_text       2024-03-05 14:00:00, ...:00.120, ...:00.000120, ...:00.000000001
//                    (a fraction only when not zero, of 3, 6 or 9 digits)
//   naive_utc_text   the same followed by " UTC"
//   naive_format     strftime-like patterns with %Y %m %d %H %M %S and %%
//                    ("%d.%m.%Y %H:%M" gives 05.03.2024 14:00)

#include "records/reading.hpp"
#include "tcp_poller/driver/driver.hpp"
#include "time/datetime.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zav::driver {

std::string plain_number(double value);
std::string plain_number(float value);
std::string fixed_number(double value, int decimals);

std::string hex_byte(std::uint8_t value);
std::string hex_word(std::uint16_t value);

// Whether the fields name a real calendar instant (month 1..12, the month's days,
// hour 0..23, minute and second 0..59, nanosecond below one second).
bool is_valid_naive(const NaiveDateTime& value) noexcept;
// The instant of a valid naive date-time read as UTC; nullopt for an invalid one.
std::optional<DateTime> naive_to_utc(const NaiveDateTime& value) noexcept;
// The UTC calendar fields of an instant (a leap second shows as second 59).
NaiveDateTime utc_to_naive(const DateTime& value) noexcept;

std::string naive_text(const NaiveDateTime& value);
std::string naive_utc_text(const NaiveDateTime& value);
std::string naive_format(const NaiveDateTime& value, std::string_view pattern);
std::string naive_format(const DateTime& value, std::string_view pattern);

// Register values as the drivers store them:
//   number_value   a number with its unit (none when empty), no code and no text
//   text_value     a text, the number 0 and no unit; the meter's code beside it where given
//   code_value     a code or a flags word the meter reports: the code as number and as raw
//                  value, its text (the texts of the set flags) where there is one
//   register_value every field given: a number, the code beside it, a text and a unit
records::RegisterValue number_value(std::string name, double value, std::string_view unit = {});
records::RegisterValue text_value(std::string name, std::string text, std::optional<std::uint32_t> raw = std::nullopt);
records::RegisterValue code_value(std::string name, std::uint32_t code, std::optional<std::string> text = std::nullopt,
                                  std::string_view unit = {});
records::RegisterValue register_value(std::string name, double value, std::optional<std::uint32_t> raw,
                                      std::optional<std::string> text, std::string_view unit = {});

// One value of a summary line: "name=text" when the value has a text, else
// "name=12.5000 unit", or "name=12.5000" without a unit.
std::string summary_item(const records::RegisterValue& value);
// The summary items of the values joined by ", ".
std::string summary_items(const std::vector<records::RegisterValue>& values);

// "volume=12.3400 м³", "gate_vers=3.0000": one text per value, four decimals; the text
// of a value is not shown.
std::vector<std::string> format_register_values(const std::vector<records::RegisterValue>& values);

// Texts joined by `separator`.
std::string join(const std::vector<std::string>& texts, std::string_view separator);

// "05.01.2024 07:08:09" of a naive value as a meter shows it, the year as a plain number.
std::string format_naive_datetime(const NaiveDateTime& t);
// The status word of a meter's health byte: bit 1 "АВАРИЯ", else bit 0 "ПРЕДУПРЕЖДЕНИЕ",
// else "НОРМА".
std::string_view device_health_text(std::uint8_t status) noexcept;

// The instant `count` steps of `step` (a positive length) before `end`: the lower bound of
// a walk that takes at most `count` steps up to `end`. The count may be anything a meter
// or a caller reports; the bound is reckoned in whole seconds without overflow and is
// DateTime::min() when it would lie before the earliest instant a DateTime holds.
DateTime steps_before(DateTime end, std::chrono::seconds step, std::uint64_t count) noexcept;

// The position of an archive walk that the meter moves on (by a "next" request, or by the index
// a record names): each record's time must lie past the previous record's. A time that repeats
// or goes back means the walk does not advance (a meter answering every request with the same
// record would be walked until its count runs out, or for ever): the walk ends there with
// stalled_line() in the poll's lines, keeping what it read before, as the SKS-3 driver's bound
// on requests without a new record does.
class WalkProgress {
public:
    // Records that may share a time (a journal's events): then a time that goes back, or the
    // same record (the same bytes at the same time) again, ends the walk. A walk that reads
    // newest first (`newest_first`) advances when each time lies before the previous one.
    explicit WalkProgress(bool shared_times = false, bool newest_first = false)
        : shared_times_(shared_times), newest_first_(newest_first) {}
    // Whether the record of `time` (its bytes, for shared times) advances the walk; it becomes
    // the last record when it does.
    bool advances(DateTime time, std::span<const std::uint8_t> record = {});
    // "Архив не продвигается: запись за 05.03.2024 14:00:00 после записи за 05.03.2024
    // 14:00:00, чтение остановлено" of the record that did not advance.
    std::string stalled_line(DateTime time) const;

private:
    bool shared_times_;
    bool newest_first_;
    std::optional<DateTime> last_;
    std::vector<std::uint8_t> last_record_;  // for shared times only
};

// The records a period can hold at the interval of `type`, both ends counted: hourly the
// hours from the hour of `from` to that of `to`, daily the days, monthly the months; 0 for a
// period that ends before it starts. nullopt for a kind without a fixed interval (integral,
// events, journals) or an impossible date.
std::optional<std::uint64_t> period_records(records::PollDataType type, const NaiveDateTime& from,
                                            const NaiveDateTime& to) noexcept;

// The bound of an archive walk that the meter leads (WalkLimits, driver.hpp): at most the
// records its period can hold plus the margin are asked (no such bound without a lower end of
// the period or for a kind without an interval: the driver's own limit), and unusable records
// in a row end it. A driver asks may_ask() before each record, counts it with asked(), and
// says usable() or unusable() of what came; when may_ask() is false it ends the walk with
// end_line() in the poll's lines, keeping what it read before.
class WalkBound {
public:
    // `to`: the period's upper end as the walk sees it (a walk that starts at the newest
    // record passes everything up to now).
    WalkBound(records::PollDataType type, const std::optional<NaiveDateTime>& from, const NaiveDateTime& to,
              const WalkLimits& limits) noexcept;
    bool may_ask() const noexcept;
    void asked() noexcept { ++asked_; }
    void usable() noexcept { run_ = 0; }
    void unusable() noexcept { ++run_; }
    // The most records the walk asks: the period's records plus the margin; nullopt unbounded.
    std::optional<std::uint64_t> bound() const noexcept { return bound_; }
    // "Архив: 24 непригодных записей подряд (невозможная дата или запись вне периода), чтение
    // остановлено", or "Архив: запрошено 27 записей, больше, чем вмещает период (3 + запас 24),
    // чтение остановлено".
    std::string end_line() const;

private:
    std::optional<std::uint64_t> capacity_;
    std::optional<std::uint64_t> bound_;
    WalkLimits limits_;
    std::uint64_t asked_ = 0;
    std::uint32_t run_ = 0;
};

// The time drivers stamp readings with and compute periods from: the UTC clock, or
// the instant a test has fixed.
DateTime driver_now();

// Fixes driver_now() while it lives (tests); the previous setting returns afterwards.
class FixedDriverNow {
public:
    explicit FixedDriverNow(DateTime at);
    ~FixedDriverNow();
    FixedDriverNow(const FixedDriverNow&) = delete;
    FixedDriverNow& operator=(const FixedDriverNow&) = delete;
    // Moves the fixed instant (a test that lets time pass).
    void set(DateTime at);

private:
    std::optional<DateTime> previous_;
};

}  // namespace zav::driver
