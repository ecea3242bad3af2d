#pragma once
// The driver interface: every meter model is served by a stateless driver, taken from the
// driver table by the device's type: what it can read, its current and archive reads, and
// the session it opens on a poll's connection (session.hpp) for what a poll asks beyond them.

#include "records/device.hpp"
#include "records/poll_data_type.hpp"
#include "records/reading.hpp"
#include "tcp_poller/modbus/connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zav::async {
class CancellationToken;
}  // namespace zav::async

namespace zav::driver {

// One kind of data a driver can deliver; the code is the enumerator's value.
enum class DriverCapability : std::uint8_t {
    CurrentValues = 0,
    HourlyArchive = 1,
    DailyArchive = 2,
    MonthlyArchive = 3,
    IntegralArchive = 4,
    EmergencyArchive = 5,
    EventsJournal = 6,
    ProtectedJournal = 7,
    DeviceInfo = 8,
    TimeSync = 9,
    BatteryVoltage = 10,
    ErrorStatus = 11,
};

// "current_values", "hourly_archive", ... (the JSON form).
std::string_view capability_name(DriverCapability capability) noexcept;

// The success value of both data operations; a failure is a thrown ModbusError. The
// exchanges of an operation are registered on its connection (modbus::record_exchange).
struct DriverPollResult {
    std::vector<records::Reading> readings;
    std::vector<std::string> log_lines;
};

// Enumerations of the driver layer shown in log lines by their names.
enum class ArchiveGranularity : std::uint8_t { Minute, Hour, Day, Month, Year };
enum class ArchiveKind : std::uint8_t { Hourly, Daily, Monthly, Integral, Faults, Events, ProtectedJournal };
std::string_view granularity_name(ArchiveGranularity g) noexcept;  // "Minute", ...
std::string_view archive_kind_name(ArchiveKind k) noexcept;        // "Hourly", ...

// Calendar date and time without a zone, as meters keep them.
using NaiveDateTime = CivilDateTime;

// The bounds of an archive walk that the meter leads (its header's count, its search, its
// "next" record): a walk asks at most the records its period can hold plus `margin`
// (period_records, WalkBound in support.hpp), and ends after `unusable_run` unusable records in
// a row (an impossible date, a record outside the period) with a warning in the poll's lines.
struct WalkLimits {
    // A day of hourly records: a search that lands a record early, both ends of the period
    // counted, a record written again when the meter's clock is set back.
    std::uint32_t margin = 24;
    // A day of hourly records: a meter that answers as its protocol says gives no unusable
    // record between records of the period, and one whose clock was wrong for a day still ends.
    std::uint32_t unusable_run = 24;
    friend bool operator==(const WalkLimits&, const WalkLimits&) = default;
};

// What one archive read asks for: the data type, the period, the first index and the
// most records (none: the driver's own bounds), and the bounds of a walk. The cancellation
// token is not part of it: it belongs to the operation that reads, and is passed beside the
// request.
struct ArchiveRequest {
    records::PollDataType data_type = records::PollDataType::Hourly;
    std::optional<NaiveDateTime> from;
    std::optional<NaiveDateTime> to;
    std::optional<std::uint16_t> start_index;
    std::optional<std::uint16_t> max_records;
    WalkLimits walk{};
    friend bool operator==(const ArchiveRequest&, const ArchiveRequest&) = default;
};

class DriverSession;
struct RangeOutput;  // session.hpp: where a walk hands what it reads as it reads it

class Driver {
public:
    virtual ~Driver() = default;

    virtual std::vector<DriverCapability> capabilities() const = 0;

    // Current values. The connection is used exclusively until the operation ends.
    virtual boost::asio::awaitable<DriverPollResult> poll_current(modbus::DeviceConnection& connection,
                                                                  const records::Device& device) const = 0;

    // One archive as the request asks; drivers that read record by record test
    // `cancel` between records. The default refuses (read_archive_unsupported).
    virtual boost::asio::awaitable<DriverPollResult> read_archive(modbus::DeviceConnection& connection,
                                                                  const records::Device& device, ArchiveRequest request,
                                                                  const async::CancellationToken& cancel) const;

    // A session on the connection for one poll of the device (session.hpp); the base
    // session keeps no context and reads through this driver. Both references must
    // outlive the session.
    virtual std::unique_ptr<DriverSession> open_session(modbus::DeviceConnection& connection,
                                                        const records::Device& device) const;
};

// A model's two reads as function types: a model declares its reads with them
// (`ReadCurrent km5_read_current;`, `ReadArchive km5_read_archive;`) and a forwarding
// driver holds pointers to them.
using ReadCurrent = boost::asio::awaitable<DriverPollResult>(modbus::DeviceConnection& connection,
                                                             const records::Device& device);
using ReadArchive = boost::asio::awaitable<DriverPollResult>(modbus::DeviceConnection& connection,
                                                             const records::Device& device, ArchiveRequest request,
                                                             const async::CancellationToken& cancel);
using CurrentReadFunction = ReadCurrent*;
using ArchiveReadFunction = ReadArchive*;

// A model's archive walk: with `output.out` it hands each record and line over as it reads
// them (hand_reading and hand_line in session.hpp) and its result keeps neither; without one
// it keeps them all in its result, as a ReadArchive does. It ends early, with success, when
// the receiving side is gone.
using WalkArchive = boost::asio::awaitable<DriverPollResult>(modbus::DeviceConnection& connection,
                                                             const records::Device& device, ArchiveRequest request,
                                                             const async::CancellationToken& cancel,
                                                             RangeOutput output);
using WalkArchiveFunction = WalkArchive*;

// A driver that only forwards: what the model can read, its current read and its
// archive read (none: the default refusal). A model that walks its archive names its walk
// instead of an archive read: the driver's archive read is then the walk keeping all it
// reads, and the session it opens hands every record over as the walk reads it.
struct DriverFunctions {
    std::vector<DriverCapability> capabilities;
    CurrentReadFunction read_current = nullptr;
    ArchiveReadFunction read_archive = nullptr;
    WalkArchiveFunction walk_archive = nullptr;
};

// The driver made of a model's functions. A model's driver that does more (a session
// of its own) derives from it and overrides what it adds.
class FunctionDriver : public Driver {
public:
    explicit FunctionDriver(DriverFunctions functions) : functions_(std::move(functions)) {}

    std::vector<DriverCapability> capabilities() const override { return functions_.capabilities; }
    boost::asio::awaitable<DriverPollResult> poll_current(modbus::DeviceConnection& connection,
                                                          const records::Device& device) const override;
    boost::asio::awaitable<DriverPollResult> read_archive(modbus::DeviceConnection& connection,
                                                          const records::Device& device, ArchiveRequest request,
                                                          const async::CancellationToken& cancel) const override;
    // With a walk: a session whose archive ranges hand each record over as the walk reads it.
    std::unique_ptr<DriverSession> open_session(modbus::DeviceConnection& connection,
                                                const records::Device& device) const override;

private:
    DriverFunctions functions_;
};

// The default archive operation: fails at once with Io (unsupported)
// "Чтение архивов не поддерживается для данного типа прибора", sending nothing.
boost::asio::awaitable<DriverPollResult> read_archive_unsupported();

// The driver of the type (Custom of any text: the generic register-map driver).
// Never fails; the drivers live for the whole process.
const Driver& get_driver(const records::DeviceType& type) noexcept;

}  // namespace zav::driver
