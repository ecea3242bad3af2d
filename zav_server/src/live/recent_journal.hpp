#pragma once
// The in-memory scheduler journal: the most recent entries, which the scheduler and the
// polling engine append to and the API lists.

#include "async/rw_lock.hpp"
#include "records/journal_record.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>

namespace zav::live {

// The most recent entries, oldest first, at most 100 and at most 256 KiB (journal_record_bytes
// summed; each entry's texts are bounded, so 100 entries of short lines always fit).
inline constexpr std::size_t journal_capacity = 100;
inline constexpr std::size_t journal_bytes_most = 256 * 1024;
using Journal = async::RwLock<std::deque<scheduler::SchedulerJournalRecord>>;

// Appends `record` as the newest entry of the list unless the newest entry carries the same
// message, byte for byte (rule, device and level are not compared); the oldest entries go
// so that at most journal_capacity remain within journal_bytes_most (the newest stays). Whether the entry was appended: a repeated
// message is neither listed nor stored.
bool append_journal_entry(std::deque<scheduler::SchedulerJournalRecord>& journal,
                          const scheduler::SchedulerJournalRecord& record);
// The same under the list's write lock, held only for the comparison and the append.
boost::asio::awaitable<bool> append_to_journal(Journal& journal, const scheduler::SchedulerJournalRecord& record);

}  // namespace zav::live
