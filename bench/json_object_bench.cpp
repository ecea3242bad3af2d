// Reading a device whose metadata holds many keys, from its JSON body and from its stored
// BSON form: the time per key should not grow with the number of keys.
#include "records/device.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Builds the input both benchmarks share: a small fixed device parsed from JSON, then given the
// requested number of metadata entries.
zav::records::Device device_with_keys(std::int64_t keys) {
    auto d = zav::records::device_from_json(
        R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"d","device_type":"karat307","resource_type":"heating",)"
        R"("connection":{"client":{"host":"h","port":502}},"modbus_address":1,"enabled":true,)"
        R"("created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z"})");
    // The index makes each key distinct: keys = 3 appends key0, key1 and key2 with the values 0, 1
    // and 2.
    for (std::int64_t i = 0; i < keys; ++i) d.metadata.emplace_back("key" + std::to_string(i), i);
    return d;
}

void BM_DeviceMetadataFromJson(benchmark::State& state) {
    std::string body;
    // The body is written once, before the timed loop, so only parsing and destroying the
    // resulting device are measured.
    zav::records::device_to_json(device_with_keys(state.range(0)), body);
    for (auto _ : state) benchmark::DoNotOptimize(zav::records::device_from_json(body));
    // Inverted rate, so measured seconds divided by keys read: 10 iterations of 1000 keys in 1 ms
    // give 1e-7 s, shown as 100n.
    state.counters["ns_per_key"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Sizes step tenfold, so a quadratic reader would show about ten times the ns_per_key at each
// step.
BENCHMARK(BM_DeviceMetadataFromJson)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_DeviceMetadataFromBson(benchmark::State& state) {
    const auto doc = zav::records::device_to_bson(device_with_keys(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(zav::records::device_from_bson(doc));
    state.counters["ns_per_key"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DeviceMetadataFromBson)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
