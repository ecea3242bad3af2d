// The poller loop, the poll task of one command, start-up and the shared helpers.

#include "tcp_poller/poller.hpp"

#include "db/archive_status.hpp"
#include "tcp_poller/gaps.hpp"
#include "tcp_poller/journal.hpp"
#include "tcp_poller/poller_common.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace zav::tcp_poller {

namespace detail {

spdlog::logger& log() {
    static auto& logger = zav::log::target("zav_server::tcp_poller");
    return logger;
}

records::ReadingStatus status_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const modbus::ModbusError& e) {
        switch (e.kind()) {
            case modbus::ModbusError::Kind::Io: return records::ReadingStatus::ConnectionError;
            case modbus::ModbusError::Kind::Crc: return records::ReadingStatus::CrcError;
            case modbus::ModbusError::Kind::Timeout: return records::ReadingStatus::Timeout;
            default: return records::ReadingStatus::device_error(e.what());
        }
    } catch (const std::exception& e) {
        return records::ReadingStatus::device_error(e.what());
    } catch (...) {
        return records::ReadingStatus::device_error("неизвестная ошибка");
    }
}

std::string text_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "неизвестная ошибка";
    }
}

boost::asio::awaitable<config::PollConfig> copy_poll_config(const PollerHandles& handles) {
    auto guard = co_await handles.poll_config->read();
    co_return *guard;
}

void collect_exchanges(modbus::DeviceConnection& connection, std::vector<modbus::ExchangeRecord>& records) {
    if (auto taken = connection.take_exchange_log()) {
        records.insert(records.end(), std::make_move_iterator(taken->begin()), std::make_move_iterator(taken->end()));
    }
    connection.start_exchange_log();
}

boost::asio::awaitable<std::vector<ArchiveGap>> find_gaps(const db::Database& db, const Uuid& device_id,
                                                          records::PollDataType kind, const NaiveDateTime& from,
                                                          const NaiveDateTime& to, std::uint32_t per_day) {
    std::vector<records::ArchiveStatus> kept;
    const DateTime end = naive_to_utc(to);
    DateTime cursor = naive_to_utc(from);
    while (cursor <= end) {
        const auto civil = cursor.civil();
        std::vector<records::ArchiveStatus> month;
        bool found = false;
        try {
            auto task = db::find_archive_status(db, device_id, civil.year, civil.month);
            month = co_await std::move(task);
            found = true;
        } catch (const std::exception&) {
            // A month whose status cannot be read counts as empty: its days are read again.
        }
        if (found) {
            for (auto& status : month) {
                if (status.data_type == kind) kept.push_back(std::move(status));
            }
        }
        const unsigned next_month = civil.month == 12 ? 1 : civil.month + 1;
        const std::int32_t next_year = civil.month == 12 ? civil.year + 1 : civil.year;
        const auto next = DateTime::from_civil(next_year, next_month, 1);
        if (!next) break;
        cursor = *next;
    }
    co_return detect_archive_gaps(kept, from, to, kind, per_day);
}

bool worth_retrying(const std::exception& e) {
    const auto* db_error = dynamic_cast<const db::DbError*>(&e);
    return db_error && !db_error->answered_by_server();
}

boost::asio::awaitable<RetriedWrite> retry_db_write(DbWriteRetry retry, std::string_view what,
                                                    std::function<boost::asio::awaitable<void>()> write,
                                                    bool (*also_retry)(const std::exception&)) {
    RetriedWrite out;
    auto pause = retry.first_pause;
    for (;;) {
        ++out.tries;
        bool again = false;
        try {
            auto task = write();
            co_await std::move(task);
            out.failure.reset();
            co_return out;
        } catch (const std::exception& e) {
            out.failure = e.what();
            again = out.tries < retry.tries && (worth_retrying(e) || (also_retry && also_retry(e)));
        }
        if (!again) co_return out;
        log().warn("{}: попытка {} из {} не удалась, повтор через {} мс: {}", what, out.tries, retry.tries,
                   pause.count(), *out.failure);
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        timer.expires_after(pause);
        auto wait = timer.async_wait(boost::asio::use_awaitable);
        co_await std::move(wait);
        pause *= 2;
    }
}

