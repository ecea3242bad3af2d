#pragma once
// Decoding of register values: byte arrangement, number type and scale; and the byte
// readers the meter drivers read their answers with.

#include <bit>
#include <cstddef>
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

// ---- Byte readers ----
// Each reads the value whose first byte is data[at]. When the bytes end before the
// value does, it throws ModbusError::length (expected at + width, received the size)
// and reads nothing.
//   be_*            high byte first
//   le_*            low byte first
//   word_swapped_*  big-endian 16-bit words, the lowest word first
//   *_f32, *_f64    IEEE-754 single and double precision of those bit patterns

// Fails with ModbusError::length(expected, received).
[[noreturn]] void refuse_short_bytes(std::size_t expected, std::size_t received);

inline void require_bytes(std::span<const std::uint8_t> data, std::size_t at, std::size_t width) {
    if (at > data.size() || data.size() - at < width) refuse_short_bytes(at + width, data.size());
}

inline std::uint16_t be_u16(std::span<const std::uint8_t> data, std::size_t at) {
    require_bytes(data, at, 2);
    return static_cast<std::uint16_t>(data[at] << 8 | data[at + 1]);
}

inline std::uint16_t le_u16(std::span<const std::uint8_t> data, std::size_t at) {
    require_bytes(data, at, 2);
    return static_cast<std::uint16_t>(data[at] | data[at + 1] << 8);
}

inline std::uint32_t be_u32(std::span<const std::uint8_t> data, std::size_t at) {
    require_bytes(data, at, 4);
    return std::uint32_t{data[at]} << 24 | std::uint32_t{data[at + 1]} << 16 | std::uint32_t{data[at + 2]} << 8 |
           data[at + 3];
}

inline std::uint32_t le_u32(std::span<const std::uint8_t> data, std::size_t at) {
    require_bytes(data, at, 4);
    return std::uint32_t{data[at]} | std::uint32_t{data[at + 1]} << 8 | std::uint32_t{data[at + 2]} << 16 |
           std::uint32_t{data[at + 3]} << 24;
}

inline std::uint32_t word_swapped_u32(std::span<const std::uint8_t> data, std::size_t at) {
    require_bytes(data, at, 4);
    return be_u16(data, at) | std::uint32_t{be_u16(data, at + 2)} << 16;
}

// An unsigned number of `size` bytes (any size; above 8 only the last 8 bytes read
// count), high byte first or low byte first.
inline std::uint64_t be_uint(std::span<const std::uint8_t> data, std::size_t at, std::size_t size) {
    require_bytes(data, at, size);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value = value << 8 | data[at + i];
    return value;
}

inline std::uint64_t le_uint(std::span<const std::uint8_t> data, std::size_t at, std::size_t size) {
    require_bytes(data, at, size);
    std::uint64_t value = 0;
    for (std::size_t i = size; i-- > 0;) value = value << 8 | data[at + i];
    return value;
}

inline float be_f32(std::span<const std::uint8_t> data, std::size_t at) {
    return std::bit_cast<float>(be_u32(data, at));
}
inline float le_f32(std::span<const std::uint8_t> data, std::size_t at) {
    return std::bit_cast<float>(le_u32(data, at));
}
inline float word_swapped_f32(std::span<const std::uint8_t> data, std::size_t at) {
    return std::bit_cast<float>(word_swapped_u32(data, at));
}

inline double word_swapped_f64(std::span<const std::uint8_t> data, std::size_t at) {
    require_bytes(data, at, 8);
    std::uint64_t bits = 0;
    for (std::size_t w = 4; w-- > 0;) bits = bits << 16 | be_u16(data, at + 2 * w);
    return std::bit_cast<double>(bits);
}

// Two decimal digits in one byte, the high nibble first. A nibble above 9 is not
// refused: it counts with its value (0x1A reads 20, 0xFF reads 165).
constexpr unsigned bcd_byte(std::uint8_t byte) noexcept { return 10u * (byte >> 4) + (byte & 0x0Fu); }

}  // namespace zav::modbus
