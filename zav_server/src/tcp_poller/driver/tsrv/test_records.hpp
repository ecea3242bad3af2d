#pragma once
// Test fixtures: TSRV-026/042 records written field by field, big-endian as the meter
// sends them, independent of the decoders under test.

#include <bit>
#include <cstdint>
#include <vector>

namespace zav::driver::tsrv042::test {

using Bytes = std::vector<std::uint8_t>;

struct Builder {
    Bytes b;
    explicit Builder(std::size_t size) : b(size, 0) {}
    Builder& u16(std::size_t at, std::uint16_t v) {
        b[at] = static_cast<std::uint8_t>(v >> 8);
        b[at + 1] = static_cast<std::uint8_t>(v);
        return *this;
    }
    Builder& u32(std::size_t at, std::uint32_t v) {
        u16(at, static_cast<std::uint16_t>(v >> 16));
        return u16(at + 2, static_cast<std::uint16_t>(v));
    }
    Builder& f32(std::size_t at, float v) { return u32(at, std::bit_cast<std::uint32_t>(v)); }
    Builder& acc(std::size_t at, std::int32_t whole, float fraction) {
        u32(at, static_cast<std::uint32_t>(whole));
        return f32(at + 4, fraction);
    }
};

// A TS record with q_ot, m_ot and v_ot set (whole parts plus 0.25).
inline Bytes ts_record(std::uint32_t time, std::int32_t q, std::int32_t m, std::int32_t v) {
    return Builder(172).u32(0, time).acc(26, q, 0.25f).acc(26 + 3 * 8, m, 0.25f).acc(26 + 5 * 8, v, 0.25f).b;
}

// A Faults record with heat_faults_co and heat_faults_gv set.
inline Bytes faults_record(std::uint32_t time, std::int32_t co, std::int32_t gv) {
    return Builder(246).u32(0, time).acc(84, co, 0.5f).acc(92, gv, 0.5f).b;
}

// A Sensor record with channel 1 temperature (hundredths), pressure (thousandths),
// mass and volume, and the outside temperature (hundredths, signed).
inline Bytes sensor_record(std::uint32_t time, std::uint16_t t1, std::uint16_t p1, std::int16_t outside,
                           std::int32_t m1 = 0, std::int32_t v1 = 0) {
    return Builder(188)
        .u32(0, time)
        .acc(4, m1, 0)
        .acc(36, v1, 0)
        .u16(100, t1)
        .u16(116, p1)
        .u16(144, static_cast<std::uint16_t>(outside))
        .b;
}

inline Bytes journal6_record(std::uint32_t time, std::uint16_t code) { return Builder(6).u32(0, time).u16(4, code).b; }

// A record of `size` bytes that only says "nothing here".
inline Bytes empty_record(std::size_t size, std::uint32_t mark = 0) { return Builder(size).u32(0, mark).b; }

}  // namespace zav::driver::tsrv042::test
