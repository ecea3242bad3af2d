#pragma once
// Pieces shared by the regular and the interactive poll (not for use outside the engine).

#include "db/records.hpp"
#include "live/messages.hpp"
#include "log/log.hpp"
#include "records/exchange_entry.hpp"
#include "tcp_poller/gaps.hpp"
#include "tcp_poller/driver/session.hpp"
#include "tcp_poller/modbus/error.hpp"
#include "tcp_poller/poller.hpp"

#include "async/channel.hpp"
#include "async/companion.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace zav::tcp_poller::detail {

spdlog::logger& log();

// A send without any listener is ignored. (Sending needs a handle of its own.)
inline void send_live(const live::EventSender& events, live::WsServerMessage message) {
    live::EventSender sender = events;
    sender.send(std::make_shared<const live::WsServerMessage>(std::move(message)));
}

// The reading status of a failed meter operation: Io connection_error, Crc crc_error,
// Timeout timeout, the others device_error with the display text. A failure that is not
// the meter's (a fault of our own) is a device_error with its text.
records::ReadingStatus status_of(const std::exception_ptr& failure);
// The display text of a failure.
std::string text_of(const std::exception_ptr& failure);

boost::asio::awaitable<config::PollConfig> copy_poll_config(const PollerHandles& handles);

// Appends the connection's collected exchanges to `records` and starts a new collection.
void collect_exchanges(modbus::DeviceConnection& connection, std::vector<modbus::ExchangeRecord>& records);

// The gaps of [from, to] for `kind`, from the archive status of every calendar month the
// period touches (a month whose lookup fails counts as empty).
boost::asio::awaitable<std::vector<ArchiveGap>> find_gaps(const db::Database& db, const Uuid& device_id,
                                                          records::PollDataType kind, const NaiveDateTime& from,
                                                          const NaiveDateTime& to, std::uint32_t per_day);

// Saves one reading; a stored one (Inserted or Updated) is then marked in the archive
// status (mark_archive_status) and sent live. A failed save is logged with `save_error` and
// gives nullopt; a mark given up is logged with `mark_error` and changes nothing else.
boost::asio::awaitable<std::optional<db::SaveOutcome>> save_and_announce(const db::Database& db,
                                                                         const live::EventSender& events,
                                                                         const records::Reading& reading,
                                                                         bool overwrite, std::string_view save_error,
                                                                         std::string_view mark_error);

// A failed archive-status mark is tried again: the reading is stored, and a lost mark would
// leave its month's completeness wrong until a rebuild. The database's own refusals are not
// tried again (they would be refused again), except a duplicate key, which is a lost race of
// two savers creating the same month's document. `tries` in all; the first pause doubles
// after each failed try (0.5, 1, 2 s: about 3.5 s of pauses, besides the tries themselves).
struct ArchiveMarkRetry {
    int tries = 4;
    std::chrono::milliseconds first_pause{500};
};

// Marks a stored reading in the archive status with the retries of `retry`: each failed
// try but the last is logged at WARN; the last, or a refusal, at ERROR with `mark_error`
// (filled with the error's text) and what stays unmarked (device, year, month, data type,
// day and hour). False when the mark was given up.
boost::asio::awaitable<bool> mark_archive_status(const db::Database& db, const records::Reading& reading,
                                                 std::string_view mark_error, ArchiveMarkRetry retry = {});

struct SaverResult {
    std::uint32_t saved = 0;
    std::vector<std::string> lines;
};

// The saver of a model's archive range in the regular poll: stores every record the
// reader hands over (with the kind of the range) while the reader goes on, marks it,
// sends it live, records progress when the poll has a journal context, and sends the
// device's reading status; keeps the texts in their order. Ends when the channel is
// closed and drained. `base` counts this kind's readings stored by earlier ranges.
boost::asio::awaitable<SaverResult> save_readings_task(async::Receiver<driver::HandOverItem> items, db::Database db,
                                                       live::EventSender events, Uuid device_id,
                                                       std::string device_name, std::string label,
                                                       records::PollDataType kind, bool overwrite,
                                                       std::optional<JournalContext> journal, std::uint32_t base,
                                                       std::uint32_t expected);

}  // namespace zav::tcp_poller::detail
