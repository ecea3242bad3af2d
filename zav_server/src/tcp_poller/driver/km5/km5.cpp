/*
 * Frames and checks the KM-5 exchanges, identifies the meter and registers the driver's entry
 * points. A request is built by km5_request and sent by km5_command, which throws ModbusError on a
 * short answer, a bad checksum or a device error; km5::try_command turns such a throw into an
 * empty result. km5_read_version uses this path to tell a KM-5M from a KM-5, and the archive walk
 * picks its command set by that answer. No state is held here: the address and the lists to append
 * to come from the caller.
 */
#include "tcp_poller/driver/km5/km5.hpp"

#include "tcp_poller/driver/km5/km5_internal.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/modbus/data_decoder.hpp"
#include "tcp_poller/modbus/error.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zav::driver {

using modbus::ModbusError;

// Serial "A12-3456" gives the digits 123456, padded to 00123456 and packed as 0x00123456. The
// fallback address is not packed as BCD: address 12 gives 0x0000000C. A non-empty serial without a
// single digit gives 0, not the modbus address.
std::uint32_t km5_parse_digits(const records::Device& device) {
    if (!device.serial_number || device.serial_number->empty()) return device.modbus_address;
    std::string digits;
    for (const char c : *device.serial_number) {
        if (c >= '0' && c <= '9') digits.push_back(c);
    }
    // Must precede the padding: with nine digits 8 - size() would wrap to a huge count.
    // "123456789" becomes "23456789".
    if (digits.size() > 8) digits.erase(0, digits.size() - 8);
    digits.insert(0, 8 - digits.size(), '0');
    std::uint32_t number = 0;
    for (const char c : digits) number = number << 4 | static_cast<std::uint32_t>(c - '0');
    return number;
}

// 0x00123456 becomes the bytes 56 34 12 00; the casts drop the higher bits.
Km5Address km5_address(const records::Device& device) {
    const auto n = km5_parse_digits(device);
    return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 24)};
}

namespace km5 {

// Returns the XOR first and the sum, modulo 256, second. The bytes F0 20 give D0 and 10, since
// 0x110 loses its carry.
std::pair<std::uint8_t, std::uint8_t> checksums(std::span<const std::uint8_t> bytes) {
    std::uint8_t x = 0;
    std::uint8_t s = 0;
    for (const auto b : bytes) {
        x ^= b;
        s = static_cast<std::uint8_t>(s + b);
    }
    return {x, s};
}

// Empty when fewer than four bytes remain at the offset. NaN and infinity pass through, so callers
// that store the value have to filter them.
std::optional<double> f32_at(std::span<const std::uint8_t> answer, std::size_t offset) {
    if (answer.size() < offset + 4) return std::nullopt;
    return static_cast<double>(modbus::le_f32(answer, offset));
}

// The bytes are plain binary, not BCD: year byte 24 means 2024, and the range is 2000..2255. An
// impossible date gives an empty result, which lets the archive walk convert a returned time to
// UTC without checking again.
std::optional<NaiveDateTime> record_time(std::uint8_t day, std::uint8_t month, std::uint8_t year, std::uint8_t hour,
                                         std::uint8_t minute, std::uint8_t second) {
    NaiveDateTime t;
    t.year = 2000 + year;
    t.month = month;
    t.day = day;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    if (!is_valid_naive(t)) return std::nullopt;
    return t;
}

// Summarises the first `first` of the last `last` values. With 10 values, last = 6 and first = 2
// it takes items 4 and 5; when there are fewer than `last` values it starts at item 0.
std::string last_summary(const std::vector<records::RegisterValue>& values, std::size_t last, std::size_t first) {
    const std::size_t from = values.size() > last ? values.size() - last : 0;
    const std::size_t to = std::min(values.size(), from + first);
    return summary_items(std::vector<records::RegisterValue>(values.begin() + static_cast<std::ptrdiff_t>(from),
                                                             values.begin() + static_cast<std::ptrdiff_t>(to)));
}

}  // namespace km5

