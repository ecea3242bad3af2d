#pragma once
// The generic register-map poll: reads the register map of the device's type from
// the catalogue in as few Modbus reads as possible (at most 125 registers each),
// decodes every value and returns one current reading; and the drivers of the models
// that have no protocol of their own.

#include "tcp_poller/driver/catalogue.hpp"
#include "tcp_poller/driver/driver.hpp"
#include "tcp_poller/driver/support.hpp"

namespace zav::driver {

// One planned register read: `len` consecutive map entries from `first`.
struct RegisterBatch {
    std::size_t first = 0;
    std::size_t len = 0;
    std::uint16_t register_count = 0;
    bool operator==(const RegisterBatch&) const = default;
};

// Entries join a batch while they are of the same table, follow each other without
// gap and the batch stays within 125 registers.
std::vector<RegisterBatch> plan_batches(const std::vector<RegisterDef>& map);

// Decodes the values of one batch from the data its read returned, appending them to
// `values`. A value whose bytes lie beyond the data is left out; one that cannot be
// decoded is left out after a warning.
void decode_batch(const std::vector<RegisterDef>& map, const RegisterBatch& batch, std::span<const std::uint8_t> data,
                  std::vector<records::RegisterValue>& values);

// Throws ModbusError: Io (not found) "Нет регистровой карты для <debug name>" for a
// type without a map (sending nothing), or the error of a failed read.
ReadCurrent generic_read_current;

// A driver without a protocol of its own: current values through the generic poll,
// no archives.
class GenericMapDriver : public FunctionDriver {
public:
    GenericMapDriver()
        : FunctionDriver({.capabilities = {DriverCapability::CurrentValues}, .read_current = generic_read_current}) {}
};

// The driver of Custom types.
class GenericDriver final : public GenericMapDriver {};

}  // namespace zav::driver
