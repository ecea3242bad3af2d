/*
 * Plays a Modbus heat meter whose registers and archives are filled from text settings.
 * make_tv7_simulator writes the identification, current values and totals into holding registers,
 * then has fill_archives build the dated and totals records, either once or again as a followed
 * clock moves on. A master reads an archive in two steps: write_registers stores a 14-byte
 * request, and read_holding then looks up the record it names. Until the next accepted write the
 * stored request stays in force, so the order of write and read matters.
 */
#include "tv7/tv7_simulator.hpp"

#include "time/datetime.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace zav::meter_sim {

namespace {

// Makes the answer exactly as long as the registers asked for: a 206-byte record fills 103
// registers, a longer read is padded with zeros and a shorter one cut off.
Bytes fit(Bytes record, std::uint16_t count) {
    record.resize(std::size_t{count} * 2, 0);
    return record;
}

const Settings tv7_settings{
    {"serial", "123456", "serial number"},
    {"model", "7", "model number"},
    {"firmware", "0x0105", "firmware version"},
    {"type", "0x1702", "device type"},
    {"clock", "2024-03-05 14:30:00", "the device clock (present: the present, or a given clock running on)"},
    {"pipe_flags", "0", "flag bytes of pipes 1-6 (0,0x04)"},
    {"events", "0", "the event word"},
    {"start", "2024-03-01", "day of the first records, 00:00 (present, unless given: the records end at the present)"},
    {"hourly", "24", "hourly records, one an hour (the info block holds each kind's count)"},
    {"daily", "7", "daily records, each day at 00:00"},
    {"monthly", "0", "monthly records, the first of each month at 00:00"},
    {"totals", "3", "totals records by index, one a day"},
    {"missing", "", "dated records taken out again, any kind (2024-03-01T05,2024-03-02)"},
    {"no_data", "0x84", "exception code of a missing record"},
};

const Registration tv7_registration("tv7", tv7_settings, [](const Options& o) -> std::unique_ptr<Simulator> {
    return make_tv7_simulator(o);
});

}  // namespace

// Writes the low 16-bit word first, each word high byte first: 70.5 is 0x428D0000 and becomes 00
// 00 42 8D. The caller must leave four bytes of room from `at`.
void tv7_put_float(Bytes& b, std::size_t at, float value) {
    const auto u = std::bit_cast<std::uint32_t>(value);
    b[at] = static_cast<std::uint8_t>(u >> 8);
    b[at + 1] = static_cast<std::uint8_t>(u);
    b[at + 2] = static_cast<std::uint8_t>(u >> 24);
    b[at + 3] = static_cast<std::uint8_t>(u >> 16);
}

// Same word order as tv7_put_float over four words, so 1.5 (0x3FF8000000000000) ends in 3F F8
// after six zero bytes. Eight bytes must fit from `at`.
void tv7_put_double(Bytes& b, std::size_t at, double value) {
    const auto u = std::bit_cast<std::uint64_t>(value);
    for (std::size_t w = 0; w < 4; ++w) {
        b[at + 2 * w] = static_cast<std::uint8_t>(u >> (16 * w + 8));
        b[at + 2 * w + 1] = static_cast<std::uint8_t>(u >> (16 * w));
    }
}

