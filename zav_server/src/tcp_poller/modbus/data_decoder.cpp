#include "tcp_poller/modbus/data_decoder.hpp"

#include "tcp_poller/modbus/error.hpp"

#include <array>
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

double decode_register(std::span<const std::uint8_t> bytes, RegisterDataType type, ByteOrder order, double scale) {
    const std::size_t width = value_width(type);
    if (bytes.size() < width) throw ModbusError::length(width, bytes.size());
    if (type == RegisterDataType::Bcd16) {
        const double digits = 1000.0 * (bytes[0] >> 4) + 100.0 * (bytes[0] & 0x0F) + 10.0 * (bytes[1] >> 4) + (bytes[1] & 0x0F);
        return digits * scale;
    }
    std::array<std::uint8_t, 4> b{};
    if (width == 2) {
        const bool swap = order == ByteOrder::LittleEndian || order == ByteOrder::ByteSwap;
        b[0] = swap ? bytes[1] : bytes[0];
        b[1] = swap ? bytes[0] : bytes[1];
    } else if (order == ByteOrder::BigEndian) {
        b = {bytes[0], bytes[1], bytes[2], bytes[3]};
    } else if (order == ByteOrder::WordSwap) {
        b = {bytes[2], bytes[3], bytes[0], bytes[1]};
    } else {
        b = {bytes[3], bytes[2], bytes[1], bytes[0]};
    }
    const std::uint16_t u16 = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
    const std::uint32_t u32 = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    double number = 0;
    switch (type) {
        case RegisterDataType::UInt16: number = u16; break;
        case RegisterDataType::Int16: number = static_cast<std::int16_t>(u16); break;
        case RegisterDataType::UInt32: number = u32; break;
        case RegisterDataType::Int32: number = static_cast<std::int32_t>(u32); break;
        case RegisterDataType::Float32: number = std::bit_cast<float>(u32); break;
        case RegisterDataType::Bcd16: break;
    }
    return number * scale;
}

}  // namespace zav::modbus
