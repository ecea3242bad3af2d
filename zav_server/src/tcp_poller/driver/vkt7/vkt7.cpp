/*
 * Builds the frames of the VKT-7 service-register dialogue, checks the answers and turns blocks of
 * 5-byte elements into named readings. Control starts in vkt7_read_current: it opens the dialogue,
 * tries the service information, then twice writes a value type and reads the data register.
 * Answer bytes go through vkt7_decode_value, and vkt7_block_values pairs each element with a
 * parameter table by position. The data register is the same for both blocks, so what it returns
 * depends on the last type written, and each select must be acknowledged before its read. Failures
 * travel as ModbusError exceptions; only those of the service information are caught here.
 */
#include "tcp_poller/driver/vkt7/vkt7.hpp"

#include "log/log.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/modbus/crc.hpp"
#include "tcp_poller/modbus/data_decoder.hpp"
#include "tcp_poller/modbus/error.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

#include <fmt/format.h>

#include <cmath>

namespace zav::driver {

using modbus::Bytes;
using modbus::ModbusError;

namespace {

// The logger is looked up on the first call and the reference kept; initialisation of a
// function-local static is thread-safe.
spdlog::logger& log() {
    static auto& logger = zav::log::target("zav_server::tcp_poller::driver::vkt7");
    return logger;
}

}  // namespace

// Order is the contract: entry i names element i of the instantaneous block, so an inserted or
// moved row shifts the name and unit of those after it. The array size also sets how many bytes
// are expected, and vkt7_read_current takes the two ns_flag entries by their positions, 20 and 21.
const std::array<Vkt7Param, 24> vkt7_current_params{{
    {"temp_supply_ta1", "°C"}, {"temp_return_ta1", "°C"}, {"temp_cold_ta1", "°C"},   {"flow_rate_ta1", "м³/ч"},
    {"pressure_2_ta1", "МПа"}, {"temp_diff_ta1", "°C"},   {"temp_cold", "°C"},       {"temp_ambient", "°C"},
    {"flow_1_ta1", "м³/ч"},    {"flow_2_ta1", "м³/ч"},    {"flow_3_ta1", "м³/ч"},    {"volume_1_ta2", "м³"},
    {"impulse_2_ta2", "имп"},  {"impulse_3_ta2", "имп"},  {"pressure_1_ta2", "МПа"}, {"pressure_2_ta2", "МПа"},
    {"temp_diff_ta2", "°C"},   {"flow_1_ta2", "м³/ч"},    {"flow_2_ta2", "м³/ч"},    {"flow_3_ta2", "м³/ч"},
    {"ns_flag_tb1", ""},       {"ns_flag_tb2", ""},       {"discrete_1", ""},        {"pressure_3", "МПа"},
}};

// Positional like the table above. volume_1_ta2 and discrete_1 occur in both, which is why
// vkt7_read_current passes the totals through dedup_parameter_names before merging them.
const std::array<Vkt7Param, 23> vkt7_total_params{{
    {"volume_1_ta1", "м³"},      {"volume_2_ta1", "м³"},      {"volume_3_ta1", "м³"},      {"mass_1_ta1", "т"},
    {"mass_2_ta1", "т"},         {"mass_3_ta1", "т"},         {"mass_diff_ta1", "т"},      {"heat_supply_ta1", "Гкал"},
    {"heat_return_ta1", "Гкал"}, {"time_hot_flow_ta1", "ч"},  {"time_cold_loop_ta1", "ч"}, {"volume_1_ta2", "м³"},
    {"volume_2_ta2", "м³"},      {"volume_3_ta2", "м³"},      {"mass_1_ta2", "т"},         {"mass_2_ta2", "т"},
    {"mass_3_ta2", "т"},         {"mass_diff_ta2", "т"},      {"heat_supply_ta2", "Гкал"}, {"heat_return_ta2", "Гкал"},
    {"time_hot_flow_ta2", "ч"},  {"time_cold_loop_ta2", "ч"}, {"discrete_1", ""},
}};

// Positional too, but with an order of its own: the ns_flag entries stand at 36 and 37 here, so
// indexes must not be carried over from the instantaneous table. Its 42 elements take 210 data
// bytes, or 215 with the framing.
const std::array<Vkt7Param, 42> vkt7_archive_params{{
    {"temp_supply_ta1", "°C"},   {"temp_return_ta1", "°C"},   {"temp_cold_ta1", "°C"},     {"volume_1_ta1", "м³"},
    {"volume_2_ta1", "м³"},      {"volume_3_ta1", "м³"},      {"mass_1_ta1", "т"},         {"mass_2_ta1", "т"},
    {"mass_3_ta1", "т"},         {"pressure_1_ta1", "МПа"},   {"pressure_2_ta1", "МПа"},   {"mass_diff_ta1", "т"},
    {"heat_supply_ta1", "Гкал"}, {"heat_return_ta1", "Гкал"}, {"temp_diff_ta1", "°C"},     {"temp_cold", "°C"},
    {"temp_ambient", "°C"},      {"time_hot_flow_ta1", "ч"},  {"time_cold_loop_ta1", "ч"}, {"impulse_1_ta2", "имп"},
    {"impulse_2_ta2", "имп"},    {"impulse_3_ta2", "имп"},    {"volume_1_ta2", "м³"},      {"volume_2_ta2", "м³"},
    {"volume_3_ta2", "м³"},      {"mass_1_ta2", "т"},         {"mass_2_ta2", "т"},         {"mass_3_ta2", "т"},
    {"pressure_1_ta2", "МПа"},   {"pressure_2_ta2", "МПа"},   {"mass_diff_ta2", "т"},      {"heat_supply_ta2", "Гкал"},
    {"heat_return_ta2", "Гкал"}, {"temp_diff_ta2", "°C"},     {"time_hot_flow_ta2", "ч"},  {"time_cold_loop_ta2", "ч"},
    {"ns_flag_tb1", ""},         {"ns_flag_tb2", ""},         {"ns_duration_ta1", "ч"},    {"ns_duration_ta2", "ч"},
    {"discrete_1", ""},          {"pressure_3", "МПа"},
}};

std::string_view vkt7_value_type_name(std::uint8_t type) noexcept {
    switch (type) {
        case 0: return "часовой";
        case 1: return "суточный";
        case 2: return "месячный";
        case 4: return "мгновенные";
        case 5: return "итоговые текущие";
        default: return "неизвестный";
    }
}

std::string vkt7_value_type_description(std::uint8_t type) {
    return fmt::format("ВКТ-7: тип={} ({})", vkt7_value_type_name(type), hex_byte(type));
}

// Serves the message text only. A refused write with code 3 is still raised as IoKind::other,
// unlike exception code 3 of a read, which vkt7_read_data turns into IoKind::not_found.
std::string_view vkt7_write_error_text(std::uint8_t code) noexcept {
    switch (code) {
        case 2: return "несуществующий элемент";
        case 3: return "нет данных за эту дату";
        case 5: return "размер массива больше максимума";
        default: return "неизвестная ошибка";
    }
}

// The register count stays 0, so the request does not say how much data should come back; the
// caller has to give that length to vkt7_read_data. Reading 0x3FFE from slave 1 sends 01 03 3F FE
// 00 00 and the CRC.
Bytes vkt7_read_frame(std::uint8_t slave, std::uint16_t reg) {
    Bytes frame{slave, 0x03, static_cast<std::uint8_t>(reg >> 8), static_cast<std::uint8_t>(reg & 0xFF), 0x00, 0x00};
    modbus::append_crc(frame);
    return frame;
}

// The payload length travels in one byte, so data may hold at most 255 bytes. Selecting type 4 on
// slave 1 gives 01 10 3F FD 00 00 01 04 and the CRC; opening the dialogue has no payload and a
// length of 0.
Bytes vkt7_write_frame(std::uint8_t slave, std::uint16_t reg, std::span<const std::uint8_t> data) {
    Bytes frame;
    // Seven bytes stand before the payload and two CRC bytes after it.
    frame.reserve(9 + data.size());
    for (const std::uint8_t b :
         {slave, std::uint8_t{0x10}, static_cast<std::uint8_t>(reg >> 8), static_cast<std::uint8_t>(reg & 0xFF),
          std::uint8_t{0}, std::uint8_t{0}, static_cast<std::uint8_t>(data.size())}) {
        frame.push_back(b);
    }
    for (const std::uint8_t b : data) frame.push_back(b);
    // The CRC covers what is already in the frame, so it has to be appended last.
    modbus::append_crc(frame);
    return frame;
}

// Checks run from the outside in: minimum size, exception flag, function code, then the byte count
// against both the received frame and the requested length. Only after that are the data bytes cut
// out, so callers get neither header nor CRC.
boost::asio::awaitable<modbus::Answer> vkt7_read_data(modbus::DeviceConnection& connection, std::uint8_t slave,
                                                      std::uint16_t reg, std::size_t expected_len,
                                                      std::string description) {
    // Kept as a local of the coroutine, so the bytes stay alive while the exchange is suspended.
    const Bytes frame = vkt7_read_frame(slave, reg);
    auto exchange = modbus::modbus_transact_vkt7(connection, frame, expected_len, std::move(description));
    auto answer = co_await std::move(exchange);
    const Bytes& a = answer.data;
    const std::size_t n = a.size();
    // Five bytes are the smallest complete answer: address, function, one byte of count or
    // exception code, and the CRC. This also makes a[1] and a[2] below valid to read.
    if (n < 5) throw ModbusError::short_response();
    // The high bit of the function byte marks an exception, so 0x83 is a refused function 3. Code
    // 3 gets its own error kind, which lets a caller tell a date without data from a failed
    // exchange.
    if (a[1] & 0x80) {
        if (a[2] == 3) throw ModbusError::io(modbus::IoKind::not_found, "ВКТ-7: нет данных за указанную дату");
        throw ModbusError::exception(a[1] & 0x7F, a[2]);
    }
    if (a[1] != 3) throw ModbusError::short_response();
    // The count comes from the device and must fit the received frame before it is used to slice.
    // A count of 120 needs 125 bytes; bytes beyond that are ignored.
    const std::size_t count = a[2];
    if (count + 5 > n) throw ModbusError::length(count + 5, n);
    // An answer shorter than what was asked is refused: its missing elements are not read as NaN.
    if (count + 5 < expected_len) throw ModbusError::length(expected_len, count + 5);
    co_return modbus::Answer{Bytes(a.begin() + 3, a.begin() + 3 + static_cast<std::ptrdiff_t>(count)),
                             std::move(answer.record)};
}

boost::asio::awaitable<modbus::ExchangeRecord> vkt7_write_request(modbus::DeviceConnection& connection,
                                                                  std::uint8_t slave, std::uint16_t reg,
                                                                  std::span<const std::uint8_t> data,
                                                                  std::string description) {
    const Bytes frame = vkt7_write_frame(slave, reg, data);
    auto exchange = modbus::modbus_transact_vkt7(connection, frame, 6, std::move(description));
    auto answer = co_await std::move(exchange);
    const Bytes& a = answer.data;
    // Guarantees that the function byte and the code can be read.
    if (a.size() <= 3) throw ModbusError::short_response();
    // 0x90 is 0x10 with the high bit set, which in ordinary Modbus would be an exception. This
    // meter answers every write that way, so success is decided by the code byte being 0.
    if (a[1] != 0x90) {
        throw ModbusError::io(modbus::IoKind::invalid_data,
                              fmt::format("ВКТ-7: ожидался ACK 0x90, получен {}", hex_byte(a[1])));
    }
    if (a[2] != 0) {
        throw ModbusError::io(modbus::IoKind::other, fmt::format("ВКТ-7: ошибка записи KO={} ({})", hex_byte(a[2]),
                                                                 vkt7_write_error_text(a[2])));
    }
    co_return std::move(answer.record);
}

// Padding keeps positions intact for the tables. With 12 data bytes and n = 3, elements 0 and 1
// are read at offsets 0 and 5; element 2 would need bytes 10 to 14, so it becomes NaN. Quality 0
// also keeps a padded element from counting as good in vkt7_block_status.
std::vector<Vkt7Element> vkt7_decode_value(std::span<const std::uint8_t> data, std::size_t n) {
    std::vector<Vkt7Element> elements;
    elements.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = 5 * i;
        if (at + 5 > data.size()) {
            elements.push_back({std::numeric_limits<float>::quiet_NaN(), 0});
            continue;
        }
        elements.push_back({modbus::be_f32(data, at), data[at + 4]});
    }
    return elements;
}

