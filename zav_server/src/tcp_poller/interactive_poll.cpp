// The operator's step-by-step poll: live steps, log lines and the exchange trace of one
// session, cancellation, readings saved by companion tasks, one protocol log.

#include "db/archive_status.hpp"
#include "records/device_type.hpp"
#include "tcp_poller/connection.hpp"
#include "tcp_poller/exchange_recorder.hpp"
#include "tcp_poller/driver/session.hpp"
#include "tcp_poller/poller_common.hpp"
#include "tcp_poller/saver.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace zav::tcp_poller {

namespace {

using detail::log;
using detail::send_live;
using records::PollDataType;

// The emitter of one session: live "poll_progress" messages, and the stored log lines.
struct Emitter {
    // Copies of an emitter share this counter, the mutex and the kept lines through their
    // pointers, so a copy held by a callback still writes to the same session.
    std::shared_ptr<std::atomic<std::uint32_t>> sequence = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::shared_ptr<std::mutex> lines_mutex = std::make_shared<std::mutex>();
    std::shared_ptr<LogLines> lines;  // within the poll's bounds
    live::EventSender events;
    Uuid device_id;
    Uuid session_id;

    void keep(const std::string& text) const {
        // Ties the line to the number of the latest traced exchange, 0 before the first one, which
        // gives its place among the exchanges.
        const auto after = sequence->load();
        std::lock_guard lock(*lines_mutex);
        lines->add(after, text);
    }
    // A line's or a failure's text goes live within live::live_text_most bytes.
    void send(live::PollProgressEvent event) const {
        // Bounded here as well as in emit, because the trace and the send-only operator lines call
        // send directly.
        live::bound_live_text(event);
        send_live(events, live::WsServerMessage{live::PollProgress{device_id, session_id, std::move(event)}});
    }
    // emit_progress: a log line is kept before it is sent.
    void emit(live::PollProgressEvent event) const {
        // Bounded before keep, so the stored line is the same text as the one sent. Steps,
        // failures and other events are sent without being kept.
        live::bound_live_text(event);
        if (const auto* line = std::get_if<live::LogLine>(&event)) keep(line->text);
        send(std::move(event));
    }
    void step(live::PollStep step) const { emit(live::StepChanged{step}); }
    void line(std::string text) const { emit(live::LogLine{std::move(text)}); }
    void failed(std::string text) const { emit(live::PollFailed{std::move(text)}); }
};

// One poll, used once: run() loads the device, connects, identifies it, reads the listed kinds and
// ends in finish(). The steps share the emitter, the connection and its session, and leave their
// result in readings_total_ and error_flag_, from which finish() derives the stored status. The
// command and the handles are held by reference and must outlive run().
class InteractivePoll {
public:
    InteractivePoll(const PollDeviceInteractive& command, const PollerHandles& handles)
        : command_(command), h_(handles), started_(std::chrono::steady_clock::now()) {
        emitter_.events = handles.events;
        emitter_.device_id = command.device_id;
        emitter_.session_id = command.session_id;
        emitter_.lines = std::make_shared<LogLines>(handles.protocol_log.lines);
    }

    boost::asio::awaitable<void> run();

private:
    // Measured on the steady clock, so a change of the system time does not distort the duration.
    std::uint64_t elapsed_ms() const { return whole_millis(std::chrono::steady_clock::now() - started_); }
    bool cancelled() const { return command_.cancel.is_cancelled(); }

    // False means that the poll was stopped and must not go on to reading.
    boost::asio::awaitable<bool> identify();
    boost::asio::awaitable<void> read_current();
    boost::asio::awaitable<void> read_archive_kind(PollDataType kind);
    // The ranges of `kind` to read: the period asked for, or, when the stored archive status
    // tells, its gaps; none when they are all read (said in a line).
    boost::asio::awaitable<std::vector<ArchiveGap>> archive_ranges(PollDataType kind,
                                                                   const config::PollConfig& settings);
    // Reads the range `index` (from 1) of its kind into `out`: the records read, whether the
    // range ended normally or failed after handing some over (they are stored as the others
    // are). A failure is said in a line and marks the poll's error.
    boost::asio::awaitable<std::uint64_t> read_range(driver::ArchiveRequest request, std::size_t index,
                                                     driver::ArchiveHandOver& out);
    boost::asio::awaitable<void> finish();

