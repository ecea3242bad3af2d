#pragma once
// KM-5 and KM-5M heat meters: 16-byte request frames with an XOR and a sum byte,
// identification by the answer to command 0, current values and the hourly, daily
// and monthly archives. The generation (KM-5 or KM-5M) is decided anew at the start
// of every operation; nothing is kept between polls.

#include "tcp_poller/driver/driver.hpp"
#include "tcp_poller/modbus/transport.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zav::driver {

using Km5Address = std::array<std::uint8_t, 4>;

// The network number: the ASCII digits of the serial number (the last eight, zero
// padded in front) packed as BCD, or the modbus address when there is no serial number.
std::uint32_t km5_parse_digits(const records::Device& device);
// The number least significant byte first, as every request starts.
Km5Address km5_address(const records::Device& device);

// The 16-byte request: address, command, up to nine data bytes, XOR, sum.
modbus::Bytes km5_request(const Km5Address& address, std::uint8_t command, std::span<const std::uint8_t> data);

// One exchange: checks length, both checksum bytes and the device error codes
// 0xEF, 0xF0, 0xF1, 0xFE of byte 4; throws ModbusError.
boost::asio::awaitable<modbus::Answer> km5_command(modbus::DeviceConnection& connection, const Km5Address& address,
                                                   std::uint8_t command, std::vector<std::uint8_t> data,
                                                   std::string label, std::size_t answer_size);

// Identification; appends to the caller's lists. True for a KM-5M.
boost::asio::awaitable<bool> km5_read_version(modbus::DeviceConnection& connection, const Km5Address& address,
                                              std::vector<records::RegisterValue>& values,
                                              std::vector<std::string>& log_lines);

ReadCurrent km5_read_current;

// The hourly, daily or monthly archive walk; each record and line is handed over as it is read
// when `output` has a receiver (else kept in the result).
WalkArchive km5_walk_archive;
// The walk keeping everything it reads in its result.
ReadArchive km5_read_archive;

class Km5Driver final : public FunctionDriver {
public:
    Km5Driver();
};

}  // namespace zav::driver
