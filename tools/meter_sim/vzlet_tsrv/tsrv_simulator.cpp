#include "tsrv_simulator.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <ctime>

namespace zav::meter_sim {

namespace {

std::uint16_t be16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }
std::uint32_t be32(const Bytes& b, std::size_t at) { return std::uint32_t{be16(b, at)} << 16 | be16(b, at + 2); }

// Seconds since 1970 of a calendar date taken as UTC.
std::int64_t utc_seconds(int year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = static_cast<int>(month) - 1;
    t.tm_mday = static_cast<int>(day);
    t.tm_hour = static_cast<int>(hour);
    t.tm_min = static_cast<int>(minute);
    t.tm_sec = static_cast<int>(second);
    return static_cast<std::int64_t>(timegm(&t));
}

Bytes empty_record(std::size_t size) { return Bytes(std::max<std::size_t>(size, 4), 0); }

}  // namespace

std::vector<TsrvSimulator::Arrival> TsrvSimulator::arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
}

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

Bytes TsrvSimulator::counted_frame(std::uint8_t address, std::uint8_t function, const Bytes& data) {
    Bytes frame{address, function, static_cast<std::uint8_t>(data.size())};
    frame.insert(frame.end(), data.begin(), data.end());
    return fake_meter::with_crc(std::move(frame));
}

std::optional<std::size_t> TsrvSimulator::request_length(std::span<const std::uint8_t> buffered) const {
    if (buffered.size() >= 2 && buffered[1] == 0x41) {
        if (buffered.size() < 7) return std::nullopt;
        if (buffered[6] == 0x00) return 11;
        return key_form == KeyForm::calendar ? 15 : 13;
    }
    return ModbusSimulator::request_length(buffered);
}

Answer TsrvSimulator::answer(const Bytes& request) {
    arrivals_.push_back({std::chrono::steady_clock::now(), request});
    return ModbusSimulator::answer(request);
}

Answer TsrvSimulator::other_function(const Bytes& request) {
    const std::uint8_t fn = request[1];
    if (fn == 0x11 && request.size() == 4) return Answer::bytes(counted_frame(address(), fn, identity));
    if (fn != 0x41 || request.size() < 11) return ModbusSimulator::other_function(request);
    const auto it = archives.find(be16(request, 2));
    if (it == archives.end()) return Answer::bytes(exception_frame(address(), fn, 2));
    const auto& archive = it->second;
    const bool by_time = request[6] == 0x01;
    std::size_t position = archive.records.size();
    if (!by_time) {
        position = be16(request, 7);
    } else {
        std::int64_t key = 0;
        if (key_form == KeyForm::calendar && request.size() == 15) {
            key = utc_seconds(year_base + request[12], request[11], request[10], request[9], request[8], request[7]);
        } else if (key_form == KeyForm::unix_seconds && request.size() == 13) {
            key = be32(request, 7);
        } else {
            return Answer::bytes(exception_frame(address(), fn, 3));
        }
        const auto found = std::find_if(archive.records.begin(), archive.records.end(),
                                        [&](const Bytes& r) { return std::int64_t{be32(r, 0)} >= key; });
        position = static_cast<std::size_t>(found - archive.records.begin());
    }
    const Bytes record = position < archive.records.size() ? archive.records[position] : empty_record(archive.record_size);
    return Answer::bytes(counted_frame(address(), fn, record));
}

namespace tsrv_records {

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

Bytes minute(std::uint32_t time, float m1, float v1) { return Writer(138).u32(0, time).f32(4, m1).f32(20, v1).b; }

Bytes journal6(std::uint32_t time, std::uint16_t code) { return Writer(6).u32(0, time).u16(4, code).b; }

Bytes journal_mode(std::uint32_t time, std::uint8_t mode) {
    auto w = Writer(5).u32(0, time);
    w.b[4] = mode;
    return w.b;
}

Bytes journal_control(std::uint32_t time, std::uint16_t param, std::uint32_t value) {
    return Writer(10).u32(0, time).u16(4, param).u32(6, value).b;
}

Bytes journal_user(std::uint32_t time, std::string_view text) {
    auto w = Writer(36).u32(0, time);
    std::copy_n(text.begin(), std::min<std::size_t>(text.size(), 32), w.b.begin() + 4);
    return w.b;
}

}  // namespace tsrv_records

namespace {

// A TSRV-026/042 for end-to-end polls: identity, serial, units, clock and current
// values; hourly and daily archives of every kind for `hours` hours up to the current
// hour. Settings: identity=TEXT, serial=N, hours=N.
const Registration tsrv042("vzlet_tsrv042", [](const Options& o) -> std::unique_ptr<Simulator> {
    auto sim = std::make_unique<TsrvSimulator>(o.address);
    const std::string identity = o.get("identity", "ТСРВ-042");
    sim->identity.assign(identity.begin(), identity.end());
    const auto serial = static_cast<std::uint32_t>(std::stoul(o.get("serial", "123456")));
    sim->input[0x8002] = static_cast<std::uint16_t>(serial >> 16);
    sim->input[0x8003] = static_cast<std::uint16_t>(serial);
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    sim->input[0x8000] = static_cast<std::uint16_t>(now >> 16);
    sim->input[0x8001] = static_cast<std::uint16_t>(now);
    sim->input[0xC150] = 0x449C;  // 1250.0: 12.5 V
    sim->holding[0x007C] = 1;
    sim->holding[0x007D] = 8;
    sim->holding[0x007E] = 1;
    for (std::uint16_t r = 0; r < 60; r += 2) {
        const auto bits = std::bit_cast<std::uint32_t>(1.5f + static_cast<float>(r));
        sim->input[static_cast<std::uint16_t>(0xC034 + r)] = static_cast<std::uint16_t>(bits >> 16);
        sim->input[static_cast<std::uint16_t>(0xC035 + r)] = static_cast<std::uint16_t>(bits);
    }
    const auto hours = static_cast<std::uint32_t>(std::stoul(o.get("hours", "48")));
    const std::uint32_t last_hour = now - now % 3600;
    const std::uint32_t last_day = now - now % 86400;
    const std::uint16_t hourly[] = {0, 3, 6, 9, 12}, daily[] = {1, 4, 7, 10, 13};
    for (int k = 0; k < 5; ++k) {
        auto& h = sim->archives[hourly[k]];
        auto& d = sim->archives[daily[k]];
        h.record_size = d.record_size = k < 2 ? 172 : k < 4 ? 246 : 188;
        for (std::uint32_t i = hours; i-- > 0;) {
            const std::uint32_t t = last_hour - i * 3600;
            h.records.push_back(k < 2 ? tsrv_records::ts(t, 0.1 * i, 1.0 * i, 2.0 * i)
                                : k < 4 ? tsrv_records::faults(t, 0.01 * i, 0)
                                        : tsrv_records::sensor(t, i, i, 70.5, 0.6, -5.25));
        }
        for (std::uint32_t i = hours / 24 + 1; i-- > 0;) {
            const std::uint32_t t = last_day - i * 86400;
            d.records.push_back(k < 2 ? tsrv_records::ts(t, 2.4 * i, 24.0 * i, 48.0 * i)
                                : k < 4 ? tsrv_records::faults(t, 0, 0)
                                        : tsrv_records::sensor(t, i, i, 70.5, 0.6, -5.25));
        }
    }
    return sim;
});

}  // namespace

}  // namespace zav::meter_sim
