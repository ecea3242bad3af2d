// Karat archives: positioning of the archive pointer by a search date or a start
// index, then one 120-register record at the archive's first register and each further
// record at its next register.
#include "async/cancellation.hpp"
#include "log/log.hpp"
#include "tcp_poller/driver/karat307/karat307.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/modbus/error.hpp"
#include "tcp_poller/modbus/registers.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

#include <fmt/format.h>

namespace zav::driver {

using modbus::ModbusError;
using records::PollDataType;

namespace {

spdlog::logger& log() {
    static auto& logger = zav::log::target("zav_server::tcp_poller::driver::karat307");
    return logger;
}

constexpr std::size_t record_bytes = 240;
// The date lies below this offset. 18 + 220 is 238, so the last two bytes of a record are not
// decoded; the 220 bytes hold 55 slots, as in the current-values block.
constexpr std::size_t values_offset = 18;
constexpr std::size_t values_bytes = 220;

}  // namespace

// Daily and Archive share one archive, so readings are stamped with the requested type and not
// with the kind. Current ends as nullopt, which archive_kind_or_refuse turns into an error.
std::optional<ArchiveKind> karat307_archive_kind(PollDataType type) noexcept {
    switch (type) {
        case PollDataType::Hourly: return ArchiveKind::Hourly;
        case PollDataType::Daily:
        case PollDataType::Archive: return ArchiveKind::Daily;
        case PollDataType::Monthly: return ArchiveKind::Monthly;
        case PollDataType::Integral: return ArchiveKind::Integral;
        case PollDataType::EmergencyDaily: return ArchiveKind::Faults;
        case PollDataType::Events: return ArchiveKind::Events;
        case PollDataType::ProtectedJournal: return ArchiveKind::ProtectedJournal;
        case PollDataType::Current: break;
    }
    return std::nullopt;
}

// The limits leave out the first record, so a full hourly walk makes at most 1 + 2047 = 2048
// record reads. The zero layout is reached only by a value outside the enum.
KaratArchiveLayout karat307_archive_layout(ArchiveKind kind) noexcept {
    switch (kind) {
        case ArchiveKind::Hourly: return {0x0000, 0x0005, 0x0007, 2047};
        case ArchiveKind::Daily: return {0x0010, 0x0015, 0x0017, 2047};
        case ArchiveKind::Monthly: return {0x0020, 0x0025, 0x0027, 63};
        case ArchiveKind::Integral: return {0x0030, 0x0035, 0x0037, 63};
        case ArchiveKind::Faults: return {0x0040, 0x0045, 0x0047, 511};
        case ArchiveKind::Events: return {0x0050, 0x0055, 0x0057, 1023};
        case ArchiveKind::ProtectedJournal: return {0x0070, 0x0075, 0x0077, 4095};
    }
    return {0, 0, 0, 0};
}

// Minutes are dropped: 2024-03-15 10:30 becomes 10, 15, 3, 24. The clamping matters because only
// two digits of the year are sent; without it 1999 would go out as 99 and mean 2099.
std::array<std::uint8_t, 4> karat307_encode_search_date(const NaiveDateTime& at) noexcept {
    if (at.year < 2000) return {0, 1, 1, 0};
    if (at.year > 2099) return {23, 31, 12, 99};
    return {static_cast<std::uint8_t>(at.hour), static_cast<std::uint8_t>(at.day), static_cast<std::uint8_t>(at.month),
            static_cast<std::uint8_t>(at.year % 100)};
}

// Bytes 13 to 17 give minute, hour, day, month and year, and the content starts at byte 18. The
// length test must stay first, since the indexes and the subspan have no bounds checks. The walk
// takes nullopt as the end of the archive for any record but the first.
std::optional<records::Reading> karat307_parse_record(std::span<const std::uint8_t> data, const KaratContext& context,
                                                      bool events, const records::Device& device,
                                                      PollDataType data_type) {
    if (data.size() < record_bytes) {
        log().warn("Карат: запись слишком короткая ({} байт)", data.size());
        return std::nullopt;
    }
    const unsigned minute = data[13], hour = data[14], day = data[15], month = data[16], year = data[17];
    // A year byte of 0xFF marks an empty record. Day and month are left to naive_to_utc, which
    // knows the length of each month.
    if (year == 0xFF || hour > 23 || minute > 59) return std::nullopt;
    const auto timestamp =
        naive_to_utc(NaiveDateTime{static_cast<std::int32_t>(2000 + year), month, day, hour, minute, 0, 0});
    if (!timestamp) return std::nullopt;  // day or month 0, month 13, 30 February, ...

    const auto area = data.subspan(values_offset, values_bytes);
    std::vector<records::RegisterValue> values;
    // An event record is one text over the whole area. Other types, the protected journal among
    // them, are decoded as parameter slots.
    if (events) {
        std::string text = text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(area.data()), area.size()));
        while (!text.empty() && text.back() == '\0') text.pop_back();
        values.push_back(text_value("event_text", std::string(text::trim_white_space(text))));
    } else {
        values = karat307_decode_values(area, context.params, context.model.number(), context.pressure_mpa,
                                        context.energy_unit);
    }
    return records::Reading{device.id, *timestamp, data_type, std::move(values), records::ReadingStatus::Ok};
}

