/*
 * Turns the raw bytes of a register value into a scaled double: the type sets the width, the width
 * is checked once, then the byte order and the type decide how the bits are read.
 */
#include "tcp_poller/modbus/data_decoder.hpp"

#include "tcp_poller/modbus/error.hpp"

#include <bit>
#include <cstring>

namespace zav::modbus {

std::size_t value_width(RegisterDataType type) noexcept {
    switch (type) {
        case RegisterDataType::UInt32:
        case RegisterDataType::Int32:
        case RegisterDataType::Float32: return 4;
        default: return 2;
    }
}

void refuse_short_bytes(std::size_t expected, std::size_t received) { throw ModbusError::length(expected, received); }

double decode_register(std::span<const std::uint8_t> bytes, RegisterDataType type, ByteOrder order, double scale) {
    const std::size_t width = value_width(type);
    // Must precede the Bcd16 line, which indexes both bytes unchecked.
    require_bytes(bytes, 0, width);
    if (type == RegisterDataType::Bcd16) return (100.0 * bcd_byte(bytes[0]) + bcd_byte(bytes[1])) * scale;
    double number = 0;
    if (width == 2) {
        // WordSwap changes nothing within a single word, so it reads high byte first here.
        const bool swap = order == ByteOrder::LittleEndian || order == ByteOrder::ByteSwap;
        const std::uint16_t u16 = swap ? le_u16(bytes, 0) : be_u16(bytes, 0);
        number = type == RegisterDataType::Int16 ? static_cast<std::int16_t>(u16) : u16;
    } else {
        // With WordSwap, 56 78 12 34 reads as 0x12345678.
        const std::uint32_t u32 = order == ByteOrder::BigEndian  ? be_u32(bytes, 0)
                                  : order == ByteOrder::WordSwap ? word_swapped_u32(bytes, 0)
                                                                 : le_u32(bytes, 0);
        switch (type) {
            case RegisterDataType::Int32: number = static_cast<std::int32_t>(u32); break;
            // Reinterprets the bits, so 0x3F800000 gives 1.0; a numeric conversion would give
            // 1065353216.
            case RegisterDataType::Float32: number = std::bit_cast<float>(u32); break;
            default: number = u32; break;
        }
    }
    return number * scale;
}

}  // namespace zav::modbus
