// The regular poll of one device: current values, archives by gaps, readings with their
// archive-status marks (through the engine's saver), one protocol log, live events.

#include "db/archive_status.hpp"
#include "tcp_poller/connection.hpp"
#include "tcp_poller/exchange_recorder.hpp"
#include "tcp_poller/journal.hpp"
#include "tcp_poller/driver/session.hpp"
#include "tcp_poller/poller_common.hpp"
#include "tcp_poller/saver.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace zav::tcp_poller {

namespace {

using detail::log;
using detail::send_live;
using records::PollDataType;

class RegularPoll {
public:
    RegularPoll(const PollDevice& command, const records::Device& device, const PollerHandles& handles)
        : command_(command),
          device_(device),
          h_(handles),
          poll_{handles.db, handles.events, device.id, device.name, command.journal},
          stop_(poll_stop_of(command)),
          cancel_(stop_.value_or(async::CancellationToken{})),
          lines_(handles.protocol_log.lines) {}

    boost::asio::awaitable<PollCounts> run();

private:
    // Whether the command's poll stop ended the poll: no exchange starts after it, and none of
    // its failures counts as the meter's.
    bool stopped() const { return cancel_.is_cancelled(); }
    boost::asio::awaitable<void> read_all();
    boost::asio::awaitable<void> read_current();
    boost::asio::awaitable<void> read_archives(const std::vector<PollDataType>& kinds);
    // What one kind's read has stored of what its ranges were expected to hold.
    struct KindProgress {
        std::string label;
        std::uint32_t expected;
        std::uint32_t saved = 0;
    };
    boost::asio::awaitable<void> read_kind(PollDataType kind, const config::PollConfig& settings, bool by_saver);
    // The ranges of the period still to read: the gaps of a kind with an expected rate, else
    // the whole period; none when every record is there.
    boost::asio::awaitable<std::vector<ArchiveGap>> ranges_to_read(PollDataType kind,
                                                                   const config::PollConfig& settings);
    // Reads one range and stores what it hands over; false when the poll's stop ended it.
    boost::asio::awaitable<bool> read_range(PollDataType kind, const ArchiveGap& range,
                                            const config::PollConfig& settings, bool by_saver, KindProgress& progress);
    boost::asio::awaitable<void> store_log();
    // The exchanges of the poll so far, those its log left out too.
    std::uint64_t exchanges_seen() const { return connection_->exchange_log->seen(); }

