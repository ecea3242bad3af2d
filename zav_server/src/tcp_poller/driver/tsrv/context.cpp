/*
 * Collects a TSRV meter's settings over one Modbus connection and carries texts and readings out
 * of the driver. The reads run strictly one after another, and each Modbus error becomes a default
 * or an absent field, so a meter that refuses one register block still yields a context. Progress
 * texts are sent along the way, using the same text helpers that later build the full list of
 * settings lines. Log lines and readings take a separate path, where the sink's hand-over pointer
 * decides between passing them on at once and keeping them in lists.
 */
#include "tcp_poller/driver/tsrv/context.hpp"

#include "log/log.hpp"
#include "tcp_poller/driver/tsrv/vzlet.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/modbus/registers.hpp"

#include <fmt/format.h>

namespace zav::driver::tsrv042 {

namespace {

namespace asio = boost::asio;
using modbus::RegisterKind;

spdlog::logger& log() {
    // The logger is looked up on the first call only; later calls reuse the reference.
    static auto& logger = zav::log::target("zav_server::tcp_poller::driver::vzlet_tsrv042::context");
    return logger;
}

// One register read of the context: its data, or the text of its error.
struct Outcome {
    // Whether data is set tells success from failure. The error text must not be used for that,
    // since it could be empty.
    std::optional<vzlet::Bytes> data;
    std::string error;
};

// Turns a Modbus error into a value so that the caller can go on with its next read. Other
// exceptions still pass through. The connection is held by reference and must outlive the
// coroutine.
asio::awaitable<Outcome> read_block(modbus::DeviceConnection& c, RegisterKind kind, std::uint16_t start,
                                    std::uint16_t count) {
    Outcome o;
    try {
        auto answer = co_await modbus::modbus_read_registers(c, kind, start, count);
        o.data = std::move(answer.data);
    } catch (const modbus::ModbusError& e) {
        o.error = e.what();
    }
    co_return o;
}

std::string_view on_off(bool on) { return on ? "включён" : "выключен"; }
std::string_view season(bool summer) { return summer ? "Лето" : "Зима"; }

// Two decimals are always shown, so 3.6 V reads "3.60".
std::string battery_text(float volts) { return fmt::format("Напряжение батареи: {} В", fixed_number(volts, 2)); }

}  // namespace

// Codes other than 1 and 2 share the text of 0, so an unknown code cannot be told from the default
// in the output. The same holds for flow and pressure.
std::string_view heat_unit_text(std::uint8_t code) noexcept { return code == 1 ? "ГДж" : code == 2 ? "МВт·ч" : "Гкал"; }
std::string_view flow_unit_text(std::uint8_t code) noexcept { return code == 1 ? "л/мин" : code == 2 ? "л/ч" : "м³/ч"; }
std::string_view pressure_unit_text(std::uint8_t code) noexcept {
    return code == 1 ? "кгс/см²" : code == 2 ? "бар" : "МПа";
}

std::string units_text(const TsrvDeviceContext& c) {
    return fmt::format("Единицы измерения: тепло={}, объём={}, масса={}, расход={}, давление={}",
                       heat_unit_text(c.heat_unit), volume_unit_text(c.volume_in_litres), mass_unit_text(c.mass_in_kg),
                       flow_unit_text(c.flow_unit), pressure_unit_text(c.pressure_unit));
}

// Absent optional fields leave out their line instead of showing a placeholder. Version, serial
// number and units are always there, so the list has three to nine lines.
std::vector<std::string> settings_texts(const TsrvDeviceContext& c) {
    std::vector<std::string> lines;
    lines.reserve(9);
    lines.push_back(fmt::format("Версия ПО: {}", c.identity));
    lines.push_back(fmt::format("Серийный номер: {}", c.serial));
    if (c.device_time) lines.push_back("Время прибора: " + naive_format(*c.device_time, "%d.%m.%Y %H:%M:%S"));
    // fmt prints a std::uint8_t as a number and not as a character, so day 25 reads "25".
    if (c.contract_day) lines.push_back(fmt::format("Контрактный день: {}", *c.contract_day));
    if (c.contract_hour) lines.push_back(fmt::format("Контрактный час: {}", *c.contract_hour));
    if (c.summer) lines.push_back(fmt::format("Режим работы: {}", season(*c.summer)));
    if (c.battery_voltage) lines.push_back(battery_text(*c.battery_voltage));
    if (c.autoreverse) lines.push_back(fmt::format("Автореверс: {}", on_off(*c.autoreverse)));
    lines.push_back(units_text(c));
    return lines;
}

// Each send is built in a statement of its own: g++ 12 may destroy a temporary of a
// co_await operand twice.
asio::awaitable<void> send_progress(std::string text, ProgressSender* progress) {
    // The coroutine owns its text, so a caller's temporary may be gone by the time the send
    // resumes.
    if (!progress) co_return;
    auto task = progress->send(std::move(text));
    co_await std::move(task);
}

asio::awaitable<void> push_log_line(std::string text, Sink& sink) {
    if (!sink.out) {
        sink.log_lines.push_back(std::move(text));
        co_return;
    }
    auto task = sink.out->text(std::move(text));
    co_await std::move(task);
}

asio::awaitable<void> push_reading(records::Reading reading, Sink& sink) {
    // Counted before the two paths part, because with a hand-over the readings list stays empty
    // and its size says nothing.
    ++sink.readings_given;
    if (!sink.out) {
        sink.readings.push_back(std::move(reading));
        co_return;
    }
    auto task = sink.out->reading(std::move(reading));
    co_await std::move(task);
}

// Progress sender, connection and device are held by address, so all three must stay alive until
// the context is returned.
asio::awaitable<TsrvDeviceContext> read_context(ProgressSender* progress, modbus::DeviceConnection& c,
                                                const records::Device& device) {
    TsrvDeviceContext ctx;
    // Each progress text is made before the await (see send_progress).
    auto say = [progress](std::string text) { return send_progress(std::move(text), progress); };

    // 1. Identity (Report Slave ID); an empty text or a failure gives the device's name.
    std::optional<std::string> identity_error;
    try {
        ctx.identity = co_await vzlet::read_identity(c);
    } catch (const modbus::ModbusError& e) {
        identity_error = e.what();
    }
    if (identity_error) {
        log().warn("ТСРВ: 0x11 (Report Slave ID) недоступен, fallback на device.name: {}", *identity_error);
    }
    // This also covers a read that succeeded with an empty text, which writes no warning.
    if (ctx.identity.empty()) ctx.identity = device.name;
    {
        auto task = say(fmt::format("Версия ПО: {}", ctx.identity));
        co_await std::move(task);
    }

    // 2. Serial number.
    auto serial = co_await read_block(c, RegisterKind::Input, 0x8002, 2);
    // The stored serial number stands in only when the read fails. An answer shorter than four
    // bytes gives "?" even if the device has one stored.
    if (serial.data) {
        ctx.serial = serial.data->size() >= 4 ? std::to_string(vzlet::be_u32(*serial.data, 0)) : "?";
    } else {
        log().warn("ТСРВ: чтение серийника не удалось: {}", serial.error);
        ctx.serial = device.serial_number.value_or("?");
    }
    {
        auto task = say(fmt::format("Серийный номер: {}", ctx.serial));
        co_await std::move(task);
    }

    // 3. Units (a read answers all its registers or fails: a short answer takes the defaults).
    auto units = co_await read_block(c, RegisterKind::Holding, 0x005E, 7);
    if (units.data) {
        const auto& d = *units.data;
        // Words 1 and 4 of the seven are read but not used.
        ctx.heat_unit = vzlet::unit_code(vzlet::word_or_zero(d, 0));
        ctx.flow_unit = vzlet::unit_code(vzlet::word_or_zero(d, 2));
        ctx.volume_in_litres = vzlet::switch_on(vzlet::word_or_zero(d, 3));
        ctx.mass_in_kg = vzlet::switch_on(vzlet::word_or_zero(d, 5));
        ctx.pressure_unit = vzlet::unit_code(vzlet::word_or_zero(d, 6));
    } else {
        // The context keeps its initial zeros, so the units line that follows names Гкал, м³, т,
        // м³/ч and МПа.
        log().warn("ТСРВ: ошибка чтения единиц, дефолт: {}", units.error);
    }
    {
        auto task = say(units_text(ctx));
        co_await std::move(task);
    }

    // 4. Contract settings: the low bytes of 0x007C..0x007E.
    auto contract = co_await read_block(c, RegisterKind::Holding, 0x007C, 3);
    if (contract.data) {
        const auto& d = *contract.data;
        // Each field checks the length for itself, so a short answer still gives the fields it
        // reaches. The bytes 00 01 00 0A 00 19 mean autoreverse on, hour 10 and day 25.
        if (d.size() >= 2) ctx.autoreverse = d[1] != 0;
        if (d.size() >= 4) ctx.contract_hour = d[3];
        if (d.size() >= 6) ctx.contract_day = d[5];
    } else {
        log().warn("ТСРВ: 0x007C..0x007E недоступны: {}", contract.error);
    }
    // Only settings that were obtained are announced, unlike identity, serial number and units,
    // which always send a text.
    if (ctx.contract_day) {
        auto task = say(fmt::format("Контрактный день: {}", *ctx.contract_day));
        co_await std::move(task);
    }
    if (ctx.contract_hour) {
        auto task = say(fmt::format("Контрактный час: {}", *ctx.contract_hour));
        co_await std::move(task);
    }
    if (ctx.autoreverse) {
        auto task = say(fmt::format("Автореверс: {}", on_off(*ctx.autoreverse)));
        co_await std::move(task);
    }

    // 5. Season.
    auto summer = co_await read_block(c, RegisterKind::Input, 0x0000, 1);
    if (summer.data) {
        // Only the low byte decides, and any value but zero means summer.
        if (summer.data->size() >= 2) ctx.summer = (*summer.data)[1] != 0;
    } else {
        log().warn("ТСРВ: input 0x0000 (сезон) недоступен: {}", summer.error);
    }
    if (ctx.summer) {
        auto task = say(fmt::format("Режим работы: {}", season(*ctx.summer)));
        co_await std::move(task);
    }

    // 6. Battery: the register value is hundredths of a volt, scaled in single precision.
    auto battery = co_await read_block(c, RegisterKind::Input, 0xC150, 2);
    if (battery.data) {
        // A register value of 362 becomes 3.62 V.
        if (battery.data->size() >= 4) ctx.battery_voltage = vzlet::be_f32(*battery.data, 0) * 0.01f;
    } else {
        // A failed battery read is logged at debug level, where the other reads warn.
        log().debug("ТСРВ: input 0xC150 (батарея) недоступен: {}", battery.error);
    }
    if (ctx.battery_voltage) {
        auto task = say(battery_text(*ctx.battery_voltage));
        co_await std::move(task);
    }

    // 7. Clock.
    auto clock = co_await read_block(c, RegisterKind::Input, 0x8000, 2);
    if (clock.data) {
        // The clock sends no progress text of its own; it shows up only in the settings lines.
        if (clock.data->size() >= 4) ctx.device_time = vzlet::naive_from_unix(vzlet::be_u32(*clock.data, 0));
    } else {
        log().warn("ТСРВ: input 0x8000 (время) недоступно: {}", clock.error);
    }
    co_return ctx;
}

}  // namespace zav::driver::tsrv042
