/*
 * Reads the current values of an SA-94 meter by fetching 128-byte blocks of its memory over a raw
 * exchange. The first block is requested in one or both addressing forms to learn which the meter
 * understands, and that form then serves the other two blocks. A text in the third block is
 * matched against a table of patterns, and the matching row picks the list of offsets at which
 * floats are decoded from the first block. The outcome is one reading with the decoded numbers and
 * two text values, along with log lines. A meter whose text matches no row ends in an exception,
 * since its layout is unknown.
 */
#include "tcp_poller/driver/aswega/aswega.hpp"

#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/modbus/data_decoder.hpp"
#include "tcp_poller/modbus/error.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zav::driver {

using modbus::ModbusError;

std::string_view aswega_addressing_name(AswegaAddressing form) noexcept {
    return form == AswegaAddressing::TwoByte ? "TwoByte" : "ThreeByte";
}

// Only the block number, address / 128, is sent: the low seven bits are dropped, so addresses must
// be multiples of 128. Address 256 is block 2, giving A0 02 in the two-byte form and B7 40 02 in
// the three-byte form. The last byte carries seven bits of the block number in the first form and
// six in the second, hence the shifts by 14 and 13 for the bits above.
modbus::Bytes aswega_frame(std::uint32_t address, AswegaAddressing form) {
    if (form == AswegaAddressing::TwoByte) {
        return {static_cast<std::uint8_t>((0xA0 | address >> 14) & 0xFF),
                static_cast<std::uint8_t>(address >> 7 & 0x7F)};
    }
    return {0xB7, static_cast<std::uint8_t>((0x40 | address >> 13) & 0xFF),
            static_cast<std::uint8_t>(address >> 7 & 0x3F)};
}

// Rebuilds a single-precision float from the meter's byte order. For example 82 48 00 00 has
// exponent 0x82 - 2 = 0x80 and fraction 0x480000, so the bits are 0x40480000, which is 3.125. A
// zero first byte is kept as exponent 0; subtracting 2 would wrap it to 254, a huge number.
std::optional<float> aswega_decode(std::span<const std::uint8_t, 4> b) {
    // The meter's exponent is the single-precision one plus 2; the sign sits in the
    // top bit of the second byte, followed by the 23 fraction bits.
    const std::uint32_t exponent = b[0] == 0 ? 0 : static_cast<std::uint8_t>(b[0] - 2);
    const std::uint32_t bits = std::uint32_t{static_cast<std::uint32_t>(b[1] >> 7)} << 31 | exponent << 23 |
                               std::uint32_t{b[1] & 0x7Fu} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    // A first byte of 1 wraps to exponent 255, an infinity or NaN, and is dropped here. The 1.0e9
    // limit also drops finite values too large to be believed, in either sign.
    if (!std::isfinite(value) || std::fabs(value) > 1.0e9f) return std::nullopt;
    return value;
}

boost::asio::awaitable<modbus::Answer> aswega_request(modbus::DeviceConnection& connection, std::uint32_t address,
                                                      AswegaAddressing form) {
    // The frame is a local of this coroutine, so its bytes outlive the awaited exchange.
    const auto frame = aswega_frame(address, form);
    auto label = fmt::format("SA-94 read block addr=0x{:X} ({})", address, aswega_addressing_name(form));
    auto exchange = modbus::raw_exchange(connection, frame, 128, std::move(label));
    co_return co_await std::move(exchange);
}

