#pragma once
// The driver of the Vzlet TSRV-026 and TSRV-042 meters (one driver for both types):
// current values, the walk of one archive or journal by index, and the archive read
// that merges the periodic archives by time. Beside the driver, the entry points that
// the interactive poll calls with a context it has already read and with its own
// channels.

#include "tcp_poller/driver/tsrv/context.hpp"

namespace zav::driver::tsrv042 {

// Current values: the context, then three blocks of floats in one reading.
ReadCurrent read_current;
// The same with a context already read: three block reads; its log lines the context's
// lines, then the values line.
boost::asio::awaitable<DriverPollResult> read_current_with_context(modbus::DeviceConnection& connection,
                                                                   const records::Device& device,
                                                                   const TsrvDeviceContext& context);

// "05.03.2025 14:00": a record time as the record lines show it.
std::string format_record_time(std::uint32_t seconds);

// One walk of one kind: the first request by time (periodic kinds with `from` and no
// start index) or by index, then the following indices; each non-empty record becomes
// a log line and a reading through `sink`. Ends
// quietly at `limit` requests, on cancellation, at an empty record or, for periodic
// kinds, at a record after `to`; a failed exchange throws its ModbusError.
struct KindWalk {
    std::uint8_t kind = 0;
    records::PollDataType data_type = records::PollDataType::Hourly;
    std::optional<NaiveDateTime> from, to;
    std::optional<std::uint16_t> start_index;
    std::uint32_t limit = 0;
};
boost::asio::awaitable<void> read_kind_by_index(modbus::DeviceConnection& connection, const records::Device& device,
                                                const TsrvDeviceContext& context, const KindWalk& walk,
                                                const async::CancellationToken& cancel, Sink& sink);

// The driver's archive read: the context, its lines, then the merge by time (periodic
// data types without a start index) or one walk per kind.
ReadArchive read_archive;

// A poll's archive read of one range: the driver's read with the kept context, the
// settings lines when `output.first_range`, every log line and every reading handed over to
// `output.out` (required) as it is made, none kept. Returns the number of readings handed
// over; after a failure those already handed over stay so.
boost::asio::awaitable<std::uint64_t> read_archive_with_context(modbus::DeviceConnection& connection,
                                                                const records::Device& device, ArchiveRequest request,
                                                                const async::CancellationToken& cancel,
                                                                const TsrvDeviceContext& context, RangeOutput output);

class VzletTsrv042Driver final : public FunctionDriver {
public:
    VzletTsrv042Driver();
    // The session reads the context once and hands each record over as it reads (the
    // TSRV-042's keeps the context read at identification).
    std::unique_ptr<DriverSession> open_session(modbus::DeviceConnection& connection,
                                                const records::Device& device) const override;
};

}  // namespace zav::driver::tsrv042
