// The live channel's delivery cost: one value sent to n subscribers, each a coroutine
// waiting in recv on one thread, until every one of them has taken it and waits again.
#include "async/broadcast.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <variant>

namespace {

namespace asio = boost::asio;

void BM_BroadcastDelivery(benchmark::State& state) {
    const auto subscribers = static_cast<int>(state.range(0));
    asio::io_context io;
    auto tx = zav::async::make_broadcast<std::uint64_t>(16);
    std::uint64_t received = 0;
    for (int i = 0; i < subscribers; ++i) {
        asio::co_spawn(
            io,
            [](zav::async::BroadcastReceiver<std::uint64_t> rx, std::uint64_t& received) -> asio::awaitable<void> {
                for (;;) {
                    auto got = co_await rx.recv();
                    if (std::holds_alternative<zav::async::Closed>(got)) co_return;
                    ++received;
                }
            }(tx.subscribe(), received),
            asio::detached);
    }
    io.poll();
    std::uint64_t sent = 0;
    for (auto _ : state) {
        tx.send(sent++);
        io.poll();
    }
    if (received != sent * static_cast<std::uint64_t>(subscribers)) state.SkipWithError("a value was lost");
    state.counters["ns_per_delivery"] =
        benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    tx = {};
    io.run();
}
BENCHMARK(BM_BroadcastDelivery)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
