#pragma once
// What every Vzlet TSRV driver shares: the value encodings of the meters (all
// multi-byte values most significant byte first), the identity request (Report
// Slave ID, function 0x11), the archive-record request (function 0x41) with its
// three key forms, the record time, and the record walk.

#include "tcp_poller/driver/driver.hpp"
#include "tcp_poller/driver/session.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/modbus/data_decoder.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zav::driver::vzlet {

using Bytes = std::vector<std::uint8_t>;

// What the TSRV-026/042, TSRV-03x and TSRV-043 drivers can read: current values, the
// hourly, daily and monthly archives, device information and error status.
std::vector<DriverCapability> capabilities();

// ---- Value encodings. The callers check that the bytes are there. ----

// Words, double words and IEEE-754 single precision, high byte first.
using modbus::be_f32;
using modbus::be_u16;
using modbus::be_u32;
// The accumulated value: a signed 32-bit integer part, then a float holding the
// fraction; their sum in double precision.
double int_plus_float(std::span<const std::uint8_t> data, std::size_t at);
// The register word `index` of a read (bytes 2i, 2i+1), or 0 when the answer ends before it.
std::uint16_t word_or_zero(std::span<const std::uint8_t> data, std::size_t index) noexcept;
// A unit code: the word 1 gives 1, 2 gives 2, anything else 0.
std::uint8_t unit_code(std::uint16_t word) noexcept;
// A switch: on when the word is 1.
inline bool switch_on(std::uint16_t word) noexcept { return word == 1; }

// ---- Driver operations. ----

// Fails with Io (invalid input) "Тип данных <Variant> не является архивным для <model>".
[[noreturn]] void refuse_data_type(records::PollDataType type, std::string_view model);
// Records to ask of an archive: its capacity, or `max_records` when that is fewer.
std::uint32_t record_count(std::uint32_t capacity, std::optional<std::uint16_t> max_records) noexcept;
// The current-values reading of the device, stamped with the driver clock now.
records::Reading current_reading(const records::Device& device, std::vector<records::RegisterValue> values);

// ---- Values. ----

// A bit field's texts: those of the set bits of `table` (bit, text) in the table's
// (rising) order, joined with ", "; none when no listed bit is set.
using FlagTable = std::span<const std::pair<int, std::string_view>>;
std::optional<std::string> flag_texts(std::uint32_t bits, FlagTable table);

// ---- Time. Device times carry no zone and are taken as UTC as they stand. ----

// Seconds since 1970-01-01 00:00:00 of a calendar date-time (fraction dropped); may be
// negative or beyond 32 bits.
std::int64_t naive_unix_seconds(const NaiveDateTime& at) noexcept;
// The calendar date-time of Unix seconds.
NaiveDateTime naive_from_unix(std::int64_t seconds) noexcept;
// A record time of 0 or 0xFFFFFFFF marks a place without a record.
inline bool is_empty_record_time(std::uint32_t seconds) noexcept { return seconds == 0 || seconds == 0xFFFFFFFFu; }
// Whether a record timed `seconds` lies after `to` (the fraction of `to` ignored: a
// record timed exactly `to` does not).
bool record_after(std::uint32_t seconds, const NaiveDateTime& to) noexcept;

// ---- The archive request. ----

// By time, Unix key: big-endian Unix seconds, clamped to 0 .. 0xFFFFFFFF.
struct UnixKey {
    std::uint32_t seconds;
};
// By time, calendar key: second, minute, hour, day, month, year byte.
struct CalendarKey {
    std::array<std::uint8_t, 6> bytes;
};
// By index.
struct IndexKey {
    std::uint16_t index;
};
using ArchiveKey = std::variant<UnixKey, CalendarKey, IndexKey>;

UnixKey unix_key(const NaiveDateTime& at) noexcept;
// The year byte is year - 2000; years before 2001 send `year_byte_before_2001` (the
// model decides), years after 2255 send 255. The fraction of a second is not sent.
CalendarKey calendar_key(const NaiveDateTime& at, std::uint8_t year_byte_before_2001) noexcept;

// The data bytes after function code 0x41: archive number, 00 01, mode, key.
Bytes archive_request_data(std::uint16_t archive, const ArchiveKey& key);

// The identity text of a Report Slave ID answer: lossy UTF-8, trailing NULs removed,
// then White_Space trimmed at both ends. May be empty.
std::string identity_text(std::span<const std::uint8_t> data);

// Function 0x11 with no data and no minimum length. Throws the transport's ModbusError.
boost::asio::awaitable<std::string> read_identity(modbus::DeviceConnection& connection);

