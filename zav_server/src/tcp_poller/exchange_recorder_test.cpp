/*
 * Tests the recorder from both ends: how record_exchange feeds the sink, the log and the last
 * exchange of a connection, and how those records become stored entries or trace lines. The
 * connections are built without a stream, since registering a record needs none. Expected totals
 * and texts are written out by hand, so a change in format, numbering or rounding shows up here.
 */
#include "tcp_poller/exchange_recorder.hpp"

#include "tcp_poller/modbus/stream.hpp"
#include "tcp_poller/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zav::tcp_poller {
namespace {

using namespace std::chrono_literals;
using modbus::DeviceConnection;
using modbus::ExchangeRecord;

// A successful exchange of two bytes sent and one received; the tests tell such records apart by
// the description.
ExchangeRecord record(std::string description) {
    return ExchangeRecord{{0x01, 0x03}, {0x01}, std::move(description), std::nullopt, 5ms};
}

TEST(Recorder, WithoutSinkAndLogOnlyTheLastExchangeIsKept) {
    DeviceConnection c(nullptr, {});
    modbus::record_exchange(c, record("a"));
    modbus::record_exchange(c, record("b"));
    EXPECT_FALSE(c.exchange_log);
    EXPECT_EQ(c.last_exchange->description, "b");
}

TEST(Recorder, TheSinkSeesEachRecordBeforeTheLogHoldsIt) {
    DeviceConnection c(nullptr, {});
    std::vector<std::pair<std::string, std::size_t>> seen;
    // The lambda reads the log through the connection, so start_exchange_log must come before the
    // first record_exchange.
    c.set_exchange_sink([&](const ExchangeRecord& r) { seen.emplace_back(r.description, c.exchange_log->size()); });
    c.start_exchange_log();
    modbus::record_exchange(c, record("a"));
    modbus::record_exchange(c, record("b"));
    // The sizes 0 and 1 prove the order: at each call the log does not yet hold the record that
    // the sink is given.
    EXPECT_THAT(seen, testing::ElementsAre(std::pair<std::string, std::size_t>{"a", 0},
                                           std::pair<std::string, std::size_t>{"b", 1}));
    // Taking the log leaves the connection without one, so the next start begins with an empty
    // log.
    const auto log = c.take_exchange_log();
    ASSERT_TRUE(log);
    EXPECT_EQ(log->size(), 2u);
    EXPECT_FALSE(c.exchange_log);
    c.start_exchange_log();
    EXPECT_TRUE(c.exchange_log->empty());
}

TEST(Recorder, HexTextAndWholeMilliseconds) {
    EXPECT_EQ(hex_text(std::vector<std::uint8_t>{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}),
              "01 03 00 00 00 0A C5 CD");
    EXPECT_EQ(hex_text({}), "");
    EXPECT_EQ(hex_text(std::vector<std::uint8_t>{0xff}), "FF");
    // 1'999'900 ns is just short of 2 ms and must give 1, which tells truncation from rounding.
    EXPECT_EQ(whole_millis(1'999'900ns), 1u);
    EXPECT_EQ(whole_millis(2s + 5ms), 2005u);
}

TEST(Recorder, EntriesAreNumberedAndCountedAsOkOrFailed) {
    // Two successes and one failure. The successes send 8 + 1 = 9 bytes and receive 25 + 2 = 27;
    // the failure sends 8 and receives none.
    const std::vector<ExchangeRecord> records{
        {std::vector<std::uint8_t>(8, 1), std::vector<std::uint8_t>(25, 2), "a", std::nullopt, 1'999'900ns},
        {std::vector<std::uint8_t>(8, 1), {}, "b", "Таймаут ответа: 5s", 2s + 5ms},
        {{0x01}, {0x02, 0x03}, "c", std::nullopt, 0ns}};
    modbus::ExchangeLog log;
    for (const auto& r : records) log.add(r);
    records::ProtocolLog counters;
    const auto entries = build_exchange_entries(log, counters);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], (records::ExchangeEntry{0, "01 01 01 01 01 01 01 01", hex_text(records[0].response), 1, "a",
                                                  std::nullopt}));
    // Stored entries are numbered from 0, unlike the live trace, which starts at 1.
    EXPECT_EQ(entries[1].sequence, 1u);
    EXPECT_EQ(entries[1].response_hex, "");
    EXPECT_EQ(entries[1].duration_ms, 2005u);
    EXPECT_EQ(entries[1].error, "Таймаут ответа: 5s");
    EXPECT_EQ(entries[2].sequence, 2u);
    EXPECT_EQ(counters.bytes_tx_ok, 9u);
    EXPECT_EQ(counters.bytes_rx_ok, 27u);
    EXPECT_EQ(counters.bytes_tx_err, 8u);
    EXPECT_EQ(counters.bytes_rx_err, 0u);
    EXPECT_EQ(counters.exchanges_ok, 2u);
    EXPECT_EQ(counters.exchanges_err, 1u);
}

// A poll's exchanges go to the server log at DEBUG only: at INFO, 200 operators' walks wrote
// 11.5 MiB of it in a minute.
TEST(Trace, AFailedExchangeIsMarkedLoggedAndSentTwice) {
    test_support::LogCapture log("zav_server::tcp_poller");
    std::vector<live::ExchangeEvent> events;
    std::vector<std::string> lines;
    // The counter starts at 0, so the first traced exchange is [1].
    TraceChannel channel{std::make_shared<std::atomic<std::uint32_t>>(0),
                         [&](const live::ExchangeEvent& e) { events.push_back(e); },
                         [&](const std::string& l) { lines.push_back(l); }};
    DeviceConnection c(nullptr, {});
    // The sink gets a copy of the channel, but both copies point at one counter, which is why the
    // final check through `channel` sees 2.
    c.set_exchange_sink(make_trace_sink(channel));
    // The response is a Modbus exception reply, yet the record has no error, so no failure mark is
    // expected: the mark depends on the error field and not on the bytes.
    modbus::record_exchange(c, ExchangeRecord{{0x01, 0x03}, {0x01, 0x83, 0x02}, "ok one", std::nullopt, 12ms});
    modbus::record_exchange(c, ExchangeRecord{{0x01, 0x03}, {}, "Read", "Таймаут ответа: 5s", 5001ms});
    EXPECT_THAT(log.lines(),
                testing::ElementsAre("DEBUG   [1] ok one (12мс)", "DEBUG     TX: 01 03", "DEBUG     RX: 01 83 02",
                                     "DEBUG   [2] Read (5001мс) ОШИБКА", "DEBUG     TX: 01 03", "DEBUG     RX: "));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], (live::ExchangeEvent{2, "Read", "01 03", "", 5001, "Таймаут ответа: 5s"}));
    // Just the failed exchange gives a separate log line, in addition to its event.
    EXPECT_THAT(lines, testing::ElementsAre("Ошибка: Таймаут ответа: 5s"));
    EXPECT_EQ(channel.sequence->load(), 2u);
}

}  // namespace
}  // namespace zav::tcp_poller
