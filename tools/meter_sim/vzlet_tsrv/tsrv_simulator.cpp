/*
 * Simulates the archive requests (function 0x41) and the identity answer (0x11) of several TSRV
 * heat meters on top of the common Modbus simulator, and registers a standalone model for each
 * family. `other_function` finds a record by index or by time in `archives`, where records are
 * kept oldest first with their time in the first four bytes. The `tsrv_records` builders lay out
 * those records, the `banks_` functions fill the registers, and the `archives_` functions rebuild
 * the archives from lists of times. `make_tsrv` joins these for a model, either once for a fixed
 * present or again and again while following a clock.
 */
#include "tsrv_simulator.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <ctime>

namespace zav::meter_sim {

namespace {

// High byte first; the index is not checked, so callers make sure of the length beforehand.
std::uint16_t be16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }
std::uint32_t be32(const Bytes& b, std::size_t at) { return std::uint32_t{be16(b, at)} << 16 | be16(b, at + 2); }

// Seconds since 1970 of a calendar date taken as UTC.
std::int64_t utc_seconds(int year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second) {
    // `timegm` counts years from 1900 and months from 0, and reads the fields as UTC whatever the
    // host's time zone is.
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = static_cast<int>(month) - 1;
    t.tm_mday = static_cast<int>(day);
    t.tm_hour = static_cast<int>(hour);
    t.tm_min = static_cast<int>(minute);
    t.tm_sec = static_cast<int>(second);
    return static_cast<std::int64_t>(timegm(&t));
}

// At least four bytes, so the time field is present and reads as zero even for an archive without
// a record size.
Bytes empty_record(std::size_t size) { return Bytes(std::max<std::size_t>(size, 4), 0); }

}  // namespace

std::vector<TsrvSimulator::Arrival> TsrvSimulator::arrivals() const {
    // The copy is made under the lock, so the caller can go through it without holding the mutex.
    std::lock_guard lock(mutex_);
    return arrivals_;
}

// Appends to the archives without clearing them, so a later call must carry later times to keep
// the oldest-first order that the search by time relies on. Kinds 0 and 3 get 172-byte records, 6
// and 9 get 246-byte ones, and 12 gets 188-byte ones.
void TsrvSimulator::set_merged_hours(std::uint32_t first, std::uint32_t count) {
    const std::uint16_t kinds[] = {0, 3, 6, 9, 12};
    for (int k = 0; k < 5; ++k) {
        auto& archive = archives[kinds[k]];
        archive.record_size = k < 2 ? 172 : k < 4 ? 246 : 188;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t t = first + 3600 * i;
            archive.records.push_back(k < 2   ? tsrv_records::ts(t, 1.5 + i, 10 + i, 20 + i)
                                      : k < 4 ? tsrv_records::faults(t, 0.25, 0.5)
                                              : tsrv_records::sensor(t, 1, 2, 70.5, 0.6, -5.25));
        }
    }
}

// The length goes into one byte; the longest record built here, 246 bytes, still fits.
Bytes TsrvSimulator::counted_frame(std::uint8_t address, std::uint8_t function, const Bytes& data) {
    Bytes frame{address, function, static_cast<std::uint8_t>(data.size())};
    frame.insert(frame.end(), data.begin(), data.end());
    return fake_meter::with_crc(std::move(frame));
}

std::optional<std::size_t> TsrvSimulator::request_length(std::span<const std::uint8_t> buffered) const {
    // Byte 6 tells an index request from a time request, so the length is unknown until seven
    // bytes have come. After them follow the key and two CRC bytes: 7 + 2 + 2 = 11 for an index, 7
    // + 4 + 2 = 13 for seconds, 7 + 6 + 2 = 15 for a calendar date.
    if (buffered.size() >= 2 && buffered[1] == 0x41) {
        if (buffered.size() < 7) return std::nullopt;
        if (buffered[6] == 0x00) return 11;
        return key_form == KeyForm::calendar ? 15 : 13;
    }
    return ModbusSimulator::request_length(buffered);
}

Answer TsrvSimulator::answer(const Bytes& request) {
    // Logged before dispatch, so requests that end in an exception are kept as well.
    arrivals_.push_back({std::chrono::steady_clock::now(), request});
    return ModbusSimulator::answer(request);
}

