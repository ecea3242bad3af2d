/*
 * Polls a Magika meter over Modbus holding registers and turns its settings, temperatures, volume
 * totals and flow channels into one reading with log lines. The poll starts with the identity,
 * whose system count sizes the configuration read; the configurations in turn decide how many flow
 * channels are visited. An error in those reads or in the temperatures ends the poll, while a
 * failing total or channel is logged and skipped. Flow channels share one block of registers, so a
 * channel must be selected by a write before it is read.
 */
#include "tcp_poller/driver/magika/magika.hpp"

#include "log/log.hpp"
#include "tcp_poller/driver/magika/magika_internal.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/modbus/data_decoder.hpp"
#include "tcp_poller/modbus/error.hpp"
#include "tcp_poller/modbus/registers.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace zav::driver {

using modbus::ModbusError;
using modbus::RegisterKind;
using records::RegisterValue;

namespace magika {

spdlog::logger& log() {
    static auto& target = zav::log::target("zav_server::tcp_poller::driver::magika");
    return target;
}

std::string version_text(GatewayVersion v) { return hex_byte(v.major) + "." + hex_byte(v.minor); }

// Version 0.0 and major 0x4A with whatever minor are the old generation; 0.1 already counts as
// new, since the minor matters only when the major is zero.
std::string_view generation_text(GatewayVersion v) noexcept {
    return (v.major == 0 && v.minor == 0) || v.major == 0x4A ? "старое поколение" : "2013+";
}

// Major and minor are checked separately, not as one running number: 0x12.0x15 is inside, but
// 0x12.0x00 and 0x12.0x16 are not, although majors on both sides of 0x12 are.
bool needs_workaround(GatewayVersion v) noexcept {
    return v.major >= 0x11 && v.major <= 0x14 && v.minor >= 0x01 && v.minor <= 0x15;
}

// Splits the configuration word by bits: 0-1 flow channels, 2-3 temperature channels, 4 closed, 5
// open, 6 make-up, 12-14 type. For example 0x1056 is type 1 with two flow channels, one
// temperature channel, closed and with make-up. The remaining bits survive only in `raw`.
SystemConfig decode_system(std::uint16_t w) noexcept {
    SystemConfig s;
    s.raw = w;
    s.system_type = static_cast<std::uint8_t>(w >> 12 & 7);
    s.flow_channels = static_cast<std::uint8_t>(w & 3);
    s.temp_channels = static_cast<std::uint8_t>(w >> 2 & 3);
    s.closed = (w >> 4 & 1) != 0;
    s.open = (w >> 5 & 1) != 0;
    s.makeup = (w >> 6 & 1) != 0;
    return s;
}

std::string system_text(const SystemConfig& s) {
    static constexpr std::array<std::string_view, 8> types = {
        "Энергия",
        "Отопление",
        "ГВС",
        "Вентиляция",
        "Измерение объёма",
        "Измерение температуры",
        "Измерение объёма/массы",
        "Измерение источника",
    };
    // The mask keeps the index within the eight names even for a SystemConfig that was not made by
    // decode_system.
    return fmt::format("{} (расход:{}, темп:{}, {}{}{} raw={})", types[s.system_type & 7], s.flow_channels,
                       s.temp_channels, s.closed ? "замкн " : "", s.open ? "откр " : "", s.makeup ? "+подп " : "",
                       hex_word(s.raw));
}

std::string flow_type_text(std::uint16_t v) {
    switch (v) {
        case 0: return "не определён";
        case 1: return "электромагн. без реверса";
        case 2: return "импульсный";
        case 5: return "электромагн. с реверсом";
        default: return fmt::format("тип {}", v);
    }
}

// Keeps the low byte only, whereas flow_type_text looks at the whole word: 0x0102 is stored as 2
// but described as тип 258.
double flow_type_value(std::uint16_t v) noexcept { return v & 0xFF; }

// The first byte is the length of the text behind it. An empty answer, or one with nothing but
// padding, gives the fallback name, so the result is never empty.
std::string model_text(std::span<const std::uint8_t> answer) {
    static constexpr std::string_view fallback = "Магика";
    if (answer.empty()) return std::string(fallback);
    // The length comes from the device and may exceed what was received: 20 in a 16-byte answer is
    // cut to the 15 bytes that follow it.
    const std::size_t n = std::min<std::size_t>(answer[0], answer.size() - 1);
    std::string text = text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(answer.data()) + 1, n));
    while (!text.empty() && text.back() == '\0') text.pop_back();
    // Blanks are trimmed after the zero bytes, because blanks standing before the zero padding are
    // at the end only once that is gone.
    const auto trimmed = text::trim_white_space(text);
    return trimmed.empty() ? std::string(fallback) : std::string(trimmed);
}

