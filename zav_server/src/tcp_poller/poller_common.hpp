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
#include <functional>
#include <memory>
#include <optional>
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

// The one retry policy of the engine's database writes: the insert of a reading and the
// archive-status mark of a stored one. A poll has already read what it writes, and the meter
// cannot be asked again for free: a write lost to a database that is briefly away (stopped,
// restarted, frozen by a stall or a failover) is a reading lost, or a mark lost until a
// rebuild. So a write is tried again while the way to the database fails, and given up only
// when the database has been away for longer than a short outage. The pauses alone (0.5, 1,
// 2, 4, 8, 16 s: 31.5 s) outlast a database away for 30 s even when every try fails at once;
// each try also takes up to its own deadline (db::limits), so a stopped database is waited
// for about a minute (7 tries of 5 s of server selection) and a frozen one about 100 s (7
// deadlines of 10 s) before the write is given up. Meanwhile the poll's reader waits on the
// saver's bounded hand-over, so a paused database holds the reader, not memory.
struct DbWriteRetry {
    int tries = 7;
    std::chrono::milliseconds first_pause{500};  // doubled after each failed try

    // The pauses between the tries, added up.
    std::chrono::milliseconds total_pause() const {
        std::chrono::milliseconds sum{0};
        auto pause = first_pause;
        for (int i = 1; i < tries; ++i, pause *= 2) sum += pause;
        return sum;
    }
};

// A failure worth another try: the way to the database failed (no server, a lost or silent
// connection, the deadline), which may heal. The database's own refusals would come again.
bool worth_retrying(const std::exception& e);

// How a write under DbWriteRetry ended: `failure` holds the last error's text when it was
// given up; `tries` counts the tries made.
struct RetriedWrite {
    std::optional<std::string> failure;
    int tries = 0;
};

// Runs `write` until it succeeds, or fails with an error that is not worth another try
// (`also_retry` may add to worth_retrying), or `retry.tries` are spent. (Parameters by
// value: the coroutine keeps them.) Each failed try but
// the last is logged at WARN: "{what}: попытка {} из {} не удалась, повтор через {} мс: {}".
boost::asio::awaitable<RetriedWrite> retry_db_write(DbWriteRetry retry, std::string_view what,
                                                    std::function<boost::asio::awaitable<void>()> write,
                                                    bool (*also_retry)(const std::exception&) = nullptr);

// Saves one reading under DbWriteRetry; a stored one (Inserted or Updated) is then marked in
// the archive status (mark_archive_status) and sent live. A duplicate key on the first try
// is the Duplicate outcome, never tried again; on a later try it is the reading that an
// earlier, unanswered try stored, so it counts as Inserted (marked, sent live, counted).
// A save given up is logged at ERROR with `save_error` (filled with the error's text), the
// device, the reading's time and data type and the tries, and gives nullopt; a mark given up
// is logged with `mark_error` and changes nothing else.
boost::asio::awaitable<std::optional<db::SaveOutcome>> save_and_announce(
    const db::Database& db, const live::EventSender& events, const records::Reading& reading, bool overwrite,
    std::string_view save_error, std::string_view mark_error, DbWriteRetry retry = {});

// Marks a stored reading in the archive status under DbWriteRetry (a duplicate key is also
// tried again here: two savers creating the same month's document, the loser then updates
// it). The last failed try, or a refusal, is logged at ERROR with `mark_error` (filled with
// the error's text) and what stays unmarked (device, year, month, data type, day and hour).
// False when the mark was given up.
boost::asio::awaitable<bool> mark_archive_status(const db::Database& db, const records::Reading& reading,
                                                 std::string_view mark_error, DbWriteRetry retry = {});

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
