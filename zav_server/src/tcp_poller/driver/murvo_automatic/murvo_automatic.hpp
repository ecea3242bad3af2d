#pragma once
// Murvo Automatic: its readings come over the device-server link; a direct poll runs
// the generic register-map poll, which with the empty map gives one current reading
// without values and without any exchange.

#include "tcp_poller/driver/generic/generic.hpp"

namespace zav::driver {

inline boost::asio::awaitable<DriverPollResult> murvo_poll_current(modbus::DeviceConnection& connection,
                                                                   const records::Device& device) {
    return generic_read_current(connection, device);
}

class MurvoAutomaticDriver final : public FunctionDriver {
public:
    MurvoAutomaticDriver()
        : FunctionDriver({.capabilities = {DriverCapability::CurrentValues}, .read_current = murvo_poll_current}) {}
};

}  // namespace zav::driver