namespace {

// The register read refuses an answer shorter than asked, which is why the helpers below index the
// data without checking its size.
boost::asio::awaitable<modbus::Answer> read(modbus::DeviceConnection& connection, std::uint16_t start,
                                            std::uint16_t count) {
    auto task = modbus::modbus_read_registers(connection, RegisterKind::Holding, start, count);
    co_return co_await std::move(task);
}

boost::asio::awaitable<GatewayVersion> read_version(modbus::DeviceConnection& connection) {
    auto task = read(connection, 0x0033, 1);
    auto answer = co_await std::move(task);
    co_return GatewayVersion{answer.data[0], answer.data[1]};
}

// Capped at 5, so a senseless count from the device cannot enlarge the configuration read or the
// share of volume totals that depends on it.
boost::asio::awaitable<std::uint16_t> read_system_count(modbus::DeviceConnection& connection) {
    auto task = read(connection, 0x0034, 1);
    auto answer = co_await std::move(task);
    co_return std::min<std::uint16_t>(modbus::be_u16(answer.data, 0), 5);
}

boost::asio::awaitable<std::string> read_model(modbus::DeviceConnection& connection) {
    auto task = read(connection, 0x0322, 8);
    auto answer = co_await std::move(task);
    co_return model_text(answer.data);
}

// Each byte holds two decimal digits: 0x15 0x10 becomes 15.10.
boost::asio::awaitable<std::string> read_bcd_pair(modbus::DeviceConnection& connection, std::uint16_t address) {
    auto task = read(connection, address, 1);
    auto answer = co_await std::move(task);
    co_return fmt::format("{:02}.{:02}", modbus::bcd_byte(answer.data[0]), modbus::bcd_byte(answer.data[1]));
}

boost::asio::awaitable<float> read_float(modbus::DeviceConnection& connection, std::uint16_t address) {
    auto task = read(connection, address, 2);
    auto answer = co_await std::move(task);
    co_return modbus::be_f32(answer.data, 0);
}

}  // namespace

// Nothing is caught here: if one of the three reads fails, the caller gets the error and no
// partial identity.
boost::asio::awaitable<Identity> read_identity(modbus::DeviceConnection& connection) {
    Identity identity;
    auto version_task = read_version(connection);
    identity.version = co_await std::move(version_task);
    auto count_task = read_system_count(connection);
    identity.systems = co_await std::move(count_task);
    auto model_task = read_model(connection);
    identity.model = co_await std::move(model_task);
    co_return identity;
}

// Reads a range longer than one request may cover, in consecutive chunks; a count of zero returns
// no bytes and sends nothing. The caller must keep start + count within the 65536 register
// addresses, as each chunk's address is cut to 16 bits.
boost::asio::awaitable<modbus::Bytes> read_window(modbus::DeviceConnection& connection, std::uint16_t start,
                                                  std::uint16_t count) {
    modbus::Bytes data;
    data.reserve(std::size_t{count} * 2);
    // The counter is wider than `count` so that it can pass through the largest counts without
    // wrapping round.
    for (std::uint32_t done = 0; done < count;) {
        const auto chunk = static_cast<std::uint16_t>(std::min<std::uint32_t>(count - done, max_read_registers));
        auto task = read(connection, static_cast<std::uint16_t>(start + done), chunk);
        auto answer = co_await std::move(task);
        // A chunk shorter than asked is refused by the read: each one sits at its place.
        data.insert(data.end(), answer.data.begin(), answer.data.end());
        done += chunk;
    }
    co_return data;
}

}  // namespace magika

using namespace magika;

