#include "scheduler/operations.hpp"

#include "db/schedules.hpp"
#include "json/writer.hpp"
#include "log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace zav::scheduler {

namespace {

spdlog::logger& log() {
    static auto& logger = zav::log::target("zav_server::scheduler");
    return logger;
}

void send_live(Scheduler& scheduler, live::WsServerMessage message) {
    scheduler.events.send(std::make_shared<const live::WsServerMessage>(std::move(message)));
}

// Counted by the database: a status asked for while many rules list many devices each reads
// none of them.
awaitable<std::uint64_t> count_enabled_rules(Scheduler& scheduler) {
    try {
        auto task = db::count_enabled_schedules(scheduler.db);
        const auto count = co_await std::move(task);
        co_return static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0));
    } catch (const std::exception&) {
        co_return 0;
    }
}

// Journals a control step and broadcasts the status.
awaitable<void> announce(Scheduler& scheduler, std::string_view message) {
    auto journal = scheduler_journal_log(scheduler, LogLevel::info, std::string(message));
    co_await std::move(journal);
    auto status = broadcast_status(scheduler);
    co_await std::move(status);
}

// `rule` as read without its list (db::find_schedule_without_list): the run reads the list itself.
awaitable<void> run_in_background(SchedulerPtr scheduler, PollSchedule rule, SchedulerConfig config,
                                  RuleRuns::Entry entry) {
    RuleRunState state;  // a run by hand never touches the loop's states
    auto task = run_rule(*scheduler, rule, state, config, std::move(entry));
    co_await std::move(task);
}

// What the loop remembers of its rules between ticks, shared with the runs it started.
struct LoopStates {
    std::mutex mutex;
    std::unordered_map<Uuid, RuleRunState> states;
    std::unordered_set<Uuid> running;  // the rules whose runs this loop started and still awaits
    // The due rules found under way in a run this loop did not start (a run by hand, or a run of
    // the loop before a stop whose polls are unfinished), journaled once while it lasts.
    std::unordered_set<Uuid> told_under_way;
    // The ticks begun, each numbered as it takes its time, and, by rule, the number of the tick
    // begun last when the rule's run ended: a run that ended after a tick took its time has a
    // last run later than that time, which the due test would read as a clock set back.
    std::uint64_t ticks = 0;
    std::unordered_map<Uuid, std::uint64_t> ended_in_tick;
};

// One run of the loop in its own task: works on a copy of the rule's state and puts it back
// when it ends, unless the rule went away meanwhile. Never throws.
awaitable<void> loop_run(SchedulerPtr scheduler, PollSchedule rule, SchedulerConfig config,
                         std::shared_ptr<LoopStates> loop, RuleRuns::Entry entry) {
    RuleRunState state;
    {
        std::lock_guard lock(loop->mutex);
        state = loop->states[rule.id];
    }
    std::optional<std::string> failure;
    try {
        auto task = run_rule(*scheduler, rule, state, config, std::move(entry));
        co_await std::move(task);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "неизвестная ошибка";
    }
    {
        std::lock_guard lock(loop->mutex);
        if (const auto kept = loop->states.find(rule.id); kept != loop->states.end()) kept->second = state;
        loop->running.erase(rule.id);
        loop->ended_in_tick[rule.id] = loop->ticks;
    }
    if (failure) {
        log().error("Ошибка в цикле планировщика: {}", *failure);
        auto journal =
            scheduler_journal_log(*scheduler, LogLevel::error, fmt::format("Ошибка: {}", *failure), rule.id, rule.name);
        co_await std::move(journal);
    }
}

// Whether a due rule's run begun elsewhere, still under way, is yet to be journaled: once while
// it lasts.
bool first_found_under_way(LoopStates& loop, const PollSchedule& rule) {
    std::lock_guard lock(loop.mutex);
    return loop.told_under_way.insert(rule.id).second;
}

// How many rules a tick reads from its cursor at once.
constexpr std::size_t tick_rules_at_once = 64;

// The moment of a tick, its number and the mark taken before its rules were read.
struct TickAt {
    DateTime now;
    std::optional<DateTime> previous;
    std::uint64_t number = 0;
    std::uint64_t read_at = 0;
};

