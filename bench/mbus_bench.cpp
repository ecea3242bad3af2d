// The M-Bus telegram decoding's cost: one worst-case RSP_UD of 255 bytes made of
// one-byte records with one value code, so that every record gets a repeated name.
#include "tcp_poller/driver/sks3/mbus.hpp"
#include "tcp_poller/driver/sks3/sks3.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using zav::driver::sks3::Bytes;

Bytes worst_case_frame() {
    Bytes data{0x78, 0x56, 0x34, 0x12, 0x43, 0x04, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00};
    while (data.size() + 3 <= 252) data.insert(data.end(), {0x01, 0x03, static_cast<std::uint8_t>(data.size())});
    return zav::driver::sks3::mbus_long_frame(0x08, 0x05, 0x72, data);
}

// Frame check, header, record splitting and decoding of every record.
void BM_DecodeWorstCaseRspUd(benchmark::State& state) {
    const auto frame = worst_case_frame();
    std::vector<std::string> lines;
    for (auto _ : state) {
        lines.clear();
        const auto parsed = zav::driver::sks3::parse_mbus_frame(frame);
        auto data = zav::driver::sks3::parse_rsp_ud(parsed.data, lines);
        benchmark::DoNotOptimize(data);
    }
    state.counters["records"] = 80;
}
BENCHMARK(BM_DecodeWorstCaseRspUd);

}  // namespace

BENCHMARK_MAIN();
