// The models that walk their archive, each against its simulator through the server's driver
// table: a session hands every record and line over as the walk reads them, the same ones the
// driver's own archive read keeps with the same requests, the first record reaching the receiver
// while most of the others are still to be asked; and a receiver gone mid-walk ends the walk within
// the record under way, the poll's range then returning nothing. The hand-over holds one item, so
// that the walk and the receiver take turns however the scheduler orders them.
#include "async/cancellation.hpp"
#include "async/channel.hpp"
#include "simulator.hpp"
#include "tcp_poller/driver/session.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/test_support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zav::driver {
namespace {

using records::DeviceType;
using records::PollDataType;
using tcp_poller::test_support::run;

struct WalkCase {
    const char* name;
    const char* model;  // the simulator's
    DeviceType type;
    std::map<std::string, std::string> settings;
    ArchiveRequest request;
    std::size_t records;            // what the walk reads
    std::size_t record_exchanges;   // the exchanges of one record
    std::size_t closing_exchanges;  // after the last record
    bool clocked = false;           // the simulator's archive ends at its clock's hour
    std::uint8_t address = 1;
    const char* serial = nullptr;  // the device's, when its driver addresses the meter by it
};

const NaiveDateTime first_hour{2024, 3, 1, 0, 0, 0, 0};

// A Vzlet model's six hours up to its clock, walked by index from the first.
WalkCase vzlet_case(const char* model, DeviceType type, std::size_t record_exchanges) {
    return {model,
            model,
            std::move(type),
            {{"hours", "6"}},
            ArchiveRequest{PollDataType::Hourly, {}, {}, {}, {}},
            6,
            record_exchanges,
            0,
            true};
}

std::vector<WalkCase> walk_cases() {
    const ArchiveRequest km5_hours{
        PollDataType::Hourly, NaiveDateTime{2024, 1, 1, 0, 0, 0, 0}, NaiveDateTime{2024, 1, 1, 5, 0, 0, 0}, {}, {}};
    return {
        // KM-5: identification, header and search, then a record an exchange; KM-5M three.
        {"km5", "km5", DeviceType::Km5, {{"records", "6"}}, km5_hours, 6, 1, 0, false, 1, "12345678"},
        {"km5m", "km5", DeviceType::Km5, {{"records", "6"}, {"km5m", "1"}}, km5_hours, 6, 3, 0, false, 1, "12345678"},
        // SKS-3 acknowledges the archive after its records.
        {"sks3",
         "sks3",
         DeviceType::Sks3,
         {{"records", "6"}},
         ArchiveRequest{PollDataType::Hourly, {}, {}, {}, {}},
         6,
         1,
         1,
         false,
         5},
        {"tv7",
         "tv7",
         DeviceType::Tv7,
         {{"start", "2024-03-01"}, {"hourly", "6"}},
         ArchiveRequest{PollDataType::Hourly, first_hour, NaiveDateTime{2024, 3, 1, 5, 0, 0, 0}, {}, {}},
         6,
         2,
         0},
        {"vkt7",
         "vkt7",
         DeviceType::Vkt7,
         {{"days", "6"}},
         ArchiveRequest{
             PollDataType::Daily, NaiveDateTime{2024, 2, 1, 0, 0, 0, 0}, NaiveDateTime{2024, 2, 6, 0, 0, 0, 0}, {}, {}},
         6,
         2,
         0},
        // Magika closes the archive with its END command however the walk ends.
        {"magika",
         "magika",
         DeviceType::Magika,
         {{"start", "2024-03-01"}, {"hourly", "6"}},
         ArchiveRequest{PollDataType::Hourly, first_hour, {}, {}, {}},
         6,
         2,
         1},
        // The Vzlet models' archives end at their clock's hour; TSRV-024 walks its four archives side
        // by side, an hour being four records.
        vzlet_case("vzlet_tsrv03x", DeviceType::VzletTsrv03x, 1),
        vzlet_case("vzlet_tsrv043", DeviceType::VzletTsrv043, 1),
        vzlet_case("vzlet_tsrv024", DeviceType::VzletTsrv024, 4),
    };
}

// One simulated meter of a case (a clock it follows stands still) and a connection to it
// without pacing.
struct Meter {
    explicit Meter(const WalkCase& c) {
        meter_sim::Options options;
        options.settings = c.settings;
        options.address = c.address;
        if (c.clocked) options.clock = [] { return std::chrono::sys_seconds(std::chrono::seconds(clock_seconds)); };
        sim = meter_sim::make_simulator(c.model, options);
        server = meter_sim::serve(*sim);
        connection.emplace(tcp_poller::test_support::connect(io, server->port()));
        tcp_poller::test_support::without_pacing(*connection);
    }

