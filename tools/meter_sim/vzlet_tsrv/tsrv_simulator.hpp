#pragma once
// A Vzlet TSRV meter: a Modbus RTU slave (register banks through ModbusSimulator) that
// also answers Report Slave ID (0x11) with its identity bytes and the archive-record
// request (0x41) from per-archive lists of records.
//
// Function 0x41 by index gives the record at that position of the archive, or an empty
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
    struct Archive {
        std::size_t record_size = 0;  // of the empty record past the end
        std::vector<Bytes> records;   // in index order, times rising
    };
    std::map<std::uint16_t, Archive> archives;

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

}  // namespace tsrv_records

}  // namespace zav::meter_sim
