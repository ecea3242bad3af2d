#pragma once
// The open link to one meter with the exchange settings and bookkeeping that every
// transport exchange reads and updates. Owned by one poll, lent to one driver
// operation at a time; never shared between tasks. Asio stays behind MeterStream.

#include <chrono>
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

    // exchange_log becomes an empty list; a list that was there is released.
    void start_exchange_log() { exchange_log.emplace(); }
    // Takes the collected list out; nothing is collected until start_exchange_log.
    std::optional<std::vector<ExchangeRecord>> take_exchange_log() { return std::exchange(exchange_log, std::nullopt); }
    void set_exchange_sink(ExchangeSink sink) { exchange_sink = std::move(sink); }

    ExchangeSink exchange_sink;                               // empty: no observer
    std::optional<ExchangeRecord> last_exchange;              // copy of the latest registered exchange
    std::optional<std::vector<ExchangeRecord>> exchange_log;  // absent: not collecting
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
// gets a copy, and the copy of the latest exchange is replaced. Every exchange of the
// transport ends here.
void record_exchange(DeviceConnection& connection, const ExchangeRecord& record);

}  // namespace zav::modbus
