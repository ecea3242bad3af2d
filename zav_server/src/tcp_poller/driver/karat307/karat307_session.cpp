// The Karat-307's session: the identification of the interactive poll, which keeps the
// meter's context; the current block and the archive walk read with that context, or
// with the one the regular poll reads once before its archives.

#include "log/log.hpp"
#include "tcp_poller/driver/karat307/karat307.hpp"
#include "tcp_poller/driver/session.hpp"
#include "tcp_poller/driver/support.hpp"

#include <fmt/format.h>

#include <exception>

namespace zav::driver {

namespace {

// The identification reports on the poll's own log.
spdlog::logger& log() {
    // The static keeps the looked-up logger, so the lookup runs once, on the first call.
    static auto& logger = zav::log::target("zav_server::tcp_poller");
    return logger;
}

// "05.01.2024 07:08:09" of the meter's clock as read, the year as a plain number.
std::string device_clock_text(const KaratClock& c) {
    // The last field is the fraction of a second, which the meter's clock value does not supply.
    return format_naive_datetime(NaiveDateTime{c.year, c.month, c.day, c.hour, c.minute, c.second, 0});
}

// Lives as long as one poll of one meter and remembers its context between calls. Each read
// override has two ways: with a context it reads straight away, without one it falls back to the
// base class.
class KaratSession final : public DriverSession {
public:
    using DriverSession::DriverSession;

    // The operator's lines are taken by value, so they stay alive in this coroutine while
    // identify_reads works on a reference to them. The outcome depends on cancellation alone: a
    // meter that failed every read still counts as identified, and the operator sees the failures
    // in the lines.
    boost::asio::awaitable<IdentifyOutcome> identify(OperatorLines lines,
                                                     const async::CancellationToken& cancel) override {
        auto task = identify_reads(lines, cancel);
        co_await std::move(task);
        co_return cancel.is_cancelled() ? IdentifyOutcome::cancelled : IdentifyOutcome::identified;
    }

    boost::asio::awaitable<DriverPollResult> read_current() override {
        // Both branches hand back the other function's awaitable; this function is no coroutine
        // itself and does no work until the caller awaits it.
        if (!context_) return DriverSession::read_current();
        return karat307_read_current_with_context(connection_, device_, *context_);
    }

    // Header lines on the kind's first range only; the count is the records read.
    boost::asio::awaitable<std::uint64_t> read_archive_range(ArchiveRequest request,
                                                             const async::CancellationToken& cancel, bool first_range,
                                                             ArchiveHandOver& out) override {
        if (!context_) {
            auto task = DriverSession::read_archive_range(std::move(request), cancel, first_range, out);
            co_return co_await std::move(task);
        }
        // The receiver is shared by the ranges of a poll and its counter runs on, so this range's
        // share is the difference: 40 before and 65 after give 25. The walk's own result is not
        // used, since the records have gone to the receiver.
        const auto before = out.readings_handed();
        auto task =
            karat307_walk_archive(connection_, device_, *context_, std::move(request), cancel, {&out, first_range});
        co_await std::move(task);
        co_return out.readings_handed() - before;
    }

    // The context alone, its exchanges left in the connection's log.
    boost::asio::awaitable<bool> prepare_regular_archives() override {
        try {
            // A failure is answered with false, not with an exception. The old context is dropped
            // as well, so the later archive reads take the base class's way and do not decode with
            // a stale configuration.
            auto task = karat307_read_context(connection_);
            context_ = co_await std::move(task);
        } catch (const std::exception&) {
            context_.reset();
        }
        co_return context_.has_value();
    }

    boost::asio::awaitable<DriverPollResult> read_archive_handing_records(ArchiveRequest request,
                                                                          const async::CancellationToken& cancel,
                                                                          ArchiveHandOver& records) override {
        if (!context_) return DriverSession::read_archive_handing_records(std::move(request), cancel, records);
        // The false leaves out the header lines, unlike the first range of the interactive poll.
        return karat307_walk_archive(connection_, device_, *context_, std::move(request), cancel, {&records, false});
    }

private:
    boost::asio::awaitable<void> identify_reads(const OperatorLines& lines, const async::CancellationToken& cancel);

