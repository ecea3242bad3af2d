/*
 * Polls an SPT941 meter with three input-register reads and turns the answers into one current
 * reading with its log lines. spt941_read_current drives this: the measurement read must succeed,
 * while the direct and system reads may each fail and only leave their values out. The decoders
 * append to one shared vector of values and one list of log lines, so the order of decoding is
 * mostly the order of the output. The name tables tie an entry's position to a byte offset or bit
 * number. The fault word from the measurement block alone decides the reading's status.
 */
#include "tcp_poller/driver/spt941/spt941.hpp"

#include "log/log.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/modbus/data_decoder.hpp"
#include "tcp_poller/modbus/registers.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

namespace zav::driver {

namespace spt941 {

namespace {

// The static reference is bound on the first call, so later calls skip the lookup by target name.
spdlog::logger& log() {
    static auto& logger = zav::log::target("zav_server::tcp_poller::driver::spt941");
    return logger;
}

using modbus::le_f32;
using modbus::le_u16;
using modbus::le_u32;
using modbus::le_uint;

// The index is the bit number in the word at byte 164, so an entry put in the middle would move
// the text of each bit after it.
constexpr std::string_view diag_table[16] = {"Изменение знака разности температур dt",
                                             "Тест входов",
                                             "Перегрузка расхода G1",
                                             "Перегрузка расхода G2",
                                             "Перегрузка расхода G3",
                                             "Небаланс масс",
                                             "Изменение схемы потребления",
                                             "Отсутствие внешнего питания",
                                             "Выход dt за пределы",
                                             "Выход t1 за пределы",
                                             "Выход t2 за пределы",
                                             "Выход P1 за пределы",
                                             "Выход P2 за пределы",
                                             "Расход ниже Gmin",
                                             "Расход выше Gmax",
                                             "Функциональный отказ"};

// Indexed by bit number like diag_table, but these texts also become the error text of the
// reading's status.
constexpr std::string_view fault_table[11] = {"Неисправность датчика температуры t1",
                                              "Неисправность датчика температуры t2",
                                              "Неисправность датчика давления P1",
                                              "Неисправность датчика давления P2",
                                              "Обрыв/КЗ цепи тока I1",
                                              "Обрыв/КЗ цепи тока I2",
                                              "Неисправность ЧИ входа F1",
                                              "Неисправность ЧИ входа F2",
                                              "Неисправность ЧИ входа F3",
                                              "Ошибка EEPROM",
                                              "Ошибка часов реального времени"};

// Walks the table and not the word, so set bits beyond the table's end are passed over: 0x201 with
// fault_table gives the texts of bits 0 and 9, and bit 11 gives nothing.
std::vector<std::string> bit_texts(std::uint64_t word, std::span<const std::string_view> table) {
    std::vector<std::string> texts;
    for (std::size_t bit = 0; bit < table.size(); ++bit) {
        // The one is widened to 64 bits before the shift, which keeps the shift defined for a
        // table of up to 64 entries.
        if (word & (std::uint64_t{1} << bit)) texts.emplace_back(table[bit]);
    }
    return texts;
}

struct Named {
    std::string_view name;
    std::string_view unit;
};

// Entry i is the float at byte 12 + 4 * i, so temp_diff at index 8 is read from byte 44. The log
// summary also picks values by position, so a reordering changes both.
constexpr Named instant[11] = {{"volume_flow_1", "м³/ч"}, {"volume_flow_2", "м³/ч"}, {"volume_flow_3", "м³/ч"},
                               {"mass_flow_1", "т/ч"},    {"mass_flow_2", "т/ч"},    {"mass_flow_3", "т/ч"},
                               {"temp_1", "°C"},          {"temp_2", "°C"},          {"temp_diff", "°C"},
                               {"pressure_1", "МПа"},     {"pressure_2", "МПа"}};
// Entry i takes eight bytes from 56 + 8 * i: a signed whole part, then a float that is added to
// it.
constexpr Named totals[8] = {{"volume_total_1", "м³"}, {"volume_total_2", "м³"},   {"volume_total_3", "м³"},
                             {"mass_total_1", "т"},    {"mass_total_2", "т"},      {"mass_total_3", "т"},
                             {"heat_energy", "Гкал"},  {"heat_energy_dhw", "Гкал"}};
// Entry i is a 32-bit count of seconds at byte 120 + 4 * i; the last one ends at byte 164, where
// the diagnostic word starts.
constexpr std::string_view counters[11] = {
    "time_integration",    "time_abnormal",     "time_normal",   "time_below_min_flow",
    "time_above_max_flow", "time_below_min_dt", "time_no_power", "time_func_failure",
    "timer_ct1",           "timer_ct2",         "timer_ct3"};
constexpr Named direct[8] = {{"battery_voltage", "В"}, {"current_1", "мА"},    {"current_2", "мА"},
                             {"resistance_1", "Ом"},   {"resistance_2", "Ом"}, {"frequency_1", "Гц"},
                             {"frequency_2", "Гц"},    {"frequency_3", "Гц"}};

std::string joined(const std::vector<std::string>& texts) { return join(texts, ", "); }

// Formats up to count values starting at position first. The end is clamped to the vector's size,
// but first is not, so it must not lie past the end.
std::string summary(const std::vector<records::RegisterValue>& values, std::size_t first, std::size_t count) {
    const auto end = values.begin() + static_cast<std::ptrdiff_t>(std::min(values.size(), first + count));
    return summary_items(std::vector<records::RegisterValue>(values.begin() + static_cast<std::ptrdiff_t>(first), end));
}

// The flags words: the number, its low 32 bits and the texts of the set bits.
records::RegisterValue flags_value(std::string_view name, std::uint64_t word, const std::vector<std::string>& texts) {
    // The double holds the word exactly up to 2^53, and the raw value drops bits 32-63. For
    // 0x100008001 the value is 4295000065 and the raw value 32769. A word whose set bits all lack
    // a text reads "нет", the same as zero.
    return register_value(std::string(name), static_cast<double>(word), static_cast<std::uint32_t>(word),
                          texts.empty() ? std::string("нет") : joined(texts));
}

// Needs at least 180 bytes, as it indexes without checks up to the fault word at 172-179; the read
// in spt941_read_current asks for that minimum. The fault word is handed back through faults for
// the status.
void decode_measurements(std::span<const std::uint8_t> d, std::vector<records::RegisterValue>& values,
                         std::vector<std::string>& lines, std::uint64_t& faults) {
    // The bytes run from seconds at 1 to the year at 6, the reverse of the constructor's order. An
    // impossible date, such as 30 February, only drops the log line, since the reading is stamped
    // with driver_now().
    const NaiveDateTime clock{2000 + d[6], d[5], d[4], d[3], d[2], d[1]};
    if (is_valid_naive(clock)) {
        lines.push_back("СПТ941: дата/время прибора — " + naive_format(clock, "%d.%m.%Y %H:%M:%S"));
    }
    const auto scheme = le_u32(d, 8);
    values.push_back(code_value("consumption_scheme", scheme, fmt::format("Схема {}", scheme)));
    lines.push_back(fmt::format("  Схема потребления: {}", scheme));

    for (std::size_t i = 0; i < std::size(instant); ++i) {
        values.push_back(number_value(std::string(instant[i].name), le_f32(d, 12 + 4 * i), instant[i].unit));
    }
    // Position 0 is the scheme, so 1-6 are the three volume flows and the three mass flows.
    lines.push_back("  Текущие: " + summary(values, 1, 6));

    for (std::size_t i = 0; i < std::size(totals); ++i) {
        const std::size_t at = 56 + 8 * i;
        // The whole part is signed and the float is added as it stands: -3 and 0.25 make -2.75.
        // Adding in double keeps all 32 bits of the whole part, which a float could not hold.
        const auto integer = static_cast<std::int32_t>(le_u32(d, at));
        values.push_back(number_value(std::string(totals[i].name),
                                      static_cast<double>(integer) + static_cast<double>(le_f32(d, at + 4)),
                                      totals[i].unit));
    }
    // The totals start at position 12, after the scheme and eleven instant values; the four shown
    // are the three volumes and the first mass.
    lines.push_back("  Тотальные: " + summary(values, 12, 4));

    for (std::size_t i = 0; i < std::size(counters); ++i) {
        // The value stays in seconds and only the text is in hours: 5400 gives "1.5 ч".
        const auto seconds = le_u32(d, 120 + 4 * i);
        values.push_back(
            code_value(std::string(counters[i]), seconds, fmt::format("{:.1f} ч", seconds / 3600.0), "сек"));
    }

    const auto diag = le_uint(d, 164, 8);
    const auto diag_texts = spt941_diag_texts(diag);
    values.push_back(flags_value("diag_flags", diag, diag_texts));
    if (!diag_texts.empty()) lines.push_back("  ДС: " + joined(diag_texts));

    // The whole 64-bit word goes to the caller, including bits that fault_table has no text for.
    faults = le_uint(d, 172, 8);
    const auto fault_texts = spt941_fault_texts(faults);
    values.push_back(flags_value("abnormal_flags", faults, fault_texts));
    if (!fault_texts.empty()) lines.push_back("  НС: " + joined(fault_texts));
}

// Each field is guarded by the length it needs, so a block that ends early still gives the fields
// that fit.
void decode_system(std::span<const std::uint8_t> d, std::vector<records::RegisterValue>& values,
                   std::vector<std::string>& lines) {
    const std::size_t n = d.size();
    if (n >= 40) {
        // The name fills a fixed 40-byte field, so the padding of NULs and spaces is stripped from
        // its end; if nothing remains, neither value nor line is made.
        auto text = zav::text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(d.data()), 40));
        while (!text.empty() && (text.back() == '\0' || text.back() == ' ')) text.pop_back();
        if (!text.empty()) {
            // This block is read last, yet the device name is put ahead of the lines already
            // collected.
            lines.insert(lines.begin(), "СПТ941: " + text);
            values.push_back(text_value("device_info", text));
        }
    }
    if (n >= 52) {
        // Going through int32 extends the sign into the raw value: 0xFFFF becomes -1 with raw
        // 4294967295. Any value other than zero reads as "есть".
        const auto power = static_cast<std::int16_t>(le_u16(d, 50));
        values.push_back(register_value("external_power", power, static_cast<std::uint32_t>(std::int32_t{power}),
                                        std::string(power != 0 ? "есть" : "нет")));
    }
    if (n >= 56) {
        const auto serial = le_u32(d, 52);
        lines.push_back(fmt::format("  Заводской номер: {}", serial));
        values.push_back(code_value("serial_number", serial, std::to_string(serial)));
    }
    if (n >= 60) {
        const auto maker = le_u32(d, 56);
        values.push_back(code_value("manufacturer_code", maker));
    }
    if (n >= 50) {
        // The bytes are stored as year, month, day, hour from 46 on: 24, 3, 5, 7 prints
        // "05.03.2024 07:00". It is kept as text and not checked as a date.
        values.push_back(
            text_value("section_date", fmt::format("{:02}.{:02}.20{:02} {:02}:00", d[48], d[47], d[46], d[49])));
    }
    if (n >= 80) {
        const auto crc = le_u32(d, 76);
        values.push_back(code_value("config_crc", crc, fmt::format("0x{:08X}", crc)));
    }
}

}  // namespace

