// The session of a model that walks its archive: each record is handed over as the walk reads
// it, a walk whose receiver takes nothing stops at the hand-over's bound in items or in bytes,
// and the driver's own archive read keeps everything in its result.
#include "async/cancellation.hpp"
#include "async/channel.hpp"
#include "fake_meter.hpp"
#include "tcp_poller/driver/session.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/modbus/error.hpp"
#include "tcp_poller/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace zav::driver {
namespace {

using records::DeviceType;
using records::Reading;
using tcp_poller::test_support::connect;
using tcp_poller::test_support::run;
using tcp_poller::test_support::run_error;
using tcp_poller::test_support::test_device;

// What the scripted walk has read so far, how many records it walks and how many values
// each record holds.
struct WalkScript {
    static inline std::uint64_t read = 0;
    static inline std::uint64_t records = 0;
    static inline std::size_t values = 0;
    // The meter stops answering when the walk asks for this record (none: it never does).
    static inline std::optional<std::uint64_t> gone_at;
};

Reading record_of(const records::Device& device, std::uint64_t i) {
    Reading reading;
    reading.device_id = device.id;
    reading.timestamp = DateTime::from_unix(1'700'000'000 + static_cast<std::int64_t>(i) * 3600);
    reading.data_type = records::PollDataType::Hourly;
    for (std::size_t v = 0; v < WalkScript::values; ++v) {
        reading.values.push_back(
            {fmt::format("значение номер {} записи архива", v), 1.0, "м³", std::nullopt, std::nullopt});
    }
    return reading;
}

boost::asio::awaitable<DriverPollResult> scripted_walk(modbus::DeviceConnection&, const records::Device& device,
                                                       ArchiveRequest request, const async::CancellationToken&,
                                                       RangeOutput output) {
    DriverPollResult result;
    if (output.first_range) {
        auto header = hand_line(output, result, "Архив: заголовок");
        if (!co_await std::move(header)) co_return result;
    }
    // The walk starts at the first record of the request's period.
    std::uint64_t first = 0;
    while (request.from && first < WalkScript::records &&
           record_of(device, first).timestamp < naive_to_utc(*request.from)) {
        ++first;
    }
    for (std::uint64_t i = first; i < WalkScript::records; ++i) {
        if (WalkScript::gone_at == i) throw modbus::ModbusError::io(modbus::IoKind::other, "нет ответа");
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
        WalkScript::values = 0;
        WalkScript::gone_at.reset();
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

// A receiver that takes nothing holds the walk at the hand-over's bound: the queued items and
// the record waiting to be sent. Light records fill its 64 items (the header line and 63
// records queued, the 64th waiting); heavy ones (76 values, some 20 KiB each) its 64 KiB. Once the
// receiver takes them, every record arrives once, in order.
TEST_F(WalkingSession, AWalkHoldsAtMostTheHandOverInItemsOrBytesAndEveryRecordArrivesInOrder) {
    for (const std::size_t values : {std::size_t{0}, std::size_t{76}}) {
        SCOPED_TRACE(values);
        io.restart();  // the case before ran it out
        WalkScript::read = 0;
        WalkScript::values = values;
        auto [items_tx, items_rx] = make_hand_over_channel();
        auto session = driver.open_session(connection, device);
        std::uint64_t counted = 0;
        auto walk = [&]() -> boost::asio::awaitable<void> {
            ArchiveHandOver out(std::move(items_tx));
            auto task = session->read_archive_range(ArchiveRequest{}, cancel, true, out);
            counted = co_await std::move(task);
        };
        boost::asio::co_spawn(io, walk(), boost::asio::detached);
        while (io.poll() > 0) {
        }
        const auto header = hand_over_weight(HandOverItem(std::string("Архив: заголовок")));
        const auto record = hand_over_weight(HandOverItem(record_of(device, 0)));
        const auto fit = std::min<std::uint64_t>(hand_over_capacity - 1, (hand_over_bytes - header) / record);
        EXPECT_EQ(WalkScript::read, fit + 1);
        EXPECT_EQ(items_rx.size(), fit + 1);
        EXPECT_LE(items_rx.weight(), hand_over_bytes);
        if (values != 0) {
            EXPECT_LT(fit, 8u) << "the bytes bound the heavy records";
        }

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
}

// A receiver that is gone ends the walk at its next record; the regular poll's range hands
// its records over and returns none of them.
TEST_F(WalkingSession, AGoneReceiverEndsTheWalkAndTheRegularRangeReturnsNoRecord) {
    auto session = driver.open_session(connection, device);
    {
        auto [items_tx, items_rx] = make_hand_over_channel();
        items_rx = async::Receiver<HandOverItem>{};  // the receiving side gone
        ArchiveHandOver out(std::move(items_tx));
        auto task = session->read_archive_handing_records(ArchiveRequest{}, cancel, out);
        const auto result = run(io, std::move(task));
        EXPECT_TRUE(result.readings.empty());
        EXPECT_EQ(WalkScript::read, 0u);  // the header line found no receiver
    }
    WalkScript::records = 3;
    auto [items_tx, items_rx] = make_hand_over_channel();
    ArchiveHandOver out(std::move(items_tx));
    const auto result = run(io, session->read_archive_handing_records(ArchiveRequest{}, cancel, out));
    EXPECT_TRUE(result.readings.empty());
    EXPECT_EQ(out.readings_handed(), 3u);
}

// A walk cut by a meter that stops answering has handed over every record it read before
// the cut (the range fails after them); the range asked again from the first hour missing
// hands the rest: every record arrives once, in order, whether the regular or the
// interactive poll reads.
TEST_F(WalkingSession, ACutWalkHasHandedWhatItReadAndItsRetryHandsOnlyTheRest) {
    WalkScript::records = 10;
    for (const bool regular : {true, false}) {
        SCOPED_TRACE(regular);
        auto session = driver.open_session(connection, device);
        auto [items_tx, items_rx] = make_hand_over_channel();
        ArchiveHandOver out(std::move(items_tx));
        auto range = [&](ArchiveRequest request) -> boost::asio::awaitable<void> {
            if (regular) {
                auto task = session->read_archive_handing_records(std::move(request), cancel, out);
                co_await std::move(task);
            } else {
                auto task = session->read_archive_range(std::move(request), cancel, true, out);
                co_await std::move(task);
            }
        };
        WalkScript::gone_at = 6;
        EXPECT_STREQ(run_error(io, range(ArchiveRequest{})).what(), "IO: нет ответа");
        EXPECT_EQ(out.readings_handed(), 6u);
        WalkScript::gone_at.reset();
        ArchiveRequest rest;
        rest.from = utc_to_naive(record_of(device, 6).timestamp);
        run(io, range(std::move(rest)));
        EXPECT_EQ(out.readings_handed(), 10u);

        std::vector<Reading> received;
        while (auto item = items_rx.try_recv()) {
            if (auto* reading = std::get_if<Reading>(&*item)) received.push_back(std::move(*reading));
        }
        ASSERT_EQ(received.size(), 10u);
        for (std::uint64_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i], record_of(device, i)) << i;
    }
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
