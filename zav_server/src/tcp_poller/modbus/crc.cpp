/*
 * Computes the Modbus checksum one byte at a time through a lookup table filled at compile time,
 * and puts it on the end of outgoing frames.
 */
#include "tcp_poller/modbus/crc.hpp"

#include <array>

namespace zav::modbus {
namespace {

constexpr std::array<std::uint16_t, 256> make_table() {
    std::array<std::uint16_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint16_t value = static_cast<std::uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit) {
            // The bit tested is the one the shift drops; eight rounds turn 1 into 0xC0C1.
            value = (value & 1) ? static_cast<std::uint16_t>((value >> 1) ^ 0xA001)
                                : static_cast<std::uint16_t>(value >> 1);
        }
        table[i] = value;
    }
    return table;
}

constexpr auto crc_table = make_table();

}  // namespace

std::uint16_t crc16_modbus(std::span<const std::uint8_t> bytes) noexcept {
    std::uint16_t crc = 0xFFFF;
    for (const auto b : bytes) {
        crc = static_cast<std::uint16_t>((crc >> 8) ^ crc_table[(crc ^ b) & 0xFF]);
    }
    return crc;
}

void append_crc(std::vector<std::uint8_t>& frame) {
    // Taken before either push, so the checksum never covers itself.
    const auto crc = crc16_modbus(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

}  // namespace zav::modbus
