/*
 * Holds the name tables of the driver enumerations and the forwarding from the driver interface to
 * a model's functions. FunctionDriver passes each call on to the pointers it was built with. A
 * model without any archive function ends in the base class's refusal.
 */
#include "tcp_poller/driver/driver.hpp"

#include "tcp_poller/driver/session.hpp"

#include "tcp_poller/modbus/error.hpp"

#include <array>

namespace zav::driver {

// The enumerator's value is the index, so the table must keep the enum's order: TimeSync = 9 gives
// "time_sync". A new enumerator needs a new name and a larger array size. The views point at
// literals and stay valid for the whole run.
std::string_view capability_name(DriverCapability capability) noexcept {
    static constexpr std::array<std::string_view, 12> names{"current_values",  "hourly_archive",    "daily_archive",
                                                            "monthly_archive", "integral_archive",  "emergency_archive",
                                                            "events_journal",  "protected_journal", "device_info",
                                                            "time_sync",       "battery_voltage",   "error_status"};
    return names[static_cast<std::size_t>(capability)];
}

std::string_view granularity_name(ArchiveGranularity g) noexcept {
    static constexpr std::array<std::string_view, 5> names{"Minute", "Hour", "Day", "Month", "Year"};
    return names[static_cast<std::size_t>(g)];
}

std::string_view archive_kind_name(ArchiveKind k) noexcept {
    static constexpr std::array<std::string_view, 7> names{"Hourly", "Daily",  "Monthly",         "Integral",
                                                           "Faults", "Events", "ProtectedJournal"};
    return names[static_cast<std::size_t>(k)];
}

// The co_return after the throw is never reached, but it makes this function a coroutine. The
// error therefore appears when the operation is awaited, not when it is called.
boost::asio::awaitable<DriverPollResult> read_archive_unsupported() {
    throw modbus::ModbusError::io(modbus::IoKind::unsupported,
                                  "Чтение архивов не поддерживается для данного типа прибора");
    co_return DriverPollResult{};
}

boost::asio::awaitable<DriverPollResult> Driver::read_archive(modbus::DeviceConnection&, const records::Device&,
                                                              ArchiveRequest, const async::CancellationToken&) const {
    return read_archive_unsupported();
}

boost::asio::awaitable<DriverPollResult> FunctionDriver::poll_current(modbus::DeviceConnection& connection,
                                                                      const records::Device& device) const {
    // Not a coroutine: it hands back the model's awaitable, which does not refer to this driver.
    // read_current must be set, as it is called without a null check.
    return functions_.read_current(connection, device);
}

boost::asio::awaitable<DriverPollResult> FunctionDriver::read_archive(modbus::DeviceConnection& connection,
                                                                      const records::Device& device,
                                                                      ArchiveRequest request,
                                                                      const async::CancellationToken& cancel) const {
    // A plain archive read wins over a walk if a model names both.
    if (functions_.read_archive != nullptr) return functions_.read_archive(connection, device, request, cancel);
    if (functions_.walk_archive != nullptr) {
        // The null receiver makes the walk keep all records and lines in its result.
        return functions_.walk_archive(connection, device, std::move(request), cancel, RangeOutput{nullptr, true});
    }
    // The qualified call bypasses virtual dispatch; an unqualified one would call this function
    // again without end.
    return Driver::read_archive(connection, device, request, cancel);
}

}  // namespace zav::driver
