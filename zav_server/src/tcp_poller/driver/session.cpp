/*
 * Carries what an archive read produces from a meter model's driver to its receiver, either item
 * by item during a walk or in bulk once the read has returned. FunctionDriver opens a walking
 * session when it has a walk function, and otherwise the base session, which forwards to the
 * driver. A walk calls hand_reading, hand_line or hand_pending, and the RangeOutput passed along
 * decides between the bounded channel and the walk's own result. The regular poll calls
 * prepare_regular_archives first, since its answer tells how read_archive_handing_records delivers
 * the log lines.
 */
#include "tcp_poller/driver/session.hpp"

#include "records/held_bytes.hpp"

namespace zav::driver {

// The variant's own size counts in full whichever alternative it holds, so even an empty text has
// a weight and uses up part of the byte bound.
std::size_t hand_over_weight(const HandOverItem& item) {
    const auto* reading = std::get_if<records::Reading>(&item);
    return sizeof(HandOverItem) +
           (reading != nullptr ? records::held_bytes(*reading) : records::held_bytes(std::get<std::string>(item)));
}

std::pair<async::Sender<HandOverItem>, async::Receiver<HandOverItem>> make_hand_over_channel() {
    return async::make_channel<HandOverItem>(hand_over_capacity, hand_over_bytes, &hand_over_weight);
}

// The session stores references to the driver, the connection and the device, so all three must
// outlive it.
std::unique_ptr<DriverSession> Driver::open_session(modbus::DeviceConnection& connection,
                                                    const records::Device& device) const {
    return std::make_unique<DriverSession>(*this, connection, device);
}

namespace {

// `item` handed over by `send` when the range has an output, else kept in `kept`.
template <class Item, class Send>
boost::asio::awaitable<bool> hand(RangeOutput output, std::vector<Item>& kept, Item item, Send send) {
    // Without an output there is no receiver to lose, so the answer is true and the walk goes on.
    if (output.out == nullptr) {
        kept.push_back(std::move(item));
        co_return true;
    }
    auto sending = send(*output.out, std::move(item));
    co_return co_await std::move(sending);
}

}  // namespace

// Not a coroutine itself: it returns the awaitable of `hand`, which refers to result.readings, so
// `result` must stay alive until that awaitable has finished.
boost::asio::awaitable<bool> hand_reading(RangeOutput output, DriverPollResult& result, records::Reading reading) {
    return hand(output, result.readings, std::move(reading),
                [](ArchiveHandOver& out, records::Reading r) { return out.reading(std::move(r)); });
}

boost::asio::awaitable<bool> hand_line(RangeOutput output, DriverPollResult& result, std::string line) {
    return hand(output, result.log_lines, std::move(line),
                [](ArchiveHandOver& out, std::string l) { return out.text(std::move(l)); });
}

// `pending` must be a different object from `result`: without an output, items are appended to
// `result` while `pending` is being iterated.
boost::asio::awaitable<bool> hand_pending(RangeOutput output, DriverPollResult& result, DriverPollResult& pending) {
    bool receiver = true;
    for (auto& line : pending.log_lines) {
        if (!receiver) break;
        auto send = hand_line(output, result, std::move(line));
        receiver = co_await std::move(send);
    }
    for (auto& reading : pending.readings) {
        // `receiver` carries over from the lines, so a refusal there stops the records too: with
        // three lines and the receiver gone at the first, no reading is offered.
        if (!receiver) break;
        auto send = hand_reading(output, result, std::move(reading));
        receiver = co_await std::move(send);
    }
    // What is left is moved-from or no longer wanted; clearing lets the caller refill `pending`
    // without sending empty leftovers.
    pending.log_lines.clear();
    pending.readings.clear();
    co_return receiver;
}

namespace {

// The session of a model that walks its archive: each range's records and lines are handed
// over as the walk reads them, so a walk holds one record at a time beside the hand-over's
// queue. Every range of the regular poll opens with the kind's header lines, as the model's
// archive read does.
class WalkingSession final : public DriverSession {
public:
    WalkingSession(const Driver& driver, modbus::DeviceConnection& connection, const records::Device& device,
                   WalkArchiveFunction walk)
        : DriverSession(driver, connection, device), walk_(walk) {}

    boost::asio::awaitable<std::uint64_t> read_archive_range(ArchiveRequest request,
                                                             const async::CancellationToken& cancel, bool first_range,
                                                             ArchiveHandOver& out) override {
        // The hand-over's counter runs on across ranges, so this range's count is a difference:
        // 120 before and 150 after give 30. It rises when a record is offered, so one refused by a
        // vanished receiver counts too.
        const auto before = out.readings_handed();
        auto task = walk_(connection_, device_, std::move(request), cancel, RangeOutput{&out, first_range});
        // The walk's returned result is dropped; with an output set, hand_reading and hand_line
        // leave nothing in it.
        co_await std::move(task);
        co_return out.readings_handed() - before;
    }

    boost::asio::awaitable<bool> prepare_regular_archives() override { co_return true; }

    boost::asio::awaitable<DriverPollResult> read_archive_handing_records(ArchiveRequest request,
                                                                          const async::CancellationToken& cancel,
                                                                          ArchiveHandOver& records) override {
        return walk_(connection_, device_, std::move(request), cancel, RangeOutput{&records, true});
    }

private:
    WalkArchiveFunction walk_;
};

}  // namespace

std::unique_ptr<DriverSession> FunctionDriver::open_session(modbus::DeviceConnection& connection,
                                                            const records::Device& device) const {
    if (functions_.walk_archive == nullptr) return Driver::open_session(connection, device);
    return std::make_unique<WalkingSession>(*this, connection, device, functions_.walk_archive);
}

boost::asio::awaitable<IdentifyOutcome> DriverSession::identify(OperatorLines, const async::CancellationToken&) {
    co_return IdentifyOutcome::generic;
}

boost::asio::awaitable<DriverPollResult> DriverSession::read_current() {
    return driver_.poll_current(connection_, device_);
}

// The driver returns the whole range before the first item is sent, so a read that throws hands
// over nothing. The answers of the sends are not looked at: the count is of records read, not of
// records received.
boost::asio::awaitable<std::uint64_t> DriverSession::read_archive_range(ArchiveRequest request,
                                                                        const async::CancellationToken& cancel, bool,
                                                                        ArchiveHandOver& out) {
    auto task = driver_.read_archive(connection_, device_, request, cancel);
    auto result = co_await std::move(task);
    for (auto& line : result.log_lines) {
        auto send = out.text(std::move(line));
        co_await std::move(send);
    }
    for (auto& reading : result.readings) {
        auto send = out.reading(std::move(reading));
        co_await std::move(send);
    }
    // Moving the elements out leaves the vector's size unchanged, so it still gives the number
    // read.
    co_return result.readings.size();
}

boost::asio::awaitable<bool> DriverSession::prepare_regular_archives() { co_return false; }

boost::asio::awaitable<DriverPollResult> DriverSession::read_archive_handing_records(
    ArchiveRequest request, const async::CancellationToken& cancel, ArchiveHandOver& records) {
    auto task = driver_.read_archive(connection_, device_, std::move(request), cancel);
    auto result = co_await std::move(task);
    for (auto& reading : result.readings) {
        auto send = records.reading(std::move(reading));
        co_await std::move(send);
    }
    // Only moved-from readings remain; they are removed so that the caller does not take them for
    // records beside the lines it gets back.
    result.readings.clear();
    co_return result;
}

}  // namespace zav::driver
