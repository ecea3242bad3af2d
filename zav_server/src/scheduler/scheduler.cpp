#include "scheduler/scheduler.hpp"

namespace zav::scheduler {

std::string_view state_text(SchedulerState state) noexcept {
    switch (state) {
        case SchedulerState::running: return "running";
        case SchedulerState::paused: return "paused";
        case SchedulerState::stopped: return "stopped";
    }
    return "stopped";
}

bool append_journal_entry(std::deque<SchedulerJournalRecord>& journal, const SchedulerJournalRecord& record) {
    if (!journal.empty() && journal.back().message == record.message) return false;
    while (journal.size() >= journal_capacity) journal.pop_front();
    journal.push_back(record);
    return true;
}

boost::asio::awaitable<bool> append_to_journal(Journal& journal, const SchedulerJournalRecord& record) {
    auto list = co_await journal.write();
    co_return append_journal_entry(*list, record);
}

Scheduler::Scheduler(server::PollSender poll_tx, server::EventSender events, db::Database db,
                     std::shared_ptr<Clock> clock)
    : poll_tx(std::move(poll_tx)),
      state(std::make_shared<async::RwLock<SchedulerRun>>()),
      events(std::move(events)),
      db(std::move(db)),
      journal(std::make_shared<Journal>()),
      wake_notify(std::make_shared<async::Notify>()),
      running_polls(std::make_shared<async::RwLock<std::uint64_t>>(0)),
      clock(std::move(clock)) {
    // Room for the whole journal up front is not something a deque offers; the list never
    // holds more than journal_capacity entries.
}

}  // namespace zav::scheduler
