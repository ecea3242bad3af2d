#pragma once
// A driver's session on one open connection: what a poll asks of a meter model beyond
// the driver's stateless reads. A model that keeps a context (read at identification,
// or once before the regular poll's archives) keeps it in its session; the base session
// keeps none and reads through the driver.
//
// While an archive is read, records and texts are handed over through one bounded
// channel, in the order the reader offers them. A hand-over waits while 64 items or 64 KiB
// are queued (an item heavier than that goes alone into the empty queue), so an item handed
// over is never dropped while the receiver lives, and a walk holds at most the queue and the
// record it waits to hand over.

#include "async/cancellation.hpp"
#include "async/channel.hpp"
#include "tcp_poller/driver/driver.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>

namespace zav::driver {

inline constexpr std::size_t hand_over_capacity = 64;
inline constexpr std::size_t hand_over_bytes = 64 * 1024;

using HandOverItem = std::variant<records::Reading, std::string>;

// What a handed item weighs in the queue: its object and what its reading or text holds.
std::size_t hand_over_weight(const HandOverItem& item);
// A hand-over channel within those bounds.
std::pair<async::Sender<HandOverItem>, async::Receiver<HandOverItem>> make_hand_over_channel();

class ArchiveHandOver {
public:
    explicit ArchiveHandOver(async::Sender<HandOverItem> items) : items_(std::move(items)) {}

    // Each waits while the channel is full; false when the receiving side is gone.
    boost::asio::awaitable<bool> reading(records::Reading reading) {
        ++readings_handed_;
        return items_.send(HandOverItem(std::move(reading)));
    }
    boost::asio::awaitable<bool> text(std::string text) { return items_.send(HandOverItem(std::move(text))); }

    // The records offered so far through this hand-over.
    std::uint64_t readings_handed() const noexcept { return readings_handed_; }

private:
    async::Sender<HandOverItem> items_;
    std::uint64_t readings_handed_ = 0;
};

// Where a model's archive read of one range hands what it reads as it comes (none: it
// only returns it), and whether the range is its kind's first, which opens with the
// kind's header lines.
struct RangeOutput {
    ArchiveHandOver* out = nullptr;
    bool first_range = false;
};

// A walk's record and line: handed over when the range has an output, else kept in the
// walk's result. False when the receiving side is gone (the walk then ends).
boost::asio::awaitable<bool> hand_reading(RangeOutput output, DriverPollResult& result, records::Reading reading);
boost::asio::awaitable<bool> hand_line(RangeOutput output, DriverPollResult& result, std::string line);
// A walk's pending lines, then its pending records, each as above, in order; `pending` is empty
// after. False when the receiving side is gone (the rest of `pending` is dropped).
boost::asio::awaitable<bool> hand_pending(RangeOutput output, DriverPollResult& result, DriverPollResult& pending);

// The operator lines of an interactive poll.
struct OperatorLines {
    std::function<void(const std::string&)> emit;  // stored and sent live
    std::function<void(const std::string&)> live;  // sent live only
};

enum class IdentifyOutcome { generic, identified, cancelled };

class DriverSession {
public:
    DriverSession(const Driver& driver, modbus::DeviceConnection& connection, const records::Device& device)
        : driver_(driver), connection_(connection), device_(device) {}
    virtual ~DriverSession() = default;
    DriverSession(const DriverSession&) = delete;
    DriverSession& operator=(const DriverSession&) = delete;

    // The interactive poll's identification, its lines through `lines`; the model's
    // context is kept for the reads after it. `generic` when the model has none.
    virtual boost::asio::awaitable<IdentifyOutcome> identify(OperatorLines lines,
                                                             const async::CancellationToken& cancel);

    // Current values, through a kept context when there is one, else the driver's
    // poll_current. Throws modbus::ModbusError.
    virtual boost::asio::awaitable<DriverPollResult> read_current();

    // One archive range of the interactive poll, its texts and records handed over
    // (without a kept context: the driver's read_archive, then its lines, then its
    // records); the number of records read. `first_range` is the kind's first range.
    // Throws modbus::ModbusError; what was handed over before stays handed over.
    virtual boost::asio::awaitable<std::uint64_t> read_archive_range(ArchiveRequest request,
                                                                     const async::CancellationToken& cancel,
                                                                     bool first_range, ArchiveHandOver& out);

    // What the regular poll reads once before its archives; true when the session then
    // reads every range through read_archive_handing_records. Never fails: the base
    // session reads nothing and answers false.
    virtual boost::asio::awaitable<bool> prepare_regular_archives();

    // One archive range of the regular poll. After prepare_regular_archives answered true,
    // its records and lines are handed over while it reads and its result keeps none of them.
    // The base session reads through the driver, then hands the result's records over and
    // returns the rest (its lines).
    virtual boost::asio::awaitable<DriverPollResult> read_archive_handing_records(
        ArchiveRequest request, const async::CancellationToken& cancel, ArchiveHandOver& records);

protected:
    const Driver& driver_;
    modbus::DeviceConnection& connection_;
    const records::Device& device_;
};

}  // namespace zav::driver
