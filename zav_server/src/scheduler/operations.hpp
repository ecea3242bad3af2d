#pragma once
// What the scheduler does: the journal, the loop, the control operations and the status,
// the run of one rule and its retry. The HTTP API and the live WebSocket call these.

#include "live/messages.hpp"
#include "records/journal_record.hpp"
#include "records/poll_schedule.hpp"
#include "records/scheduler_config.hpp"
#include "scheduler/due.hpp"
#include "scheduler/scheduler.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zav::scheduler {

using boost::asio::awaitable;
using SchedulerPtr = std::shared_ptr<Scheduler>;

// The loop's wait between passes.
inline constexpr std::chrono::seconds tick_interval{30};
// How many journal entries the status report lists, newest first.
inline constexpr std::size_t status_journal_entries = 50;

// Logs "Scheduler: {message}", keeps the entry in the in-memory journal unless it repeats
// the newest one, hands a kept entry to the journal's writer (db/journal_writer.hpp) and sends it
// live. Never fails.
awaitable<void> scheduler_journal_log(Scheduler& scheduler, LogLevel level, std::string message,
                                      std::optional<zav::Uuid> rule_id = std::nullopt,
                                      std::optional<std::string> rule_name = std::nullopt);

// The loop task: ticks while running, every 30 s or at once on a wake-up, until it reads
// "stopped". Only `start` spawns it. A tick starts each due rule's run in a task of its own (on
// a strand) and waits for none; a rule whose run (the loop's or one by hand) is under way,
// its polls included, is not due, nor one whose run ended during the tick (after its time).
awaitable<void> run_scheduler(SchedulerPtr scheduler);

// Control: each sets the state, journals, broadcasts the live status and reports the new
// state. `start` (also resume) wakes the loop and spawns one on the caller's executor when
// none is alive; `stop` wakes the loop so that a waiting one ends at once, and ends the loop's
// rule runs under way (runs by hand go on).
awaitable<SchedulerState> start(SchedulerPtr scheduler);
awaitable<SchedulerState> pause(Scheduler& scheduler);
awaitable<SchedulerState> stop(Scheduler& scheduler);
// A waiting loop ticks at once; one wake-up is kept when nobody waits.
void wake(Scheduler& scheduler);
// The rule was changed or deleted (`why` says which, for the journal): every run of it under
// way ends at once.
void end_rule_runs(Scheduler& scheduler, const zav::Uuid& rule_id, std::string_view why);

// The live status value: the state, the enabled rules (0 when they cannot be loaded) and
// the rule runs under way (RuleRuns::size: each until its last poll has ended).
awaitable<live::SchedulerStatus> read_scheduler_status(Scheduler& scheduler);
// Sends that status to the live channel's clients.
awaitable<void> broadcast_status(Scheduler& scheduler);

struct StatusReport {
    SchedulerState state = SchedulerState::stopped;
    std::uint64_t active_rules = 0;
    std::uint64_t running_polls = 0;
    std::vector<SchedulerJournalEntry> journal;  // newest first, at most 50
};
awaitable<StatusReport> status_report(Scheduler& scheduler);
// {"state", "active_rules", "running_polls", "journal"}
std::string status_report_to_json(const StatusReport& report);

enum class RunNowOutcome : std::uint8_t { started, not_found, disabled, under_way, failed };
// The journal's text, and the answer's, for a run by hand of a rule whose run is under way.
inline constexpr std::string_view run_under_way_text = "Правило уже выполняется — запуск пропущен";
struct RunNow {
    RunNowOutcome outcome = RunNowOutcome::failed;
    std::optional<PollSchedule> rule;  // when it was loaded
};
// Loads the rule and the settings, journals a refusal or a failed load, and otherwise
// spawns the run of the rule on the caller's executor with a fresh run state and answers
// `started` at once. A rule whose run (the loop's or one by hand) is under way, its polls
// included, is refused: `under_way`, journaled as run_under_way_text. The loop's run states
// are never touched.
awaitable<RunNow> run_now(SchedulerPtr scheduler, zav::Uuid rule_id);

// One run of `rule`: selects the devices (each once, in the order first listed), leaves out
// those whose current month is fully read, and queues one poll command per device in batches,
// each command only once it holds a place in the meters' share (the run waits for it, one wait
// a run: back-pressure), journals every step and records the outcome in `state` (or hands a
// failure to schedule_retry). Each command carries a share of `run` (the run stays under way
// until its last poll has ended) and its stop. When the stop ends the run (the rule changed or
// deleted, the scheduler stopped) its pause and its waits end at once, nothing more is sent,
// the run is journaled as interrupted and `state` records the run's start as its last run. An
// empty `run` (tests) is never stopped.
awaitable<void> run_rule(Scheduler& scheduler, const PollSchedule& rule, RuleRunState& state,
                         const SchedulerConfig& config, RuleRuns::Entry run = {});
// Counts a failed run and sets its retry, or gives the rule up after the third failure.
awaitable<void> schedule_retry(Scheduler& scheduler, const PollSchedule& rule, RuleRunState& state);

}  // namespace zav::scheduler
