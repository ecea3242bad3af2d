// Walking models against their simulators, through the session the driver opens: each record
// reaches the receiver while the meter is still being read, with the values, lines and order of
// the driver's own archive read, and a receiver gone mid-walk ends the walk without reading on.
#include "async/cancellation.hpp"
#include "async/channel.hpp"
#include "km5/km5_sim.hpp"
#include "sks3/sks3_sim.hpp"
#include "tcp_poller/driver/km5/km5.hpp"
#include "tcp_poller/driver/session.hpp"
#include "tcp_poller/driver/sks3/sks3.hpp"
#include "tcp_poller/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace zav::driver {
namespace {

using records::PollDataType;
using tcp_poller::test_support::answered_exchanges;
using tcp_poller::test_support::connect;
using tcp_poller::test_support::run;
using tcp_poller::test_support::test_device;

constexpr std::size_t kRecords = 6;

// A model: its meter holding kRecords hourly records, its driver and device, the walk over
// every record, the exchanges one record takes and those of the whole walk.
struct WalkingModel {
    const char* name;
    std::function<std::unique_ptr<meter_sim::Simulator>()> meter;
    std::shared_ptr<const Driver> driver;
    records::Device device;
    ArchiveRequest request;
    std::size_t exchanges_per_record;
    std::size_t walk_exchanges;
};

std::unique_ptr<meter_sim::Simulator> km5_meter(bool km5m) {
    auto sim = std::make_unique<meter_sim::Km5Simulator>(std::array<std::uint8_t, 4>{0x78, 0x56, 0x34, 0x12}, km5m);
    auto& archive = sim->archives[0];
    for (std::uint16_t i = 0; i < kRecords; ++i) {
        meter_sim::Km5Record r;
        r.clock = {1, 3, 24, static_cast<std::uint8_t>(i), 0, 0};
        r.floats.assign(km5m ? 2 : 14, static_cast<float>(i));
        r.averages.assign(7, 1.0f);
        r.integrators.assign(14, static_cast<float>(100 + i));
        archive.records[i] = r;
    }
    archive.last = kRecords - 1;
    return sim;
}

WalkingModel km5_model(bool km5m) {
    auto device = test_device(records::DeviceType::Km5, 1);
    device.serial_number = "12345678";
    return {km5m ? "KM-5M" : "KM-5",
            [km5m] { return km5_meter(km5m); },
            std::make_shared<Km5Driver>(),
            device,
            ArchiveRequest{PollDataType::Hourly, NaiveDateTime{2024, 3, 1, 0, 0, 0, 0},
                           NaiveDateTime{2024, 3, 1, kRecords - 1, 0, 0, 0}, std::nullopt, std::nullopt},
            km5m ? 3u : 1u,
            km5m ? 3 + 3 * kRecords : 5 + kRecords};  // identification, header and search; the records
}

WalkingModel sks3_model() {
    return {"SKS-3",
            [] {
                auto sim = std::make_unique<meter_sim::Sks3Simulator>(5);
                for (unsigned i = 0; i < kRecords; ++i) {
                    sim->archives[0x04].push_back(meter_sim::Sks3Simulator::archive_record(2024, 3, 5, 23 - i, 0, i));
                }
                return sim;
            },
            std::make_shared<Sks3Driver>(),
            test_device(records::DeviceType::Sks3, 5),
            ArchiveRequest{PollDataType::Hourly, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
            1,
            2 + kRecords + 1};  // link and selection; the records; the acknowledgement after them
}

std::vector<WalkingModel> models() { return {km5_model(false), km5_model(true), sks3_model()}; }

// A served meter of the model and a connection to it.
struct Served {
    explicit Served(boost::asio::io_context& io, const WalkingModel& model)
        : sim(model.meter()), server(meter_sim::serve(*sim)), connection(connect(io, server->port())) {}
    std::size_t exchanges() const { return answered_exchanges(connection).size(); }

    std::unique_ptr<meter_sim::Simulator> sim;
    std::unique_ptr<fake_meter::FakeMeter> server;
    modbus::DeviceConnection connection;
};

// What the receiver took, and the exchanges the connection had answered at each record.
struct Received {
    std::vector<records::Reading> readings;
    std::vector<std::string> lines;
    std::vector<std::size_t> exchanges_at;
};

// Takes the hand-over's items until the walk ends, or goes away after `keep` records.
boost::asio::awaitable<void> receive(async::Receiver<HandOverItem> items, const Served& meter, Received& got,
                                     std::size_t keep) {
    while (got.readings.size() < keep) {
        auto item = co_await items.recv();
        if (!item) break;
        if (auto* reading = std::get_if<records::Reading>(&*item)) {
            got.exchanges_at.push_back(meter.exchanges());
            got.readings.push_back(std::move(*reading));
        } else {
            got.lines.push_back(std::get<std::string>(*item));
        }
    }
}

// Runs `walk` handing over to a receiver that keeps at most `keep` records; rethrows the
// walk's failure.
Received walk_to_receiver(boost::asio::io_context& io, const Served& meter,
                          std::function<boost::asio::awaitable<void>(ArchiveHandOver&)> walk, std::size_t keep) {
    auto [items_tx, items_rx] = async::make_channel<HandOverItem>(hand_over_capacity);
    std::exception_ptr failure;
    auto walking = [&walk](async::Sender<HandOverItem> tx) -> boost::asio::awaitable<void> {
        ArchiveHandOver out(std::move(tx));  // the channel ends with the walk
        auto task = walk(out);
        co_await std::move(task);
    };
    boost::asio::co_spawn(io, walking(std::move(items_tx)), [&failure](std::exception_ptr e) { failure = e; });
    Received got;
    run(io, receive(std::move(items_rx), meter, got, keep));
    if (failure) std::rethrow_exception(failure);
    return got;
}

TEST(WalkingModels, EachRecordArrivesWhileTheMeterIsStillReadAsTheDriversOwnReadHasIt) {
    for (const auto& model : models()) {
        SCOPED_TRACE(model.name);
        boost::asio::io_context io;
        async::CancellationToken cancel;
        Served reference(io, model);
        const auto expected =
            run(io, model.driver->read_archive(reference.connection, model.device, model.request, cancel));
        ASSERT_EQ(expected.readings.size(), kRecords);

        Served meter(io, model);
        auto session = model.driver->open_session(meter.connection, model.device);
        std::uint64_t counted = 0;
        const auto got = walk_to_receiver(
            io, meter,
            [&](ArchiveHandOver& out) -> boost::asio::awaitable<void> {
                auto task = session->read_archive_range(model.request, cancel, true, out);
                counted = co_await std::move(task);
            },
            kRecords + 1);
        EXPECT_EQ(counted, kRecords);
        EXPECT_EQ(got.readings, expected.readings);
        EXPECT_EQ(got.lines, expected.log_lines);
        EXPECT_EQ(meter.exchanges(), model.walk_exchanges);
        // The first record arrived while all but one of the others were still to be read.
        ASSERT_FALSE(got.exchanges_at.empty());
        EXPECT_LE(got.exchanges_at.front() + (kRecords - 2) * model.exchanges_per_record, meter.exchanges());
    }
}

TEST(WalkingModels, AReceiverGoneMidWalkEndsItWithoutReadingOn) {
    constexpr std::size_t kept = 2;
    for (const auto& model : models()) {
        SCOPED_TRACE(model.name);
        boost::asio::io_context io;
        async::CancellationToken cancel;
        Served meter(io, model);
        auto session = model.driver->open_session(meter.connection, model.device);
        DriverPollResult result;
        const auto got = walk_to_receiver(
            io, meter,
            [&](ArchiveHandOver& out) -> boost::asio::awaitable<void> {
                auto task = session->read_archive_handing_records(model.request, cancel, out);
                result = co_await std::move(task);
            },
            kept);
        ASSERT_EQ(got.readings.size(), kept);
        EXPECT_TRUE(result.readings.empty());
        // At most the record in flight when the receiver went is read after it; the rest are not.
        EXPECT_LE(meter.exchanges(), got.exchanges_at.back() + model.exchanges_per_record);
        EXPECT_LE(meter.exchanges() + (kRecords - kept - 1) * model.exchanges_per_record, model.walk_exchanges);
    }
}

}  // namespace
}  // namespace zav::driver
