#pragma once
// The driver of the Vzlet TSRV-024 heat meter (three heat systems ТС1..ТС3): identity,
// serial number and units, twenty blocks of current values, and the twelve archives
// (heat-system and summary records, hourly, daily and monthly) walked record by record.

#include "tcp_poller/driver/driver.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace zav::driver::tsrv024 {

struct Tsrv024Units {
    std::string identity;
    std::string serial;              // decimal, or "?" when the meter gave fewer than four bytes
    std::uint8_t heat_unit = 0;      // 0 Гкал, 1 ГДж, 2 МВт·ч
    std::uint8_t power_unit = 0;     // 0 Гкал/ч, 1 ГДж/ч, 2 МВт
    bool volume_in_litres = false;   // л, else м³
    std::uint8_t pressure_unit = 0;  // 0 МПа, 1 кгс/см², 2 бар
    bool flow_in_litres = false;     // л/мин, else м³/ч
};

std::string_view power_unit_text(std::uint8_t code) noexcept;

// The NS flag texts of the current NS words and of the records' NS flags.
std::optional<std::string> ns_flag_texts(std::uint32_t bits);

// Identity and serial (a failure of either is the call's error), then the units (a
// failure is logged and leaves the defaults).
boost::asio::awaitable<Tsrv024Units> read_units(modbus::DeviceConnection& connection);
// The twenty blocks of current values; a block that fails is left out. Never fails.
boost::asio::awaitable<std::vector<records::RegisterValue>> read_current(modbus::DeviceConnection& connection,
                                                                         const Tsrv024Units& units);

ReadCurrent poll_current;

// The walk of the four archives of the data type (ТС1, ТС2, ТС3, summary) side by side, each
// with its own requests; the records of one time are one reading, handed over (with its lines)
// once every archive still walking has read up to that time. A failed ТС2 or ТС3 archive is
// skipped with a line; any other failure is the call's error. A failure or a stop (each archive
// ends at its next request) keeps what was handed over and hands over no part of an hour that
// an archive cut short may have had a record of.
WalkArchive walk_archive;

class VzletTsrv024Driver final : public FunctionDriver {
public:
    VzletTsrv024Driver();
};

}  // namespace zav::driver::tsrv024