// Numbers the tick, then takes its time: a run that ends after this has the tick's number.
TickAt begin_tick(Scheduler& scheduler, LoopStates& loop, std::optional<DateTime> previous) {
    TickAt at;
    {
        std::lock_guard lock(loop.mutex);
        at.number = ++loop.ticks;
    }
    at.now = scheduler.clock->now();
    at.previous = previous;
    return at;
}

// Whether the rule's run ended during this tick, after it took its time (then the rule ran after
// that time and is not due in it: the next tick tests it with a later time); forgets an end of an
// earlier tick. Under the loop's lock.
bool ended_during_locked(LoopStates& loop, const PollSchedule& rule, const TickAt& at) {
    const auto ended = loop.ended_in_tick.find(rule.id);
    if (ended == loop.ended_in_tick.end()) return false;
    if (ended->second == at.number) return true;
    loop.ended_in_tick.erase(ended);
    return false;
}

// Starts the run of `rule` in a task of its own when the rule is enabled and due, unless a run
// of it is still under way: then true when that is to be journaled (once while it lasts).
bool start_if_due(const SchedulerPtr& scheduler, const std::shared_ptr<LoopStates>& loop, const PollSchedule& rule,
                  const SchedulerConfig& config, const TickAt& at, const boost::asio::any_io_executor& executor) {
    if (!rule.enabled) return false;
    bool due = false;
    {
        std::lock_guard lock(loop->mutex);
        due = !loop->running.contains(rule.id) && !ended_during_locked(*loop, rule, at) &&
              is_rule_due(rule, loop->states[rule.id], at.now, at.previous);
    }
    if (!due) return false;
    // A run still under way (in its pause, its polls unfinished, one by hand, or one of the
    // loop before a stop) keeps the rule from a second.
    if (scheduler->runs->under_way(rule.id)) return first_found_under_way(*loop, rule);
    // Registered before the task starts, so that a tick right after sees it under way.
    auto entry = scheduler->runs->enter(rule.id, true, at.read_at);
    if (!entry) return false;  // a run by hand began meanwhile, or the rule changed or went
    {
        std::lock_guard lock(loop->mutex);
        loop->running.insert(rule.id);
        loop->told_under_way.erase(rule.id);
    }
    boost::asio::co_spawn(boost::asio::make_strand(executor), loop_run(scheduler, rule, config, loop, std::move(entry)),
                          boost::asio::detached);
    return false;
}

