// The spreadsheet import of devices on a sheet near the 16 MiB upload limit: time per
// import and the peak resident memory of the process.

#include "xls_import/xls_import.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <string>

namespace {

// A sheet with every heading of the import and `rows` data rows of realistic cells, grown
// until it is just below `bytes`.
std::string make_sheet(std::size_t bytes) {
    std::string out = R"(<?xml version="1.0" encoding="UTF-8"?><Workbook xmlns:ss="urn:schemas-microsoft-com:office:spreadsheet">)"
                      R"(<ss:Worksheet ss:Name="Приборы"><Table><Row>)";
    for (const auto& [heading, key] : zav::xls_import::XLS_HEADERS) {
        out += R"(<Cell><Data ss:Type="String">)" + std::string(heading) + "</Data></Cell>";
    }
    out += "</Row>";
    std::string row;
    for (std::size_t n = 0;; ++n) {
        row = "<Row>";
        for (std::size_t column = 0; column < zav::xls_import::XLS_HEADERS.size(); ++column) {
            if (column % 3 == 2) {
                row += R"(<Cell ss:Index=")" + std::to_string(column + 1) + R"("/>)";
                continue;
            }
            const std::string value = column == 3 ? "ВКТ-7" : column == 1 ? std::to_string(100000 + n) : "значение " + std::to_string(column);
            row += R"(<Cell><Data ss:Type="String">)" + value + "</Data></Cell>";
        }
        row += "</Row>";
        if (out.size() + row.size() + 64 > bytes) break;
        out += row;
    }
    return out + "</Table></ss:Worksheet></Workbook>";
}

void BM_ImportNear16MiB(benchmark::State& state) {
    const std::string sheet = make_sheet(16 * 1024 * 1024 - 4096);
    std::size_t devices = 0;
    for (auto _ : state) {
        auto result = zav::xls_import::import_xls(sheet);
        devices = result.devices.size();
        benchmark::DoNotOptimize(result);
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["file_mib"] = static_cast<double>(sheet.size()) / (1024.0 * 1024.0);
    state.counters["devices"] = static_cast<double>(devices);
    state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sheet.size()));
}
BENCHMARK(BM_ImportNear16MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
