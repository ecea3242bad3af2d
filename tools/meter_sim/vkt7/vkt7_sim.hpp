#pragma once
// A VKT-7 meter: writes are function 16 with a register count of 0, acknowledged by
// [address][0x90][KO][CRC]; 0x3FFF opens the dialogue and must come first, 0x3FFD
// selects the value type, 0x3FFB the archive date [day, month, year − 2000, hour].
// Reads of 0x3FFE answer the elements of the selected type (instantaneous, totals, or
// the archive record of the selected date, `83 03` when there is none); 0x3FF9 answers
// the service information and 0x3FF6 the archive interval.

#include "simulator.hpp"

#include <array>
#include <map>
#include <optional>

namespace zav::meter_sim {

class Vkt7Simulator : public Simulator {
public:
    explicit Vkt7Simulator(std::uint8_t address = 1) : address_(address) {}

    // One element on the wire: big-endian single, then the quality byte.
    static Bytes element(float value, std::uint8_t quality = 0xC0);
    // Elements of the given values, all of one quality.
    static Bytes elements(const std::vector<float>& values, std::uint8_t quality = 0xC0);

    Bytes instant;   // element bytes of value type 4
    Bytes totals;    // element bytes of value type 5
    Bytes service;   // data of 0x3FF9
    Bytes interval;  // data of 0x3FF6
    // Archive records by value type (0, 1, 2) and date bytes [day, month, year byte, hour].
    std::map<std::pair<std::uint8_t, std::array<std::uint8_t, 4>>, Bytes> records;
    void set_record(std::uint8_t type, unsigned year, unsigned month, unsigned day, unsigned hour, Bytes data);

    // The acknowledgement code answered to writes of a register (0 when absent).
    std::map<std::uint16_t, std::uint8_t> write_codes;

    // The selections the meter holds.
    // When set: each archive record is answered with at most this many of its bytes.
    std::optional<std::size_t> record_cut;
    bool opened = false;
    std::optional<std::uint8_t> value_type;
    std::optional<std::array<std::uint8_t, 4>> date;

protected:
    Answer answer(const Bytes& request) override;

private:
    Bytes read_answer(const Bytes& data) const;
    Bytes ack(std::uint8_t code) const;
    Bytes exception(std::uint8_t code) const;
    std::uint8_t address_;
};

}  // namespace zav::meter_sim