// One tick: loads the settings, then reads the rules through a cursor, 64 at a time, each without
// its list of devices (its first id at most, which tells that it lists devices), and starts
// the due rules' runs, each in a task of its own that the tick does not wait for; a quiet tick
// reads no rule. What it keeps of the rules read is their ids, to forget the states of rules
// gone, and the id and name of each due rule found under way for the first time, journaled in
// their order once the cursor has ended (its client back in the pool, not held through the
// journal's lines). Throws when a load fails.
awaitable<void> tick(const SchedulerPtr& scheduler, const std::shared_ptr<LoopStates>& loop, TickAt at) {
    // The loop's reads are the rules' work: in the database's background line. A rule changed or
    // deleted after this mark enters no run from the copy read here.
    at.read_at = scheduler->runs->mark();
    auto load_config = db::load_scheduler_config(scheduler->runs_db);
    const auto config = co_await std::move(load_config);
    if (is_quiet_hours(config, at.now)) co_return;
    const auto executor = co_await boost::asio::this_coro::executor;
    auto cursor = db::find_schedules_without_lists_cursor(scheduler->runs_db);
    std::unordered_set<Uuid> read;
    std::vector<std::pair<Uuid, std::string>> found_under_way;
    std::exception_ptr failure;  // of a batch: the cursor has ended, and the lines found go out still
    try {
        for (bool more = true; more;) {
            std::vector<PollSchedule> rules;
            auto next = cursor.next([&](const bson::Document& d) {
                rules.push_back(poll_schedule_from_bson(d));
                return rules.size() < tick_rules_at_once;
            });
            more = co_await std::move(next);
            for (auto& rule : rules) {
                read.insert(rule.id);
                if (start_if_due(scheduler, loop, rule, config, at, executor)) {
                    found_under_way.emplace_back(rule.id, std::move(rule.name));
                }
            }
        }
        std::lock_guard lock(loop->mutex);
        const auto gone = [&](const Uuid& id) { return !read.contains(id); };
        std::erase_if(loop->states, [&](const auto& entry) { return gone(entry.first); });
        std::erase_if(loop->told_under_way, gone);
        std::erase_if(loop->ended_in_tick, [&](const auto& entry) { return gone(entry.first); });
    } catch (...) {
        failure = std::current_exception();
    }
    for (auto& [id, name] : found_under_way) {
        auto journal =
            scheduler_journal_log(*scheduler, LogLevel::warning, std::string(run_under_way_text), id, std::move(name));
        co_await std::move(journal);
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

awaitable<void> scheduler_journal_log(Scheduler& scheduler, LogLevel level, std::string message,
                                      std::optional<Uuid> rule_id, std::optional<std::string> rule_name) {
    switch (level) {
        case LogLevel::info: log().info("Scheduler: {}", message); break;
        case LogLevel::warning: log().warn("Scheduler: {}", message); break;
        case LogLevel::error: log().error("Scheduler: {}", message); break;
    }
    SchedulerJournalRecord record;
    record.id = Uuid::new_v4();
    record.timestamp = scheduler.clock->now();
    record.rule_id = rule_id;
    record.rule_name = std::move(rule_name);
    record.message = std::move(message);
    record.level = level;
    scheduler::bound_journal_texts(record);
    auto append = live::append_to_journal(*scheduler.journal, record);
    const bool kept = co_await std::move(append);
    if (kept) {
        auto write = scheduler.journal_writer->write(record);
        co_await std::move(write);
    }
    send_live(scheduler, live::WsServerMessage{live::scheduler_log_of(record)});
}

awaitable<void> run_scheduler(SchedulerPtr scheduler) {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto loop = std::make_shared<LoopStates>();
    std::optional<DateTime> previous_tick;  // the time the previous tick took
    for (;;) {
        SchedulerState state;
        {
            auto run = co_await scheduler->state->write();
            state = run->state;
            // Ending is decided in the same step that reads "stopped", so a start after
            // this point spawns a new loop and a start before it only wakes this one.
            if (state == SchedulerState::stopped) run->loop_alive = false;
        }
        if (state == SchedulerState::stopped) {
            auto journal = scheduler_journal_log(*scheduler, LogLevel::info, "Планировщик остановлен");
            co_await std::move(journal);
            co_return;
        }
        if (state == SchedulerState::paused) {
            previous_tick.reset();
        } else {
            const TickAt at = begin_tick(*scheduler, *loop, previous_tick);
            std::optional<std::string> failure;
            try {
                auto task = tick(scheduler, loop, at);
                co_await std::move(task);
                previous_tick = at.now;
            } catch (const std::exception& e) {
                failure = e.what();
            } catch (...) {
                failure = "неизвестная ошибка";
            }
            if (failure) {
                log().error("Ошибка в цикле планировщика: {}", *failure);
                auto journal = scheduler_journal_log(*scheduler, LogLevel::error, fmt::format("Ошибка: {}", *failure));
                co_await std::move(journal);
            }
        }
        auto sleep = scheduler->clock->sleep(tick_interval);
        auto woken = scheduler->wake_notify->notified();
        const auto ended = co_await (std::move(sleep) || std::move(woken));
        if (ended.index() == 1) log().debug("Планировщик пробуждён по уведомлению");
    }
}

awaitable<SchedulerState> start(SchedulerPtr scheduler) {
    bool spawn = false;
    {
        auto run = co_await scheduler->state->write();
        run->state = SchedulerState::running;
        spawn = !run->loop_alive;
        run->loop_alive = true;
    }
    auto told = announce(*scheduler, "Планировщик возобновлён");
    co_await std::move(told);
    wake(*scheduler);
    if (spawn) {
        const auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(executor, run_scheduler(scheduler), boost::asio::detached);
    }
    co_return SchedulerState::running;
}

awaitable<SchedulerState> pause(Scheduler& scheduler) {
    {
        auto run = co_await scheduler.state->write();
        run->state = SchedulerState::paused;
    }
    auto told = announce(scheduler, "Планировщик приостановлен");
    co_await std::move(told);
    co_return SchedulerState::paused;
}

awaitable<SchedulerState> stop(Scheduler& scheduler) {
    {
        auto run = co_await scheduler.state->write();
        run->state = SchedulerState::stopped;
    }
    scheduler.runs->end_loop_runs("планировщик остановлен");
    auto told = announce(scheduler, "Планировщик остановлен");
    co_await std::move(told);
    wake(scheduler);
    co_return SchedulerState::stopped;
}

void wake(Scheduler& scheduler) { scheduler.wake_notify->notify(); }

void end_rule_runs(Scheduler& scheduler, const Uuid& rule_id, std::string_view why) {
    scheduler.runs->end_rule(rule_id, why);
}

awaitable<void> broadcast_status(Scheduler& scheduler) {
    auto task = read_scheduler_status(scheduler);
    const auto status = co_await std::move(task);
    send_live(scheduler, live::WsServerMessage{status});
}

awaitable<live::SchedulerStatus> read_scheduler_status(Scheduler& scheduler) {
    live::SchedulerStatus status;
    {
        auto run = co_await scheduler.state->read();
        status.state = run->state;
    }
    // Every run under way, the loop's and the ones by hand, until its last poll has ended.
    status.running_polls = scheduler.runs->size();
    auto count = count_enabled_rules(scheduler);
    status.active_rules = co_await std::move(count);
    co_return status;
}

awaitable<StatusReport> status_report(Scheduler& scheduler) {
    StatusReport report;
    {
        auto run = co_await scheduler.state->read();
        report.state = run->state;
    }
    std::deque<SchedulerJournalRecord> copy;
    {
        auto list = co_await scheduler.journal->read();
        copy = *list;
    }
    auto count = count_enabled_rules(scheduler);
    report.active_rules = co_await std::move(count);
    report.running_polls = scheduler.runs->size();
    for (auto it = copy.rbegin(); it != copy.rend() && report.journal.size() < status_journal_entries; ++it) {
        report.journal.push_back(to_journal_entry(*it));
    }
    co_return report;
}

std::string status_report_to_json(const StatusReport& report) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("state").string(state_text(report.state));
    w.key("active_rules").uint64(report.active_rules);
    w.key("running_polls").uint64(report.running_polls);
    w.key("journal").begin_array();
    for (const auto& entry : report.journal) write_journal_entry(w, entry);
    w.end_array();
    w.end_object();
    return out;
}

awaitable<RunNow> run_now(SchedulerPtr scheduler, Uuid rule_id) {
    RunNow result;
    std::optional<std::string> failure;
    try {
        auto load = db::find_schedule_without_list(scheduler->db, rule_id);
        result.rule = co_await std::move(load);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        auto journal = scheduler_journal_log(*scheduler, LogLevel::error,
                                             fmt::format("Ошибка загрузки правила: {}", *failure), rule_id);
        co_await std::move(journal);
        co_return result;
    }
    if (!result.rule) {
        auto journal = scheduler_journal_log(*scheduler, LogLevel::error, "Правило не найдено", rule_id);
        co_await std::move(journal);
        result.outcome = RunNowOutcome::not_found;
        co_return result;
    }
    const PollSchedule& rule = *result.rule;
    if (!rule.enabled) {
        auto journal = scheduler_journal_log(*scheduler, LogLevel::warning, "Правило отключено — запуск пропущен",
                                             rule.id, rule.name);
        co_await std::move(journal);
        result.outcome = RunNowOutcome::disabled;
        co_return result;
    }
    std::optional<SchedulerConfig> config;
    try {
        auto load = db::load_scheduler_config(scheduler->db);
        config = co_await std::move(load);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        auto journal = scheduler_journal_log(*scheduler, LogLevel::error,
                                             fmt::format("Ошибка загрузки конфига: {}", *failure), rule.id, rule.name);
        co_await std::move(journal);
        co_return result;
    }
    auto entry = scheduler->runs->enter(rule.id, false);
    if (!entry) {
        auto journal =
            scheduler_journal_log(*scheduler, LogLevel::warning, std::string(run_under_way_text), rule.id, rule.name);
        co_await std::move(journal);
        result.outcome = RunNowOutcome::under_way;
        co_return result;
    }
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, run_in_background(scheduler, rule, std::move(*config), std::move(entry)),
                          boost::asio::detached);
    result.outcome = RunNowOutcome::started;
    co_return result;
}

}  // namespace zav::scheduler
