#pragma once
// A Vzlet TSRV meter: a Modbus RTU slave (register banks through ModbusSimulator) that
// also answers Report Slave ID (0x11) with its identity bytes and the archive-record
// request (0x41) from per-archive lists of records.
//
// Function 0x41 by index gives the record at that position of the archive (counted from
// the record last found by time when `index_after_time` is set), or an empty
// record (time 0, the archive's record size) past the end. By time it gives the first
// record whose time is at or after the key, or an empty record when there is none (the
// simulator's own choice: the meter's search rule is its own). Both key forms are
// decoded: the calendar key (second, minute, hour, day, month, year byte) with the year
// of year byte b being `year_base` + b, and the Unix key, chosen by `key_form`. An
// archive the meter does not have answers exception 2. Each request is logged with its
// arrival time.
//
// It shares nothing with the server's driver: records are written by the builders below.

#include "simulator.hpp"

#include <chrono>

namespace zav::meter_sim {

class TsrvSimulator : public ModbusSimulator {
public:
    enum class KeyForm { calendar, unix_seconds };

    explicit TsrvSimulator(std::uint8_t address = 1) : ModbusSimulator(address) {}

    // State (change it under locked() while served).
    Bytes identity;
    KeyForm key_form = KeyForm::calendar;
    int year_base = 2000;
    // Year bytes from this one up name 1900 + b (a meter that keeps 1970..1999 so).
    std::optional<std::uint8_t> last_century_from;
    // Indices count from the record that the last request by time found in that
    // archive (index 1 is the record after it), as the TSRV-024 and TSRV-03x walks
    // expect; otherwise from the start of the archive.
    bool index_after_time = false;
    struct Archive {
        std::size_t record_size = 0;  // of the empty record past the end
        std::vector<Bytes> records;   // in index order, times rising
    };
    std::map<std::uint16_t, Archive> archives;
    // Every request of an archive, by time or by index, answers its first record: a meter whose
    // walk never advances.
    bool repeat_first = false;

    // `count` records an hour apart from `first` in each of the five hourly archives that
    // are merged by time (0, 3, 6, 9, 12); record i holds heat 1.5 + i, mass 10 + i and
    // volume 20 + i, fault heats 0.25 and 0.5, sensors 1, 2, 70.5 °C, 0.6 and −5.25 °C.
    void set_merged_hours(std::uint32_t first, std::uint32_t count);

    struct Arrival {
        std::chrono::steady_clock::time_point at;
        Bytes request;
    };
    std::vector<Arrival> arrivals() const;

    // [address][function][count][data][CRC]: a well-formed answer with any data (a short
    // record with a valid count and CRC, for instance).
    static Bytes counted_frame(std::uint8_t address, std::uint8_t function, const Bytes& data);

    std::optional<std::size_t> request_length(std::span<const std::uint8_t> buffered) const override;

protected:
    Answer answer(const Bytes& request) override;
    Answer other_function(const Bytes& request) override;

private:
    std::vector<Arrival> arrivals_;
    std::map<std::uint16_t, std::size_t> found_by_time_;  // per archive
};

// Record builders, one per layout: the fields named in each are set, the rest zero.
namespace tsrv_records {

struct Writer {
    Bytes b;
    explicit Writer(std::size_t size) : b(size, 0) {}
    Writer& u16(std::size_t at, std::uint16_t v);
    Writer& u32(std::size_t at, std::uint32_t v);
    Writer& f32(std::size_t at, float v);
    // Whole part (signed 32-bit), then the fraction as a float.
    Writer& total(std::size_t at, double v);
};

// Heat system totals (172 bytes): time, q_ot, m_ot, v_ot, status bits.
Bytes ts(std::uint32_t time, double q_ot, double m_ot, double v_ot, std::uint32_t status = 0);
// Faults (246 bytes): time, heat during faults of СО and ГВС.
Bytes faults(std::uint32_t time, double heat_co, double heat_gv);
// Sensors (188 bytes): time, channel 1 mass, volume, temperature (°C), pressure, outside temperature.
Bytes sensor(std::uint32_t time, double m1, double v1, double t1, double p1, double outside);
// Minute sensors (138 bytes): time, channel 1 mass and volume.
Bytes minute(std::uint32_t time, float m1, float v1);
// Journals: event code (6 bytes), mode (5), parameter and value (10), user text (36).
Bytes journal6(std::uint32_t time, std::uint16_t code);
Bytes journal_mode(std::uint32_t time, std::uint8_t mode);
Bytes journal_control(std::uint32_t time, std::uint16_t param, std::uint32_t value);
Bytes journal_user(std::uint32_t time, std::string_view text);

// TSRV-043 records, hourly (149 bytes) or daily and monthly (178): time, record index,
// heat-system 1 energy (MJ) and mass (kg), volume 1 (litres), mean temperature 1
// (hundredths of °C) and the system status byte.
Bytes tsrv043(bool hourly, std::uint32_t time, std::uint16_t index, std::int32_t energy_tc1, std::int32_t mass_tc1,
              std::uint32_t volume1, std::int16_t temp1, std::uint8_t status = 0);
// TSRV-03x records, hourly (53 bytes) or daily and monthly (60): time, raw heat W4,
// channel 1 mass or volume (thousandths), mean temperature 1 (hundredths of °C), state word.
Bytes tsrv03x(bool hourly, std::uint32_t time, std::uint32_t heat_w4, std::uint32_t mass_vol1, std::int16_t temp1,
              std::uint16_t state = 0);

}  // namespace tsrv_records

// Model presets: identity, serial, units, current-value blocks and archives of records
// up to the hour of `now` (`hours` hourly records, daily records for those days, two
// monthly ones). The standalone process registers them as "vzlet_tsrv024",
// "vzlet_tsrv043" and "vzlet_tsrv03x".
//
// TSRV-024: identity "ТСРВ-024", serial 240024 at input 0x8002, units ГДж, МВт, л,
// бар, л/мин at holding 0x00F2; archives 0..11 (172-byte heat-system, 188-byte
// summary records); Unix keys.
void preset_tsrv024(TsrvSimulator& sim, std::uint32_t now, std::uint32_t hours);
// TSRV-043: identity "TSRV-043", serial 430043 at holding 0x8000, units at 0x00B8;
// input blocks A..G; archives 0..2 (149 and 178 bytes) whose records carry their
// index; calendar keys with 1970..1999 as year bytes 70..99.
void preset_tsrv043(TsrvSimulator& sim, std::uint32_t now, std::uint32_t hours);
// TSRV-03x: a 64-byte identity with "ТСРВ-034" from its second byte, serial 30034 at
// holding 0x8000, energy in Мкал (0x0006 = 1), channel 2 measuring volume; the nine
// input blocks; archives 0..2 (53 and 60 bytes); Unix keys.
void preset_tsrv03x(TsrvSimulator& sim, std::uint32_t now, std::uint32_t hours);

}  // namespace zav::meter_sim
