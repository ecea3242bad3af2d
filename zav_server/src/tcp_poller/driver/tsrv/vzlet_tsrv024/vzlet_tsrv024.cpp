#include "tcp_poller/driver/tsrv/vzlet_tsrv024/vzlet_tsrv024.hpp"

#include "async/cancellation.hpp"
#include "log/log.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/driver/tsrv/vzlet.hpp"
#include "tcp_poller/driver/tsrv/records.hpp"
#include "tcp_poller/modbus/registers.hpp"

#include <fmt/format.h>

#include <iterator>
#include <map>

namespace zav::driver::tsrv024 {

namespace {

namespace asio = boost::asio;
using modbus::ExchangeRecord;
using modbus::ModbusError;
using records::PollDataType;
using records::Reading;
using records::RegisterValue;

spdlog::logger& log() {
    static auto& logger = zav::log::target("zav_server::tcp_poller::driver::vzlet_tsrv024");
    return logger;
}

// ---- Current values ----

enum class Unit : std::uint8_t {
    Ohm,
    MilliAmp,
    Hertz,
    Pressure,
    Celsius,
    Energy,
    Tonne,
    Volume,
    Power,
    TonnePerHour,
    Hours,
    None,
    McalPerTonne,
    VolumeFlow,
};
enum class Encoding : std::uint8_t { Float, Counter, NsWord };

struct BlockValue {
    std::string name;
    std::uint8_t offset;
    Unit unit;
};

struct Block {
    std::uint16_t start;
    std::uint16_t count;
    Encoding encoding;
    std::vector<BlockValue> values;
};

std::vector<BlockValue> numbered(std::string_view pattern, int n, Unit unit) {
    std::vector<BlockValue> out;
    for (int i = 1; i <= n; ++i)
        out.push_back({fmt::format(fmt::runtime(pattern), i), static_cast<std::uint8_t>(4 * (i - 1)), unit});
    return out;
}

std::vector<BlockValue> pipes(std::string_view system) {
    std::vector<BlockValue> out;
    for (int p = 1; p <= 4; ++p) {
        const auto b = static_cast<std::uint8_t>(24 * (p - 1));
        out.push_back({fmt::format("{}_heat_pipe{}", system, p), b, Unit::Energy});
        out.push_back({fmt::format("{}_mass_pipe{}", system, p), static_cast<std::uint8_t>(b + 8), Unit::Tonne});
        out.push_back({fmt::format("{}_volume_pipe{}", system, p), static_cast<std::uint8_t>(b + 16), Unit::Volume});
    }
    return out;
}

// Three values per heat system at 0, 4, 8 (and 12, 16, 20 for the second system).
std::vector<BlockValue> per_system(std::initializer_list<std::pair<std::string_view, Unit>> names,
                                   std::initializer_list<int> systems) {
    std::vector<BlockValue> out;
    std::uint8_t offset = 0;
    for (const int s : systems) {
        for (const auto& [name, unit] : names) {
            out.push_back({fmt::format("{}_ts{}", name, s), offset, unit});
            offset = static_cast<std::uint8_t>(offset + 4);
        }
    }
    return out;
}

const std::vector<Block>& current_blocks() {
    using U = Unit;
    using E = Encoding;
    static const std::vector<Block> blocks{
        {0xC012, 12, E::Float, numbered("resistance_r{}", 6, U::Ohm)},
        {0xC01E, 12, E::Float, numbered("current_i{}", 6, U::MilliAmp)},
        {0xC02A, 18, E::Float, numbered("iki_freq_{}", 9, U::Hertz)},
        {0xC03C, 12, E::Float, numbered("pressure_{}", 6, U::Pressure)},
        {0xC048,
         16,
         E::Float,
         {{"temp_pt1", 0, U::Celsius},
          {"temp_pt2", 4, U::Celsius},
          {"temp_pt3", 8, U::Celsius},
          {"temp_pt4", 12, U::Celsius},
          {"temp_pt5", 16, U::Celsius},
          {"temp_pt6", 20, U::Celsius},
          {"temp_t6", 24, U::Celsius},
          {"temp_t7", 28, U::Celsius}}},
        {0xC240, 48, E::Float, pipes("ts1")},
        {0xC324, 48, E::Float, pipes("ts2")},
        {0xC414, 48, E::Float, pipes("ts3")},
        {0xC4F6, 6, E::Float, per_system({{"cold_water_temp", U::Celsius}}, {1, 2, 3})},
        {0xC4FC, 6, E::Float, per_system({{"cold_water_pressure", U::Pressure}}, {1, 2, 3})},
        {0xC69A, 12, E::Float,
         per_system({{"hourly_heat", U::Energy}, {"hourly_heat_gvs", U::Energy}, {"hourly_mass", U::Tonne}}, {1, 2})},
        {0xC6A6, 6, E::Float,
         per_system({{"hourly_heat", U::Energy}, {"hourly_heat_gvs", U::Energy}, {"hourly_mass", U::Tonne}}, {3})},
        {0xC6AC, 12, E::Float,
         per_system({{"energy_rate", U::Power}, {"energy_rate_gvs", U::Power}, {"mass_flow", U::TonnePerHour}},
                    {1, 2})},
        {0xC6B8, 6, E::Float,
         per_system({{"energy_rate", U::Power}, {"energy_rate_gvs", U::Power}, {"mass_flow", U::TonnePerHour}}, {3})},
        {0xC6BE, 2, E::Float, {{"outside_temp", 0, U::Celsius}}},
        {0x8016,
         20,
         E::Counter,
         {{"ts1_uptime_normal", 0, U::Hours},
          {"ts1_downtime_total", 4, U::Hours},
          {"ts1_downtime_power", 8, U::Hours},
          {"ts1_downtime_sensor", 12, U::Hours},
          {"ts1_downtime_ns", 16, U::Hours},
          {"ts1_downtime_mode", 20, U::Hours},
          {"ts2_uptime_normal", 28, U::Hours},
          {"ts2_downtime_total", 32, U::Hours}}},
        {0x8032,
         6,
         E::Counter,
         {{"ts3_uptime_normal", 0, U::Hours},
          {"ts3_downtime_total", 4, U::Hours},
          {"ts3_downtime_power", 8, U::Hours}}},
        {0x806A,
         6,
         E::NsWord,
         {{"ts1_ns_current", 0, U::None}, {"ts2_ns_current", 4, U::None}, {"ts3_ns_current", 8, U::None}}},
        {0x8064, 6, E::Counter, per_system({{"enthalpy_cw", U::McalPerTonne}}, {1, 2, 3})},
        {0xC51A,
         6,
         E::Float,
         {{"ns_volume_flow_ts1_pipe1", 0, U::VolumeFlow},
          {"ns_mass_flow_ts1_pipe1", 4, U::TonnePerHour},
          {"ns_energy_ts1_pipe1", 8, U::Power}}},
    };
    return blocks;
}

std::string_view energy_text(const Tsrv024Units& u) { return tsrv042::heat_unit_text(u.heat_unit); }
std::string_view volume_text(const Tsrv024Units& u) { return tsrv042::volume_unit_text(u.volume_in_litres); }
std::string_view flow_text(const Tsrv024Units& u) { return tsrv042::flow_unit_text(u.flow_in_litres ? 1 : 0); }
std::string_view pressure_text(const Tsrv024Units& u) { return tsrv042::pressure_unit_text(u.pressure_unit); }

std::string_view unit_text(Unit unit, const Tsrv024Units& u) {
    switch (unit) {
        case Unit::Ohm: return "Ом";
        case Unit::MilliAmp: return "мА";
        case Unit::Hertz: return "Гц";
        case Unit::Pressure: return pressure_text(u);
        case Unit::Celsius: return "°C";
        case Unit::Energy: return energy_text(u);
        case Unit::Tonne: return "т";
        case Unit::Volume: return volume_text(u);
        case Unit::Power: return power_unit_text(u.power_unit);
        case Unit::TonnePerHour: return "т/ч";
        case Unit::Hours: return "ч";
        case Unit::None: return "";
        case Unit::McalPerTonne: return "Мкал/т";
        case Unit::VolumeFlow: return flow_text(u);
    }
    return "";
}

// ---- Archives ----

constexpr std::array<std::string_view, 12> archive_names{
    "Часовой ТС1", "Суточный ТС1", "Месячный ТС1", "Часовой ТС2",       "Суточный ТС2",       "Месячный ТС2",
    "Часовой ТС3", "Суточный ТС3", "Месячный ТС3", "Часовой суммарный", "Суточный суммарный", "Месячный суммарный"};
constexpr std::array<std::uint16_t, 3> capacities{4320, 1800, 192};  // hourly, daily, monthly

std::size_t record_size(std::uint16_t archive) { return archive < 9 ? 172 : 188; }

// The record layouts are those of the TSRV-042's heat-system and sensor archives; its
// unit context carries ours (mass is always in tonnes here).
tsrv042::TsrvDeviceContext record_units(const Tsrv024Units& u) {
    tsrv042::TsrvDeviceContext c;
    c.heat_unit = u.heat_unit;
    c.volume_in_litres = u.volume_in_litres;
    c.pressure_unit = u.pressure_unit;
    return c;
}

// One archive's part of a read: its index, the request (data type, period, first index)
// and the number of records to ask for at most. (Taken by value by the coroutine.)
struct ArchivePart {
    std::uint16_t archive = 0;
    const ArchiveRequest& request;
    std::uint32_t count = 0;
};

asio::awaitable<DriverPollResult> read_archive_records(modbus::DeviceConnection& c, const records::Device& device,
                                                       const Tsrv024Units& units, ArchivePart part,
                                                       const async::CancellationToken& cancel) {
    const std::uint16_t archive = part.archive;
    const auto& [data_type, from, to, start_index, max_records, walk_limits] = part.request;
    DriverPollResult out;
    const auto size = record_size(archive);
    const auto context = record_units(units);
    std::optional<vzlet::ArchiveKey> by_time;
    if (from) by_time = vzlet::unix_key(*from);
    const auto walk = vzlet::make_walk(archive, by_time, start_index, part.count, size, to);
    vzlet::WalkHooks hooks;
    hooks.on_answer = [&](std::span<const std::uint8_t> record, std::uint32_t n) {
        if (n == 1 && record.size() != size) {
            out.log_lines.push_back(
                fmt::format("Внимание: реальный размер записи {} байт (ожидалось {})", record.size(), size));
        }
    };
    hooks.on_empty = vzlet::empty_record_line({}, out);
    hooks.on_stall = vzlet::stall_line({}, out);
    hooks.on_record = [&](std::span<const std::uint8_t> record, std::uint32_t n) -> asio::awaitable<bool> {
        const auto time_text = naive_format(vzlet::naive_from_unix(vzlet::record_time(record)), "%d.%m.%Y %H:%M");
        std::vector<RegisterValue> values;
        std::uint32_t time = 0;
        if (size == 188) {
            const auto r = tsrv042::parse_sensor_record(record);
            time = r.time;
            values.reserve(32);
            tsrv042::summary_record_values(r, context, values);
            out.log_lines.push_back(fmt::format("#{}: {} | M1={} | V1={} | T1={}°C | P1={}", n, time_text,
                                                fixed_number(r.v.mass[0], 4), fixed_number(r.v.volume[0], 4),
                                                fixed_number(r.v.avg_temp[0], 2), fixed_number(r.v.pressure[0], 3)));
        } else {
            const auto r = tsrv042::parse_ts_record(record);
            time = r.time;
            values.reserve(21);
            tsrv042::ts_record_values(r, context, fmt::format("ts{}", archive / 3 + 1), values);
            out.log_lines.push_back(fmt::format("#{}: {} | Q={} {} | M={} т | V={} {}", n, time_text,
                                                fixed_number(r.q_ot(), 4), energy_text(units),
                                                fixed_number(r.m_ot(), 4), fixed_number(r.v_ot(), 4),
                                                volume_text(units)));
        }
        out.readings.push_back(tsrv042::record_reading(device, data_type, time, std::move(values)));
        co_return true;
    };
    co_await vzlet::archive_walk(c, walk, cancel, hooks);
    co_return out;
}

}  // namespace

std::string_view power_unit_text(std::uint8_t code) noexcept {
    return code == 1 ? "ГДж/ч" : code == 2 ? "МВт" : "Гкал/ч";
}

std::optional<std::string> ns_flag_texts(std::uint32_t bits) { return tsrv042::ns_flags_text(bits); }

VzletTsrv024Driver::VzletTsrv024Driver()
    : FunctionDriver({.capabilities = vzlet::capabilities(),
                      .read_current = tsrv024::poll_current,
                      .read_archive = tsrv024::read_archive}) {}

asio::awaitable<Tsrv024Units> read_units(modbus::DeviceConnection& c) {
    Tsrv024Units u;
    u.identity = co_await vzlet::read_identity(c);
    {
        auto serial = co_await modbus::modbus_read_registers(c, modbus::RegisterKind::Input, 0x8002, 2);
        u.serial = serial.data.size() >= 4 ? std::to_string(vzlet::be_u32(serial.data, 0)) : "?";
    }
    try {
        auto answer = co_await modbus::modbus_read_registers(c, modbus::RegisterKind::Holding, 0x00F2, 5);
        const auto& d = answer.data;
        u.heat_unit = vzlet::unit_code(vzlet::word_or_zero(d, 0));
        u.power_unit = vzlet::unit_code(vzlet::word_or_zero(d, 1));
        u.volume_in_litres = vzlet::switch_on(vzlet::word_or_zero(d, 2));
        u.pressure_unit = vzlet::unit_code(vzlet::word_or_zero(d, 3));
        u.flow_in_litres = vzlet::switch_on(vzlet::word_or_zero(d, 4));
    } catch (const ModbusError& e) {
        log().warn("ТСРВ-024: ошибка чтения единиц, дефолт: {}", e.what());
    }
    co_return u;
}

asio::awaitable<std::vector<RegisterValue>> read_current(modbus::DeviceConnection& c, const Tsrv024Units& units) {
    std::vector<RegisterValue> values;
    values.reserve(110);
    for (const auto& block : current_blocks()) {
        std::optional<modbus::Answer> answer;
        try {
            answer = co_await modbus::modbus_read_registers(c, modbus::RegisterKind::Input, block.start, block.count);
        } catch (const ModbusError& e) {
            log().debug("ТСРВ-024: блок {} не прочитан: {}", hex_word(block.start), e.what());
            continue;
        }
        const auto& d = answer->data;
        for (const auto& v : block.values) {
            if (d.size() < std::size_t{v.offset} + 4) continue;
            const auto unit = unit_text(v.unit, units);
            switch (block.encoding) {
                case Encoding::Float: values.push_back(number_value(v.name, vzlet::be_f32(d, v.offset), unit)); break;
                case Encoding::Counter: values.push_back(number_value(v.name, vzlet::be_u32(d, v.offset), unit)); break;
                case Encoding::NsWord: {
                    const auto word = vzlet::be_u32(d, v.offset);
                    auto value = code_value(v.name, word, ns_flag_texts(word));
                    value.value = static_cast<double>(word & 0xFFFF);
                    values.push_back(std::move(value));
                    break;
                }
            }
        }
    }
    co_return values;
}

asio::awaitable<DriverPollResult> poll_current(modbus::DeviceConnection& c, const records::Device& device) {
    DriverPollResult result;
    const auto units = co_await read_units(c);
    auto values = co_await read_current(c, units);
    result.log_lines = {
        fmt::format("Модель: {}", units.identity),
        fmt::format("С/Н: {}", units.serial),
        fmt::format("Единицы: тепло={}, мощность={}, расход={}, объём={}, давление={}", energy_text(units),
                    power_unit_text(units.power_unit), flow_text(units), volume_text(units), pressure_text(units)),
        fmt::format("Параметров: {}", values.size()),
    };
    result.readings.push_back(vzlet::current_reading(device, std::move(values)));
    co_return result;
}

asio::awaitable<DriverPollResult> read_archive(modbus::DeviceConnection& c, const records::Device& device,
                                               ArchiveRequest request, const async::CancellationToken& cancel) {
    const auto& [data_type, from, to, start_index, max_records, walk_limits] = request;
    int kind = 0;
    switch (data_type) {
        case PollDataType::Hourly: kind = 0; break;
        case PollDataType::Daily: kind = 1; break;
        case PollDataType::Monthly: kind = 2; break;
        default: vzlet::refuse_data_type(data_type, "ТСРВ-024");
    }
    DriverPollResult result;
    const auto units = co_await read_units(c);
    result.log_lines.push_back(fmt::format("ТСРВ-024 {} (С/Н {})", units.identity, units.serial));
    std::map<DateTime, std::size_t> reading_at;  // the reading of each record time
    const auto count = vzlet::record_count(capacities[static_cast<std::size_t>(kind)], max_records);
    for (std::uint16_t archive = static_cast<std::uint16_t>(kind); archive < 12; archive += 3) {
        const auto name = archive_names[archive];
        result.log_lines.push_back(fmt::format("── {} (индекс {}, до {} записей) ──", name, archive, count));
        try {
            auto task = read_archive_records(c, device, units, ArchivePart{archive, request, count}, cancel);
            auto part = co_await std::move(task);
            const auto read = part.readings.size();
            // The archives of one data type share record times, and readings are kept
            // one per device, time and data type: a time's values go into one reading.
            for (auto& reading : part.readings) {
                const auto [at, added] = reading_at.emplace(reading.timestamp, result.readings.size());
                if (added) {
                    result.readings.push_back(std::move(reading));
                } else {
                    auto& values = result.readings[at->second].values;
                    std::move(reading.values.begin(), reading.values.end(), std::back_inserter(values));
                }
            }
            std::move(part.log_lines.begin(), part.log_lines.end(), std::back_inserter(result.log_lines));
            result.log_lines.push_back(fmt::format("{}: {} записей", name, read));
        } catch (const ModbusError& e) {
            // The ТС2 and ТС3 archives may be missing on a meter set up for one system.
            if (archive < 3 || archive > 8) throw;
            result.log_lines.push_back(fmt::format("{}: пропущен ({})", name, e.what()));
            log().debug("ТСРВ-024: {} пропущен: {}", name, e.what());
        }
        if (cancel.is_cancelled()) {
            result.log_lines.push_back("Опрос прерван");
            break;
        }
    }
    co_return result;
}

}  // namespace zav::driver::tsrv024
