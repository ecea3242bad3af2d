// A meter that drops its link, or stops reading, never holds an exchange for ever: each of
// the four exchanges on a link the meter closed or reset, and on a link that takes no more
// bytes, ends within its time limits, and a write that failed because the link is gone
// fails every later write at once with the same error.
#include "fake_meter.hpp"
#include "tcp_poller/modbus/transport.hpp"
#include "tcp_poller/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace zav::modbus {
namespace {

using namespace std::chrono_literals;
using fake_meter::DeafListener;
using fake_meter::FakeMeter;
using fake_meter::hex;
using fake_meter::Script;
using fake_meter::with_crc;
using tcp_poller::test_support::connect;
using tcp_poller::test_support::run_within;
using tcp_poller::test_support::test_poll_config;
using Clock = std::chrono::steady_clock;

// One kind of exchange with a request and the answer that completes it.
struct ExchangeKind {
    const char* name;
    Bytes request;
    Bytes answer;
    std::function<boost::asio::awaitable<Answer>(DeviceConnection&, std::span<const std::uint8_t>)> exchange;
};

void PrintTo(const ExchangeKind& k, std::ostream* os) { *os << k.name; }

const ExchangeKind kinds[] = {
    {"modbus", hex("01 03 00 00 00 02 C4 0B"), with_crc(hex("01 03 04 00 0A 00 14")),
     [](DeviceConnection& c, std::span<const std::uint8_t> r) { return modbus_transact(c, r, 4, "modbus"); }},
    {"mbus", hex("10 5B FE 59 16"), hex("E5"),
     [](DeviceConnection& c, std::span<const std::uint8_t> r) { return mbus_exchange(c, r, "mbus"); }},
    {"raw", hex("AA BB CC"), hex("01 02 03 04"),
     [](DeviceConnection& c, std::span<const std::uint8_t> r) { return raw_exchange(c, r, 4, "raw"); }},
    {"vkt7", hex("01 03 00 00 00 02 C4 0B"), with_crc(hex("01 03 04 00 0A 00 14")),
     [](DeviceConnection& c, std::span<const std::uint8_t> r) { return modbus_transact_vkt7(c, r, 9, "vkt7"); }},
};

// What one exchange came to, and what it did to the connection.
struct Outcome {
    std::optional<std::string> error;
    bool recorded = false;
    bool pacing_kept = false;  // last_exchange_at as it was before
    Clock::duration took{};
};

boost::asio::awaitable<void> exchange_n(DeviceConnection& c, const ExchangeKind& kind,
                                        std::span<const std::uint8_t> request, int n, std::vector<Outcome>& out) {
    for (int i = 0; i < n; ++i) {
        Outcome o;
        const auto logged = c.exchange_log->size();
        const auto last_at = c.last_exchange_at;
        const auto start = Clock::now();
        try {
            auto task = kind.exchange(c, request);
            co_await std::move(task);
        } catch (const ModbusError& e) {
            o.error = e.what();
        }
        o.took = Clock::now() - start;
        o.recorded = c.exchange_log->size() > logged;
        o.pacing_kept = c.last_exchange_at == last_at;
        out.push_back(std::move(o));
    }
}

enum class Drop { close, reset };

class DroppedLink : public testing::TestWithParam<std::tuple<ExchangeKind, Drop>> {
protected:
    boost::asio::io_context io;
};

TEST_P(DroppedLink, EveryLaterExchangeEndsAndWritesAfterTheBrokenOneFailAtOnce) {
    const auto& [kind, drop] = GetParam();
    Script script;
    script.expect(kind.request).send(kind.answer);
    if (drop == Drop::close) script.close();
    else script.reset();
    FakeMeter meter(script);
    // A long response time, so that an exchange that waited for it would show: past a third
    // of it, far more than a busy machine adds to the end of a link.
    auto c = connect(io, meter.port(), test_poll_config(30000, 150));
    c.start_exchange_log();
    std::vector<Outcome> outcomes;
    ASSERT_TRUE(run_within(io, exchange_n(c, kind, kind.request, 6, outcomes), 20s))
        << "an exchange on the dropped link never ended";
    ASSERT_EQ(outcomes.size(), 6u);
    EXPECT_EQ(outcomes[0].error, std::nullopt);

    // The first write that failed: an I/O error, nothing recorded, pacing untouched.
    const auto broken =
        std::find_if(outcomes.begin() + 1, outcomes.end(), [](const Outcome& o) { return o.error && !o.recorded; });
    ASSERT_NE(broken, outcomes.end()) << "no write failed on the dropped link";
    EXPECT_LE(broken - outcomes.begin(), 3) << "the loss shows within two exchanges";
    EXPECT_THAT(*broken->error, testing::StartsWith("IO: "));
    for (auto later = broken; later != outcomes.end(); ++later) {
        const auto i = later - outcomes.begin();
        EXPECT_EQ(later->error, broken->error) << "exchange " << i;
        EXPECT_FALSE(later->recorded) << "exchange " << i;
        EXPECT_TRUE(later->pacing_kept) << "exchange " << i;
        EXPECT_LT(later->took, 10s) << "exchange " << i << " waited";
    }
}

INSTANTIATE_TEST_SUITE_P(Exchanges, DroppedLink,
                         testing::Combine(testing::ValuesIn(kinds), testing::Values(Drop::close, Drop::reset)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Drop::close ? "_closed" : "_reset");
                         });

