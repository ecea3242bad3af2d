/*
 * Keeps the selections of a VKT-7 dialogue and turns request frames into answer frames, with a
 * standalone meter registered at the end. A master opens the dialogue with a write, selects a
 * value type and, for archives, a date, and then reads; `answer` stores the selections in
 * `opened`, `value_type` and `date`, and later reads depend on them. Archive records live in
 * `records`, keyed by type and the same four date bytes that a date write carries. `fill_daily`
 * rebuilds those records and the interval whenever a followed clock calls for it.
 */
#include "vkt7_sim.hpp"

#include "time/datetime.hpp"

#include <chrono>

#include <bit>

namespace zav::meter_sim {

using fake_meter::with_crc;

// Shifts the bit pattern out from the top byte, so the result does not depend on the host's byte
// order: 71.25 is 0x428E8000 and becomes 42 8E 80 00 C0 with the default quality.
Bytes Vkt7Simulator::element(float value, std::uint8_t quality) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    return {static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
            static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits), quality};
}

Bytes Vkt7Simulator::elements(const std::vector<float>& values, std::uint8_t quality) {
    Bytes out;
    for (float v : values) {
        const auto e = element(v, quality);
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

// The key has the byte order of a date write, so `answer` can look up the written bytes unchanged:
// 1 February 2024, hour 0, gives {1, 2, 24, 0}. A second record for the same type and date
// replaces the first.
void Vkt7Simulator::set_record(std::uint8_t type, unsigned year, unsigned month, unsigned day, unsigned hour,
                               Bytes data) {
    const std::array<std::uint8_t, 4> key{static_cast<std::uint8_t>(day), static_cast<std::uint8_t>(month),
                                          static_cast<std::uint8_t>(year - 2000), static_cast<std::uint8_t>(hour)};
    records[{type, key}] = std::move(data);
}

// The byte count is a single byte, so `data` has to stay within 255 bytes. A daily record of 42
// elements takes 42 * 5 = 210.
Bytes Vkt7Simulator::read_answer(const Bytes& data) const {
    Bytes frame{address_, 0x03, static_cast<std::uint8_t>(data.size())};
    frame.insert(frame.end(), data.begin(), data.end());
    return with_crc(std::move(frame));
}

Bytes Vkt7Simulator::ack(std::uint8_t code) const { return with_crc({address_, 0x90, code}); }

Bytes Vkt7Simulator::exception(std::uint8_t code) const { return with_crc({address_, 0x83, code}); }

Answer Vkt7Simulator::answer(const Bytes& request) {
    // The CRC is checked by rebuilding the frame from everything but its last two bytes. Short,
    // damaged or foreign frames get no reply at all, so the master sees a timeout and not an error
    // code.
    if (request.size() < 8 || with_crc(Bytes(request.begin(), request.end() - 2)) != request ||
        request[0] != address_) {
        return Answer::silence();
    }
    const auto reg = static_cast<std::uint16_t>(request[2] << 8 | request[3]);
    if (request[1] == 0x10) {
        // Only the meter's own form: a register count of 0 and the data after the byte count.
        if (request[4] != 0 || request[5] != 0 || request.size() != 9u + request[6]) return Answer::bytes(ack(4));
        if (reg != 0x3FFF && !opened) return Answer::bytes(ack(4));
        // A configured refusal is looked up before any selection changes, so a refused write
        // leaves the state as it was. Refusing 0x3FFF this way keeps the dialogue closed.
        const auto it = write_codes.find(reg);
        const std::uint8_t code = it == write_codes.end() ? 0 : it->second;
        if (code != 0) return Answer::bytes(ack(code));
        if (reg == 0x3FFF) {
            opened = true;
        } else if (reg == 0x3FFD && request[6] == 1) {
            // Any type is accepted here; one that cannot be served shows up at the read of 0x3FFE
            // as exception 2.
            value_type = request[7];
        } else if (reg == 0x3FFB && request[6] == 4) {
            date = std::array<std::uint8_t, 4>{request[7], request[8], request[9], request[10]};
        } else {
            return Answer::bytes(ack(2));
        }
        return Answer::bytes(ack(0));
    }
    if (request[1] != 0x03) return Answer::bytes(with_crc({address_, static_cast<std::uint8_t>(request[1] | 0x80), 1}));
    // The register count of a read is not consulted: the answer's length comes from the stored
    // data.
    if (!opened) return Answer::bytes(exception(2));
    switch (reg) {
        case 0x3FF9: return Answer::bytes(read_answer(service));
        case 0x3FF6: return Answer::bytes(read_answer(interval));
        case 0x3FFE:
            if (value_type == 4) return Answer::bytes(read_answer(instant));
            if (value_type == 5) return Answer::bytes(read_answer(totals));
            // Archive types need a date as well. Exception 3 means that the selection was complete
            // but has no record, exception 2 that the selection itself is missing or not served.
            if (value_type && *value_type <= 2 && date) {
                const auto it = records.find({*value_type, *date});
                // A cut answer is still a well-formed frame, with byte count and CRC made for the
                // shortened data. A cut at or above the record's size changes nothing.
                if (it != records.end() && record_cut && *record_cut < it->second.size()) {
                    return Answer::bytes(read_answer(
                        Bytes(it->second.begin(), it->second.begin() + static_cast<std::ptrdiff_t>(*record_cut))));
                }
                if (it != records.end()) return Answer::bytes(read_answer(it->second));
                return Answer::bytes(exception(3));
            }
            return Answer::bytes(exception(2));
        default: return Answer::bytes(exception(2));
    }
}

namespace {

const Settings vkt7_settings{
    {"days", "30", "daily records: from 2024-02-01, 28 at most (present: any count, up to today)"},
    {"cut", "", "N: each archive record answered with its first N bytes only"},
};

// Following a clock: the daily records from `first` up to the day of `hour`, and the
// archive interval with them.
void fill_daily(Vkt7Simulator& sim, std::chrono::sys_days first, std::chrono::sys_seconds hour) {
    const auto today = std::chrono::floor<std::chrono::days>(hour);
    const auto c = [](std::chrono::sys_days day) { return DateTime::from_sys(day).civil(); };
    const auto from = c(first), to = c(today);
    // Two dates of four bytes, first and last, in the key order of the records and both at hour 0.
    sim.interval = {static_cast<std::uint8_t>(from.day),         static_cast<std::uint8_t>(from.month),
                    static_cast<std::uint8_t>(from.year - 2000), 0,
                    static_cast<std::uint8_t>(to.day),           static_cast<std::uint8_t>(to.month),
                    static_cast<std::uint8_t>(to.year - 2000),   0};
    // The whole set is rebuilt, so a repeated call for the same day gives the same records.
    sim.records.clear();
    for (auto day = first; day <= today; day += std::chrono::days(1)) {
        const auto at = c(day);
        // The value is the distance from `first`, so a day keeps its value as later days are
        // added: the first holds 0, the next 1.
        const auto d = static_cast<float>((day - first).count());
        sim.set_record(1, static_cast<unsigned>(at.year), at.month, at.day, 0,
                       Vkt7Simulator::elements(std::vector<float>(42, d)));
    }
}

// The standalone meter: a ВКТ-7-02 with a few good instantaneous values and totals and its
// settings' daily records; with `Options::clock` they end at its day, and so does the
// interval, gaining a record as each day begins.
const Registration vkt7("vkt7", vkt7_settings, [](const Options& options) -> std::unique_ptr<Simulator> {
    auto sim = std::make_unique<Vkt7Simulator>(options.address);
    std::vector<float> instant(24, 0.0f);
    instant[0] = 71.25f;
    instant[3] = 3.125f;
    sim->instant = Vkt7Simulator::elements(instant);
    sim->totals = Vkt7Simulator::elements(std::vector<float>(23, 1.5f));
    sim->service = {3, 0x00, 0x12, 0x00, 0x00, ' ', ' ', 0xD0, 0x90, 0xD0, 0x91, 5, 2};
    // 1 January to 15 March 2024, wider than the fixed records below, so a date inside the
    // interval can still answer exception 3.
    sim->interval = {1, 1, 24, 0, 15, 3, 24, 0};
    const unsigned days = static_cast<unsigned>(std::stoul(vkt7_settings.get(options, "days")));
    if (const auto cut = vkt7_settings.given(options, "cut")) sim->record_cut = std::stoul(*cut);
    if (options.clock && days > 0) {
        // Computed once at start: the beginning stays put while the end moves with the clock.
        const auto first =
            first_record(std::chrono::floor<std::chrono::days>(options.clock()), days, std::chrono::days(1));
        // Ownership leaves through the return, so the callback holds a plain pointer; moving the
        // unique_ptr does not move the simulator.
        auto* raw = sim.get();
        sim->follow(options.clock, {}, [raw, first](std::chrono::sys_seconds hour) { fill_daily(*raw, first, hour); });
        return sim;
    }
    // The day of the month is 1 + d, so the limit of 28 keeps it within February. The default of
    // 30 days gives records for 1 to 28 February.
    for (unsigned d = 0; d < days && d < 28; ++d) {
        sim->set_record(1, 2024, 2, 1 + d, 0, Vkt7Simulator::elements(std::vector<float>(42, static_cast<float>(d))));
    }
    return sim;
});

}  // namespace

}  // namespace zav::meter_sim
