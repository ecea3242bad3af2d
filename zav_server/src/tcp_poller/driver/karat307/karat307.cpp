/*
 * Polls Karat meters over Modbus holding registers and turns the answers into named readings with
 * units. A context comes first: model code, configured parameters, pressure and energy units. It
 * has to, because the value block is laid out by the configuration list, and the decoder pairs
 * parameter k with the four bytes at offset 4k. The clock, factory, firmware, battery and status
 * reads stand apart and need no context.
 */
#include "tcp_poller/driver/karat307/karat307.hpp"

#include "log/log.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/modbus/data_decoder.hpp"
#include "tcp_poller/modbus/error.hpp"
#include "tcp_poller/modbus/registers.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>

namespace zav::driver {

using modbus::ModbusError;
using modbus::RegisterKind;

namespace {

spdlog::logger& log() {
    static auto& logger = zav::log::target("zav_server::tcp_poller::driver::karat307");
    return logger;
}

constexpr std::uint16_t model_register = 0x0708;
constexpr std::uint16_t configuration_register = 0x0106;
constexpr std::uint16_t configuration_registers = 28;
constexpr std::uint16_t pressure_register = 0x0217;
constexpr std::uint16_t energy_register = 0x0218;
constexpr std::uint16_t current_register = 0x2000;
// 110 registers are 220 data bytes, or 55 slots of four bytes. That matches the 28 configuration
// registers: 56 bytes, of which one is skipped and 55 can hold codes.
constexpr std::uint16_t current_registers = 110;

}  // namespace

std::uint8_t KaratModel::number() const noexcept {
    // The cast back to 16 bits makes codes below 306 wrap to large values, so one comparison
    // covers both sides: 305 gives 65535 and ends as 3, while 307 gives 1.
    const auto n = static_cast<std::uint16_t>(code_ - 306);
    return n < 3 ? static_cast<std::uint8_t>(n) : 3;
}

std::string KaratModel::display_text() const { return fmt::format("Карат-{}", code_); }

// The high half of a code selects the kind, the low half is a zero-based channel: 0x23 is G with
// channel 3, shown as G4. Codes that match no branch, such as 0xA0 or 0xD7, become None and not an
// error.
KaratParam karat307_param_of_code(std::uint8_t code) noexcept {
    const std::uint8_t high = code >> 4;
    const auto channel = static_cast<std::uint8_t>(code & 0x0F);
    // Relies on V to C4 being the first nine enumerators in this order: 1 maps to V and 9 to C4.
    if (high >= 1 && high <= 9) return {static_cast<KaratParamKind>(high - 1), channel};
    if (high == 0xB) return {KaratParamKind::B, channel};
    if (high == 0xC) return {KaratParamKind::Err, channel};
    // These six codes are matched whole, since their low half selects the kind: 0xD1 is Tmin and
    // 0xD6 is Tns.
    if (code >= 0xD1 && code <= 0xD6)
        return {static_cast<KaratParamKind>(static_cast<std::uint8_t>(KaratParamKind::Tmin) + (code - 0xD1)), 0};
    return {KaratParamKind::None, 0};
}

// Keeps an entry for unknown codes too, because the position in the list later gives the offset of
// the value. Dropping them here would shift the parameters after them onto wrong slots.
std::vector<KaratParam> karat307_parse_configuration(std::span<const std::uint8_t> data) {
    std::vector<KaratParam> params;
    const std::size_t end = std::min<std::size_t>(data.size(), 56);
    for (std::size_t i = 1; i < end; ++i) {
        if (data[i] == 0xFF) break;
        params.push_back(karat307_param_of_code(data[i]));
    }
    return params;
}

// Channels are stored from zero and shown from one, so C2 with channel 15 is C2_16. Both name
// tables are indexed by enumerator position and must follow the enum order.
std::optional<std::string> karat307_param_name(KaratParamKind kind, std::uint8_t channel) {
    static constexpr const char* channel_names[] = {"V", "G", "t", "P", "Q", "C1_", "C2_", "C3_", "C4_", "B", "Err"};
    static constexpr const char* time_names[] = {"Tmin", "Tmax", "Tdt", "Tf", "Tep", "Tns"};
    const auto k = static_cast<std::uint8_t>(kind);
    if (k <= static_cast<std::uint8_t>(KaratParamKind::Err)) return fmt::format("{}{}", channel_names[k], channel + 1);
    // None has to be turned away before the subtraction below, which would index one past the six
    // time names.
    if (kind == KaratParamKind::None) return std::nullopt;
    return std::string(time_names[k - static_cast<std::uint8_t>(KaratParamKind::Tmin)]);
}

KaratConfigurationSummary karat307_configuration_summary(const std::vector<KaratParam>& params) {
    KaratConfigurationSummary summary;
    for (const auto& p : params) {
        auto name = karat307_param_name(p.kind, p.channel);
        if (!name) continue;
        if (summary.count++) summary.names += ", ";
        summary.names += *name;
    }
    return summary;
}

std::string_view karat307_pressure_unit_text(bool mpa) noexcept { return mpa ? "МПа" : "кгс/см²"; }

std::string_view karat307_energy_unit_text(std::uint8_t index) noexcept {
    static constexpr std::string_view texts[] = {"Гкал", "ГДж", "МДж", "МВт·ч", "кВт·ч"};
    return index < 5 ? texts[index] : texts[0];
}

// Walks the parameters and the data in step, the list index alone fixing where a value lies. For
// V1, None, G1 the value of G1 comes from bytes 8 to 11, although only two values are returned.
std::vector<records::RegisterValue> karat307_decode_values(std::span<const std::uint8_t> data,
                                                           const std::vector<KaratParam>& params,
                                                           std::uint8_t model_number, bool pressure_mpa,
                                                           std::uint8_t energy_unit) {
    std::vector<records::RegisterValue> values;
    // Number 2 is code 308, whose time counters have a finer step: a raw 720 gives 2 hours there
    // and 12 hours for other models. B below is divided by 60 whatever the model.
    const double time_divisor = model_number == 2 ? 360.0 : 60.0;
    for (std::size_t k = 0; k < params.size(); ++k) {
        const auto& p = params[k];
        if (p.kind == KaratParamKind::None) continue;
        // Testing the end of the slot also rejects a tail of one to three bytes. Offsets only
        // grow, so no later slot could fit either.
        if (4 * (k + 1) > data.size()) break;
        const std::uint32_t u = modbus::le_u32(data, 4 * k);
        records::RegisterValue v;
        v.name = *karat307_param_name(p.kind, p.channel);
        switch (p.kind) {
            case KaratParamKind::V: v.unit = "м³"; break;
            case KaratParamKind::G: v.unit = "т"; break;
            case KaratParamKind::T: v.unit = "°C"; break;
            case KaratParamKind::P: v.unit = karat307_pressure_unit_text(pressure_mpa); break;
            case KaratParamKind::Q: v.unit = karat307_energy_unit_text(energy_unit); break;
            case KaratParamKind::C1:
            case KaratParamKind::C2:
            case KaratParamKind::C3:
            case KaratParamKind::C4: v.unit = "кВт·ч"; break;
            default: break;
        }
        // Kinds up to C4 in enum order hold the bits of a single-precision float, which are
        // reinterpreted and not converted: 0x3F800000 reads as 1.0. The later kinds are unsigned
        // integers and also keep raw_value.
        if (p.kind <= KaratParamKind::C4) {
            v.value = static_cast<double>(std::bit_cast<float>(u));
        } else if (p.kind == KaratParamKind::B) {
            v.value = u / 60.0;
            v.unit = "ч";
            v.raw_value = u;
        } else if (p.kind == KaratParamKind::Err) {
            v.value = u;
            v.raw_value = u;
        } else {
            v.value = u / time_divisor;
            v.unit = "ч";
            v.raw_value = u;
        }
        values.push_back(std::move(v));
    }
    return values;
}

std::vector<std::string> karat307_context_lines(const KaratContext& context) {
    const auto summary = karat307_configuration_summary(context.params);
    return {
        fmt::format("Модель: {}", context.model.display_text()),
        fmt::format("Конфигурация: {} параметров [{}]", summary.count, summary.names),
        fmt::format("Единицы: давление={}, энергия={}", karat307_pressure_unit_text(context.pressure_mpa),
                    karat307_energy_unit_text(context.energy_unit)),
    };
}

// --- Reads ------------------------------------------------------------------------
// Every read below is answered with all the registers it asks or fails with Length.

namespace {

boost::asio::awaitable<modbus::Answer> read_holding(modbus::DeviceConnection& connection, std::uint16_t start,
                                                    std::uint16_t count) {
    return modbus::modbus_read_registers(connection, RegisterKind::Holding, start, count);
}

}  // namespace

boost::asio::awaitable<KaratRead<KaratModel>> karat307_read_model(modbus::DeviceConnection& connection) {
    auto answer = co_await read_holding(connection, model_register, 1);
    // Braced initialisers are evaluated left to right, so the bytes are decoded before the record
    // is moved out of the answer.
    co_return KaratRead<KaratModel>{KaratModel(modbus::le_u16(answer.data, 0)), std::move(answer.record)};
}

boost::asio::awaitable<KaratRead<std::vector<KaratParam>>> karat307_read_configuration(
    modbus::DeviceConnection& connection) {
    auto answer = co_await read_holding(connection, configuration_register, configuration_registers);
    co_return KaratRead<std::vector<KaratParam>>{karat307_parse_configuration(answer.data), std::move(answer.record)};
}

boost::asio::awaitable<KaratRead<bool>> karat307_read_pressure_unit(modbus::DeviceConnection& connection) {
    auto answer = co_await read_holding(connection, pressure_register, 1);
    // Only a first byte of 1 selects МПа; any other value means кгс/см².
    co_return KaratRead<bool>{answer.data[0] == 1, std::move(answer.record)};
}

boost::asio::awaitable<KaratRead<std::uint8_t>> karat307_read_energy_unit(modbus::DeviceConnection& connection) {
    auto answer = co_await read_holding(connection, energy_register, 1);
    // Values of 5 and more become 0, so the context gets an index that has a unit text.
    co_return KaratRead<std::uint8_t>{answer.data[0] < 5 ? answer.data[0] : std::uint8_t{0}, std::move(answer.record)};
}

// The model and configuration reads stand outside the try blocks because slots and time divisors
// depend on them. The units affect only the text beside P and Q values, not the numbers, so each
// may fall back on its own. Exceptions other than ModbusError still leave the function.
boost::asio::awaitable<KaratContext> karat307_read_context(modbus::DeviceConnection& connection) {
    KaratContext context;
    context.model = (co_await karat307_read_model(connection)).value;
    context.params = (co_await karat307_read_configuration(connection)).value;
    try {
        context.pressure_mpa = (co_await karat307_read_pressure_unit(connection)).value;
    } catch (const ModbusError& e) {
        log().warn("Ошибка чтения единиц давления, дефолт кгс/см²: {}", e.what());
        context.pressure_mpa = false;
    }
    try {
        context.energy_unit = (co_await karat307_read_energy_unit(connection)).value;
    } catch (const ModbusError& e) {
        log().warn("Ошибка чтения единиц энергии, дефолт Гкал: {}", e.what());
        context.energy_unit = 0;
    }
    co_return context;
}

namespace {

// The block read and its reading and lines, appended to `result`.
boost::asio::awaitable<void> read_current_block(modbus::DeviceConnection& connection, const records::Device& device,
                                                const KaratContext& context, DriverPollResult& result) {
    auto block = co_await read_holding(connection, current_register, current_registers);
    auto values = karat307_decode_values(block.data, context.params, context.model.number(), context.pressure_mpa,
                                         context.energy_unit);
    result.log_lines = karat307_context_lines(context);
    // The values must be formatted before the next statement moves them into the reading.
    result.log_lines.push_back(fmt::format("Значения: {}", join(format_register_values(values), ", ")));
    result.readings.push_back(records::Reading{device.id, driver_now(), records::PollDataType::Current,
                                               std::move(values), records::ReadingStatus::Ok});
}

}  // namespace

// With no try blocks, a failure at any step reaches the caller and no partial context is returned.
// The current and archive reads of the driver use it, so their values never carry a unit assumed
// after a failed read.
boost::asio::awaitable<KaratContext> karat307_read_context_strict(modbus::DeviceConnection& connection) {
    KaratContext context;
    auto model = co_await karat307_read_model(connection);
    context.model = model.value;
    auto configuration = co_await karat307_read_configuration(connection);
    context.params = std::move(configuration.value);
    auto pressure = co_await karat307_read_pressure_unit(connection);
    context.pressure_mpa = pressure.value;
    auto energy = co_await karat307_read_energy_unit(connection);
    context.energy_unit = energy.value;
    co_return context;
}

boost::asio::awaitable<DriverPollResult> karat307_read_current(modbus::DeviceConnection& connection,
                                                               const records::Device& device) {
    DriverPollResult result;
    const KaratContext context = co_await karat307_read_context_strict(connection);
    co_await read_current_block(connection, device, context, result);
    co_return result;
}

// The context is used after suspension points, so the caller keeps it alive until the result has
// been awaited. It must describe this meter's present configuration, or slots get wrong names.
boost::asio::awaitable<DriverPollResult> karat307_read_current_with_context(modbus::DeviceConnection& connection,
                                                                            const records::Device& device,
                                                                            const KaratContext& context) {
    DriverPollResult result;
    co_await read_current_block(connection, device, context, result);
    co_return result;
}

// --- Identification reads -------------------------------------------------------------

std::string karat307_clock_text(const KaratClock& c) {
    return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}:{:02}", c.day, c.month, c.year, c.hour, c.minute, c.second);
}