namespace {

using std::chrono::sys_days;
using std::chrono::year_month_day;

// Base 0 lets the text choose its base: 0x1702 is hexadecimal, 7 decimal, and a leading 0 means
// octal, so 010 is 8. Text that doesn't start with a number makes stoul throw, and a value above
// `max` is refused before a caller narrows it to a register or byte.
unsigned number(const Options& o, const std::string& key, unsigned long max) {
    const auto value = std::stoul(tv7_settings.get(o, key), nullptr, 0);
    if (value > max) throw std::invalid_argument(key + " > " + std::to_string(max));
    return static_cast<unsigned>(value);
}

// An empty list gives no values, but an empty word between two commas makes stoul throw.
std::vector<unsigned> numbers(const std::string& list, unsigned long max) {
    std::vector<unsigned> out;
    std::istringstream in(list);
    for (std::string word; std::getline(in, word, ',');) {
        const auto value = std::stoul(word, nullptr, 0);
        if (value > max) throw std::invalid_argument(word + " > " + std::to_string(max));
        out.push_back(static_cast<unsigned>(value));
    }
    return out;
}

// A date the calendar has, with the year the meter can carry (2000 to 2255).
year_month_day checked_date(int y, unsigned m, unsigned d, const std::string& text) {
    // ok() refuses days such as 30 February; the year range follows from the header, which stores
    // year − 2000 in one byte.
    const year_month_day date{std::chrono::year(y) / m / d};
    if (!date.ok() || y < 2000 || y > 2255) throw std::invalid_argument("not a date: " + text);
    return date;
}

// The header every record starts with: month, day, hour, year − 2000.
Bytes record_with_header(std::size_t size, year_month_day date, unsigned hour) {
    Bytes b(size, 0);
    b[0] = static_cast<std::uint8_t>(unsigned(date.month()));
    b[1] = static_cast<std::uint8_t>(unsigned(date.day()));
    b[2] = static_cast<std::uint8_t>(hour);
    b[3] = static_cast<std::uint8_t>(int(date.year()) - 2000);
    return b;
}

// Dated record number `i` of a kind: pipe 1's t and V change from record to record.
Bytes dated_record(year_month_day date, unsigned hour, int i) {
    Bytes b = record_with_header(206, date, hour);
    // The temperature cycles from 70.0 to 74.5 every ten records while the volume keeps rising, so
    // record 13 carries 71.5 and 113.
    tv7_put_float(b, 4, 70.0F + 0.5F * static_cast<float>(i % 10));
    tv7_put_float(b, 12, 100.0F + static_cast<float>(i));
    tv7_put_float(b, 20, 40.0F);
    tv7_put_float(b, 100, 5.0F);
    return b;
}

// What the archives hold: each kind's first record and count; with `until` (the present
// hour, when they follow a clock) each kind's records run from its first to that hour, day or
// month instead.
struct Tv7Archives {
    std::chrono::sys_time<std::chrono::hours> first_hour;
    sys_days first_day, first_totals;
    std::chrono::year_month first_month;
    unsigned hourly = 0, daily = 0, monthly = 0, totals = 0;
    std::vector<Tv7Simulator::DateKey> missing;
};

// Builds everything anew at each call, so records from an earlier present don't linger. Without
// `until` the counts in `a` are used as they are; with it they are worked out from each kind's
// fixed first record.
void fill_archives(Tv7Simulator& sim, const Tv7Archives& a, std::optional<std::chrono::sys_seconds> until) {
    auto hourly = a.hourly, daily = a.daily, monthly = a.monthly, totals = a.totals;
    if (until) {
        const auto hour = std::chrono::floor<std::chrono::hours>(*until);
        const auto day = std::chrono::floor<std::chrono::days>(*until);
        const year_month_day present{day};
        // The template parameters let one helper count in hours, days and months, whose time
        // points have different types.
        const auto count_to = [](unsigned count, auto first, auto last, auto step) {
            return static_cast<unsigned>(records_up_to(count, first, last, step));
        };
        hourly = count_to(a.hourly, a.first_hour, hour, std::chrono::hours(1));
        daily = count_to(a.daily, a.first_day, day, std::chrono::days(1));
        totals = count_to(a.totals, a.first_totals, day, std::chrono::days(1));
        monthly = count_to(a.monthly, a.first_month, present.year() / present.month(), std::chrono::months(1));
    }
    // Each count goes into one 16-bit register, so a larger one is held at 65535 instead of
    // wrapping round to a small number.
    const auto cap = [](unsigned n) { return static_cast<std::uint16_t>(std::min(n, 0xFFFFu)); };
    sim.set_counts(cap(hourly), cap(daily), cap(monthly), cap(totals));
    sim.dated.clear();
    sim.totals.clear();
    // The key must match the one read_holding builds from a request: kind 0 is hourly, 1 daily and
    // 2 monthly, and daily and monthly records use hour 0. The date is checked first because
    // archives that follow a clock can grow beyond the years the header can carry.
    const auto put_dated = [&](std::uint8_t kind, year_month_day date, unsigned hour, int i) {
        checked_date(int(date.year()), unsigned(date.month()), unsigned(date.day()), "a record past 2255");
        const Tv7Simulator::DateKey key{kind, int(date.year()), unsigned(date.month()), unsigned(date.day()), hour};
        sim.dated[key] = dated_record(date, hour, i);
    };
    for (unsigned i = 0; i < hourly; ++i) {
        const auto at = a.first_hour + std::chrono::hours(i);
        const auto day = std::chrono::floor<std::chrono::days>(at);
        // at - day is a number of hours from 0 to 23: with a first hour of 2024-03-01 00:00,
        // record 29 is 2024-03-02 at hour 5.
        put_dated(0, year_month_day{day}, static_cast<unsigned>((at - day).count()), static_cast<int>(i));
    }
    for (unsigned i = 0; i < daily; ++i)
        put_dated(1, year_month_day{a.first_day + std::chrono::days(i)}, 0, static_cast<int>(i));
    for (unsigned i = 0; i < monthly; ++i) {
        // Adding months to a year_month carries into the year, and day 1 exists in every month, so
        // no date needs adjusting.
        const auto month = a.first_month + std::chrono::months(i);
        put_dated(2, month / std::chrono::day(1), 0, static_cast<int>(i));
    }
    for (unsigned i = 0; i < totals; ++i) {
        const year_month_day date{a.first_totals + std::chrono::days(i)};
        checked_date(int(date.year()), unsigned(date.month()), unsigned(date.day()), "a record past 2255");
        Bytes record = record_with_header(192, date, 0);
        tv7_put_double(record, 4, 1000.0 + i);  // V_ТВ1_pipe_1
        tv7_put_double(record, 100, 1.5 * i);   // dM_tv_1
        // Totals are looked up by index and not by date, which is why `missing` can't take them
        // out.
        sim.totals[static_cast<std::uint16_t>(i)] = std::move(record);
    }
    // Has to come after the loops, which would put the records back at each rebuild. The counts
    // set above still include them, so a master finds a record announced but absent.
    for (const auto& key : a.missing) sim.dated.erase(key);
}

// The clock's three registers: month and day, hour and year − 2000, seconds and minutes.
void show_clock(Tv7Simulator& sim, std::chrono::sys_seconds at) {
    const auto c = DateTime::from_sys(at).civil();
    const auto date = checked_date(c.year, c.month, c.day, "a clock past 2255");
    sim.holding[0x0DD4] = static_cast<std::uint16_t>(c.month << 8 | c.day);
    sim.holding[0x0DD5] = static_cast<std::uint16_t>(c.hour << 8 | (int(date.year()) - 2000));
    sim.holding[0x0DD6] = static_cast<std::uint16_t>(c.second << 8 | c.minute);
}

}  // namespace

