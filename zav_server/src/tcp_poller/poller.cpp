// The poller loop and the task of one poll command; the polls themselves are in
// regular_poll.cpp and interactive_poll.cpp.

#include "tcp_poller/poller.hpp"

#include "tcp_poller/journal.hpp"
#include "tcp_poller/poller_common.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

namespace zav::tcp_poller {

using detail::log;

DriverLookup default_driver_lookup() {
    return [](const records::DeviceType& type) -> const driver::Driver& { return driver::get_driver(type); };
}

namespace {

// An operator's poll.
boost::asio::awaitable<void> handle_interactive(const PollDeviceInteractive& interactive, PollerHandles handles) {
    std::exception_ptr failure;
    try {
        auto task = poll_device_interactive(interactive, handles);
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const auto text = detail::text_of(failure);
        log().error("Ошибка опроса: {}", text);
        detail::send_live(handles.events,
                          live::WsServerMessage{live::PollProgress{interactive.device_id, interactive.session_id,
                                                                   live::PollFailed{text}}});
    }
}

// The journal's line of a regular poll that ended with `counts`, or else with `error`.
JournalLine poll_line(const PollDevice& regular, const std::string& name, const std::optional<PollCounts>& counts,
                      const std::string& error) {
    JournalLine line;
    line.device_id = regular.device_id;
    line.device_name = name;
    line.level = scheduler::LogLevel::info;
    if (!counts) {
        line.message = fmt::format("{}: {}", name, error);
        line.level = scheduler::LogLevel::error;
    } else if (counts->stopped) {
        line.message = regular.run ? fmt::format("{}: опрос прерван — правило изменено или удалено", name)
                                   : fmt::format("{}: опрос прерван — остановлен оператором или прибор удалён", name);
        line.level = scheduler::LogLevel::warning;
    } else if (counts->archive_count != 0) {
        line.message = fmt::format("{}: опрос завершён (текущие: {}, архивы: {})", name, counts->current_count,
                                   counts->archive_count);
    } else if (counts->current_count != 0) {
        line.message = fmt::format("{}: опрос завершён ({} показаний)", name, counts->current_count);
    } else {
        line.message = fmt::format("{}: опрос завершён", name);
    }
    return line;
}

// A rule's poll (or a regular one asked for otherwise), with its line in the journal.
boost::asio::awaitable<void> handle_regular(const PollDevice& regular, PollerHandles handles) {
    // A rule's polls go to the database in its background line: thousands of them starting at
    // once keep no operator's request waiting behind their lookups and stores.
    handles.db = handles.db.in_background();
    // One lookup names the device in the journal and serves the poll; a failed one names
    // the device by its id and ends the poll with the database's error.
    auto find = look_up_device(handles.db, regular.device_id);
    auto looked_up = co_await std::move(find);
    const std::string name = looked_up.device ? looked_up.device->name : regular.device_id.to_string();

    std::optional<PollCounts> counts;
    std::string error;
    try {
        auto task = poll_looked_up_device(regular, std::move(looked_up), handles);
        counts = co_await std::move(task);
    } catch (...) {
        error = detail::text_of(std::current_exception());
    }
    try {
        auto task = journal_log(poll_line(regular, name, counts, error), handles.recent_journal, handles.events,
                                *handles.journal_writer);
        co_await std::move(task);
    } catch (const std::exception& e) {
        log().error("Ошибка записи в журнал: {}", e.what());
    }
    if (!counts) log().error("Ошибка опроса: {}", error);
}

}  // namespace

std::optional<async::CancellationToken> poll_stop_of(const PollDevice& poll) {
    if (poll.run) return poll.run->poll_stop;
    if (poll.asked_by) return poll.asked_by->cancel();
    return std::nullopt;
}

namespace {

// An operator's session leaves active_polls however its poll ends.
struct ForgetSession {
    std::shared_ptr<ActivePolls> polls;
    std::optional<Uuid> session;
    ~ForgetSession() {
        if (!polls || !session) return;
        try {
            polls->forget(*session);
        } catch (...) {
            // A lock that cannot be taken leaves the entry; nothing else to do here.
        }
    }
};

// Who the command's poll takes its place as: an operator's account (an owner of its own when
// the command names none), or, for a regular poll no operator asked for, a rule's poll.
std::shared_ptr<MeterShare::Owner> owner_of(const PollCommand& command, const OperatorShare* asked) {
    const bool operators = asked || std::holds_alternative<PollDeviceInteractive>(command.value);
    return std::make_shared<MeterShare::Owner>(operators ? MeterShare::Turn::operator_poll
                                                         : MeterShare::Turn::rule_poll,
                                               asked ? asked->account() : "");
}

// A place for the command's poll, unless `stop` comes first: then none.
boost::asio::awaitable<std::optional<MeterShare::Slot>> take_place(
    MeterShare& share, std::shared_ptr<MeterShare::Owner> owner, const std::optional<async::CancellationToken>& stop) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (!stop) co_return co_await share.take(std::move(owner));
    if (stop->is_cancelled()) co_return std::nullopt;
    auto either = share.take(std::move(owner)) || stop->cancelled();
    auto first = co_await std::move(either);
    if (first.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(first));
}

}  // namespace

