#pragma once
// The driver of the Vzlet TSRV-043 heat meter: identity, serial number and units, seven
// blocks of current values (80 values), and the hourly, daily and monthly archives,
// whose records carry their own index.

#include "tcp_poller/driver/driver.hpp"

#include <string>
#include <vector>

namespace zav::driver::tsrv043 {

struct Tsrv043Units {
    std::string identity;
    std::string serial;                       // decimal, or "?" when the meter gave fewer than four bytes
    bool flow_in_litres_per_minute = false;   // л/мин, else м³/ч
    bool mass_flow_in_kg_per_minute = false;  // кг/мин, else т/ч
    bool volume_in_litres = false;            // л, else м³
    bool mass_in_kg = false;                  // кг, else т
    std::uint8_t heat_unit = 0;               // 0 Гкал, 1 ГДж, 2 МВт·ч
    std::uint8_t power_unit = 0;              // 0 Гкал/ч, 1 ГДж/ч, 2 МВт
    std::uint8_t pressure_unit = 0;           // 0 МПа, 1 кгс/см², 2 бар
};

// The texts of the set bits of a record's system status byte, in bit order.
std::vector<std::string> event_texts(std::uint8_t status);

// The year byte of a request by time: year − 1900 for 1970..1999, year − 2000 up to
// 2255; earlier years ask 1970 and later ones 2255.
std::uint8_t year_byte(std::int32_t year) noexcept;

// Identity and serial (a failure of either is the call's error), then the units (a
// failure is logged and leaves the defaults).
boost::asio::awaitable<Tsrv043Units> read_units(modbus::DeviceConnection& connection);
// Blocks A to G in order; any failure is the call's error. A value is taken only when
// the answer holds all of its bytes.
boost::asio::awaitable<std::vector<records::RegisterValue>> current_values(modbus::DeviceConnection& connection,
                                                                           const Tsrv043Units& units);

ReadCurrent read_current;
// The archive walk: each record and its line are handed over as it is read.
WalkArchive walk_archive;

class VzletTsrv043Driver final : public FunctionDriver {
public:
    VzletTsrv043Driver();
};

}  // namespace zav::driver::tsrv043
