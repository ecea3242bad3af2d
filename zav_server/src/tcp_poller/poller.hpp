#pragma once
// The polling engine: the loop that takes poll commands off the poll-command channel and
// runs each in a task of its own, the regular poll and the interactive poll of one
// device, and the live reading-status update after a poll.

#include "async/rw_lock.hpp"
#include "config/config.hpp"
#include "db/database.hpp"
#include "db/journal_writer.hpp"
#include "live/channels.hpp"
#include "live/recent_journal.hpp"
#include "records/device.hpp"
#include "records/reading.hpp"
#include "tcp_poller/active_polls.hpp"
#include "tcp_poller/driver/driver.hpp"
#include "tcp_poller/meter_share.hpp"
#include "tcp_poller/poll_command.hpp"
#include "tcp_poller/session_log.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace zav::tcp_poller {

// How the engine finds a device's driver; driver::get_driver in the server, a scripted
// driver in tests and benchmarks.
using DriverLookup = std::function<const driver::Driver&(const records::DeviceType&)>;
DriverLookup default_driver_lookup();

// The shared handles every poll task gets a copy of.
struct PollerHandles {
    db::Database db;
    live::EventSender events;
    std::shared_ptr<async::RwLock<config::PollConfig>> poll_config;
    std::shared_ptr<ActivePolls> active_polls;
    std::shared_ptr<live::Journal> recent_journal;      // may be empty: nothing is listed then
    std::shared_ptr<db::JournalWriter> journal_writer;  // stores the journal's lines; never empty
    DriverLookup driver_lookup = default_driver_lookup();
    // The meters' connections open at once: each poll holds a place from its start to its end
    // (the process's share, server::ProcessBounds); none: polls open theirs unbounded (tests).
    std::shared_ptr<MeterShare> meter_share = nullptr;
    // Each poll's protocol log: what it keeps as it runs and stores, and the retry of its insert.
    ProtocolLogSettings protocol_log{};
};

// Starts the engine at server start-up: spawns the poller loop. Returns at once.
void start_poller(const boost::asio::any_io_executor& executor, live::PollReceiver poll_rx, PollerHandles handles);

// Logs "Поллер запущен", spawns one detached task per command, and logs "Поллер
// остановлен" once every sender is gone and the queue is empty.
boost::asio::awaitable<void> run_poller(live::PollReceiver poll_rx, PollerHandles handles);

// One command to its end, within a place of the meters' share taken first (an operator's
// interactive poll before the rules' polls). A regular poll's outcome goes into the journal; an
// interactive poll's session leaves active_polls however the poll ended. Never throws.
boost::asio::awaitable<void> handle_poll_command(live::PollCommandPtr command, PollerHandles handles);

// What a regular poll read, and whether its rule's change or deletion ended it.
struct PollCounts {
    std::uint64_t current_count = 0;
    std::uint64_t archive_count = 0;
    bool stopped = false;  // ended by its command's poll_stop, what it read stored
    bool operator==(const PollCounts&) const = default;
};

// The regular poll of one device. Throws zav::Error (or the database's error) whose text
// is the poll's error: a missing device, a failed connection.
boost::asio::awaitable<PollCounts> poll_device(const PollDevice& command, const PollerHandles& handles);
// One lookup of a command's device: the device, none, or the database's failure.
struct LookedUpDevice {
    std::optional<records::Device> device;
    std::exception_ptr failure;
};
boost::asio::awaitable<LookedUpDevice> look_up_device(const db::Database& db, const Uuid& device_id);
// The regular poll of a device already looked up: the lookup's failure, or a device that
// is not there, ends it as poll_device says.
boost::asio::awaitable<PollCounts> poll_looked_up_device(const PollDevice& command, LookedUpDevice looked_up,
                                                         const PollerHandles& handles);

// The operator's step-by-step poll; every outcome goes out as live events of its session.
boost::asio::awaitable<void> poll_device_interactive(const PollDeviceInteractive& command,
                                                     const PollerHandles& handles);

// Sends "reading_status_updated" with the device's reading status of the current UTC month
// as seen at `now` (nothing when the device has no archive status that month). Throws the
// database error.
boost::asio::awaitable<void> broadcast_reading_status(const db::Database& db, const live::EventSender& events,
                                                      const Uuid& device_id, DateTime now = DateTime::now());

// The Russian label of each data type ("Текущие", "Часовой архив", ...), its variant name
// in log texts ("Hourly", ...) and its operator-list and genitive labels of the
// interactive poll ("часовые", "часовых").
std::string_view data_type_label(records::PollDataType type) noexcept;
std::string_view data_type_variant_name(records::PollDataType type) noexcept;
std::string_view data_type_list_label(records::PollDataType type) noexcept;
std::string_view data_type_genitive_label(records::PollDataType type) noexcept;

// "05.03.2025 14:00" of a naive value as it stands, and of the same value on the server's
// local clock (the value taken as UTC).
std::string range_text_utc(const NaiveDateTime& t);
std::string range_text_local(const NaiveDateTime& t);

// Raises the soft open-files limit to the hard limit and logs the limit in force. Returns
// the limit in force.
std::uint64_t raise_open_files_limit();

}  // namespace zav::tcp_poller