namespace {

struct Parameter {
    const char* name;
    const char* unit;
    // Counted in bytes from the start of the first memory block; four bytes are read from there.
    std::size_t offset;
};

constexpr const char* kHours = "ч";
constexpr const char* kCelsius = "°C";
constexpr const char* kPressure = "кгс/см²";
constexpr const char* kVolume = "м³";
constexpr const char* kFlow = "м³/ч";
constexpr const char* kHeat = "Гкал";

// The index is not checked: it must come from the set column of kIdentities, which holds 1 to 12.
// Entry 0 is an empty filler that lets numbering start at 1. The order within a set is the order
// of the log lines and of the stored values.
const std::vector<Parameter>& parameter_set(int set) {
    static const std::vector<std::vector<Parameter>> sets{
        {},
        {{"Тнар", kHours, 56}, {"t1", kCelsius, 16}, {"t2", kCelsius, 20}, {"P1", kPressure, 32}},
        {{"Тнар", kHours, 56},
         {"V1", kVolume, 40},
         {"V2", kVolume, 12},
         {"G1", kFlow, 48},
         {"G2", kFlow, 52},
         {"t1", kCelsius, 16},
         {"t2", kCelsius, 20},
         {"t3", kCelsius, 24},
         {"P1", kPressure, 32}},
        {{"Тнар", kHours, 56}, {"t1", kCelsius, 16}, {"t2", kCelsius, 20}, {"P2", kPressure, 36}, {"Q", kHeat, 60}},
        {{"Тнар", kHours, 56},
         {"t1", kCelsius, 16},
         {"t2", kCelsius, 18},
         {"P1", kPressure, 32},
         {"P2", kPressure, 36},
         {"Q", kHeat, 28},
         {"Tmax", kHours, 22},
         {"Tmin", kHours, 24}},
        {{"Тнар", kHours, 56},
         {"V2", kVolume, 12},
         {"G1", kFlow, 48},
         {"G2", kFlow, 52},
         {"t1", kCelsius, 16},
         {"t2", kCelsius, 20},
         {"t3", kCelsius, 24},
         {"P1", kPressure, 32},
         {"P2", kPressure, 36},
         {"Q", kHeat, 28}},
        {{"Тнар", kHours, 56},
         {"V1", kVolume, 40},
         {"V2", kVolume, 44},
         {"G2", kFlow, 12},
         {"t1", kCelsius, 16},
         {"t2", kCelsius, 18},
         {"P1", kPressure, 32},
         {"P2", kPressure, 36},
         {"Q", kHeat, 28},
         {"Tmax", kHours, 22},
         {"Tmin", kHours, 24}},
        {{"Тнар", kHours, 56}, {"Q", kHeat, 28}},
        {{"G2", kFlow, 12},
         {"t1", kCelsius, 16},
         {"t2", kCelsius, 18},
         {"Q", kHeat, 28},
         {"Tmax", kHours, 22},
         {"Tmin", kHours, 24},
         {"Tdt", kHours, 26}},
        {{"t1", kCelsius, 16}, {"t2", kCelsius, 20}, {"Q", kHeat, 28}},
        {{"V2", kVolume, 12}, {"t1", kCelsius, 16}, {"t2", kCelsius, 20}, {"t3", kCelsius, 24}},
        {{"V2", kVolume, 12}, {"t1", kCelsius, 16}, {"t2", kCelsius, 20}, {"Q", kHeat, 28}},
        {{"Тнар", kHours, 56},
         {"Q", kHeat, 28},
         {"Tmax", kHours, 22},
         {"Tmin", kHours, 24},
         {"Tdt", kHours, 26},
         {"P1", kPressure, 32},
         {"P2", kPressure, 36},
         {"t1", kCelsius, 16},
         {"t2", kCelsius, 18},
         {"G3", kFlow, 52}},
    };
    return sets[static_cast<std::size_t>(set)];
}

struct Identity {
    int id;
    const char* pattern;  // nine bytes; '?' matches any byte
    const char* model;
    int set;
};

// The leading character matters: " 101" and "M101" share a model name but use different parameter
// sets. No two patterns can match the same text, so the order of rows does not affect the result.
constexpr Identity kIdentities[] = {
    {1, " 101 - ??", "SA-94/1", 1},   {2, " 201 - ??", "SA-94/2", 2},   {3, " 301 - ??", "SA-94/2M", 3},
    {4, "M101 - ??", "SA-94/1", 4},   {5, "MTE1 - ??", "SA-94/2", 5},   {6, "M301 - ??", "SA-94/2M", 6},
    {7, "M451 - m?", "SA-94/3", 7},   {8, "M451 - t?", "SA-94/3", 7},   {9, "M300 - ??", "SA-94/2M", 8},
    {10, " 100 - ??", "SA-94/1", 9},  {11, " 200 - ??", "SA-94/2", 10}, {12, " 300 - ??", "SA-94/2M", 11},
    {13, "M401 - ??", "SA-94/2M", 6}, {14, "M411 - ??", "SA-94/1", 12}, {15, "M100 - ??", "SA-94/1", 4},
    {16, "M461 - m?", "SA-94/3", 7},
};

// Compares the first nine bytes only and ignores the rest. "M451 - m3" gives id 7, while a shorter
// text gives null.
const Identity* identify(std::string_view text) {
    if (text.size() < 9) return nullptr;
    for (const auto& identity : kIdentities) {
        bool match = true;
        for (std::size_t i = 0; i < 9 && match; ++i)
            match = identity.pattern[i] == '?' || identity.pattern[i] == text[i];
        if (match) return &identity;
    }
    return nullptr;
}

}  // namespace

