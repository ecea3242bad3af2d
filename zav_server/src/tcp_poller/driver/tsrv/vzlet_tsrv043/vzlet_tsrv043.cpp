/*
 * Polls a meter over Modbus for its current values and its hourly, daily and monthly archives, and
 * turns the raw registers into named readings with units. Both entry points first read the
 * identity, serial number and unit settings. The current poll then walks a static table of
 * register blocks and decodes each value at its byte offset. The archive poll sets up hooks for
 * the shared walk, which calls them for the records it gets; each record is handed on as a log
 * line and then as a reading. The driver object only wires these free functions together, so the
 * unit settings are read anew on each call.
 */
#include "tcp_poller/driver/tsrv/vzlet_tsrv043/vzlet_tsrv043.hpp"

#include "async/cancellation.hpp"
#include "log/log.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/driver/tsrv/vzlet.hpp"
#include "tcp_poller/driver/tsrv/context.hpp"
#include "tcp_poller/driver/tsrv/records.hpp"
#include "tcp_poller/modbus/registers.hpp"

#include <fmt/format.h>

namespace zav::driver::tsrv043 {

namespace {

namespace asio = boost::asio;
using modbus::ExchangeRecord;
using modbus::ModbusError;
using records::PollDataType;
using records::Reading;
using records::RegisterValue;
using vzlet::be_u16;
using vzlet::be_u32;

// The logger is looked up on the first call and the reference is reused afterwards.
spdlog::logger& log() {
    static auto& logger = zav::log::target("zav_server::tcp_poller::driver::vzlet_tsrv043");
    return logger;
}

// ---- Current values ----

enum class Unit : std::uint8_t {
    Ohm,
    Celsius,
    MilliAmp,
    Pressure,
    Density,
    Enthalpy,
    Flow,
    MassFlow,
    Power,
    None,
    Seconds,
    CubicMetre,
    Tonne
};
// Accumulators are an integer part (unsigned or signed) and a float fraction, in litres
// or kilograms: the value is their sum / 1000.
enum class Encoding : std::uint8_t { Float, U32, UnsignedTotal, SignedTotal };

// The offset counts bytes inside the answer of the block, not registers, and must fit in one byte.
struct BlockValue {
    std::string name;
    std::uint8_t offset;
    Encoding encoding;
    Unit unit;
};

// One block is one read request. The count is in registers, so the answer holds twice as many
// bytes.
struct Block {
    std::uint16_t start;
    std::uint16_t count;
    std::vector<BlockValue> values;
};

// `n` values like `first` (its name a pattern of the number 1..n), from its offset,
// `width` bytes apart.
void numbered(std::vector<BlockValue>& out, const BlockValue& first, int n, std::uint8_t width = 4) {
    for (int i = 0; i < n; ++i) {
        // The pattern is known only at run time, hence fmt::runtime. With "temp_measured_{}" from
        // offset 20, the third value becomes temp_measured_3 at 20 + 4 * 2 = 28.
        out.push_back({fmt::format(fmt::runtime(first.name), i + 1),
                       static_cast<std::uint8_t>(first.offset + width * i), first.encoding, first.unit});
    }
}

// When changing a block, keep the last offset plus its width within count * 2 bytes, or
// current_values() drops the value. The first block shows the limit: 44 registers are 88 bytes,
// and pressure_measured_1 fills bytes 84 to 87.
std::vector<Block> make_blocks() {
    using E = Encoding;
    using U = Unit;
    std::vector<Block> b(7);
    // This assignment replaces the whole block, including its list of values, so it has to come
    // before the values are added.
    b[0] = {0xC000, 44, {}};
    numbered(b[0].values, {"resistance_pt{}", 0, E::Float, U::Ohm}, 5);
    numbered(b[0].values, {"temp_measured_{}", 20, E::Float, U::Celsius}, 5);
    numbered(b[0].values, {"temp_{}", 40, E::Float, U::Celsius}, 5);
    b[0].values.push_back({"temp_xv", 60, E::Float, U::Celsius});
    numbered(b[0].values, {"current_pd{}", 68, E::Float, U::MilliAmp}, 4);
    b[0].values.push_back({"pressure_measured_1", 84, E::Float, U::Pressure});
    b[1] = {0xC032, 53, {}};
    numbered(b[1].values, {"pressure_{}", 0, E::Float, U::Pressure}, 4);
    b[1].values.push_back({"pressure_xv", 16, E::Float, U::Pressure});
    b[1].values.push_back({"pressure_atm", 20, E::Float, U::Pressure});
    numbered(b[1].values, {"density_{}", 24, E::Float, U::Density}, 5);
    b[1].values.push_back({"density_xv", 44, E::Float, U::Density});
    numbered(b[1].values, {"enthalpy_{}", 48, E::Float, U::Enthalpy}, 5);
    b[1].values.push_back({"enthalpy_xv", 68, E::Float, U::Enthalpy});
    b[2] = {0xC066, 27, {}};
    numbered(b[2].values, {"vol_flow_measured_{}", 0, E::Float, U::Flow}, 6);
    numbered(b[2].values, {"vol_flow_{}", 24, E::Float, U::Flow}, 6);
    b[3] = {0xC07E, 15, {}};
    numbered(b[3].values, {"mass_flow_{}", 0, E::Float, U::MassFlow}, 6);
    b[3].values.push_back({"mass_flow_tc1", 24, E::Float, U::MassFlow});
    b[4] = {0xC092, 8, {}};
    numbered(b[4].values, {"thermal_power_tc{}", 0, E::Float, U::Power}, 4);
    // These are input registers; the serial number that read_units() takes from 0x8000 lies in the
    // separate holding register space.
    b[5] = {0x8000, 52, {}};
    b[5].values.push_back({"measurement_count", 0, E::U32, U::None});
    b[5].values.push_back({"total_uptime", 4, E::U32, U::Seconds});
    // A total takes 8 bytes, so the step is 8: six volumes from offset 8 end at byte 55 and the
    // masses start at 56.
    numbered(b[5].values, {"total_volume_{}", 8, E::UnsignedTotal, U::CubicMetre}, 6, 8);
    numbered(b[5].values, {"total_mass_{}", 56, E::UnsignedTotal, U::Tonne}, 6, 8);
    b[6] = {0x8034, 16, {}};
    numbered(b[6].values, {"total_mass_tc{}", 0, E::SignedTotal, U::Tonne}, 4, 8);
    return b;
}

// Built once on first use and then shared read-only, so the names are not formatted again for each
// poll.
const std::vector<Block>& current_blocks() {
    static const std::vector<Block> blocks = make_blocks();
    return blocks;
}

std::string_view flow_text(const Tsrv043Units& u) { return u.flow_in_litres_per_minute ? "л/мин" : "м³/ч"; }
std::string_view mass_flow_text(const Tsrv043Units& u) { return u.mass_flow_in_kg_per_minute ? "кг/мин" : "т/ч"; }
std::string_view power_text(const Tsrv043Units& u) {
    // Code 0 and unknown codes both fall through to Гкал/ч.
    return u.power_unit == 1 ? "ГДж/ч" : u.power_unit == 2 ? "МВт" : "Гкал/ч";
}

// Pressure, flow, mass flow and power take their text from the meter's settings, the others are
// fixed. Only the label changes; the number is passed on as read.
std::string_view unit_text(Unit unit, const Tsrv043Units& u) {
    switch (unit) {
        case Unit::Ohm: return "Ом";
        case Unit::Celsius: return "°C";
        case Unit::MilliAmp: return "мА";
        case Unit::Pressure: return tsrv042::pressure_unit_text(u.pressure_unit);
        case Unit::Density: return "т/м³";
        case Unit::Enthalpy: return "кДж/кг";
        case Unit::Flow: return flow_text(u);
        case Unit::MassFlow: return mass_flow_text(u);
        case Unit::Power: return power_text(u);
        case Unit::None: return "";
        case Unit::Seconds: return "с";
        case Unit::CubicMetre: return "м³";
        case Unit::Tonne: return "т";
    }
    return "";
}

// Must agree with the bytes decode() reads, since current_values() relies on it for the length
// check.
std::size_t width(Encoding e) { return e == Encoding::Float || e == Encoding::U32 ? 4 : 8; }

// The caller must have checked that at + width(e) bytes are present.
double decode(std::span<const std::uint8_t> d, std::size_t at, Encoding e) {
    switch (e) {
        case Encoding::Float: return vzlet::be_f32(d, at);
        case Encoding::U32: return be_u32(d, at);
        // The sum is made in double, because a float could not hold a large integer part together
        // with its fraction: 1234567 and 0.5 give 1234.5675.
        case Encoding::UnsignedTotal: return (be_u32(d, at) + static_cast<double>(vzlet::be_f32(d, at + 4))) / 1000.0;
        case Encoding::SignedTotal: return vzlet::int_plus_float(d, at) / 1000.0;
    }
    return 0;
}

// ---- Archives ----

struct Kind {
    std::uint16_t archive;
    std::string_view name;
    std::size_t record_length;
    std::uint16_t count;
};

// An empty result means the data type has no archive here, and walk_archive() refuses it.
std::optional<Kind> kind_of(PollDataType type) {
    switch (type) {
        case PollDataType::Hourly: return Kind{0, "Часовой", 149, 1440};
        case PollDataType::Daily: return Kind{1, "Суточный", 178, 186};
        case PollDataType::Monthly: return Kind{2, "Месячный", 178, 48};
        default: return std::nullopt;
    }
}

// Pairs of bit number and text covering all eight bits of the status byte. Both event_texts() and
// the system_status value use it, so they name events alike.
constexpr std::pair<int, std::string_view> event_table[] = {
    {0, "Сброс накопленных значений"},
    {1, "Ошибка накопленных значений при рестарте"},
    {2, "Ошибка параметров при рестарте"},
    {3, "Режим Сервис"},
    {4, "Режим Настройка"},
    {5, "Перевод времени"},
    {6, "Пустая запись"},
    {7, "Ошибка контрольной суммы записи"},
};

// The 38 values of a record of the short (hourly) or long form.
std::vector<RegisterValue> record_values(std::span<const std::uint8_t> d, bool long_form) {
    std::vector<RegisterValue> v;
    v.reserve(40);
    // Bytes 0 to 111 are laid out alike in both forms; the index sits at byte 4, just before this
    // value. The status byte is read by plain indexing, so a short record needs at least 142 bytes
    // and a long one 171.
    v.push_back(number_value("uptime", be_u32(d, 6), "с"));
    for (int i = 0; i < 6; ++i)
        v.push_back(number_value(fmt::format("volume_{}", i + 1), be_u32(d, 10 + 4 * i) / 1000.0, "м³"));
    for (int i = 0; i < 6; ++i)
        v.push_back(number_value(fmt::format("mass_{}", i + 1), be_u32(d, 34 + 4 * i) / 1000.0, "т"));
    // Heat-system masses and energies and all temperatures are signed, so the raw words are
    // reinterpreted before scaling: 0xFFFFFC18 is -1000 and gives -1 т, and 0xFF38 is -200 and
    // gives -2 °C.
    auto i32 = [&](std::size_t at) { return static_cast<std::int32_t>(be_u32(d, at)); };
    auto i16 = [&](std::size_t at) { return static_cast<std::int16_t>(be_u16(d, at)); };
    for (int i = 0; i < 4; ++i)
        v.push_back(number_value(fmt::format("mass_tc{}", i + 1), i32(58 + 4 * i) / 1000.0, "т"));
    for (int i = 0; i < 4; ++i)
        v.push_back(number_value(fmt::format("energy_tc{}", i + 1), i32(74 + 4 * i) / 1000.0, "ГДж"));
    for (int i = 0; i < 5; ++i)
        v.push_back(number_value(fmt::format("avg_temp_{}", i + 1), i16(90 + 2 * i) / 100.0, "°C"));
    v.push_back(number_value("avg_temp_xv", i16(100) / 100.0, "°C"));
    // Pressures stay unsigned and have four decimal places: 6000 gives 0.6 МПа.
    for (int i = 0; i < 4; ++i) {
        v.push_back(number_value(fmt::format("avg_pressure_{}", i + 1), be_u16(d, 102 + 2 * i) / 10000.0, "МПа"));
    }
    v.push_back(number_value("avg_pressure_xv", be_u16(d, 110) / 10000.0, "МПа"));
    // The forms part here: times take one byte in the short form and two in the long one, which
    // moves everything behind them.
    v.push_back(number_value("no_power_time", long_form ? be_u16(d, 112) : d[112], "мин"));
    for (int i = 0; i < 4; ++i) {
        const double minutes = long_form ? be_u16(d, 118 + 2 * i) : d[115 + i];
        v.push_back(number_value(fmt::format("tc{}_error_time", i + 1), minutes, "мин"));
    }
    const std::uint8_t status = d[long_form ? 170 : 141];
    v.push_back(code_value("system_status", status, vzlet::flag_texts(status, event_table)));
    return v;
}

}  // namespace

// Hands over plain functions, so walk_archive and read_current must keep the signatures
// FunctionDriver expects.
VzletTsrv043Driver::VzletTsrv043Driver()
    : FunctionDriver({.capabilities = vzlet::capabilities(),
                      .read_current = tsrv043::read_current,
                      .walk_archive = tsrv043::walk_archive}) {}

// Texts come out in ascending bit order: 0x48 has bits 3 and 6 set and yields "Режим Сервис" and
// "Пустая запись"; zero yields an empty list.
std::vector<std::string> event_texts(std::uint8_t status) {
    std::vector<std::string> out;
    for (const auto& [bit, text] : event_table) {
        if (status >> bit & 1u) out.emplace_back(text);
    }
    return out;
}

// Years from 2000 count from 2000 and earlier ones from 1900: 2025 gives 25 and 1999 gives 99.
// Years outside 1970 to 2255 are clamped to 70 or 255, so the cast never wraps.
std::uint8_t year_byte(std::int32_t year) noexcept {
    if (year < 1970) return 70;
    if (year < 2000) return static_cast<std::uint8_t>(year - 1900);
    if (year > 2255) return 255;
    return static_cast<std::uint8_t>(year - 2000);
}

// Only the read of the unit settings may fail without consequence; an error from the serial number
// read goes on to the caller.
asio::awaitable<Tsrv043Units> read_units(modbus::DeviceConnection& c) {
    Tsrv043Units u;
    u.identity = co_await vzlet::read_identity(c);
    {
        auto serial = co_await modbus::modbus_read_registers(c, modbus::RegisterKind::Holding, 0x8000, 2);
        // An answer shorter than the four bytes of the number leaves "?" rather than reading past
        // its end.
        u.serial = serial.data.size() >= 4 ? std::to_string(be_u32(serial.data, 0)) : "?";
    }
    try {
        // One read spans 0x00B8 to 0x00C0. Registers 0x00B9 and 0x00BA come along unused, and
        // word() turns an address into a position: 0x00BB is word 3.
        auto answer = co_await modbus::modbus_read_registers(c, modbus::RegisterKind::Holding, 0x00B8, 9);
        // The read answers all nine registers or fails (and the defaults stand).
        const auto word = [&](std::uint16_t reg) { return vzlet::word_or_zero(answer.data, reg - 0x00B8u); };
        u.pressure_unit = vzlet::unit_code(word(0x00B8));
        u.flow_in_litres_per_minute = vzlet::switch_on(word(0x00BB));
        u.mass_flow_in_kg_per_minute = vzlet::switch_on(word(0x00BC));
        u.volume_in_litres = vzlet::switch_on(word(0x00BD));
        u.mass_in_kg = vzlet::switch_on(word(0x00BE));
        u.power_unit = vzlet::unit_code(word(0x00BF));
        u.heat_unit = vzlet::unit_code(word(0x00C0));
    } catch (const ModbusError& e) {
        // The settings are assigned only after the read succeeded, so here they still hold their
        // defaults, while identity and serial number are kept.
        log().warn("ТСРВ-043: ошибка чтения единиц, дефолт: {}", e.what());
    }
    co_return u;
}

// Blocks are read one after another on the same connection. An error in any of them is not caught,
// so the values gathered so far are lost with it.
asio::awaitable<std::vector<RegisterValue>> current_values(modbus::DeviceConnection& c, const Tsrv043Units& units) {
    std::vector<RegisterValue> values;
    values.reserve(60);
    for (const auto& block : current_blocks()) {
        auto answer = co_await modbus::modbus_read_registers(c, modbus::RegisterKind::Input, block.start, block.count);
        const auto& d = answer.data;
        for (const auto& v : block.values) {
            // A short answer costs only the values that do not fit: with 80 bytes of the first
            // block current_pd3 (76 to 79) is kept and current_pd4 is skipped.
            if (d.size() < v.offset + width(v.encoding)) continue;
            values.push_back(number_value(v.name, decode(d, v.offset, v.encoding), unit_text(v.unit, units)));
        }
    }
    co_return values;
}

asio::awaitable<DriverPollResult> read_current(modbus::DeviceConnection& c, const records::Device& device) {
    DriverPollResult result;
    // The units must be known before the values, whose labels depend on them.
    const auto units = co_await read_units(c);
    auto values = co_await current_values(c, units);
    // The lines are built before the values are moved into the reading below; afterwards the count
    // would no longer be reliable.
    result.log_lines = {
        fmt::format("Модель: {}", units.identity),
        fmt::format("С/Н: {}", units.serial),
        fmt::format("Единицы: тепло={}, мощность={}, расход={}, масс.расход={}, объём={}, масса={}, давление={}",
                    tsrv042::heat_unit_text(units.heat_unit), power_text(units), flow_text(units),
                    mass_flow_text(units), tsrv042::volume_unit_text(units.volume_in_litres),
                    tsrv042::mass_unit_text(units.mass_in_kg), tsrv042::pressure_unit_text(units.pressure_unit)),
        fmt::format("Параметров: {}", values.size()),
    };
    result.readings.push_back(vzlet::current_reading(device, std::move(values)));
    co_return result;
}

// The request and output are taken by value and live in the coroutine frame across suspensions.
// The connection, device and token are references and must outlive the whole walk.
asio::awaitable<DriverPollResult> walk_archive(modbus::DeviceConnection& c, const records::Device& device,
                                               ArchiveRequest request, const async::CancellationToken& cancel,
                                               RangeOutput output) {
    const auto& [data_type, from, to, start_index, max_records, walk_limits] = request;
    const auto kind = kind_of(data_type);
    // This call must not return, as kind is dereferenced below. It comes before any exchange, so
    // an unsupported type costs the meter no request.
    if (!kind) vzlet::refuse_data_type(data_type, "ТСРВ-043");
    DriverPollResult result;
    const auto units = co_await read_units(c);
    const auto count = vzlet::record_count(kind->count, max_records);
    for (auto& text : {fmt::format("ТСРВ-043 {} (С/Н {})", units.identity, units.serial),
                       fmt::format("── {} (индекс {}, до {} записей) ──", kind->name, kind->archive, count)}) {
        // A false answer from hand_line ends the poll early, before any archive record is asked
        // for.
        auto task = hand_line(output, result, text);
        if (!co_await std::move(task)) co_return result;
    }

    // Daily and monthly records are long; the hourly ones, with 149 bytes, are short.
    const bool long_form = kind->record_length == 178;
    std::optional<vzlet::ArchiveKey> by_time;
    // Without a start date the key stays empty, and make_walk gets only start_index to begin from.
    if (from) by_time = vzlet::calendar_key(*from, year_byte(from->year));
    const auto walk = vzlet::make_walk(kind->archive, by_time, start_index, count, kind->record_length, to);
    std::size_t read = 0;
    // The hooks refer to locals of this coroutine, such as read and result, and so must not be
    // used after it ends. Awaiting the walk below keeps both alive long enough.
    vzlet::WalkHooks hooks;
    hooks.on_empty = vzlet::empty_record_line(output, result);
    hooks.on_stall = vzlet::stall_line(output, result);
    // Returns false as soon as the line or the reading is not accepted.
    hooks.on_record = [&](std::span<const std::uint8_t> d, std::uint32_t n) -> asio::awaitable<bool> {
        const auto time = vzlet::record_time(d);
        // The line shows the raw integers in the smaller units, while the reading scales them: an
        // energy of 1500 is logged as 1500 МДж and stored as 1.5 ГДж. Only the temperature is
        // divided here.
        auto line =
            hand_line(output, result,
                      fmt::format("#{}: {} | E_TC1={} МДж | M_TC1={} кг | V1={} л | T1={}°C", n,
                                  naive_format(vzlet::naive_from_unix(time), "%d.%m.%Y %H:%M"),
                                  static_cast<std::int32_t>(be_u32(d, 74)), static_cast<std::int32_t>(be_u32(d, 58)),
                                  be_u32(d, 10), fixed_number(static_cast<std::int16_t>(be_u16(d, 90)) / 100.0, 2)));
        if (!co_await std::move(line)) co_return false;
        // Counted once the line is accepted, so a record whose reading is then turned down is
        // still in the total.
        ++read;
        auto send =
            hand_reading(output, result, tsrv042::record_reading(device, data_type, time, record_values(d, long_form)));
        co_return co_await std::move(send);
    };
    // The next request asks the index after the one the record carries.
    hooks.next_index = [](std::span<const std::uint8_t> d) { return static_cast<std::uint16_t>(be_u16(d, 4) + 1); };
    // The hooks must all be set by now. The cast in next_index makes the index after 65535 wrap to
    // 0.
    co_await vzlet::archive_walk(c, walk, cancel, hooks);
    // Formatted only after the walk has returned, when read is final. The answer to this line is
    // ignored because nothing follows it.
    auto total = hand_line(output, result, fmt::format("{}: {} записей", kind->name, read));
    co_await std::move(total);
    co_return result;
}

}  // namespace zav::driver::tsrv043
