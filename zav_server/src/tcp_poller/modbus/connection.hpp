#pragma once
// The open link to one meter with the exchange settings and bookkeeping that every
// transport exchange reads and updates. Owned by one poll, lent to one driver
// operation at a time; never shared between tasks. Asio stays behind MeterStream.

#include "tcp_poller/modbus/kept_ends.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zav::modbus {

using Bytes = std::vector<std::uint8_t>;

// One request/answer exchange as the transport saw it.
struct ExchangeRecord {
    Bytes request;                         // the bytes written to the meter
    Bytes response;                        // the bytes kept from the answer (per transport)
    std::string description;               // the caller's label
    std::optional<std::string> error;      // display text of the ModbusError; absent on success
    std::chrono::nanoseconds duration{0};  // from just before the write to the end of the read phase
    bool operator==(const ExchangeRecord&) const = default;
};

// What a poll's exchange log keeps of its start and of its end: the exchanges, and the bytes
// their stored entries take as exchange_cost counts them. (The figures are those the polls are
// given unless their settings say otherwise.)
struct ExchangeLogBounds {
    // The connection, the identification and the first reads: how the poll began.
    std::size_t first = 64;
    // 48 KiB: 64 exchanges of the longest frames the drivers read (a 255-byte M-Bus frame costs
    // about 1 KiB).
    std::size_t first_bytes = 48 * 1024;
    // How the poll ended, with what led to it.
    std::size_t last = 1000;
    // 144 KiB: with the start and the lines, a log of 256 KiB at most, so that the 2,000 polls
    // of the largest meter share hold at most 500 MiB of logs, and a stored log stays far below
    // the database's 16 MiB.
    std::size_t last_bytes = 144 * 1024;

    EndsBounds ends() const { return EndsBounds{first, first_bytes, last, last_bytes}; }
};

// The bytes one exchange is counted for in a log: its stored entry (the hex texts take three
// bytes a byte, the description and the error as they are) with room for the entry's keys,
// which also covers what the record takes in memory beside its bytes.
std::size_t exchange_cost(const ExchangeRecord& record);

// A poll's exchanges: every one counted, on the wire and as ok or failed, the first and the
// last kept within ExchangeLogBounds.
class ExchangeLog : public KeptEnds<ExchangeRecord> {
public:
    struct Counters {
        std::uint64_t bytes_tx_ok = 0;
        std::uint64_t bytes_rx_ok = 0;
        std::uint64_t bytes_tx_err = 0;
        std::uint64_t bytes_rx_err = 0;
        std::uint64_t ok = 0;
        std::uint64_t err = 0;
        bool operator==(const Counters&) const = default;
    };

    explicit ExchangeLog(const ExchangeLogBounds& bounds = {}) : KeptEnds(bounds.ends()) {}
    // Counts `record` and keeps a copy as the bounds allow.
    void add(const ExchangeRecord& record);
    const Counters& counters() const { return counters_; }

private:
    Counters counters_;
};

// Live observer of the exchanges; called synchronously inside each exchange, from
// whatever thread runs the poll, so it must not wait.
using ExchangeSink = std::function<void(const ExchangeRecord&)>;

struct ConnectionSettings {
    std::chrono::milliseconds response_timeout{5000};
    std::chrono::milliseconds assembly_timeout{1500};
    std::uint32_t read_retries = 3;
    std::uint8_t slave_address = 1;
};

// The TCP stream of a connection (defined in modbus/stream.hpp, which brings in Asio).
class MeterStream;

class DeviceConnection {
public:
    DeviceConnection(std::unique_ptr<MeterStream> stream, const ConnectionSettings& settings);
    DeviceConnection(DeviceConnection&&) noexcept;
    DeviceConnection& operator=(DeviceConnection&&) noexcept;
    ~DeviceConnection();  // closes the link

    MeterStream& stream() { return *stream_; }

    // exchange_log becomes an empty log within `bounds`; a log that was there is released.
    void start_exchange_log(const ExchangeLogBounds& bounds = {}) {
        exchange_log = std::make_unique<ExchangeLog>(bounds);
    }
    // Takes the collected log out; nothing is collected until start_exchange_log.
    std::unique_ptr<ExchangeLog> take_exchange_log() { return std::move(exchange_log); }
    void set_exchange_sink(ExchangeSink sink) { exchange_sink = std::move(sink); }

    ExchangeSink exchange_sink;                   // empty: no observer
    std::optional<ExchangeRecord> last_exchange;  // copy of the latest registered exchange
    std::unique_ptr<ExchangeLog> exchange_log;    // absent: not collecting
    std::chrono::milliseconds response_timeout;
    std::chrono::milliseconds assembly_timeout;
    // End of the read phase of the previous exchange; the next waits until 100 ms after it.
    std::optional<std::chrono::steady_clock::time_point> last_exchange_at;
    std::uint32_t read_retries;
    bool long_drain_pending = false;
    // Once the link's cancellation (given at connecting) has come, an exchange that starts,
    // or that has waited out its pause and drain, throws Io "Operation canceled" and sends
    // nothing: a stopped poll's reads that go on after failed exchanges end at once.
    // Cleared where the reader tests the cancellation itself (archive reads, between
    // records), so that a record under way is read whole.
    bool cancel_ends_exchanges = true;
    std::uint8_t slave_address;

private:
    std::unique_ptr<MeterStream> stream_;
};

// Registers one exchange: the sink (if any) gets a copy, the exchange log (if collecting)
// counts it and keeps a copy as its bounds allow, and the copy of the latest exchange is
// replaced. Every exchange of the transport ends here.
void record_exchange(DeviceConnection& connection, const ExchangeRecord& record);

}  // namespace zav::modbus
