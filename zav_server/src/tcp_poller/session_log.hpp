#pragma once
// A poll's protocol log as it grows and as it is stored: its bounds, its lines kept within
// them, the record completed with a line naming what was left out, and its insert under the
// write retry of the readings. (Engine-internal.)

#include "db/database.hpp"
#include "db/write_retry.hpp"
#include "records/exchange_entry.hpp"
#include "records/protocol_log.hpp"
#include "tcp_poller/modbus/connection.hpp"
#include "tcp_poller/modbus/kept_ends.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zav::tcp_poller {

// What a poll's log lines keep of their start and of their end, and the most bytes of one
// line's text (a longer one is cut where a character ends and ends in "…").
struct LogLineBounds {
    std::size_t first = 100;  // the lines of the connection, the identification, the first ranges
    std::size_t first_bytes = 16 * 1024;
    std::size_t last = 400;  // the lines of how the poll ended
    // 48 KiB: with the start, 64 KiB of lines beside the exchanges' 192 KiB (ExchangeLogBounds).
    std::size_t last_bytes = 48 * 1024;
    std::size_t text_most = 2'048;  // as a line sent live (live::live_text_most)

    modbus::EndsBounds ends() const { return modbus::EndsBounds{first, first_bytes, last, last_bytes}; }
};

// The bounds of a poll's protocol log and the retry of its insert, handed to every poll
// (PollerHandles). With the defaults a poll holds at most 256 KiB of log, as it runs and as
// stored (exchanges as modbus::exchange_cost counts them, lines as line_cost does), whatever
// its length.
struct ProtocolLogSettings {
    modbus::ExchangeLogBounds exchanges;
    LogLineBounds lines;
    // The insert of the log is tried again as a reading's is.
    db::DbWriteRetry retry;
};

// The lines of a poll's log, each at the number of exchanges recorded before it.
class LogLines : public modbus::KeptEnds<records::LogEntry> {
public:
    explicit LogLines(const LogLineBounds& bounds = {}) : KeptEnds(bounds.ends()), text_most_(bounds.text_most) {}
    // One line after `after` exchanges, its text cut to the bounds' text_most.
    void add(std::uint64_t after, const std::string& text);
    // The lines of `texts` in order, each after `after` exchanges whatever its own number;
    // what `texts` left out is counted left out here.
    void add_all(std::uint64_t after, const LogLines& texts);

private:
    std::size_t text_most_;
};

// The bytes a line is counted for: its text and its entry's keys.
std::size_t line_cost(const std::string& text);

// Fills the exchanges, the counters and the lines of `log` from what the poll kept. Where a
// log left something out, a line says so, among the lines where the gap is:
// "Лог сокращён: обмены {n}–{m} не сохранены ({k} из {total}), сохранены первые {a} и последние {b}"
// and "Лог сокращён: строки не сохранены ({k} из {total})".
void complete_protocol_log(records::ProtocolLog& log, const modbus::ExchangeLog& exchanges, const LogLines& lines);

// Inserts `log` under `retry` with an "_id" of its own, the same in every try, so that a try
// the database did not answer is never stored twice. A log given up is logged at ERROR
// "Ошибка сохранения лога протокола: {}" (with the tries). Never throws a database error.
boost::asio::awaitable<void> store_protocol_log(const db::Database& db, const records::ProtocolLog& log,
                                                db::DbWriteRetry retry);

}  // namespace zav::tcp_poller
