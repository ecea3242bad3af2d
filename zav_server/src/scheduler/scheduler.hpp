#pragma once
// The scheduler object: one per server, shared between the application state, the
// scheduler loop and the control operations. Start-up creates it stopped; nothing runs
// until a start command spawns the loop.

#include "async/notify.hpp"
#include "async/rw_lock.hpp"
#include "db/database.hpp"
#include "main/channels.hpp"
#include "records/journal_record.hpp"
#include "scheduler/clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>

namespace zav::scheduler {

enum class SchedulerState : std::uint8_t { running, paused, stopped };

// "running", "paused", "stopped".
std::string_view state_text(SchedulerState state) noexcept;

// The in-memory journal: the most recent entries, oldest first, at most 100.
inline constexpr std::size_t journal_capacity = 100;
using Journal = async::RwLock<std::deque<SchedulerJournalRecord>>;

// Appends `record` as the newest entry of the list unless the newest entry carries the same
// message, byte for byte (rule, device and level are not compared); the oldest entries go
// so that at most journal_capacity remain. Whether the entry was appended: a repeated
// message is neither listed nor stored.
bool append_journal_entry(std::deque<SchedulerJournalRecord>& journal, const SchedulerJournalRecord& record);
// The same under the list's write lock, held only for the comparison and the append.
boost::asio::awaitable<bool> append_to_journal(Journal& journal, const SchedulerJournalRecord& record);

// The run state together with whether a loop task is alive: a loop is spawned only when
// none is, so there is never more than one, and never "running" without one.
struct SchedulerRun {
    SchedulerState state = SchedulerState::stopped;
    bool loop_alive = false;
};

class Scheduler {
public:
    // Takes its own shares of the three handles; starts no task and does not fail.
    Scheduler(server::PollSender poll_tx, server::EventSender events, db::Database db,
              std::shared_ptr<Clock> clock = system_clock());

    server::PollSender poll_tx;
    std::shared_ptr<async::RwLock<SchedulerRun>> state;  // stopped, no loop, at every start
    server::EventSender events;
    db::Database db;
    std::shared_ptr<Journal> journal;                      // shared with the polling engine
    std::shared_ptr<async::Notify> wake_notify;            // keeps at most one wake-up
    std::shared_ptr<async::RwLock<std::uint64_t>> running_polls;  // rule runs queuing commands
    std::shared_ptr<Clock> clock;                          // now, the loop's wait, batch pauses
};

}  // namespace zav::scheduler
