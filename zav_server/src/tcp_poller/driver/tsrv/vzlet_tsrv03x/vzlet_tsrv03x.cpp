/*
 * Reads a TSRV-03x heat meter over Modbus, giving one reading of current values or one reading for
 * each record of a chosen archive. Both paths begin with read_identity, since the energy unit and
 * the channel kinds found there decide how later numbers are labelled and, for archives, scaled.
 * Single register reads go through try_read, which turns a Modbus error into a missing value and
 * notes it in ReadsMet. The current poll leaves out what is missing and fails only if nothing was
 * answered. The archive path sets up hooks that turn raw records into lines and readings, and lets
 * errors of the walk itself pass to the caller.
 */
#include "tcp_poller/driver/tsrv/vzlet_tsrv03x/vzlet_tsrv03x.hpp"

#include "async/cancellation.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/driver/tsrv/vzlet.hpp"
#include "tcp_poller/driver/tsrv/records.hpp"
#include "tcp_poller/modbus/registers.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zav::driver::tsrv03x {

namespace {

namespace asio = boost::asio;
using modbus::ExchangeRecord;
using modbus::ModbusError;
using records::PollDataType;
using records::Reading;
using records::RegisterValue;
using vzlet::be_u16;
using vzlet::be_u32;

// The numbers are bit positions in the state word, so 0x0021 selects entries 0 and 5. The table
// serves both the current state register and the state word of archive records.
constexpr std::pair<int, std::string_view> state_table[] = {
    {0, "НС1"},
    {1, "НС2"},
    {2, "НС3"},
    {3, "НС4"},
    {4, "НС5"},
    {5, "Отказ ПР1"},
    {6, "Отказ ПР2"},
    {7, "Отказ ПР3"},
    {8, "Превышение частоты ПР1"},
    {9, "Превышение частоты ПР2"},
    {10, "Превышение частоты ПР3"},
    {11, "Разрыв контура тока"},
    {12, "Отказ ПТ1"},
    {13, "Отказ ПТ2"},
    {14, "Отказ ПТ3"},
};

// Bits 3 to 5 have no text here; the raw code is still reported with the value.
constexpr std::pair<int, std::string_view> error_table[] = {
    {0, "Сбой АЦП"},     {1, "Сбой чтения EEPROM"}, {2, "Сбой записи EEPROM"}, {6, "Сбой параметров EEPROM"},
    {7, "Сбой времени"},
};

// Names the unit but converts nothing. Archive heat also needs the matching factor in
// record_values, and the two must change together.
std::string_view energy_text(const Tsrv03xIdentity& id) { return id.energy_in_mcal ? "Мкал" : "МДж"; }

// A register read that yields its data, or nothing after noting its error.
asio::awaitable<std::optional<vzlet::Bytes>> try_read(modbus::DeviceConnection& c, modbus::RegisterKind kind,
                                                      std::uint16_t start, std::uint16_t count, ReadsMet& reads) {
    // Only ModbusError is turned into a missing value; other exceptions leave the coroutine. One
    // success sets answered for good, while last_error keeps the latest failure, so the caller can
    // tell a partly silent meter from a wholly silent one.
    try {
        auto answer = co_await modbus::modbus_read_registers(c, kind, start, count);
        reads.answered = true;
        co_return std::move(answer.data);
    } catch (const ModbusError& e) {
        reads.last_error = e;
    }
    co_return std::nullopt;
}

// The model text of a Report Slave ID answer: from the second byte up to the first zero.
std::string model_text(std::span<const std::uint8_t> data) {
    // The first byte is not text and is skipped. Bytes 05 54 31 00 FF give "T1"; without a zero
    // the text runs to the end of the answer.
    if (data.size() < 2) return {};
    const auto text = data.subspan(1);
    const auto end = std::find(text.begin(), text.end(), std::uint8_t{0});
    return text::utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(end - text.begin())));
}

// ---- Current values ----

enum class Encoding : std::uint8_t { Float, U32 };

