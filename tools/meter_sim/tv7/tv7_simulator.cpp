#include "tv7/tv7_simulator.hpp"

#include <algorithm>

namespace zav::meter_sim {

namespace {

Bytes fit(Bytes record, std::uint16_t count) {
    record.resize(std::size_t{count} * 2, 0);
    return record;
}

const Registration tv7_registration("tv7", [](const Options& o) -> std::unique_ptr<Simulator> {
    auto sim = std::make_unique<Tv7Simulator>(o.address);
    sim->set_counts(0, 0, 0, 0);
    return sim;
});

}  // namespace

Tv7Simulator::Tv7Simulator(std::uint8_t address) : ModbusSimulator(address) {
    // Identification: type 0x1702, firmware 1.05, model 7, serial 123456.
    set_holding_bytes(0x0000, {0x17, 0x02, 0x01, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07, 0xE2, 0x40, 0x00, 0x01});
    set_holding_bytes(0x0DD4, Bytes(220, 0));
    set_holding_bytes(0x0D54, Bytes(222, 0));
    set_holding_bytes(0x0A94, Bytes(38, 0));
}

void Tv7Simulator::set_counts(std::uint16_t hourly, std::uint16_t daily, std::uint16_t monthly,
                              std::uint16_t totals_count) {
    const auto put = [&](std::size_t offset, std::uint16_t value) { holding[0x0A94 + offset / 2] = value; };
    put(0, hourly);
    put(14, daily);
    put(22, monthly);
    put(30, totals_count);
}

Bytes Tv7Simulator::last_request() const {
    std::lock_guard lock(mutex_);
    return request_;
}

ModbusSimulator::ReadResult Tv7Simulator::read_holding(std::uint16_t start, std::uint16_t count) {
    if ((start == 0x0AB4 || start == 0x0B34) && request_.size() == 14) {
        const auto& r = request_;
        if (start == 0x0B34) {
            if (r[6] != 3) return std::uint8_t{0x84};
            const auto it = totals.find(static_cast<std::uint16_t>(r[8] << 8 | r[9]));
            if (it == totals.end()) return no_data_code;
            return fit(it->second, count);
        }
        const DateKey key{r[6], 2000 + r[2], r[0], r[1], r[5]};
        const auto it = dated.find(key);
        if (it == dated.end()) return no_data_code;
        return fit(it->second, count);
    }
    if (start == 0x0AB4 || start == 0x0B34) return no_data_code;
    return ModbusSimulator::read_holding(start, count);
}

std::optional<std::uint8_t> Tv7Simulator::write_registers(std::uint16_t start, std::uint16_t count,
                                                          std::span<const std::uint8_t> data) {
    if (start != 0x0062 || count != 7) return std::uint8_t{2};
    request_.assign(data.begin(), data.end());
    return std::nullopt;
}

}  // namespace zav::meter_sim
