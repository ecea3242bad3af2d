/*
 * Turns register operations into complete RTU frames, CRC included, and leaves pacing, draining,
 * reading and checking of the answer to modbus_transact. Frames are assembled in wire order, with
 * append_crc last because the CRC covers the bytes before it. The functions hold no state of their
 * own: slave address, retry count and exchange log live in the connection. Failures reach the
 * caller as ModbusError.
 */
#include "tcp_poller/modbus/registers.hpp"

#include "log/log.hpp"
#include "tcp_poller/modbus/crc.hpp"

#include <fmt/format.h>

namespace zav::modbus {
namespace {

namespace asio = boost::asio;

spdlog::logger& log() {
    static auto& logger = zav::log::target("zav_server::tcp_poller::modbus");
    return logger;
}

// Appends the high byte first, so 0x1234 goes out as 12 34; the CRC is the exception, carried low
// byte first.
void put_u16(Bytes& frame, std::uint16_t value) {
    frame.push_back(static_cast<std::uint8_t>(value >> 8));
    frame.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

}  // namespace

std::string_view register_kind_text(RegisterKind kind) { return kind == RegisterKind::Holding ? "holding" : "input"; }

std::uint8_t register_kind_function(RegisterKind kind) { return kind == RegisterKind::Holding ? 3 : 4; }

Bytes build_read_request(std::uint8_t slave, RegisterKind kind, std::uint16_t start, std::uint16_t count) {
    Bytes frame{slave, register_kind_function(kind)};
    frame.reserve(8);
    put_u16(frame, start);
    put_u16(frame, count);
    append_crc(frame);
    return frame;
}

asio::awaitable<Answer> modbus_read_registers(DeviceConnection& c, RegisterKind kind, std::uint16_t start,
                                              std::uint16_t count) {
    // Two bytes per register, all of them needed: for 10 registers an answer with fewer than 20
    // data bytes fails.
    return modbus_read_registers(c, kind, start, count, std::size_t{count} * 2);
}

asio::awaitable<Answer> modbus_read_registers(DeviceConnection& c, RegisterKind kind, std::uint16_t start,
                                              std::uint16_t count, std::size_t needed) {
    // Built once, since every attempt sends the same bytes.
    const Bytes frame = build_read_request(c.slave_address, kind, start, count);
    const auto kind_text = register_kind_text(kind);
    // A read_retries of 0 still gives one attempt.
    const std::uint32_t attempts = std::max<std::uint32_t>(c.read_retries, 1);
    for (std::uint32_t attempt = 1;; ++attempt) {
        auto description = fmt::format("Read {} registers 0x{:04X}, count {}", kind_text, start, count);
        if (attempt > 1) description += fmt::format(" (retry {}/{})", attempt, attempts);
        std::optional<ModbusError> error;
        try {
            co_return co_await modbus_transact(c, frame, std::size_t{count} * 2, std::move(description), needed);
        } catch (const ModbusError& e) {
            error = e;
        }
        // A damaged, missing or short answer is asked again; an exception or a broken link is not.
        const auto kind = error->kind();
        // No pause or clean-up is needed before repeating: modbus_transact keeps the exchange gap
        // and drains late bytes of the failed answer before it sends again.
        const bool repeatable =
            kind == ModbusError::Kind::Crc || kind == ModbusError::Kind::Timeout || kind == ModbusError::Kind::Length;
        // With three attempts, failures of the first and second are repeated and that of the third
        // is thrown.
        if (!repeatable || attempt >= attempts) throw *error;
        log().warn("Ошибка чтения {} 0x{:04X}: {}, повтор {}/{}", kind_text, start, error->what(), attempt + 1,
                   attempts);
    }
}

asio::awaitable<ExchangeRecord> modbus_write_register(DeviceConnection& c, std::uint16_t address, std::uint16_t value) {
    Bytes frame{c.slave_address, 6};
    put_u16(frame, address);
    put_u16(frame, value);
    append_crc(frame);
    // The 4 is the echoed address and value; with slave, function and CRC the answer is complete
    // at 8 bytes. The echo is not compared with the request.
    auto answer =
        co_await modbus_transact(c, frame, 4, fmt::format("Write register 0x{:04X} = 0x{:04X}", address, value));
    co_return std::move(answer.record);
}

asio::awaitable<ExchangeRecord> modbus_write_registers(DeviceConnection& c, std::uint16_t start,
                                                       std::span<const std::uint8_t> values) {
    // The byte count is one byte and the register count is half of it: anything
    // else would put a frame on the wire that says something other than was asked.
    if (values.size() % 2 != 0 || values.size() > 254) {
        throw ModbusError::io(IoKind::invalid_input,
                              fmt::format("Запись регистров: недопустимая длина данных {} байт", values.size()));
    }
    const auto registers = static_cast<std::uint16_t>(values.size() / 2);
    Bytes frame{c.slave_address, 16};
    // Nine bytes surround the values: slave, function, start (2), register count (2), byte count
    // and CRC (2).
    frame.reserve(values.size() + 9);
    put_u16(frame, start);
    put_u16(frame, registers);
    frame.push_back(static_cast<std::uint8_t>(values.size()));
    frame.insert(frame.end(), values.begin(), values.end());
    append_crc(frame);
    // The answer carries the start and the register count, 4 bytes, not the values.
    auto answer =
        co_await modbus_transact(c, frame, 4, fmt::format("Write {} registers at 0x{:04X}", registers, start));
    co_return std::move(answer.record);
}

asio::awaitable<Answer> modbus_raw_function(DeviceConnection& c, std::uint8_t function_code,
                                            std::span<const std::uint8_t> payload, std::size_t expected_len) {
    // The payload is copied when the coroutine first runs, so the caller's bytes must live until
    // it is awaited.
    Bytes frame{c.slave_address, function_code};
    frame.insert(frame.end(), payload.begin(), payload.end());
    append_crc(frame);
    // One attempt; data shorter than expected_len fails with Length.
    co_return co_await modbus_transact(c, frame, expected_len,
                                       fmt::format("Raw function 0x{:02X}, payload {} bytes", function_code,
                                                   payload.size()));
}

}  // namespace zav::modbus