// A row of values that share a name pattern and a unit. The scale is applied to U32 blocks only,
// so setting one in a Float block would have no effect.
struct Run {
    std::string_view pattern;  // with {} for the number, or a plain name
    int first, last;           // numbers filled in; 0, 0 for a plain name
    std::string_view unit;     // "E" stands for the energy unit
    double scale = 1.0;
};

// One register read and the layout of its answer. The count is in registers of two bytes, and
// min_bytes is the shortest answer that gets decoded. The runs must not reach past min_bytes,
// because decoding checks no lengths of its own.
struct Block {
    std::uint16_t start;
    std::uint16_t count;
    std::size_t min_bytes;
    Encoding encoding;
    std::vector<Run> runs;  // consecutive 4-byte values from offset 0
};

// Built once at first use and shared by later polls. The order here is the order of values in the
// reading. Numbering may go on in another block: thermal_power_e 1 to 3 come from 0xC000 and 4 to
// 6 from 0xC030, so the ranges must not overlap.
const std::vector<Block>& value_blocks() {
    using E = Encoding;
    static const std::vector<Block> blocks{
        {0xC000,
         48,
         96,
         E::Float,
         {{"temperature_{}", 1, 3, "°C"},
          {"resistance_{}", 1, 3, "Ом"},
          {"thermal_power_e{}", 1, 3, "ГДж/ч"},
          {"mass_flow_{}", 1, 3, "т/ч"},
          {"volume_flow_{}", 1, 3, "м³/ч"},
          {"frequency_{}", 1, 3, "Гц"},
          {"density_{}", 1, 3, "кг/м³"},
          {"enthalpy_{}", 1, 3, "кДж/кг"}}},
        {0xC030,
         46,
         92,
         E::Float,
         {{"volume_fraction_{}", 1, 3, "м³"},
          {"mass_fraction_{}", 1, 3, "кг"},
          {"heat_fraction_w{}", 1, 3, "E"},
          {"cold_water_enthalpy", 0, 0, "кДж/кг"},
          {"cold_water_density", 0, 0, "кг/м³"},
          {"measured_temp_{}", 1, 3, "°C"},
          {"thermal_power_e{}", 4, 6, "ГДж/ч"},
          {"heat_fraction_w{}", 4, 6, "E"},
          {"avg_hourly_flow_{}", 1, 3, "кг/мин"}}},
        {0x8000,
         40,
         80,
         E::U32,
         {{"accumulated_heat_w{}", 1, 3, "E"},
          {"accumulated_mass_{}", 1, 3, "кг"},
          {"accumulated_volume_{}", 1, 3, "м³", 0.001},
          {"work_time", 0, 0, "с"},
          {"idle_time", 0, 0, "с"},
          {"ns_time_{}", 1, 5, "с"}}},
        {0x803E, 6, 12, E::U32, {{"accumulated_heat_w{}", 4, 6, "E"}}},
        {0x8044, 6, 12, E::U32, {{"power_off_time_{}", 1, 3, "с"}}},
    };
    return blocks;
}

void block_values(const Block& block, std::span<const std::uint8_t> d, const Tsrv03xIdentity& id,
                  std::vector<RegisterValue>& values) {
    // The offset runs on across the runs, so a value's place depends on all the runs before it. In
    // the first block the third run starts at byte 24, after six values of four bytes. Removing a
    // run would shift the rest.
    std::size_t offset = 0;
    for (const auto& run : block.runs) {
        const auto unit = run.unit == "E" ? energy_text(id) : run.unit;
        for (int n = run.first; n <= run.last; ++n, offset += 4) {
            // A plain name has the range 0 to 0, so the loop passes once and the pattern is used
            // unchanged. Other patterns come from the table at run time, which is why fmt::runtime
            // is needed.
            auto name = run.first == 0 ? std::string(run.pattern) : fmt::format(fmt::runtime(run.pattern), n);
            const double value = block.encoding == Encoding::Float ? static_cast<double>(vzlet::be_f32(d, offset))
                                                                   : be_u32(d, offset) * run.scale;
            values.push_back(number_value(std::move(name), value, unit));
        }
    }
}

