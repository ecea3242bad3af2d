#pragma once
// The scheduler object: one per server, shared between the application state, the
// scheduler loop and the control operations. Start-up creates it stopped; nothing runs
// until a start command spawns the loop.

#include "async/notify.hpp"
#include "async/rw_lock.hpp"
#include "db/database.hpp"
#include "main/channels.hpp"
#include "scheduler/journal_record.hpp"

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

class Scheduler {
public:
    // Takes its own shares of the three handles; starts no task and does not fail.
    Scheduler(server::PollSender poll_tx, server::EventSender events, db::Database db);

    server::PollSender poll_tx;
    std::shared_ptr<async::RwLock<SchedulerState>> state;  // stopped at every start
    server::EventSender events;
    db::Database db;
    std::shared_ptr<Journal> journal;                      // shared with the polling engine
    std::shared_ptr<async::Notify> wake_notify;            // keeps at most one wake-up
    std::shared_ptr<async::RwLock<std::uint64_t>> running_polls;  // rule runs queuing commands
};

}  // namespace zav::scheduler
