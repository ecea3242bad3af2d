// The regular poll of one device: current values, archives by gaps, readings with their
// archive-status marks, one protocol log, live events.

#include "db/archive_status.hpp"
#include "tcp_poller/connection.hpp"
#include "tcp_poller/exchange_recorder.hpp"
#include "tcp_poller/journal.hpp"
#include "tcp_poller/driver/session.hpp"
#include "tcp_poller/poller_common.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace zav::tcp_poller {

namespace {

using detail::log;
using detail::send_live;
using driver::ArchiveHandOver;
using driver::HandOverItem;
using records::PollDataType;

std::optional<std::uint32_t> per_day_of(PollDataType kind, std::uint32_t expected_per_day) {
    switch (kind) {
        case PollDataType::Hourly: return expected_per_day;
        case PollDataType::Daily:
        case PollDataType::Monthly:
        case PollDataType::EmergencyDaily: return 1u;
        default: return std::nullopt;
    }
}

std::uint32_t clamp32(std::uint64_t n) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX)); }

struct ArchivePartResult {
    std::vector<modbus::ExchangeRecord> records;
    std::vector<records::LogEntry> lines;
    std::uint64_t total = 0;
};

}  // namespace

boost::asio::awaitable<detail::SaverResult> detail::save_readings_task(
    async::Receiver<HandOverItem> items, db::Database db, live::EventSender events, Uuid device_id,
    std::string device_name, std::string label, PollDataType kind, bool overwrite,
    std::optional<JournalContext> journal, std::uint32_t base, std::uint32_t expected) {
    SaverResult result;
    auto executor = co_await boost::asio::this_coro::executor;
    while (auto item = co_await items.recv()) {
        if (auto* text = std::get_if<std::string>(&*item)) {
            result.lines.push_back(std::move(*text));
            continue;
        }
        auto* reading = &std::get<records::Reading>(*item);
        reading->data_type = kind;
        auto save =
            detail::save_and_announce(db, events, *reading, overwrite, "upsert_reading: {}", "archive_status: {}");
        const auto outcome = co_await std::move(save);
        if (!outcome || *outcome == db::SaveOutcome::Duplicate) continue;
        ++result.saved;
        const std::uint32_t current = base + result.saved;
        const std::uint32_t total = std::max(expected, current);
        if (journal) {
            journal_progress(executor, *journal, device_id, device_name, label,
                             fmt::format("{}: {} {}/{}", device_name, label, current, total), current, total, db,
                             events);
        }
        std::optional<std::string> failure;
        try {
            auto task = broadcast_reading_status(db, events, device_id);
            co_await std::move(task);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) log().debug("ReadingStatus live: {}", *failure);
    }
    co_return result;
}