// The ranges 0x00..0x3F and 0x80..0xBF both end in the last return; only 0x40..0x7F is uncertain.
std::optional<std::string_view> vkt7_quality_text(std::uint8_t quality) noexcept {
    if (quality >= 0xC0) return std::nullopt;
    if (quality >= 0x40 && quality <= 0x7F) return "неопределённо";
    return "недостоверно";
}

// Poor quality does not drop a value: it is kept with its quality byte and an explanatory text.
// Only NaN and positions outside the table yield nothing.
std::optional<records::RegisterValue> vkt7_element_value(std::span<const Vkt7Param> params, std::size_t index,
                                                         const Vkt7Element& element) {
    if (index >= params.size() || std::isnan(element.value)) return std::nullopt;
    std::optional<std::string> text;
    if (auto word = vkt7_quality_text(element.quality))
        text = fmt::format("quality={} ({})", hex_byte(element.quality), *word);
    return register_value(std::string(params[index].name), static_cast<double>(element.value), element.quality,
                          std::move(text), params[index].unit);
}

// Skipped elements leave no gap, so a position in the result is not an element number. Code that
// needs a particular element must index the decoded elements instead.
std::vector<records::RegisterValue> vkt7_block_values(std::span<const Vkt7Param> params,
                                                      const std::vector<Vkt7Element>& elements) {
    std::vector<records::RegisterValue> values;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (auto v = vkt7_element_value(params, i, elements[i])) values.push_back(std::move(*v));
    }
    return values;
}