// Data bytes past the ninth are dropped and unused ones stay zero. The sums cover the first 14
// bytes: address 56 34 12 00 with command 50 (0x32) and data 0 ends in 42 CE.
modbus::Bytes km5_request(const Km5Address& address, std::uint8_t command, std::span<const std::uint8_t> data) {
    modbus::Bytes frame(16, 0);
    std::copy(address.begin(), address.end(), frame.begin());
    frame[4] = command;
    std::copy_n(data.begin(), std::min<std::size_t>(data.size(), 9), frame.begin() + 5);
    const auto [x, s] = km5::checksums(std::span(frame).first(14));
    frame[14] = x;
    frame[15] = s;
    return frame;
}

namespace {

// A null result means that the byte is not one of the error codes, and km5_command then accepts
// the answer.
const char* device_error_text(std::uint8_t code) {
    switch (code) {
        case 0xEF: return "ошибочный параметр команды";
        case 0xF0: return "ошибочная команда";
        case 0xF1: return "ресурс занят";
        case 0xFE: return "сбой обмена";
        default: return nullptr;
    }
}

}  // namespace

// The coroutine owns `data` and `label` but only refers to `connection` and `address`, so those
// two must outlive the await.
boost::asio::awaitable<modbus::Answer> km5_command(modbus::DeviceConnection& connection, const Km5Address& address,
                                                   std::uint8_t command, std::vector<std::uint8_t> data,
                                                   std::string label, std::size_t answer_size) {
    const auto request = km5_request(address, command, data);
    auto exchange = modbus::raw_exchange(connection, request, answer_size, std::move(label));
    auto answer = co_await std::move(exchange);
    const auto& a = answer.data;
    // Checked first because callers index into the answer up to `answer_size` without a check of
    // their own. A longer answer is accepted, and its checksums are then taken from its real last
    // two bytes.
    if (a.size() < answer_size) throw ModbusError::length(answer_size, a.size());
    // With fewer than three bytes, size() - 2 would wrap or leave nothing to sum, so such an
    // answer counts as a checksum failure.
    bool sums_ok = a.size() >= 3;
    if (sums_ok) {
        const auto [x, s] = km5::checksums(std::span(a).first(a.size() - 2));
        sums_ok = x == a[a.size() - 2] && s == a[a.size() - 1];
    }
    if (!sums_ok) {
        throw ModbusError::io(modbus::IoKind::invalid_data,
                              fmt::format("КМ-5: ошибка контрольной суммы (cmd {})", command));
    }
    // Runs after the checksums, so that a corrupted byte 4 is reported as a checksum error and not
    // as a refusal by the meter.
    if (a.size() >= 6) {
        if (const char* text = device_error_text(a[4])) {
            throw ModbusError::io(modbus::IoKind::other,
                                  fmt::format("КМ-5: ошибка 0x{:02X} — {} (cmd {})", a[4], text, command));
        }
    }
    co_return answer;
}

// Only ModbusError is absorbed; other exceptions still reach the caller. The reason for the
// failure is lost, so use this only where a missing answer is acceptable.
boost::asio::awaitable<std::optional<modbus::Bytes>> km5::try_command(modbus::DeviceConnection& connection,
                                                                      const Km5Address& address, std::uint8_t command,
                                                                      std::vector<std::uint8_t> data, std::string label,
                                                                      std::size_t answer_size) {
    std::optional<modbus::Answer> answer;
    try {
        auto task = km5_command(connection, address, command, std::move(data), std::move(label), answer_size);
        answer = co_await std::move(task);
    } catch (const ModbusError&) {
    }
    if (!answer) co_return std::nullopt;
    co_return std::move(answer->data);
}

