/*
 * Plays a KM-5 or KM-5M that takes 16-byte requests and answers in frames of 16, 32 or 72 bytes. A
 * request must carry the meter's address and both check bytes; its command then selects a reply
 * built from the public state, and configured faults are applied to the finished frame last.
 * Replies share one frame builder, which adds address, code and checks. The factory turns settings
 * into that state and fills the hourly archive once, or again as the hours of a followed clock
 * pass.
 */
#include "km5_sim.hpp"

#include "time/datetime.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace zav::meter_sim {

namespace {

// Covers the first n bytes, so the same helper serves requests, where n is 14, and answers of any
// size.
std::uint8_t xor_of(const Bytes& b, std::size_t n) {
    std::uint8_t x = 0;
    for (std::size_t i = 0; i < n; ++i) x = static_cast<std::uint8_t>(x ^ b[i]);
    return x;
}

std::uint8_t sum_of(const Bytes& b, std::size_t n) {
    unsigned s = 0;
    for (std::size_t i = 0; i < n; ++i) s += b[i];
    // The sum is kept modulo 256.
    return static_cast<std::uint8_t>(s & 0xFF);
}

void put_float(Bytes& b, std::size_t at, float f) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &f, 4);
    // Low byte first: 1.5 has the bits 3FC00000 and becomes 00 00 C0 3F.
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (8 * i));
}

void put_floats(Bytes& b, std::size_t at, const std::vector<float>& fs) {
    for (std::size_t i = 0; i < fs.size(); ++i) put_float(b, at + 4 * i, fs[i]);
}

void put_u16(Bytes& b, std::size_t at, unsigned v) {
    b[at] = static_cast<std::uint8_t>(v & 0xFF);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8 & 0xFF);
}

// Clock bytes compared as one number: year, month, day, hour, minute, second.
std::uint64_t clock_key(std::uint8_t year, std::uint8_t month, std::uint8_t day, std::uint8_t hour, std::uint8_t minute,
                        std::uint8_t second) {
    // Two decimal places per field, so bytes up to 99 keep their order; a month of 13 still sorts
    // after 12. 2024-01-02 05:00:00 gives 240102050000.
    return (((((std::uint64_t{year} * 100 + month) * 100 + day) * 100 + hour) * 100 + minute) * 100) + second;
}

}  // namespace

Km5Simulator::Km5Simulator(std::array<std::uint8_t, 4> address, bool is_km5m) : km5m(is_km5m), address_(address) {}

std::optional<std::size_t> Km5Simulator::request_length(std::span<const std::uint8_t> buffered) const {
    // Requests have one fixed size, so no byte is inspected here; address and checks are left to
    // answer().
    if (buffered.size() < 16) return std::nullopt;
    return 16;
}

// Bytes 0 to 3 are the address, 4 the code, data starts at 5 and the last two are the checks. Data
// that does not fit is cut: a 16-byte frame holds 9 data bytes, one of 32 holds 25 and one of 72
// holds 65.
Bytes Km5Simulator::frame(std::uint8_t code, const Bytes& data, std::size_t size) const {
    Bytes f(size, 0);
    std::copy(address_.begin(), address_.end(), f.begin());
    f[4] = code;
    for (std::size_t i = 0; i < data.size() && 5 + i < size - 2; ++i) f[5 + i] = data[i];
    // Both checks cover the bytes before them, so the sum does not include the XOR byte.
    f[size - 2] = xor_of(f, size - 2);
    f[size - 1] = sum_of(f, size - 2);
    return f;
}

Bytes Km5Simulator::record_frame(std::uint8_t kind, std::uint16_t index) const {
    // Filled at the offsets of the final frame and then cut to its data part. Most replies below
    // are built in this way, so the numbers in them are frame offsets.
    Bytes f(72, 0);
    const auto& archive = archives[kind % 3];
    // An index without a record leaves clock and values zero, and the frame is still well formed.
    if (const auto it = archive.records.find(index); it != archive.records.end()) {
        const auto& r = it->second;
        f[6] = r.clock[0];
        f[7] = r.clock[1];
        f[8] = r.clock[2];
        // Byte 9 stays 0: the date is at 6 to 8 and the time at 10 to 12.
        f[10] = r.clock[3];
        f[11] = r.clock[4];
        f[12] = r.clock[5];
        // Up to 14 floats fit from here; they end at byte 68, before the checks at 70.
        put_floats(f, 13, r.floats);
    }
    Bytes data(f.begin() + 5, f.end() - 2);
    return frame(55, data, 72);
}