    const PollDevice& command_;
    const records::Device& device_;
    const PollerHandles& h_;
    const PollContext poll_;
    // The command's poll stop; the driver's archive reads take a token: that one, else one never cancelled.
    const std::optional<async::CancellationToken> stop_;
    const async::CancellationToken cancel_;
    std::optional<modbus::DeviceConnection> connection_;
    std::unique_ptr<driver::DriverSession> session_;  // on connection_
    Uuid session_id_;
    std::chrono::steady_clock::time_point started_;
    LogLines lines_;
    records::ReadingStatus result_status_;
    PollCounts counts_;
    std::uint64_t archive_total_ = 0;
};

boost::asio::awaitable<PollCounts> RegularPoll::run() {
    if (!device_.enabled) {
        log().debug("Устройство {} отключено, пропускаем", device_.id);
        co_return PollCounts{};
    }
    log().info("Опрос устройства {} ({})", device_.name, device_.id);
    const auto settings = co_await detail::copy_poll_config(h_);
    std::string connect_error;
    try {
        // The poll's stop reaches the link: it ends the attempts and every exchange after it.
        auto task = connect_device(device_, settings, stop_);
        connection_.emplace(co_await std::move(task));
    } catch (...) {
        connect_error = detail::text_of(std::current_exception());
    }
    if (!connection_ && stopped()) {
        counts_.stopped = true;
        co_return counts_;
    }
    if (!connection_) {
        log().error("Не удалось подключиться к {}: {}", device_.name, connect_error);
        throw zav::Error(connect_error);
    }
    connection_->start_exchange_log(h_.protocol_log.exchanges);
    session_ = h_.driver_lookup(device_.device_type).open_session(*connection_, device_);
    session_id_ = Uuid::new_v4();
    started_ = std::chrono::steady_clock::now();
    std::exception_ptr failure;
    try {
        auto task = read_all();
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    // A stop ends the reads with the link's error: what was read before is stored below.
    if (failure && !stopped()) std::rethrow_exception(failure);
    counts_.stopped = stopped();
    if (exchanges_seen() > 0) {
        auto task = store_log();
        co_await std::move(task);
    }

    auto tell = detail::tell_reading_status(h_.db, h_.events, device_.id, spdlog::level::warn);
    co_await std::move(tell);
    co_return counts_;
}

// Current values, then the archives the command asks for.
boost::asio::awaitable<void> RegularPoll::read_all() {
    const auto& types = command_.data_types;
    if (!types || std::find(types->begin(), types->end(), PollDataType::Current) != types->end()) {
        auto task = read_current();
        co_await std::move(task);
    }
    if (command_.from && !stopped()) {
        std::vector<PollDataType> kinds;
        if (types) {
            std::copy_if(types->begin(), types->end(), std::back_inserter(kinds),
                         [](PollDataType type) { return type != PollDataType::Current; });
        } else {
            kinds = {PollDataType::Hourly, PollDataType::Daily};
        }
        if (!kinds.empty()) {
            auto task = read_archives(kinds);
            co_await std::move(task);
            counts_.archive_count = archive_total_;
            if (!stopped()) log().info("{}: архивы прочитаны, {} показаний сохранено", device_.name, archive_total_);
        }
    }
}

boost::asio::awaitable<void> RegularPoll::read_current() {
    std::optional<driver::DriverPollResult> result;
    std::exception_ptr failure;
    try {
        auto task = detail::read_current_values(*session_);
        result = co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && stopped()) co_return;  // the meter did not fail: no mark, no status
    if (failure) {
        const auto status = detail::status_of(failure);
        const auto text = detail::text_of(failure);
        send_live(h_.events, live::WsServerMessage{live::DeviceStatus{device_.id, false, text}});
        log().error("Ошибка опроса {}: {}", device_.name, text);
        // The failure marker goes under the same retry as every reading; whatever the end,
        // nothing more is said: the poll's own outcome is already logged.
        const records::Reading marker{device_.id, DateTime::now(), PollDataType::Current, {}, status};
        auto write = [&]() -> boost::asio::awaitable<void> {
            auto task = db::save_reading(h_.db, marker, true);
            co_await std::move(task);
        };
        auto task = detail::retry_db_write({}, "Сохранение показания", write);
        co_await std::move(task);
        result_status_ = status;
        co_return;
    }
    const auto settings = co_await detail::copy_poll_config(h_);
    detail::SaveRules rules;
    rules.overwrite = settings.overwrite_existing;
    rules.log_duplicates = true;
    auto save = detail::save_readings(poll_, std::move(rules), result->readings);
    co_await std::move(save);
    send_live(h_.events, live::WsServerMessage{live::DeviceStatus{device_.id, true, std::nullopt}});
    counts_.current_count = result->readings.size();
    // The connection's own log holds every exchange of the call, failed attempts included.
    for (const auto& line : result->log_lines) lines_.add(exchanges_seen(), line);
}

boost::asio::awaitable<void> RegularPoll::read_archives(const std::vector<PollDataType>& kinds) {
    const auto settings = co_await detail::copy_poll_config(h_);
    bool by_saver = false;  // the session hands every record over while it reads on
    {
        auto task = session_->prepare_regular_archives();
        by_saver = co_await std::move(task);
    }
    for (const PollDataType kind : kinds) {
        if (stopped()) break;
        auto task = read_kind(kind, settings, by_saver);
        co_await std::move(task);
    }
}

boost::asio::awaitable<std::vector<ArchiveGap>> RegularPoll::ranges_to_read(PollDataType kind,
                                                                            const config::PollConfig& settings) {
    const NaiveDateTime& from = *command_.from;
    const NaiveDateTime to = command_.to ? *command_.to : utc_to_naive(DateTime::now());
    const auto per_day = detail::per_day_of(kind, settings.expected_records_per_day);
    if (!per_day) co_return std::vector<ArchiveGap>{ArchiveGap{from, to}};
    auto task = detail::find_gaps(h_.db, device_.id, kind, from, to, *per_day);
    auto ranges = co_await std::move(task);
    if (ranges.empty()) {
        log().info("{}: {} — все данные за период уже считаны, пропуск", device_.name, data_type_variant_name(kind));
    } else {
        log().info("{}: {} — {} часов требуют чтения ({} диапазонов)", device_.name, data_type_variant_name(kind),
                   count_gap_hours(ranges), ranges.size());
    }
    co_return ranges;
}

boost::asio::awaitable<void> RegularPoll::read_kind(PollDataType kind, const config::PollConfig& settings,
                                                    bool by_saver) {
    auto find = ranges_to_read(kind, settings);
    const auto ranges = co_await std::move(find);
    if (ranges.empty()) co_return;
    auto executor = co_await boost::asio::this_coro::executor;
    KindProgress progress{std::string(data_type_label(kind)), expected_records(ranges, kind)};
    const auto& label = progress.label;
    journal_progress(executor, poll_, label, fmt::format("{}: {}", device_.name, label), 0, progress.expected);
    for (const auto& range : ranges) {
        if (stopped()) break;
        auto task = read_range(kind, range, settings, by_saver, progress);
        if (!co_await std::move(task)) break;
    }
    const std::uint32_t total = std::max(progress.expected, progress.saved);
    journal_progress(executor, poll_, label, fmt::format("{}: {} {}/{}", device_.name, label, progress.saved, total),
                     progress.saved, total);
}

boost::asio::awaitable<bool> RegularPoll::read_range(PollDataType kind, const ArchiveGap& range,
                                                     const config::PollConfig& settings, bool by_saver,
                                                     KindProgress& progress) {
    lines_.add(exchanges_seen(),
               fmt::format("{}: {} — {}", progress.label, range_text_local(range.start), range_text_local(range.end)));
    detail::SaveRules rules;
    rules.kind = kind;
    rules.overwrite = settings.overwrite_existing;
    rules.save_error = "upsert_reading: {}";
    rules.mark_error = "archive_status: {}";
    // A reader that hands its records over while it reads has each stored one shown at once.
    if (by_saver) rules.progress = detail::SaveRules::Progress{progress.label, progress.saved, progress.expected};
    // The texts handed over follow the read's exchanges, kept within the lines' bounds.
    LogLines texts(h_.protocol_log.lines);
    rules.on_text = [&texts](std::string text) { texts.add(0, text); };
    const auto before = exchanges_seen();
    auto executor = co_await boost::asio::this_coro::executor;
    detail::Saver saver(executor, poll_, std::move(rules));
    std::optional<driver::DriverPollResult> result;
    std::exception_ptr failure;
    try {
        const driver::ArchiveRequest request{kind, range.start, range.end, std::nullopt, std::nullopt};
        auto task = session_->read_archive_handing_records(request, cancel_, saver.hand_over());
        result = co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    auto finish = saver.finish();
    const auto stored = co_await std::move(finish);  // an abnormal end counts nothing
    if (stored) {
        progress.saved += stored->saved;
        archive_total_ += stored->saved;
        lines_.add_all(failure ? before : exchanges_seen(), texts);
    }
    if (failure && stopped()) co_return false;
    if (failure) {
        log().warn("{}: {} ошибка чтения диапазона {} — {}: {}", device_.name, data_type_variant_name(kind),
                   range_text_utc(range.start), range_text_utc(range.end), detail::text_of(failure));
        co_return true;
    }
    // Every exchange of the read, failed attempts included, is in the connection's own log.
    for (const auto& line : result->log_lines) lines_.add(exchanges_seen(), line);
    co_return true;
}

boost::asio::awaitable<void> RegularPoll::store_log() {
    records::ProtocolLog protocol;
    protocol.device_id = device_.id;
    protocol.timestamp = DateTime::now();
    protocol.session_id = session_id_;
    complete_protocol_log(protocol, *connection_->exchange_log, lines_);
    protocol.total_duration_ms = whole_millis(std::chrono::steady_clock::now() - started_);
    protocol.result_status = result_status_;
    // The link and what the log kept of it go before the insert, which may wait out the retry.
    session_.reset();
    connection_.reset();
    lines_ = LogLines{};
    auto task = store_protocol_log(h_.db, protocol, h_.protocol_log.retry);
    co_await std::move(task);
}

}  // namespace

boost::asio::awaitable<LookedUpDevice> look_up_device(const db::Database& db, const Uuid& device_id) {
    LookedUpDevice out;
    try {
        auto find = db::find_device_by_id(db, device_id);
        out.device = co_await std::move(find);
    } catch (...) {
        out.failure = std::current_exception();
    }
    co_return out;
}

boost::asio::awaitable<PollCounts> poll_device(const PollDevice& command, const PollerHandles& h) {
    auto find = look_up_device(h.db, command.device_id);
    auto looked_up = co_await std::move(find);
    auto task = poll_looked_up_device(command, std::move(looked_up), h);
    co_return co_await std::move(task);
}

boost::asio::awaitable<PollCounts> poll_looked_up_device(const PollDevice& command, LookedUpDevice looked_up,
                                                         const PollerHandles& h) {
    if (looked_up.failure) std::rethrow_exception(looked_up.failure);
    if (!looked_up.device) throw zav::Error(fmt::format("Устройство {} не найдено", command.device_id));
    RegularPoll poll(command, *looked_up.device, h);
    auto task = poll.run();
    co_return co_await std::move(task);
}

}  // namespace zav::tcp_poller
