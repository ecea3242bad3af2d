// VKT-7 archives: the type is selected once, then each slot of the period is selected
// by its date and read as one record of 42 elements.
#include "async/cancellation.hpp"
#include "log/log.hpp"
#include "tcp_poller/driver/session.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/driver/vkt7/vkt7.hpp"
#include "tcp_poller/modbus/error.hpp"

#include <fmt/format.h>

#include <cmath>

namespace zav::driver {

using modbus::ModbusError;
using records::PollDataType;

namespace {

// Reads one VKT-7 archive over an open connection and hands its records and text lines to a
// receiver. The entry point checks the request before sending anything, opens the session, reports
// the meter's own date interval if it can be read, narrows the period and selects the archive
// type. It then passes the aligned range to the slot walk, which shares the result and output with
// it and counts records and gaps. The meter needs the type written before the dates, and each date
// before its data read. A receiver that has gone ends the work early with the result so far, not
// with an error.
spdlog::logger& log() {
    static auto& logger = zav::log::target("zav_server::tcp_poller::driver::vkt7");
    return logger;
}

struct ArchiveType {
    std::uint8_t value_type;
    ArchiveGranularity step;
    // Used when the request names no maximum. It serves twice: as the number of steps to look back
    // from now and as the most records to keep, so 3000 hourly steps reach back 125 days.
    std::uint16_t default_limit;
};

// Supports only the three periodic archives; the caller turns nullopt into an invalid_input error
// before any frame is sent.
std::optional<ArchiveType> archive_type(PollDataType type) {
    switch (type) {
        case PollDataType::Hourly: return ArchiveType{vkt7_hourly_type, ArchiveGranularity::Hour, 3000};
        case PollDataType::Daily: return ArchiveType{vkt7_daily_type, ArchiveGranularity::Day, 720};
        case PollDataType::Monthly: return ArchiveType{vkt7_monthly_type, ArchiveGranularity::Month, 24};
        default: return std::nullopt;
    }
}

// [day][month][year − 2000][hour] as the interval register holds it; nullopt when invalid.
std::optional<DateTime> interval_date(std::span<const std::uint8_t> d) {
    // Needs at least four bytes in `d`. A day the month does not have passes this check and is
    // left to the conversion below: 1E 02 18 00 is 30.02.2024 and comes out as nullopt.
    if (d[0] < 1 || d[0] > 31 || d[1] < 1 || d[1] > 12 || d[3] > 23) return std::nullopt;
    return naive_to_utc(NaiveDateTime{2000 + d[2], d[1], d[0], d[3], 0, 0, 0});
}

// The start of the slot that holds `t`.
DateTime align_down(DateTime t, ArchiveGranularity step) {
    // For 10.03.2024 10:37 this gives 10:00 for an hourly step, 00:00 of the same day for a daily
    // one and 01.03.2024 00:00 for a monthly one. Fields only drop to their lowest value, so a
    // valid date stays valid and the result can be dereferenced.
    auto c = utc_to_naive(t);
    c.minute = c.second = 0;
    c.nanosecond = 0;
    if (step != ArchiveGranularity::Hour) c.hour = 0;
    if (step == ArchiveGranularity::Month) c.day = 1;
    return *naive_to_utc(c);
}

// Months differ in length, so the monthly step goes through the calendar: 01.12.2023 leads to
// 01.01.2024.
DateTime next_slot(DateTime slot, ArchiveGranularity step) {
    switch (step) {
        case ArchiveGranularity::Hour: return slot + std::chrono::hours(1);
        case ArchiveGranularity::Day: return slot.add_days(1);
        default: {
            auto c = utc_to_naive(slot);
            c.day = 1;
            c.hour = c.minute = c.second = 0;
            c.nanosecond = 0;
            if (++c.month > 12) {
                c.month = 1;
                ++c.year;
            }
            if (auto next = naive_to_utc(c)) return *next;
            // Still moves forward when the calendar date cannot be converted, so the loop in
            // `walk` cannot stay on one slot.
            return slot.add_days(30);
        }
    }
}

// A month counts as a flat 30 days here. That is enough for the look-back bound, the one use of
// this length; the slots themselves advance by next_slot.
std::chrono::hours step_length(ArchiveGranularity step) {
    switch (step) {
        case ArchiveGranularity::Hour: return std::chrono::hours(1);
        case ArchiveGranularity::Day: return std::chrono::hours(24);
        default: return std::chrono::hours(24 * 30);
    }
}

// Same byte order as interval_date reads: 10.03.2024 14:00 becomes 0A 03 18 0E. The year is
// clamped to 0..99 so that it fits its byte.
std::array<std::uint8_t, 4> slot_date_bytes(DateTime slot) {
    const auto c = utc_to_naive(slot);
    const auto year = std::clamp(c.year - 2000, 0, 99);
    return {static_cast<std::uint8_t>(c.day), static_cast<std::uint8_t>(c.month), static_cast<std::uint8_t>(year),
            static_cast<std::uint8_t>(c.hour)};
}

// An absent bound stays absent, but a date that cannot be converted throws instead of silently
// widening the period.
std::optional<DateTime> request_bound(const std::optional<NaiveDateTime>& at) {
    if (!at) return std::nullopt;
    auto t = naive_to_utc(*at);
    if (!t) throw ModbusError::io(modbus::IoKind::invalid_input, "ВКТ-7: некорректная дата запроса " + naive_text(*at));
    return t;
}

}  // namespace

namespace {

// One walk of the slots of a period: where its records and lines go, and how many
// records and empty slots it has met. It ends at the first hand-over that finds the
// receiver gone.
struct SlotWalk {
    // The references point into the caller's frame and arguments, so the walk must not outlive the
    // call that built it.
    modbus::DeviceConnection& connection;
    const records::Device& device;
    PollDataType data_type;
    const async::CancellationToken& cancel;
    RangeOutput output;
    DriverPollResult& result;
    // Drives both the record limit and the #n numbering of the lines; empty slots do not raise it.
    std::size_t kept = 0;
    std::size_t skipped = 0;