std::unique_ptr<Tv7Simulator> make_tv7_simulator(const Options& o) {
    auto sim = std::make_unique<Tv7Simulator>(o.address);

    const auto serial = number(o, "serial", 0xFFFFFFFF);
    const auto firmware = number(o, "firmware", 0xFFFF);
    const auto type = number(o, "type", 0xFFFF);
    sim->holding[0x0000] = static_cast<std::uint16_t>(type);
    sim->holding[0x0001] = static_cast<std::uint16_t>(firmware);
    sim->holding[0x0004] = static_cast<std::uint16_t>(number(o, "model", 0xFF));
    // The low word comes first: 123456 is 0x1E240, stored as 0xE240 and then 0x0001.
    sim->holding[0x0005] = static_cast<std::uint16_t>(serial);
    sim->holding[0x0006] = static_cast<std::uint16_t>(serial >> 16);

    // The meter's present, when it follows a clock.
    const bool follows = static_cast<bool>(o.clock);
    // Read once, so that the first records and the clock offset are worked out from the same
    // moment.
    const std::chrono::sys_seconds start = follows ? o.clock() : std::chrono::sys_seconds{};

    const auto clock_text = tv7_settings.get(o, "clock");
    int cy = 0;
    unsigned cmo = 0, cd = 0, ch = 0, cmi = 0, cs = 0;
    // All six fields must be read. Only the time of day is checked here, as checked_date refuses a
    // wrong day or month below.
    if (std::sscanf(clock_text.c_str(), "%d-%u-%u %u:%u:%u", &cy, &cmo, &cd, &ch, &cmi, &cs) != 6 || ch > 23 ||
        cmi > 59 || cs > 59)
        throw std::invalid_argument("clock=YYYY-MM-DD hh:mm:ss");
    const std::chrono::sys_seconds clock_at = sys_days{checked_date(cy, cmo, cd, clock_text)} + std::chrono::hours(ch) +
                                              std::chrono::minutes(cmi) + std::chrono::seconds(cs);
    // The values start at byte 6 because show_clock fills the bytes before them.
    Bytes instantaneous(220, 0);
    tv7_put_float(instantaneous, 6, 70.5F);    // t_1
    tv7_put_float(instantaneous, 10, 40.25F);  // t_2
    tv7_put_float(instantaneous, 30, 0.6F);    // P_1
    tv7_put_float(instantaneous, 54, 12.5F);   // Go_1
    const auto pipe_flags = numbers(tv7_settings.get(o, "pipe_flags"), 0xFF);
    // The limit keeps the flags within bytes 170 to 175; pipes left out of a shorter list keep 0.
    if (pipe_flags.size() > 6) throw std::invalid_argument("pipe_flags: six pipes at most");
    for (std::size_t p = 0; p < pipe_flags.size(); ++p)
        instantaneous[170 + p] = static_cast<std::uint8_t>(pipe_flags[p]);
    const auto events = number(o, "events", 0xFFFF);
    instantaneous[182] = static_cast<std::uint8_t>(events >> 8);
    instantaneous[183] = static_cast<std::uint8_t>(events);
    sim->set_holding_bytes(0x0DD4, instantaneous);

    Bytes totals_block(222, 0);
    tv7_put_double(totals_block, 6, 1234.5);   // V_total_ТВ1_pipe_1
    tv7_put_double(totals_block, 102, 12.25);  // dM_total_tv_1
    sim->set_holding_bytes(0x0D54, totals_block);

    Tv7Archives archives;
    archives.hourly = number(o, "hourly", 0xFFFF);
    archives.daily = number(o, "daily", 0xFFFF);
    archives.monthly = number(o, "monthly", 0xFFFF);
    archives.totals = number(o, "totals", 0xFFFF);
    // Each kind's first record: at `start` 00:00 (the first of its month), or, following a
    // clock without `start`, so that the last record is that of the present hour, day or
    // month; the archives then grow as the present moves on.
    const bool to_present = follows && !tv7_settings.given(o, "start");
    // A given `start` wins over the clock: the archives then stay fixed even while the clock
    // registers run on.
    if (to_present) {
        const auto hour = std::chrono::floor<std::chrono::hours>(start);
        const auto today = std::chrono::floor<std::chrono::days>(start);
        const year_month_day present{today};
        archives.first_hour = first_record(hour, archives.hourly, std::chrono::hours(1));
        archives.first_day = first_record(today, archives.daily, std::chrono::days(1));
        archives.first_totals = first_record(today, archives.totals, std::chrono::days(1));
        archives.first_month = first_record(present.year() / present.month(), archives.monthly, std::chrono::months(1));
    } else {
        const auto start_text = tv7_settings.get(o, "start");
        int y = 0;
        unsigned m = 0, d = 0;
        if (std::sscanf(start_text.c_str(), "%d-%u-%u", &y, &m, &d) != 3)
            throw std::invalid_argument("start=YYYY-MM-DD");
        const sys_days first{checked_date(y, m, d, start_text)};
        archives.first_hour = first;
        archives.first_day = archives.first_totals = first;
        const year_month_day first_date{first};
        // A start of 2024-03-15 puts the first monthly record at 2024-03-01, while the other kinds
        // begin on the 15th.
        archives.first_month = first_date.year() / first_date.month();
    }
    std::istringstream missing(tv7_settings.get(o, "missing"));
    for (std::string word; std::getline(missing, word, ',');) {
        int my = 0;
        unsigned mm = 0, md = 0, mh = 0;
        // Three fields mean no hour was given, and mh stays 0. A plain 2024-03-02 thus removes the
        // daily record and the hourly one of 00:00; 2024-03-01T05 matches an hourly record alone,
        // since the other kinds are keyed with hour 0.
        const int fields = std::sscanf(word.c_str(), "%d-%u-%uT%u", &my, &mm, &md, &mh);
        if (fields < 3 || mh > 23) throw std::invalid_argument("missing=YYYY-MM-DD[Thh],...");
        for (std::uint8_t kind = 0; kind < 3; ++kind) archives.missing.push_back({kind, my, mm, md, mh});
    }
    sim->no_data_code = static_cast<std::uint8_t>(number(o, "no_data", 0xFF));

    // Archives that end at the present are left to the callback handed to follow() below.
    if (!to_present) fill_archives(*sim, archives, std::nullopt);
    if (!follows) {
        show_clock(*sim, clock_at);
        return sim;
    }
    // Following the clock: the meter's clock shows the present, or a given clock running on
    // from it; the archives that end at the present gain the records of each new hour.
    const auto offset = tv7_settings.given(o, "clock") ? clock_at - start : std::chrono::seconds(0);
    auto* raw = sim.get();
    Simulator::PresentChange set_archives;
    // `archives` is captured by value because the callback outlives this function. With a fixed
    // start set_archives stays empty.
    if (to_present)
        set_archives = [raw, archives](std::chrono::sys_seconds hour) { fill_archives(*raw, archives, hour); };
    sim->follow(
        o.clock, [raw, offset](std::chrono::sys_seconds now) { show_clock(*raw, now + offset); },
        std::move(set_archives));
    return sim;
}

