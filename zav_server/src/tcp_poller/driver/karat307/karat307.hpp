#pragma once
// The Karat-306/307/308 heat meters (one driver for all three). A meter carries a
// parameter configuration of up to 55 codes that lays out the 4-byte value slots of its
// current-values block and of every archive record; numbers are stored least
// significant byte first inside the data bytes of a Modbus answer.
//
// Besides the driver object this holds the reads that the polling engine makes itself:
// the tolerant context read, the current block with a kept context, the archive walk
// that hands records and lines to the engine while it reads, and the identification
// reads of the interactive poll (clock, factory constants, firmware, battery, status).

#include "tcp_poller/driver/session.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zav::driver {

// The meter model by its code (register 0x0708).
class KaratModel {
public:
    enum class Variant : std::uint8_t { Karat306, Karat307, Karat308, Unknown };

    KaratModel() = default;
    explicit KaratModel(std::uint16_t code) : code_(code) {}

    std::uint16_t code() const noexcept { return code_; }
    Variant variant() const noexcept { return static_cast<Variant>(number()); }
    // code − 306 when below 3 (unsigned 16-bit), else 3.
    std::uint8_t number() const noexcept;
    // "Карат-306", "Карат-307", "Карат-308", or "Карат-<code>".
    std::string display_text() const;

    friend bool operator==(const KaratModel&, const KaratModel&) = default;

private:
    std::uint16_t code_ = 0;
};

// The kind of a configured parameter; None stands for every code without a value
// (it still occupies its slot).
enum class KaratParamKind : std::uint8_t { V, G, T, P, Q, C1, C2, C3, C4, B, Err, Tmin, Tmax, Tdt, Tf, Tep, Tns, None };

struct KaratParam {
    KaratParamKind kind = KaratParamKind::None;
    std::uint8_t channel = 0;  // low four bits of the code for V .. Err
    friend bool operator==(const KaratParam&, const KaratParam&) = default;
};

// What decoding needs; read once per operation (or once per poll by the engine).
struct KaratContext {
    KaratModel model;
    std::vector<KaratParam> params;
    bool pressure_mpa = false;     // МПа when set, else кгс/см²
    std::uint8_t energy_unit = 0;  // 0..4
};

// --- Configuration and value decoding -------------------------------------------

// The parameter of one configuration byte (0xFF is not a parameter; callers stop there).
KaratParam karat307_param_of_code(std::uint8_t code) noexcept;
// The configuration block's data bytes: byte 0 skipped, then codes up to 0xFF or byte 55.
std::vector<KaratParam> karat307_parse_configuration(std::span<const std::uint8_t> data);
// "V1", "G16", "Tmin", ...; nullopt for None.
std::optional<std::string> karat307_param_name(KaratParamKind kind, std::uint8_t channel);

struct KaratConfigurationSummary {
    std::size_t count = 0;
    std::string names;  // the names joined by ", "
};
// The named parameters (None left out).
KaratConfigurationSummary karat307_configuration_summary(const std::vector<KaratParam>& params);

// One value per parameter whose slot lies wholly within `data`, in configuration order;
// stops at the first slot that does not fit.
std::vector<records::RegisterValue> karat307_decode_values(std::span<const std::uint8_t> data,
                                                           const std::vector<KaratParam>& params,
                                                           std::uint8_t model_number, bool pressure_mpa,
                                                           std::uint8_t energy_unit);

std::string_view karat307_pressure_unit_text(bool mpa) noexcept;          // "МПа" / "кгс/см²"
std::string_view karat307_energy_unit_text(std::uint8_t index) noexcept;  // "Гкал" .. "кВт·ч"; "Гкал" beyond 4

// The three header lines "Модель: ...", "Конфигурация: N параметров [...]",
// "Единицы: давление=..., энергия=...".
std::vector<std::string> karat307_context_lines(const KaratContext& context);

// --- Reads ------------------------------------------------------------------------

// A value read in one exchange, with the record of that exchange.
template <class T>
struct KaratRead {
    T value;
    modbus::ExchangeRecord record;
};

// 0x0708: fewer than 2 data bytes fail with ShortResponse.
boost::asio::awaitable<KaratRead<KaratModel>> karat307_read_model(modbus::DeviceConnection& connection);
// 0x0106, 28 registers; a short answer gives fewer parameters.
boost::asio::awaitable<KaratRead<std::vector<KaratParam>>> karat307_read_configuration(
    modbus::DeviceConnection& connection);
// 0x0217 and 0x0218; an answer without a data byte fails with ShortResponse.
boost::asio::awaitable<KaratRead<bool>> karat307_read_pressure_unit(modbus::DeviceConnection& connection);
boost::asio::awaitable<KaratRead<std::uint8_t>> karat307_read_energy_unit(modbus::DeviceConnection& connection);

// The tolerant context read: model and configuration must succeed; a failed unit read
// is a warning and the default (кгс/см², Гкал).
boost::asio::awaitable<KaratContext> karat307_read_context(modbus::DeviceConnection& connection);

