/*
 * Decodes the TSRV's fixed-layout archive and journal records and turns them into named values and
 * readings. A parse function first checks the length, throwing a Modbus length error if the record
 * is short, and then picks fields at fixed byte offsets. The value functions append to a list
 * owned by the caller, taking unit names from the device context; the numbers themselves are never
 * converted, so the context must come from the same meter as the record. Journal records go
 * straight from their parsed form to a finished reading.
 */
#include "tcp_poller/driver/tsrv/records.hpp"

#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/driver/tsrv/vzlet.hpp"
#include "tcp_poller/modbus/error.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

#include <fmt/format.h>

#include <utility>

namespace zav::driver::tsrv042 {

namespace {

using vzlet::be_u16;
using vzlet::be_u32;
using vzlet::int_plus_float;

// Must run before any offset is read, since the parsers do not check again. A longer record is
// accepted and its tail ignored.
void require(std::span<const std::uint8_t> data, std::size_t min_len) {
    if (data.size() < min_len) throw modbus::ModbusError::length(min_len, data.size());
}

// A table pairs bit numbers with texts, so it may leave out bits.
std::optional<std::string> join_bits(std::uint32_t bits, std::span<const std::pair<int, std::string_view>> table) {
    return vzlet::flag_texts(bits, table);
}

// The order is the order of the faults within one channel; channel_text finds them by position.
constexpr std::array<std::string_view, 5> channel_fault_texts{"Gv>Gv.вн", "Gv<Gv.нн", "Отказ ПР", "Отказ ПТ",
                                                              "Отказ ПД"};
// The position is both the bit number in the flags word and the event number in journal 1. The
// reserved entry at 1 keeps the later texts in place, so nothing may be removed or reordered.
constexpr std::array<std::string_view, 12> ns_event_texts{"Gm2>Кпр*Gm1", "резерв",     "t1-t2<Δt",   "Gm1>Gm1.вп",
                                                          "Gm1<Gm1.нп",  "Gm2>Gm2.вп", "Gm2<Gm2.нп", "t3-t4<Δt",
                                                          "Gm3>Gm3.вп",  "Gm3<Gm3.нп", "Gm4>Gm4.вп", "Gm4<Gm4.нп"};
// Indexed by the event number of the third journal kind, 0 to 13.
constexpr std::array<std::string_view, 14> hw_event_texts{
    "Отказ часов",  "Отказ настр.",           "Отказ архивов",         "Откл. питания",
    "Отказ базы",   "Отказ памяти",           "Отказ событий",         "Перезагрузка",
    "Отказ АЦП",    "Отказ канала тока",      "Отказ батарейки часов", "Переход на рез. питание",
    "Вкл. питания", "Переход на осн. питание"};

// Numbers start at 1 and run through five faults per channel. For 7, (7 - 1) / 5 + 1 gives channel
// 2 and (7 - 1) % 5 gives entry 1, hence "Канал 2: Gv<Gv.нн". Zero would wrap around in the
// unsigned subtraction, so callers handle it first.
std::string channel_text(unsigned number) {
    return fmt::format("Канал {}: {}", (number - 1) / 5 + 1, channel_fault_texts[(number - 1) % 5]);
}

// One layout serves two record kinds. Only the width of the totals differs, and every later offset
// follows from it, so a changed width moves all the fields behind.
void read_sensor_values(std::span<const std::uint8_t> d, SensorValues& v, bool floats, std::size_t base) {
    // Sensor records hold accumulated values (8 bytes) where Minute records hold floats (4).
    const std::size_t w = floats ? 4 : 8;
    auto total = [&](std::size_t at) {
        return floats ? static_cast<double>(vzlet::be_f32(d, at)) : int_plus_float(d, at);
    };
    // The record groups by quantity: four masses, then four volumes, then four energies. With base
    // 4 and width 8, the second channel's mass is at 12, its volume at 44 and its energy at 76.
    for (std::size_t n = 0; n < 4; ++n) {
        v.mass[n] = total(base + w * n);
        v.volume[n] = total(base + 4 * w + w * n);
        v.energy[n] = total(base + 8 * w + w * n);
    }
    // With base 4 this is byte 100 for accumulated values and byte 52 for floats.
    const std::size_t t = base + 12 * w;  // temperatures and pressures follow the totals
    for (std::size_t n = 0; n < 4; ++n) {
        // Temperatures come in hundredths of a degree and pressures in thousandths, so 7150 is
        // 71.5 °C. These words are read as unsigned.
        v.avg_temp[n] = be_u16(d, t + 2 * n) / 100.0;
        v.mean_temp[n] = be_u16(d, t + 8 + 2 * n) / 100.0;
        v.pressure[n] = be_u16(d, t + 16 + 2 * n) / 1000.0;
    }
    const std::size_t c = t + 24;
    v.cold_water_temp = be_u16(d, c) / 100.0;
    v.cold_water_pressure = be_u16(d, c + 2) / 1000.0;
    v.cold_water_volume = total(c + 4);
    v.electric_energy = total(c + 4 + w);
    const std::size_t o = c + 4 + 2 * w;
    // The outside temperature is the one signed word here: 0xFF9C is -100, or -1.0 °C. Without the
    // cast it would read 654.36 °C.
    v.outside_temp = static_cast<std::int16_t>(be_u16(d, o)) * 0.01;
    v.makeup_volume = total(o + 2);
    v.makeup_mass = total(o + 2 + w);
    // The last total. In the float layout it starts at byte 98 and ends at 102, just where the
    // Minute record's state words begin.
    v.makeup_heat = total(o + 2 + 2 * w);
}

void sensor_values(const SensorValues& v, const TsrvDeviceContext& c, std::string_view prefix,
                   std::vector<RegisterValue>& values) {
    // The output is grouped by channel, not by quantity as in the record: all six values numbered
    // 1 come first, then those numbered 2. Names count from 1 while the arrays count from 0.
    for (std::size_t n = 0; n < 4; ++n) {
        values.push_back(number_value(fmt::format("{}mass_{}", prefix, n + 1), v.mass[n], mass_unit(c)));
        values.push_back(number_value(fmt::format("{}volume_{}", prefix, n + 1), v.volume[n], volume_unit(c)));
        values.push_back(number_value(fmt::format("{}energy_{}", prefix, n + 1), v.energy[n], energy_unit(c)));
        values.push_back(number_value(fmt::format("{}avg_temp_{}", prefix, n + 1), v.avg_temp[n], "°C"));
        values.push_back(number_value(fmt::format("{}mean_temp_{}", prefix, n + 1), v.mean_temp[n], "°C"));
        values.push_back(number_value(fmt::format("{}pressure_{}", prefix, n + 1), v.pressure[n], pressure_unit(c)));
    }
    // Sensor records name the common values without "sensor_"; Minute records with "min_".
    const std::string common = prefix == "min_" ? "min_" : "";
    // Any prefix other than "min_", "summary_" included, gives the plain names here.
    values.push_back(number_value(common + "cold_water_temp", v.cold_water_temp, "°C"));
    values.push_back(number_value(common + "cold_water_pressure", v.cold_water_pressure, pressure_unit(c)));
    values.push_back(number_value(common + "cold_water_volume", v.cold_water_volume, volume_unit(c)));
    // Electric energy is always labelled кВт·ч and does not follow the meter's heat unit.
    values.push_back(number_value(common + "electric_energy", v.electric_energy, "кВт·ч"));
    values.push_back(number_value(common + "outside_temp", v.outside_temp, "°C"));
    values.push_back(number_value(common + "makeup_volume", v.makeup_volume, volume_unit(c)));
    values.push_back(number_value(common + "makeup_mass", v.makeup_mass, mass_unit(c)));
    values.push_back(number_value(common + "makeup_heat", v.makeup_heat, energy_unit(c)));
}

}  // namespace

// The views point at string literals, so they stay usable after the context is gone.
std::string_view energy_unit(const TsrvDeviceContext& c) noexcept { return heat_unit_text(c.heat_unit); }
std::string_view mass_unit(const TsrvDeviceContext& c) noexcept { return mass_unit_text(c.mass_in_kg); }
std::string_view volume_unit(const TsrvDeviceContext& c) noexcept { return volume_unit_text(c.volume_in_litres); }
std::string_view pressure_unit(const TsrvDeviceContext& c) noexcept { return pressure_unit_text(c.pressure_unit); }

// Bytes 16 to 19 are skipped: the status word ends at 16 and the sensor faults start at 20.
TsRecord parse_ts_record(std::span<const std::uint8_t> d) {
    require(d, 172);
    TsRecord r;
    r.time = be_u32(d, 0);
    r.uptime_supply = be_u32(d, 4);
    r.uptime_return = be_u32(d, 8);
    r.status = be_u32(d, 12);
    r.sensor_fails = be_u32(d, 20);
    r.ns_flags = be_u16(d, 24);
    // Each total takes eight bytes, so total 3 starts at 26 + 24 = 50. Their order is the one that
    // ts_record_values names them by.
    for (std::size_t i = 0; i < r.totals.size(); ++i) r.totals[i] = int_plus_float(d, 26 + 8 * i);
    return r;
}

// The blocks join without gaps, which helps when checking an offset: twelve timers of 4 bytes from
// 36 end at 84, where the heat totals start, and twelve heats of 8 bytes from 108 end at 204,
// where the masses start.
FaultsRecord parse_faults_record(std::span<const std::uint8_t> d) {
    require(d, 246);
    FaultsRecord r;
    r.time = be_u32(d, 0);
    r.uptime_co_faults = be_u32(d, 4);
    r.uptime_gv_faults = be_u32(d, 8);
    r.uptime_nonwork = be_u32(d, 12);
    for (std::size_t n = 0; n < 4; ++n) r.empty_pipe[n] = be_u32(d, 16 + 4 * n);
    r.uptime_power_lost = be_u32(d, 32);
    for (std::size_t n = 0; n < 12; ++n) r.ns_timer[n] = be_u32(d, 36 + 4 * n);
    r.heat_faults_co = int_plus_float(d, 84);
    r.heat_faults_gv = int_plus_float(d, 92);
    r.heat_power_lost = int_plus_float(d, 100);
    for (std::size_t n = 0; n < 12; ++n) r.heat_ns[n] = int_plus_float(d, 108 + 8 * n);
    r.mass_co_faults = int_plus_float(d, 204);
    r.mass_gv_faults = int_plus_float(d, 212);
    r.volume_co_faults = int_plus_float(d, 220);
    r.volume_gv_faults = int_plus_float(d, 228);
    return r;
}

SensorRecord parse_sensor_record(std::span<const std::uint8_t> d) {
    require(d, 188);
    SensorRecord r;
    r.time = be_u32(d, 0);
    // The values start at 4, right behind the time, and the totals are read as 8-byte accumulated
    // values.
    read_sensor_values(d, r.v, false, 4);
    return r;
}

MinuteRecord parse_minute_record(std::span<const std::uint8_t> d) {
    require(d, 138);
    MinuteRecord r;
    r.time = be_u32(d, 0);
    read_sensor_values(d, r.v, true, 4);
    // Three runs of two-byte words follow one another: six from 102, six from 114 and five from
    // 126, ending at 136.
    for (std::size_t n = 0; n < 6; ++n) r.flow_state[n] = be_u16(d, 102 + 2 * n);
    for (std::size_t n = 0; n < 6; ++n) r.temp_state[n] = be_u16(d, 114 + 2 * n);
    for (std::size_t n = 0; n < 5; ++n) r.pressure_state[n] = be_u16(d, 126 + 2 * n);
    return r;
}

Journal6Record parse_journal6_record(std::span<const std::uint8_t> d) {
    require(d, 6);
    return {be_u32(d, 0), be_u16(d, 4)};
}

JournalModesRecord parse_journal_modes_record(std::span<const std::uint8_t> d) {
    require(d, 5);
    // The mode is a single byte, which is why five bytes are enough here.
    return {be_u32(d, 0), d[4]};
}

JournalControlRecord parse_journal_control_record(std::span<const std::uint8_t> d) {
    require(d, 10);
    // The value starts at byte 6, directly behind the two-byte parameter and without padding.
    return {be_u32(d, 0), be_u16(d, 4), be_u32(d, 6)};
}

JournalUserRecord parse_text_record(std::span<const std::uint8_t> d) {
    require(d, 36);
    // The text field is always 32 bytes behind the time and need not end in a zero byte, so its
    // length is given outright.
    std::string text = text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(d.data()) + 4, 32));
    while (!text.empty() && text.back() == '\0') text.pop_back();
    // The zero padding has to go before the trim, because spaces in front of it would otherwise
    // not be at the end of the text. Zero bytes inside the text stay.
    return {be_u32(d, 0), std::string(text::trim_white_space(text))};
}