std::string_view mode_text(std::uint8_t mode) {
    switch (mode) {
        case 0: return "Работа";
        case 1: return "Сервис";
        case 2: return "Настройка";
        default: return "Неизвестно";
    }
}

// ---- Archives ----

struct Kind {
    std::uint16_t archive;
    std::string_view name;
    std::uint16_t count;
    // The size also tells the layouts apart: the 53-byte hourly record keeps its minute counters
    // in single bytes, the 60-byte ones in two-byte words.
    std::size_t record_size;
};

// The count is the archive's capacity in records, 1080 hours being 45 days. Data types without an
// archive give nothing, and the caller refuses them.
std::optional<Kind> kind_of(PollDataType type) {
    switch (type) {
        case PollDataType::Hourly: return Kind{0, "Часовой", 1080, 53};
        case PollDataType::Daily: return Kind{1, "Суточный", 60, 60};
        case PollDataType::Monthly: return Kind{2, "Месячный", 48, 60};
        default: return std::nullopt;
    }
}

// The four numbers repeat entries of values for the log line, so the line doesn't have to search
// by name.
struct RecordValues {
    std::vector<RegisterValue> values;
    double w4, w5, w6, t1;
};

// Reads up to byte 52 of an hourly record and byte 60 of the others without checking the length,
// so the caller must pass a record of the full size for its kind.
RecordValues record_values(std::span<const std::uint8_t> d, bool hourly, const Tsrv03xIdentity& id) {
    // The stored heat is in thousandths of a gigajoule. A raw 1500 is 1.5 GJ, which becomes 1500
    // МДж or about 358.27 Мкал.
    const double k = id.energy_in_mcal ? 238.8459 : 1000.0;
    const auto energy = energy_text(id);
    RecordValues r;
    auto& v = r.values;
    v.reserve(20);
    for (int i = 0; i < 3; ++i) {
        v.push_back(number_value(fmt::format("heat_w{}", i + 4), be_u32(d, 4 + 4 * i) * 0.001 * k, energy));
    }
    for (int i = 0; i < 3; ++i) {
        // The same counter is a volume or a mass depending on the channel's setting; only the unit
        // changes, not the scale.
        v.push_back(number_value(fmt::format("mass_vol_{}", i + 1), be_u32(d, 16 + 4 * i) * 0.001,
                                 id.channel_is_volume[static_cast<std::size_t>(i)] ? "м³" : "т"));
    }
    for (int i = 0; i < 3; ++i) {
        // The cast keeps temperatures below zero: 0xFF38 is -200, or -2.00 °C, where the unsigned
        // word would give 653.36.
        v.push_back(number_value(fmt::format("avg_temp_{}", i + 1),
                                 static_cast<std::int16_t>(be_u16(d, 28 + 2 * i)) * 0.01, "°C"));
    }
    const auto state = be_u16(d, 34);
    v.push_back(code_value("state_word", state, state_texts(state)));
    v.push_back(number_value("work_time", be_u32(d, 36), "с"));
    v.push_back(number_value("idle_time", be_u32(d, 40), "с"));
    for (int i = 0; i < 5; ++i) {
        // Five counters take 5 bytes in the hourly layout and 10 in the other, so the power-off
        // counters that follow start at 49 or at 54.
        const double minutes = hourly ? d[44 + i] : be_u16(d, 44 + 2 * i);
        v.push_back(number_value(fmt::format("ns_time_{}", i + 1), minutes, "мин"));
    }
    for (int i = 0; i < 3; ++i) {
        const double minutes = hourly ? d[49 + i] : be_u16(d, 54 + 2 * i);
        v.push_back(number_value(fmt::format("power_off_{}", i + 1), minutes, "мин"));
    }
    // These indices rely on the order of the pushes above: heat at 0 to 2, mass or volume at 3 to
    // 5, and the first temperature at 6.
    r.w4 = v[0].value;
    r.w5 = v[1].value;
    r.w6 = v[2].value;
    r.t1 = v[6].value;
    return r;
}

}  // namespace

