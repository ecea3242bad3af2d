/*
 * Polls a meter whose values are described by a register map. The catalogue entry of the device's
 * type gives the map, plan_batches groups neighbouring entries into reads, and each answer goes
 * through decode_batch, which appends to one list of values. That list becomes a single reading. A
 * batch refers to the map by index, so the same unchanged map must be passed to planning and
 * decoding.
 */
#include "tcp_poller/driver/generic/generic.hpp"

#include "log/log.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/modbus/error.hpp"

#include <fmt/format.h>

#include <cmath>

namespace zav::driver {

namespace {
// The Modbus limit for one read of holding or input registers: 250 data bytes.
constexpr std::uint32_t max_registers_per_read = 125;
}

std::vector<RegisterBatch> plan_batches(const std::vector<RegisterDef>& map) {
    std::vector<RegisterBatch> batches;
    for (std::size_t i = 0; i < map.size(); ++i) {
        if (!batches.empty()) {
            auto& batch = batches.back();
            // Entries are taken in map order without skipping, so the previous entry is also the
            // last one of the open batch. Comparing with it alone is enough.
            const auto& prev = map[i - 1];
            const auto& cur = map[i];
            if (cur.kind == prev.kind && cur.address == static_cast<std::uint16_t>(prev.address + prev.count) &&
                std::uint32_t{batch.register_count} + cur.count <= max_registers_per_read) {
                ++batch.len;
                batch.register_count = static_cast<std::uint16_t>(batch.register_count + cur.count);
                continue;
            }
        }
        batches.push_back({i, 1, map[i].count});
    }
    return batches;
}

void decode_batch(const std::vector<RegisterDef>& map, const RegisterBatch& batch, std::span<const std::uint8_t> data,
                  std::vector<records::RegisterValue>& values) {
    static auto& log = zav::log::target("zav_server::tcp_poller::driver::generic");
    std::size_t offset = 0;
    for (std::size_t i = batch.first; i < batch.first + batch.len; ++i) {
        const auto& def = map[i];
        const std::size_t size = std::size_t{def.count} * 2;
        // A meter that answered with fewer bytes than asked costs the values it left out.
        if (offset + size <= data.size()) {
            try {
                values.push_back(number_value(def.name,
                                              modbus::decode_register(data.subspan(offset, size), def.data_type,
                                                                      def.byte_order, def.scale),
                                              def.unit));
            } catch (const modbus::ModbusError& e) {
                log.warn("Ошибка декодирования регистра {}: {}", def.name, e.what());
            }
        }
        // Advances for a skipped or undecodable value too, so the values after it still read their
        // own bytes.
        offset += size;
    }
}

boost::asio::awaitable<DriverPollResult> generic_read_current(modbus::DeviceConnection& connection,
                                                              const records::Device& device) {
    const auto info = device_type_info(device.device_type);
    if (!info) {
        throw modbus::ModbusError::io(modbus::IoKind::not_found,
                                      "Нет регистровой карты для " +
                                          records::device_type_debug_name(device.device_type));
    }
    // Refers into `info`, which lives in the coroutine frame and so outlasts the awaits below.
    const auto& map = info->registers;
    DriverPollResult result;
    std::vector<records::RegisterValue> values;
    for (const auto& batch : plan_batches(map)) {
        const auto& head = map[batch.first];
        // An error thrown here leaves the coroutine, and the values of earlier batches are dropped
        // with it.
        auto answer = co_await modbus::modbus_read_registers(connection, head.kind, head.address, batch.register_count);
        decode_batch(map, batch, answer.data, values);
    }
    // Made even when there are no values. The timestamp is taken after the last answer.
    result.readings.push_back(records::Reading{device.id, DateTime::now(), records::PollDataType::Current,
                                               std::move(values), records::ReadingStatus::Ok});
    co_return result;
}

}  // namespace zav::driver