Bytes Km5Simulator::search(const Bytes& r, std::size_t size) const {
    const auto& archive = archives[r[5] % 3];
    // The request holds day, month, year, hour, minute and second from byte 6. A KM-5M compares
    // down to the second, the other kind to the hour: for 05:30 with hourly records, the first
    // finds 06:00 and the second 05:00.
    const auto wanted =
        km5m ? clock_key(r[8], r[7], r[6], r[9], r[10], r[11]) : clock_key(r[8], r[7], r[6], r[9], 0, 0);
    Bytes data(size - 7, 0);
    // The first data byte is 1 for nothing found. It becomes 0 on a match, with the record's index
    // behind it, low byte first.
    data[0] = 1;
    for (const auto& [index, rec] : archive.records) {
        const auto& c = rec.clock;
        if (clock_key(c[2], c[1], c[0], c[3], c[4], c[5]) >= wanted) {
            data[0] = 0;
            put_u16(data, 1, index);
            break;
        }
    }
    return frame(r[4], data, size);
}

// Indexes the request without checking its size; answer() has already made sure of 16 bytes.
Bytes Km5Simulator::answer_frame(const Bytes& r) {
    const std::uint8_t cmd = r[4];
    switch (cmd) {
        case 0: {
            if (km5m) {
                Bytes data(9, 0);
                std::copy(version.begin(), version.end(), data.begin());
                // Lands at byte 11 of the frame.
                data[6] = model_byte;
                return frame(0, data, 16);
            }
            return frame(0, {type}, 32);
        }
        case 9:
            // Code 0xF0 is also the reply to an unknown command, but here it keeps the size of the
            // command's normal answer.
            if (km5m || !knows_command_9) return frame(0xF0, {}, 32);
            return frame(9, Bytes(version.begin(), version.end()), 32);
        case 123: {
            if (km5m || !knows_command_123) return frame(0xF0, {}, 72);
            Bytes f(72, 0);
            put_floats(f, 5, std::vector<float>(instant.begin(), instant.end()));
            return frame(123, Bytes(f.begin() + 5, f.end() - 2), 72);
        }
        case 44: {
            Bytes f(32, 0);
            // An unknown group is answered with zeros, not refused. Six floats fit before the
            // checks at byte 30.
            if (const auto it = groups.find(r[5]); it != groups.end()) put_floats(f, 5, it->second);
            return frame(44, Bytes(f.begin() + 5, f.end() - 2), 32);
        }
        case 95: {
            Bytes f(72, 0);
            // The same clock and value offsets as in record_frame().
            f[6] = clock[0];
            f[7] = clock[1];
            f[8] = clock[2];
            f[10] = clock[3];
            f[11] = clock[4];
            f[12] = clock[5];
            put_floats(f, 13, std::vector<float>(totals.begin(), totals.end()));
            return frame(95, Bytes(f.begin() + 5, f.end() - 2), 72);
        }
        case 8: return frame(8, Bytes(status.begin(), status.end()), 32);
        case 16: {
            const std::uint8_t n = r[7];
            // This check guards the array access below. Code 0xEF reports a bad argument, as in
            // command 15, where 0xF0 reports a command.
            if (n >= parameters.size()) return frame(0xEF, {}, 32);
            Bytes f(32, 0);
            f[5] = 0;
            f[6] = r[6];
            // The number sent back can be set to differ from the one asked for, while the values
            // still come from the requested parameter.
            const auto echo = parameter_echo.find(n);
            f[7] = echo == parameter_echo.end() ? n : echo->second;
            put_float(f, 8, parameters[n].first);
            // Parameters above 6 have one value, so bytes 12 to 15 stay zero for them.
            if (n <= 6) put_float(f, 12, parameters[n].second);
            return frame(16, Bytes(f.begin() + 5, f.end() - 2), 32);
        }
        case 50: {
            const auto& a = archives[r[5] % 3];
            Bytes f(32, 0);
            f[8] = a.has_records ? 0x40 : 0x3F;
            // The size comes before the last index here; command 14 sends them the other way
            // round.
            put_u16(f, 9, a.nmax);
            put_u16(f, 11, a.last);
            return frame(50, Bytes(f.begin() + 5, f.end() - 2), 32);
        }
        // Commands 52 and 18 run the same search and differ in frame size.
        case 52: return search(r, 32);
        case 55: {
            const std::uint16_t index = static_cast<std::uint16_t>(r[7] | r[8] << 8);
            Bytes all = record_frame(r[5], index);
            if (records_chained) {
                // Each further record is a complete 72-byte frame of its own. A count of 3 from
                // index 10 returns records 10, 11 and 12 in 216 bytes; a count of 0 or 1 returns
                // one.
                for (unsigned i = 1; i < r[6]; ++i) {
                    const auto more = record_frame(r[5], static_cast<std::uint16_t>(index + i));
                    all.insert(all.end(), more.begin(), more.end());
                }
            }
            return all;
        }
        case 14: {
            const auto& a = archives[r[5] % 3];
            Bytes f(16, 0);
            f[5] = a.has_records ? 0x20 : 0x00;
            put_u16(f, 6, a.last);
            put_u16(f, 8, a.nmax);
            return frame(14, Bytes(f.begin() + 5, f.end() - 2), 16);
        }
        case 18: return search(r, 16);
        case 15: {
            const auto& a = archives[r[5] % 3];
            const std::uint16_t index = static_cast<std::uint16_t>(r[6] | r[7] << 8);
            Bytes f(72, 0);
            if (const auto it = a.records.find(index); it != a.records.end()) {
                const auto& rec = it->second;
                // A record is fetched in parts, and byte 8 names the part. An unknown part is
                // refused when the record exists; a missing record gives zeros whatever the part.
                switch (r[8]) {
                    case 1:
                        // Here the clock's bytes are copied without the gap that commands 55 and
                        // 95 leave.
                        std::copy(rec.clock.begin(), rec.clock.end(), f.begin() + 5);
                        if (!rec.floats.empty()) put_float(f, 11, rec.floats[0]);
                        if (rec.floats.size() > 1) put_float(f, 29, rec.floats[1]);
                        break;
                    case 2:
                        put_floats(f, 5, rec.averages);
                        std::copy(rec.fault_mask.begin(), rec.fault_mask.end(), f.begin() + 33);
                        break;
                    case 4:
                        for (std::size_t i = 0; i < rec.integrators.size(); ++i) {
                            // The fault byte at 25 splits the run: integrator 4 is at 21 and
                            // integrator 5 at 26.
                            put_float(f, i < 5 ? 5 + 4 * i : 26 + 4 * (i - 5), rec.integrators[i]);
                        }
                        f[25] = rec.fault_byte;
                        break;
                    default: return frame(0xEF, {}, 72);
                }
            }
            return frame(15, Bytes(f.begin() + 5, f.end() - 2), 72);
        }
        default: return frame(0xF0, {}, 16);
    }
}

