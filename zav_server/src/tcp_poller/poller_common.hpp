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

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zav::tcp_poller::detail {

spdlog::logger& log();

// A send without any listener is ignored. (Sending needs a handle of its own.)
// broadcast_reading_status with its failure logged at `level`, not thrown: the status is told
// by the way, and the poll or saver that tells it goes on without it.
boost::asio::awaitable<void> tell_reading_status(const db::Database& db, const live::EventSender& events,
                                                 const Uuid& device_id, spdlog::level::level_enum level);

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

// The session's current read, refused with ShortResponse ("Некорректный ответ: недостаточно
// данных", stored as a device_error) when a reading it brings holds no value and says ok: a
// meter whose answer held nothing to store is never recorded as read.
boost::asio::awaitable<driver::DriverPollResult> read_current_values(driver::DriverSession& session);

boost::asio::awaitable<config::PollConfig> copy_poll_config(const PollerHandles& handles);

// The gaps of [from, to] for `kind`, from the archive status of every calendar month the
// period touches (a month whose lookup fails counts as empty).
boost::asio::awaitable<std::vector<ArchiveGap>> find_gaps(const db::Database& db, const Uuid& device_id,
                                                          records::PollDataType kind, const NaiveDateTime& from,
                                                          const NaiveDateTime& to, std::uint32_t per_day);

// Records per day that gap detection expects of an archive kind: the configured number for
// hourly, 1 for daily, monthly and emergency daily; none for the kinds read whole.
std::optional<std::uint32_t> per_day_of(records::PollDataType kind, std::uint32_t expected_per_day);

}  // namespace zav::tcp_poller::detail