Answer TsrvSimulator::other_function(const Bytes& request) {
    const std::uint8_t fn = request[1];
    if (fn == 0x11 && request.size() == 4) return Answer::bytes(counted_frame(address(), fn, identity));
    // Eleven bytes is the shortest archive request, an index one; this check is what makes the
    // reads of bytes 2 to 8 below valid.
    if (fn != 0x41 || request.size() < 11) return ModbusSimulator::other_function(request);
    const auto it = archives.find(be16(request, 2));
    if (it == archives.end()) return Answer::bytes(exception_frame(address(), fn, 2));
    const auto& archive = it->second;
    const bool by_time = request[6] == 0x01;
    std::size_t position = archive.records.size();
    const std::uint16_t number = be16(request, 2);
    if (!by_time) {
        position = be16(request, 7);
        // The index then counts from the record that the last time request of this archive found:
        // after a hit at position 5, index 2 gives position 7.
        if (index_after_time) position += found_by_time_[number];
    } else {
        // Signed and 64 bits wide, because a calendar date before 1970 gives a negative number,
        // which must compare as earlier than the unsigned record times.
        std::int64_t key = 0;
        // The date comes lowest unit first: second, minute, hour, day, month, year in bytes 7 to
        // 12. A request whose length does not suit the meter's key form ends in exception 3.
        if (key_form == KeyForm::calendar && request.size() == 15) {
            const std::uint8_t year = request[12];
            // Year bytes from `last_century_from` upwards belong to the 1900s, lower ones are
            // added to `year_base`. Without a limit `year_base` applies throughout.
            const int base = last_century_from && year >= *last_century_from ? 1900 : year_base;
            key = utc_seconds(base + year, request[11], request[10], request[9], request[8], request[7]);
        } else if (key_form == KeyForm::unix_seconds && request.size() == 13) {
            key = be32(request, 7);
        } else {
            return Answer::bytes(exception_frame(address(), fn, 3));
        }
        // Takes the first record at or after the key, which needs the records oldest first. With
        // records at 10:00 and 11:00, a key of 10:30 finds the one at 11:00.
        const auto found = std::find_if(archive.records.begin(), archive.records.end(),
                                        [&](const Bytes& r) { return std::int64_t{be32(r, 0)} >= key; });
        position = static_cast<std::size_t>(found - archive.records.begin());
        // Stored even when nothing was found; the position is then the archive's size, and index
        // requests relative to it run past the end too.
        found_by_time_[number] = position;
    }
    // Comes after the search, so the remembered position stays the real one and only the record
    // sent is replaced.
    if (repeat_first && !archive.records.empty()) position = 0;
    // Past the end the answer is a normal frame with a zero-filled record of the archive's size,
    // not an exception. A reader recognises the end by the zero time.
    const Bytes record =
        position < archive.records.size() ? archive.records[position] : empty_record(archive.record_size);
    return Answer::bytes(counted_frame(address(), fn, record));
}

