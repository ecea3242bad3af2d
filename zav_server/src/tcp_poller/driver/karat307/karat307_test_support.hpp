#pragma once
// Tests only: a Карат-307 served on loopback by the Karat simulator (KaratMeter), with its
// context read and its archives walked.

#include "karat307/karat307_sim.hpp"
#include "tcp_poller/driver/karat307/karat307.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/test_support.hpp"

#include <optional>

namespace zav::driver::karat307::testing {

using fake_meter::Bytes;
using fake_meter::hex;
using meter_sim::KaratSimulator;
using records::DeviceType;
using records::PollDataType;
using tcp_poller::test_support::run;

inline constexpr const char* log_target = "zav_server::tcp_poller::driver::karat307";

// A Карат-307 with V1, G2 and Tmin, in МПа and МВт·ч, served on loopback.
class KaratMeter : public tcp_poller::test_support::SimulatedMeterTest<KaratSimulator> {
protected:
    KaratMeter() : SimulatedMeterTest(DeviceType::Karat307) {
        sim.set_configuration(hex("05 10 21 D1 FF"));
        sim.set_units(1, 3);
        Bytes block = KaratSimulator::float_slot(1.0f);
        for (const auto& s : {KaratSimulator::float_slot(2.5f), KaratSimulator::u32_slot(720)})
            block.insert(block.end(), s.begin(), s.end());
        block.resize(220, 0);
        sim.blocks[0x2000] = block;
        start();
    }

    // A record of 15.03.2024 at `hour`:00 whose V1 is `v1`.
    static Bytes hourly(unsigned day, unsigned hour, float v1) {
        Bytes area = KaratSimulator::float_slot(v1);
        area.resize(220, 0);
        return KaratSimulator::record(2024, 3, day, hour, 0, area);
    }

    KaratContext context() { return run(io, karat307_read_context(*connection)); }

    DriverPollResult walk(PollDataType type, std::optional<NaiveDateTime> from, std::optional<NaiveDateTime> to = {},
                          std::optional<std::uint16_t> start_index = {}, std::optional<std::uint16_t> max_records = {},
                          bool header_lines = false) {
        const auto ctx = context();
        sim.clear_requests();
        connection->start_exchange_log();  // the walk's exchanges only
        return run(io, karat307_walk_archive(*connection, device, ctx,
                                             ArchiveRequest{type, from, to, start_index, max_records}, cancel,
                                             {nullptr, header_lines}));
    }
};

}  // namespace zav::driver::karat307::testing
