/*
 * Drives connect_meter, connect_device and parse_socket_address on a local io_context against
 * loopback ports: one that refuses, one where the connect hangs and a fake meter that accepts.
 * Where logging matters, a LogCapture is set up before the call, so the exact warnings, or their
 * absence, are checked along with the error or the connection's settings.
 */
#include "tcp_poller/connection.hpp"

#include "fake_meter.hpp"
#include "tcp_poller/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zav::tcp_poller {
namespace {

using namespace std::chrono_literals;
using modbus::IoKind;
using modbus::ModbusError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using tcp_poller::test_support::LogCapture;
using tcp_poller::test_support::run;
using tcp_poller::test_support::run_error;
using tcp_poller::test_support::test_poll_config;
using Clock = std::chrono::steady_clock;

// Must equal the logger name connection.cpp writes to: under another name the captures would miss
// its lines, and the checks for silence would prove nothing.
constexpr auto target = "zav_server::tcp_poller::modbus";

TEST(Connect, RefusedAttemptsFollowEachOtherAndTheLastErrorIsReturned) {
    boost::asio::io_context io;
    LogCapture log(target);
    auto config = test_poll_config();
    config.connect_retries = 3;
    // An attempt's time-out of 30 s: attempts that waited for it, or paused as long between
    // them, would show past a sixth of it, far more than a busy machine adds to three refusals.
    config.connect_timeout_ms = 30000;
    const auto start = Clock::now();
    const auto error = run_error(io, connect_meter("127.0.0.1", fake_meter::refused_port(), 1, config));
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(error.kind(), ModbusError::Kind::Io);
    EXPECT_STREQ(error.what(), "IO: Connection refused");
    // Exactly three lines, counted from 1: the last failure gets its own warning, and the throw
    // after the loop logs nothing more.
    EXPECT_THAT(log.lines("WARN"),
                ElementsAre("Попытка 1/3 — ошибка: Connection refused", "Попытка 2/3 — ошибка: Connection refused",
                            "Попытка 3/3 — ошибка: Connection refused"));
}

TEST(Connect, ZeroRetriesMakeOneAttempt) {
    boost::asio::io_context io;
    LogCapture log(target);
    auto config = test_poll_config();
    // The loop raises 0 to one attempt, but the warning prints the configured number, hence "1/0".
    config.connect_retries = 0;
    (void)run_error(io, connect_meter("127.0.0.1", fake_meter::refused_port(), 1, config));
    EXPECT_THAT(log.lines("WARN"), ElementsAre("Попытка 1/0 — ошибка: Connection refused"));
}

TEST(Connect, AnAttemptThatHangsEndsAtTheConnectTimeout) {
    fake_meter::SilentListener silent;
    boost::asio::io_context io;
    LogCapture log(target);
    auto config = test_poll_config();
    // A value with half a second shows both renderings: the error text keeps 1.5s, while the
    // warning's integer division gives 1.
    config.connect_timeout_ms = 1500;
    config.connect_retries = 1;
    const auto start = Clock::now();
    const auto error = run_error(io, connect_meter("127.0.0.1", silent.port(), 1, config));
    const auto elapsed = Clock::now() - start;
    // The lower bound shows that the timer ended the attempt; a refusal would have come back much
    // sooner.
    EXPECT_GE(elapsed, 1500ms);
    EXPECT_LT(elapsed, 15s) << "ten times the time-out";
    EXPECT_EQ(error.kind(), ModbusError::Kind::Timeout);
    EXPECT_STREQ(error.what(), "Таймаут ответа: 1.5s");
    EXPECT_THAT(log.lines("WARN"), ElementsAre("Попытка 1/1 — таймаут (1с)"));
}

TEST(Connect, TheFirstAttemptSucceedsSilentlyAndTheConnectionStartsClean) {
    fake_meter::FakeMeter meter(fake_meter::Script{});
    boost::asio::io_context io;
    LogCapture log(target);
    // All the settings here differ from one another (1234, 567, 7 and slave 42), so two of them
    // swapped on their way into the connection would show.
    auto config = test_poll_config(1234, 567);
    config.read_retries = 7;
    auto c = run(io, connect_meter("127.0.0.1", meter.port(), 42, config));
    // The info line about a successful connect is written from the second attempt on, so a first
    // success leaves the log empty.
    EXPECT_THAT(log.lines(), IsEmpty());
    EXPECT_EQ(c.response_timeout, 1234ms);
    EXPECT_EQ(c.assembly_timeout, 567ms);
    EXPECT_EQ(c.read_retries, 7u);
    EXPECT_EQ(c.slave_address, 42);
    EXPECT_FALSE(c.exchange_log);
    EXPECT_FALSE(c.last_exchange);
    EXPECT_FALSE(c.last_exchange_at);
    EXPECT_FALSE(c.long_drain_pending);
    EXPECT_FALSE(c.exchange_sink);
    EXPECT_TRUE(meter.wait_finished());
}

TEST(Connect, HostsThatAreNotNumericAddressesFailAtOnce) {
    boost::asio::io_context io;
    LogCapture log(target);
    for (const char* host :
         {"meter.local", "::1", "localhost", "10.0.0", "[127.0.0.1]", "010.0.0.1", " 10.0.0.1", ""}) {
        const auto error = run_error(io, connect_meter(host, 502, 1, test_poll_config()));
        EXPECT_EQ(error.io_kind(), IoKind::invalid_input) << host;
        EXPECT_STREQ(error.what(), "IO: invalid socket address syntax") << host;
    }
    // The parse fails before the attempt loop, so not even a warning appears.
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(Connect, ADeviceIsReachedThroughItsClientConnection) {
    fake_meter::FakeMeter meter(fake_meter::Script{});
    boost::asio::io_context io;
    auto device = test_support::test_device(records::DeviceType::Karat307, 17);
    device.connection = records::ConnectionMode::Client{"127.0.0.1", meter.port()};
    // The 17 given to the device must arrive as the connection's slave address.
    EXPECT_EQ(run(io, connect_device(device, test_poll_config())).slave_address, 17);

    // Capture begins after the successful connect, so the silence checked below concerns the
    // server-mode device alone, which is refused before connect_meter is called.
    LogCapture log(target);
    device.connection = records::ConnectionMode::Server{5000};
    const auto error = run_error(io, connect_device(device, test_poll_config()));
    EXPECT_EQ(error.io_kind(), IoKind::unsupported);
    EXPECT_STREQ(error.what(), "IO: Server mode (входящие подключения) пока не реализован");
    EXPECT_THAT(log.lines(), IsEmpty());
    EXPECT_TRUE(meter.wait_finished());
}

TEST(Connect, NumericAddressesParse) {
    EXPECT_EQ(parse_socket_address("10.0.0.5", 502)->address, "10.0.0.5");
    const auto v6 = parse_socket_address("[::1]", 502);
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->address, "::1");
    EXPECT_TRUE(v6->v6);
    // Without its closing bracket the text falls through to the IPv4 parser, which rejects it; 256
    // in the next line exceeds an octet's maximum of 255.
    EXPECT_FALSE(parse_socket_address("[::1", 502));
    EXPECT_FALSE(parse_socket_address("256.0.0.1", 502));
}

TEST(Connect, AnIpv6LoopbackMeterIsReached) {
    // The fake meter listens on IPv4 only: a refusal over IPv6 shows the address was used.
    boost::asio::io_context io;
    const auto error = run_error(io, connect_meter("[::1]", fake_meter::refused_port(), 1, test_poll_config()));
    EXPECT_EQ(error.kind(), ModbusError::Kind::Io);
    // A rejected address would be of kind Io too, so only the io_kind tells a failed connect from
    // a failed parse.
    EXPECT_NE(error.io_kind(), IoKind::invalid_input);
}

}  // namespace
}  // namespace zav::tcp_poller
