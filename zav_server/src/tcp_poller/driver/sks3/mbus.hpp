#pragma once
// M-Bus answer frames and variable data records, as the SKS-3 sends them.
//
// Pure functions of the meter's bytes: they never read outside the input, never loop
// without consuming a byte, and report every malformed frame or record list as a
// ModbusError made by mbus_data_error. Only the codings and value codes listed in
// mbus.cpp are decoded; every other record is named "unknown" or skipped.

#include "records/reading.hpp"
#include "tcp_poller/modbus/error.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zav::driver::sks3 {

using Bytes = std::vector<std::uint8_t>;

// One checked answer frame: the single character E5 and a well-formed short frame are
// both an acknowledgement; a long (or control) frame carries C, A, CI and the user data.
struct MbusFrame {
    enum class Kind : std::uint8_t { Ack, Long };
    Kind kind = Kind::Ack;
    std::uint8_t c = 0;
    std::uint8_t a = 0;
    std::uint8_t ci = 0;
    Bytes data;  // the bytes after CI, L - 3 of them

    bool is_ack() const noexcept { return kind == Kind::Ack; }
    friend bool operator==(const MbusFrame&, const MbusFrame&) = default;
};

// One data record: DIF, its extensions, VIF, its extensions and the data field.
struct MbusRecord {
    std::uint8_t dif = 0;
    Bytes dife;
    std::uint8_t vif = 0;
    Bytes vife;
    Bytes data;
    friend bool operator==(const MbusRecord&, const MbusRecord&) = default;
};

// How many times each value name has been given out in one telegram; created empty
// for each telegram and shared by all its records.
using MbusNameCounter = std::unordered_map<std::string, std::uint32_t>;

// A long frame around C, A, CI and the user data (at most 252 bytes), with its checksum.
Bytes mbus_long_frame(std::uint8_t c, std::uint8_t a, std::uint8_t ci, std::span<const std::uint8_t> data);

// Io (invalid data) "СКС-3 M-Bus: <text>": every refusal of meter data by the SKS-3 driver.
modbus::ModbusError mbus_data_error(std::string_view text);

// Checks one answer frame (start byte, lengths, second start byte, stop byte, checksum).
// Bytes after the frame's end are ignored.
MbusFrame parse_mbus_frame(std::span<const std::uint8_t> bytes);

// Splits the user data that follow the 12-byte fixed data header into records. Idle
// fillers (2F) are skipped; 0F or 1F ends the list and what follows is not read.
std::vector<MbusRecord> parse_mbus_records(std::span<const std::uint8_t> bytes);

// Storage number and tariff of a record. Bits that would lie beyond bit 31 are dropped.
std::uint32_t mbus_storage_number(const MbusRecord& record) noexcept;
std::uint32_t mbus_tariff(const MbusRecord& record) noexcept;

// The value of one record, named from its value code, storage number and tariff and
// made unique within the telegram through `names`; nothing for a record without data.
std::optional<records::RegisterValue> decode_mbus_record(const MbusRecord& record, MbusNameCounter& names);

// Date (type G, two bytes) and date-time (type F, four bytes) as the meter codes them;
// nothing when the bytes are too few or do not form a calendar date and time.
std::optional<CivilDateTime> mbus_date(std::span<const std::uint8_t> data);
std::optional<CivilDateTime> mbus_date_time(std::span<const std::uint8_t> data);

// Binary-coded decimal, least significant byte first, low nibble before high nibble;
// a last byte of A0 or more makes its high nibble a minus sign. Nibbles A-F count 10-15.
std::int64_t mbus_bcd(std::span<const std::uint8_t> data) noexcept;

}  // namespace zav::driver::sks3
