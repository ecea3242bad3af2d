#pragma once
// The engine's test bench: a test database, the live channel with a receiver, a scripted
// driver plugged in through the driver lookup, and devices served by fake meters.

#include "api/ws/messages.hpp"
#include "db/prepare.hpp"
#include "db/records.hpp"
#include "db/test_database.hpp"
#include "json/writer.hpp"
#include "tcp_poller/driver/session.hpp"
#include "tcp_poller/modbus/registers.hpp"
#include "tcp_poller/poller.hpp"
#include "tcp_poller/test_support.hpp"

#include "fake_meter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace zav::tcp_poller::test_support {

using records::PollDataType;
using records::Reading;

// A driver whose answers the test chooses. Each operation first makes `reads` real
// register reads on the connection (so every poll has real exchanges), then returns the
// chosen readings and lines or throws the chosen error. Its `exchanges` hold only the
// successful reads, as a driver's own list does.
class ScriptedDriver : public driver::Driver {
public:
    struct Answer {
        Answer(std::vector<Reading> readings = {}, std::vector<std::string> log_lines = {},
               std::optional<modbus::ModbusError> error = {})
            : readings(std::move(readings)), log_lines(std::move(log_lines)), error(std::move(error)) {}
        std::vector<Reading> readings;
        std::vector<std::string> log_lines;
        std::optional<modbus::ModbusError> error;
        int reads = 1;
        std::function<void()> before;  // runs first (to cancel a poll, count polls in flight, ...)
    };
    struct ArchiveCall {
        PollDataType kind;
        NaiveDateTime from;
        NaiveDateTime to;
        std::optional<std::uint16_t> max_records;
    };

    void on_current(Answer a) {
        std::lock_guard lock(mutex_);
        current_.push_back(std::move(a));
    }
    void on_archive(Answer a) {
        std::lock_guard lock(mutex_);
        archive_.push_back(std::move(a));
    }
    std::vector<ArchiveCall> archive_calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::function<boost::asio::awaitable<void>()> hold_current;  // awaited before each current read

    std::vector<driver::DriverCapability> capabilities() const override { return {}; }

    boost::asio::awaitable<driver::DriverPollResult> poll_current(modbus::DeviceConnection& connection,
                                                                  const records::Device&) const override {
        if (hold_current) co_await hold_current();
        auto answer = take(current_);
        co_return co_await play(connection, std::move(answer));
    }

    boost::asio::awaitable<driver::DriverPollResult> read_archive(modbus::DeviceConnection& connection,
                                                                  const records::Device&,
                                                                  driver::ArchiveRequest request,
                                                                  const async::CancellationToken&) const override {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({request.data_type, request.from.value_or(NaiveDateTime{}),
                              request.to.value_or(NaiveDateTime{}), request.max_records});
        }
        auto answer = take(archive_);
        co_return co_await play(connection, std::move(answer));
    }

private:
    Answer take(std::deque<Answer>& queue) const {
        std::lock_guard lock(mutex_);
        if (queue.empty()) return {};
        auto a = std::move(queue.front());
        queue.pop_front();
        return a;
    }
    static boost::asio::awaitable<driver::DriverPollResult> play(modbus::DeviceConnection& connection, Answer a) {
        if (a.before) a.before();
        driver::DriverPollResult result;
        for (int i = 0; i < a.reads; ++i) {
            auto read = modbus::modbus_read_registers(connection, modbus::RegisterKind::Holding, 0, 1);
            co_await std::move(read);
        }
        if (a.error) throw *a.error;
        result.readings = std::move(a.readings);
        result.log_lines = std::move(a.log_lines);
        co_return result;
    }

    mutable std::mutex mutex_;
    mutable std::deque<Answer> current_;
    mutable std::deque<Answer> archive_;
    mutable std::vector<ArchiveCall> calls_;
};

inline NaiveDateTime naive(int y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0) {
    return NaiveDateTime{y, mo, d, h, mi, s, 0};
}

inline Reading reading(const Uuid& device, std::string_view timestamp, PollDataType type = PollDataType::Current,
                       double value = 1.5) {
    return Reading{device, DateTime::parse(timestamp), type, {{"Q", value, "Гкал", std::nullopt, std::nullopt}}, {}};
}

// A walking model whose meter holds the hours 00:00–09:00 of 05.03.2026 and stops answering
// when the walk reaches the hour `gone_at` (none: it answers every hour), after handing over
// the hours before it. Each walk notes the hour it starts from.
struct CutWalk {
    static inline std::optional<unsigned> gone_at;
    static inline std::vector<unsigned> started_at;
};