namespace tsrv_records {

// `at` checks the bounds, so a field that does not fit the record throws and cannot write beyond
// it. The returned reference lets the builders chain their fields.
Writer& Writer::u16(std::size_t at, std::uint16_t v) {
    b.at(at) = static_cast<std::uint8_t>(v >> 8);
    b.at(at + 1) = static_cast<std::uint8_t>(v);
    return *this;
}

Writer& Writer::u32(std::size_t at, std::uint32_t v) {
    u16(at, static_cast<std::uint16_t>(v >> 16));
    return u16(at + 2, static_cast<std::uint16_t>(v));
}

Writer& Writer::f32(std::size_t at, float v) { return u32(at, std::bit_cast<std::uint32_t>(v)); }

// Eight bytes: the whole part as a signed 32-bit integer, then the fraction as a float. `floor`
// keeps the fraction from going negative: 1.5 becomes 1 and 0.5, while -5.25 becomes -6 and 0.75.
// The whole part must fit 32 signed bits.
Writer& Writer::total(std::size_t at, double v) {
    const double whole = std::floor(v);
    u32(at, static_cast<std::uint32_t>(static_cast<std::int32_t>(whole)));
    return f32(at + 4, static_cast<float>(v - whole));
}

Bytes ts(std::uint32_t time, double q_ot, double m_ot, double v_ot, std::uint32_t status) {
    return Writer(172).u32(0, time).u32(12, status).total(26, q_ot).total(50, m_ot).total(66, v_ot).b;
}

Bytes faults(std::uint32_t time, double heat_co, double heat_gv) {
    return Writer(246).u32(0, time).total(84, heat_co).total(92, heat_gv).b;
}

// Totals are split into whole and fraction, the other values are scaled integers: 70.5 is stored
// as 7050 and 0.6 as 600. Rounding avoids losing a unit when the product lands just below a whole
// number. The outside temperature may be negative and goes through a signed type: -5.25 becomes
// -525, stored as 0xFDF3.
Bytes sensor(std::uint32_t time, double m1, double v1, double t1, double p1, double outside) {
    return Writer(188)
        .u32(0, time)
        .total(4, m1)
        .total(36, v1)
        .u16(100, static_cast<std::uint16_t>(std::lround(t1 * 100)))
        .u16(116, static_cast<std::uint16_t>(std::lround(p1 * 1000)))
        .u16(144, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(outside * 100))))
        .b;
}

// Values are plain floats here, not the split totals of the hourly records.
Bytes minute(std::uint32_t time, float m1, float v1) { return Writer(138).u32(0, time).f32(4, m1).f32(20, v1).b; }

Bytes journal6(std::uint32_t time, std::uint16_t code) { return Writer(6).u32(0, time).u16(4, code).b; }

// The last field is a single byte at the end of a 5-byte record, so it is set directly; a 16-bit
// write at 4 would go out of bounds.
Bytes journal_mode(std::uint32_t time, std::uint8_t mode) {
    auto w = Writer(5).u32(0, time);
    w.b[4] = mode;
    return w.b;
}

Bytes journal_control(std::uint32_t time, std::uint16_t param, std::uint32_t value) {
    return Writer(10).u32(0, time).u16(4, param).u32(6, value).b;
}

// Four bytes of time and 32 of text. The limit counts bytes, so a longer text is cut and a
// multi-byte character at the border can be split.
Bytes journal_user(std::uint32_t time, std::string_view text) {
    auto w = Writer(36).u32(0, time);
    std::copy_n(text.begin(), std::min<std::size_t>(text.size(), 32), w.b.begin() + 4);
    return w.b;
}

// Both record lengths share the field offsets up to the temperature at 90; the status sits eight
// bytes before the end, at 141 of 149 or 170 of 178. Signed values are stored as two's complement.
Bytes tsrv043(bool hourly, std::uint32_t time, std::uint16_t index, std::int32_t energy_tc1, std::int32_t mass_tc1,
              std::uint32_t volume1, std::int16_t temp1, std::uint8_t status) {
    auto w = Writer(hourly ? 149 : 178)
                 .u32(0, time)
                 .u16(4, index)
                 .u32(10, volume1)
                 .u32(58, static_cast<std::uint32_t>(mass_tc1))
                 .u32(74, static_cast<std::uint32_t>(energy_tc1))
                 .u16(90, static_cast<std::uint16_t>(temp1));
    w.b[hourly ? 141 : 170] = status;
    return w.b;
}

// The hourly and the longer record differ in length alone; the fields set here have the same
// offsets in both. A negative temperature is kept as two's complement, so -100 is stored as
// 0xFF9C.
Bytes tsrv03x(bool hourly, std::uint32_t time, std::uint32_t heat_w4, std::uint32_t mass_vol1, std::int16_t temp1,
              std::uint16_t state) {
    return Writer(hourly ? 53 : 60)
        .u32(0, time)
        .u32(4, heat_w4)
        .u32(16, mass_vol1)
        .u16(28, static_cast<std::uint16_t>(temp1))
        .u16(34, state)
        .b;
}

}  // namespace tsrv_records

