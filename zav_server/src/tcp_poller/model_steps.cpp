/*
 * Runs identification, current reads and archive reads for two meter models through readers that
 * need a context, and answers generic, nullopt or an empty value when neither applies. In an
 * interactive poll identify_model comes first and fills a slot of poll.contexts; the later reads
 * borrow the context from that slot and decline when it is empty. A regular poll instead carries
 * its context as a value from read_regular_units into read_regular_archive_range. Archive reads
 * give the reader two private channels, and two companions forward their contents into the shared
 * hand-over. Those channels are closed before a count, a result or a kept exception goes back to
 * the caller.
 */
#include "tcp_poller/model_steps.hpp"

#include "tcp_poller/driver/karat307/karat307.hpp"
#include "tcp_poller/driver/tsrv/vzlet_tsrv042/vzlet_tsrv042.hpp"
#include "tcp_poller/poller.hpp"
#include "tcp_poller/poller_common.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <exception>
#include <utility>
#include <vector>

namespace zav::tcp_poller {

namespace {

using detail::log;
using records::DeviceType;

bool is_model(const records::Device& device, DeviceType::Model model) { return device.device_type.model() == model; }

// "05.01.2024 07:08:09" of the meter's clock as read, the year as a plain number.
std::string device_clock_text(const driver::KaratClock& c) {
    return fmt::format("{:02}.{:02}.{} {:02}:{:02}:{:02}", c.day, c.month, c.year, c.hour, c.minute, c.second);
}

// --- Passing a reader's own channels on to the hand-over -----------------------------

boost::asio::awaitable<bool> pass_texts(async::Receiver<std::string> texts, ArchiveHandOver out) {
    // Drained to the end even when the hand-over's receiver is gone, so the reader never waits forever.
    while (auto text = co_await texts.recv()) {
        auto send = out.text(std::move(*text));
        co_await std::move(send);
    }
    // Reached when recv gives an empty optional, which needs the sender released in
    // ReaderChannels::close. The value is the same every time and close ignores it.
    co_return true;
}

// Counterpart of pass_texts for records; it also ignores a false from the hand-over, so the loop
// ends with the reader's channel and not earlier. The hand-over is taken by value, so the
// coroutine keeps its own copy of the sender while it is suspended.
boost::asio::awaitable<bool> pass_readings(async::Receiver<records::Reading> readings, ArchiveHandOver out) {
    while (auto reading = co_await readings.recv()) {
        auto send = out.reading(std::move(*reading));
        co_await std::move(send);
    }
    co_return true;
}

// A reader that reports on a text channel and a reading channel of its own: both are passed
// on to the hand-over as they come, each in its own order. `close` releases the senders and
// waits until everything sent has been handed over.
class ReaderChannels {
public:
    // Gives each companion the receiving end of one channel and leaves the sending ends in the
    // public members for the reader. Because two coroutines forward independently, the order
    // between a text and a reading in the hand-over is not fixed.
    explicit ReaderChannels(const boost::asio::any_io_executor& executor, ArchiveHandOver& out) {
        auto [text_tx, text_rx] = async::make_channel<std::string>(hand_over_capacity);
        auto [reading_tx, reading_rx] = async::make_channel<records::Reading>(hand_over_capacity);
        texts = std::move(text_tx);
        readings = std::move(reading_tx);
        text_pass_.emplace(executor, pass_texts(std::move(text_rx), out));
        reading_pass_.emplace(executor, pass_readings(std::move(reading_rx), out));
    }

    // Has to be awaited after the reader has finished, on success and on failure alike. The
    // senders are released before the joins because each pass ends only when its channel closes;
    // joining first would wait forever.
    boost::asio::awaitable<void> close() {
        texts = {};
        readings = {};
        co_await text_pass_->join();
        co_await reading_pass_->join();
    }

