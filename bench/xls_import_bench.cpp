// The spreadsheet import of devices: time per import and the peak heap it takes, on a
// realistic sheet near the 16 MiB upload limit and on hostile sheets whose cost must
// follow their bytes, not the column numbers they name (cells with a huge "Index",
// 16,384 headings over empty rows).
//
// Heap figures come from a counting allocator (operator new and delete): `peak_heap_mib`
// is the highest rise of live heap bytes above the start of an import, the devices it
// returns included.

#include "xls_import/xls_import.hpp"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void* counted_alloc(std::size_t size) noexcept {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) return nullptr;
    const auto now = live_bytes.fetch_add(::malloc_usable_size(p), std::memory_order_relaxed) + ::malloc_usable_size(p);
    auto peak = peak_bytes.load(std::memory_order_relaxed);
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return p;
}

void counted_free(void* p) noexcept {
    if (p == nullptr) return;
    live_bytes.fetch_sub(::malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}

void* counted_new(std::size_t size) {
    if (void* p = counted_alloc(size)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kUploadLimit = 16 * kMiB;

const char* const kHead =
    R"(<?xml version="1.0" encoding="UTF-8"?><Workbook xmlns:ss="urn:schemas-microsoft-com:office:spreadsheet">)"
    R"(<ss:Worksheet ss:Name="Приборы"><Table>)";
const char* const kTail = "</Table></ss:Worksheet></Workbook>";

std::string data_cell(std::string_view text) {
    return R"(<Cell><Data ss:Type="String">)" + std::string(text) + "</Data></Cell>";
}

// Appends `row` until the sheet would pass `bytes`; at most `max_rows` rows.
void fill(std::string& out, std::string_view row, std::size_t bytes, std::size_t max_rows = SIZE_MAX) {
    const std::size_t tail = std::string_view(kTail).size();
    for (std::size_t n = 0; n < max_rows && out.size() + row.size() + tail <= bytes; ++n) out += row;
}

// Every heading of the import and rows of realistic cells (every third cell an empty
// "Index" cell), just below `bytes`.
std::string valid_sheet(std::size_t bytes) {
    std::string out = kHead;
    out += "<Row>";
    for (const auto& [heading, key] : zav::xls_import::XLS_HEADERS) out += data_cell(heading);
    out += "</Row>";
    for (std::size_t n = 0;; ++n) {
        std::string row = "<Row>";
        for (std::size_t column = 0; column < zav::xls_import::XLS_HEADERS.size(); ++column) {
            if (column % 3 == 2) {
                row += R"(<Cell ss:Index=")" + std::to_string(column + 1) + R"("/>)";
                continue;
            }
            row += data_cell(column == 3   ? std::string("ВКТ-7")
                             : column == 1 ? std::to_string(100000 + n)
                                           : "значение " + std::to_string(column));
        }
        row += "</Row>";
        if (out.size() + row.size() + 64 > bytes) break;
        out += row;
    }
    return out + kTail;
}

// Two headings, then rows of one empty cell at the last column of a sheet (36 bytes each).
std::string huge_index_sheet(std::size_t bytes) {
    std::string out = kHead;
    out += "<Row>" + data_cell("Наименование") + data_cell("№ прибора") + "</Row>";
    fill(out, R"(<Row><Cell ss:Index="16384"/></Row>)", bytes);
    return out + kTail;
}

// 16,384 headings, then up to `rows` empty rows.
std::string wide_headings_sheet(std::size_t bytes, std::size_t rows) {
    std::string out = kHead;
    out += "<Row>";
    for (std::size_t column = 0; column < zav::xls_import::kMaxCellIndex; ++column)
        out += data_cell(std::to_string(column));
    out += "</Row>";
    fill(out, "<Row></Row>", bytes, rows);
    return out + kTail;
}

// 16,384 headings, then rows with one text cell in the last column.
std::string wide_headings_last_cell_sheet(std::size_t bytes) {
    std::string out = kHead;
    out += "<Row>";
    for (std::size_t column = 0; column < zav::xls_import::kMaxCellIndex; ++column)
        out += data_cell(std::to_string(column));
    out += "</Row>";
    fill(out, R"(<Row><Cell ss:Index="16384"><Data>x</Data></Cell></Row>)", bytes);
    return out + kTail;
}

void run_import(benchmark::State& state, const std::string& sheet) {
    std::size_t devices = 0;
    std::size_t peak_rise = 0;
    for (auto _ : state) {
        const auto start = live_bytes.load();
        peak_bytes.store(start);
        {
            auto result = zav::xls_import::import_xls(sheet);
            devices = result.devices.size();
            benchmark::DoNotOptimize(result);
        }
        peak_rise = std::max(peak_rise, peak_bytes.load() - start);
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["file_kib"] = static_cast<double>(sheet.size()) / 1024.0;
    state.counters["devices"] = static_cast<double>(devices);
    state.counters["peak_heap_mib"] = static_cast<double>(peak_rise) / static_cast<double>(kMiB);
    state.counters["heap_per_byte"] = static_cast<double>(peak_rise) / static_cast<double>(sheet.size());
    state.counters["process_peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sheet.size()));
}

// The anchor: a valid sheet near the upload limit.
void BM_ImportNear16MiB(benchmark::State& state) { run_import(state, valid_sheet(kUploadLimit - 4096)); }
BENCHMARK(BM_ImportNear16MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

// Rows of one empty cell with "Index" 16384; the argument is the file size in KiB.
void BM_HugeIndexRows(benchmark::State& state) {
    run_import(state, huge_index_sheet(static_cast<std::size_t>(state.range(0)) * 1024));
}
BENCHMARK(BM_HugeIndexRows)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(36)->Arg(105)->Arg(16 * 1024 - 4);

// 16,384 headings over empty rows: 2,000 rows (535 KB), then as many as fit the upload limit.
void BM_WideHeadingsEmptyRows(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    run_import(state, wide_headings_sheet(rows == 0 ? kUploadLimit - 4096 : kUploadLimit, rows == 0 ? SIZE_MAX : rows));
}
BENCHMARK(BM_WideHeadingsEmptyRows)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(2000)->Arg(0);

// 16,384 headings over rows with one text in the last column, near the upload limit.
void BM_WideHeadingsLastCell(benchmark::State& state) {
    run_import(state, wide_headings_last_cell_sheet(kUploadLimit - 4096));
}
BENCHMARK(BM_WideHeadingsLastCell)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
