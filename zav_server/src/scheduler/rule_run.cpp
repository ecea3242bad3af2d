#include "scheduler/operations.hpp"

#include "config/ranges.hpp"
#include "db/archive_status.hpp"
#include "db/records.hpp"
#include "log/log.hpp"
#include "scheduler/period_range.hpp"
#include "tcp_poller/poll_command.hpp"
#include "text/utf8.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <span>
#include <unordered_map>
#include <unordered_set>

namespace zav::scheduler {

namespace {

spdlog::logger& log() {
    static auto& logger = zav::log::target("zav_server::scheduler");
    return logger;
}

constexpr std::uint32_t kDefaultRetryDelayMins = 5;

bool type_selected(const std::vector<records::DeviceType>& filter, const records::DeviceType& type) {
    return std::find(filter.begin(), filter.end(), type) != filter.end();
}

// The devices a rule covers, in order; none when the devices cannot be loaded (then the
// error's text is in `failure`).
awaitable<std::vector<Uuid>> select_devices(Scheduler& scheduler, const PollSchedule& rule,
                                            std::optional<std::string>& failure) {
    const bool have_ids = !rule.device_ids.empty();
    const bool have_filter = rule.device_type_filter && !rule.device_type_filter->empty();
    std::vector<Uuid> selected;
    if (!have_filter) {
        if (have_ids) selected = rule.device_ids;
        co_return selected;
    }
    std::vector<records::Device> devices;
    try {
        auto load = db::find_all_devices(scheduler.runs_db);
        devices = co_await std::move(load);
    } catch (const std::exception& e) {
        failure = e.what();
        co_return selected;
    }
    const auto& filter = *rule.device_type_filter;
    if (have_ids) {
        std::unordered_map<Uuid, const records::Device*> by_id;
        for (const auto& d : devices) by_id.emplace(d.id, &d);
        for (const auto& id : rule.device_ids) {
            const auto found = by_id.find(id);
            if (found != by_id.end() && type_selected(filter, found->second->device_type)) selected.push_back(id);
        }
    } else {
        for (const auto& d : devices) {
            if (d.enabled && type_selected(filter, d.device_type)) selected.push_back(d.id);
        }
    }
    co_return selected;
}

// Leaves out the devices whose hourly archive of the local month is complete up to today.
awaitable<void> drop_complete_devices(Scheduler& scheduler, const PollSchedule& rule, std::vector<Uuid>& selected) {
    const CivilDateTime today = scheduler.clock->now().to_local();
    const std::uint64_t threshold = static_cast<std::uint64_t>(today.day) * 24;
    std::vector<records::ArchiveStatus> statuses;
    std::optional<std::string> failure;
    try {
        auto find = db::find_month_archive_status(scheduler.runs_db, selected, today.year, today.month);
        statuses = co_await std::move(find);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        log().warn("Не удалось проверить archive_status: {}", *failure);
        co_return;
    }
    std::unordered_map<Uuid, std::vector<const records::ArchiveStatus*>> by_device;
    for (const auto& s : statuses) by_device[s.device_id].push_back(&s);
    const auto complete = [&](const Uuid& id) {
        const auto found = by_device.find(id);
        if (found == by_device.end()) return false;
        return std::any_of(found->second.begin(), found->second.end(), [&](const records::ArchiveStatus* s) {
            return s->data_type == records::PollDataType::Hourly && records::archive_hour_entries(*s) >= threshold;
        });
    };
    const std::size_t before = selected.size();
    std::erase_if(selected, complete);
    const std::size_t left_out = before - selected.size();
    if (left_out > 0) {
        auto journal = scheduler_journal_log(scheduler, LogLevel::info,
                                             fmt::format("Пропущено {} приборов (данные за месяц полные)", left_out),
                                             rule.id, rule.name);
        co_await std::move(journal);
    }
}

void record_success(Scheduler& scheduler, RuleRunState& state) {
    state.last_run = scheduler.clock->now();
    state.retry_at.reset();
    state.retry_count = 0;
}

std::optional<tcp_poller::NaiveDateTime> utc_wall(const std::optional<DateTime>& time) {
    if (!time) return std::nullopt;
    return time->civil();
}

enum class Queued : std::uint8_t { all, channel_closed, interrupted };

// `wait`, or less when `stop` ends the run first: then false.
template <class T>
awaitable<std::optional<T>> unless_stopped(awaitable<T> wait, const std::shared_ptr<RunStop>& stop) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (!stop) co_return co_await std::move(wait);
    if (stop->ended()) co_return std::nullopt;
    auto ended = stop->token().cancelled();
    auto either = std::move(wait) || std::move(ended);
    auto first = co_await std::move(either);
    if (first.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(first));
}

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

// "Batch K/N (приборов: M): A, B, C и ещё R": the batch's first devices by name ("?" for one not
// found), each name within the journal's bound for a name.
awaitable<std::string> batch_line(Scheduler& scheduler, std::span<const Uuid> batch, std::size_t k,
                                  std::size_t batches) {
    const auto named = batch.first(std::min(batch.size(), batch_line_names));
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
    if (batch.size() > batch_line_names) names += fmt::format(" и ещё {}", batch.size() - batch_line_names);
    co_return fmt::format("Batch {}/{} (приборов: {}): {}", k + 1, batches, batch.size(), names);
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
// operator's poll goes first, then a run's first place, then the runs' further places in turn)
// unless the run ends first: then none. Without a share, an empty place.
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

// Queues the batches, counting the devices queued in `sent`. Each command goes out only once
// it holds a place in the meters' share: a run past the share waits here, one wait a run.
awaitable<Queued> queue_batches(Scheduler& scheduler, const PollSchedule& rule, const std::vector<Uuid>& devices,
                                std::uint32_t chunk, std::uint32_t pause, const PeriodRange& run_range,
                                const RuleRuns::Entry& run, std::size_t& sent) {
    const auto& stop = run.stop();
    // The run's places are counted together: its first one comes before other runs' further ones.
    const auto owner =
        std::make_shared<tcp_poller::MeterShare::Owner>(tcp_poller::MeterShare::Turn::rule_poll, rule.id.to_string());
    const std::size_t batches = (devices.size() + chunk - 1) / chunk;
    for (std::size_t k = 0; k < batches; ++k) {
        if (k > 0 && pause > 0) {
            auto journal = scheduler_journal_log(scheduler, LogLevel::info, fmt::format("Пауза {} сек", pause), rule.id,
                                                 rule.name);
            co_await std::move(journal);
            auto sleep = sleep_unless_stopped(scheduler, pause, stop);
            if (!co_await std::move(sleep)) co_return Queued::interrupted;
        }
        if (stop && stop->ended()) co_return Queued::interrupted;
        const std::size_t first = k * chunk;
        const std::size_t last = std::min(devices.size(), first + chunk);
        const std::span<const Uuid> batch(devices.data() + first, last - first);
        auto line = batch_line(scheduler, batch, k, batches);
        std::string text = co_await std::move(line);
        auto journal = scheduler_journal_log(scheduler, LogLevel::info, std::move(text), rule.id, rule.name);
        co_await std::move(journal);
        for (const auto& id : batch) {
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
            ++sent;
        }
    }
    co_return Queued::all;
}

// Each device once, where it is first listed: a device listed twice is polled once.
void drop_repeats(std::vector<Uuid>& devices) {
    std::unordered_set<Uuid> seen;
    seen.reserve(devices.size());
    std::erase_if(devices, [&](const Uuid& id) { return !seen.insert(id).second; });
}

}  // namespace

awaitable<void> run_rule(Scheduler& scheduler, const PollSchedule& rule, RuleRunState& state,
                         const SchedulerConfig& config, RuleRuns::Entry run) {
    const DateTime started = scheduler.clock->now();
    auto begin = scheduler_journal_log(scheduler, LogLevel::info, fmt::format("Запуск правила «{}»", rule.name),
                                       rule.id, rule.name);
    co_await std::move(begin);

    std::optional<std::string> failure;
    auto select = select_devices(scheduler, rule, failure);
    std::vector<Uuid> devices = co_await std::move(select);
    drop_repeats(devices);
    if (failure) {
        auto journal =
            scheduler_journal_log(scheduler, LogLevel::error, fmt::format("Ошибка получения устройств: {}", *failure),
                                  rule.id, rule.name);
        co_await std::move(journal);
        auto retry = schedule_retry(scheduler, rule, state);
        co_await std::move(retry);
        co_return;
    }
    if (devices.empty()) {
        auto journal =
            scheduler_journal_log(scheduler, LogLevel::warning, "Нет устройств для опроса", rule.id, rule.name);
        co_await std::move(journal);
        record_success(scheduler, state);
        co_return;
    }
    if (rule.poll_period.kind == PollPeriod::CurrentMonth) {
        auto drop = drop_complete_devices(scheduler, rule, devices);
        co_await std::move(drop);
        if (devices.empty()) {
            auto journal =
                scheduler_journal_log(scheduler, LogLevel::info, "Все приборы уже считаны", rule.id, rule.name);
            co_await std::move(journal);
            record_success(scheduler, state);
            co_return;
        }
    }
    const DateTime now = scheduler.clock->now();
    PeriodRange run_range;
    if (rule.poll_period.kind != PollPeriod::SinceCommissioning) {
        run_range = poll_period_range_at(rule.poll_period, nullptr, now);
    }
    if (rule.max_devices_per_poll && *rule.max_devices_per_poll < devices.size()) {
        devices.resize(*rule.max_devices_per_poll);
    }
    // A chunk of 0 devices forms no batch: it counts as 1.
    const std::uint32_t chunk = std::max<std::uint32_t>(1, rule.batch_size.value_or(config.max_concurrent_connections));
    // A rule stored before the ranges were checked pauses at most the range's top.
    const auto pause =
        static_cast<std::uint32_t>(config::ranges::batch_pause_secs.clamp(rule.batch_pause_secs.value_or(0)));
    auto plan = scheduler_journal_log(scheduler, LogLevel::info,
                                      fmt::format("Опрос {} приборов (batch: {}){}", devices.size(), chunk,
                                                  describe_poll_period_at(rule.poll_period, run_range.from, now)),
                                      rule.id, rule.name);
    co_await std::move(plan);

    // The status goes to the live channel as the run begins queuing commands and as it ends.
    auto begun = broadcast_status(scheduler);
    co_await std::move(begun);
    Queued queued = Queued::channel_closed;
    std::size_t sent = 0;
    std::exception_ptr error;
    try {
        auto batches = queue_batches(scheduler, rule, devices, chunk, pause, run_range, run, sent);
        queued = co_await std::move(batches);
    } catch (...) {
        error = std::current_exception();
    }
    // On every way out, an exception included.
    auto ended = broadcast_status(scheduler);
    co_await std::move(ended);
    if (error) std::rethrow_exception(error);

    if (queued == Queued::interrupted) {
        auto journal =
            scheduler_journal_log(scheduler, LogLevel::warning,
                                  fmt::format("Правило прервано: {} (в очередь поставлено {} из {} приборов)",
                                              run.stop()->why(), sent, devices.size()),
                                  rule.id, rule.name);
        co_await std::move(journal);
        // Neither a success nor a failure: the interval counts from the run's start.
        state.last_run = started;
        co_return;
    }
    if (queued == Queued::channel_closed) {
        auto retry = schedule_retry(scheduler, rule, state);
        co_await std::move(retry);
        co_return;
    }
    auto end =
        scheduler_journal_log(scheduler, LogLevel::info, fmt::format("Правило выполнено ({} приборов)", devices.size()),
                              rule.id, rule.name);
    co_await std::move(end);
    record_success(scheduler, state);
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