// The four context reads with no defaults: the first failure ends the operation.
boost::asio::awaitable<KaratContext> karat307_read_context_strict(modbus::DeviceConnection& connection);

// The strict current-values poll: the four context reads and the 110-register block
// from 0x2000; one reading, five exchanges, four log lines.
ReadCurrent karat307_read_current;
// The block alone, decoded with a kept context: one reading, one exchange, the same
// four log lines.
boost::asio::awaitable<DriverPollResult> karat307_read_current_with_context(modbus::DeviceConnection& connection,
                                                                            const records::Device& device,
                                                                            const KaratContext& context);

// --- Identification reads of the interactive poll -----------------------------------

// The meter's clock as read (0x0062, 4 registers), without a range test.
struct KaratClock {
    std::uint16_t year = 0;
    std::uint8_t second = 0;
    std::uint8_t minute = 0;
    std::uint8_t hour = 0;
    std::uint8_t day = 0;
    std::uint8_t month = 0;
    friend bool operator==(const KaratClock&, const KaratClock&) = default;
};
// "05.01.2024 07:08:09".
std::string karat307_clock_text(const KaratClock& clock);

// 0x0101, 27 registers.
struct KaratFactoryConstants {
    std::string serial_number;  // data bytes 1..8; empty below 10 data bytes
    std::uint8_t channels_v = 0;
    std::uint8_t channels_r = 0;
    std::uint8_t channels_i = 0;
    friend bool operator==(const KaratFactoryConstants&, const KaratFactoryConstants&) = default;
};

// Fewer than 8 data bytes fail with ShortResponse.
boost::asio::awaitable<KaratRead<KaratClock>> karat307_read_clock(modbus::DeviceConnection& connection);
boost::asio::awaitable<KaratRead<KaratFactoryConstants>> karat307_read_factory_constants(
    modbus::DeviceConnection& connection);
// 0x0600, 2 registers: "15.03.2024 10:00", or "?" when fewer than 4 data bytes came.
boost::asio::awaitable<KaratRead<std::string>> karat307_read_firmware(modbus::DeviceConnection& connection);
// 0x3003, 2 registers: a little-endian single; 0 when fewer than 4 data bytes came.
boost::asio::awaitable<KaratRead<float>> karat307_read_battery(modbus::DeviceConnection& connection);
// 0x3005, 1 register: the first data byte; none fails with ShortResponse.
boost::asio::awaitable<KaratRead<std::uint8_t>> karat307_read_status(modbus::DeviceConnection& connection);

// --- Archives -----------------------------------------------------------------------

// The archive of a data type (archive reads the daily one); nullopt for current.
std::optional<ArchiveKind> karat307_archive_kind(records::PollDataType type) noexcept;

struct KaratArchiveLayout {
    std::uint16_t first_register;  // the record at the archive pointer
    std::uint16_t next_register;   // the record after it, moving the pointer on
    std::uint16_t third_register;  // kept with the layout; no walk reads it
    std::uint16_t record_limit;    // further records after the first
};
KaratArchiveLayout karat307_archive_layout(ArchiveKind kind) noexcept;

// Registers of the archive pointer.
inline constexpr std::uint16_t karat307_search_date_register = 0x0060;
inline constexpr std::uint16_t karat307_start_index_register = 0x0061;
inline constexpr std::uint16_t karat307_record_registers = 120;

// [hour, day, month, year − 2000] of the date-time itself. The meter keeps two-digit
// years of this century: earlier dates search from 2000-01-01 00:00, later ones from
// 2099-12-31 23:00.
std::array<std::uint8_t, 4> karat307_encode_search_date(const NaiveDateTime& at) noexcept;

// One reading of a 240-byte record stamped with `data_type`; nullopt for a short record
// (with a warning) or an empty or invalid date.
std::optional<records::Reading> karat307_parse_record(std::span<const std::uint8_t> data, const KaratContext& context,
                                                      bool events, const records::Device& device,
                                                      records::PollDataType data_type);

// The driver's archive read: the strict context reads, then the walk with header
// lines; a failed record read fails the whole operation.
ReadArchive karat307_read_archive;

// The archive walk with a context the caller holds: header lines only on the kind's first
// range; a failed record read after the first ends the walk with success, the records
// read so far and a warning line. `max_records` 0 reads nothing. With `output.out` every line
// and record is handed over as it comes and the result keeps none of them (a receiver that
// is gone ends the walk); without it the result keeps them all.
boost::asio::awaitable<DriverPollResult> karat307_walk_archive(modbus::DeviceConnection& connection,
                                                               const records::Device& device,
                                                               const KaratContext& context, ArchiveRequest request,
                                                               const async::CancellationToken& cancel,
                                                               RangeOutput output);

class Karat307Driver final : public FunctionDriver {
public:
    Karat307Driver();
    // Keeps the context of identification, or of the regular poll's one read before its
    // archives, for the reads after it.
    std::unique_ptr<DriverSession> open_session(modbus::DeviceConnection& connection,
                                                const records::Device& device) const override;
};

}  // namespace zav::driver