// Gives the meter a usable identification and zeroed blocks before any setting is applied, so a
// simulator built without make_tv7_simulator can answer reads of them too.
Tv7Simulator::Tv7Simulator(std::uint8_t address) : ModbusSimulator(address) {
    // Identification: type 0x1702, firmware 1.05, model 7, serial 123456.
    set_holding_bytes(0x0000, {0x17, 0x02, 0x01, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07, 0xE2, 0x40, 0x00, 0x01});
    set_holding_bytes(0x0DD4, Bytes(220, 0));
    set_holding_bytes(0x0D54, Bytes(222, 0));
    set_holding_bytes(0x0A94, Bytes(38, 0));
}

// Offsets are in bytes from the start of the info block and are halved into registers: daily at 14
// lands in 0x0A94 + 7 = 0x0A9B.
void Tv7Simulator::set_counts(std::uint16_t hourly, std::uint16_t daily, std::uint16_t monthly,
                              std::uint16_t totals_count) {
    const auto put = [&](std::size_t offset, std::uint16_t value) { holding[0x0A94 + offset / 2] = value; };
    put(0, hourly);
    put(14, daily);
    put(22, monthly);
    put(30, totals_count);
}

// Returns a copy made while mutex_ is held, so a later write doesn't change what the caller has.
Bytes Tv7Simulator::last_request() const {
    std::lock_guard lock(mutex_);
    return request_;
}