namespace {

// Undoes the byte order of km5_address: 56 34 12 00 prints as "00123456". BCD digits printed as
// hex read as the decimal serial.
std::string serial_text(std::span<const std::uint8_t> a) {
    return fmt::format("{:02X}{:02X}{:02X}{:02X}", a[3], a[2], a[1], a[0]);
}

// Reads bytes 5..9, so the answer must hold at least ten bytes; both lengths requested below
// ensure that.
std::string version_text(std::span<const std::uint8_t> a) {
    const std::string raw(reinterpret_cast<const char*>(a.data() + 5), 5);
    return std::string(text::trim_white_space(text::utf8_lossy(raw)));
}

// Needs a digit and a dot: "1.23" passes, "123" does not. A 16-byte answer that fails this test is
// not taken for a KM-5M, and identification goes on as for a KM-5.
bool looks_like_km5m_version(const std::string& version) {
    bool digit = false;
    for (const char c : version) digit = digit || (c >= '0' && c <= '9');
    return digit && version.find('.') != std::string::npos;
}

}  // namespace

boost::asio::awaitable<bool> km5_read_version(modbus::DeviceConnection& connection, const Km5Address& address,
                                              std::vector<records::RegisterValue>& values,
                                              std::vector<std::string>& log_lines) {
    std::optional<modbus::Answer> probe;
    try {
        auto task = km5_command(connection, address, 0, {}, "КМ-5: запрос версии (КМ-5М)", 16);
        probe = co_await std::move(task);
    } catch (const ModbusError&) {
        // A KM-5 answers command 0 with 32 bytes; the 16-byte probe then fails.
    }
    if (probe) {
        const auto& a = probe->data;
        const auto version = version_text(a);
        if (looks_like_km5m_version(version)) {
            const char* model = a[11] == 0xC7 || a[11] == 0xC2 ? "КМ-5М (В)" : a[11] == 0x4B ? "КМ-5М (К)" : "КМ-5М";
            const auto serial = serial_text(a);
            values.push_back(text_value("serial", serial));
            values.push_back(text_value("version", version));
            values.push_back(text_value("model", model));
            log_lines.push_back(fmt::format("КМ-5М: версия {}, модель {}, сер.№ {}", version, model, serial));
            co_return true;
        }
    }
    // Command 0 again, now with the 32-byte length. This call is not guarded: if it fails too, the
    // error leaves the function before anything was appended to the caller's lists.
    auto number_task = km5_command(connection, address, 0, {}, "КМ-5: запрос сетевого номера", 32);
    const auto number = co_await std::move(number_task);
    const auto serial = serial_text(number.data);
    const unsigned type = number.data[5];
    values.push_back(text_value("serial", serial));
    const auto model = fmt::format("КМ-5 (тип {})", type);
    std::optional<modbus::Answer> software;
    try {
        auto task = km5_command(connection, address, 9, {}, "КМ-5: версия ПО", 32);
        software = co_await std::move(task);
    } catch (const ModbusError&) {
        // Older KM-5 firmware does not know command 9.
    }
    // Without a version the serial and model are still reported. Both ways out from here return
    // false, meaning a KM-5.
    if (!software) {
        values.push_back(text_value("model", model));
        log_lines.push_back(fmt::format("КМ-5: модель тип {}, сер.№ {}", type, serial));
        co_return false;
    }
    const auto version = version_text(software->data);
    values.push_back(text_value("version", version));
    values.push_back(text_value("model", model));
    log_lines.push_back(fmt::format("КМ-5: версия {}, модель тип {}, сер.№ {}", version, type, serial));
    co_return false;
}

// Archives are registered through the walk alone, which can hand records over while it is still
// reading.
Km5Driver::Km5Driver()
    : FunctionDriver({.capabilities = {DriverCapability::CurrentValues, DriverCapability::HourlyArchive,
                                       DriverCapability::DailyArchive, DriverCapability::MonthlyArchive,
                                       DriverCapability::DeviceInfo, DriverCapability::ErrorStatus},
                      .read_current = km5_read_current,
                      .read_archive = nullptr,
                      .walk_archive = km5_walk_archive}) {}

}  // namespace zav::driver
