#pragma once
// The device-type catalogue: per named meter model an identifier, a description and
// the register map that the generic register-map poll reads over Modbus.

#include "records/device_type.hpp"
#include "tcp_poller/modbus/data_decoder.hpp"
#include "tcp_poller/modbus/registers.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zav::driver {

struct RegisterDef {
    std::string name;  // becomes the RegisterValue's name
    std::string unit;  // may be empty
    double scale = 1.0;
    std::uint16_t address = 0;
    std::uint16_t count = 1;  // 16-bit registers the value occupies
    modbus::RegisterKind kind = modbus::RegisterKind::Holding;
    modbus::ByteOrder byte_order = modbus::ByteOrder::BigEndian;
    modbus::RegisterDataType data_type = modbus::RegisterDataType::UInt16;
    bool operator==(const RegisterDef&) const = default;
};

struct DeviceTypeInfo {
    std::string id;
    std::string name;
    std::vector<RegisterDef> registers;  // in reading order; empty for most models
    bool operator==(const DeviceTypeInfo&) const = default;
};

// A new, independent entry for the type; nothing for Custom.
std::optional<DeviceTypeInfo> device_type_info(const records::DeviceType& type);

}  // namespace zav::driver
