/*
 * Builds the scheduler's shared parts without starting a task, names its run states, and keeps the
 * peak count of device ids held by runs.
 */
#include "scheduler/scheduler.hpp"

namespace zav::scheduler {

std::string_view state_text(SchedulerState state) noexcept {
    switch (state) {
        case SchedulerState::running: return "running";
        case SchedulerState::paused: return "paused";
        case SchedulerState::stopped: return "stopped";
    }
    // Reached only by a value outside the enum.
    return "stopped";
}

void RunDeviceLists::add(std::size_t ids) noexcept {
    const std::size_t now = held += ids;
    std::size_t most = most_held.load();
    // A failed exchange reloads `most`, so the peak never drops: with `now` 4, a peak of 2 becomes
    // 4, but one raised meanwhile to 5 ends the loop.
    while (now > most && !most_held.compare_exchange_weak(most, now)) {
    }
}

// The parameter `db` is moved from first, so later members use `this->db`, which must stay
// declared before them.
Scheduler::Scheduler(live::PollSender poll_tx, live::EventSender events, db::Database db, std::shared_ptr<Clock> clock,
                     db::JournalWriterSettings journal_writes)
    : poll_tx(std::move(poll_tx)),
      state(std::make_shared<async::RwLock<SchedulerRun>>()),
      events(std::move(events)),
      db(std::move(db)),
      runs_db(this->db.in_background()),
      journal(std::make_shared<live::Journal>()),
      journal_writer(std::make_shared<db::JournalWriter>(this->db, journal_writes)),
      wake_notify(std::make_shared<async::Notify>()),
      clock(std::move(clock)),
      runs(std::make_shared<RuleRuns>()) {
    // Room for the whole journal up front is not something a deque offers; the list never
    // holds more than live::journal_capacity entries.
}

}  // namespace zav::scheduler
