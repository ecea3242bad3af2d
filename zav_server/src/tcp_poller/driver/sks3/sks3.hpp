#pragma once
// The SKS-3 heat meter over the M-Bus link layer: link initialisation (SND_NKE), data
// requests (REQ_UD2) with the frame count bit, the fixed data header of its answers,
// current values and the hourly and daily archives read one telegram per request.

#include "tcp_poller/driver/driver.hpp"
#include "tcp_poller/driver/sks3/mbus.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zav::driver {

namespace sks3 {

// What one RSP_UD telegram holds.
struct RspUdData {
    std::vector<records::RegisterValue> values;         // one per decoded record, in telegram order
    std::optional<std::string> status_text;             // the status flags joined; absent when none is set
    std::vector<records::RegisterValue> header_values;  // serial_number, manufacturer, version, medium, status
    std::vector<MbusRecord> records;                    // the records the values came from
};

// Reads the user data of an RSP_UD (the bytes after CI): the 12-byte fixed header and the
// records. Appends its lines to `log_lines`, also those written before a failure.
RspUdData parse_rsp_ud(std::span<const std::uint8_t> data, std::vector<std::string>& log_lines);

// "Medium 0x12" for codes without a name.
std::string medium_name(std::uint8_t code);
// "ABC" from the 16-bit manufacturer code, "?" for a letter field outside 1..26.
std::string manufacturer_letters(std::uint16_t code);

// The frames the driver sends to address `a`.
Bytes snd_nke_frame(std::uint8_t a);
Bytes req_ud2_frame(std::uint8_t a, bool fcb);
Bytes select_archive_frame(std::uint8_t a, std::uint8_t selection);

// Link initialisation; anything but an acknowledgement fails.
boost::asio::awaitable<modbus::ExchangeRecord> sks3_snd_nke(modbus::DeviceConnection& connection, std::uint8_t a);

struct Ud2Answer {
    MbusFrame frame;
    modbus::ExchangeRecord record;
};
// One data request with the given frame count bit; the answer checked as a frame.
boost::asio::awaitable<Ud2Answer> sks3_req_ud2(modbus::DeviceConnection& connection, std::uint8_t a, bool fcb);

ReadCurrent sks3_read_current;

// The hourly or daily archive walk; each record and line is handed over as it is read when
// `output` has a receiver (else kept in the result). `idle_limit`: how many requests in a row
// may bring no new record (an unparseable or undated telegram, a record above `to`, a read
// error) before the walk stops; by default (also without it) the archive kind's own record limit.
boost::asio::awaitable<DriverPollResult> sks3_walk_archive(modbus::DeviceConnection& connection,
                                                           const records::Device& device, ArchiveRequest request,
                                                           const async::CancellationToken& cancel, RangeOutput output,
                                                           std::optional<std::uint32_t> idle_limit);
WalkArchive sks3_walk_archive;
// The walk keeping everything it reads in its result.
boost::asio::awaitable<DriverPollResult> sks3_read_archive(modbus::DeviceConnection& connection,
                                                           const records::Device& device, ArchiveRequest request,
                                                           const async::CancellationToken& cancel,
                                                           std::optional<std::uint32_t> idle_limit);
ReadArchive sks3_read_archive;

// "05.03.2024 14:30".
std::string sks3_format_date(const NaiveDateTime& time);
// "  3 ошибки подряд, остановка".
std::string sks3_error_streak_text();

}  // namespace sks3

class Sks3Driver final : public FunctionDriver {
public:
    Sks3Driver();
};

}  // namespace zav::driver
