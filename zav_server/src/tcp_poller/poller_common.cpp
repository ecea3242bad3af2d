// What the regular and the interactive poll share: failure texts, the settings, the
// exchange collection, gap lookup, labels and range texts, the reading-status update.

#include "tcp_poller/poller_common.hpp"

#include "config/ranges.hpp"
#include "db/archive_status.hpp"
#include "tcp_poller/gaps.hpp"

#include <sys/resource.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace zav::tcp_poller {

namespace detail {

// Both kinds of poll come here to turn raw outcomes into what they store, log or send. A caught
// failure arrives as an exception pointer and leaves as a reading status or a display text.
// Settings are copied out under a read lock, and archive gaps are found by walking the months of a
// period in the database and handing the collected statuses to the detector. Labels come from
// parallel tables indexed by the data type's numeric value. The reading-status update has a
// throwing form and a logging form built on it.
spdlog::logger& log() {
    static auto& logger = zav::log::target("zav_server::tcp_poller");
    return logger;
}

// Rethrows the stored exception so that its type can choose the status; `failure` must not be
// null. Handlers are tried in order, so the Modbus one has to stay ahead of the general one, or
// time-outs and CRC errors would lose their own statuses.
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

// One empty reading marked ok refuses the whole result: of three readings with the second such,
// none is returned. An empty reading that carries an error status passes, since it already says
// why it has no values.
boost::asio::awaitable<driver::DriverPollResult> read_current_values(driver::DriverSession& session) {
    auto task = session.read_current();
    auto result = co_await std::move(task);
    for (const auto& reading : result.readings) {
        if (reading.values.empty() && reading.status.is_ok()) throw modbus::ModbusError::short_response();
    }
    co_return result;
}

// Needs a non-null `failure`, as status_of does; an exception outside std::exception gets the
// fixed text.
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
    config::PollConfig copy;
    {
        // The guard lives only in this block, so the lock is held for the copy alone. A later
        // settings change doesn't reach a poll that already has its copy.
        auto guard = co_await handles.poll_config->read();
        copy = *guard;
    }
    // A configuration file may hold any number: a poll works within the stated ranges.
    co_return config::within_ranges(std::move(copy));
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
                // The lookup takes no data type, so statuses of other kinds are dropped here
                // before they can count as coverage for this one.
                if (status.data_type == kind) kept.push_back(std::move(status));
            }
        }
        // December rolls over into the next year: 12.2025 gives 01.2026.
        const unsigned next_month = civil.month == 12 ? 1 : civil.month + 1;
        const std::int32_t next_year = civil.month == 12 ? civil.year + 1 : civil.year;
        const auto next = DateTime::from_civil(next_year, next_month, 1);
        // Without a valid next month the cursor can't advance; the walk ends and the detector
        // works with the months collected so far.
        if (!next) break;
        cursor = *next;
    }
    co_return detect_archive_gaps(kept, from, to, kind, per_day);
}

// The configured number affects hourly archives only: with 24, hourly gives 24 and daily still
// gives 1.
std::optional<std::uint32_t> per_day_of(records::PollDataType kind, std::uint32_t expected_per_day) {
    switch (kind) {
        case records::PollDataType::Hourly: return expected_per_day;
        case records::PollDataType::Daily:
        case records::PollDataType::Monthly:
        case records::PollDataType::EmergencyDaily: return 1u;
        default: return std::nullopt;
    }
}

}  // namespace detail

using detail::log;

namespace {

// The four tables follow the numeric order of PollDataType: value 1 is "Часовой архив", "Hourly",
// "часовые" and "часовых". A new type needs its entry at the same position in each; an array with
// too few entries still compiles and leaves empty labels at its end.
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

// A value outside the tables falls back to index 0, so the noexcept label functions never index
// past the end. The size of kLabels bounds all four tables, which must therefore stay equally
// long.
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

// Formats the fields as they stand, without any zone conversion, which lets range_text_local reuse
// it for local values.
std::string range_text_utc(const NaiveDateTime& t) {
    return fmt::format("{:02}.{:02}.{} {:02}:{:02}", t.day, t.month, t.year, t.hour, t.minute);
}

std::string range_text_local(const NaiveDateTime& t) { return range_text_utc(naive_to_utc(t).to_local()); }

boost::asio::awaitable<void> broadcast_reading_status(const db::Database& db, const live::EventSender& events,
                                                      const Uuid& device_id, DateTime now) {
    const auto today = now.civil();
    // Year, month and day all come from the one `now`, so they agree even around midnight. On 5
    // March the day arguments are 5 and 4; on the 1st of a month they are 1 and 0.
    auto task = db::reading_status_summary(db, today.year, today.month, today.day, today.day - 1, device_id);
    const auto list = co_await std::move(task);
    for (const auto& entry : list) {
        if (entry.device_id == device_id) {
            detail::send_live(events, live::WsServerMessage{live::ReadingStatusUpdated{device_id, entry}});
            // At most one event goes out per call, even if the list held the device twice.
            break;
        }
    }
}

namespace detail {

boost::asio::awaitable<void> tell_reading_status(const db::Database& db, const live::EventSender& events,
                                                 const Uuid& device_id, spdlog::level::level_enum level) {
    std::optional<std::string> failure;
    try {
        auto task = broadcast_reading_status(db, events, device_id);
        co_await std::move(task);
    } catch (const std::exception& e) {
        // The text is copied because the exception may be gone once the handler ends, while the
        // logging happens after it.
        failure = e.what();
    }
    if (failure) log().log(level, "ReadingStatusUpdated broadcast: {}", *failure);
}

}  // namespace detail

// Returns 0 when the limit can't be read. With a soft limit of 1024 and a hard one of 65536 it
// returns 65536, or 1024 if raising fails.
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
            // Taken over only after setrlimit succeeds, so the logged and returned number is the
            // limit really in force.
            limit = raised;
        } else {
            log().warn("Не удалось поднять лимит открытых файлов до {}: {}", limit.rlim_max, std::strerror(errno));
        }
    }
    log().info("Лимит открытых файлов: {}", static_cast<std::uint64_t>(limit.rlim_cur));
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace zav::tcp_poller