std::optional<std::string> status_text(std::uint32_t bits) {
    // Bits 4, 5, 15, 19, 26 to 28 and 31 have no text. The whole word is still reported as the
    // code beside the text.
    static constexpr std::pair<int, std::string_view> table[] = {
        {0, "Останов счёта СО"},        {1, "Переход на договор СО"},  {2, "Останов счёта ГВС"},
        {3, "Переход на договор ГВС"},  {6, "Балансировка масс"},      {7, "Останов счёта утечек"},
        {8, "Отказ ХВ по температуре"}, {9, "Отказ ХВ по давлению"},   {10, "Отказ ХВ по расходу"},
        {11, "Отказ датчика ТНВ"},      {12, "Отказ канала подпитки"}, {13, "Отказ контр. расходомера"},
        {14, "Балансировка масс ГВС"},  {16, "Сигнализация 1"},        {17, "Сигнализация 2"},
        {18, "Сигнализация 3"},         {20, "Пустая труба датчик 1"}, {21, "Пустая труба датчик 2"},
        {22, "Пустая труба датчик 3"},  {23, "Пустая труба датчик 4"}, {24, "Работа от батареи"},
        {25, "Батарея разряжена"},      {29, "Зимний режим"},          {30, "Летний режим"},
    };
    return join_bits(bits, table);
}