// A wrong size, address or check byte gets no reply, so a client sees a timeout rather than an
// error code.
Answer Km5Simulator::answer(const Bytes& request) {
    if (request.size() != 16 || !std::equal(address_.begin(), address_.end(), request.begin()))
        return Answer::silence();
    if (request[14] != xor_of(request, 14) || request[15] != sum_of(request, 14)) return Answer::silence();
    const std::uint8_t cmd = request[4];
    if (ignored.count(cmd)) return Answer::silence();
    Bytes f = answer_frame(request);
    // A refusal replaces the code in the finished frame, so the checks must be computed again. The
    // deliberate check errors come after this, or they would be put right here.
    if (const auto it = refusals.find(cmd); it != refusals.end()) {
        f[4] = it->second;
        f[f.size() - 2] = xor_of(f, f.size() - 2);
        f[f.size() - 1] = sum_of(f, f.size() - 2);
    }
    // Flipping one bit or adding 1 modulo 256 gives a wrong byte in every case. The sum does not
    // cover the XOR byte, so either can be wrong alone.
    if (bad_xor.count(cmd)) f[f.size() - 2] ^= 0x01;
    if (bad_sum.count(cmd)) f[f.size() - 1] = static_cast<std::uint8_t>(f[f.size() - 1] + 1);
    return Answer::bytes(std::move(f));
}