// The driver wraps two free functions and keeps no meter data, so the identity is read anew for
// each poll or walk.
VzletTsrv03xDriver::VzletTsrv03xDriver()
    : FunctionDriver({.capabilities = vzlet::capabilities(),
                      .read_current = tsrv03x::read_current,
                      .walk_archive = tsrv03x::walk_archive}) {}

std::optional<std::string> state_texts(std::uint16_t word) { return vzlet::flag_texts(word, state_table); }
std::optional<std::string> error_texts(std::uint8_t flags) { return vzlet::flag_texts(flags, error_table); }

// Four independent reads. One that fails or comes back short leaves its field at the default, and
// the rest are still tried, so the caller gets an identity even from a meter that refuses them
// all.
asio::awaitable<Tsrv03xIdentity> read_identity(modbus::DeviceConnection& c, ReadsMet& reads) {
    Tsrv03xIdentity id;
    try {
        auto answer = co_await modbus::modbus_raw_function(c, 0x11, {}, 64);
        reads.answered = true;
        id.model = model_text(answer.data);
    } catch (const ModbusError& e) {
        reads.last_error = e;
    }
    using modbus::RegisterKind;
    // The serial is a holding register pair. The input registers at the same address 0x8000 are
    // the accumulated heat, so the register kind matters here.
    if (const auto d = co_await try_read(c, RegisterKind::Holding, 0x8000, 2, reads); d && d->size() >= 4) {
        id.serial = be_u32(*d, 0);
    }
    if (const auto d = co_await try_read(c, RegisterKind::Holding, 0x0006, 1, reads); d && d->size() >= 2) {
        id.energy_in_mcal = be_u16(*d, 0) == 1;
    }
    if (const auto d = co_await try_read(c, RegisterKind::Holding, 0x0053, 3, reads); d && d->size() >= 6) {
        // One word for each channel: 1 means volume, and any other value is taken as mass.
        for (std::size_t i = 0; i < 3; ++i) id.channel_is_volume[i] = be_u16(*d, 2 * i) == 1;
    }
    co_return id;
}

asio::awaitable<DriverPollResult> read_current(modbus::DeviceConnection& c, const records::Device& device) {
    using modbus::RegisterKind;
    DriverPollResult result;
    ReadsMet reads;
    const auto id = co_await read_identity(c, reads);
    std::vector<RegisterValue> values;
    values.reserve(75);
    for (const auto& block : value_blocks()) {
        const auto d = co_await try_read(c, RegisterKind::Input, block.start, block.count, reads);
        // A short block is left out whole, which keeps block_values from reading past the end of
        // the answer.
        if (d && d->size() >= block.min_bytes) block_values(block, *d, id, values);
    }
    if (const auto d = co_await try_read(c, RegisterKind::Input, 0x4000, 1, reads); d && d->size() >= 2) {
        const auto word = be_u16(*d, 0);
        values.push_back(code_value("state_word", word, state_texts(word)));
    }
    if (const auto d = co_await try_read(c, RegisterKind::Input, 0x0005, 1, reads); d && d->size() >= 2) {
        // A register arrives high byte first, so index 1 is its low byte; the high byte is ignored
        // here and in the two reads below.
        const std::uint8_t flags = (*d)[1];
        values.push_back(code_value("error_flags", flags, error_texts(flags)));
    }
    if (const auto d = co_await try_read(c, RegisterKind::Input, 0x0000, 1, reads); d && d->size() >= 2) {
        const std::uint8_t mode = (*d)[1];
        values.push_back(register_value("device_mode", mode, std::nullopt, std::string(mode_text(mode))));
    }
    if (const auto d = co_await try_read(c, RegisterKind::Input, 0x0001, 1, reads); d && d->size() >= 2) {
        const std::uint8_t measuring = (*d)[1];
        values.push_back(register_value("measuring", measuring, std::nullopt,
                                        std::string(measuring == 1 ? "идут измерения" : "нет измерений")));
    }
    // A meter that answered nothing at all is not reported as read.
    if (!reads.answered && reads.last_error) throw *reads.last_error;
    // The count has to be formatted before values is moved into the reading below.
    result.log_lines = {
        fmt::format("Модель: {}", id.model),
        fmt::format("С/Н: {}", id.serial),
        fmt::format("Единицы тепла: {}", energy_text(id)),
        fmt::format("Параметров: {}", values.size()),
    };
    result.readings.push_back(vzlet::current_reading(device, std::move(values)));
    co_return result;
}

