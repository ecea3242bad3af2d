// The device-server frame codec: decode throughput of a 1 MiB device list, as a binary
// frame (type name and binary-JSON document) and as a JSON text frame, and the time and
// peak memory of the worst frames the decoder's output budget admits at 16 MiB.
//
// Run one `BM_Worst...` case per process (--benchmark_filter): `peak_rss_mib` is the
// process's high-water mark, so a case run after another would show the larger of them.
#include "json/value.hpp"
#include "json/writer.hpp"
#include "protocol/qt_codec/frame.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using zav::json::Value;
using ByteVector = std::vector<std::uint8_t>;

void put32(ByteVector& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::size_t grow(ByteVector& b, std::size_t n) {
    const auto at = b.size();
    b.resize(at + ((n + 3) & ~std::size_t{3}));
    return at;
}
// A Latin-1 text at the end of `c`: 2-byte length, then its bytes. Returns its offset.
std::uint32_t put_latin1(ByteVector& c, const std::string& s) {
    const auto at = grow(c, 2 + s.size());
    c[at] = static_cast<std::uint8_t>(s.size());
    c[at + 1] = static_cast<std::uint8_t>(s.size() >> 8);
    std::memcpy(c.data() + at + 2, s.data(), s.size());
    return static_cast<std::uint32_t>(at);
}

ByteVector container(const Value& v);

// The value word of `v`, its data appended to the container `c`.
std::uint32_t value_word(ByteVector& c, const Value& v) {
    switch (v.kind()) {
        case zav::json::Kind::null: return 0;
        case zav::json::Kind::boolean: return v.as_bool() ? 2 : 1;
        case zav::json::Kind::int64:
        case zav::json::Kind::uint64: return 3 | 8 | static_cast<std::uint32_t>(v.as_int64()) << 5;  // small, inline
        case zav::json::Kind::f64: {
            const auto at = grow(c, 8);
            const double d = v.as_f64();
            std::memcpy(c.data() + at, &d, 8);
            return 3 | static_cast<std::uint32_t>(at) << 5;
        }
        case zav::json::Kind::string: return 4 | 8 | put_latin1(c, v.as_string()) << 5;
        default: {
            const auto nested = container(v);
            const auto at = grow(c, nested.size());
            std::memcpy(c.data() + at, nested.data(), nested.size());
            return (v.is_object() ? 6u : 7u) | static_cast<std::uint32_t>(at) << 5;
        }
    }
}

// An array or object container in the device server's binary-JSON layout.
ByteVector container(const Value& v) {
    ByteVector c(12);
    std::vector<std::uint32_t> slots;
    std::uint32_t count = 0;
    if (const auto* object = v.if_object()) {
        for (const auto& [key, member] : *object) {
            const auto key_at = put_latin1(c, key);
            const auto word = value_word(c, member);
            const auto entry = grow(c, 8);
            put32(c, entry, key_at);
            put32(c, entry + 4, word);
            slots.push_back(static_cast<std::uint32_t>(entry));
            ++count;
        }
    } else {
        for (const auto& element : v.as_array()) {
            const auto word = value_word(c, element);
            const auto at = grow(c, 4);
            put32(c, at, word);
            slots.push_back(static_cast<std::uint32_t>(at));
            ++count;
        }
    }
    const auto table = grow(c, 4 * slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) put32(c, table + 4 * i, slots[i]);
    put32(c, 0, static_cast<std::uint32_t>(c.size()));
    put32(c, 4, count << 1 | (v.is_object() ? 1u : 0u));
    put32(c, 8, static_cast<std::uint32_t>(table));
    return c;
}

ByteVector type_name(const std::string& ascii) {
    ByteVector b(4);
    const auto length = static_cast<std::uint32_t>(2 * ascii.size());
    for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * (3 - i)));
    for (const char ch : ascii) b.insert(b.end(), {0, static_cast<std::uint8_t>(ch)});
    return b;
}

ByteVector binary_frame(const std::string& name, const ByteVector& top) {
    auto frame = type_name(name);
    frame.insert(frame.end(), {'q', 'b', 'j', 's', 1, 0, 0, 0});
    frame.insert(frame.end(), top.begin(), top.end());
    return frame;
}

Value device_entry(int i) {
    zav::json::Object socket{{"id", i},
                             {"ip", fmt::format("10.{}.{}.{}", i >> 16 & 255, i >> 8 & 255, i & 255)},
                             {"port", 4001}};
    zav::json::Object lastdata{{"device", fmt::format("AUT-{:06}", i)},
                               {"datetime", "24-05-01 10:00:00"},
                               {"t1", 55.2 + i % 10},
                               {"t2", 41.7},
                               {"p1", "0.45"},
                               {"q", 12.345},
                               {"v1", 1234.5},
                               {"c", 7}};
    return zav::json::Object{{"socket", std::move(socket)}, {"lastdata", std::move(lastdata)}};
}

// A device list of about 1 MiB in each form: the text form takes about half the bytes of
// the binary one for the same entries, so each form has its own number of devices.
struct DeviceList {
    ByteVector binary;
    int binary_devices = 0;
    std::string text;
    int text_devices = 0;
};
const DeviceList& device_list() {
    static const DeviceList list = [] {
        DeviceList out;
        zav::json::Array entries;
        std::size_t binary_size = 0;
        while (binary_size < (1u << 20)) {
            entries.push_back(device_entry(static_cast<int>(entries.size())));
            binary_size += container(entries.back()).size() + 4;
        }
        out.binary_devices = static_cast<int>(entries.size());
        out.binary = binary_frame("device_list", container(Value(entries)));
        std::size_t text_size = 0;
        entries.clear();
        while (text_size < (1u << 20)) {
            entries.push_back(device_entry(static_cast<int>(entries.size())));
            text_size += zav::json::to_json(entries.back()).size() + 1;
        }
        out.text_devices = static_cast<int>(entries.size());
        out.text = "{\"device_list\":" + zav::json::to_json(Value(std::move(entries))) + "}";
        return out;
    }();
    return list;
}

