/*
 * Runs a simulated KM-5 or KM-5M and drives the real driver against it over a socket. A test
 * builds a Meter, adjusts its simulator, calls start() and only then polls or reads an archive,
 * since the connection does not exist earlier. Afterwards it inspects the result with the lookups
 * or the requests the simulator recorded.
 */
#pragma once
// Tests only: a KM-5 or KM-5M simulator served on loopback with a connection to it, the
// device it answers for, and lookups of the values read.

#include "async/cancellation.hpp"
#include "km5/km5_sim.hpp"
#include "tcp_poller/driver/km5/km5.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/test_support.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zav::driver::km5::testing {

using tcp_poller::test_support::run;

// Belongs to the default serial of km5_device: 12345678 becomes these bytes. The simulator gets
// the address from here while the driver derives it from the device, so change both together.
inline const Km5Address kAddress{0x78, 0x56, 0x34, 0x12};

inline records::Device km5_device(std::optional<std::string> serial = "12345678", std::uint8_t modbus_address = 1) {
    auto d = tcp_poller::test_support::test_device(records::DeviceType::Km5, modbus_address);
    d.serial_number = std::move(serial);
    return d;
}

// A served simulator and a connection to it.
struct Meter {
    explicit Meter(bool km5m) : sim(kAddress, km5m) {}
    void start() {
        server = meter_sim::serve(sim);
        connection.emplace(tcp_poller::test_support::connect(io, server->port()));
    }
    DriverPollResult current() { return run(io, Km5Driver().poll_current(*connection, device)); }
    DriverPollResult archive(records::PollDataType type, std::optional<NaiveDateTime> from,
                             std::optional<NaiveDateTime> to, std::optional<std::uint16_t> max = std::nullopt) {
        return run(io, Km5Driver().read_archive(*connection, device, ArchiveRequest{type, from, to, std::nullopt, max},
                                                cancel));
    }
    // Requests of one command, in order.
    std::vector<fake_meter::Bytes> requests_of(std::uint8_t command) const {
        std::vector<fake_meter::Bytes> out;
        for (auto& r : sim.requests()) {
            if (r[4] == command) out.push_back(r);
        }
        return out;
    }

    // Members are destroyed in reverse order: the connection goes before the io_context it runs
    // on, and the server before the simulator it serves.
    meter_sim::Km5Simulator sim;
    records::Device device = km5_device();
    boost::asio::io_context io;
    std::unique_ptr<fake_meter::FakeMeter> server;
    std::optional<modbus::DeviceConnection> connection;
    async::CancellationToken cancel;
};

// Returns the first match, or null. The pointer refers into the vector and ends with it.
inline const records::RegisterValue* find(const std::vector<records::RegisterValue>& values, std::string_view name) {
    for (const auto& v : values) {
        if (v.name == name) return &v;
    }
    return nullptr;
}

inline std::vector<std::string> names(const std::vector<records::RegisterValue>& values) {
    std::vector<std::string> out;
    for (const auto& v : values) out.push_back(v.name);
    return out;
}

}  // namespace zav::driver::km5::testing