    // Readers borrow these two by reference or pointer, so this object must outlive the reader's
    // task.
    async::Sender<std::string> texts;
    async::Sender<records::Reading> readings;

private:
    // Optional because the constructor body fills them, after the channels they read from exist.
    std::optional<detail::Companion<bool>> text_pass_;
    std::optional<detail::Companion<bool>> reading_pass_;
};

// --- Identification -------------------------------------------------------------------

boost::asio::awaitable<void> identify_karat(InteractiveModelView& poll) {
    auto& connection = poll.connection;
    poll.emit_line("Чтение типа прибора...");
    {
        std::optional<std::string> failure;
        try {
            auto task = driver::karat307_read_model(connection);
            const auto model = co_await std::move(task);
            const auto text = fmt::format("Модель: {}", model.value.display_text());
            poll.emit_line(text);
            log().info("{}", text);
        } catch (const std::exception&) {
            // The current exception can be fetched only inside the handler, so its text is taken
            // here and reported after the handler has ended.
            failure = detail::text_of(std::current_exception());
        }
        if (failure) {
            const auto text = fmt::format("Ошибка чтения модели: {}", *failure);
            log().warn("{}", text);
            poll.emit_line(text);
        }
    }
    // The one cancellation check in this function. Returning here leaves the context slot as it
    // was; a cancel that comes later lets the remaining reads run, and identify_model then reports
    // it.
    if (poll.cancel.is_cancelled()) co_return;

    poll.emit_line("Чтение даты/времени прибора...");
    {
        std::optional<std::string> failure;
        try {
            auto task = driver::karat307_read_clock(connection);
            const auto clock = co_await std::move(task);
            const auto text = fmt::format("Время прибора: {}", device_clock_text(clock.value));
            poll.emit_line(text);
            log().info("{}", text);
        } catch (const std::exception&) {
            failure = detail::text_of(std::current_exception());
        }
        if (failure) {
            const auto text = fmt::format("Ошибка чтения времени: {}", *failure);
            log().warn("{}", text);
            poll.emit_line(text);
        }
    }

    poll.emit_line("Чтение заводских констант...");
    {
        std::optional<std::string> failure;
        try {
            auto task = driver::karat307_read_factory_constants(connection);
            const auto constants = co_await std::move(task);
            const auto& c = constants.value;
            poll.emit_line(fmt::format("Серийный номер: {}, каналы V={} R={} I={}", c.serial_number, c.channels_v,
                                       c.channels_r, c.channels_i));
            log().info("Серийный номер: {}", c.serial_number);
        } catch (const std::exception&) {
            failure = detail::text_of(std::current_exception());
        }
        if (failure) {
            log().warn("Ошибка чтения заводских констант: {}", *failure);
            poll.emit_line(fmt::format("Ошибка заводских констант: {}", *failure));
        }
    }

    // Firmware, battery and status are shown when they come; a failure shows nothing.
    try {
        auto task = driver::karat307_read_firmware(connection);
        const auto firmware = co_await std::move(task);
        poll.emit_line(fmt::format("Прошивка: {}", firmware.value));
    } catch (const std::exception&) {
    }
    try {
        auto task = driver::karat307_read_battery(connection);
        const auto battery = co_await std::move(task);
        poll.emit_line(fmt::format("Батарея: {:.2f} В", battery.value));
    } catch (const std::exception&) {
    }
    try {
        auto task = driver::karat307_read_status(connection);
        const auto status = co_await std::move(task);
        poll.emit_line(fmt::format("Статус: {}", device_health_text(status.value)));
    } catch (const std::exception&) {
    }

    // This read decides whether the later steps handle the meter themselves. Its failure goes to
    // the log but not to the operator, and the identification still counts as done.
    std::optional<std::string> failure;
    try {
        auto task = driver::karat307_read_context(connection);
        poll.contexts.karat = co_await std::move(task);
    } catch (const std::exception&) {
        failure = detail::text_of(std::current_exception());
    }
    if (failure) {
        // An empty slot makes read_current_with_context and read_archive_range_with_context return
        // nullopt. The reset also drops a context left from before, so a failed read cannot leave
        // an old one in use.
        poll.contexts.karat.reset();
        log().warn("Не удалось кешировать контекст: {}", *failure);
    }
}

// Wraps forward_progress_task, which yields nothing, in a coroutine with a bool result, as
// Companion<bool> is used for it.
boost::asio::awaitable<bool> forward_identification(async::Receiver<std::string> texts,
                                                    std::function<void(const std::string&)> live_line) {
    auto task = forward_progress_task(std::move(texts), std::move(live_line));
    co_await std::move(task);
    co_return true;
}

// Runs the context read and a forwarder side by side: the read puts its progress texts into a
// channel and the forwarder sends them to live_line, so they are not stored. The opening line and
// the clock line go through emit_line and are stored as well.
boost::asio::awaitable<void> identify_tsrv(InteractiveModelView& poll) {
    poll.emit_line(fmt::format("Идентификация: {}", poll.device.name));
    auto executor = co_await boost::asio::this_coro::executor;
    auto [progress_tx, progress_rx] = async::make_channel<std::string>(identification_text_capacity);
    std::optional<driver::tsrv042::TsrvDeviceContext> context;
    {
        detail::Companion<bool> forwarder(executor, forward_identification(std::move(progress_rx), poll.live_line));
        {
            // The context read never fails: a failed exchange leaves its defaults and a warning.
            auto sender = std::move(progress_tx);
            std::vector<modbus::ExchangeRecord> exchanges;  // the engine collects them from the connection
            auto task = driver::tsrv042::read_context(&sender, poll.connection, exchanges, poll.device);
            context = co_await std::move(task);
        }  // the sender goes: the forwarder sends what is left and ends
        co_await forwarder.join();
    }
    if (context->device_time) {
        poll.emit_line(fmt::format("Время прибора: {}", format_naive_datetime(*context->device_time)));
    }
    // Stored even when the context holds only defaults, so this slot is filled whenever the
    // function gets here, unlike the Karat slot, which a failed read empties.
    poll.contexts.tsrv = std::move(*context);
}

}  // namespace

// Answers generic without touching the connection for other models. Cancellation is looked at
// after the model's own reads, so a cancelled poll reports cancelled even if its context was
// already kept. A Karat whose reads all failed still reports identified.
boost::asio::awaitable<IdentifyOutcome> identify_model(InteractiveModelView& poll) {
    if (is_model(poll.device, DeviceType::Karat307)) {
        auto task = identify_karat(poll);
        co_await std::move(task);
    } else if (is_model(poll.device, DeviceType::VzletTsrv042)) {
        auto task = identify_tsrv(poll);
        co_await std::move(task);
    } else {
        co_return IdentifyOutcome::generic;
    }
    co_return poll.cancel.is_cancelled() ? IdentifyOutcome::cancelled : IdentifyOutcome::identified;
}

// The pointer form of any_cast gives null for an empty slot instead of throwing, so a missing
// context falls through to the nullopt at the end. The pointer leads into poll.contexts, so the
// slot must not change while the read is running.
boost::asio::awaitable<std::optional<driver::DriverPollResult>> read_current_with_context(InteractiveModelView& poll) {
    if (is_model(poll.device, DeviceType::Karat307)) {
        if (const auto* context = std::any_cast<driver::KaratContext>(&poll.contexts.karat)) {
            auto task = driver::karat307_read_current_with_context(poll.connection, poll.device, *context);
            co_return co_await std::move(task);
        }
    } else if (is_model(poll.device, DeviceType::VzletTsrv042)) {
        if (const auto* context = std::any_cast<driver::tsrv042::TsrvDeviceContext>(&poll.contexts.tsrv)) {
            auto task = driver::tsrv042::read_current_with_context(poll.connection, poll.device, *context);
            co_return co_await std::move(task);
        }
    }
    co_return std::nullopt;
}

// Declines before opening a channel when no context fits the model. Otherwise it lets the reader
// run, closes the channels and only then returns the count or rethrows, so the caller hears of the
// end after the reader's items have been passed on.
boost::asio::awaitable<std::optional<std::uint64_t>> read_archive_range_with_context(
    InteractiveModelView& poll, records::PollDataType kind, const ArchiveGap& range, std::optional<std::uint16_t> limit,
    bool first_range, ArchiveHandOver& out) {
    // The model test comes before each cast, so at most one of the two pointers is set and the
    // choice below needs to look at just one of them.
    const auto* karat = is_model(poll.device, DeviceType::Karat307)
                            ? std::any_cast<driver::KaratContext>(&poll.contexts.karat)
                            : nullptr;
    const auto* tsrv = is_model(poll.device, DeviceType::VzletTsrv042)
                           ? std::any_cast<driver::tsrv042::TsrvDeviceContext>(&poll.contexts.tsrv)
                           : nullptr;
    if (!karat && !tsrv) co_return std::nullopt;

    auto executor = co_await boost::asio::this_coro::executor;
    ReaderChannels channels(executor, out);
    std::uint64_t count = 0;
    std::exception_ptr failure;
    try {
        if (karat) {
            // Header lines on the kind's first range only; the count is the records read.
            auto task = driver::karat307_walk_archive(poll.connection, poll.device, *karat, kind, range.start,
                                                      range.end, std::nullopt, limit, poll.cancel,
                                                      driver::KaratWalkSinks{&channels.texts, &channels.readings},
                                                      first_range);
            const auto result = co_await std::move(task);
            // The walk keeps the records in its result besides sending them to the sink, so three
            // hourly records give a count of 3 here. The other reader returns its count directly.
            count = result.readings.size();
        } else {
            auto task = driver::tsrv042::read_archive_with_context(poll.connection, poll.device, kind, range.start,
                                                                   range.end, limit, poll.cancel, *tsrv, first_range,
                                                                   channels.texts, channels.readings);
            count = co_await std::move(task);
        }
    } catch (...) {
        // A handler cannot contain co_await, so the exception is kept here and rethrown once the
        // channels are closed.
        failure = std::current_exception();
    }
    // What the reader handed over before a failure stays handed over.
    auto close = channels.close();
    co_await std::move(close);
    if (failure) std::rethrow_exception(failure);
    co_return count;
}

// Wraps the context in a std::any, so the caller can hold it without knowing its type. There is no
// handler here: an exception from the read reaches the caller.
boost::asio::awaitable<std::any> read_regular_units(modbus::DeviceConnection& connection, const records::Device& device) {
    if (!is_model(device, DeviceType::Karat307)) co_return std::any{};
    auto task = driver::karat307_read_context(connection);
    co_return std::any(co_await std::move(task));
}

// Does not test the model: the type held in `units` decides, and an empty value gives nullopt
// before the connection is used.
boost::asio::awaitable<std::optional<driver::DriverPollResult>> read_regular_archive_range(
    const std::any& units, modbus::DeviceConnection& connection, const records::Device& device,
    records::PollDataType kind, const ArchiveGap& range, const async::CancellationToken& cancel, ArchiveHandOver& out) {
    const auto* context = std::any_cast<driver::KaratContext>(&units);
    if (!context) co_return std::nullopt;
    auto executor = co_await boost::asio::this_coro::executor;
    // The text channel carries nothing here because the walk gets a null text sink; its pass
    // simply ends at close.
    ReaderChannels channels(executor, out);
    std::optional<driver::DriverPollResult> result;
    std::exception_ptr failure;
    try {
        // Only the records go to the saver while the walk reads on; the walk's own lines come
        // back in its result, which the poll files after the range's exchanges (handing them to
        // the saver as well would file every line twice).
        auto task = driver::karat307_walk_archive(connection, device, *context, kind, range.start, range.end,
                                                  std::nullopt, std::nullopt, cancel,
                                                  driver::KaratWalkSinks{nullptr, &channels.readings}, false);
        result = co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    // Closing comes before the rethrow, as in the interactive read, so records sent before a
    // failure still reach the hand-over.
    auto close = channels.close();
    co_await std::move(close);
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

}  // namespace zav::tcp_poller