// Compares the command byte alone, not the address or the checks. The size test comes first so
// that byte 4 exists.
RequestMatch km5_command_is(std::uint8_t command) {
    return [command](const Bytes& r) { return r.size() == 16 && r[4] == command; };
}

namespace {

const Settings km5_settings{
    {"serial", "12345678", "serial number, also the network address"},
    {"km5m", "0", "1: a KM-5M"},
    {"nan", "0", "1: every value is NaN"},
    {"records", "24", "hourly records 0..N-1 (from 2024-01-01 00:00; present: up to the present hour)"},
    {"last", "", "the archive's last record index (default: that of the last record)"},
    {"bad_sum", "", "a command answered with a wrong sum byte"},
    {"bad_xor", "", "a command answered with a wrong XOR byte"},
    {"refuse", "", "a command refused: cmd:code (18:0xF1)"},
    {"ignore", "", "a command never answered"},
    {"month", "", "every hourly record's month byte (13: records whose date cannot be)"},
    {"nmax", "1000", "the size of each archive its header names (65535: full)"},
};

Km5Clock clock_of(std::chrono::sys_seconds t) {
    const auto c = DateTime::from_sys(t).civil();
    // The year is stored as its distance from 2000, which suits one byte up to 2255.
    return Km5Clock{static_cast<std::uint8_t>(c.day),         static_cast<std::uint8_t>(c.month),
                    static_cast<std::uint8_t>(c.year - 2000), static_cast<std::uint8_t>(c.hour),
                    static_cast<std::uint8_t>(c.minute),      static_cast<std::uint8_t>(c.second)};
}

// The hourly archive of `count` records; record i at `first` + i hours, or, without
// `first`, on the fixed dates from 2024-01-01 00:00. Its last index is `last` when given.
void fill_hourly(Km5Simulator& sim, int count, std::optional<std::chrono::sys_seconds> first, bool nan,
                 std::optional<int> last) {
    auto& hourly = sim.archives[0];
    hourly.records.clear();
    for (int i = 0; i < count; ++i) {
        Km5Record r;
        // Every month is given 28 days, so no impossible date arises: record 672 is 1 February at
        // 00:00. After 8064 records the dates start again.
        const int day = i / 24;
        r.clock = {static_cast<std::uint8_t>(1 + day % 28),
                   static_cast<std::uint8_t>(1 + day / 28 % 12),
                   24,
                   static_cast<std::uint8_t>(i % 24),
                   0,
                   0};
        if (first) r.clock = clock_of(*first + std::chrono::hours(i));
        // Set after both kinds of clock, so the override holds for fixed and for present dates.
        if (sim.record_month) r.clock[1] = *sim.record_month;
        // Value k of record i is i + k, so record 3 holds 3 to 16 and a misplaced read shows up in
        // the numbers. Fourteen values fill the record frame exactly.
        for (int k = 0; k < 14; ++k) r.floats.push_back(nan ? std::nanf("") : static_cast<float>(i + k));
        r.averages.assign(7, 60.0f);
        r.integrators.assign(14, static_cast<float>(i));
        hourly.records[static_cast<std::uint16_t>(i)] = r;
    }
    hourly.has_records = count > 0;
    // A given last index wins even where no record has that number, so the header and the records
    // can be made to disagree.
    hourly.last = static_cast<std::uint16_t>(last.value_or(count > 0 ? count - 1 : 0));
}

}  // namespace

