#pragma once
// CRC-16/MODBUS (poly 0xA001 reflected, initial value 0xFFFF); frames carry it low byte first.

#include <cstdint>
#include <span>
#include <vector>

namespace zav::modbus {

std::uint16_t crc16_modbus(std::span<const std::uint8_t> bytes) noexcept;

// Appends crc16_modbus of the frame so far, low byte first.
void append_crc(std::vector<std::uint8_t>& frame);

}  // namespace zav::modbus