boost::asio::awaitable<void> handle_poll_command(live::PollCommandPtr command, PollerHandles handles) {
    if (!command) co_return;
    const auto* regular = std::get_if<PollDevice>(&command->value);
    const auto* interactive = std::get_if<PollDeviceInteractive>(&command->value);
    const RunShare* run = regular ? regular->run.get() : nullptr;
    // A rule's command whose run has ended (its rule changed or deleted, the scheduler stopped)
    // is dropped unbegun; its place and its share of the run go with it.
    if (run && run->run_stop.is_cancelled()) co_return;
    const OperatorShare* asked = regular ? regular->asked_by.get() : interactive->asked_by.get();
    ForgetSession forget{handles.active_polls, interactive ? std::optional(interactive->session_id)
                                               : asked     ? std::optional(asked->session())
                                                           : std::nullopt};
    // The poll's connection opens within its place in the share: a poll past the share waits
    // here, before its device is looked up, and never runs out of descriptors; an operator's
    // stop or the device's deletion ends the wait. A rule's run takes the place before it sends
    // the command.
    std::optional<MeterShare::Slot> place;
    if (handles.meter_share && !run) {
        const auto stop = interactive ? std::optional(interactive->cancel) : poll_stop_of(*regular);
        auto take = take_place(*handles.meter_share, owner_of(*command, asked), stop);
        place = co_await std::move(take);
        // A stopped poll-now ends here; a stopped interactive poll ends as its own first step
        // says, before connecting.
        if (!place && regular) co_return;
    }
    if (interactive) {
        auto task = handle_interactive(*interactive, std::move(handles));
        co_await std::move(task);
    } else {
        auto task = handle_regular(*regular, std::move(handles));
        co_await std::move(task);
    }
}

boost::asio::awaitable<void> run_poller(live::PollReceiver poll_rx, PollerHandles handles) {
    log().info("Поллер запущен");
    auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
        auto command = co_await poll_rx.recv();
        if (!command) break;
        // Each poll on a strand of its own: its connection's operations, which end one another
        // (a reply against its time-out, a stop), never run at once on two threads.
        boost::asio::co_spawn(boost::asio::make_strand(executor), handle_poll_command(std::move(*command), handles),
                              boost::asio::detached);
    }
    log().info("Поллер остановлен");
}

void start_poller(const boost::asio::any_io_executor& executor, live::PollReceiver poll_rx, PollerHandles handles) {
    boost::asio::co_spawn(executor, run_poller(std::move(poll_rx), std::move(handles)), boost::asio::detached);
}

}  // namespace zav::tcp_poller
