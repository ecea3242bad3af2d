#include "tv7/tv7_simulator.hpp"

#include "time/datetime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>

namespace zav::meter_sim {

namespace {

Bytes fit(Bytes record, std::uint16_t count) {
    record.resize(std::size_t{count} * 2, 0);
    return record;
}

const Registration tv7_registration("tv7", [](const Options& o) -> std::unique_ptr<Simulator> {
    return make_tv7_simulator(o);
});

}  // namespace

void tv7_put_float(Bytes& b, std::size_t at, float value) {
    const auto u = std::bit_cast<std::uint32_t>(value);
    b[at] = static_cast<std::uint8_t>(u >> 8);
    b[at + 1] = static_cast<std::uint8_t>(u);
    b[at + 2] = static_cast<std::uint8_t>(u >> 24);
    b[at + 3] = static_cast<std::uint8_t>(u >> 16);
}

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

unsigned number(const Options& o, const std::string& key, const std::string& fallback, unsigned long max) {
    const auto value = std::stoul(o.get(key, fallback), nullptr, 0);
    if (value > max) throw std::invalid_argument(key + " > " + std::to_string(max));
    return static_cast<unsigned>(value);
}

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
    tv7_put_float(b, 4, 70.0F + 0.5F * static_cast<float>(i % 10));
    tv7_put_float(b, 12, 100.0F + static_cast<float>(i));
    tv7_put_float(b, 20, 40.0F);
    tv7_put_float(b, 100, 5.0F);
    return b;
}

}  // namespace

std::unique_ptr<Tv7Simulator> make_tv7_simulator(const Options& o) {
    auto sim = std::make_unique<Tv7Simulator>(o.address);

    const auto serial = number(o, "serial", "123456", 0xFFFFFFFF);
    const auto firmware = number(o, "firmware", "0x0105", 0xFFFF);
    const auto type = number(o, "type", "0x1702", 0xFFFF);
    sim->holding[0x0000] = static_cast<std::uint16_t>(type);
    sim->holding[0x0001] = static_cast<std::uint16_t>(firmware);
    sim->holding[0x0004] = static_cast<std::uint16_t>(number(o, "model", "7", 0xFF));
    sim->holding[0x0005] = static_cast<std::uint16_t>(serial);
    sim->holding[0x0006] = static_cast<std::uint16_t>(serial >> 16);

    // The standalone process's present stands in for the fixed clock and start.
    std::string present_clock = "2024-03-05 14:30:00";
    if (o.now) {
        const auto c = DateTime::from_sys(*o.now).civil();
        present_clock =
            fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
    }
    const auto clock_text = o.get("clock", present_clock);
    int cy = 0;
    unsigned cmo = 0, cd = 0, ch = 0, cmi = 0, cs = 0;
    if (std::sscanf(clock_text.c_str(), "%d-%u-%u %u:%u:%u", &cy, &cmo, &cd, &ch, &cmi, &cs) != 6)
        throw std::invalid_argument("clock=YYYY-MM-DD hh:mm:ss");
    Bytes instantaneous(220, 0);
    const auto clock_date = checked_date(cy, cmo, cd, clock_text);
    instantaneous[0] = static_cast<std::uint8_t>(cmo);
    instantaneous[1] = static_cast<std::uint8_t>(cd);
    instantaneous[2] = static_cast<std::uint8_t>(ch);
    instantaneous[3] = static_cast<std::uint8_t>(int(clock_date.year()) - 2000);
    instantaneous[4] = static_cast<std::uint8_t>(cs);
    instantaneous[5] = static_cast<std::uint8_t>(cmi);
    tv7_put_float(instantaneous, 6, 70.5F);    // t_1
    tv7_put_float(instantaneous, 10, 40.25F);  // t_2
    tv7_put_float(instantaneous, 30, 0.6F);    // P_1
    tv7_put_float(instantaneous, 54, 12.5F);   // Go_1
    const auto pipe_flags = numbers(o.get("pipe_flags", "0"), 0xFF);
    if (pipe_flags.size() > 6) throw std::invalid_argument("pipe_flags: six pipes at most");
    for (std::size_t p = 0; p < pipe_flags.size(); ++p)
        instantaneous[170 + p] = static_cast<std::uint8_t>(pipe_flags[p]);
    const auto events = number(o, "events", "0", 0xFFFF);
    instantaneous[182] = static_cast<std::uint8_t>(events >> 8);
    instantaneous[183] = static_cast<std::uint8_t>(events);
    sim->set_holding_bytes(0x0DD4, instantaneous);

    Bytes totals_block(222, 0);
    tv7_put_double(totals_block, 6, 1234.5);   // V_total_ТВ1_pipe_1
    tv7_put_double(totals_block, 102, 12.25);  // dM_total_tv_1
    sim->set_holding_bytes(0x0D54, totals_block);

    const auto hourly = number(o, "hourly", "24", 0xFFFF);
    const auto daily = number(o, "daily", "7", 0xFFFF);
    const auto monthly = number(o, "monthly", "0", 0xFFFF);
    const auto totals = number(o, "totals", "3", 0xFFFF);
    // Each kind's first record: at `start` 00:00 (the first of its month), or, for the
    // standalone process without `start`, so that the last record is that of the present
    // hour, day or month.
    std::chrono::sys_time<std::chrono::hours> first_hour;
    sys_days first_day, first_totals;
    std::chrono::year_month first_month;
    if (o.now && o.get("start").empty()) {
        const auto hour = std::chrono::floor<std::chrono::hours>(*o.now);
        const auto today = std::chrono::floor<std::chrono::days>(*o.now);
        const year_month_day present{today};
        first_hour = hour - std::chrono::hours(hourly > 0 ? hourly - 1 : 0);
        first_day = today - std::chrono::days(daily > 0 ? daily - 1 : 0);
        first_totals = today - std::chrono::days(totals > 0 ? totals - 1 : 0);
        first_month = std::chrono::year_month(present.year(), present.month()) -
                      std::chrono::months(monthly > 0 ? monthly - 1 : 0);
    } else {
        const auto start_text = o.get("start", "2024-03-01");
        int y = 0;
        unsigned m = 0, d = 0;
        if (std::sscanf(start_text.c_str(), "%d-%u-%u", &y, &m, &d) != 3)
            throw std::invalid_argument("start=YYYY-MM-DD");
        const sys_days start{checked_date(y, m, d, start_text)};
        first_hour = start;
        first_day = first_totals = start;
        const year_month_day first{start};
        first_month = std::chrono::year_month(first.year(), first.month());
    }
    sim->set_counts(static_cast<std::uint16_t>(hourly), static_cast<std::uint16_t>(daily),
                    static_cast<std::uint16_t>(monthly), static_cast<std::uint16_t>(totals));
    const auto put_dated = [&](std::uint8_t kind, year_month_day date, unsigned hour, int i) {
        checked_date(int(date.year()), unsigned(date.month()), unsigned(date.day()), "a record past 2255");
        const Tv7Simulator::DateKey key{kind, int(date.year()), unsigned(date.month()), unsigned(date.day()), hour};
        sim->dated[key] = dated_record(date, hour, i);
    };
    for (unsigned i = 0; i < hourly; ++i) {
        const auto at = first_hour + std::chrono::hours(i);
        const auto day = std::chrono::floor<std::chrono::days>(at);
        put_dated(0, year_month_day{day}, static_cast<unsigned>((at - day).count()), static_cast<int>(i));
    }
    for (unsigned i = 0; i < daily; ++i)
        put_dated(1, year_month_day{first_day + std::chrono::days(i)}, 0, static_cast<int>(i));
    for (unsigned i = 0; i < monthly; ++i) {
        const auto month = first_month + std::chrono::months(i);
        put_dated(2, month / std::chrono::day(1), 0, static_cast<int>(i));
    }
    for (unsigned i = 0; i < totals; ++i) {
        const year_month_day date{first_totals + std::chrono::days(i)};
        checked_date(int(date.year()), unsigned(date.month()), unsigned(date.day()), "a record past 2255");
        Bytes record = record_with_header(192, date, 0);
        tv7_put_double(record, 4, 1000.0 + i);  // V_ТВ1_pipe_1
        tv7_put_double(record, 100, 1.5 * i);   // dM_tv_1
        sim->totals[static_cast<std::uint16_t>(i)] = std::move(record);
    }

    std::istringstream missing(o.get("missing"));
    for (std::string word; std::getline(missing, word, ',');) {
        int my = 0;
        unsigned mm = 0, md = 0, mh = 0;
        const int fields = std::sscanf(word.c_str(), "%d-%u-%uT%u", &my, &mm, &md, &mh);
        if (fields < 3 || mh > 23) throw std::invalid_argument("missing=YYYY-MM-DD[Thh],...");
        for (std::uint8_t kind = 0; kind < 3; ++kind) sim->dated.erase({kind, my, mm, md, mh});
    }
    sim->no_data_code = static_cast<std::uint8_t>(number(o, "no_data", "0x84", 0xFF));
    return sim;
}

