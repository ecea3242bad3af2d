#pragma once
// The answers of the Modbus slave that FakeMeter::modbus_slave serves, built from its registers.

#include "fake_meter.hpp"

#include <optional>

namespace zav::fake_meter {

// Builds the answer of a Modbus slave, or nothing for a frame to ignore.
std::optional<Bytes> modbus_answer(RegisterBank& bank, const Bytes& req);

}  // namespace zav::fake_meter
