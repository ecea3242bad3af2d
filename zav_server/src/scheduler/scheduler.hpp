#pragma once
// The scheduler object: one per server, shared between the application state, the
// scheduler loop and the control operations. Start-up creates it stopped; nothing runs
// until a start command spawns the loop.

#include "async/notify.hpp"
#include "async/owner_slots.hpp"
#include "async/rw_lock.hpp"
#include "db/database.hpp"
#include "db/journal_writer.hpp"
#include "live/channels.hpp"
#include "live/messages.hpp"
#include "live/recent_journal.hpp"
#include "scheduler/clock.hpp"
#include "scheduler/rule_runs.hpp"
#include "tcp_poller/meter_share.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace zav::scheduler {

using live::SchedulerState;

// "running", "paused", "stopped".
std::string_view state_text(SchedulerState state) noexcept;

// The run state together with whether a loop task is alive: a loop is spawned only when
// none is, so there is never more than one, and never "running" without one.
struct SchedulerRun {
    SchedulerState state = SchedulerState::stopped;
    bool loop_alive = false;
};

// How many devices a rule's run reads at once and holds between its reads
// (scheduler/run_devices.hpp): a page of 1,024 ids, 16 KiB.
inline constexpr std::size_t run_devices_page = 1024;
// The runs' page reads under way at once, taken in turn by rule: each may have the database
// look through the whole devices collection (a type filter read in the order stored), and an
// operator's read of that collection never queues behind more than these.
inline constexpr std::size_t run_page_readers = 2;

// What the runs under way hold of their device lists, in sum: one page each at most.
struct RunDeviceLists {
    std::size_t page = run_devices_page;    // the page of every run (tests set a smaller one)
    std::atomic<std::size_t> held{0};       // the ids the runs hold now
    std::atomic<std::size_t> most_held{0};  // the most they held at once
    // The places of the page reads under way, by rule.
    std::shared_ptr<async::OwnerSlots> readers = std::make_shared<async::OwnerSlots>(run_page_readers);
    void add(std::size_t ids) noexcept;
    void remove(std::size_t ids) noexcept { held -= ids; }
};

class Scheduler {
public:
    // Takes its own shares of the three handles; starts no task and does not fail. The
    // journal's writer is made with `journal_writes`.
    Scheduler(live::PollSender poll_tx, live::EventSender events, db::Database db,
              std::shared_ptr<Clock> clock = system_clock(), db::JournalWriterSettings journal_writes = {});

    live::PollSender poll_tx;
    std::shared_ptr<async::RwLock<SchedulerRun>> state;  // stopped, no loop, at every start
    live::EventSender events;
    db::Database db;
    // The same database for the rules' runs, in its background line (behind the operators').
    db::Database runs_db;
    std::shared_ptr<live::Journal> journal;             // shared with the polling engine
    std::shared_ptr<db::JournalWriter> journal_writer;  // stores the journal; shared with the engine
    std::shared_ptr<async::Notify> wake_notify;         // keeps at most one wake-up
    std::shared_ptr<Clock> clock;                       // now, the loop's wait, batch pauses
    std::shared_ptr<RuleRuns> runs;                     // the rule runs under way, each in its task
    // The meters' share of the polling engine: a rule's run takes a place for each command
    // before it sends it (the process's share, server::ProcessBounds, which start-up sets before
    // the scheduler starts); none: its commands take none (tests).
    std::shared_ptr<tcp_poller::MeterShare> meter_share;
    std::shared_ptr<RunDeviceLists> device_lists = std::make_shared<RunDeviceLists>();
};

}  // namespace zav::scheduler
