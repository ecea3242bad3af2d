#pragma once
// A KM-5 or KM-5M heat meter: answers 16-byte command frames addressed to its own
// network number, from its version, values, clock, status bytes, parameters and three
// dated, indexed archives. Built from the frame layouts alone: its checksums and
// number encoding are its own.

#include "simulator.hpp"

#include <array>
#include <map>
#include <set>

namespace zav::meter_sim {

// A record's clock bytes: day, month, year − 2000, hour, minute, second.
using Km5Clock = std::array<std::uint8_t, 6>;

struct Km5Record {
    Km5Clock clock{};
    // KM-5: the fourteen floats from offset 13. KM-5M: section 1 "ta", "Tpit"; section 2
    // seven averages; section 4 fourteen integrators.
    std::vector<float> floats;
    std::vector<float> averages;
    std::vector<float> integrators;
    std::array<std::uint8_t, 10> fault_mask{};
    std::uint8_t fault_byte = 0;
};

struct Km5Archive {
    bool has_records = true;
    std::uint16_t nmax = 1000;
    std::uint16_t last = 0;  // the last (KM-5) or current (KM-5M) record index
    std::map<std::uint16_t, Km5Record> records;
};

class Km5Simulator : public Simulator {
public:
    // `address`: the four address bytes as they stand in a frame.
    Km5Simulator(std::array<std::uint8_t, 4> address, bool km5m);

    std::optional<std::size_t> request_length(std::span<const std::uint8_t> buffered) const override;

    // An answer frame: address, `code`, `data` (zero padded), XOR, sum; `size` bytes.
    Bytes frame(std::uint8_t code, const Bytes& data, std::size_t size) const;
    static std::uint8_t command_of(const Bytes& request) { return request.size() > 4 ? request[4] : 0; }

    // State; change it under locked() once the simulator is served.
    bool km5m;
    std::array<std::uint8_t, 5> version{' ', '2', '.', '1', '0'};  // KM-5M command 0, KM-5 command 9
    std::uint8_t model_byte = 0x4B;                                // KM-5M command 0 byte 11
    std::uint8_t type = 3;                                         // KM-5 command 0 byte 5
    bool knows_command_9 = true;
    bool knows_command_123 = true;
    std::array<float, 16> instant{};                    // command 123
    std::map<std::uint8_t, std::vector<float>> groups;  // command 44 by N
    Km5Clock clock{
        15, 6, 24, 0, 12, 30,
    };                                                     // command 95 (byte 9 unused)
    std::array<float, 7> totals{};                         // command 95
    std::array<std::uint8_t, 3> status{};                  // command 8
    std::array<std::pair<float, float>, 21> parameters{};  // KM-5M command 16 (total: two parts)
    std::map<std::uint8_t, std::uint8_t> parameter_echo;   // byte 7 sent instead of N
    std::array<Km5Archive, 3> archives;                    // hourly, daily, monthly
    std::optional<std::uint8_t> record_month;  // every hourly record's month byte (13: a date that cannot be)
    bool records_chained = false;              // command 55 answers `count` record frames back to back

    // Faults kept in the state (the standalone process sets them by arguments).
    std::set<std::uint8_t> bad_xor;                 // commands answered with a wrong XOR byte
    std::set<std::uint8_t> bad_sum;                 // ... with a wrong sum byte
    std::map<std::uint8_t, std::uint8_t> refusals;  // command → code in byte 4 (0xEF, 0xF0, 0xF1, 0xFE, 0xF2)
    std::set<std::uint8_t> ignored;                 // commands never answered

protected:
    Answer answer(const Bytes& request) override;

private:
    Bytes answer_frame(const Bytes& request);
    Bytes record_frame(std::uint8_t kind, std::uint16_t index) const;
    Bytes search(const Bytes& request, std::size_t size) const;

    std::array<std::uint8_t, 4> address_;
};

// Requests of this KM-5 command.
RequestMatch km5_command_is(std::uint8_t command);

// The standalone KM-5 (model "km5"), from its settings (`km5_settings` in km5_sim.cpp;
// `meter_sim --help` lists them). With `Options::clock` the meter's clock shows it and the
// hourly records end at its hour, gaining one as each hour begins.
std::unique_ptr<Km5Simulator> make_km5_simulator(const Options& options);

}  // namespace zav::meter_sim