boost::asio::awaitable<KaratRead<KaratClock>> karat307_read_clock(modbus::DeviceConnection& connection) {
    auto answer = co_await read_holding(connection, 0x0062, 4);
    const auto& d = answer.data;
    // The initialiser follows the member order of KaratClock, year first. Bytes 0 to 3 are second,
    // minute, hour and day, byte 5 is the month, and bytes 6 and 7 are the year, low byte first:
    // E8 07 is 2024.
    KaratClock clock{modbus::le_u16(d, 6), d[0], d[1], d[2], d[3], d[5]};
    co_return KaratRead<KaratClock>{clock, std::move(answer.record)};
}

boost::asio::awaitable<KaratRead<KaratFactoryConstants>> karat307_read_factory_constants(
    modbus::DeviceConnection& connection) {
    auto answer = co_await read_holding(connection, 0x0101, 27);
    const auto& d = answer.data;
    KaratFactoryConstants constants;
    // Each field has its own length test, so a shorter answer leaves the later fields at their
    // defaults.
    if (d.size() >= 10) {
        // Trailing zero bytes go before white space is trimmed; in the other order, spaces
        // standing in front of the zero padding would survive.
        std::string text = text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(d.data()) + 1, 8));
        while (!text.empty() && text.back() == '\0') text.pop_back();
        constants.serial_number = std::string(text::trim_white_space(text));
    }
    if (d.size() >= 50) constants.channels_v = d[49];
    if (d.size() >= 51) constants.channels_r = d[50];
    if (d.size() >= 52) constants.channels_i = d[51];
    co_return KaratRead<KaratFactoryConstants>{std::move(constants), std::move(answer.record)};
}

