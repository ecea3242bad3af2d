// The session of a model that walks its archive: each record is handed over as the walk reads
// it, a walk whose receiver takes nothing stops at the hand-over's bound, and the driver's own
// archive read keeps everything in its result.
#include "async/cancellation.hpp"
#include "async/channel.hpp"
#include "fake_meter.hpp"
#include "tcp_poller/driver/session.hpp"
#include "tcp_poller/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zav::driver {
namespace {

using records::DeviceType;
using records::Reading;
using tcp_poller::test_support::connect;
using tcp_poller::test_support::run;
using tcp_poller::test_support::test_device;

// What the scripted walk has read so far, and how many records it walks.
struct WalkScript {
    static inline std::uint64_t read = 0;
    static inline std::uint64_t records = 0;
};

Reading record_of(const records::Device& device, std::uint64_t i) {
    Reading reading;
    reading.device_id = device.id;
    reading.timestamp = DateTime::from_unix(1'700'000'000 + static_cast<std::int64_t>(i) * 3600);
    reading.data_type = records::PollDataType::Hourly;
    return reading;
}

boost::asio::awaitable<DriverPollResult> scripted_walk(modbus::DeviceConnection&, const records::Device& device,
                                                       ArchiveRequest, const async::CancellationToken&,
                                                       RangeOutput output) {
    DriverPollResult result;
    if (output.first_range) {
        auto header = hand_line(output, result, "Архив: заголовок");
        if (!co_await std::move(header)) co_return result;
    }
    for (std::uint64_t i = 0; i < WalkScript::records; ++i) {
        ++WalkScript::read;
        auto send = hand_reading(output, result, record_of(device, i));
        if (!co_await std::move(send)) break;
    }
    co_return result;
}

class WalkingSession : public ::testing::Test {
protected:
    void SetUp() override {
        WalkScript::read = 0;
        WalkScript::records = 200;
    }

    fake_meter::FakeMeter meter{fake_meter::Script{}};
    boost::asio::io_context io;
    modbus::DeviceConnection connection = connect(io, meter.port());
    records::Device device = test_device(DeviceType::custom("walk"));
    FunctionDriver driver{DriverFunctions{.capabilities = {DriverCapability::HourlyArchive},
                                          .read_current = nullptr,
                                          .read_archive = nullptr,
                                          .walk_archive = &scripted_walk}};
    async::CancellationToken cancel;
};

// A receiver that takes nothing holds the walk at the hand-over's bound: the queued records
// and the one waiting to be sent; once it takes them, every record arrives once, in order.
TEST_F(WalkingSession, AWalkHoldsAtMostTheHandOverAndEveryRecordArrivesInOrder) {
    auto [items_tx, items_rx] = async::make_channel<HandOverItem>(hand_over_capacity);
    auto session = driver.open_session(connection, device);
    std::uint64_t counted = 0;
    auto walk = [&]() -> boost::asio::awaitable<void> {
        ArchiveHandOver out(std::move(items_tx));
        auto task = session->read_archive_range(ArchiveRequest{}, cancel, true, out);
        counted = co_await std::move(task);
    };
    boost::asio::co_spawn(io, walk(), boost::asio::detached);
    io.restart();  // the connect in the fixture ran the context to its end
    while (io.poll() > 0) {
    }
    // The header line and 63 records queued, the 64th waiting for room.
    EXPECT_EQ(WalkScript::read, hand_over_capacity);

    std::vector<Reading> received;
    std::vector<std::string> lines;
    auto drain = [&]() -> boost::asio::awaitable<void> {
        while (auto item = co_await items_rx.recv()) {
            if (auto* reading = std::get_if<Reading>(&*item)) {
                received.push_back(std::move(*reading));
            } else {
                lines.push_back(std::get<std::string>(*item));
            }
        }
    };
    run(io, drain());
    EXPECT_EQ(counted, WalkScript::records);
    EXPECT_THAT(lines, ::testing::ElementsAre("Архив: заголовок"));
    ASSERT_EQ(received.size(), WalkScript::records);
    for (std::uint64_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i], record_of(device, i)) << i;
}

// A receiver that is gone ends the walk at its next record; the regular poll's range hands
// its records over and returns none of them.
TEST_F(WalkingSession, AGoneReceiverEndsTheWalkAndTheRegularRangeReturnsNoRecord) {
    auto session = driver.open_session(connection, device);
    {
        auto [items_tx, items_rx] = async::make_channel<HandOverItem>(hand_over_capacity);
        items_rx = async::Receiver<HandOverItem>{};  // the receiving side gone
        ArchiveHandOver out(std::move(items_tx));
        auto task = session->read_archive_handing_records(ArchiveRequest{}, cancel, out);
        const auto result = run(io, std::move(task));
        EXPECT_TRUE(result.readings.empty());
        EXPECT_EQ(WalkScript::read, 0u);  // the header line found no receiver
    }
    WalkScript::records = 3;
    auto [items_tx, items_rx] = async::make_channel<HandOverItem>(hand_over_capacity);
    ArchiveHandOver out(std::move(items_tx));
    const auto result = run(io, session->read_archive_handing_records(ArchiveRequest{}, cancel, out));
    EXPECT_TRUE(result.readings.empty());
    EXPECT_EQ(out.readings_handed(), 3u);
}

// The driver's own archive read keeps what the walk reads, header first, in its result.
TEST_F(WalkingSession, TheDriversArchiveReadKeepsEverythingInItsResult) {
    WalkScript::records = 5;
    const auto result = run(io, driver.read_archive(connection, device, ArchiveRequest{}, cancel));
    EXPECT_THAT(result.log_lines, ::testing::ElementsAre("Архив: заголовок"));
    ASSERT_EQ(result.readings.size(), 5u);
    EXPECT_EQ(result.readings.back(), record_of(device, 4));
}

}  // namespace
}  // namespace zav::driver