// One record through function 0x41; an answer shorter than `min_len` is the
// transport's Length error.
boost::asio::awaitable<Bytes> read_archive_record(modbus::DeviceConnection& connection, std::uint16_t archive,
                                                  const ArchiveKey& key, std::size_t min_len);

// The record time (bytes 0..3) of a record of at least 4 bytes.
inline std::uint32_t record_time(std::span<const std::uint8_t> record) { return be_u32(record, 0); }

// ---- The record walk. ----

// One walk over an archive: the first request by `first_key` when it is given, else by
// index from `start_index`; every later request asks the next index (after a first
// request by time: 1, 2, ...). It ends quietly after `count` requests, on cancellation
// seen before a request, at an empty record, at a record after `to`, or where the next
// index would pass 65535; a failed exchange ends it with that error. A model whose
// records carry their own index continues from that index instead (`next_index`). A record
// whose time does not lie past the previous record's (the meter does not advance: it repeats a
// record, or goes back) ends it with the warning of WalkProgress (driver/support.hpp) through
// `on_stall`; the records before stay handed over. A journal's records may share a time
// (`shared_times`): there the same record again, or a time that goes back, ends it.
struct Walk {
    std::uint16_t archive = 0;
    std::optional<ArchiveKey> first_key;
    std::uint16_t start_index = 0;
    std::uint32_t count = 0;
    std::size_t min_len = 0;
    std::optional<NaiveDateTime> to;
    bool shared_times = false;
};

struct WalkHooks {
    // Before each request: its key and its number n (1 for the first). May be empty.
    std::function<void(const ArchiveKey& key, std::uint32_t n)> on_request;
    // Every answer as it comes, before the walk looks at its time. May be empty.
    std::function<void(std::span<const std::uint8_t> record, std::uint32_t n)> on_answer;
    // A record that is neither empty nor after `to`; false ends the walk quietly (whoever
    // takes the records is gone). May throw (a record that does not decode ends the walk
    // with that error).
    std::function<boost::asio::awaitable<bool>(std::span<const std::uint8_t> record, std::uint32_t n)> on_record;
    // The empty record that ends the walk. May be empty.
    std::function<boost::asio::awaitable<void>(std::uint32_t n)> on_empty;
    // The warning line of a record that does not advance the walk, which ends it. May be empty.
    std::function<boost::asio::awaitable<void>(std::string line)> on_stall;
    // The index of the request after a used record, taken from that record; it wraps
    // from 65535 to 0. When empty the walk asks the previous index + 1.
    std::function<std::uint16_t(std::span<const std::uint8_t> record)> next_index;
};

// A walk of `count` requests: by time with `time_key` first when it is given and no
// start index is, else by index from the start index (or 0).
Walk make_walk(std::uint16_t archive, std::optional<ArchiveKey> time_key, std::optional<std::uint16_t> start_index,
               std::uint32_t count, std::size_t min_len, std::optional<NaiveDateTime> to);
// The empty-record hook that hands "#n: пустая запись" over through `output` (hand_line).
std::function<boost::asio::awaitable<void>(std::uint32_t n)> empty_record_line(RangeOutput output,
                                                                               DriverPollResult& result);
// The stall hook that hands the warning line over through `output` (hand_line).
std::function<boost::asio::awaitable<void>(std::string line)> stall_line(RangeOutput output, DriverPollResult& result);

boost::asio::awaitable<void> archive_walk(modbus::DeviceConnection& connection, const Walk& walk,
                                          const async::CancellationToken& cancel, const WalkHooks& hooks);

// The same walk taken one request at a time, for a reader that walks several archives side by
// side: each step asks one record and passes it to the hooks as archive_walk does.
class WalkCursor {
public:
    WalkCursor(Walk walk, WalkHooks hooks)
        : walk_(std::move(walk)), hooks_(std::move(hooks)), index_(walk_.start_index), progress_(walk_.shared_times) {}

    // The next request; false when the walk has ended (at this step or before). A failed
    // exchange throws its error and ends the walk.
    boost::asio::awaitable<bool> step(modbus::DeviceConnection& connection, const async::CancellationToken& cancel);
    bool ended() const noexcept { return ended_; }

private:
    boost::asio::awaitable<bool> take(std::span<const std::uint8_t> record);

    Walk walk_;
    WalkHooks hooks_;
    std::uint32_t index_;                       // of the last request by index
    std::uint32_t n_ = 0;                       // the requests asked
    std::optional<std::uint16_t> from_record_;  // the next index a record named
    WalkProgress progress_;
    bool ended_ = false;
};

}  // namespace zav::driver::vzlet