namespace {

// Takes the bytes of the text as they are, without a terminator; `counted_frame` adds their number
// when the identity is sent.
void set_identity(TsrvSimulator& sim, std::string_view text) { sim.identity.assign(text.begin(), text.end()); }

// High word at the lower address: 240024 is 0x0003A998, so `at` holds 0x0003 and the next register
// 0xA998.
void set_u32(std::map<std::uint16_t, std::uint16_t>& bank, std::uint16_t at, std::uint32_t value) {
    bank[at] = static_cast<std::uint16_t>(value >> 16);
    bank[static_cast<std::uint16_t>(at + 1)] = static_cast<std::uint16_t>(value);
}

// Floats first, first + 1, ... in `pairs` register pairs from `start`.
void set_floats(std::map<std::uint16_t, std::uint16_t>& bank, std::uint16_t start, std::uint16_t pairs, float first) {
    for (std::uint16_t i = 0; i < pairs; ++i) {
        set_u32(bank, static_cast<std::uint16_t>(start + 2 * i),
                std::bit_cast<std::uint32_t>(first + static_cast<float>(i)));
    }
}

// Record times of the hourly, daily and monthly archives, oldest first.
struct Times {
    std::vector<std::uint32_t> hourly, daily, monthly;
};

// Goes through the UTC calendar, because months differ in length and cannot be found by a
// remainder as hours and days are.
std::uint32_t month_start(std::int64_t seconds) {
    const std::time_t s = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&s, &tm);
    return static_cast<std::uint32_t>(utc_seconds(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon) + 1, 1, 0, 0, 0));
}

// `hours` hours up to the hour of `now`, `hours` / 24 + 1 days up to its day, two months.
Times record_times(std::uint32_t now, std::uint32_t hours) {
    Times t;
    const std::uint32_t last_hour = now - now % 3600;
    // Counting down puts the oldest time first, and testing before the decrement lets the unsigned
    // counter end at 0. With 48 hours the list runs from 47 hours ago to the present hour; with 0
    // it is empty.
    for (std::uint32_t i = hours; i-- > 0;) t.hourly.push_back(last_hour - i * 3600);
    const std::uint32_t last_day = now - now % 86400;
    // 48 hours give 48 / 24 + 1 = 3 days: today and the two before it.
    for (std::uint32_t i = hours / 24 + 1; i-- > 0;) t.daily.push_back(last_day - i * 86400);
    const auto this_month = month_start(now);
    // One day before the first of this month lies in the previous month, whatever its length, and
    // `month_start` takes it back to that month's first day.
    t.monthly = {month_start(std::int64_t{this_month} - 86400), this_month};
    return t;
}

// The times of `first` carried on to the present `now`: each list from its first time, one
// hour, day or month apart, up to the hour, day or month of `now`.
Times carried_on(const Times& first, std::uint32_t now) {
    // Just the first time of each list is used. Since the start does not move, existing records
    // keep their positions as new ones are added at the end; an empty list stays empty.
    Times t;
    if (!first.hourly.empty())
        for (auto at = first.hourly.front(); at <= now - now % 3600; at += 3600) t.hourly.push_back(at);
    if (!first.daily.empty())
        for (auto at = first.daily.front(); at <= now - now % 86400; at += 86400) t.daily.push_back(at);
    // Adding 32 days to the first of a month lands early in the next one, as no month has more
    // than 31 days: 1 January leads to 2 February, which `month_start` turns into 1 February.
    if (!first.monthly.empty())
        for (auto at = first.monthly.front(); at <= now; at = month_start(std::int64_t{at} + 32 * 86400))
            t.monthly.push_back(at);
    return t;
}