std::unique_ptr<Km5Simulator> make_km5_simulator(const Options& o) {
    const auto serial = km5_settings.get(o, "serial");
    std::uint32_t n = 0;
    for (const char c : serial) {
        // Each digit takes half a byte, so "12345678" becomes 0x12345678 and goes out as 78 56 34
        // 12. Other characters are skipped, and of more than eight digits the last eight remain.
        if (c >= '0' && c <= '9') n = n << 4 | static_cast<std::uint32_t>(c - '0');
    }
    const std::array<std::uint8_t, 4> address{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                              static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
    auto sim = std::make_unique<Km5Simulator>(address, km5_settings.get(o, "km5m") == "1");
    const bool nan = km5_settings.get(o, "nan") == "1";
    const float base = nan ? std::nanf("") : 1.5f;
    // NaN plus an index is still NaN, so nan=1 needs no separate case here.
    for (std::size_t i = 0; i < sim->instant.size(); ++i) sim->instant[i] = base + static_cast<float>(i);
    for (std::size_t i = 0; i < sim->totals.size(); ++i) sim->totals[i] = 1000.0f + static_cast<float>(i);
    for (std::size_t i = 0; i < sim->parameters.size(); ++i)
        sim->parameters[i] = {static_cast<float>(i) + 100.0f, 0.25f};
    // Must be set before the archive is filled, as fill_hourly() reads it for each record.
    if (const auto month = km5_settings.given(o, "month")) {
        sim->record_month = static_cast<std::uint8_t>(std::stoul(*month));
    }
    for (auto& archive : sim->archives)
        archive.nmax = static_cast<std::uint16_t>(std::stoul(km5_settings.get(o, "nmax")));
    const int records = std::stoi(km5_settings.get(o, "records"));
    std::optional<int> last;
    if (const auto given = km5_settings.given(o, "last")) last = std::stoi(*given);
    // Runs the action just for settings the user gave, so an empty default is not parsed as a
    // number.
    const auto commands = [&](const std::string& key, auto&& each) {
        if (const auto value = km5_settings.given(o, key)) each(*value);
    };
    commands("bad_sum", [&](const std::string& v) { sim->bad_sum.insert(static_cast<std::uint8_t>(std::stoul(v))); });
    commands("bad_xor", [&](const std::string& v) { sim->bad_xor.insert(static_cast<std::uint8_t>(std::stoul(v))); });
    commands("ignore", [&](const std::string& v) { sim->ignored.insert(static_cast<std::uint8_t>(std::stoul(v))); });
    commands("refuse", [&](const std::string& v) {
        const auto colon = v.find(':');
        if (colon == std::string::npos) throw std::invalid_argument("refuse=cmd:code");
        // The command is decimal; the code's base follows its prefix, so 18:0xF1 makes command 18
        // answer with code 0xF1.
        sim->refusals[static_cast<std::uint8_t>(std::stoul(v.substr(0, colon)))] =
            static_cast<std::uint8_t>(std::stoul(v.substr(colon + 1), nullptr, 0));
    });
    if (!o.clock) {
        fill_hourly(*sim, records, std::nullopt, nan, last);
        return sim;
    }
    // Following a clock: the meter's clock shows it, and the hourly records end at its hour,
    // gaining one as each hour begins.
    const auto first = first_record(std::chrono::floor<std::chrono::hours>(o.clock()), records, std::chrono::hours(1));
    // The callbacks keep this address because the owning pointer is handed to the caller.
    auto* raw = sim.get();
    sim->follow(
        o.clock, [raw](std::chrono::sys_seconds now) { raw->clock = clock_of(now); },
        [raw, records, first, nan, last](std::chrono::sys_seconds hour) {
            // `first` stays as it was at the start while the count grows, so an index keeps
            // meaning the same hour although the archive is rebuilt.
            fill_hourly(*raw, static_cast<int>(records_up_to(records, first, hour, std::chrono::hours(1))), first, nan,
                        last);
        });
    return sim;
}

namespace {
const Registration km5_registration("km5", km5_settings, [](const Options& o) -> std::unique_ptr<Simulator> {
    return make_km5_simulator(o);
});
}  // namespace

}  // namespace zav::meter_sim
