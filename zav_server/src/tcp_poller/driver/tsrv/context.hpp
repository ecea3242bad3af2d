#pragma once
// The TSRV-026/042 device context: identity, serial number, units, contract settings,
// season, battery and clock, read from the meter at the start of every operation; its
// text lines; and the sink through which the TSRV-042 code reports texts and readings
// as it goes (handed over as well when an interactive poll reads).

#include "async/channel.hpp"
#include "tcp_poller/driver/session.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zav::driver::tsrv042 {

struct TsrvDeviceContext {
    std::string identity;            // the meter's identity text, or the device's name
    std::string serial;              // the meter's serial number, the device's, or "?"
    std::uint8_t heat_unit = 0;      // 0 Гкал, 1 ГДж, 2 МВт·ч
    std::uint8_t flow_unit = 0;      // 0 м³/ч, 1 л/мин, 2 л/ч
    bool volume_in_litres = false;   // л, else м³
    bool mass_in_kg = false;         // кг, else т
    std::uint8_t pressure_unit = 0;  // 0 МПа, 1 кгс/см², 2 бар
    std::optional<bool> autoreverse;
    std::optional<std::uint8_t> contract_hour;
    std::optional<std::uint8_t> contract_day;
    std::optional<bool> summer;
    std::optional<float> battery_voltage;  // volts
    std::optional<NaiveDateTime> device_time;
    friend bool operator==(const TsrvDeviceContext&, const TsrvDeviceContext&) = default;
};

std::string_view heat_unit_text(std::uint8_t code) noexcept;
std::string_view flow_unit_text(std::uint8_t code) noexcept;
std::string_view pressure_unit_text(std::uint8_t code) noexcept;
inline std::string_view volume_unit_text(bool litres) noexcept { return litres ? "л" : "м³"; }
inline std::string_view mass_unit_text(bool kg) noexcept { return kg ? "кг" : "т"; }

// "Единицы измерения: тепло=…, объём=…, масса=…, расход=…, давление=…".
std::string units_text(const TsrvDeviceContext& context);
// The lines describing a context, at most nine, in their own order.
std::vector<std::string> settings_texts(const TsrvDeviceContext& context);

using ProgressSender = async::Sender<std::string>;

// Where the TSRV-042 code puts its log lines and readings: handed over as they come when
// there is a hand-over (the lists then stay empty), else kept in the operation's lists.
struct Sink {
    std::vector<records::Reading>& readings;
    std::vector<std::string>& log_lines;
    ArchiveHandOver* out = nullptr;
    std::uint64_t readings_given = 0;  // kept or handed over
};

// Sends the text when there is a sender (waiting for room; a receiver that is gone
// drops it), else drops it. Never fails.
boost::asio::awaitable<void> send_progress(std::string text, ProgressSender* progress);
// Hands the text over, or appends it to the log lines.
boost::asio::awaitable<void> push_log_line(std::string text, Sink& sink);
// Hands the reading over, or appends it to the readings.
boost::asio::awaitable<void> push_reading(records::Reading reading, Sink& sink);

// Reads the context in seven exchanges, each attempted whatever became of the one
// before; a failed one leaves its defaults and writes a log event. Never fails.
// The progress texts go to `progress` when given.
boost::asio::awaitable<TsrvDeviceContext> read_context(ProgressSender* progress, modbus::DeviceConnection& connection,
                                                       const records::Device& device);

}  // namespace zav::driver::tsrv042