// One good element is enough for Ok, whatever its value. An empty block ends as device_error.
records::ReadingStatus vkt7_block_status(std::span<const Vkt7Element> elements) {
    for (const auto& e : elements) {
        if (e.quality >= 0xC0) return records::ReadingStatus::Ok;
    }
    return records::ReadingStatus::device_error("все параметры недостоверны (OPC quality bad)");
}

std::string vkt7_values_summary(const std::vector<records::RegisterValue>& values, std::size_t k) {
    std::string text;
    for (std::size_t i = 0; i < values.size() && i < k; ++i) {
        if (i) text += ", ";
        const auto& v = values[i];
        text += v.unit.empty() ? fmt::format("{}={}", v.name, fixed_number(v.value, 3))
                               : fmt::format("{}={} {}", v.name, fixed_number(v.value, 3), v.unit);
    }
    return text;
}

// Layout: firmware at 0, the two schemas at 1 and 3 as big-endian words, six bytes of subscriber
// text from 5, network at 11, model at 12. The last offset explains the minimum of 13.
std::optional<Vkt7ServiceInfo> vkt7_parse_service_info(std::span<const std::uint8_t> d) {
    if (d.size() < 13) return std::nullopt;
    Vkt7ServiceInfo info;
    info.firmware = d[0];
    info.schema_ta1 = modbus::be_u16(d, 1);
    info.schema_ta2 = modbus::be_u16(d, 3);
    const std::string text = text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(d.data()) + 5, 6));
    info.subscriber = std::string(text::trim_white_space(text));
    info.network = d[11];
    info.model = d[12];
    return info;
}

