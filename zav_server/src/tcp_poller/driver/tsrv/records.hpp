#pragma once
// TSRV-026/042 archive records: the periodic layouts (TS, Faults, Sensor, Minute) and
// the journal layouts (Journal6, JournalModes, JournalControl, JournalUser), their
// parsers (which check the length: a shorter record is ModbusError::Length with the
// layout's minimum) and the values and readings they become.

#include "tcp_poller/driver/tsrv/context.hpp"

#include <array>
#include <span>

namespace zav::driver::tsrv042 {

using records::RegisterValue;

struct TsRecord {
    std::uint32_t time = 0;
    std::uint32_t uptime_supply = 0, uptime_return = 0;  // minutes
    std::uint32_t status = 0, sensor_fails = 0;
    std::uint16_t ns_flags = 0;
    // q_ot, q_gvs, q_ts, m_ot, m_gvs, v_ot, v_gvs, q_norm_so, q_norm_gvs, m_norm_so,
    // m_norm_gvs, v_norm_so, v_norm_gvs, v_leak, m_leak, q_leak.
    std::array<double, 16> totals{};
    double q_ot() const { return totals[0]; }
    double m_ot() const { return totals[3]; }
    double v_ot() const { return totals[5]; }
};

struct FaultsRecord {
    std::uint32_t time = 0;
    std::uint32_t uptime_co_faults = 0, uptime_gv_faults = 0, uptime_nonwork = 0;
    std::array<std::uint32_t, 4> empty_pipe{};
    std::uint32_t uptime_power_lost = 0;
    std::array<std::uint32_t, 12> ns_timer{};
    double heat_faults_co = 0, heat_faults_gv = 0, heat_power_lost = 0;
    std::array<double, 12> heat_ns{};
    double mass_co_faults = 0, mass_gv_faults = 0, volume_co_faults = 0, volume_gv_faults = 0;
};

// The sensor values of the Sensor and Minute layouts (per channel 1..4, then the
// common ones).
struct SensorValues {
    std::array<double, 4> mass{}, volume{}, energy{}, avg_temp{}, mean_temp{}, pressure{};
    double cold_water_temp = 0, cold_water_pressure = 0, cold_water_volume = 0, electric_energy = 0;
    double outside_temp = 0, makeup_volume = 0, makeup_mass = 0, makeup_heat = 0;
};

struct SensorRecord {
    std::uint32_t time = 0;
    SensorValues v;
};

struct MinuteRecord {
    std::uint32_t time = 0;
    SensorValues v;
    std::array<std::uint16_t, 6> flow_state{};
    std::array<std::uint16_t, 6> temp_state{};
    std::array<std::uint16_t, 5> pressure_state{};
};

struct Journal6Record {
    std::uint32_t time = 0;
    std::uint16_t code = 0;
};
struct JournalModesRecord {
    std::uint32_t time = 0;
    std::uint8_t mode = 0;
};
struct JournalControlRecord {
    std::uint32_t time = 0;
    std::uint16_t param = 0;
    std::uint32_t value = 0;
};
struct JournalUserRecord {
    std::uint32_t time = 0;
    std::string text;  // lossy UTF-8, trailing NULs and surrounding White_Space removed
};

TsRecord parse_ts_record(std::span<const std::uint8_t> data);
FaultsRecord parse_faults_record(std::span<const std::uint8_t> data);
SensorRecord parse_sensor_record(std::span<const std::uint8_t> data);
MinuteRecord parse_minute_record(std::span<const std::uint8_t> data);
Journal6Record parse_journal6_record(std::span<const std::uint8_t> data);
JournalModesRecord parse_journal_modes_record(std::span<const std::uint8_t> data);
JournalControlRecord parse_journal_control_record(std::span<const std::uint8_t> data);
JournalUserRecord parse_text_record(std::span<const std::uint8_t> data);

// Unit texts of the records, from the context.
std::string_view energy_unit(const TsrvDeviceContext& c) noexcept;
std::string_view mass_unit(const TsrvDeviceContext& c) noexcept;
std::string_view volume_unit(const TsrvDeviceContext& c) noexcept;
std::string_view pressure_unit(const TsrvDeviceContext& c) noexcept;

// The texts of the set bits of the three TS bit fields, joined with ", "; none when no
// bit with a text is set.
std::optional<std::string> status_text(std::uint32_t bits);
std::optional<std::string> sensor_fails_text(std::uint32_t bits);
std::optional<std::string> ns_flags_text(std::uint32_t bits);

// Append the values of one record (21, 39 and 32 of them), named with `prefix` where
// the layout has one.
void ts_record_values(const TsRecord& r, const TsrvDeviceContext& c, std::string_view prefix,
                      std::vector<RegisterValue>& values);
void faults_record_values(const FaultsRecord& r, const TsrvDeviceContext& c, std::string_view prefix,
                          std::vector<RegisterValue>& values);
void sensor_record_values(const SensorRecord& r, const TsrvDeviceContext& c, std::vector<RegisterValue>& values);
// The same 32 values named "summary_…" (the TSRV-024 keeps this layout as its summary archives).
void summary_record_values(const SensorRecord& r, const TsrvDeviceContext& c, std::vector<RegisterValue>& values);
// The 49 values of a Minute record.
void minute_record_values(const MinuteRecord& r, const TsrvDeviceContext& c, std::vector<RegisterValue>& values);

// The reading of a record (device id, record time, data type, values, status ok).
records::Reading record_reading(const records::Device& device, records::PollDataType type, std::uint32_t time,
                                std::vector<RegisterValue> values);

// The description of a Journal6 event code; `journal` 0 = sensor faults (kind 15),
// 1 = non-standard situations (16), 2 = hardware faults (17).
std::string journal_event_text(std::uint16_t code, int journal);
std::string_view journal_mode_text(std::uint8_t mode) noexcept;

// One value "{prefix}_code" with the code as value and raw value, and the description
// as text (none for the КСБ journal).
records::Reading make_archive_reading(const Journal6Record& r, const records::Device& device,
                                      records::PollDataType type, std::string_view prefix,
                                      std::optional<std::string> description);
records::Reading journal_modes_reading(const JournalModesRecord& r, const records::Device& device,
                                       records::PollDataType type);
records::Reading journal_control_reading(const JournalControlRecord& r, const records::Device& device,
                                         records::PollDataType type);
records::Reading journal_user_reading(const JournalUserRecord& r, const records::Device& device,
                                      records::PollDataType type);

}  // namespace zav::driver::tsrv042
