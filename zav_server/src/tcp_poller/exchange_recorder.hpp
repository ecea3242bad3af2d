#pragma once
// Registration of transport exchanges on a connection, the protocol trace of the
// interactive poll, and the conversion of records into stored exchange entries.

#include "tcp_poller/modbus/connection.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace zav::tcp_poller {

// Registers one exchange: the sink (if any) gets a copy, the exchange log (if
// collecting) gets a copy, and the copy of the latest exchange is replaced.
void record_exchange(modbus::DeviceConnection& connection, const modbus::ExchangeRecord& record);

// "01 03 00 00 00 0A C5 CD": two uppercase hex digits per byte, one blank between.
std::string hex_text(std::span<const std::uint8_t> bytes);

// Whole milliseconds of a duration, truncated.
std::uint64_t whole_millis(std::chrono::nanoseconds d);

}  // namespace zav::tcp_poller
