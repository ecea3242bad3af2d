#include "scheduler/operations.hpp"

#include "config/ranges.hpp"
#include "db/records.hpp"
#include "log/log.hpp"
#include "scheduler/period_range.hpp"
#include "scheduler/run_devices.hpp"
#include "tcp_poller/poll_command.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <span>
#include <unordered_map>

namespace zav::scheduler {

namespace {

spdlog::logger& log() {
    static auto& logger = zav::log::target("zav_server::scheduler");
    return logger;
}

constexpr std::uint32_t kDefaultRetryDelayMins = 5;

void record_success(Scheduler& scheduler, RuleRunState& state) {
    state.last_run = scheduler.clock->now();
    state.retry_at.reset();
    state.retry_count = 0;
}

std::optional<tcp_poller::NaiveDateTime> utc_wall(const std::optional<DateTime>& time) {
    if (!time) return std::nullopt;
    return time->civil();
}

enum class Queued : std::uint8_t { all, channel_closed, interrupted, unreadable };

awaitable<bool> sleep_for(std::shared_ptr<Clock> clock, std::uint32_t seconds) {
    auto sleep = clock->sleep(std::chrono::seconds(seconds));
    co_await std::move(sleep);
    co_return true;
}

awaitable<bool> sleep_unless_stopped(Scheduler& scheduler, std::uint32_t seconds,
                                     const std::shared_ptr<RunStop>& stop) {
    auto slept = unless_stopped(sleep_for(scheduler.clock, seconds), stop);
    co_return (co_await std::move(slept)).has_value();
}

// How many devices a batch line names; the rest are counted.
constexpr std::size_t batch_line_names = 3;

// "Batch K/N (приборов: M): A, B, C и ещё R": the batch's first devices (`named`) by name ("?"
// for one not found), each name within the journal's bound for a name.
awaitable<std::string> batch_line(Scheduler& scheduler, std::span<const Uuid> named, std::size_t size, std::size_t k,
                                  std::size_t batches) {
    std::unordered_map<Uuid, std::string> found;
    try {
        auto find = db::find_device_names(scheduler.runs_db, {named.begin(), named.end()});
        found = co_await std::move(find);
    } catch (const std::exception&) {
        found.clear();  // each shows as "?"
    }
    std::string names;
    for (std::size_t i = 0; i < named.size(); ++i) {
        if (i > 0) names += ", ";
        const auto name = found.find(named[i]);
        names += name != found.end() ? text::clip_utf8(name->second, journal_name_most) : std::string("?");
    }
    if (size > named.size()) names += fmt::format(" и ещё {}", size - named.size());
    co_return fmt::format("Batch {}/{} (приборов: {}): {}", k + 1, batches, size, names);
}

// The command of one device, with the run's range (or, since commissioning, the device's).
awaitable<tcp_poller::PollDevice> device_command(Scheduler& scheduler, const PollSchedule& rule, const Uuid& id,
                                                 const PeriodRange& run_range) {
    PeriodRange range = run_range;
    if (rule.poll_period.kind == PollPeriod::SinceCommissioning) {
        std::optional<records::Device> device;
        try {
            auto find = db::find_device_by_id(scheduler.runs_db, id);
            device = co_await std::move(find);
        } catch (const std::exception&) {
            device.reset();
        }
        range = poll_period_range_at(rule.poll_period, device ? &*device : nullptr, scheduler.clock->now());
    }
    tcp_poller::PollDevice poll;
    poll.device_id = id;
    poll.data_types = rule.data_types;
    poll.journal = tcp_poller::JournalContext{rule.name, rule.id, Uuid::new_v4()};
    poll.from = utc_wall(range.from);
    poll.to = utc_wall(range.to);
    co_return poll;
}

// A place in the meters' share for the next command, waited for in the run's turn (an
// operator's poll goes first, then the run holding fewest places, ties to the one that has waited
// longest) unless the run ends first: then none. Without a share, an empty place.
awaitable<std::optional<tcp_poller::MeterShare::Slot>> take_place(
    Scheduler& scheduler, const std::shared_ptr<tcp_poller::MeterShare::Owner>& owner,
    const std::shared_ptr<RunStop>& stop) {
    if (!scheduler.meter_share) co_return tcp_poller::MeterShare::Slot();
    auto take = unless_stopped(scheduler.meter_share->take(owner), stop);
    co_return co_await std::move(take);
}

// The share of the run that each of its commands carries.
std::shared_ptr<const tcp_poller::RunShare> run_share(tcp_poller::MeterShare::Slot place, const RuleRuns::Entry& run) {
    auto share = std::make_shared<tcp_poller::RunShare>();
    share->place = std::move(place);
    share->run = run.hold();
    if (const auto& stop = run.stop()) {
        share->run_stop = stop->token();
        share->poll_stop = stop->polls_token();
    }
    return share;
}

// The next device of the run, none after the last or when it cannot be read (then the error's
// text is in `failure`).
awaitable<std::optional<Uuid>> next_device(RunDevices& devices, std::optional<std::string>& failure) {
    std::optional<Uuid> id;
    try {
        auto next = devices.next();
        id = co_await std::move(next);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    co_return id;
}

// One device's command, sent once it holds a place in the meters' share: a run past the share
// waits here, one wait a run.
awaitable<Queued> send_poll(Scheduler& scheduler, const PollSchedule& rule, const Uuid& id,
                            const PeriodRange& run_range, const RuleRuns::Entry& run,
                            const std::shared_ptr<tcp_poller::MeterShare::Owner>& owner) {
    const auto& stop = run.stop();
    auto take = take_place(scheduler, owner, stop);
    auto place = co_await std::move(take);
    if (!place) co_return Queued::interrupted;
    auto make = device_command(scheduler, rule, id, run_range);
    tcp_poller::PollDevice poll = co_await std::move(make);
    poll.run = run_share(std::move(*place), run);
    auto command = std::make_shared<tcp_poller::PollCommand>(tcp_poller::PollCommand{std::move(poll)});
    // A full channel holds the run, not the loop: its wait ends as the run does.
    auto send_now = scheduler.poll_tx.send(std::move(command));
    auto send = unless_stopped(std::move(send_now), stop);
    const auto sent_now = co_await std::move(send);
    if (!sent_now) co_return Queued::interrupted;
    if (!*sent_now) {
        log().error("Канал поллера закрыт");
        co_return Queued::channel_closed;
    }
    co_return Queued::all;
}

// How a run's queuing ended, for its last line.
struct Queueing {
    Queued queued = Queued::all;
    std::size_t sent = 0;
    std::size_t total = 0;
    DateTime started;
    std::optional<std::string> failure;
};

// The run's batches: `total` devices, `chunk` a batch, `pause` seconds between, each command with
// the run's range.
struct BatchPlan {
    std::size_t total = 0;
    std::uint32_t chunk = 1;
    std::uint32_t pause = 0;
    PeriodRange range;
};

// The batches of the run's `plan.total` devices, read as their polls go, counting the devices
// queued in `q.sent` (and a failure to read them in `q.failure`). Fewer devices than counted (gone
// meanwhile) end the run's batches early.
awaitable<Queued> queue_batches(Scheduler& scheduler, const PollSchedule& rule, RunDevices& devices,
                                const BatchPlan& plan, const RuleRuns::Entry& run, Queueing& q) {
    const auto& [total, chunk, pause, run_range] = plan;
    std::size_t& sent = q.sent;
    std::optional<std::string>& failure = q.failure;
    const auto& stop = run.stop();
    // The run's places are counted together: a run holding fewer takes the next place before it.
    const auto owner =
        std::make_shared<tcp_poller::MeterShare::Owner>(tcp_poller::MeterShare::Turn::rule_poll, rule.id.to_string());
    const std::size_t batches = (total + chunk - 1) / chunk;
    for (std::size_t k = 0; k < batches; ++k) {
        if (k > 0 && pause > 0) {
            auto journal = scheduler_journal_log(scheduler, LogLevel::info, fmt::format("Пауза {} сек", pause), rule.id,
                                                 rule.name);
            co_await std::move(journal);
            auto sleep = sleep_unless_stopped(scheduler, pause, stop);
            if (!co_await std::move(sleep)) co_return Queued::interrupted;
        }
        if (stop && stop->ended()) co_return Queued::interrupted;
        const std::size_t size = std::min<std::size_t>(chunk, total - k * chunk);
        std::vector<Uuid> batch;  // its first devices, named in its line
        while (batch.size() < std::min(size, batch_line_names)) {
            auto next = next_device(devices, failure);
            const auto id = co_await std::move(next);
            if (!id) break;
            batch.push_back(*id);
        }
        if (failure) co_return Queued::unreadable;
        if (stop && stop->ended()) co_return Queued::interrupted;
        if (batch.empty()) co_return Queued::all;
        auto line = batch_line(scheduler, batch, size, k, batches);
        std::string text = co_await std::move(line);
        auto journal = scheduler_journal_log(scheduler, LogLevel::info, std::move(text), rule.id, rule.name);
        co_await std::move(journal);
        for (std::size_t i = 0; i < size; ++i) {
            std::optional<Uuid> id;
            if (i < batch.size()) {
                id = batch[i];
            } else {
                auto next = next_device(devices, failure);
                id = co_await std::move(next);
            }
            if (failure) co_return Queued::unreadable;
            if (!id) co_return stop && stop->ended() ? Queued::interrupted : Queued::all;
            auto send = send_poll(scheduler, rule, *id, run_range, run, owner);
            if (const Queued queued = co_await std::move(send); queued != Queued::all) co_return queued;
            ++sent;
        }
    }
    co_return Queued::all;
}

// The devices counted before their polls.
struct Counted {
    std::size_t polled = 0;
    std::size_t left_out = 0;
};

// How many devices the run polls, after the journal's lines on those it leaves out; none when the
// run ends here (no devices, every one complete, or a failure to count them), with its line; what
// was counted, with no line, when the run was ended meanwhile. The database counts them (and, for
// a rule of the current month, those it leaves out as complete): the run reads its devices once,
// as its polls go.
awaitable<std::optional<std::size_t>> devices_to_poll(Scheduler& scheduler, const PollSchedule& rule,
                                                      RuleRunState& state, RunDevices& devices) {
    Counted counted;
    std::optional<std::string> failure;
    try {
        auto count = devices.count();
        counted.polled = co_await std::move(count);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure && counted.polled > 0 && rule.poll_period.kind == PollPeriod::CurrentMonth) {
        auto count = devices.count_complete();
        const std::size_t complete = co_await std::move(count);
        counted.left_out = std::min(counted.polled, complete);
        counted.polled -= counted.left_out;
    }
    if (devices.run_ended()) co_return counted.polled;
    std::optional<std::pair<LogLevel, std::string>> end;
    if (failure) {
        end.emplace(LogLevel::error, fmt::format("Ошибка получения устройств: {}", *failure));
    } else if (counted.polled + counted.left_out == 0) {
        end.emplace(LogLevel::warning, "Нет устройств для опроса");
    } else if (counted.left_out > 0) {
        auto journal =
            scheduler_journal_log(scheduler, LogLevel::info,
                                  fmt::format("Пропущено {} приборов (данные за месяц полные)", counted.left_out),
                                  rule.id, rule.name);
        co_await std::move(journal);
        if (counted.polled == 0) end.emplace(LogLevel::info, "Все приборы уже считаны");
    }
    if (end) {
        auto journal = scheduler_journal_log(scheduler, end->first, std::move(end->second), rule.id, rule.name);
        co_await std::move(journal);
        if (failure) {
            auto retry = schedule_retry(scheduler, rule, state);
            co_await std::move(retry);
        } else {
            record_success(scheduler, state);
        }
        co_return std::nullopt;
    }
    if (rule.max_devices_per_poll) co_return std::min<std::size_t>(counted.polled, *rule.max_devices_per_poll);
    co_return counted.polled;
}

// The run's last line and its state: interrupted, retried after a failure, or done.
awaitable<void> finish_run(Scheduler& scheduler, const PollSchedule& rule, RuleRunState& state,
                           const RuleRuns::Entry& run, Queueing q) {
    if (q.queued == Queued::interrupted) {
        auto journal =
            scheduler_journal_log(scheduler, LogLevel::warning,
                                  fmt::format("Правило прервано: {} (в очередь поставлено {} из {} приборов)",
                                              run.stop()->why(), q.sent, q.total),
                                  rule.id, rule.name);
        co_await std::move(journal);
        // Neither a success nor a failure: the interval counts from the run's start.
        state.last_run = q.started;
        co_return;
    }
    if (q.queued == Queued::unreadable) {
        auto journal =
            scheduler_journal_log(scheduler, LogLevel::error, fmt::format("Ошибка получения устройств: {}", *q.failure),
                                  rule.id, rule.name);
        co_await std::move(journal);
    }
    if (q.queued == Queued::channel_closed || q.queued == Queued::unreadable) {
        auto retry = schedule_retry(scheduler, rule, state);
        co_await std::move(retry);
        co_return;
    }
    auto end = scheduler_journal_log(scheduler, LogLevel::info, fmt::format("Правило выполнено ({} приборов)", q.total),
                                     rule.id, rule.name);
    co_await std::move(end);
    record_success(scheduler, state);
}

}  // namespace

awaitable<void> run_rule(Scheduler& scheduler, const PollSchedule& rule, RuleRunState& state,
                         const SchedulerConfig& config, RuleRuns::Entry run) {
    const DateTime started = scheduler.clock->now();
    auto begin = scheduler_journal_log(scheduler, LogLevel::info, fmt::format("Запуск правила «{}»", rule.name),
                                       rule.id, rule.name);
    co_await std::move(begin);

    RunDevices devices(scheduler, rule, run.stop());
    auto count = devices_to_poll(scheduler, rule, state, devices);
    const std::optional<std::size_t> total = co_await std::move(count);
    if (!total) co_return;
    if (devices.run_ended()) {
        auto finish = finish_run(scheduler, rule, state, run, Queueing{Queued::interrupted, 0, *total, started, {}});
        co_await std::move(finish);
        co_return;
    }
    const DateTime now = scheduler.clock->now();
    BatchPlan plan;
    plan.total = *total;
    if (rule.poll_period.kind != PollPeriod::SinceCommissioning) {
        plan.range = poll_period_range_at(rule.poll_period, nullptr, now);
    }
    // A chunk of 0 devices forms no batch: it counts as 1.
    plan.chunk = std::max<std::uint32_t>(1, rule.batch_size.value_or(config.max_concurrent_connections));
    // A rule stored before the ranges were checked pauses at most the range's top.
    plan.pause = static_cast<std::uint32_t>(config::ranges::batch_pause_secs.clamp(rule.batch_pause_secs.value_or(0)));
    auto plan_line = scheduler_journal_log(scheduler, LogLevel::info,
                                           fmt::format("Опрос {} приборов (batch: {}){}", *total, plan.chunk,
                                                       describe_poll_period_at(rule.poll_period, plan.range.from, now)),
                                           rule.id, rule.name);
    co_await std::move(plan_line);

    // The status goes to the live channel as the run begins queuing commands and as it ends.
    auto begun = broadcast_status(scheduler);
    co_await std::move(begun);
    Queueing q{Queued::channel_closed, 0, *total, started, {}};
    std::exception_ptr error;
    try {
        auto batches = queue_batches(scheduler, rule, devices, plan, run, q);
        q.queued = co_await std::move(batches);
    } catch (...) {
        error = std::current_exception();
    }
    // On every way out, an exception included.
    auto ended = broadcast_status(scheduler);
    co_await std::move(ended);
    if (error) std::rethrow_exception(error);

    auto finish = finish_run(scheduler, rule, state, run, std::move(q));
    co_await std::move(finish);
}

awaitable<void> schedule_retry(Scheduler& scheduler, const PollSchedule& rule, RuleRunState& state) {
    ++state.retry_count;
    const DateTime now = scheduler.clock->now();
    state.last_run = now;
    std::string message;
    if (state.retry_count >= max_retries) {
        message =
            fmt::format("Превышено макс. количество повторов ({}), правило пропущено до следующего окна", max_retries);
    } else {
        const auto delay = static_cast<std::uint32_t>(
            config::ranges::retry_delay_mins.clamp(rule.retry_delay_mins.value_or(kDefaultRetryDelayMins)));
        state.retry_at = now + std::chrono::minutes(delay);
        message = fmt::format("Ошибка (попытка {}/{}), повтор через {} мин", state.retry_count, max_retries, delay);
    }
    auto journal = scheduler_journal_log(scheduler, LogLevel::warning, message, rule.id, rule.name);
    co_await std::move(journal);
}

}  // namespace zav::scheduler