boost::asio::awaitable<std::optional<db::SaveOutcome>> save_and_announce(
    const db::Database& db, const live::EventSender& events, const records::Reading& reading, bool overwrite,
    std::string_view save_error, std::string_view mark_error, DbWriteRetry retry) {
    db::SaveOutcome outcome{};
    int tries = 0;
    auto write = [&]() -> boost::asio::awaitable<void> {
        ++tries;
        auto task = db::save_reading(db, reading, overwrite);
        outcome = co_await std::move(task);
        // An earlier try got no answer: its insert may have landed since. Stored, then.
        if (outcome == db::SaveOutcome::Duplicate && tries > 1) outcome = db::SaveOutcome::Inserted;
    };
    auto saved = retry_db_write(retry, "Сохранение показания", write);
    const auto result = co_await std::move(saved);
    if (result.failure) {
        log().error("{} (не сохранено: прибор {}, {}, {}; попыток: {})",
                    fmt::format(fmt::runtime(save_error), *result.failure), reading.device_id.to_string(),
                    reading.timestamp.to_rfc3339(), records::poll_data_type_name(reading.data_type), result.tries);
        co_return std::nullopt;
    }
    if (outcome == db::SaveOutcome::Duplicate) co_return outcome;
    auto mark = mark_archive_status(db, reading, mark_error, retry);
    co_await std::move(mark);
    send_live(events, live::WsServerMessage{live::NewReading{reading}});
    co_return outcome;
}

namespace {

// Two savers creating the same month's archive-status document: the loser's upsert meets the
// winner's document, and its next try updates it.
bool lost_race(const std::exception& e) {
    const auto* db_error = dynamic_cast<const db::DbError*>(&e);
    return db_error && db_error->is_duplicate_key();
}

}  // namespace

boost::asio::awaitable<bool> mark_archive_status(const db::Database& db, const records::Reading& reading,
                                                 std::string_view mark_error, DbWriteRetry retry) {
    auto write = [&]() -> boost::asio::awaitable<void> {
        auto task = db::upsert_archive_status(db, reading);
        co_await std::move(task);
    };
    auto marked = retry_db_write(retry, "archive_status", write, &lost_race);
    const auto result = co_await std::move(marked);
    if (!result.failure) co_return true;
    const auto civil = reading.timestamp.civil();
    log().error("{} (не отмечено: прибор {}, {}-{:02}, {}, день {}, час {}; попыток: {})",
                fmt::format(fmt::runtime(mark_error), *result.failure), reading.device_id.to_string(), civil.year,
                static_cast<unsigned>(civil.month), records::poll_data_type_name(reading.data_type),
                static_cast<unsigned>(civil.day), static_cast<unsigned>(reading.timestamp.hour()), result.tries);
    co_return false;
}

}  // namespace detail

using detail::log;

DriverLookup default_driver_lookup() {
    return [](const records::DeviceType& type) -> const driver::Driver& { return driver::get_driver(type); };
}

namespace {

constexpr std::array<std::string_view, 9> kLabels{
    "Текущие",   "Часовой архив",      "Суточный архив", "Месячный архив",   "Архив",
    "Интегралы", "Аварийный суточный", "События",        "Защищённый журнал"};
constexpr std::array<std::string_view, 9> kVariantNames{"Current",        "Hourly",  "Daily",
                                                        "Monthly",        "Archive", "Integral",
                                                        "EmergencyDaily", "Events",  "ProtectedJournal"};
constexpr std::array<std::string_view, 9> kListLabels{
    "текущие",        "часовые",          "суточные", "помесячные", "архивные", "интегральные", "аварийные посуточные",
    "журнал событий", "защищённый журнал"};
constexpr std::array<std::string_view, 9> kGenitiveLabels{"текущих",
                                                          "часовых",
                                                          "суточных",
                                                          "помесячных",
                                                          "архивных",
                                                          "интегральных",
                                                          "аварийных посуточных",
                                                          "журнала событий",
                                                          "защищённого журнала"};

std::size_t type_index(records::PollDataType type) {
    const auto i = static_cast<std::size_t>(type);
    return i < kLabels.size() ? i : 0;
}

}  // namespace

std::string_view data_type_label(records::PollDataType type) noexcept { return kLabels[type_index(type)]; }
std::string_view data_type_variant_name(records::PollDataType type) noexcept { return kVariantNames[type_index(type)]; }
std::string_view data_type_list_label(records::PollDataType type) noexcept { return kListLabels[type_index(type)]; }
std::string_view data_type_genitive_label(records::PollDataType type) noexcept {
    return kGenitiveLabels[type_index(type)];
}

std::string range_text_utc(const NaiveDateTime& t) {
    return fmt::format("{:02}.{:02}.{} {:02}:{:02}", t.day, t.month, t.year, t.hour, t.minute);
}

std::string range_text_local(const NaiveDateTime& t) { return range_text_utc(naive_to_utc(t).to_local()); }

