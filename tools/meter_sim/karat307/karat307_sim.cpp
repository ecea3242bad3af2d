/*
 * Plays a Modbus meter whose registers are either stored blocks or windows onto seven archives. A
 * positioning write just stores a date or an index; the next read at an archive's first register
 * turns it into a pointer, and reads at the register five further on step from there. Records and
 * value slots are built by static helpers, so tests and the registered factory share one layout.
 * The factory fills the archives once from fixed dates or, with a clock, rebuilds them as hours
 * pass.
 */
#include "karat307_sim.hpp"

#include "time/datetime.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

namespace zav::meter_sim {

namespace {

// The position in this table is the archive number. Archive 6 starts at 0x0070 because 0x0060 and
// 0x0061 take the positioning writes.
constexpr std::uint16_t first_registers[7] = {0x0000, 0x0010, 0x0020, 0x0030, 0x0040, 0x0050, 0x0070};

// Sort key of a record's time, or nullopt for an empty or short record.
std::optional<unsigned long> record_key(const Bytes& r) {
    // Byte 17 is the year, so at least 18 bytes are needed before it can be read.
    if (r.size() < 18 || r[17] == 0xFF) return std::nullopt;
    // Each factor exceeds the largest value of the field it makes room for, so keys sort as times
    // do. 2024-03-15 00:00 gives ((24 * 13 + 3) * 32 + 15) * 24 * 60 = 14536800.
    return ((((r[17] * 13ul + r[16]) * 32 + r[15]) * 24 + r[14]) * 60) + r[13];
}

}  // namespace

KaratSimulator::KaratSimulator(std::uint8_t address) : ModbusSimulator(address) {
    set_model(307);
    set_configuration({0x00, 0xFF});
    set_units(1, 0);
    blocks[0x2000] = Bytes(220, 0);
}

void KaratSimulator::set_model(std::uint16_t code) {
    // 307 is 0x0133 and is stored as 33 01.
    blocks[0x0708] = {static_cast<std::uint8_t>(code & 0xFF), static_cast<std::uint8_t>(code >> 8)};
}

void KaratSimulator::set_configuration(const Bytes& codes) { blocks[0x0106] = codes; }

void KaratSimulator::set_units(std::uint8_t pressure, std::uint8_t energy) {
    blocks[0x0217] = {pressure, 0};
    blocks[0x0218] = {energy, 0};
}

// The year must be 2000 to 2254: 2255 would store 0xFF, the mark of an empty record. The area is
// cut at 220 bytes and ends at byte 237, which leaves the last two bytes zero.
Bytes KaratSimulator::record(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                             const Bytes& area) {
    Bytes r(240, 0);
    r[13] = static_cast<std::uint8_t>(minute);
    r[14] = static_cast<std::uint8_t>(hour);
    r[15] = static_cast<std::uint8_t>(day);
    r[16] = static_cast<std::uint8_t>(month);
    r[17] = static_cast<std::uint8_t>(year - 2000);
    std::copy_n(area.begin(), std::min<std::size_t>(area.size(), 220), r.begin() + 18);
    return r;
}

Bytes KaratSimulator::empty_record() {
    Bytes r(240, 0);
    r[17] = 0xFF;
    return r;
}

// Passes the float's bit pattern on unchanged, so 1.0 becomes 00 00 80 3F.
Bytes KaratSimulator::float_slot(float value) { return u32_slot(std::bit_cast<std::uint32_t>(value)); }

Bytes KaratSimulator::u32_slot(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

// Archive registers are tried before the blocks, so a block stored at one of them is not reached.
// An archive read ignores `count` and returns the stored record whole.
ModbusSimulator::ReadResult KaratSimulator::read_holding(std::uint16_t start, std::uint16_t count) {
    for (std::size_t k = 0; k < 7; ++k) {
        const bool first = start == first_registers[k];
        const bool next = start == first_registers[k] + 5;
        if (!first && !next) continue;
        auto& records = archives[k];
        if (first) {
            // Starting over here makes a repeated first read find the same place again, as the
            // stored date or index is not used up by it. With neither set, reading begins at the
            // oldest record.
            pointer_[k] = 0;
            if (search_date) {
                const auto& d = *search_date;  // [hour, day, month, year % 100]
                // A search date has no minutes, so the key stands for the start of its hour. The
                // order of factors must match record_key().
                const unsigned long key = (((d[3] * 13ul + d[2]) * 32 + d[1]) * 24 + d[0]) * 60;
                // Stops at the first record not before the date, so the records must be in
                // ascending time. One without a time counts as 0 and is passed over for any real
                // date.
                while (pointer_[k] < records.size() && record_key(records[pointer_[k]]).value_or(0) < key)
                    ++pointer_[k];
            } else if (start_index) {
                // The index counts from 1: 5 selects element 4. An index of 0 is treated like 1.
                pointer_[k] = *start_index > 0 ? *start_index - 1u : 0u;
            }
        } else {
            // The pointer may run past the end and goes on growing there; a read at the first
            // register brings it back. Without such a read beforehand, the first step lands on the
            // second record.
            ++pointer_[k];
        }
        return pointer_[k] < records.size() ? records[pointer_[k]] : empty_record();
    }
    const auto it = blocks.find(start);
    // The one-byte type selects the exception side of the result, where Bytes would be data.
    if (it == blocks.end()) return std::uint8_t{2};
    // Works on a copy, so a short or long request leaves the stored block as it was. Asking for 3
    // registers of the model code gives 33 01 and four zero bytes.
    Bytes data = it->second;
    data.resize(std::size_t{count} * 2, 0);
    return data;
}

std::optional<std::uint8_t> KaratSimulator::write_registers(std::uint16_t start, std::uint16_t count,
                                                            std::span<const std::uint8_t> data) {
    if (start == 0x0060 && count == 2 && data.size() == 4) {
        search_date = std::array<std::uint8_t, 4>{data[0], data[1], data[2], data[3]};
        // Date and index exclude each other: whichever was written last decides, and
        // read_holding() relies on the other being unset.
        start_index.reset();
        return std::nullopt;
    }
    if (start == 0x0061 && count == 1 && data.size() == 2) {
        // Low byte first: 05 00 is index 5.
        start_index = static_cast<std::uint16_t>(data[0] | data[1] << 8);
        search_date.reset();
        return std::nullopt;
    }
    return ModbusSimulator::write_registers(start, count, data);
}

namespace {

const Settings karat307_settings{
    {"model", "307", "the model code"},
    {"records", "48",
     "hourly records (from 2024-03-15 00:00; present: up to the present hour), and as many "
     "daily ones, 20 at most (from 2024-03-01; present: up to today)"},
};

// The value area of record i: V1, G2 and Tmin slots.
Bytes record_area(unsigned i) {
    Bytes area(220, 0);
    // The first slot holds 1 + i, so a value read back tells which record it came from. The bytes
    // after it stay zero.
    const auto slot = KaratSimulator::float_slot(1.0f + static_cast<float>(i));
    std::copy(slot.begin(), slot.end(), area.begin());
    return area;
}

// The present's archives: hourly records from `first_hour` and daily ones from `first_day`
// up to the hour `until` (none of a kind whose first is unset).
void fill_archives(KaratSimulator& sim, std::optional<std::chrono::sys_seconds> first_hour,
                   std::optional<std::chrono::sys_seconds> first_day, std::chrono::sys_seconds until) {
    // Rebuilt from empty on every call, so the values again count from the oldest record and a
    // repeated call adds no duplicates.
    sim.archives[0].clear();
    sim.archives[1].clear();
    // An unset start ends the loop at once. The end is included: from 10:00 until 12:00 makes
    // three records.
    for (auto at = first_hour; at && *at <= until; *at += std::chrono::hours(1)) {
        const auto c = DateTime::from_sys(*at).civil();
        const auto i = static_cast<unsigned>(sim.archives[0].size());
        sim.archives[0].push_back(
            KaratSimulator::record(static_cast<unsigned>(c.year), c.month, c.day, c.hour, 0, record_area(i)));
    }
    // A daily record is stamped at midnight, so a new one appears once `until` reaches the first
    // hour of that day.
    for (auto at = first_day; at && *at <= until; *at += std::chrono::days(1)) {
        const auto c = DateTime::from_sys(*at).civil();
        const auto i = static_cast<unsigned>(sim.archives[1].size());
        sim.archives[1].push_back(
            KaratSimulator::record(static_cast<unsigned>(c.year), c.month, c.day, 0, 0, record_area(i)));
    }
}

void show_clock(KaratSimulator& sim, std::chrono::sys_seconds at) {
    const auto c = DateTime::from_sys(at).civil();
    // Byte 4 stays 0, between day and month. The year takes two bytes, low first: 2024 is E8 07.
    sim.blocks[0x0062] = {static_cast<std::uint8_t>(c.second),
                          static_cast<std::uint8_t>(c.minute),
                          static_cast<std::uint8_t>(c.hour),
                          static_cast<std::uint8_t>(c.day),
                          0,
                          static_cast<std::uint8_t>(c.month),
                          static_cast<std::uint8_t>(c.year),
                          static_cast<std::uint8_t>(c.year >> 8)};
}

// The standalone meter: a Карат-307 with V1, G2 and Tmin and its settings' records; with
// `Options::clock` the meter's clock shows it and the records end at its hour and day,
// gaining one as each begins.
const Registration karat307("karat307", karat307_settings, [](const Options& options) -> std::unique_ptr<Simulator> {
    auto sim = std::make_unique<KaratSimulator>(options.address);
    sim->set_model(static_cast<std::uint16_t>(std::stoul(karat307_settings.get(options, "model"))));
    sim->set_configuration({0x05, 0x10, 0x21, 0xD1, 0xFF});
    // The current values are three slots in a row, 1.0, 2.5 and the integer 720, followed by zeros
    // up to 220 bytes.
    Bytes block = KaratSimulator::float_slot(1.0f);
    for (const auto& s : {KaratSimulator::float_slot(2.5f), KaratSimulator::u32_slot(720)})
        block.insert(block.end(), s.begin(), s.end());
    block.resize(220, 0);
    sim->blocks[0x2000] = block;
    sim->blocks[0x0062] = {9, 8, 7, 5, 0, 1, 0xE8, 0x07};  // second, minute, hour, day, -, month, year
    sim->blocks[0x0600] = {0x0A, 0x0F, 0x03, 0x18};
    sim->blocks[0x3003] = {0x00, 0x00, 0x60, 0x40};
    sim->blocks[0x3005] = {0x00, 0x00};
    Bytes factory(54, 0);
    // The serial's eight characters occupy bytes 1 to 8, leaving byte 0 zero.
    const std::string serial = "00012345";
    std::copy(serial.begin(), serial.end(), factory.begin() + 1);
    factory[49] = 2;  // volume, resistance and current channels
    factory[50] = 2;
    factory[51] = 1;
    sim->blocks[0x0101] = factory;
    const unsigned records = static_cast<unsigned>(std::stoul(karat307_settings.get(options, "records")));
    const unsigned days = std::min(records, 20u);
    if (options.clock) {
        const auto start = options.clock();
        // A start left unset tells fill_archives() to keep that archive empty, which is what
        // records=0 asks for.
        std::optional<std::chrono::sys_seconds> first_hour, first_day;
        if (records > 0)
            first_hour = first_record(std::chrono::floor<std::chrono::hours>(start), records, std::chrono::hours(1));
        if (days > 0)
            first_day = first_record(std::chrono::floor<std::chrono::days>(start), days, std::chrono::days(1));
        // Both callbacks outlive this function's owning pointer, so they hold the object's address
        // instead.
        auto* raw = sim.get();
        sim->follow(
            options.clock, [raw](std::chrono::sys_seconds now) { show_clock(*raw, now); },
            [raw, first_hour, first_day](std::chrono::sys_seconds hour) {
                fill_archives(*raw, first_hour, first_day, hour);
            });
        return sim;
    }
    for (unsigned i = 0; i < records; ++i) {
        // Record 24 falls on 16 March at 00:00. Up to 408 records stay within March.
        const unsigned day = 15 + i / 24;
        sim->archives[0].push_back(KaratSimulator::record(2024, 3, day, i % 24, 0, record_area(i)));
        if (i < 20) sim->archives[1].push_back(KaratSimulator::record(2024, 3, 1 + i, 0, 0, record_area(i)));
    }
    return sim;
});

}  // namespace

}  // namespace zav::meter_sim
