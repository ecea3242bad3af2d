#pragma once
// The steps of the meter models whose polls keep a context from identification
// (Karat-307 and Vzlet TSRV-042). Each step answers "not handled" for every other model,
// and for these two when their context is missing; the poll then takes its generic path
// (the generic identification line, the driver's own reads).
//
// Readers hand their records and progress texts over through one bounded channel, in the
// order they offer them. A hand-over waits while 64 items are queued, so a record handed
// over is never dropped.

#include "async/cancellation.hpp"
#include "async/channel.hpp"
#include "records/device.hpp"
#include "records/poll_data_type.hpp"
#include "records/reading.hpp"
#include "tcp_poller/driver/driver.hpp"
#include "tcp_poller/gaps.hpp"

#include <boost/asio/awaitable.hpp>

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace zav::tcp_poller {

inline constexpr std::size_t hand_over_capacity = 64;

using HandOverItem = std::variant<records::Reading, std::string>;

class ArchiveHandOver {
public:
    explicit ArchiveHandOver(async::Sender<HandOverItem> items) : items_(std::move(items)) {}
    // Each waits while the channel is full; false when the receiving side is gone.
    boost::asio::awaitable<bool> reading(records::Reading reading) { return items_.send(HandOverItem(std::move(reading))); }
    boost::asio::awaitable<bool> text(std::string text) { return items_.send(HandOverItem(std::move(text))); }

private:
    async::Sender<HandOverItem> items_;
};

// Contexts kept from identification; opaque to the engine.
struct ModelContexts {
    std::any karat;  // of a Karat-307
    std::any tsrv;   // of a TSRV-042
};

// What a model step may use of an interactive poll.
struct InteractiveModelView {
    modbus::DeviceConnection& connection;
    const records::Device& device;
    const async::CancellationToken& cancel;
    std::function<void(const std::string&)> emit_line;    // an operator line, stored and sent live
    std::function<void(const std::string&)> live_line;    // an operator line sent live only
    ModelContexts& contexts;
};

// Sends every text received as a live operator line (not stored) until the channel closes:
// the progress of an identification that reports through a channel (capacity 32).
inline constexpr std::size_t identification_text_capacity = 32;
boost::asio::awaitable<void> forward_progress_task(async::Receiver<std::string> texts,
                                                   std::function<void(const std::string&)> live_line);

enum class IdentifyOutcome { generic, identified, cancelled };

// The model's own identification; `generic` when the model has none.
boost::asio::awaitable<IdentifyOutcome> identify_model(InteractiveModelView& poll);

// Current values through a kept context; nullopt when the model has none (read through
// the driver). Throws modbus::ModbusError.
boost::asio::awaitable<std::optional<driver::DriverPollResult>> read_current_with_context(InteractiveModelView& poll);

// One archive range through a kept context, its records and texts handed over; the
// number of records read, or nullopt when the model has none. Throws modbus::ModbusError.
boost::asio::awaitable<std::optional<std::uint64_t>> read_archive_range_with_context(
    InteractiveModelView& poll, records::PollDataType kind, const ArchiveGap& range, std::optional<std::uint16_t> limit,
    bool first_range, ArchiveHandOver& out);

// The regular poll's unit context of the model, read once per archive part; empty when
// the model has none or its read failed.
boost::asio::awaitable<std::any> read_regular_units(modbus::DeviceConnection& connection, const records::Device& device);

// One archive range of the regular poll through the unit context, its records and texts
// handed over; nullopt when `units` is empty or the model has no such reader. Throws
// modbus::ModbusError.
boost::asio::awaitable<std::optional<driver::DriverPollResult>> read_regular_archive_range(
    const std::any& units, modbus::DeviceConnection& connection, const records::Device& device,
    records::PollDataType kind, const ArchiveGap& range, const async::CancellationToken& cancel, ArchiveHandOver& out);

}  // namespace zav::tcp_poller