boost::asio::awaitable<DriverPollResult> magika_read_current(modbus::DeviceConnection& connection,
                                                             const records::Device& device) {
    DriverPollResult result;
    auto& lines = result.log_lines;
    std::vector<RegisterValue> values;

    auto identity_task = read_identity(connection);
    const auto identity = co_await std::move(identity_task);
    const auto n = identity.systems;
    lines.push_back("Модель: " + identity.model);
    lines.push_back(
        fmt::format("Версия шлюза: {} ({})", version_text(identity.version), generation_text(identity.version)));
    lines.push_back(fmt::format("Учётных систем: {}", n));

    // A read of no registers is refused by a standard slave: with no systems there is
    // nothing to ask.
    std::vector<SystemConfig> systems;
    if (n > 0) {
        auto task = read(connection, 0x000B, n);
        auto answer = co_await std::move(task);
        // The second condition makes sure both bytes of a word are present before it is decoded.
        for (std::size_t i = 0; i < n && 2 * i + 1 < answer.data.size(); ++i) {
            systems.push_back(decode_system(modbus::be_u16(answer.data, 2 * i)));
            lines.push_back(fmt::format("  Система {}: {}", i + 1, system_text(systems.back())));
        }
    }

    // Each task is awaited in a statement of its own (see README on g++ 12).
    auto thv_task = read_float(connection, 0x0013);
    const double thv = co_await std::move(thv_task);
    auto dt_task = read_float(connection, 0x0015);
    const double dt_min = co_await std::move(dt_task);
    values.push_back(number_value("cur_thv", thv, "°C"));
    values.push_back(number_value("dt_min", dt_min, "°C"));
    auto winter_from_task = read_bcd_pair(connection, 0x001C);
    const auto winter_from = co_await std::move(winter_from_task);
    auto winter_task = read_float(connection, 0x001D);
    const double winter = co_await std::move(winter_task);
    auto summer_from_task = read_bcd_pair(connection, 0x001F);
    const auto summer_from = co_await std::move(summer_from_task);
    auto summer_task = read_float(connection, 0x0020);
    const double summer = co_await std::move(summer_task);
    values.push_back(number_value("winter_thv", winter, "°C"));
    values.push_back(number_value("summer_thv", summer, "°C"));
    lines.push_back(fmt::format("ХВ: зима={}°C (с {}), лето={}°C (с {})", fixed_number(winter, 2), winter_from,
                                fixed_number(summer, 2), summer_from));

    // Volume totals: a total past the systems' share is kept only when it is not zero.
    for (std::uint16_t k = 1; k <= 10; ++k) {
        // Each total is a float in two registers, so SV1 is at 0x01BB and SV10 at 0x01CD.
        const auto address = static_cast<std::uint16_t>(0x01BB + 2 * (k - 1));
        try {
            auto task = read_float(connection, address);
            const double v = co_await std::move(task);
            // With two systems SV1 to SV6 are stored even at zero, and SV7 to SV10 only when they
            // exceed about 1.2e-7 in size.
            if (std::fabs(v) > 0x1p-23 || k <= 3 * n) values.push_back(number_value(fmt::format("SV{}", k), v, "м³"));
        } catch (const ModbusError& e) {
            // A total that cannot be read is left out, and the loop goes on to the next one.
            log().debug("Магика: SV{} (reg {}): {}", k, address, e.what());
        }
    }

    std::size_t total = 0;
    for (const auto& s : systems) total += s.flow_channels;
    // Five systems with up to three channels each could add up to 15; no more than 10 channels are
    // visited.
    total = std::min<std::size_t>(total, 10);
    for (std::uint16_t k = 1; k <= total; ++k) {
        // A channel is taken whole or not at all.
        try {
            // Selects the channel whose data the fixed registers from 0x025A on then show. The
            // write must succeed first: if it fails, the exception skips the reads, so the data of
            // the channel selected before are not stored under this number. The poll thus changes
            // a register in the device.
            auto select_task = modbus::modbus_write_register(connection, 0x0259, k);
            co_await std::move(select_task);
            auto type_task = read(connection, 0x025A, 1);
            auto type = co_await std::move(type_task);
            const std::uint16_t type_word = modbus::be_u16(type.data, 0);
            auto serial_task = read(connection, 0x025B, 6);
            auto serial = co_await std::move(serial_task);
            // Six registers give at most 12 bytes of text, padded with zeros or blanks that are
            // removed before it is shown.
            std::string serial_text =
                text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(serial.data.data()),
                                                  std::min<std::size_t>(serial.data.size(), 12)));
            while (!serial_text.empty() && serial_text.back() == '\0') serial_text.pop_back();
            serial_text = std::string(text::trim_white_space(serial_text));
            auto diameter_task = read(connection, 0x0261, 1);
            auto diameter = co_await std::move(diameter_task);
            const std::uint16_t d = modbus::be_u16(diameter.data, 0);
            auto max_task = read_float(connection, 0x0262);
            const double flow_max = co_await std::move(max_task);
            auto min_task = read_float(connection, 0x0264);
            const double flow_min = co_await std::move(min_task);

            // Nothing is appended until the last read of the channel has succeeded; that is what
            // keeps a half-read channel out of the lines and values.
            lines.push_back(
                fmt::format("  Канал {}: {} (D={}, сер.={})", k, flow_type_text(type_word), d, serial_text));
            values.push_back(number_value(fmt::format("flow_type_{}", k), flow_type_value(type_word), ""));
            values.push_back(number_value(fmt::format("flow_diameter_{}", k), d, "мм"));
            values.push_back(number_value(fmt::format("flow_max_{}", k), flow_max, "м³/ч"));
            values.push_back(number_value(fmt::format("flow_min_{}", k), flow_min, "м³/ч"));
        } catch (const ModbusError& e) {
            log().debug("Магика: канал расхода {}: {}", k, e.what());
        }
    }

    // Must come before the values are moved into the reading below, which leaves nothing here to
    // format.
    lines.push_back("Значения: " + join(format_register_values(values), ", "));
    records::Reading reading;
    reading.device_id = device.id;
    // The time is the driver's own; no clock of the meter is read in this poll.
    reading.timestamp = driver_now();
    reading.data_type = records::PollDataType::Current;
    reading.values = std::move(values);
    result.readings.push_back(std::move(reading));
    co_return result;
}

// Holds no reading logic: the base class gets the list of capabilities and the two coroutines that
// do the work.
MagikaDriver::MagikaDriver()
    : FunctionDriver({.capabilities = {DriverCapability::CurrentValues, DriverCapability::HourlyArchive,
                                       DriverCapability::DailyArchive, DriverCapability::DeviceInfo,
                                       DriverCapability::ErrorStatus},
                      .read_current = magika_read_current,
                      .walk_archive = magika_walk_archive}) {}

}  // namespace zav::driver
