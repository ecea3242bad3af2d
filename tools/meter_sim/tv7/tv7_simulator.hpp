#pragma once
// The TV7 heat meter: banks of registers for identification (0x0000), instantaneous
// values (0x0DD4) and totals (0x0D54), the archive information block (0x0A94), and the
// archive request written at 0x0062 that selects a dated record (served at 0x0AB4) or
// a totals record by index (served at 0x0B34). A record that is not there answers
// exception `no_data_code` (0x84 unless changed).

#include "simulator.hpp"

#include <map>
#include <memory>
#include <tuple>

namespace zav::meter_sim {

class Tv7Simulator : public ModbusSimulator {
public:
    explicit Tv7Simulator(std::uint8_t address = 1);

    // The key of a dated record: kind (0 hourly, 1 daily, 2 monthly), year, month, day,
    // hour (minutes and seconds of the request are not part of the key).
    using DateKey = std::tuple<std::uint8_t, int, unsigned, unsigned, unsigned>;
    std::map<DateKey, Bytes> dated;         // 206-byte records
    std::map<std::uint16_t, Bytes> totals;  // 192-byte records by index
    std::uint8_t no_data_code = 0x84;

    // Puts the counts of the four kinds (hourly, daily, monthly, totals) into the info block.
    void set_counts(std::uint16_t hourly, std::uint16_t daily, std::uint16_t monthly, std::uint16_t totals_count);
    // The last archive request written at 0x0062 (14 bytes), empty before the first.
    Bytes last_request() const;

protected:
    ReadResult read_holding(std::uint16_t start, std::uint16_t count) override;
    std::optional<std::uint8_t> write_registers(std::uint16_t start, std::uint16_t count,
                                                std::span<const std::uint8_t> data) override;

private:
    Bytes request_;
};

// The TV7's number layouts, each word high byte first: a float low word first (the bytes
// b0 b1 b2 b3 hold the pattern b2 b3 b0 b1), a double lowest word first.
void tv7_put_float(Bytes& bytes, std::size_t at, float value);
void tv7_put_double(Bytes& bytes, std::size_t at, double value);

// The standalone TV7 (model "tv7"), from its settings (`tv7_settings` in tv7_simulator.cpp;
// `meter_sim --help` lists them). Hourly records come every hour, daily ones every day at
// 00:00, monthly ones on the first of each month at 00:00, totals records (by index) one a
// day. With `Options::clock` the meter's clock shows it and, unless `start` is given, each
// kind's records end at its hour, day or month and gain one as each begins.
std::unique_ptr<Tv7Simulator> make_tv7_simulator(const Options& options);

}  // namespace zav::meter_sim