    boost::asio::awaitable<bool> line(std::string text) { return hand_line(output, result, std::move(text)); }

    // Every slot from `first_slot` to `end`, at most `limit` records; false when the
    // receiver is gone.
    boost::asio::awaitable<bool> walk(DateTime first_slot, DateTime end, ArchiveGranularity step, std::size_t limit) {
        // `end` is inclusive and the limit counts records, so gaps cost extra requests: with a
        // limit of 3 and one missing day, four slots are asked.
        for (DateTime slot = first_slot; slot <= end && kept < limit; slot = next_slot(slot, step)) {
            // Checked between slots only, so a started slot is finished. The walk still returns
            // true, and the caller goes on to its closing lines.
            if (cancel.is_cancelled()) {
                log().info("ВКТ-7: опрос отменён, прочитано {} записей", kept);
                break;
            }
            auto task = read_slot(slot);
            const auto outcome = co_await std::move(task);
            if (!outcome) co_return false;
            // A failed read ends the walk but keeps the records already handed over, and counts as
            // a normal end.
            if (*outcome == Slot::failed) break;
        }
        co_return true;
    }

    enum class Slot { read, empty, failed };

    // One slot: its date written, its record read and handed over; nullopt when the
    // receiver is gone.
    boost::asio::awaitable<std::optional<Slot>> read_slot(DateTime slot) {
        const std::uint8_t slave = device.modbus_address;
        const auto slot_text = naive_format(slot, "%d.%m.%Y %H:00");
        const auto date = slot_date_bytes(slot);
        auto write = vkt7_write_request(connection, slave, vkt7_date_register, date, "ВКТ-7: дата " + slot_text);
        // Outside the try block on purpose of control flow: a refused date write leaves this
        // function as an exception and fails the whole poll, unlike a failed read.
        co_await std::move(write);
        std::optional<modbus::Answer> record;
        // Carries the message out of the handler, because C++ does not allow co_await inside a
        // catch block.
        std::optional<std::string> failure;
        try {
            // The expected answer is 42 elements of 5 bytes (a float and its quality) plus 5 frame
            // bytes: address, function, byte count and two of CRC, 215 in all.
            auto read = vkt7_read_data(connection, slave, vkt7_data_register, 5 * vkt7_archive_params.size() + 5,
                                       std::string(vkt7_data_description));
            record = co_await std::move(read);
        } catch (const ModbusError& e) {
            // Having no record for a date arrives as not_found or as Modbus exception 3; both mean
            // a gap and let the walk continue.
            const bool no_data = (e.kind() == ModbusError::Kind::Io && e.io_kind() == modbus::IoKind::not_found) ||
                                 (e.kind() == ModbusError::Kind::Exception && e.code() == 3);
            if (no_data) {
                ++skipped;
                log().trace("ВКТ-7: нет данных за {}, пропуск", naive_text(utc_to_naive(slot)));
                co_return Slot::empty;
            }
            log().warn("ВКТ-7: ошибка чтения архива за {}: {}", naive_text(utc_to_naive(slot)), e.what());
            failure = fmt::format("  Ошибка чтения архива за {}: {}", slot_text, e.what());
        }
        if (failure) {
            auto task = line(std::move(*failure));
            if (!co_await std::move(task)) co_return std::nullopt;
            co_return Slot::failed;
        }
        const auto elements = vkt7_decode_value(record->data, vkt7_archive_params.size());
        auto values = vkt7_block_values(vkt7_archive_params, elements);
        auto summary = line(fmt::format("  #{}: [{}] {} ...", kept + 1, slot_text, vkt7_values_summary(values, 4)));
        if (!co_await std::move(summary)) co_return std::nullopt;
        // The abnormal-situation flags are taken by position from `elements`, because `values`
        // leaves out NaN elements and its positions can shift.
        const float a = elements[36].value;
        const float b = elements[37].value;
        if (a != 0 || b != 0 || std::isnan(a) || std::isnan(b)) {
            auto flags = line(fmt::format("    [!] НС ТВ1={}, НС ТВ2={}", plain_number(a), plain_number(b)));
            if (!co_await std::move(flags)) co_return std::nullopt;
        }
        ++kept;
        // Stamped with the slot, not the time of reading. The status is judged on all elements,
        // including those that gave no value.
        auto send =
            hand_reading(output, result,
                         records::Reading{device.id, slot, data_type, std::move(values), vkt7_block_status(elements)});
        if (!co_await std::move(send)) co_return std::nullopt;
        co_return Slot::read;
    }
};

// The archive's interval of dates as a line; none, after a warning, when it is unreadable.
boost::asio::awaitable<std::optional<std::string>> interval_line(modbus::DeviceConnection& connection,
                                                                 std::uint8_t slave, std::string_view type_name) {
    try {
        // 13 is two dates of 4 bytes plus the 5 frame bytes.
        auto read =
            vkt7_read_data(connection, slave, vkt7_interval_register, 13, std::string("ВКТ-7: интервал дат 0x3FF6"));
        auto interval = co_await std::move(read);
        const auto& d = interval.data;
        if (d.size() < 8) throw ModbusError::length(8, d.size());
        const auto oldest = interval_date(std::span(d).first(4));
        // Thrown inside the try, so an impossible date ends in the same warning as a failed read.
        if (!oldest) throw ModbusError::io(modbus::IoKind::invalid_data, "ВКТ-7: некорректная дата начала архива");
        const auto newest = interval_date(std::span(d).subspan(4, 4));
        if (!newest) throw ModbusError::io(modbus::IoKind::invalid_data, "ВКТ-7: некорректная дата конца архива");
        co_return fmt::format("ВКТ-7: архив {} — {}, тип={}", naive_format(*oldest, "%d.%m.%Y %H:00"),
                              naive_format(*newest, "%d.%m.%Y %H:00"), type_name);
    } catch (const ModbusError& e) {
        // The interval is information only and never narrows the period, so the poll goes on
        // without its line.
        log().warn("ВКТ-7: интервал дат архива недоступен: {}", e.what());
    }
    co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<DriverPollResult> vkt7_walk_archive(modbus::DeviceConnection& connection,
                                                           const records::Device& device, ArchiveRequest request,
                                                           const async::CancellationToken& cancel, RangeOutput output) {
    const auto& [data_type, from, to, start_index, max_records, walk_limits] = request;
    const auto type = archive_type(data_type);
    const auto type_name = records::poll_data_type_debug_name(data_type);
    // This check and the two bounds come before the first write, so a bad request causes no
    // traffic.
    if (!type) {
        throw ModbusError::io(modbus::IoKind::invalid_input,
                              fmt::format("ВКТ-7: тип архива {} не поддерживается", type_name));
    }
    const auto from_at = request_bound(from);
    const auto to_at = request_bound(to);
    const std::uint8_t slave = device.modbus_address;
    const std::size_t limit = max_records.value_or(type->default_limit);
    DriverPollResult result;
    SlotWalk walk{connection, device, data_type, cancel, output, result};

    auto open =
        vkt7_write_request(connection, slave, vkt7_open_register, {}, std::string("ВКТ-7: начало сеанса 0x3FFF"));
    co_await std::move(open);
    auto interval_task = interval_line(connection, slave, type_name);
    if (auto interval = co_await std::move(interval_task)) {
        auto task = walk.line(std::move(*interval));
        if (!co_await std::move(task)) co_return result;
    }

    const DateTime now = driver_now();
    // With now at 01.04.2024 12:34 and a daily limit of 3, the bound is 29.03.2024 12:34. A later
    // `from` wins over it, an earlier one is cut to it.
    const DateTime bound = steps_before(now, step_length(type->step), limit);
    const DateTime start = from_at && *from_at > bound ? *from_at : bound;
    const DateTime end = to_at && *to_at < now ? *to_at : now;
    // Compared before alignment: 12.03 10:00 to 12.03 09:00 is empty, though a start aligned to
    // 00:00 would have let it through.
    if (start > end) {
        auto task = walk.line("ВКТ-7: диапазон запроса пуст, нет данных в заданном интервале");
        co_await std::move(task);
        co_return result;
    }
    // Records belong to their slot: a poll that starts at 10:37 asks for the 10:00 slot.
    const DateTime first_slot = align_down(start, type->step);
    auto asked =
        walk.line(fmt::format("  Запрос: {} — {}, макс. {} записей", naive_format(first_slot, "%d.%m.%Y %H:00"),
                              naive_format(end, "%d.%m.%Y %H:00"), limit));
    if (!co_await std::move(asked)) co_return result;
    const std::array<std::uint8_t, 1> value_type{type->value_type};
    auto select = vkt7_write_request(connection, slave, vkt7_type_register, value_type,
                                     vkt7_value_type_description(type->value_type));
    // Must finish before the first date write; a refusal throws and fails the poll.
    co_await std::move(select);

    auto slots = walk.walk(first_slot, end, type->step, limit);
    if (!co_await std::move(slots)) co_return result;
    if (walk.skipped > 0) {
        auto task = walk.line(fmt::format("  Пропущено (нет данных): {} периодов", walk.skipped));
        co_await std::move(task);
    }
    log().info("ВКТ-7: чтение архива {} завершено: {} записей", type_name, walk.kept);
    co_return result;
}

}  // namespace zav::driver