std::vector<std::string> spt941_fault_texts(std::uint64_t word) { return bit_texts(word, fault_table); }

std::vector<std::string> spt941_diag_texts(std::uint64_t word) { return bit_texts(word, diag_table); }

boost::asio::awaitable<DriverPollResult> spt941_read_current(modbus::DeviceConnection& connection,
                                                             const records::Device& device) {
    using modbus::RegisterKind;
    DriverPollResult result;
    std::vector<records::RegisterValue> values;
    auto& lines = result.log_lines;

    // The block's last register is never used: an answer without it is whole enough.
    auto first = modbus::modbus_read_registers(connection, RegisterKind::Input, measurement_start, measurement_count,
                                               measurement_needed);
    // Not caught here: if this read fails, the error ends the poll before the other two requests
    // are sent and no reading is made. The awaitable can only be moved, hence std::move.
    auto measurements = co_await std::move(first);
    std::uint64_t faults = 0;
    decode_measurements(measurements.data, values, lines, faults);

    std::optional<modbus::Answer> direct_block;
    std::optional<std::string> direct_error;
    // Only a ModbusError is turned into a log line; any other exception leaves the coroutine and
    // the reading is lost. The optionals outlive the try block, so the outcome can be handled
    // after it.
    try {
        auto read = modbus::modbus_read_registers(connection, RegisterKind::Input, direct_start, direct_count);
        direct_block.emplace(co_await std::move(read));
    } catch (const modbus::ModbusError& e) {
        direct_error = e.what();
    }
    if (direct_error) {
        log().warn("СПТ941: прямые измерения недоступны: {}", *direct_error);
        lines.push_back(fmt::format("  Прямые измерения: ошибка ({})", *direct_error));
    } else {
        const auto& d = direct_block->data;
        for (std::size_t k = 0; k < std::size(direct) && 4 * (k + 1) <= d.size(); ++k) {
            values.push_back(number_value(std::string(direct[k].name), le_f32(d, 4 * k), direct[k].unit));
        }
        // Found by name because the position depends on what was decoded before it.
        for (const auto& v : values) {
            if (v.name == "battery_voltage") {
                lines.push_back(fmt::format("  Напряжение батареи: {} В", fixed_number(v.value, 2)));
                break;
            }
        }
    }

    std::optional<modbus::Answer> system_block;
    std::optional<std::string> system_error;
    try {
        auto read = modbus::modbus_read_registers(connection, RegisterKind::Input, system_start, system_count);
        system_block.emplace(co_await std::move(read));
    } catch (const modbus::ModbusError& e) {
        system_error = e.what();
    }
    if (system_error) {
        log().warn("СПТ941: системная информация недоступна: {}", *system_error);
        lines.push_back(fmt::format("  Системная информация: ошибка ({})", *system_error));
    } else {
        decode_system(system_block->data, values, lines);
    }

    // Tests the whole word, not the texts: bit 11 alone gives a device error with an empty text.
    // Diagnostic bits do not change the status.
    auto status = faults != 0 ? records::ReadingStatus::device_error(joined(spt941_fault_texts(faults)))
                              : records::ReadingStatus();
    result.readings.push_back(records::Reading{device.id, driver_now(), records::PollDataType::Current,
                                               std::move(values), std::move(status)});
    co_return result;
}

boost::asio::awaitable<DriverPollResult> spt941_archive_refused(modbus::DeviceConnection&, const records::Device&,
                                                                ArchiveRequest, const async::CancellationToken&) {
    throw modbus::ModbusError::io(modbus::IoKind::unsupported,
                                  "СПТ941: архивы доступны только через протокол M4 (не Modbus)");
    // Never reached, but it makes this function a coroutine, so the error is raised when the
    // result is awaited and not at the call.
    co_return DriverPollResult{};
}

}  // namespace spt941

// No archive capability is listed, yet read_archive is still set, so a caller that asks anyway
// gets a clear error.
Spt941Driver::Spt941Driver()
    : FunctionDriver({.capabilities = {DriverCapability::CurrentValues, DriverCapability::DeviceInfo,
                                       DriverCapability::BatteryVoltage, DriverCapability::ErrorStatus},
                      .read_current = spt941::spt941_read_current,
                      .read_archive = spt941::spt941_archive_refused}) {}

}  // namespace zav::driver