void banks_tsrv024(TsrvSimulator& sim) {
    set_identity(sim, "ТСРВ-024");
    sim.key_form = TsrvSimulator::KeyForm::unix_seconds;
    // Makes index requests count from the record last found by time, as `other_function` applies
    // it.
    sim.index_after_time = true;
    set_u32(sim.input, 0x8002, 240024);
    const std::uint16_t units[] = {1, 2, 1, 2, 1};
    for (std::uint16_t i = 0; i < 5; ++i) sim.holding[static_cast<std::uint16_t>(0x00F2 + i)] = units[i];
    // Start register and number of registers of each block; a float takes two, hence the halving
    // in the loop below.
    const std::pair<std::uint16_t, std::uint16_t> float_blocks[] = {
        {0xC012, 12}, {0xC01E, 12}, {0xC02A, 18}, {0xC03C, 12}, {0xC048, 16}, {0xC240, 48}, {0xC324, 48}, {0xC414, 48},
        {0xC4F6, 6},  {0xC4FC, 6},  {0xC69A, 12}, {0xC6A6, 6},  {0xC6AC, 12}, {0xC6B8, 6},  {0xC6BE, 2},  {0xC51A, 6}};
    float first = 1.0f;
    for (const auto& [start, count] : float_blocks) {
        set_floats(sim.input, start, static_cast<std::uint16_t>(count / 2), first);
        // Blocks start 100 apart and the longest holds 24 floats, so a value tells its block and
        // place: 103.0 is the third float of the second block.
        first += 100.0f;
    }
    for (std::uint16_t r = 0; r < 20; r += 2) set_u32(sim.input, static_cast<std::uint16_t>(0x8016 + r), 1000u + r);
    for (std::uint16_t r = 0; r < 6; r += 2) set_u32(sim.input, static_cast<std::uint16_t>(0x8032 + r), 2000u + r);
    set_u32(sim.input, 0x806A, 0x00000085);
    for (std::uint16_t r = 0; r < 6; r += 2) set_u32(sim.input, static_cast<std::uint16_t>(0x8064 + r), 3000u + r);
}

// Archive numbers go in threes: remainder 0 is hourly, 1 daily, 2 monthly. Numbers 0 to 8 hold
// `ts` records and 9 to 11 `sensor` records.
void archives_tsrv024(TsrvSimulator& sim, const Times& times) {
    for (std::uint16_t n = 0; n < 12; ++n) {
        auto& archive = sim.archives[n];
        // Clearing first lets the function run again for a longer list of times without doubling
        // records.
        archive.records.clear();
        archive.record_size = n < 9 ? 172 : 188;
        const auto& at = n % 3 == 0 ? times.hourly : n % 3 == 1 ? times.daily : times.monthly;
        for (std::size_t i = 0; i < at.size(); ++i) {
            // The quarter gives the totals a fraction part to carry: record 2 holds 2.25, 22.5 and
            // 45.
            const double x = static_cast<double>(i) + 0.25;
            archive.records.push_back(n < 9 ? tsrv_records::ts(at[i], x, 10 * x, 20 * x)
                                            : tsrv_records::sensor(at[i], x, 2 * x, 65.5, 0.6, -2.0));
        }
    }
}

void banks_tsrv043(TsrvSimulator& sim) {
    set_identity(sim, "TSRV-043");
    sim.key_form = TsrvSimulator::KeyForm::calendar;
    sim.year_base = 2000;
    // With the base of 2000, year bytes 70 to 99 mean 1970 to 1999 and 0 to 69 mean 2000 to 2069.
    sim.last_century_from = 70;
    set_u32(sim.holding, 0x8000, 430043);
    // Pressure бар, flow л/мин, mass flow т/ч, volume м³, mass кг, power МВт, heat ГДж.
    const std::uint16_t units[] = {2, 0, 0, 1, 0, 0, 1, 2, 1};
    for (std::uint16_t i = 0; i < 9; ++i) sim.holding[static_cast<std::uint16_t>(0x00B8 + i)] = units[i];
    set_floats(sim.input, 0xC000, 22, 1.0f);
    set_floats(sim.input, 0xC032, 26, 101.0f);
    set_floats(sim.input, 0xC066, 13, 201.0f);
    set_floats(sim.input, 0xC07E, 7, 301.0f);
    set_floats(sim.input, 0xC092, 4, 401.0f);
    set_u32(sim.input, 0x8000, 77);
    set_u32(sim.input, 0x8002, 3600);
    // Twelve totals of four registers, the whole part followed by a float fraction: the first, at
    // 0x8004, reads 1000 and 0.5, the last, at 0x8030, 12000 and 0.5.
    for (std::uint16_t i = 0; i < 12; ++i) {
        set_u32(sim.input, static_cast<std::uint16_t>(0x8004 + 4 * i), 1000u * (i + 1));
        set_u32(sim.input, static_cast<std::uint16_t>(0x8006 + 4 * i), std::bit_cast<std::uint32_t>(0.5f));
    }
    // Continues the same four-register step with negative whole parts, -2000 to -8000, to exercise
    // signed decoding: -2000 is stored as 0xFFFFF830.
    for (std::uint16_t i = 0; i < 4; ++i) {
        set_u32(sim.input, static_cast<std::uint16_t>(0x8034 + 4 * i), static_cast<std::uint32_t>(-2000 * (i + 1)));
    }
}

