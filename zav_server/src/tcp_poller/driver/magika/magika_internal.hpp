#pragma once
// Pieces of the Magika driver shared by its current-values and archive reads.

#include "tcp_poller/driver/magika/magika.hpp"

#include <spdlog/logger.h>

namespace zav::driver::magika {

spdlog::logger& log();

// Version, number of accounting systems (at most 5) and model text. A failed or too
// short read fails the whole.
struct Identity {
    GatewayVersion version;
    std::uint16_t systems = 0;
    std::string model;
};
boost::asio::awaitable<Identity> read_identity(modbus::DeviceConnection& connection);

// `count` registers from `start` in consecutive reads of at most 125 registers, joined
// in order. A short answer ends the data there.
boost::asio::awaitable<modbus::Bytes> read_window(modbus::DeviceConnection& connection, std::uint16_t start,
                                                  std::uint16_t count);

}  // namespace zav::driver::magika
