#include "tcp_poller/exchange_recorder.hpp"

#include "tcp_poller/modbus/stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zav::tcp_poller {
namespace {

using namespace std::chrono_literals;
using modbus::DeviceConnection;
using modbus::ExchangeRecord;

ExchangeRecord record(std::string description) {
    return ExchangeRecord{{0x01, 0x03}, {0x01}, std::move(description), std::nullopt, 5ms};
}

TEST(Recorder, WithoutSinkAndLogOnlyTheLastExchangeIsKept) {
    DeviceConnection c(nullptr, {});
    record_exchange(c, record("a"));
    record_exchange(c, record("b"));
    EXPECT_FALSE(c.exchange_log);
    EXPECT_EQ(c.last_exchange->description, "b");
}

TEST(Recorder, TheSinkSeesEachRecordBeforeTheLogHoldsIt) {
    DeviceConnection c(nullptr, {});
    std::vector<std::pair<std::string, std::size_t>> seen;
    c.set_exchange_sink([&](const ExchangeRecord& r) { seen.emplace_back(r.description, c.exchange_log->size()); });
    c.start_exchange_log();
    record_exchange(c, record("a"));
    record_exchange(c, record("b"));
    EXPECT_THAT(seen, testing::ElementsAre(std::pair<std::string, std::size_t>{"a", 0}, std::pair<std::string, std::size_t>{"b", 1}));
    const auto log = c.take_exchange_log();
    ASSERT_TRUE(log);
    EXPECT_EQ(log->size(), 2u);
    EXPECT_FALSE(c.exchange_log);
    c.start_exchange_log();
    EXPECT_TRUE(c.exchange_log->empty());
}

TEST(Recorder, HexTextAndWholeMilliseconds) {
    EXPECT_EQ(hex_text(std::vector<std::uint8_t>{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}), "01 03 00 00 00 0A C5 CD");
    EXPECT_EQ(hex_text({}), "");
    EXPECT_EQ(hex_text(std::vector<std::uint8_t>{0xff}), "FF");
    EXPECT_EQ(whole_millis(1'999'900ns), 1u);
    EXPECT_EQ(whole_millis(2s + 5ms), 2005u);
}

}  // namespace
}  // namespace zav::tcp_poller
