#pragma once
// A Karat-306/307/308 meter: holding-register blocks read at their start register
// (model code 0x0708, configuration 0x0106, units 0x0217/0x0218, current values 0x2000,
// clock 0x0062, factory constants 0x0101, firmware 0x0600, battery 0x3003, status
// 0x3005) and seven archives of 240-byte records. The archive pointer is set by a search
// date written to 0x0060 (the first record at or after that hour) or a start index
// written to 0x0061 (1 = the oldest record); a read at an archive's first register
// returns the record at the pointer, a read at its next register moves the pointer on
// first. Past the end the meter returns an empty record (year byte 0xFF).

#include "simulator.hpp"

#include <array>
#include <optional>

namespace zav::meter_sim {

class KaratSimulator : public ModbusSimulator {
public:
    explicit KaratSimulator(std::uint8_t address = 1);

    // Blocks answered at their start register: the stored bytes cut or padded with zeros
    // to the requested length. Unset registers answer exception 2.
    std::map<std::uint16_t, Bytes> blocks;
    void set_model(std::uint16_t code);          // 0x0708, low byte first
    void set_configuration(const Bytes& codes);  // 0x0106: byte 0 unused, then the codes
    void set_units(std::uint8_t pressure, std::uint8_t energy);

    // Archive k (0 hourly, 1 daily, 2 monthly, 3 integral, 4 faults, 5 events,
    // 6 protected journal): records in archive order, each answered as stored (a
    // shorter one makes a short answer).
    std::array<std::vector<Bytes>, 7> archives;

    // A 240-byte record of that minute with `area` (value slots or event text) from byte 18.
    static Bytes record(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute, const Bytes& area);
    static Bytes empty_record();
    // Value slots: a little-endian single or unsigned 32-bit number.
    static Bytes float_slot(float value);
    static Bytes u32_slot(std::uint32_t value);

    // The last positioning write: the search date [hour, day, month, year % 100] or the index.
    std::optional<std::array<std::uint8_t, 4>> search_date;
    std::optional<std::uint16_t> start_index;

protected:
    ReadResult read_holding(std::uint16_t start, std::uint16_t count) override;
    std::optional<std::uint8_t> write_registers(std::uint16_t start, std::uint16_t count,
                                                std::span<const std::uint8_t> data) override;

private:
    std::array<std::size_t, 7> pointer_{};
};

}  // namespace zav::meter_sim
