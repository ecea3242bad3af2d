#pragma once
// The one saver of the polling engine. Every poll kind and every model hands what it reads
// through driver::ArchiveHandOver to a saver running beside the poll, which stores each
// reading under the write retry, marks it in the archive status, sends it live and counts
// it; archive texts go to the poll's log. The hand-over channel is bounded in items and in
// bytes (driver::make_hand_over_channel) and a walk hands each record over as it reads it: a
// database that pauses holds the reader at the hand-over, and a poll at most that queue, the
// record its reader waits to hand over and the one being stored. (Engine-internal.)

#include "async/channel.hpp"
#include "async/companion.hpp"
#include "db/records.hpp"
#include "db/write_retry.hpp"
#include "live/channels.hpp"
#include "records/reading.hpp"
#include "tcp_poller/driver/session.hpp"
#include "tcp_poller/journal.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zav::tcp_poller::detail {

// The engine's database writes (the insert of a reading and the archive-status mark of a
// stored one) go under the one retry policy of db/write_retry.hpp: a poll has already read
// what it writes, and the meter cannot be asked again for free. Meanwhile the poll's reader
// waits on the saver's hand-over, bounded in items and bytes, so a paused database holds the
// reader and that queue, not what the walk would read on.
using db::DbWriteRetry;
using db::RetriedWrite;

// db::retry_db_write with the engine's log.
boost::asio::awaitable<RetriedWrite> retry_db_write(DbWriteRetry retry, std::string_view what,
                                                    std::function<boost::asio::awaitable<void>()> write,
                                                    bool (*also_retry)(const std::exception&) = nullptr);

// Marks a stored reading in the archive status under DbWriteRetry (a duplicate key is also
// tried again here: two savers creating the same month's document, the loser then updates
// it). The last failed try, or a refusal, is logged at ERROR with `mark_error` (filled with
// the error's text) and what stays unmarked (device, year, month, data type, day and hour).
// False when the mark was given up.
boost::asio::awaitable<bool> mark_archive_status(const db::Database& db, const records::Reading& reading,
                                                 std::string_view mark_error, DbWriteRetry retry = {});

// What a saver does with what it is handed. The poll kinds differ only here: in their
// ERROR texts, in a DEBUG line per duplicate, in what follows each stored reading, and in
// where texts go.
struct SaveRules {
    records::PollDataType kind = records::PollDataType::Current;  // every reading is stored with it
    bool overwrite = false;
    std::string_view save_error = "Ошибка сохранения показания: {}";
    std::string_view mark_error = "Ошибка обновления archive_status: {}";
    bool log_duplicates = false;  // DEBUG "Дубликат показания пропущен" for each

    // After each stored reading: the poll's progress entry (when a rule asked for the poll)
    // "{device}: {label} {n}/{max(expected, n)}" with n counted on from `base`, and the
    // device's reading status sent live.
    struct Progress {
        std::string label;
        std::uint32_t base = 0;
        std::uint32_t expected = 0;
    };
    std::optional<Progress> progress;

    // Texts handed over go here as they come; without it they are kept in the result.
    std::function<void(std::string)> on_text;
};

// Saves one reading (with the rules' overwrite flag; its data type as it stands) under
// DbWriteRetry; a stored one (Inserted or Updated) is then marked in
// the archive status (mark_archive_status) and sent live. A duplicate key on the first try
// is the Duplicate outcome, never tried again; on a later try it is the reading that an
// earlier, unanswered try stored, so it counts as Inserted (marked, sent live, counted).
// A save given up is logged at ERROR with the rules' `save_error` (filled with the error's text), the
// device, the reading's time and data type and the tries, and gives nullopt; a mark given up
// is logged with their `mark_error` and changes nothing else.
boost::asio::awaitable<std::optional<db::SaveOutcome>> save_and_announce(const PollContext& poll,
                                                                         const records::Reading& reading,
                                                                         const SaveRules& rules,
                                                                         DbWriteRetry retry = {});

struct SaverResult {
    std::uint32_t saved = 0;
    std::uint64_t duplicates = 0;
    std::vector<std::string> lines;  // the texts, when the rules have no on_text
};

// A saver started beside its poll. The poll hands over through hand_over(), then awaits
// finish(): the channel closes, the saver stores everything handed over and ends, and its
// result comes back (none when it ended abnormally).
class Saver {
public:
    Saver(const boost::asio::any_io_executor& executor, PollContext poll, SaveRules rules);

    driver::ArchiveHandOver& hand_over() { return *hand_over_; }
    boost::asio::awaitable<std::optional<SaverResult>> finish();

private:
    std::optional<driver::ArchiveHandOver> hand_over_;
    std::optional<async::Companion<SaverResult>> task_;
};

// A saver handed `readings`, in order, and finished.
boost::asio::awaitable<std::optional<SaverResult>> save_readings(PollContext poll, SaveRules rules,
                                                                 std::vector<records::Reading> readings);

}  // namespace zav::tcp_poller::detail