    // Takes the device's id and name from device_, so it may be called only after run() has loaded
    // the device.
    PollContext poll_context() const { return PollContext{h_.db, h_.events, device_.id, device_.name, std::nullopt}; }

    driver::OperatorLines operator_lines() {
        // The first callback keeps the line for the protocol log and sends it; the second below
        // just sends it. Both use this object, which therefore has to outlive the driver's
        // identification.
        return driver::OperatorLines{[this](const std::string& text) { emitter_.line(text); },
                                     [this](const std::string& text) { emitter_.send(live::LogLine{text}); }};
    }

    const PollDeviceInteractive& command_;
    const PollerHandles& h_;
    const std::chrono::steady_clock::time_point started_;
    Emitter emitter_;
    records::Device device_;
    // Declared before session_, so that on an early return the session is destroyed first, while
    // the connection it works on still exists.
    std::optional<modbus::DeviceConnection> connection_;
    std::unique_ptr<driver::DriverSession> session_;  // on connection_
    // The current values add the number read, the archive kinds the number saved.
    std::uint64_t readings_total_ = 0;
    // Set by a failed or stopped read of current values and by a failed archive range. It does not
    // end the poll, and it changes the stored status only when no readings were counted.
    bool error_flag_ = false;
};

// An exit before the reading starts reports a failure and returns without a protocol log; once
// reading has begun, a stop or a failed read still leads to finish().
boost::asio::awaitable<void> InteractivePoll::run() {
    std::optional<records::Device> found;
    std::optional<std::string> db_error;
    try {
        auto task = db::find_device_by_id(h_.db, command_.device_id);
        found = co_await std::move(task);
    } catch (const std::exception& e) {
        db_error = e.what();
    }
    if (db_error) {
        emitter_.failed(fmt::format("Ошибка БД: {}", *db_error));
        co_return;
    }
    if (!found) {
        emitter_.failed(fmt::format("Прибор {} не найден", command_.device_id));
        co_return;
    }
    device_ = std::move(*found);
    const auto* client = device_.connection.client();
    // The poll opens the connection itself, so it needs the client's host and port; a device
    // without them is refused before any connection attempt.
    if (!client) {
        emitter_.failed("Server mode не поддерживается");
        co_return;
    }
    log().info("Интерактивный опрос {} ({}) сессия {}", device_.name, device_.id,
               command_.session_id.to_string().substr(0, 8));

    emitter_.step(live::PollStep::connecting);
    emitter_.line(
        fmt::format("Подключение к {}:{} (Modbus ID: {})...", client->host, client->port, device_.modbus_address));
    if (cancelled()) {
        emitter_.failed("Опрос отменён");
        co_return;
    }
    const auto settings = co_await detail::copy_poll_config(h_);
    std::optional<std::string> connect_error;
    try {
        // The poll's cancellation reaches the link: it ends the attempts, and later no
        // exchange starts after it until the archives.
        auto task = connect_device(device_, settings, command_.cancel);
        connection_.emplace(co_await std::move(task));
    } catch (...) {
        connect_error = detail::text_of(std::current_exception());
    }
    // Tested before the plain connection error: a stop ends the attempts with an error too, and
    // must be reported as a cancellation rather than as an unreachable device.
    if (connect_error && cancelled()) {
        emitter_.failed("Опрос отменён");
        co_return;
    }
    if (connect_error) {
        log().error("Ошибка подключения к {}:{} после {} попыток: {}", client->host, client->port,
                    settings.connect_retries, *connect_error);
        emitter_.step(live::PollStep::error);
        emitter_.failed(fmt::format("Ошибка подключения ({} попыток): {}", settings.connect_retries, *connect_error));
        co_return;
    }
    log().info("Подключено к {}:{}", client->host, client->port);
    emitter_.line("Подключено");

    // The sink holds its own copy of the emitter and uses send, not emit, so trace lines go live
    // without entering the kept lines. The exchanges reach the protocol log through the
    // connection's exchange log instead.
    const Emitter trace = emitter_;
    connection_->set_exchange_sink(
        make_trace_sink(TraceChannel{emitter_.sequence, [trace](const live::ExchangeEvent& e) { trace.send(e); },
                                     [trace](const std::string& text) { trace.send(live::LogLine{text}); }}));
    // Must come before the first exchange, so that identification is recorded too, and finish()
    // relies on this log being there.
    connection_->start_exchange_log(h_.protocol_log.exchanges);

    emitter_.step(live::PollStep::identifying);
    log().info("Идентификация прибора...");
    session_ = h_.driver_lookup(device_.device_type).open_session(*connection_, device_);
    auto identified = identify();
    // A stop during identification ends the poll here, before any reading.
    if (!co_await std::move(identified)) {
        emitter_.failed("Опрос отменён");
        co_return;
    }

    emitter_.step(live::PollStep::reading);
    std::string list;
    for (const auto type : command_.data_types) {
        if (!list.empty()) list += ", ";
        list += data_type_list_label(type);
    }
    emitter_.line(fmt::format("Чтение данных: {}", list));
    log().info("Чтение данных: {}", list);

    const auto& types = command_.data_types;
    // Current values are read first and once, wherever and however often they stand in the list.
    if (std::find(types.begin(), types.end(), PollDataType::Current) != types.end()) {
        auto task = read_current();
        co_await std::move(task);
    }
    // The archive reads test the cancellation themselves, between ranges and records.
    connection_->cancel_ends_exchanges = false;
    for (const auto type : types) {
        // Leaves the loop rather than the method, so finish() still stores what was read before
        // the stop.
        if (cancelled()) {
            emitter_.line("Опрос отменён");
            break;
        }
        // Current values were handled above, and an Archive entry starts no read of its own.
        if (type == PollDataType::Current || type == PollDataType::Archive) continue;
        auto task = read_archive_kind(type);
        co_await std::move(task);
    }
    auto task = finish();
    co_await std::move(task);
}

boost::asio::awaitable<bool> InteractivePoll::identify() {
    auto task = session_->identify(operator_lines(), command_.cancel);
    const auto outcome = co_await std::move(task);
    // The caller reports the cancellation, so nothing is said here.
    if (outcome == driver::IdentifyOutcome::cancelled) co_return false;
    if (outcome == driver::IdentifyOutcome::generic) {
        emitter_.line(
            fmt::format("Прибор: {} ({})", device_.name, records::device_type_debug_name(device_.device_type)));
    }
    // Tests again, because a stop may arrive while the driver is finishing with another outcome.
    co_return !cancelled();
}

boost::asio::awaitable<void> InteractivePoll::read_current() {
    emitter_.line("Чтение текущих значений...");
    // After the try block one of the two is set: the result on success, the exception on failure.
    // Past both checks below, the result can be used without a test.
    std::optional<driver::DriverPollResult> result;
    std::exception_ptr failure;
    try {
        auto task = detail::read_current_values(*session_);
        result = co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    // A stop during the read refused its later exchanges: what it brought is partial, or
    // a failure of the stop itself, and is not stored. The read counts as failed, so the
    // poll's result does not claim it; the reading ends before the archives with
    // "Опрос отменён" (the stop is tested before every entry of the list, and this step
    // runs only when the list holds `current`).
    if (cancelled()) {
        error_flag_ = true;
        co_return;
    }
    if (failure) {
        const auto text = detail::text_of(failure);
        log().error("Ошибка чтения текущих значений: {}", text);
        emitter_.line(fmt::format("Ошибка текущих значений: {}", text));
        error_flag_ = true;
        co_return;
    }
    for (const auto& line : result->log_lines) emitter_.line(line);
    const auto settings = co_await detail::copy_poll_config(h_);
    detail::SaveRules rules;
    rules.overwrite = settings.overwrite_existing;
    auto save = detail::save_readings(poll_context(), std::move(rules), result->readings);
    const auto saved = co_await std::move(save);
    // No outcome from the save counts as no duplicates, and the poll goes on.
    const std::uint64_t duplicates = saved ? saved->duplicates : 0;
    readings_total_ += result->readings.size();
    if (duplicates > 0) emitter_.emit(live::DuplicateFound{duplicates});
    emitter_.line(fmt::format("Текущие значения: {} показаний", result->readings.size()));
}

boost::asio::awaitable<std::vector<ArchiveGap>> InteractivePoll::archive_ranges(PollDataType kind,
                                                                                const config::PollConfig& settings) {
    const std::string genitive(data_type_genitive_label(kind));
    // Without an end the period runs up to the present moment, taken as UTC.
    const NaiveDateTime to = command_.to ? *command_.to : utc_to_naive(DateTime::now());
    std::optional<std::uint32_t> per_day;
    // Without a start the whole history is asked for as one range, and the stored status is not
    // consulted.
    if (!command_.from) co_return std::vector{ArchiveGap{NaiveDateTime{1970, 1, 1, 0, 0, 0, 0}, to}};
    // Gaps are looked for only when the request is by time and existing records are not to be
    // overwritten; otherwise per_day stays empty and the period is read whole, including what is
    // already stored.
    if (!command_.from_index && !settings.overwrite_existing)
        per_day = detail::per_day_of(kind, settings.expected_records_per_day);
    if (!per_day) co_return std::vector{ArchiveGap{*command_.from, to}};
    auto task = detail::find_gaps(h_.db, device_.id, kind, *command_.from, to, *per_day);
    auto ranges = co_await std::move(task);
    // An empty list tells the caller to skip the kind; it is not an error.
    if (ranges.empty()) {
        emitter_.line(fmt::format("Все {} данные за период уже считаны, пропуск", genitive));
        log().info("Smart poll: {} — все данные за период уже есть", genitive);
        co_return ranges;
    }
    const auto hours = count_gap_hours(ranges);
    emitter_.line(fmt::format("{} часов требуют чтения ({} диапазонов)", hours, ranges.size()));
    log().info("Smart poll: {} — {} часов, {} диапазонов", genitive, hours, ranges.size());
    co_return ranges;
}

boost::asio::awaitable<std::uint64_t> InteractivePoll::read_range(driver::ArchiveRequest request, std::size_t index,
                                                                  driver::ArchiveHandOver& out) {
    // The hand-over is shared by the ranges of a kind, so its count before this range is needed to
    // find the range's own share: 100 before and 130 at the failure give 30.
    const auto handed_before = out.readings_handed();
    std::exception_ptr failure;
    try {
        // The third argument is true for the first range of a kind and false for the later ones.
        auto task = session_->read_archive_range(std::move(request), command_.cancel, index == 1, out);
        co_return co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    const auto text = detail::text_of(failure);
    log().warn("Ошибка чтения диапазона {}: {}", index, text);
    emitter_.line(fmt::format("Ошибка диапазона {}: {}, пропуск", index, text));
    // Only this range is given up; the caller goes on with the next one.
    error_flag_ = true;
    co_return out.readings_handed() - handed_before;
}

boost::asio::awaitable<void> InteractivePoll::read_archive_kind(PollDataType kind) {
    const std::string genitive(data_type_genitive_label(kind));
    emitter_.line(fmt::format("Чтение {} архива...", genitive));
    const auto settings = co_await detail::copy_poll_config(h_);
    auto find_ranges = archive_ranges(kind, settings);
    const auto ranges = co_await std::move(find_ranges);
    if (ranges.empty()) co_return;

    detail::SaveRules rules;
    rules.kind = kind;
    rules.overwrite = settings.overwrite_existing;
    // The callback carries its own copy of the emitter, so lines that come from the saver are kept
    // and sent like the poll's own.
    rules.on_text = [emitter = emitter_](std::string text) { emitter.emit(live::LogLine{std::move(text)}); };
    auto executor = co_await boost::asio::this_coro::executor;
    // Takes the records of the ranges one after another through hand_over(); its totals are known
    // after finish().
    detail::Saver saver(executor, poll_context(), std::move(rules));
    std::uint64_t records_read = 0;
    // One limit for the whole kind, carried from range to range; empty means no limit.
    std::optional<std::uint16_t> remaining = command_.max_records;
    const std::size_t n = ranges.size();
    for (std::size_t i = 1; i <= n; ++i) {
        const auto& range = ranges[i - 1];
        // Breaks instead of returning, so the saver is still finished and the records handed over
        // before the stop are counted.
        if (cancelled()) break;
        if (n >= 2) {
            emitter_.line(
                fmt::format("Диапазон {}/{}: {} — {}", i, n, range_text_utc(range.start), range_text_utc(range.end)));
        }
        auto read = read_range(driver::ArchiveRequest{kind, range.start, range.end, std::nullopt, remaining}, i,
                               saver.hand_over());
        const std::uint64_t count = co_await std::move(read);
        records_read += count;
        if (remaining) {
            // With a limit of 100, ranges of 60 and 50 records leave 40 and then 0, which ends the
            // loop. The comparison keeps an overshoot from wrapping round to a large unsigned
            // number.
            remaining = static_cast<std::uint16_t>(count >= *remaining ? 0 : *remaining - count);
            if (*remaining == 0) break;
        }
    }
    // Has to be awaited before the totals are used, since the saved and duplicate counts come from
    // it.
    auto finish = saver.finish();
    const auto counts = co_await std::move(finish);
    const std::uint64_t stored = counts ? counts->saved : 0;
    readings_total_ += stored;
    if (counts && counts->duplicates > 0) emitter_.emit(live::DuplicateFound{counts->duplicates});
    const auto summary = fmt::format("Архив {}: {} записей ({} сохранено)", genitive, records_read, stored);
    emitter_.line(summary);
    log().info("{}", summary);
}

boost::asio::awaitable<void> InteractivePoll::finish() {
    records::ProtocolLog protocol;
    protocol.device_id = device_.id;
    protocol.session_id = command_.session_id;
    // A poll that failed in part but counted some readings is still stored as Ok; the error status
    // needs both a failure and no readings.
    protocol.result_status =
        error_flag_ && readings_total_ == 0 ? records::ReadingStatus::ConnectionError : records::ReadingStatus::Ok;
    {
        // The lock ends with this block, so it is not held across the co_await further down.
        std::lock_guard lock(*emitter_.lines_mutex);
        complete_protocol_log(protocol, *connection_->exchange_log, *emitter_.lines);
    }
    // Copied by value, since the log goes with the connection below and the final log line still
    // needs the numbers.
    const auto counted = connection_->exchange_log->counters();
    const auto exchanges = counted.ok + counted.err;
    // Taken before the insert, so the stored duration leaves out the time spent on storing; the
    // one in PollFinished is measured later and includes it.
    protocol.total_duration_ms = elapsed_ms();
    protocol.timestamp = DateTime::now();
    // The link and what its log kept go before the insert, which may wait out the retry.
    session_.reset();
    // Goes after the session that works on it. Nothing below may touch connection_ or its exchange
    // log.
    connection_.reset();
    auto store = store_protocol_log(h_.db, protocol, h_.protocol_log.retry);
    co_await std::move(store);
    // The first field after the id is true when at least one reading was counted.
    send_live(h_.events, live::WsServerMessage{live::DeviceStatus{device_.id, readings_total_ > 0, std::nullopt}});
    emitter_.step(live::PollStep::done);
    emitter_.line(fmt::format("Получено показаний: {}", readings_total_));
    emitter_.emit(live::PollFinished{readings_total_, elapsed_ms()});
    log().info("Опрос {} завершён: {} показаний, {} обменов ({} с ошибкой), {}мс", device_.name, readings_total_,
               exchanges, counted.err, elapsed_ms());
}

}  // namespace

boost::asio::awaitable<void> poll_device_interactive(const PollDeviceInteractive& command,
                                                     const PollerHandles& handles) {
    // The poll lives in this coroutine's frame until run() has ended, and refers to both
    // arguments, so the caller must keep them alive for the whole await.
    InteractivePoll poll(command, handles);
    auto task = poll.run();
    co_await std::move(task);
}

}  // namespace zav::tcp_poller