// Addresses 0x0AB4 (dated records) and 0x0B34 (totals) answer from the stored request; other
// addresses go to the base class. A uint8_t result is an exception code, not data.
ModbusSimulator::ReadResult Tv7Simulator::read_holding(std::uint16_t start, std::uint16_t count) {
    if ((start == 0x0AB4 || start == 0x0B34) && request_.size() == 14) {
        const auto& r = request_;
        if (start == 0x0B34) {
            if (r[6] != 3) return std::uint8_t{0x84};
            // Bytes 8 and 9 hold the totals index, high byte first: 00 02 asks for record 2.
            const auto it = totals.find(static_cast<std::uint16_t>(r[8] << 8 | r[9]));
            if (it == totals.end()) return no_data_code;
            return fit(it->second, count);
        }
        // The request's order differs from the record header's: month, day, year − 2000, with the
        // hour at byte 5 and the kind at byte 6. Bytes 03 01 18 at the start, 5 at byte 5 and 0 at
        // byte 6 ask for the hourly record of 2024-03-01 05:00.
        const DateKey key{r[6], 2000 + r[2], r[0], r[1], r[5]};
        const auto it = dated.find(key);
        if (it == dated.end()) return no_data_code;
        return fit(it->second, count);
    }
    // Reached when no request has been written yet, so there is no record to look up.
    if (start == 0x0AB4 || start == 0x0B34) return no_data_code;
    return ModbusSimulator::read_holding(start, count);
}

std::optional<std::uint8_t> Tv7Simulator::write_registers(std::uint16_t start, std::uint16_t count,
                                                          std::span<const std::uint8_t> data) {
    // Seven registers at 0x0062 are the only write accepted; they make the 14 bytes read_holding
    // expects. Anything else returns exception code 2 and leaves the earlier request in force.
    if (start != 0x0062 || count != 7) return std::uint8_t{2};
    request_.assign(data.begin(), data.end());
    return std::nullopt;
}

}  // namespace zav::meter_sim