void archives_tsrv043(TsrvSimulator& sim, const Times& times) {
    const std::vector<std::uint32_t>* lists[] = {&times.hourly, &times.daily, &times.monthly};
    for (std::uint16_t n = 0; n < 3; ++n) {
        auto& archive = sim.archives[n];
        archive.records.clear();
        // Has to agree with the length `tsrv043` gives for the same kind, since the empty record
        // past the end is made from this size.
        archive.record_size = n == 0 ? 149 : 178;
        const auto& at = *lists[n];
        for (std::size_t i = 0; i < at.size(); ++i) {
            // Values grow with the position: record 2 has energy 2000, mass 1000 and volume 500,
            // at a constant temperature of 6550.
            const auto k = static_cast<std::int32_t>(i);
            archive.records.push_back(tsrv_records::tsrv043(n == 0, at[i], static_cast<std::uint16_t>(i), 1000 * k,
                                                            500 * k, 250u * static_cast<std::uint32_t>(i), 6550));
        }
    }
}

void banks_tsrv03x(TsrvSimulator& sim) {
    // A fixed block of 64 bytes: one leading byte, the model text from byte 1, and zeros up to the
    // end.
    sim.identity.assign(64, 0);
    sim.identity[0] = 0x22;
    const std::string_view model = "ТСРВ-034";
    std::copy(model.begin(), model.end(), sim.identity.begin() + 1);
    sim.key_form = TsrvSimulator::KeyForm::unix_seconds;
    sim.index_after_time = true;
    set_u32(sim.holding, 0x8000, 30034);
    sim.holding[0x0006] = 1;
    sim.holding[0x0054] = 1;
    set_floats(sim.input, 0xC000, 24, 1.0f);
    set_floats(sim.input, 0xC030, 23, 101.0f);
    // Twenty 32-bit values in steps of 2000, from 2000 at 0x8000 to 40000 at 0x8026.
    for (std::uint16_t r = 0; r < 40; r += 2)
        set_u32(sim.input, static_cast<std::uint16_t>(0x8000 + r), 1000u * (r + 2));
    for (std::uint16_t r = 0; r < 12; r += 2) set_u32(sim.input, static_cast<std::uint16_t>(0x803E + r), 500u + r);
    sim.input[0x4000] = 0x0821;
    sim.input[0x0005] = 0x0081;
    sim.input[0x0000] = 0;
    sim.input[0x0001] = 1;
}

void archives_tsrv03x(TsrvSimulator& sim, const Times& times) {
    const std::vector<std::uint32_t>* lists[] = {&times.hourly, &times.daily, &times.monthly};
    for (std::uint16_t n = 0; n < 3; ++n) {
        auto& archive = sim.archives[n];
        archive.records.clear();
        // The same sizes as in `tsrv03x`, 53 for hourly and 60 for daily and monthly, so that real
        // and empty records have equal length.
        archive.record_size = n == 0 ? 53 : 60;
        const auto& at = *lists[n];
        for (std::size_t i = 0; i < at.size(); ++i) {
            const auto k = static_cast<std::uint32_t>(i);
            archive.records.push_back(tsrv_records::tsrv03x(n == 0, at[i], 1000 * k, 2000 * k, -100));
        }
    }
}