Tv7Simulator::Tv7Simulator(std::uint8_t address) : ModbusSimulator(address) {
    // Identification: type 0x1702, firmware 1.05, model 7, serial 123456.
    set_holding_bytes(0x0000, {0x17, 0x02, 0x01, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07, 0xE2, 0x40, 0x00, 0x01});
    set_holding_bytes(0x0DD4, Bytes(220, 0));
    set_holding_bytes(0x0D54, Bytes(222, 0));
    set_holding_bytes(0x0A94, Bytes(38, 0));
}

void Tv7Simulator::set_counts(std::uint16_t hourly, std::uint16_t daily, std::uint16_t monthly,
                              std::uint16_t totals_count) {
    const auto put = [&](std::size_t offset, std::uint16_t value) { holding[0x0A94 + offset / 2] = value; };
    put(0, hourly);
    put(14, daily);
    put(22, monthly);
    put(30, totals_count);
}

Bytes Tv7Simulator::last_request() const {
    std::lock_guard lock(mutex_);
    return request_;
}

ModbusSimulator::ReadResult Tv7Simulator::read_holding(std::uint16_t start, std::uint16_t count) {
    if ((start == 0x0AB4 || start == 0x0B34) && request_.size() == 14) {
        const auto& r = request_;
        if (start == 0x0B34) {
            if (r[6] != 3) return std::uint8_t{0x84};
            const auto it = totals.find(static_cast<std::uint16_t>(r[8] << 8 | r[9]));
            if (it == totals.end()) return no_data_code;
            return fit(it->second, count);
        }
        const DateKey key{r[6], 2000 + r[2], r[0], r[1], r[5]};
        const auto it = dated.find(key);
        if (it == dated.end()) return no_data_code;
        return fit(it->second, count);
    }
    if (start == 0x0AB4 || start == 0x0B34) return no_data_code;
    return ModbusSimulator::read_holding(start, count);
}

std::optional<std::uint8_t> Tv7Simulator::write_registers(std::uint16_t start, std::uint16_t count,
                                                          std::span<const std::uint8_t> data) {
    if (start != 0x0062 || count != 7) return std::uint8_t{2};
    request_.assign(data.begin(), data.end());
    return std::nullopt;
}

}  // namespace zav::meter_sim