boost::asio::awaitable<DriverPollResult> aswega_read_current(modbus::DeviceConnection& connection,
                                                             const records::Device& device) {
    DriverPollResult result;
    std::optional<modbus::Answer> first;
    try {
        auto task = aswega_request(connection, 0, AswegaAddressing::ThreeByte);
        first = co_await std::move(task);
    } catch (const ModbusError&) {
        // Meters of the two-byte form stay silent or answer 0xFF bytes.
    }
    auto form = AswegaAddressing::ThreeByte;
    // An empty answer also counts as all 0xFF, because all_of is true on an empty range. The
    // second attempt is outside the try, so its error ends the poll.
    if (!first || std::all_of(first->data.begin(), first->data.end(), [](std::uint8_t b) { return b == 0xFF; })) {
        form = AswegaAddressing::TwoByte;
        auto task = aswega_request(connection, 0, form);
        first = co_await std::move(task);
    }
    modbus::Bytes memory = first->data;
    for (const std::uint32_t address : {128u, 256u}) {
        auto task = aswega_request(connection, address, form);
        auto block = co_await std::move(task);
        memory.insert(memory.end(), block.data.begin(), block.data.end());
    }

    // With full 128-byte blocks, offset 257 is byte 1 of the third block, and at most 12 bytes are
    // taken. Trailing zeros and spaces are cut before matching; if memory is too short the text
    // stays empty and identification fails.
    std::string text;
    if (memory.size() > 256 + 1) {
        const auto end = std::min<std::size_t>(memory.size(), 269);
        text = text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(memory.data() + 257), end - 257));
    }
    while (!text.empty() && (text.back() == '\0' || text.back() == ' ')) text.pop_back();
    result.log_lines.push_back(fmt::format("Прошивка: '{}', адресация: {}", text, aswega_addressing_name(form)));
    const auto* identity = identify(text);
    if (!identity) {
        // The log lines are lost with the local result when this is thrown, so the message carries
        // the text itself.
        throw ModbusError::io(modbus::IoKind::invalid_data,
                              fmt::format("SA-94: не удалось определить тип прибора по строке '{}'", text));
    }
    result.log_lines.push_back(fmt::format("Тип: {} (id={}), вариант: {}", text, identity->id, identity->model));

    const auto& block0 = first->data;
    // Bytes 1, 2, 3 and 5 hold day, month, two-digit year and hour in BCD: 15 03 24 is 15 March
    // 2024. The clock is only logged, and an invalid one is skipped without failing the poll.
    if (block0.size() >= 6) {
        NaiveDateTime clock;
        clock.day = modbus::bcd_byte(block0[1]);
        clock.month = modbus::bcd_byte(block0[2]);
        clock.year = 2000 + static_cast<std::int32_t>(modbus::bcd_byte(block0[3]));
        clock.hour = modbus::bcd_byte(block0[5]);
        if (is_valid_naive(clock)) {
            result.log_lines.push_back("Дата/время прибора: " + naive_format(clock, "%Y-%m-%d %H:%M:%S"));
        }
    }

    std::vector<records::RegisterValue> values;
    for (const auto& p : parameter_set(identity->set)) {
        std::optional<float> value;
        if (block0.size() >= p.offset + 4)
            value = aswega_decode(std::span<const std::uint8_t, 4>(block0.data() + p.offset, 4));
        // A value that is out of reach of the block or cannot be decoded is logged and left out;
        // the remaining parameters are still read.
        if (!value) {
            result.log_lines.push_back(fmt::format("  {} = <ошибка декодирования>", p.name));
            continue;
        }
        result.log_lines.push_back(fmt::format("  {} = {} {}", p.name, fixed_number(*value, 4), p.unit));
        values.push_back(number_value(p.name, *value, p.unit));
    }
    values.push_back(text_value("firmware", text));
    values.push_back(text_value("device_type", identity->model, static_cast<std::uint32_t>(identity->id)));
    // The count includes the two text values, so set 1 fully decoded reports 6.
    result.log_lines.push_back(fmt::format("Всего параметров: {}", values.size()));

    records::Reading reading;
    reading.device_id = device.id;
    // The reading is stamped with the driver's clock, not the meter's.
    reading.timestamp = driver_now();
    reading.data_type = records::PollDataType::Current;
    reading.values = std::move(values);
    result.readings.push_back(std::move(reading));
    co_return result;
}

}  // namespace zav::driver
