#pragma once
// The VKT-7 heat meter: a dialogue on service registers. A write (function 16 with a
// register count of 0, acknowledged by [address][0x90][code]) opens the dialogue
// (0x3FFF), selects the type of values (0x3FFD) or the date of an archive record
// (0x3FFB); a read of 0x3FFE then returns a block of 5-byte elements, each a big-endian
// single followed by an OPC-style quality byte. 0x3FF9 holds the service information,
// 0x3FF6 the dates of the oldest and newest archive records.

#include "tcp_poller/driver/driver.hpp"
#include "tcp_poller/modbus/transport.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zav::driver {

inline constexpr std::uint16_t vkt7_open_register = 0x3FFF;
inline constexpr std::uint16_t vkt7_type_register = 0x3FFD;
inline constexpr std::uint16_t vkt7_date_register = 0x3FFB;
inline constexpr std::uint16_t vkt7_data_register = 0x3FFE;
inline constexpr std::uint16_t vkt7_service_register = 0x3FF9;
inline constexpr std::uint16_t vkt7_interval_register = 0x3FF6;

// The description of every element read.
inline constexpr std::string_view vkt7_data_description = "ВКТ-7: чтение данных 0x3FFE";

// Value types written to 0x3FFD.
inline constexpr std::uint8_t vkt7_hourly_type = 0;
inline constexpr std::uint8_t vkt7_daily_type = 1;
inline constexpr std::uint8_t vkt7_monthly_type = 2;
inline constexpr std::uint8_t vkt7_instant_type = 4;
inline constexpr std::uint8_t vkt7_totals_type = 5;

struct Vkt7Element {
    float value = 0;
    std::uint8_t quality = 0;
};

// Name and unit of element i of a block.
struct Vkt7Param {
    std::string_view name;
    std::string_view unit;
};
extern const std::array<Vkt7Param, 24> vkt7_current_params;
extern const std::array<Vkt7Param, 23> vkt7_total_params;
extern const std::array<Vkt7Param, 42> vkt7_archive_params;

// "часовой", "суточный", "месячный", "неизвестный", "мгновенные", "итоговые текущие".
std::string_view vkt7_value_type_name(std::uint8_t type) noexcept;
// "ВКТ-7: тип=мгновенные (0x04)".
std::string vkt7_value_type_description(std::uint8_t type);
// The text of an acknowledgement code other than 0.
std::string_view vkt7_write_error_text(std::uint8_t code) noexcept;

// [slave][0x03][register][00 00][CRC].
modbus::Bytes vkt7_read_frame(std::uint8_t slave, std::uint16_t reg);
// [slave][0x10][register][00 00][data length][data][CRC].
modbus::Bytes vkt7_write_frame(std::uint8_t slave, std::uint16_t reg, std::span<const std::uint8_t> data);

// One read of a service register: the answer's data bytes and the exchange. An
// exception answer with code 3 is Io (not found) "ВКТ-7: нет данных за указанную дату"; an
// answer whose frame is shorter than `expected_len` (the data asked for) fails with Length
// "Длина ответа: ожидалось 215, получено 13".
boost::asio::awaitable<modbus::Answer> vkt7_read_data(modbus::DeviceConnection& connection, std::uint8_t slave,
                                                      std::uint16_t reg, std::size_t expected_len,
                                                      std::string description);
// One write and the check of its acknowledgement.
boost::asio::awaitable<modbus::ExchangeRecord> vkt7_write_request(modbus::DeviceConnection& connection,
                                                                  std::uint8_t slave, std::uint16_t reg,
                                                                  std::span<const std::uint8_t> data,
                                                                  std::string description);

// Exactly n elements; those beyond the data are NaN of quality 0.
std::vector<Vkt7Element> vkt7_decode_value(std::span<const std::uint8_t> data, std::size_t n);
// "неопределённо" (0x40..0x7F), "недостоверно" (below 0xC0 otherwise); none for good.
std::optional<std::string_view> vkt7_quality_text(std::uint8_t quality) noexcept;
// The value of element `index`, or nothing beyond the table or for NaN.
std::optional<records::RegisterValue> vkt7_element_value(std::span<const Vkt7Param> params, std::size_t index,
                                                         const Vkt7Element& element);
// The values of a block in element order.
std::vector<records::RegisterValue> vkt7_block_values(std::span<const Vkt7Param> params,
                                                      const std::vector<Vkt7Element>& elements);
// Ok when some element is of good quality, else device_error.
records::ReadingStatus vkt7_block_status(std::span<const Vkt7Element> elements);
// The first k values as "name=71.250 °C", joined by ", ".
std::string vkt7_values_summary(const std::vector<records::RegisterValue>& values, std::size_t k);

struct Vkt7ServiceInfo {
    std::uint8_t firmware = 0;
    std::uint16_t schema_ta1 = 0;
    std::uint16_t schema_ta2 = 0;
    std::string subscriber;
    std::uint8_t network = 0;
    std::uint8_t model = 0;
};
// From at least 13 data bytes; nullopt when fewer.
std::optional<Vkt7ServiceInfo> vkt7_parse_service_info(std::span<const std::uint8_t> data);
// "ВКТ-7-01" .. "ВКТ-7-03", "ВКТ-7 (исполнение N)".
std::string vkt7_model_name(std::uint8_t code);

// `new_values` with "_total" added to each name that one of `existing` already has.
std::vector<records::RegisterValue> dedup_parameter_names(std::vector<records::RegisterValue> new_values,
                                                          const std::vector<records::RegisterValue>& existing);

// Service information, instantaneous values and current totals as one reading.
ReadCurrent vkt7_read_current;

// The hourly, daily or monthly archive, slot by slot. Slots lie on the archive's own
// boundaries (the hour; 00:00; the 1st at 00:00), so a record keeps its timestamp from
// poll to poll. Each record and its lines are handed over as the slot is read.
WalkArchive vkt7_walk_archive;

class Vkt7Driver final : public FunctionDriver {
public:
    Vkt7Driver();
};

}  // namespace zav::driver