asio::awaitable<DriverPollResult> walk_archive(modbus::DeviceConnection& c, const records::Device& device,
                                               ArchiveRequest request, const async::CancellationToken& cancel,
                                               RangeOutput output) {
    // The names refer into request, which is taken by value and so lives in the coroutine's frame
    // across every suspension.
    const auto& [data_type, from, to, start_index, max_records, walk_limits] = request;
    const auto kind = kind_of(data_type);
    // Refused before anything is sent to the meter. The call must not return, since kind is
    // dereferenced further down.
    if (!kind) vzlet::refuse_data_type(data_type, "ТСРВ-03x");
    DriverPollResult result;
    // Identity errors are not acted on here. A silent meter makes itself known in the archive
    // walk, whose errors are not caught.
    ReadsMet ignored;
    const auto id = co_await read_identity(c, ignored);
    const auto count = vzlet::record_count(kind->count, max_records);
    // The title and the header go out before the first record is asked for. If a line is not
    // taken, the coroutine ends with what it has.
    for (auto& text : {fmt::format("ТСРВ-03x {} (С/Н {})", id.model, id.serial),
                       fmt::format("── {} (индекс {}, до {} записей) ──", kind->name, kind->archive, count)}) {
        auto task = hand_line(output, result, text);
        if (!co_await std::move(task)) co_return result;
    }

    const bool hourly = kind->record_size == 53;
    // Without a start time the key stays empty and the walk is left to start_index.
    std::optional<vzlet::ArchiveKey> by_time;
    if (from) by_time = vzlet::unix_key(*from);
    const auto walk = vzlet::make_walk(kind->archive, by_time, start_index, count, kind->record_size, to);
    std::size_t read = 0;
    vzlet::WalkHooks hooks;
    hooks.on_empty = vzlet::empty_record_line(output, result);
    hooks.on_stall = vzlet::stall_line(output, result);
    // The hook refers to read, result, id and other locals; they stay valid because the walk is
    // awaited within this same frame. A record is counted once its line has been taken, before its
    // reading is handed on.
    hooks.on_record = [&](std::span<const std::uint8_t> d, std::uint32_t n) -> asio::awaitable<bool> {
        const auto time = vzlet::record_time(d);
        auto r = record_values(d, hourly, id);
        auto line = hand_line(output, result,
                              fmt::format("#{}: {} | W4={} | W5={} | W6={} {} | T1={}°C", n,
                                          naive_format(vzlet::naive_from_unix(time), "%d.%m.%Y %H:%M"),
                                          fixed_number(r.w4, 3), fixed_number(r.w5, 3), fixed_number(r.w6, 3),
                                          energy_text(id), fixed_number(r.t1, 2)));
        if (!co_await std::move(line)) co_return false;
        ++read;
        auto send = hand_reading(output, result, tsrv042::record_reading(device, data_type, time, std::move(r.values)));
        co_return co_await std::move(send);
    };
    co_await vzlet::archive_walk(c, walk, cancel, hooks);
    // Written after the walk has returned, so it counts the records really read. The answer of
    // hand_line is not looked at, since nothing is left to stop.
    auto total = hand_line(output, result, fmt::format("{}: {} записей", kind->name, read));
    co_await std::move(total);
    co_return result;
}

}  // namespace zav::driver::tsrv03x
