#pragma once
// Magika heat meter, read through its gateway: identification, accounting systems,
// cold-water temperatures, volume totals and up to ten flow channels; hourly and
// daily archives decoded by the record template that the meter publishes.
//
// All registers are holding registers and all numbers big-endian. The archives are
// driven through the command register 0x03E9 and read through the data window from
// 0x03EA. A window read longer than one Modbus answer can carry (125 registers) is
// split into consecutive reads.

#include "tcp_poller/driver/driver.hpp"
#include "time/datetime.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zav::driver {

class MagikaDriver final : public FunctionDriver {
public:
    MagikaDriver();
};

ReadCurrent magika_read_current;

// Hourly, or daily for both daily and archive; any other type is refused with Io
// (invalid input) before anything is sent. `start_index` is not used. Each record and
// its line are handed over as they are read.
WalkArchive magika_walk_archive;

namespace magika {

inline constexpr std::uint16_t command_register = 0x03E9;
inline constexpr std::uint16_t data_window = 0x03EA;
// The most registers one read answer can hold (its byte count is one byte).
inline constexpr std::uint16_t max_read_registers = 125;

// The gateway version from register 0x0033: high byte, low byte.
struct GatewayVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
};
std::string version_text(GatewayVersion v);                   // "0x12.0x05"
std::string_view generation_text(GatewayVersion v) noexcept;  // "2013+" or "старое поколение"
// Firmware 0x11..0x14 with minor 0x01..0x15 swaps the words past byte 512 of a record
// and the values pM and uM; the driver undoes both.
bool needs_workaround(GatewayVersion v) noexcept;

// One accounting-system descriptor word.
struct SystemConfig {
    std::uint16_t raw = 0;
    std::uint8_t system_type = 0;  // bits 12..14
    std::uint8_t flow_channels = 0;
    std::uint8_t temp_channels = 0;
    bool closed = false;
    bool open = false;
    bool makeup = false;
};
SystemConfig decode_system(std::uint16_t word) noexcept;
// "Отопление (расход:1, темп:1, замкн +подп  raw=0x1055)"
std::string system_text(const SystemConfig& s);

// The flow-meter type register: its text and the number reported as flow_type_k.
std::string flow_type_text(std::uint16_t v);
double flow_type_value(std::uint16_t v) noexcept;

// The model text of the 8-register answer at 0x0322 (a length byte, then the text).
std::string model_text(std::span<const std::uint8_t> answer);

enum class ArchiveKind : std::uint8_t { Hourly, Daily };
std::string_view archive_kind_text(ArchiveKind kind) noexcept;  // "часовой", "суточный"

// Command values written to the command register.
struct Commands {
    std::uint16_t select_template, search, next, end;
};
Commands commands(ArchiveKind kind) noexcept;

// The field types of a template, by their code.
enum class FieldType : std::uint8_t {
    U8,
    U16,
    U24,
    U32,
    I8,
    I16,
    I24,
    I32,
    F32,
    F64,
    Bcd,
    Skip,
    I16Centi,
    U16Centi,
    U64,
    I64,
    CountedText,
    ZeroText,
};

struct TemplateField {
    std::string name;
    std::optional<std::uint8_t> at_number;
    std::optional<std::uint8_t> dot_number;
    FieldType type = FieldType::U8;
    // "t@7", "Q@1.2", "dT": the value's name.
    std::string text() const;
};

// The fields of the template in the window bytes; Io (invalid data) for an empty
// template, an unknown type character or a template without fields.
std::vector<TemplateField> parse_template(std::span<const std::uint8_t> window);
// Registers of one record: (sum of the field sizes + 1) / 2, at least 64. A template of
// at most 256 bytes gives at most 1,024.
std::uint16_t record_register_count(const std::vector<TemplateField>& fields) noexcept;

struct Record {
    DateTime timestamp;
    std::vector<records::RegisterValue> values;
};
// The record's time and values; nullopt without a valid date.
std::optional<Record> decode_record(const std::vector<TemplateField>& fields, std::span<const std::uint8_t> bytes,
                                    bool workaround);
// name="text" for a text, else name=12.3400 unit (or name=12.3400).
std::vector<std::string> format_record_values(const std::vector<records::RegisterValue>& values);

// The search write at the command register: 00, search command, day, month,
// year − 2000, hour. A date before 2000 is sent as 2000-01-01 00:00 and one after
// 2099 as 2099-12-31 23:00.
std::array<std::uint8_t, 6> search_bytes(ArchiveKind kind, const NaiveDateTime& from) noexcept;

}  // namespace magika

}  // namespace zav::driver