boost::asio::awaitable<void> broadcast_reading_status(const db::Database& db, const live::EventSender& events,
                                                      const Uuid& device_id, DateTime now) {
    const auto today = now.civil();
    auto task = db::reading_status_summary(db, today.year, today.month, today.day, today.day - 1, device_id);
    const auto list = co_await std::move(task);
    for (const auto& entry : list) {
        if (entry.device_id == device_id) {
            detail::send_live(events, live::WsServerMessage{live::ReadingStatusUpdated{device_id, entry}});
            break;
        }
    }
}

boost::asio::awaitable<void> handle_poll_command(live::PollCommandPtr command, PollerHandles handles) {
    if (!command) co_return;
    if (auto* interactive = std::get_if<PollDeviceInteractive>(&command->value)) {
        // The session leaves active_polls however the poll ends.
        struct Forget {
            std::shared_ptr<ActivePolls> polls;
            Uuid session;
            ~Forget() {
                if (!polls) return;
                try {
                    std::lock_guard lock(polls->mutex);
                    polls->polls.erase(session);
                } catch (...) {
                    // A lock that cannot be taken leaves the entry; nothing else to do here.
                }
            }
        } forget{handles.active_polls, interactive->session_id};
        std::exception_ptr failure;
        try {
            auto task = poll_device_interactive(*interactive, handles);
            co_await std::move(task);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            const auto text = detail::text_of(failure);
            log().error("Ошибка опроса: {}", text);
            detail::send_live(handles.events,
                              live::WsServerMessage{live::PollProgress{interactive->device_id, interactive->session_id,
                                                                       live::PollFailed{text}}});
        }
        co_return;
    }

    const auto& regular = std::get<PollDevice>(command->value);
    std::string name = regular.device_id.to_string();
    // One look-up names the device in the journal and serves the poll. When it fails, the
    // journal names the device by its id and the poll looks the device up again, whose
    // error (or the device) decides how the poll ends.
    std::optional<std::optional<records::Device>> looked_up;
    try {
        auto find = db::find_device_by_id(handles.db, regular.device_id);
        looked_up.emplace(co_await std::move(find));
        if (*looked_up) name = (*looked_up)->name;
    } catch (const std::exception&) {
        looked_up.reset();
    }

    std::optional<PollCounts> counts;
    std::string error;
    try {
        if (looked_up) {
            auto task = poll_found_device(regular, std::move(*looked_up), handles);
            counts = co_await std::move(task);
        } else {
            auto task = poll_device(regular, handles);
            counts = co_await std::move(task);
        }
    } catch (...) {
        error = detail::text_of(std::current_exception());
    }

    JournalLine line;
    line.device_id = regular.device_id;
    line.device_name = name;
    if (counts) {
        if (counts->archive_count != 0) {
            line.message = fmt::format("{}: опрос завершён (текущие: {}, архивы: {})", name, counts->current_count,
                                       counts->archive_count);
        } else if (counts->current_count != 0) {
            line.message = fmt::format("{}: опрос завершён ({} показаний)", name, counts->current_count);
        } else {
            line.message = fmt::format("{}: опрос завершён", name);
        }
        line.level = scheduler::LogLevel::info;
    } else {
        line.message = fmt::format("{}: {}", name, error);
        line.level = scheduler::LogLevel::error;
    }
    try {
        auto task = journal_log(std::move(line), handles.recent_journal, handles.events, handles.db);
        co_await std::move(task);
    } catch (const std::exception& e) {
        log().error("Ошибка записи в журнал: {}", e.what());
    }
    if (!counts) log().error("Ошибка опроса: {}", error);
}

boost::asio::awaitable<void> run_poller(live::PollReceiver poll_rx, PollerHandles handles) {
    log().info("Поллер запущен");
    auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
        auto command = co_await poll_rx.recv();
        if (!command) break;
        boost::asio::co_spawn(executor, handle_poll_command(std::move(*command), handles), boost::asio::detached);
    }
    log().info("Поллер остановлен");
}

void start_poller(const boost::asio::any_io_executor& executor, live::PollReceiver poll_rx, PollerHandles handles) {
    boost::asio::co_spawn(executor, run_poller(std::move(poll_rx), std::move(handles)), boost::asio::detached);
}

std::uint64_t raise_open_files_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        log().warn("Не удалось узнать лимит открытых файлов: {}", std::strerror(errno));
        return 0;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        } else {
            log().warn("Не удалось поднять лимит открытых файлов до {}: {}", limit.rlim_max, std::strerror(errno));
        }
    }
    log().info("Лимит открытых файлов: {}", static_cast<std::uint64_t>(limit.rlim_cur));
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace zav::tcp_poller