    // Empty until a context read has succeeded as a whole, and emptied again when one fails; it is
    // replaced complete, so a partly read context is not kept.
    std::optional<KaratContext> context_;
};

// The steps are independent: a failed one is reported or passed over and the next still runs.
// Cancellation is tested once here, after the model; a later one is noticed by identify when all
// the reads are done.
boost::asio::awaitable<void> KaratSession::identify_reads(const OperatorLines& lines,
                                                          const async::CancellationToken& cancel) {
    auto& connection = connection_;
    lines.emit("Чтение типа прибора...");
    {
        // The error's text is copied out because the exception object ends with its handler; a
        // filled optional then marks the failure for the reporting below.
        std::optional<std::string> failure;
        try {
            auto task = karat307_read_model(connection);
            const auto model = co_await std::move(task);
            const auto text = fmt::format("Модель: {}", model.value.display_text());
            lines.emit(text);
            log().info("{}", text);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) {
            const auto text = fmt::format("Ошибка чтения модели: {}", *failure);
            log().warn("{}", text);
            lines.emit(text);
        }
    }
    // Leaving here skips the context read too, so context_ stays as it was before the
    // identification.
    if (cancel.is_cancelled()) co_return;

    lines.emit("Чтение даты/времени прибора...");
    {
        std::optional<std::string> failure;
        try {
            auto task = karat307_read_clock(connection);
            const auto clock = co_await std::move(task);
            const auto text = fmt::format("Время прибора: {}", device_clock_text(clock.value));
            lines.emit(text);
            log().info("{}", text);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) {
            const auto text = fmt::format("Ошибка чтения времени: {}", *failure);
            log().warn("{}", text);
            lines.emit(text);
        }
    }

    lines.emit("Чтение заводских констант...");
    {
        std::optional<std::string> failure;
        try {
            auto task = karat307_read_factory_constants(connection);
            const auto constants = co_await std::move(task);
            const auto& c = constants.value;
            // The operator sees the channel counts as well; the log gets the serial number alone.
            lines.emit(fmt::format("Серийный номер: {}, каналы V={} R={} I={}", c.serial_number, c.channels_v,
                                   c.channels_r, c.channels_i));
            log().info("Серийный номер: {}", c.serial_number);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) {
            log().warn("Ошибка чтения заводских констант: {}", *failure);
            lines.emit(fmt::format("Ошибка заводских констант: {}", *failure));
        }
    }

    // Firmware, battery and status are shown when they come; a failure shows nothing.
    try {
        // Each of these three reads has its own try, so a meter that lacks one of them still shows
        // the other two.
        auto task = karat307_read_firmware(connection);
        const auto firmware = co_await std::move(task);
        lines.emit(fmt::format("Прошивка: {}", firmware.value));
    } catch (const std::exception&) {
    }
    try {
        auto task = karat307_read_battery(connection);
        const auto battery = co_await std::move(task);
        // Two decimals are forced, so 3.5 is shown as 3.50.
        lines.emit(fmt::format("Батарея: {:.2f} В", battery.value));
    } catch (const std::exception&) {
    }
    try {
        auto task = karat307_read_status(connection);
        const auto status = co_await std::move(task);
        lines.emit(fmt::format("Статус: {}", device_health_text(status.value)));
    } catch (const std::exception&) {
    }

    std::optional<std::string> failure;
    try {
        auto task = karat307_read_context(connection);
        // Read last and stored for the current and archive reads that follow in this session.
        context_ = co_await std::move(task);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        // A context from an earlier identification must not survive a failed one. The failure goes
        // to the log only, since the session still works through the base class's reads.
        context_.reset();
        log().warn("Не удалось кешировать контекст: {}", *failure);
    }
}

}  // namespace

std::unique_ptr<DriverSession> Karat307Driver::open_session(modbus::DeviceConnection& connection,
                                                            const records::Device& device) const {
    // A new session holds no context: until identify or prepare_regular_archives has read one, its
    // reads go the base class's way.
    return std::make_unique<KaratSession>(*this, connection, device);
}

}  // namespace zav::driver
