#pragma once
// Decoding of register values: byte arrangement, number type and scale.

#include <cstdint>
#include <span>

namespace zav::modbus {

// How the received bytes of a value are arranged before they are read big-endian.
enum class ByteOrder : std::uint8_t { BigEndian = 0, LittleEndian = 1, WordSwap = 2, ByteSwap = 3 };

enum class RegisterDataType : std::uint8_t { UInt16 = 0, UInt32 = 1, Int16 = 2, Int32 = 3, Float32 = 4, Bcd16 = 5 };

// Bytes a value of the type occupies: 4 for UInt32, Int32, Float32; 2 otherwise.
std::size_t value_width(RegisterDataType type) noexcept;

// The value held in the first bytes of `bytes`, times `scale`. Throws
// ModbusError::length when fewer bytes than the type's width are given. Bcd16 reads
// four decimal digits as received (b0 b1), whatever the byte order; nibbles above 9
// count with their value.
double decode_register(std::span<const std::uint8_t> bytes, RegisterDataType type, ByteOrder order, double scale);

}  // namespace zav::modbus
