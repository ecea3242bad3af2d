// The bounds of a KM-5 and KM-5M archive walk against a meter whose header names the
// fullest archive and whose records cannot be stored.
#include "tcp_poller/driver/km5/km5.hpp"

#include "async/cancellation.hpp"
#include "km5/km5_sim.hpp"
#include "tcp_poller/driver/km5/km5_test_support.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zav::driver {
namespace {

using namespace km5::testing;
using meter_sim::Km5Record;
using meter_sim::Km5Simulator;
using records::PollDataType;
using ::testing::Contains;
using ::testing::IsEmpty;

// The archive's records as the meter answers them, and the requests of one command.
struct Walk {
    DriverPollResult result;
    std::size_t record_requests = 0;
};

// A meter whose hourly header says "full, 65,535 records" and whose first `count` records carry
// `clock`; the walk asks 05.03.2024 10:00 to 12:00 (three hours) with a margin of 2 and a run
// of 5 unusable records.
Walk walk_full_archive(bool km5m, meter_sim::Km5Clock clock, std::uint16_t count) {
    Km5Simulator sim(kAddress, km5m);
    auto& archive = sim.archives[0];
    archive.nmax = 65535;
    archive.last = 65535;
    for (std::uint16_t i = 0; i < count; ++i) {
        Km5Record r;
        r.clock = clock;
        r.clock[4] = static_cast<std::uint8_t>(i % 60);  // minutes on, so that each record advances
        r.clock[3] = static_cast<std::uint8_t>(clock[3] + i / 60);
        r.floats.assign(14, 1.0f);
        r.averages.assign(7, 1.0f);
        r.integrators.assign(14, 1.0f);
        archive.records[i] = r;
    }
    auto server = meter_sim::serve(sim);
    boost::asio::io_context io;
    auto connection = tcp_poller::test_support::connect(io, server->port());
    const auto device = km5_device();
    async::CancellationToken cancel;
    ArchiveRequest request{PollDataType::Hourly, NaiveDateTime{2024, 3, 5, 10, 0, 0, 0},
                           NaiveDateTime{2024, 3, 5, 12, 0, 0, 0}, std::nullopt, std::nullopt};
    request.walk = WalkLimits{.margin = 2, .unusable_run = 5};
    Walk out;
    out.result = tcp_poller::test_support::run(io, Km5Driver().read_archive(connection, device, request, cancel));
    const std::uint8_t command = km5m ? 15 : 55;
    for (const auto& r : sim.requests()) out.record_requests += r.size() > 4 && r[4] == command;
    return out;
}

TEST(Km5Walk, AFullArchiveOfImpossibleDatesEndsAfterTheRunWithAWarning) {
    for (const bool km5m : {false, true}) {
        SCOPED_TRACE(km5m ? "KM-5M" : "KM-5");
        // Day 1 of month 13: no record of the 65,536 the header names can be stored.
        const auto walked = walk_full_archive(km5m, {1, 13, 24, 10, 0, 0}, 100);
        EXPECT_THAT(walked.result.readings, IsEmpty());
        EXPECT_EQ(walked.record_requests, km5m ? 15u : 5u);  // KM-5M: three sections a record
        EXPECT_THAT(walked.result.log_lines,
                    Contains("  Архив: 5 непригодных записей подряд (невозможная дата или запись вне периода), чтение "
                             "остановлено"));
    }
}

TEST(Km5Walk, RecordsPastWhatThePeriodHoldsEndTheWalkKeepingThoseRead) {
    for (const bool km5m : {false, true}) {
        SCOPED_TRACE(km5m ? "KM-5M" : "KM-5");
        // Valid records a minute apart from 10:00: the three hours hold 3 records, plus the
        // margin of 2; the five read stay.
        const auto walked = walk_full_archive(km5m, {5, 3, 24, 10, 0, 0}, 100);
        EXPECT_EQ(walked.result.readings.size(), 5u);
        EXPECT_EQ(walked.record_requests, km5m ? 15u : 5u);
        EXPECT_THAT(walked.result.log_lines,
                    Contains(
                        "  Архив: запрошено 5 записей, больше, чем вмещает период (3 + запас 2), чтение остановлено"));
    }
}

}  // namespace
}  // namespace zav::driver
