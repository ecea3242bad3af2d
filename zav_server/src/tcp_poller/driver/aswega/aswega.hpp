#pragma once
// Aswega SA-94 heat calculators: the meter is read as memory, three 128-byte blocks
// asked by short raw requests in one of two forms; the model is recognised from an
// identification text in the third block and its parameters decoded from the first.
// No archives.

#include "tcp_poller/driver/driver.hpp"
#include "tcp_poller/modbus/transport.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zav::driver {

enum class AswegaAddressing : std::uint8_t { TwoByte = 0, ThreeByte = 1 };
std::string_view aswega_addressing_name(AswegaAddressing form) noexcept;  // "TwoByte", "ThreeByte"

// The request frame of the block at `address` (0, 128 or 256).
modbus::Bytes aswega_frame(std::uint32_t address, AswegaAddressing form);

// The meter's four-byte number; nullopt when it is not finite or its magnitude is
// above 1.0e9.
std::optional<float> aswega_decode(std::span<const std::uint8_t, 4> bytes);

// One block: raw_exchange of the frame with the expected length 128.
boost::asio::awaitable<modbus::Answer> aswega_request(modbus::DeviceConnection& connection, std::uint32_t address,
                                                      AswegaAddressing form);

ReadCurrent aswega_read_current;

class AswegaDriver final : public FunctionDriver {
public:
    AswegaDriver()
        : FunctionDriver({.capabilities = {DriverCapability::CurrentValues, DriverCapability::DeviceInfo},
                          .read_current = aswega_read_current}) {}
};

}  // namespace zav::driver