namespace {

// One walk; `for_callers` tells the walk for callers from the driver's own read.
struct Walk {
    // The two functions at the end fill these members by position, so their order matters. The
    // references and the pointer are not owned and must outlive run().
    modbus::DeviceConnection& connection;
    const records::Device& device;
    const KaratContext& context;
    PollDataType data_type;
    ArchiveKind kind;
    std::optional<NaiveDateTime> from;
    std::optional<NaiveDateTime> to;
    std::optional<std::uint16_t> start_index;
    std::optional<std::uint16_t> max_records;
    const async::CancellationToken& cancel;
    ArchiveHandOver* out;
    bool header_lines;
    // When set, a failed later read ends the walk normally, and cancellation or an empty record is
    // also reported as a line. When clear, the failure is rethrown.
    bool for_callers;
    DriverPollResult& result;

    std::optional<DateTime> upper_bound() const { return to ? naive_to_utc(*to) : std::nullopt; }

    std::uint64_t read = 0;      // the records kept or handed over so far
    bool receiver_gone = false;  // the hand-over's receiving side is gone: the walk ends

    // A protocol-log line: handed over when the walk has a hand-over, else kept.
    boost::asio::awaitable<void> line(std::string text) {
        if (receiver_gone) co_return;
        auto task = hand_line(RangeOutput{out, false}, result, std::move(text));
        receiver_gone = !co_await std::move(task);
    }

    // A record's line, then the record: handed over when the walk has a hand-over (the walk
    // keeps no copy), else kept.
    boost::asio::awaitable<void> keep(records::Reading reading) {
        // The text is built first because the reading is moved away below. Numbering follows the
        // records kept, so a skipped first record takes no number.
        auto text = fmt::format("  #{}: [{}] {}", read + 1, naive_format(reading.timestamp, "%d.%m.%Y %H:%M"),
                                join(format_register_values(reading.values), ", "));
        auto task = line(std::move(text));
        co_await std::move(task);
        if (receiver_gone) co_return;
        // Counted before the hand-over, so a record whose own hand-over fails is still in the
        // total.
        ++read;
        auto sent = hand_reading(RangeOutput{out, false}, result, std::move(reading));
        receiver_gone = !co_await std::move(sent);
    }

    // A start date takes precedence over a start index, and without either the walk begins at
    // index 1. This has to precede the first record read, which answers with the record at the
    // pointer.
    boost::asio::awaitable<void> position() {
        if (from) {
            const auto date = karat307_encode_search_date(*from);
            co_await modbus::modbus_write_registers(connection, karat307_search_date_register, date);
            log().info("Установлена дата поиска: {}", naive_utc_text(*from));
        } else {
            const std::uint16_t index = start_index.value_or(1);
            // Low byte first: index 300 (0x012C) is sent as 2C 01.
            const std::array<std::uint8_t, 2> bytes{static_cast<std::uint8_t>(index & 0xFF),
                                                    static_cast<std::uint8_t>(index >> 8)};
            co_await modbus::modbus_write_registers(connection, karat307_start_index_register, bytes);
            if (!for_callers && start_index) log().info("Установлен начальный индекс: {}", *start_index);
        }
    }

    boost::asio::awaitable<modbus::Answer> read_record(std::uint16_t start) {
        return modbus::modbus_read_registers(connection, modbus::RegisterKind::Holding, start,
                                             karat307_record_registers);
    }