    static constexpr std::int64_t clock_seconds = 1'710'072'000;  // 10.03.2024 12:00 UTC
    std::unique_ptr<meter_sim::Simulator> sim;
    std::unique_ptr<fake_meter::FakeMeter> server;
    boost::asio::io_context io;
    std::optional<modbus::DeviceConnection> connection;
};

struct Handed {
    std::vector<records::Reading> readings;
    std::vector<std::string> lines;
};

records::Device device_of(const WalkCase& c) {
    auto device = tcp_poller::test_support::test_device(c.type, c.address);
    if (c.serial != nullptr) device.serial_number = c.serial;
    return device;
}

class WalkingDrivers : public ::testing::TestWithParam<WalkCase> {
protected:
    records::Device device = device_of(GetParam());
    FixedDriverNow now{DateTime::from_unix(Meter::clock_seconds)};
    async::CancellationToken cancel;
};

TEST_P(WalkingDrivers, ASessionHandsOverWhatTheArchiveReadKeepsBeforeTheWalkGoesOn) {
    const auto& c = GetParam();
    const Driver& driver = get_driver(c.type);
    Meter kept_meter(c);
    const auto kept = run(kept_meter.io, driver.read_archive(*kept_meter.connection, device, c.request, cancel));
    ASSERT_EQ(kept.readings.size(), c.records);
    const auto whole_walk = kept_meter.sim->requests().size();

    Meter meter(c);
    auto session = driver.open_session(*meter.connection, device);
    auto [items_tx, items_rx] = async::make_channel<HandOverItem>(1);
    std::optional<std::size_t> asked_at_first_reading;
    Handed handed;
    auto receive = [&](async::Receiver<HandOverItem> items) -> boost::asio::awaitable<void> {
        while (auto item = co_await items.recv()) {
            if (auto* reading = std::get_if<records::Reading>(&*item)) {
                if (!asked_at_first_reading) asked_at_first_reading = meter.sim->requests().size();
                handed.readings.push_back(std::move(*reading));
            } else {
                handed.lines.push_back(std::get<std::string>(*item));
            }
        }
    };
    boost::asio::co_spawn(meter.io, receive(std::move(items_rx)), boost::asio::detached);
    auto walk = [&](async::Sender<HandOverItem> items) -> boost::asio::awaitable<std::uint64_t> {
        ArchiveHandOver out(std::move(items));
        auto task = session->read_archive_range(c.request, cancel, true, out);
        co_return co_await std::move(task);
    };
    const auto counted = run(meter.io, walk(std::move(items_tx)));

    EXPECT_EQ(counted, c.records);
    EXPECT_EQ(meter.sim->requests(), kept_meter.sim->requests());
    ASSERT_TRUE(asked_at_first_reading.has_value());
    // At most the first two records and the request under way were asked when the first arrived.
    EXPECT_LE(*asked_at_first_reading + (c.records - 3) * c.record_exchanges, whole_walk)
        << "the first record came only after the walk";
    EXPECT_EQ(handed.readings, kept.readings);
    EXPECT_EQ(handed.lines, kept.log_lines);
}

TEST_P(WalkingDrivers, AReceiverGoneMidWalkEndsItWithinTheRecordUnderWay) {
    const auto& c = GetParam();
    const Driver& driver = get_driver(c.type);
    Meter whole(c);
    run(whole.io, driver.read_archive(*whole.connection, device, c.request, cancel));
    const auto whole_walk = whole.sim->requests().size();

    Meter meter(c);
    auto session = driver.open_session(*meter.connection, device);
    auto [items_tx, items_rx] = async::make_channel<HandOverItem>(1);
    std::size_t asked_when_gone = 0;
    // Takes the items up to the first record, then is gone.
    auto receive = [&](async::Receiver<HandOverItem> items) -> boost::asio::awaitable<void> {
        while (auto item = co_await items.recv()) {
            if (std::holds_alternative<records::Reading>(*item)) break;
        }
        asked_when_gone = meter.sim->requests().size();
    };
    boost::asio::co_spawn(meter.io, receive(std::move(items_rx)), boost::asio::detached);
    ArchiveHandOver out(std::move(items_tx));
    const auto result = run(meter.io, session->read_archive_handing_records(c.request, cancel, out));

    ASSERT_GT(asked_when_gone, 0u);
    EXPECT_LE(meter.sim->requests().size(), asked_when_gone + c.record_exchanges + c.closing_exchanges);
    EXPECT_LT(meter.sim->requests().size(), whole_walk);
    EXPECT_LE(out.readings_handed(), 2u);
    EXPECT_TRUE(result.readings.empty());
    EXPECT_TRUE(result.log_lines.empty());
}

INSTANTIATE_TEST_SUITE_P(Models, WalkingDrivers, ::testing::ValuesIn(walk_cases()),
                         [](const ::testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zav::driver