boost::asio::awaitable<KaratRead<std::string>> karat307_read_firmware(modbus::DeviceConnection& connection) {
    auto answer = co_await read_holding(connection, 0x0600, 2);
    const auto& d = answer.data;
    // The bytes are hour, day, month and two-digit year: 10, 15, 3, 24 gives 15.03.2024 10:00. The
    // century and the minutes are fixed text and do not come from the meter.
    std::string text = fmt::format("{:02}.{:02}.20{:02} {:02}:00", d[1], d[2], d[3], d[0]);
    co_return KaratRead<std::string>{std::move(text), std::move(answer.record)};
}

boost::asio::awaitable<KaratRead<float>> karat307_read_battery(modbus::DeviceConnection& connection) {
    auto answer = co_await read_holding(connection, 0x3003, 2);
    const float volts = modbus::le_f32(answer.data, 0);
    co_return KaratRead<float>{volts, std::move(answer.record)};
}

boost::asio::awaitable<KaratRead<std::uint8_t>> karat307_read_status(modbus::DeviceConnection& connection) {
    auto answer = co_await read_holding(connection, 0x3005, 1);
    co_return KaratRead<std::uint8_t>{answer.data[0], std::move(answer.record)};
}

// --- The driver ---------------------------------------------------------------------

Karat307Driver::Karat307Driver()
    : FunctionDriver({.capabilities = {DriverCapability::CurrentValues, DriverCapability::HourlyArchive,
                                       DriverCapability::DailyArchive, DriverCapability::MonthlyArchive,
                                       DriverCapability::IntegralArchive, DriverCapability::EmergencyArchive,
                                       DriverCapability::EventsJournal, DriverCapability::ProtectedJournal,
                                       DriverCapability::DeviceInfo, DriverCapability::BatteryVoltage,
                                       DriverCapability::ErrorStatus},
                      .read_current = karat307_read_current,
                      .read_archive = karat307_read_archive}) {}

}  // namespace zav::driver