class StalledLink : public testing::TestWithParam<ExchangeKind> {
protected:
    boost::asio::io_context io;
};

TEST_P(StalledLink, AWriteThatCannotCompleteWithinTheResponseTimeFailsUnrecorded) {
    const auto& kind = GetParam();
    DeafListener deaf;
    auto c = connect(io, deaf.port(), test_poll_config(300, 150));
    c.start_exchange_log();
    const auto earlier = Clock::now() - 1s;
    c.last_exchange_at = earlier;
    // Far more than the buffers of both ends hold.
    const Bytes request(16u << 20, 0x55);
    std::vector<Outcome> outcomes;
    ASSERT_TRUE(run_within(io, exchange_n(c, kind, request, 2, outcomes), 10s)) << "the write never ended";
    for (const auto& o : outcomes) {
        EXPECT_EQ(o.error, "IO: Connection timed out");
        EXPECT_GE(o.took, 300ms);
        EXPECT_LT(o.took, 3000ms) << "ten times the response time";
    }
    EXPECT_THAT(*c.exchange_log, testing::IsEmpty());
    EXPECT_FALSE(c.last_exchange);
    EXPECT_EQ(c.last_exchange_at, earlier);
    EXPECT_FALSE(c.long_drain_pending);
}

INSTANTIATE_TEST_SUITE_P(Exchanges, StalledLink, testing::ValuesIn(kinds),
                         [](const auto& info) { return std::string(info.param.name); });

// A write into a link that takes nothing, held far longer than the test lasts, ended by
// the connection's cancellation, given at connecting and cancelled from another thread
// (as the stop route does).
TEST(CancelledWrite, EndsTheExchangeAtOnceUnrecorded) {
    boost::asio::io_context io;
    DeafListener deaf;
    async::CancellationToken cancel;
    auto c = tcp_poller::test_support::run(io, tcp_poller::connect_meter("127.0.0.1", deaf.port(), 1,
                                                                         test_poll_config(60000, 150), cancel));
    c.start_exchange_log();
    const auto earlier = Clock::now() - 1s;
    c.last_exchange_at = earlier;
    std::thread stop([cancel] {
        std::this_thread::sleep_for(300ms);
        cancel.cancel();
    });
    const Bytes request(16u << 20, 0x55);
    std::vector<Outcome> outcomes;
    const bool ended = run_within(io, exchange_n(c, kinds[2], request, 2, outcomes), 20s);
    stop.join();
    ASSERT_TRUE(ended) << "the cancellation did not reach the write";
    for (const auto& o : outcomes) EXPECT_EQ(o.error, "IO: Operation canceled");
    // Waiting for room would last the 60 s response time: it shows past a sixth of it, far
    // more than a busy machine adds to a write that ends at once.
    EXPECT_LT(outcomes.back().took, 10s) << "a cancelled connection waits no more for room";
    EXPECT_THAT(*c.exchange_log, testing::IsEmpty());
    EXPECT_EQ(c.last_exchange_at, earlier);
}

TEST(CancelledConnect, EndsTheAttemptsAtOnce) {
    boost::asio::io_context io;
    fake_meter::SilentListener silent;
    async::CancellationToken cancel;
    auto config = test_poll_config();
    config.connect_timeout_ms = 60000;
    config.connect_retries = 3;
    std::thread stop([cancel] {
        std::this_thread::sleep_for(300ms);
        cancel.cancel();
    });
    std::optional<std::string> error;
    auto attempt = [](std::uint16_t port, config::PollConfig config, async::CancellationToken cancel,
                      std::optional<std::string>& error) -> boost::asio::awaitable<void> {
        try {
            auto task = tcp_poller::connect_meter("127.0.0.1", port, 1, config, cancel);
            co_await std::move(task);
        } catch (const ModbusError& e) {
            error = e.what();
        }
    };
    const bool ended = run_within(io, attempt(silent.port(), config, cancel, error), 5s);
    stop.join();
    ASSERT_TRUE(ended) << "the cancellation did not reach the connection attempt";
    EXPECT_EQ(error, "IO: Operation canceled");
}

}  // namespace
}  // namespace zav::modbus