// The TSRV-026/042 of the standalone process: identity, serial, units and current values;
// its clock and archives are set by the present.
void banks_tsrv042(TsrvSimulator& sim) {
    sim.input[0xC150] = 0x449C;  // 1250.0: 12.5 V
    sim.holding[0x007C] = 1;
    sim.holding[0x007D] = 8;
    sim.holding[0x007E] = 1;
    // Thirty floats, high word first, from 1.5 at 0xC034 in steps of 2 up to 59.5.
    for (std::uint16_t r = 0; r < 60; r += 2) {
        const auto bits = std::bit_cast<std::uint32_t>(1.5f + static_cast<float>(r));
        sim.input[static_cast<std::uint16_t>(0xC034 + r)] = static_cast<std::uint16_t>(bits >> 16);
        sim.input[static_cast<std::uint16_t>(0xC035 + r)] = static_cast<std::uint16_t>(bits);
    }
}

// Hourly and daily archives of every kind; record i (from the oldest) holds values growing with i.
void archives_tsrv042(TsrvSimulator& sim, const Times& times) {
    // Paired by position: kind k is hourly under 3k and daily under 3k + 1. The monthly times are
    // not used for this model.
    const std::uint16_t hourly[] = {0, 3, 6, 9, 12}, daily[] = {1, 4, 7, 10, 13};
    for (int k = 0; k < 5; ++k) {
        auto& h = sim.archives[hourly[k]];
        auto& d = sim.archives[daily[k]];
        h.record_size = d.record_size = k < 2 ? 172 : k < 4 ? 246 : 188;
        h.records.clear();
        d.records.clear();
        for (std::uint32_t i = 0; i < times.hourly.size(); ++i) {
            const std::uint32_t t = times.hourly[i];
            h.records.push_back(k < 2   ? tsrv_records::ts(t, 0.1 * i, 1.0 * i, 2.0 * i)
                                : k < 4 ? tsrv_records::faults(t, 0.01 * i, 0)
                                        : tsrv_records::sensor(t, i, i, 70.5, 0.6, -5.25));
        }
        // A daily step is 24 hourly ones: the first total grows by 2.4 a day against 0.1 an hour.
        for (std::uint32_t i = 0; i < times.daily.size(); ++i) {
            const std::uint32_t t = times.daily[i];
            d.records.push_back(k < 2   ? tsrv_records::ts(t, 2.4 * i, 24.0 * i, 48.0 * i)
                                : k < 4 ? tsrv_records::faults(t, 0, 0)
                                        : tsrv_records::sensor(t, i, i, 70.5, 0.6, -5.25));
        }
    }
}

// The clock of a TSRV-026/042: seconds since 1970 at input 0x8000.
void clock_tsrv042(TsrvSimulator& sim, std::uint32_t now) {
    sim.input[0x8000] = static_cast<std::uint16_t>(now >> 16);
    sim.input[0x8001] = static_cast<std::uint16_t>(now);
}

// A model of the standalone process: its fixed banks, its archives for given times and its
// clock (none: the model shows none).
struct TsrvModel {
    // `banks` runs once at creation, while `archives` may run many times with longer lists and
    // therefore has to replace what it filled before.
    void (*banks)(TsrvSimulator&);
    void (*archives)(TsrvSimulator&, const Times&);
    void (*clock)(TsrvSimulator&, std::uint32_t) = nullptr;
};

}  // namespace

// Fills an existing simulator for one fixed present, without a clock; archives already held under
// the model's numbers are replaced.
void preset_tsrv024(TsrvSimulator& sim, std::uint32_t now, std::uint32_t hours) {
    banks_tsrv024(sim);
    archives_tsrv024(sim, record_times(now, hours));
}

void preset_tsrv043(TsrvSimulator& sim, std::uint32_t now, std::uint32_t hours) {
    banks_tsrv043(sim);
    archives_tsrv043(sim, record_times(now, hours));
}

void preset_tsrv03x(TsrvSimulator& sim, std::uint32_t now, std::uint32_t hours) {
    banks_tsrv03x(sim);
    archives_tsrv03x(sim, record_times(now, hours));
}

