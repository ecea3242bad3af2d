#pragma once
// Pieces shared by the KM-5 current-value and archive reads.

#include "records/reading.hpp"
#include "tcp_poller/driver/km5/km5.hpp"
#include "tcp_poller/driver/driver.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zav::driver::km5 {

// XOR and sum modulo 256 of the bytes.
std::pair<std::uint8_t, std::uint8_t> checksums(std::span<const std::uint8_t> bytes);
// Little-endian single-precision float widened; nullopt when the answer ends before its four bytes.
std::optional<double> f32_at(std::span<const std::uint8_t> answer, std::size_t offset);
// The meter's clock bytes as a date-time (year byte + 2000); nullopt for an impossible one.
std::optional<NaiveDateTime> record_time(std::uint8_t day, std::uint8_t month, std::uint8_t year, std::uint8_t hour,
                                         std::uint8_t minute, std::uint8_t second);
// One request whose failure is dropped: the answer, or nullopt.
boost::asio::awaitable<std::optional<modbus::Bytes>> try_command(modbus::DeviceConnection& connection,
                                                                 const Km5Address& address, std::uint8_t command,
                                                                 std::vector<std::uint8_t> data, std::string label,
                                                                 std::size_t answer_size);
// Summary of the first `first` of the last `last` values of the list.
std::string last_summary(const std::vector<records::RegisterValue>& values, std::size_t last, std::size_t first);

}  // namespace zav::driver::km5