// fmt prints an 8-bit unsigned code as a number, not a character: 2 gives "ВКТ-7-02", 0 gives
// "ВКТ-7 (исполнение 0)".
std::string vkt7_model_name(std::uint8_t code) {
    if (code >= 1 && code <= 3) return fmt::format("ВКТ-7-0{}", code);
    return fmt::format("ВКТ-7 (исполнение {})", code);
}

// Names are compared with `existing` only, not with each other. With volume_1_ta2 in both lists,
// the new one becomes volume_1_ta2_total.
std::vector<records::RegisterValue> dedup_parameter_names(std::vector<records::RegisterValue> new_values,
                                                          const std::vector<records::RegisterValue>& existing) {
    for (auto& v : new_values) {
        const bool taken =
            std::any_of(existing.begin(), existing.end(), [&](const auto& e) { return e.name == v.name; });
        if (taken) v.name += "_total";
    }
    return new_values;
}

boost::asio::awaitable<DriverPollResult> vkt7_read_current(modbus::DeviceConnection& connection,
                                                           const records::Device& device) {
    const std::uint8_t slave = device.modbus_address;
    DriverPollResult result;
    std::vector<records::RegisterValue> values;

    // Stands outside the try block: if the dialogue cannot be opened, the error leaves the
    // function and no reading is made.
    auto open =
        vkt7_write_request(connection, slave, vkt7_open_register, {}, std::string("ВКТ-7: начало сеанса 0x3FFF"));
    co_await std::move(open);

    // Service information is optional. A ModbusError here costs only the model, firmware and
    // schema values; the poll goes on to the measurements.
    try {
        // 18 is the 13 bytes the parser needs plus 5 of framing, so a shorter block is already
        // refused by vkt7_read_data.
        auto read = vkt7_read_data(connection, slave, vkt7_service_register, 18,
                                   std::string("ВКТ-7: служебная информация 0x3FF9"));
        auto service = co_await std::move(read);
        const auto info = vkt7_parse_service_info(service.data);
        if (!info) {
            throw ModbusError::io(modbus::IoKind::invalid_data,
                                  "ВКТ-7: не удалось разобрать служебную информацию (мало байт)");
        }
        const std::string model = vkt7_model_name(info->model);
        result.log_lines.push_back(fmt::format("ВКТ-7: модель={}, прошивка=v{}, сеть={}, абонент=«{}»", model,
                                               info->firmware, info->network, info->subscriber));
        result.log_lines.push_back(
            fmt::format("  Схема ТА1={}, Схема ТА2={}", hex_word(info->schema_ta1), hex_word(info->schema_ta2)));
        values.push_back(code_value("model", info->model, model));
        values.push_back(code_value("firmware_version", info->firmware, fmt::format("v{}.0", info->firmware)));
        values.push_back(code_value("schema_ta1", info->schema_ta1));
        values.push_back(code_value("schema_ta2", info->schema_ta2));
    } catch (const ModbusError& e) {
        log().warn("ВКТ-7: служебная информация недоступна: {}", e.what());
    }

    // vkt7_write_request takes a span, and an awaitable does not start until it is awaited, so the
    // payload must be a named local that outlives the co_await.
    const std::array<std::uint8_t, 1> instant{vkt7_instant_type};
    auto select_instant = vkt7_write_request(connection, slave, vkt7_type_register, instant,
                                             vkt7_value_type_description(vkt7_instant_type));
    co_await std::move(select_instant);
    // 24 elements of 5 bytes and 5 bytes of framing: 125.
    auto read_instant = vkt7_read_data(connection, slave, vkt7_data_register, 5 * vkt7_current_params.size() + 5,
                                       std::string(vkt7_data_description));
    auto block = co_await std::move(read_instant);
    // The decoded elements are kept beside the named values because the status and the flag check
    // below need them with their positions intact.
    const auto elements = vkt7_decode_value(block.data, vkt7_current_params.size());
    auto instant_values = vkt7_block_values(vkt7_current_params, elements);
    // The status of the whole reading comes from the instantaneous block alone; the quality of the
    // totals does not change it.
    const auto status = vkt7_block_status(elements);
    result.log_lines.push_back(fmt::format("  Мгновенные ({} params): {} ...", vkt7_current_params.size(),
                                           vkt7_values_summary(instant_values, 8)));
    values.insert(values.end(), instant_values.begin(), instant_values.end());

    // Replaces the type selected above, so it must not move ahead of the instantaneous read.
    const std::array<std::uint8_t, 1> totals_type{vkt7_totals_type};
    auto select_totals = vkt7_write_request(connection, slave, vkt7_type_register, totals_type,
                                            vkt7_value_type_description(vkt7_totals_type));
    co_await std::move(select_totals);
    auto read_totals = vkt7_read_data(connection, slave, vkt7_data_register, 5 * vkt7_total_params.size() + 5,
                                      std::string(vkt7_data_description));
    auto totals_block = co_await std::move(read_totals);
    auto totals = vkt7_block_values(vkt7_total_params, vkt7_decode_value(totals_block.data, vkt7_total_params.size()));
    result.log_lines.push_back(
        fmt::format("  Итоговые ({} params): {} ...", vkt7_total_params.size(), vkt7_values_summary(totals, 8)));
    // Runs after the instantaneous values have been merged, since those are the names to avoid.
    // The log line above was built earlier and shows the names without the suffix.
    totals = dedup_parameter_names(std::move(totals), values);
    values.insert(values.end(), totals.begin(), totals.end());

    // Positions 20 and 21 are ns_flag_tb1 and ns_flag_tb2. They exist because vkt7_decode_value
    // returns exactly 24 elements, and they are taken from there because instant_values may have
    // dropped a NaN. An unreadable flag is logged as well as a nonzero one.
    const float a = elements[20].value;
    const float b = elements[21].value;
    if (a != 0 || b != 0 || std::isnan(a) || std::isnan(b)) {
        result.log_lines.push_back(
            fmt::format("  [!] Нештатные ситуации: НС ТВ1={}, НС ТВ2={}", plain_number(a), plain_number(b)));
    }

    // Everything goes into one reading with one timestamp, taken after the last exchange. A failed
    // select or read of either block throws before this point, so no partial reading is returned.
    result.readings.push_back(
        records::Reading{device.id, driver_now(), records::PollDataType::Current, std::move(values), status});
    co_return result;
}

// The driver only hands its capabilities and two free functions to FunctionDriver; a change in
// polling belongs in those functions.
Vkt7Driver::Vkt7Driver()
    : FunctionDriver({.capabilities = {DriverCapability::CurrentValues, DriverCapability::HourlyArchive,
                                       DriverCapability::DailyArchive, DriverCapability::MonthlyArchive,
                                       DriverCapability::DeviceInfo, DriverCapability::ErrorStatus},
                      .read_current = vkt7_read_current,
                      .walk_archive = vkt7_walk_archive}) {}

}  // namespace zav::driver
