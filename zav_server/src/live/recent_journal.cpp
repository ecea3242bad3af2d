/*
 * Appends to the journal list and trims it from the front, first by entry count, then by bytes.
 */
#include "live/recent_journal.hpp"

namespace zav::live {

bool append_journal_entry(std::deque<scheduler::SchedulerJournalRecord>& journal,
                          const scheduler::SchedulerJournalRecord& record) {
    if (!journal.empty() && journal.back().message == record.message) return false;
    while (journal.size() >= journal_capacity) journal.pop_front();
    journal.push_back(record);
    std::size_t bytes = 0;
    for (const auto& entry : journal) bytes += scheduler::journal_record_bytes(entry);
    // Stopping at one entry keeps a newest record that alone exceeds the limit; the older ones are
    // all dropped before it.
    while (bytes > journal_bytes_most && journal.size() > 1) {
        bytes -= scheduler::journal_record_bytes(journal.front());
        journal.pop_front();
    }
    return true;
}

boost::asio::awaitable<bool> append_to_journal(Journal& journal, const scheduler::SchedulerJournalRecord& record) {
    auto list = co_await journal.write();
    co_return append_journal_entry(*list, record);
}

}  // namespace zav::live