namespace {

using detail::SaverResult;

boost::asio::awaitable<ArchivePartResult> poll_archives(modbus::DeviceConnection& connection,
                                                        const records::Device& device, const driver::Driver& drv,
                                                        driver::DriverSession& session, const PollerHandles& h,
                                                        const std::optional<JournalContext>& journal,
                                                        const NaiveDateTime& from, const NaiveDateTime& to,
                                                        const std::vector<PollDataType>& kinds) {
    ArchivePartResult out;
    auto executor = co_await boost::asio::this_coro::executor;
    bool overwrite = false;
    std::uint32_t expected_per_day = 0;
    {
        auto cfg = co_await h.poll_config->read();
        overwrite = cfg->overwrite_existing;
    }
    {
        auto cfg = co_await h.poll_config->read();
        expected_per_day = cfg->expected_records_per_day;
    }
    const async::CancellationToken cancel;

    bool by_saver = false;  // the session hands every record to a saver while it reads on
    {
        auto task = session.prepare_regular_archives();
        by_saver = co_await std::move(task);
    }
    detail::collect_exchanges(connection, out.records);

    for (const PollDataType kind : kinds) {
        if (cancel.is_cancelled()) break;
        std::vector<ArchiveGap> ranges;
        if (const auto per_day = per_day_of(kind, expected_per_day)) {
            auto task = detail::find_gaps(h.db, device.id, kind, from, to, *per_day);
            ranges = co_await std::move(task);
            if (ranges.empty()) {
                log().info("{}: {} — все данные за период уже считаны, пропуск", device.name,
                           data_type_variant_name(kind));
                continue;
            }
            log().info("{}: {} — {} часов требуют чтения ({} диапазонов)", device.name, data_type_variant_name(kind),
                       count_gap_hours(ranges), ranges.size());
        } else {
            ranges.push_back(ArchiveGap{from, to});
        }
        const std::uint32_t expected = expected_records(ranges, kind);
        const std::string label(data_type_label(kind));
        std::uint32_t saved = 0;
        if (journal) {
            journal_progress(executor, *journal, device.id, device.name, label,
                             fmt::format("{}: {}", device.name, label), 0, expected, h.db, h.events);
        }
        for (const auto& range : ranges) {
            if (cancel.is_cancelled()) break;
            out.lines.push_back(
                {clamp32(out.records.size()),
                 fmt::format("{}: {} — {}", label, range_text_local(range.start), range_text_local(range.end))});
            const driver::ArchiveRequest request{kind, range.start, range.end, std::nullopt, std::nullopt};
            std::optional<driver::DriverPollResult> result;
            std::exception_ptr failure;
            if (by_saver) {
                auto [item_tx, item_rx] = async::make_channel<HandOverItem>(driver::hand_over_capacity);
                async::Companion<SaverResult> saver(executor,
                                                    detail::save_readings_task(std::move(item_rx), h.db, h.events,
                                                                               device.id, device.name, label, kind,
                                                                               overwrite, journal, saved, expected));
                {
                    ArchiveHandOver hand_over{std::move(item_tx)};
                    try {
                        auto task = session.read_archive_handing_records(request, cancel, hand_over);
                        result = co_await std::move(task);
                    } catch (...) {
                        failure = std::current_exception();
                    }
                }                                           // the sender goes: the saver drains the channel and ends
                const auto stored = co_await saver.join();  // an abnormal end counts nothing
                const auto reader_exchanges = connection.exchange_log ? connection.exchange_log->size() : 0;
                if (stored) {
                    saved += stored->saved;
                    out.total += stored->saved;
                    for (auto& text : stored->lines) {
                        out.lines.push_back(
                            {clamp32(out.records.size() + (failure ? 0 : reader_exchanges)), std::move(text)});
                    }
                }
            } else {
                try {
                    auto task = drv.read_archive(connection, device, request, cancel);
                    result = co_await std::move(task);
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            if (failure || !result) {
                const auto text = failure ? detail::text_of(failure) : std::string("нет результата чтения");
                log().warn("{}: {} ошибка чтения диапазона {} — {}: {}", device.name, data_type_variant_name(kind),
                           range_text_utc(range.start), range_text_utc(range.end), text);
                detail::collect_exchanges(connection, out.records);
                continue;
            }
            if (!by_saver) {
                for (const auto& reading : result->readings) {
                    auto copy = reading;
                    copy.data_type = kind;
                    auto task = detail::save_and_announce(h.db, h.events, copy, overwrite, "upsert_reading: {}",
                                                          "archive_status: {}");
                    const auto outcome = co_await std::move(task);
                    if (outcome && *outcome != db::SaveOutcome::Duplicate) {
                        ++saved;
                        ++out.total;
                    }
                }
            }
            // Every exchange of the read, failed attempts included, comes from the connection's own log.
            std::vector<modbus::ExchangeRecord> exchanges;
            detail::collect_exchanges(connection, exchanges);
            for (const auto& line : result->log_lines) {
                out.lines.push_back({clamp32(out.records.size() + exchanges.size()), line});
            }
            out.records.insert(out.records.end(), std::make_move_iterator(exchanges.begin()),
                               std::make_move_iterator(exchanges.end()));
        }
        if (journal) {
            const std::uint32_t total = std::max(expected, saved);
            journal_progress(executor, *journal, device.id, device.name, label,
                             fmt::format("{}: {} {}/{}", device.name, label, saved, total), saved, total, h.db,
                             h.events);
        }
    }
    co_return out;
}

}  // namespace

boost::asio::awaitable<PollCounts> poll_device(const PollDevice& command, const PollerHandles& h) {
    auto find = db::find_device_by_id(h.db, command.device_id);
    auto found = co_await std::move(find);
    auto task = poll_found_device(command, std::move(found), h);
    co_return co_await std::move(task);
}

boost::asio::awaitable<PollCounts> poll_found_device(const PollDevice& command, std::optional<records::Device> found,
                                                     const PollerHandles& h) {
    if (!found) throw zav::Error(fmt::format("Устройство {} не найдено", command.device_id));
    const records::Device& device = *found;
    if (!device.enabled) {
        log().debug("Устройство {} отключено, пропускаем", device.id);
        co_return PollCounts{};
    }
    log().info("Опрос устройства {} ({})", device.name, device.id);
    const auto settings = co_await detail::copy_poll_config(h);

    std::optional<modbus::DeviceConnection> opened;
    std::string connect_error;
    try {
        auto task = connect_device(device, settings);
        opened.emplace(co_await std::move(task));
    } catch (...) {
        connect_error = detail::text_of(std::current_exception());
    }
    if (!opened) {
        log().error("Не удалось подключиться к {}: {}", device.name, connect_error);
        throw zav::Error(connect_error);
    }
    auto& connection = *opened;
    connection.start_exchange_log();
    const driver::Driver& drv = h.driver_lookup(device.device_type);
    const auto session = drv.open_session(connection, device);
    const Uuid session_id = Uuid::new_v4();
    const auto started = std::chrono::steady_clock::now();

    std::vector<modbus::ExchangeRecord> records;
    std::vector<records::LogEntry> lines;
    records::ReadingStatus result_status;
    PollCounts counts;

    const auto& types = command.data_types;
    const bool want_current = !types || std::find(types->begin(), types->end(), PollDataType::Current) != types->end();
    if (want_current) {
        std::optional<driver::DriverPollResult> result;
        std::exception_ptr failure;
        try {
            auto task = session->read_current();
            result = co_await std::move(task);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            const auto status = detail::status_of(failure);
            const auto text = detail::text_of(failure);
            send_live(h.events, live::WsServerMessage{live::DeviceStatus{device.id, false, text}});
            log().error("Ошибка опроса {}: {}", device.name, text);
            records::Reading marker{device.id, DateTime::now(), PollDataType::Current, {}, status};
            // The failure marker goes under the same retry as every reading; whatever the end,
            // nothing more is said: the poll's own outcome is already logged.
            auto write = [&]() -> boost::asio::awaitable<void> {
                auto task = db::save_reading(h.db, marker, true);
                co_await std::move(task);
            };
            auto task = detail::retry_db_write({}, "Сохранение показания", write);
            co_await std::move(task);
            detail::collect_exchanges(connection, records);
            result_status = status;
        } else {
            bool overwrite = false;
            {
                auto cfg = co_await h.poll_config->read();
                overwrite = cfg->overwrite_existing;
            }
            for (const auto& reading : result->readings) {
                auto copy = reading;
                copy.data_type = PollDataType::Current;
                auto task =
                    detail::save_and_announce(h.db, h.events, copy, overwrite, "Ошибка сохранения показания: {}",
                                              "Ошибка обновления archive_status: {}");
                const auto outcome = co_await std::move(task);
                if (outcome == db::SaveOutcome::Duplicate) log().debug("Дубликат показания пропущен");
            }
            send_live(h.events, live::WsServerMessage{live::DeviceStatus{device.id, true, std::nullopt}});
            counts.current_count = result->readings.size();
            // The connection's own log holds every exchange of the call, failed attempts included.
            detail::collect_exchanges(connection, records);
            for (const auto& line : result->log_lines) {
                lines.push_back({static_cast<std::uint32_t>(records.size()), line});
            }
        }
    }

    if (command.from) {
        std::vector<PollDataType> kinds;
        if (types) {
            for (const auto type : *types) {
                if (type != PollDataType::Current) kinds.push_back(type);
            }
        } else {
            kinds = {PollDataType::Hourly, PollDataType::Daily};
        }
        if (!kinds.empty()) {
            const auto base = records.size();
            const NaiveDateTime to = command.to ? *command.to : utc_to_naive(DateTime::now());
            auto task = poll_archives(connection, device, drv, *session, h, command.journal, *command.from, to, kinds);
            auto part = co_await std::move(task);
            for (auto& line : part.lines) {
                line.after_sequence += static_cast<std::uint32_t>(base);
                lines.push_back(std::move(line));
            }
            records.insert(records.end(), std::make_move_iterator(part.records.begin()),
                           std::make_move_iterator(part.records.end()));
            counts.archive_count = part.total;
            log().info("{}: архивы прочитаны, {} показаний сохранено", device.name, part.total);
        }
    }

    if (!records.empty()) {
        records::ProtocolLog protocol;
        protocol.device_id = device.id;
        protocol.timestamp = DateTime::now();
        protocol.session_id = session_id;
        protocol.exchanges = build_exchange_entries(records, 0, protocol);
        protocol.total_duration_ms = whole_millis(std::chrono::steady_clock::now() - started);
        protocol.result_status = result_status;
        protocol.log_lines = std::move(lines);
        std::optional<std::string> failure;
        try {
            auto task = db::insert_protocol_log(h.db, protocol);
            co_await std::move(task);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) log().error("Ошибка сохранения лога протокола: {}", *failure);
    }

    std::optional<std::string> status_failure;
    try {
        auto task = broadcast_reading_status(h.db, h.events, device.id);
        co_await std::move(task);
    } catch (const std::exception& e) {
        status_failure = e.what();
    }
    if (status_failure) log().warn("ReadingStatusUpdated broadcast: {}", *status_failure);
    co_return counts;
}

}  // namespace zav::tcp_poller