void check_one_list(const std::vector<zav::protocol::MurvoEvent>& events, int devices) {
    const auto* list = events.size() == 1 ? std::get_if<zav::protocol::DeviceList>(&events[0]) : nullptr;
    if (!list || static_cast<int>(list->entries.size()) != devices)
        throw std::runtime_error("the device list did not decode");
}

void BM_DeviceListBinary(benchmark::State& state) {
    const auto& list = device_list();
    check_one_list(zav::protocol::decode_frame(list.binary), list.binary_devices);
    for (auto _ : state) benchmark::DoNotOptimize(zav::protocol::decode_frame(list.binary));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * list.binary.size()));
    state.counters["frame_kib"] = static_cast<double>(list.binary.size()) / 1024;
    state.counters["devices"] = list.binary_devices;
}
BENCHMARK(BM_DeviceListBinary)->Unit(benchmark::kMillisecond);

void BM_DeviceListText(benchmark::State& state) {
    const auto& list = device_list();
    check_one_list(*zav::protocol::decode_text_message(list.text), list.text_devices);
    for (auto _ : state) benchmark::DoNotOptimize(zav::protocol::decode_text_message(list.text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * list.text.size()));
    state.counters["frame_kib"] = static_cast<double>(list.text.size()) / 1024;
    state.counters["devices"] = list.text_devices;
}
BENCHMARK(BM_DeviceListText)->Unit(benchmark::kMillisecond);

// A top array of 16 MiB whose table slots all point at one value word at offset 12 (and
// whatever that word points at): one shared part read over and over. Slots are 4 bytes
// each, so the element count stays within size / 4 and the decoder admits the frame.
ByteVector shared_array_frame(std::uint32_t word, const ByteVector& shared_part) {
    constexpr std::size_t size = 16u << 20;
    ByteVector c(size);
    put32(c, 12, word);
    std::memcpy(c.data() + 16, shared_part.data(), shared_part.size());
    const std::size_t table = 16 + ((shared_part.size() + 3) & ~std::size_t{3});
    const auto count = static_cast<std::uint32_t>((size - table) / 4);
    for (std::size_t i = 0; i < count; ++i) put32(c, table + 4 * i, 12);
    put32(c, 0, static_cast<std::uint32_t>(size));
    put32(c, 4, count << 1);
    put32(c, 8, static_cast<std::uint32_t>(table));
    return binary_frame("worst", c);
}

double peak_rss_mib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024;
}

void run_worst(benchmark::State& state, const ByteVector& frame) {
    std::size_t values = 0;
    for (auto _ : state) {
        auto events = zav::protocol::decode_frame(frame);
        const auto* other = std::get_if<zav::protocol::Other>(&events.at(0));
        values = other ? other->value.as_array().size() : 0;
        benchmark::DoNotOptimize(events);
    }
    state.counters["frame_mib"] = static_cast<double>(frame.size()) / 1048576;
    state.counters["elements"] = static_cast<double>(values);
    state.counters["peak_rss_mib"] = peak_rss_mib();
}

// 4 Mi elements, each the same inline integer: the most values the budget admits.
void BM_WorstManyIntegers(benchmark::State& state) { run_worst(state, shared_array_frame(3 | 8 | 7u << 5, {})); }
BENCHMARK(BM_WorstManyIntegers)->Unit(benchmark::kMillisecond)->Iterations(3);

// 4 Mi elements, each the same empty object.
void BM_WorstManyEmptyObjects(benchmark::State& state) {
    ByteVector empty(12);
    put32(empty, 0, 12);
    put32(empty, 4, 1);
    put32(empty, 8, 12);
    run_worst(state, shared_array_frame(6 | 16u << 5, empty));
}
BENCHMARK(BM_WorstManyEmptyObjects)->Unit(benchmark::kMillisecond)->Iterations(3);

// Elements that are the same 8-byte Latin-1 text of high bytes (16 bytes of UTF-8 each,
// beyond the short-string buffer): the text budget (2 x size) ends the decoding with
// InvalidBinaryJson after 2 Mi elements; the figure is the cost of the refusal.
void BM_WorstSharedTextRefused(benchmark::State& state) {
    ByteVector text{8, 0, 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7};
    const auto frame = shared_array_frame(4 | 8 | 16u << 5, text);
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(zav::protocol::decode_frame(frame));
            state.SkipWithError("the frame was not refused");
        } catch (const std::exception&) {
        }
    }
    state.counters["frame_mib"] = static_cast<double>(frame.size()) / 1048576;
    state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_WorstSharedTextRefused)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same texts, 1.9 Mi of them: within the text budget, so admitted.
void BM_WorstSharedTextAdmitted(benchmark::State& state) {
    ByteVector text{8, 0, 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7};
    auto frame = shared_array_frame(4 | 8 | 16u << 5, text);
    // Keep 2 x 16 MiB / 16 bytes of text, less the type name's part of the budget.
    const std::size_t header = type_name("worst").size() + 8;
    constexpr std::uint32_t keep = (2u * (16u << 20)) / 16 - 4096;
    const std::uint32_t shape = keep << 1;
    put32(frame, header + 4, shape);
    run_worst(state, frame);
}
BENCHMARK(BM_WorstSharedTextAdmitted)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