// Bit 0 is the power failure and bits 1 to 20 are channel faults, four channels of five. 0x81 sets
// bits 0 and 7 and gives "Отказ питания, Канал 2: Gv<Gv.нн". Higher bits are ignored.
std::optional<std::string> sensor_fails_text(std::uint32_t bits) {
    std::string out;
    if (bits & 1u) out = "Отказ питания";
    for (unsigned bit = 1; bit <= 20; ++bit) {
        if (!(bits >> bit & 1u)) continue;
        if (!out.empty()) out += ", ";
        out += channel_text(bit);
    }
    // No known bit set means no text at all, not an empty one.
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::string> ns_flags_text(std::uint32_t bits) {
    std::string out;
    for (unsigned bit = 0; bit <= 11; ++bit) {
        // 0x0005 gives the texts of bits 0 and 2. Bits above 11 are never looked at, which keeps
        // the index inside the table.
        if (bit == 1 || !(bits >> bit & 1u)) continue;  // bit 1 is reserved
        if (!out.empty()) out += ", ";
        out += ns_event_texts[bit];
    }
    if (out.empty()) return std::nullopt;
    return out;
}

void ts_record_values(const TsRecord& r, const TsrvDeviceContext& c, std::string_view prefix,
                      std::vector<RegisterValue>& values) {
    // Names are matched to the record's totals by position alone, so an entry that is moved or
    // inserted would put a wrong name on every total after it. The letter picks the unit.
    static constexpr std::array<std::pair<std::string_view, char>, 16> totals{{
        {"q_ot", 'q'},
        {"q_gvs", 'q'},
        {"q_ts", 'q'},
        {"m_ot", 'm'},
        {"m_gvs", 'm'},
        {"v_ot", 'v'},
        {"v_gvs", 'v'},
        {"q_norm_so", 'q'},
        {"q_norm_gvs", 'q'},
        {"m_norm_so", 'm'},
        {"m_norm_gvs", 'm'},
        {"v_norm_so", 'v'},
        {"v_norm_gvs", 'v'},
        {"v_leak", 'v'},
        {"m_leak", 'm'},
        {"q_leak", 'q'},
    }};
    for (std::size_t i = 0; i < totals.size(); ++i) {
        const auto [name, quantity] = totals[i];
        // Any letter other than q and m takes the volume unit.
        const auto unit = quantity == 'q' ? energy_unit(c) : quantity == 'm' ? mass_unit(c) : volume_unit(c);
        values.push_back(number_value(fmt::format("{}_{}", prefix, name), r.totals[i], unit));
    }
    values.push_back(number_value(fmt::format("{}_uptime_supply", prefix), r.uptime_supply, "мин"));
    values.push_back(number_value(fmt::format("{}_uptime_return", prefix), r.uptime_return, "мин"));
    // The raw word goes out as the number and the code even when no bit has a text.
    values.push_back(code_value(fmt::format("{}_status", prefix), r.status, status_text(r.status)));
    values.push_back(
        code_value(fmt::format("{}_sensor_fails", prefix), r.sensor_fails, sensor_fails_text(r.sensor_fails)));
    values.push_back(code_value(fmt::format("{}_ns_flags", prefix), r.ns_flags, ns_flags_text(r.ns_flags)));
}

// The caller's prefix keeps apart the values of different archives. Times are in minutes, and
// numbered names start at 1, so ns_timer[0] becomes ns_timer_1.
void faults_record_values(const FaultsRecord& r, const TsrvDeviceContext& c, std::string_view p,
                          std::vector<RegisterValue>& values) {
    values.push_back(number_value(fmt::format("{}_uptime_co_faults", p), r.uptime_co_faults, "мин"));
    values.push_back(number_value(fmt::format("{}_uptime_gv_faults", p), r.uptime_gv_faults, "мин"));
    values.push_back(number_value(fmt::format("{}_uptime_nonwork", p), r.uptime_nonwork, "мин"));
    for (std::size_t n = 0; n < 4; ++n) {
        values.push_back(number_value(fmt::format("{}_empty_pipe_{}", p, n + 1), r.empty_pipe[n], "мин"));
    }
    values.push_back(number_value(fmt::format("{}_uptime_power_lost", p), r.uptime_power_lost, "мин"));
    for (std::size_t n = 0; n < 12; ++n) {
        values.push_back(number_value(fmt::format("{}_ns_timer_{}", p, n + 1), r.ns_timer[n], "мин"));
    }
    values.push_back(number_value(fmt::format("{}_heat_faults_co", p), r.heat_faults_co, energy_unit(c)));
    values.push_back(number_value(fmt::format("{}_heat_faults_gv", p), r.heat_faults_gv, energy_unit(c)));
    values.push_back(number_value(fmt::format("{}_heat_power_lost", p), r.heat_power_lost, energy_unit(c)));
    for (std::size_t n = 0; n < 12; ++n) {
        values.push_back(number_value(fmt::format("{}_heat_ns_{}", p, n + 1), r.heat_ns[n], energy_unit(c)));
    }
    values.push_back(number_value(fmt::format("{}_mass_co_faults", p), r.mass_co_faults, mass_unit(c)));
    values.push_back(number_value(fmt::format("{}_mass_gv_faults", p), r.mass_gv_faults, mass_unit(c)));
    values.push_back(number_value(fmt::format("{}_volume_co_faults", p), r.volume_co_faults, volume_unit(c)));
    values.push_back(number_value(fmt::format("{}_volume_gv_faults", p), r.volume_gv_faults, volume_unit(c)));
}

void sensor_record_values(const SensorRecord& r, const TsrvDeviceContext& c, std::vector<RegisterValue>& values) {
    sensor_values(r.v, c, "sensor_", values);
}

// Summary records share the Sensor layout and differ only in the prefix of the channel values.
void summary_record_values(const SensorRecord& r, const TsrvDeviceContext& c, std::vector<RegisterValue>& values) {
    sensor_values(r.v, c, "summary_", values);
}

void minute_record_values(const MinuteRecord& r, const TsrvDeviceContext& c, std::vector<RegisterValue>& values) {
    sensor_values(r.v, c, "min_", values);
    // The state words go out as bare codes, without a text.
    for (std::size_t n = 0; n < r.flow_state.size(); ++n) {
        values.push_back(code_value(fmt::format("min_flow_state_{}", n + 1), r.flow_state[n]));
    }
    for (std::size_t n = 0; n < r.temp_state.size(); ++n) {
        values.push_back(code_value(fmt::format("min_temp_state_{}", n + 1), r.temp_state[n]));
    }
    for (std::size_t n = 0; n < r.pressure_state.size(); ++n) {
        values.push_back(code_value(fmt::format("min_pressure_state_{}", n + 1), r.pressure_state[n]));
    }
}

// Every reading of this code is put together here, so all of them get the same device id and
// default status. The time counts seconds from 1970 and is taken as UTC.
records::Reading record_reading(const records::Device& device, records::PollDataType type, std::uint32_t time,
                                std::vector<RegisterValue> values) {
    records::Reading reading;
    reading.device_id = device.id;
    reading.timestamp = DateTime::from_unix(time);
    reading.data_type = type;
    reading.values = std::move(values);
    reading.status = records::ReadingStatus{};
    return reading;
}

// The code packs four things: the event in bits 0 to 7, appearing or clearing in bit 8, the heat
// system in bits 9 and 10, and autoreverse in bit 11. In journal 0, 0x0307 is event 7, bit 8 set
// and system 1 + 1, which reads "Канал 2: Gv<Gv.нн | ТС2 | возникновение".
std::string journal_event_text(std::uint16_t code, int journal) {
    const unsigned b = code & 0xFF;
    std::string event;
    if (journal == 0) {
        // Zero must be taken out first, as channel_text counts from 1. The numbering is that of
        // the sensor fault bits.
        event = b == 0 ? std::string("Отказ питания") : channel_text(b);
    } else if (journal == 1) {
        // An event past the table keeps its number in the text, while the hardware journal below
        // only says "Прочее".
        event = b < ns_event_texts.size() ? std::string(ns_event_texts[b]) : fmt::format("НС код {}", b);
    } else {
        event = b < hw_event_texts.size() ? std::string(hw_event_texts[b]) : std::string("Прочее");
    }
    std::string text =
        fmt::format("{} | ТС{} | {}", event, (code >> 9 & 3u) + 1, (code & 0x100) ? "возникновение" : "снятие");
    if (code & 0x800) text += " | автореверс вкл";
    return text;
}

// Modes 2 and 3 share one text; the reading's code still tells them apart.
std::string_view journal_mode_text(std::uint8_t mode) noexcept {
    switch (mode) {
        case 0: return "Работа";
        case 1: return "Сервис";
        case 2:
        case 3: return "Калибровка";
        default: return "Неизвестный режим";
    }
}

records::Reading make_archive_reading(const Journal6Record& r, const records::Device& device,
                                      records::PollDataType type, std::string_view prefix,
                                      std::optional<std::string> description) {
    std::vector<RegisterValue> values;
    // Without a description the reading carries the code alone.
    values.push_back(code_value(fmt::format("{}_code", prefix), r.code, std::move(description)));
    return record_reading(device, type, r.time, std::move(values));
}

records::Reading journal_modes_reading(const JournalModesRecord& r, const records::Device& device,
                                       records::PollDataType type) {
    std::vector<RegisterValue> values;
    values.push_back(code_value("j_modes_mode", r.mode, std::string(journal_mode_text(r.mode))));
    return record_reading(device, type, r.time, std::move(values));
}

records::Reading journal_control_reading(const JournalControlRecord& r, const records::Device& device,
                                         records::PollDataType type) {
    std::vector<RegisterValue> values;
    // Parameter and value go out as two separate codes of one reading, sharing its time.
    values.push_back(code_value("j_control_param", r.param));
    values.push_back(code_value("j_control_value", r.value));
    return record_reading(device, type, r.time, std::move(values));
}

records::Reading journal_user_reading(const JournalUserRecord& r, const records::Device& device,
                                      records::PollDataType type) {
    std::vector<RegisterValue> values;
    // An empty action still produces a value, so the event and its time are not lost.
    values.push_back(text_value("j_user_action", r.text));
    return record_reading(device, type, r.time, std::move(values));
}

}  // namespace zav::driver::tsrv042
