// The SKS-3 driver against the SKS-3 simulator (tools/meter_sim/sks3), whose telegrams
// are checked once with pyMeterBus.
#include "tcp_poller/driver/sks3/sks3.hpp"

#include "async/cancellation.hpp"
#include "sks3/sks3_sim.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/test_support.hpp"
#include "testing/run_python.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zav::driver::sks3 {
namespace {

using meter_sim::Fault;
using meter_sim::Sks3Simulator;
using records::PollDataType;
using tcp_poller::test_support::connect;
using tcp_poller::test_support::run;
using tcp_poller::test_support::test_device;
using ::testing::ElementsAre;

constexpr std::uint8_t address = 0x05;

std::vector<std::string> energies(const DriverPollResult& r) {
    std::vector<std::string> out;
    for (const auto& reading : r.readings) out.push_back(fixed_number(reading.values.at(1).value, 0));
    return out;
}

struct Sks3SimTest : ::testing::Test {
    boost::asio::io_context io;
    records::Device device = test_device(records::DeviceType::Sks3, address);
    async::CancellationToken cancel;
    Sks3Simulator sim{address};

    Sks3SimTest() {
        for (unsigned i = 0; i < 5; ++i) {
            sim.archives[0x04].push_back(Sks3Simulator::archive_record(2024, 3, 5, 14 - i, 0, 10000 - i));
        }
    }
    DriverPollResult archive() {
        auto meter = meter_sim::serve(sim);
        auto c = connect(io, meter->port());
        return run(io, sks3_read_archive(c, device, ArchiveRequest{PollDataType::Hourly, {}, {}, {}, {}}, cancel));
    }
};

TEST_F(Sks3SimTest, CurrentValues) {
    auto meter = meter_sim::serve(sim);
    auto c = connect(io, meter->port());
    const auto r = run(io, sks3_read_current(c, device));
    std::vector<std::string> items;
    for (const auto& v : r.readings.at(0).values) items.push_back(summary_item(v));
    EXPECT_THAT(items, ElementsAre("serial_number=12345678", "manufacturer=ABC", "version=1.0000",
                                   "medium=Heat (outlet)", "status=OK", "energy=10000.0000 Wh", "volume=1.0000 m³",
                                   "temp_flow=70.5000 °C", "datetime=05.03.2024 14:30"));
    EXPECT_THAT(sim.requests(), ElementsAre(snd_nke_frame(address), req_ud2_frame(address, false)));
}

TEST_F(Sks3SimTest, ArchiveLenientAndStrictReadEveryRecordOnce) {
    for (const bool strict : {false, true}) {
        sim.strict_fcb = strict;
        sim.clear_requests();
        const auto r = archive();
        EXPECT_THAT(energies(r), ElementsAre("10000", "9999", "9998", "9997", "9996")) << strict;
        EXPECT_EQ(r.log_lines.back(), "  ACK — конец архива, прочитано 5 записей");
        EXPECT_EQ(sim.requests().size(), 8u);
    }
}

// A telegram lost on the way: the next request inverts the frame count bit all the same,
// so the meter, strict or not, takes the telegram as received and the record is skipped
// in this read (the next poll's gap detection asks for it again).
TEST_F(Sks3SimTest, ACorruptedTelegramIsNotAskedForAgain) {
    for (const bool strict : {false, true}) {
        sim.strict_fcb = strict;
        sim.clear_requests();
        auto bad = sim.rsp_ud(Sks3Simulator::archive_record(2024, 3, 5, 12, 0, 9998));
        bad[bad.size() - 2] ^= 0x01;
        sim.inject(Fault::replace(bad), meter_sim::request_number(4));
        const auto r = archive();
        EXPECT_THAT(energies(r), ElementsAre("10000", "9999", "9997", "9996")) << strict;
    }
}

// A meter that repeats a record above `to` for ever: the read stops at the repeat, which
// does not lie before the record it follows.
TEST_F(Sks3SimTest, AnArchiveThatNeverEnds) {
    sim.endless_archive = true;
    sim.archives[0x04] = {Sks3Simulator::archive_record(2024, 3, 5, 15, 0, 10001)};
    auto meter = meter_sim::serve(sim);
    auto c = connect(io, meter->port());
    const auto r =
        run(io, sks3_read_archive(c, device,
                                  ArchiveRequest{PollDataType::Hourly, {}, NaiveDateTime{2024, 3, 5, 14, 0}, {}, {}},
                                  cancel, 4));
    EXPECT_TRUE(r.readings.empty());
    EXPECT_EQ(r.log_lines.back(),
              "  Архив не продвигается: запись за 05.03.2024 15:00:00 после записи за 05.03.2024 15:00:00, "
              "чтение остановлено");
}

TEST(Sks3Simulator, TelegramsReadByPyMeterBus) {
    Sks3Simulator sim(address);
    const auto frames = {sim.rsp_ud(sim.current_records),
                         sim.rsp_ud(Sks3Simulator::archive_record(2024, 3, 5, 14, 30, 10000))};
    std::string args;
    for (const auto& f : frames) args += fake_meter::to_hex(f) + ",";
    for (auto& ch : args) {
        if (ch == ' ') ch = '_';
    }
    const auto run = zav::shell::run_python_script(R"(
import sys, meterbus
for text in sys.argv[1].strip(",").split(","):
    t = meterbus.load(bytes.fromhex(text.replace("_", "")))
    print(";".join(str(r.interpreted["value"]) for r in t.body.bodyPayload.records))
)",
                                                   args);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "10000;1;70.5;2024-03-05T14:30\n2024-03-05T14:30;10000");
    // The standalone process makes the same simulator.
    EXPECT_NE(meter_sim::make_simulator("sks3", meter_sim::Options{address, {{"strict", "1"}}}), nullptr);
}

}  // namespace
}  // namespace zav::driver::sks3