    // Sends the header lines, sets the pointer, reads the first record and then further ones until
    // a limit, the upper bound, cancellation, an empty record, a stalled pointer or a lost
    // receiver stops the loop. Those endings all reach finish(); only an exception skips it.
    boost::asio::awaitable<void> run() {
        const auto layout = karat307_archive_layout(kind);
        const bool events = data_type == PollDataType::Events;
        const auto bound = upper_bound();
        if (header_lines) {
            for (auto& text : karat307_context_lines(context)) {
                auto task = line(std::move(text));
                co_await std::move(task);
            }
        }
        // No record wanted: the archive pointer is left alone.
        if (max_records && *max_records == 0) {
            finish();
            co_return;
        }

        co_await position();
        // This read and the positioning stand outside the try block, so their failure reaches the
        // caller in both modes.
        auto first = co_await read_record(layout.first_register);
        // Each next record must lie past the one before (events may share a second).
        WalkProgress progress(events);
        // An empty first record does not end the walk; the loop still tries the next register.
        if (auto reading = karat307_parse_record(first.data, context, events, device, data_type)) {
            // The result is ignored: the first record only sets the base for later comparisons,
            // even when it lies past the bound and is not kept.
            progress.advances(reading->timestamp, first.data);
            if (!bound || reading->timestamp <= *bound) {
                auto task = keep(std::move(*reading));
                co_await std::move(task);
            }
        }

        std::size_t further = layout.record_limit;
        if (max_records) {
            // The limit counts kept records: with 10, the loop may run 9 times after a kept first
            // record and 10 times otherwise. The comparison gives 0 once the limit is met and
            // keeps the unsigned subtraction from wrapping.
            further = std::min<std::size_t>(further, *max_records > read ? *max_records - read : 0);
        }
        for (std::size_t i = 0; i < further && !receiver_gone; ++i) {
            // Tested before each further read, so an exchange under way is finished and the
            // records so far are kept.
            if (cancel.is_cancelled()) {
                const auto text = fmt::format("Опрос отменён, прочитано {} записей", read);
                log().info("{}", text);
                if (for_callers) {
                    auto task = line(text);
                    co_await std::move(task);
                }
                break;
            }
            std::optional<modbus::Answer> answer;
            // The message is carried out of the handler because co_await is not allowed inside a
            // catch block.
            std::optional<std::string> failure;
            try {
                answer = co_await read_record(layout.next_register);
            } catch (const ModbusError& e) {
                if (!for_callers) throw;
                // Positions count from one and include the first record, so i = 0 is record 2.
                failure = fmt::format("Ошибка чтения записи {}: {}, сохранено {} записей", i + 2, e.what(), read);
            }
            if (failure) {
                log().warn("{}", *failure);
                auto task = line(std::move(*failure));
                co_await std::move(task);
                break;
            }
            auto reading = karat307_parse_record(answer->data, context, events, device, data_type);
            if (!reading) {
                const auto text = fmt::format("Пустая запись на позиции {}, прочитано {} записей", i + 2, read);
                log().info("{}", text);
                if (for_callers) {
                    auto task = line(text);
                    co_await std::move(task);
                }
                break;
            }
            // Stopping at the first record past the bound relies on the records coming in time
            // order. A record exactly at the bound is kept.
            if (bound && reading->timestamp > *bound) {
                log().info("Достигнута верхняя граница даты, прочитано {} записей", read);
                break;
            }
            // Without this test, a pointer that does not move would store the same record again up
            // to the limit, 2047 times for hourly data.
            if (!progress.advances(reading->timestamp, answer->data)) {
                auto text = progress.stalled_line(reading->timestamp);
                log().warn("{}", text);
                auto task = line(std::move(text));
                co_await std::move(task);
                break;
            }
            auto task = keep(std::move(*reading));
            co_await std::move(task);
        }
        finish();
    }

    void finish() {
        log().info("{}: чтение архива {} завершено, {} записей", context.model.display_text(), archive_kind_name(kind),
                   read);
    }
};

// Both callers use this before their first exchange, so a type without an archive fails without
// touching the meter.
ArchiveKind archive_kind_or_refuse(PollDataType data_type) {
    const auto kind = karat307_archive_kind(data_type);
    if (!kind) {
        throw ModbusError::io(modbus::IoKind::invalid_input,
                              fmt::format("Тип данных {} не является архивным",
                                          records::poll_data_type_debug_name(data_type)));
    }
    return *kind;
}

}  // namespace

boost::asio::awaitable<DriverPollResult> karat307_read_archive(modbus::DeviceConnection& connection,
                                                               const records::Device& device, ArchiveRequest request,
                                                               const async::CancellationToken& cancel) {
    // The request is a by-value parameter held in the coroutine frame, so these names stay valid
    // across each co_await.
    const auto& [data_type, from, to, start_index, max_records, walk_limits] = request;
    const ArchiveKind kind = archive_kind_or_refuse(data_type);
    DriverPollResult result;
    const KaratContext context = co_await karat307_read_context_strict(connection);
    // No hand-over, header lines on, for_callers off: everything gathers in the result, and a
    // failed read throws it away.
    Walk walk{connection,  device,      context, data_type, kind, from,  to,
              start_index, max_records, cancel,  nullptr,   true, false, result};
    co_await walk.run();
    co_return result;
}

boost::asio::awaitable<DriverPollResult> karat307_walk_archive(modbus::DeviceConnection& connection,
                                                               const records::Device& device,
                                                               const KaratContext& context, ArchiveRequest request,
                                                               const async::CancellationToken& cancel,
                                                               RangeOutput output) {
    const auto& [data_type, from, to, start_index, max_records, walk_limits] = request;
    const auto [out, header_lines] = output;
    const ArchiveKind kind = archive_kind_or_refuse(data_type);
    DriverPollResult result;
    // The context and the cancellation token belong to the caller and are used across suspensions,
    // so both must live until the walk has been awaited.
    Walk walk{connection,  device,      context, data_type, kind,         from, to,
              start_index, max_records, cancel,  out,       header_lines, true, result};
    co_await walk.run();
    co_return result;
}

}  // namespace zav::driver