inline boost::asio::awaitable<driver::DriverPollResult> cut_walk(modbus::DeviceConnection&,
                                                                 const records::Device& device,
                                                                 driver::ArchiveRequest request,
                                                                 const async::CancellationToken&,
                                                                 driver::RangeOutput output) {
    driver::DriverPollResult result;
    CutWalk::started_at.push_back(request.from->hour);
    for (unsigned h = request.from->hour; h <= std::min(request.to->hour, 9u); ++h) {
        if (CutWalk::gone_at == h) throw modbus::ModbusError::io(modbus::IoKind::other, "нет ответа");
        auto hand =
            driver::hand_reading(output, result,
                                 reading(device.id, fmt::format("2026-03-05T{:02}:00:00Z", h), PollDataType::Hourly));
        if (!co_await std::move(hand)) break;
    }
    co_return result;
}

// The driver of that model: its hourly archive walked by cut_walk.
inline const driver::Driver& cut_walk_driver() {
    static const driver::FunctionDriver walking{
        driver::DriverFunctions{.capabilities = {driver::DriverCapability::HourlyArchive},
                                .read_current = nullptr,
                                .read_archive = nullptr,
                                .walk_archive = &cut_walk}};
    return walking;
}

// The engine with its handles. Its polls get `poll` as their settings: by default the limits of
// meters that answer; a case about a silent meter passes its short limit, or gives it to the
// silent meter's exchanges alone.
class EngineBench {
public:
    explicit EngineBench(const config::PollConfig& poll = answered_poll_config()) : handles(make_handles(poll)) {
        t.run(db::ensure_readings_index(t.db()));
        t.run(db::ensure_archive_status_index(t.db()));
    }

    // A device served at `port` of 127.0.0.1, stored.
    records::Device add_device(std::uint16_t port, std::string name = "ТВ-1", bool enabled = true) {
        auto d = test_device(records::DeviceType::Tv7);
        d.name = std::move(name);
        d.enabled = enabled;
        d.connection = records::ClientConnection{"127.0.0.1", port};
        t.run(db::insert_devices(t.db(), {d}));
        return d;
    }

    void store(const Reading& r) { t.run(db::save_reading(t.db(), r, false)); }

    template <typename T>
    T run(boost::asio::awaitable<T> a) {
        return test_support::run(io, std::move(a));
    }
    void run(boost::asio::awaitable<void> a) { test_support::run(io, std::move(a)); }

    // The live messages sent so far, as JSON.
    std::vector<std::string> live() {
        while (auto got = events_rx.try_recv()) {
            auto* message = std::get_if<live::LiveEvent>(&*got);
            if (!message) break;
            sent.push_back(api::ws_server_message_to_json(**message));
            messages.push_back(*message);
        }
        return sent;
    }
    // The live messages of one type, as values.
    template <typename V>
    std::vector<V> live_of() {
        live();
        std::vector<V> out;
        for (const auto& m : messages) {
            if (const auto* v = std::get_if<V>(&m->value)) out.push_back(*v);
        }
        return out;
    }
    // The events of the interactive poll, as JSON of their "event" only.
    std::vector<std::string> progress_events() {
        std::vector<std::string> out;
        for (const auto& p : live_of<live::PollProgress>()) {
            std::string text;
            json::Writer w(text);
            api::write_poll_progress_event(w, p.event);
            out.push_back(text);
        }
        return out;
    }

    std::vector<Reading> stored_readings() {
        std::vector<Reading> out;
        for (const auto& doc : t.run(t.db().collection("readings").find({})))
            out.push_back(records::reading_from_bson(doc));
        std::sort(out.begin(), out.end(), [](const Reading& a, const Reading& b) {
            return std::tie(a.timestamp, a.data_type) < std::tie(b.timestamp, b.data_type);
        });
        return out;
    }
    std::vector<records::ProtocolLog> protocol_logs() {
        std::vector<records::ProtocolLog> out;
        for (const auto& doc : t.run(t.db().collection("protocol_logs").find({}))) {
            out.push_back(records::protocol_log_from_bson(doc));
        }
        return out;
    }
    std::vector<scheduler::SchedulerJournalRecord> journal_documents() {
        std::vector<scheduler::SchedulerJournalRecord> out;
        for (const auto& doc : t.run(t.db().collection("scheduler_journal").find({}))) {
            out.push_back(scheduler::journal_record_from_bson(doc));
        }
        return out;
    }

    db::testing::TestDatabase t;
    boost::asio::io_context io;
    ScriptedDriver driver;
    live::EventReceiver events_rx;
    PollerHandles handles;
    std::vector<std::string> sent;
    std::vector<live::LiveEvent> messages;

private:
    PollerHandles make_handles(const config::PollConfig& poll) {
        auto [tx, rx] = async::make_broadcast_pair<live::LiveEvent>(100000);
        events_rx = std::move(rx);
        return PollerHandles{t.db(),
                             tx,
                             std::make_shared<async::RwLock<config::PollConfig>>(poll),
                             std::make_shared<tcp_poller::ActivePolls>(),
                             std::make_shared<live::Journal>(),
                             std::make_shared<db::JournalWriter>(t.db()),
                             [this](const records::DeviceType&) -> const driver::Driver& { return driver; }};
    }
};

}  // namespace zav::tcp_poller::test_support