namespace {

// Shared by the three models whose identity and serial number are fixed in their `banks_`
// functions.
const Settings tsrv_settings{
    {"hours", "48",
     "hourly records up to the present hour, daily ones for hours/24+1 days up to today, two "
     "monthly ones (present: gaining one as each hour, day and month begins)"},
    {"repeat", "0", "1: every archive request answers the archive's first record (a walk that never advances)"},
};

const Settings tsrv042_settings{
    {"identity", "ТСРВ-042", "the identity text (Report Slave ID)"},
    {"serial", "123456", "serial number"},
    {"hours", "48",
     "hourly records of every kind up to the present hour, daily ones for hours/24+1 days up to "
     "today (present: gaining one as each hour and day begins)"},
    {"repeat", "0", "1: every archive request answers the archive's first record (a walk that never advances)"},
};

// The model's simulator. Its clock and archives show the present even with fixed dates
// (the system clock's at start); following a clock, the clock runs and the archives gain a
// record as each hour, day and month begins.
std::unique_ptr<TsrvSimulator> make_tsrv(const TsrvModel& model, const Settings& settings, const Options& o) {
    auto sim = std::make_unique<TsrvSimulator>(o.address);
    model.banks(*sim);
    sim->repeat_first = settings.get(o, "repeat") == "1";
    const auto seconds = [](std::chrono::sys_seconds t) {
        return static_cast<std::uint32_t>(t.time_since_epoch().count());
    };
    const auto start = o.clock ? seconds(o.clock()) : static_cast<std::uint32_t>(std::time(nullptr));
    // Worked out once, so that under a clock the archives keep their first records and grow at the
    // end.
    const auto first = record_times(start, static_cast<std::uint32_t>(std::stoul(settings.get(o, "hours"))));
    if (!o.clock) {
        model.archives(*sim, first);
        if (model.clock) model.clock(*sim, start);
        return sim;
    }
    // The simulator is handed to the caller while the callbacks still need it, so they hold its
    // address, which moving the unique_ptr does not change.
    auto* raw = sim.get();
    Simulator::PresentChange set_clock;
    // `model` is copied into the callback: the parameter refers to a temporary of the
    // registration's call, which is gone by the time the clock ticks. For a model without a clock
    // function `set_clock` stays empty.
    if (model.clock)
        set_clock = [raw, model, seconds](std::chrono::sys_seconds now) { model.clock(*raw, seconds(now)); };
    // Rebuilds the archives from the fixed start up to the given hour, so missed hours are filled
    // in as well.
    sim->follow(o.clock, std::move(set_clock), [raw, model, first, seconds](std::chrono::sys_seconds hour) {
        model.archives(*raw, carried_on(first, seconds(hour)));
    });
    return sim;
}

const Registration tsrv042("vzlet_tsrv042", tsrv042_settings, [](const Options& o) -> std::unique_ptr<Simulator> {
    auto sim = make_tsrv({banks_tsrv042, archives_tsrv042, clock_tsrv042}, tsrv042_settings, o);
    const std::string identity = tsrv042_settings.get(o, "identity");
    // Set after `make_tsrv`, because `banks_tsrv042` leaves identity and serial open. The clock
    // writes 0x8000 and 0x8001 alone, so the serial in the next two registers stays: 123456 is
    // held as 0x0001 and 0xE240.
    sim->identity.assign(identity.begin(), identity.end());
    const auto serial = static_cast<std::uint32_t>(std::stoul(tsrv042_settings.get(o, "serial")));
    sim->input[0x8002] = static_cast<std::uint16_t>(serial >> 16);
    sim->input[0x8003] = static_cast<std::uint16_t>(serial);
    return sim;
});

// The clock member is left out and stays null, so this model gets no clock registers, though its
// archives still follow the time.
const Registration tsrv024("vzlet_tsrv024", tsrv_settings, [](const Options& o) -> std::unique_ptr<Simulator> {
    return make_tsrv({banks_tsrv024, archives_tsrv024}, tsrv_settings, o);
});
const Registration tsrv043("vzlet_tsrv043", tsrv_settings, [](const Options& o) -> std::unique_ptr<Simulator> {
    return make_tsrv({banks_tsrv043, archives_tsrv043}, tsrv_settings, o);
});
const Registration tsrv03x("vzlet_tsrv03x", tsrv_settings, [](const Options& o) -> std::unique_ptr<Simulator> {
    return make_tsrv({banks_tsrv03x, archives_tsrv03x}, tsrv_settings, o);
});

}  // namespace

}  // namespace zav::meter_sim
