#pragma once
// The driver of the Vzlet TSRV-03x heat meters: an identification that never fails
// (model, serial, energy unit, mass-or-volume channels), nine blocks of current values
// each of which may be missing, and the hourly, daily and monthly archives.

#include "tcp_poller/driver/driver.hpp"
#include "tcp_poller/modbus/error.hpp"

#include <array>
#include <string>
#include <vector>

namespace zav::driver::tsrv03x {

struct Tsrv03xIdentity {
    std::string model = "ТСРВ-03x";
    std::uint32_t serial = 0;
    bool energy_in_mcal = false;              // Мкал, else МДж
    std::array<bool, 3> channel_is_volume{};  // м³, else т
};

// The texts of the state word and of the low byte of the error register.
std::optional<std::string> state_texts(std::uint16_t word);
std::optional<std::string> error_texts(std::uint8_t flags);

// What the reads of one operation met: whether any was answered, and the error of the
// last one that failed.
struct ReadsMet {
    bool answered = false;
    std::optional<modbus::ModbusError> last_error;
};

// Each read that fails or comes back short leaves its default; `reads` notes each.
boost::asio::awaitable<Tsrv03xIdentity> read_identity(modbus::DeviceConnection& connection, ReadsMet& reads);

// Current values: a block that fails or comes back short is left out. Fails only when
// the meter answered nothing at all, with the last exchange's error.
ReadCurrent read_current;
// The archive walk: each record and its line are handed over as it is read.
WalkArchive walk_archive;

class VzletTsrv03xDriver final : public FunctionDriver {
public:
    VzletTsrv03xDriver();
};

}  // namespace zav::driver::tsrv03x
