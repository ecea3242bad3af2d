#pragma once
// For tests and the bench only: polls of simulated meters while the database pauses.
//
// A poll of a model is run twice through the engine, each time against a fresh simulator
// of the model in the same state and with the same device id: once on a database that
// stays up (the reference), once on a test server of its own that is frozen (SIGSTOP:
// connections stay open, nothing answers) or stopped (and started again, its data kept in
// a file) for a while once the meter has seen a given number of requests.
// The readings each run stored are then compared one by one (device, timestamp, data type,
// values and status), and so are their archive-status marks.
//
//     const auto [ref, run] = reference_and_pause(model("karat307"), PollKind::regular, {Way::stop, 100, 15s});
//     EXPECT_TRUE(difference(ref.readings, run.stored).lost.empty());

#include "db/prepare.hpp"
#include "db/records.hpp"
#include "db/test_database.hpp"
#include "live/messages.hpp"
#include "records/archive_status.hpp"
#include "records/reading.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/poller.hpp"

#include "simulator.hpp"
#include "vzlet_tsrv/tsrv_simulator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace zav::tcp_poller::database_pause {

using Clock = std::chrono::steady_clock;
using records::DeviceType;
using records::PollDataType;

struct Model {
    std::string name;  // in test names and tables
    DeviceType type;
    std::uint8_t address = 1;
    std::function<std::unique_ptr<meter_sim::Simulator>()> simulator;  // a fresh meter, always in the same state
    std::vector<PollDataType> types;                                   // current first, then the archive kinds
    NaiveDateTime from, to;                                            // the archive period
};

inline NaiveDateTime at(int y, unsigned mo, unsigned d, unsigned h = 0) { return NaiveDateTime{y, mo, d, h, 0, 0, 0}; }

inline std::function<std::unique_ptr<meter_sim::Simulator>()> simulator(std::string name, std::uint8_t address,
                                                                        std::map<std::string, std::string> settings) {
    return [name = std::move(name), address, settings = std::move(settings)] {
        meter_sim::Options options;
        options.address = address;
        options.settings = settings;
        return meter_sim::make_simulator(name, options);
    };
}

// The models and their archives: a Karat-307 walk of 200 hourly records, a TV7 with three
// days of hourly and daily records, an SKS-3 walk of 120 hourly records, and a TSRV-024 with
// 36 hourly records; each with its current values.
inline const std::vector<Model>& models() {
    static const std::vector<Model> all{
        {"karat307",
         DeviceType::Karat307,
         1,
         simulator("karat307", 1, {{"records", "200"}}),
         {PollDataType::Current, PollDataType::Hourly},
         at(2024, 3, 15, 0),
         at(2024, 3, 23, 7)},
        {"tv7",
         DeviceType::Tv7,
         1,
         simulator("tv7", 1, {{"hourly", "72"}, {"daily", "3"}}),
         {PollDataType::Current, PollDataType::Hourly, PollDataType::Daily},
         at(2024, 3, 1, 0),
         at(2024, 3, 3, 23)},
        {"sks3",
         DeviceType::Sks3,
         5,
         simulator("sks3", 5, {{"records", "120"}}),
         {PollDataType::Current, PollDataType::Hourly},
         at(2024, 3, 1, 0),
         at(2024, 3, 5, 23)},
        {"tsrv024",
         DeviceType::VzletTsrv024,
         1,
         [] {
             auto sim = std::make_unique<meter_sim::TsrvSimulator>(1);
             meter_sim::preset_tsrv024(*sim, 1710505800 /* 15.03.2024 12:30 */, 36);
             return std::unique_ptr<meter_sim::Simulator>(std::move(sim));
         },
         {PollDataType::Current, PollDataType::Hourly},
         at(2024, 3, 14, 0),
         at(2024, 3, 15, 12)},
    };
    return all;
}

inline const Model& model(std::string_view name) {
    for (const auto& m : models()) {
        if (m.name == name) return m;
    }
    throw std::invalid_argument("no such model: " + std::string(name));
}

enum class PollKind { regular, interactive };
enum class Way { freeze, stop };

inline const char* kind_name(PollKind k) { return k == PollKind::regular ? "regular" : "interactive"; }
inline const char* way_name(Way w) { return w == Way::freeze ? "freeze" : "stop"; }

struct Pause {
    Way way = Way::freeze;
    std::size_t at_request = 1;  // the database pauses once the meter has seen this many requests
    std::chrono::milliseconds length{0};
};

// A reading as one line: device, time, data type, each value in full, status.
inline std::string described(const records::Reading& r) {
    std::string text = fmt::format("{} {} {}", r.device_id.to_string(), r.timestamp.to_rfc3339(),
                                   records::poll_data_type_name(r.data_type));
    for (const auto& v : r.values) {
        text += fmt::format(" | {}={} {} raw={} text={}", v.name, v.value, v.unit,
                            v.raw_value ? std::to_string(*v.raw_value) : "-", v.text_value.value_or("-"));
    }
    text += fmt::format(" | status={} {}", records::reading_status_name(r.status.kind()), r.status.text());
    return text;
}

// The readings stored in `db`, described and sorted.
inline std::vector<std::string> stored_readings(db::testing::TestDatabase& t) {
    std::vector<std::string> out;
    for (const auto& doc : t.run(t.db().collection("readings").find({})))
        out.push_back(described(records::reading_from_bson(doc)));
    std::sort(out.begin(), out.end());
    return out;
}

// The archive-status marks stored in `db`, one line per marked hour (device, month, data
// type, day, hour), sorted.
inline std::vector<std::string> stored_marks(db::testing::TestDatabase& t) {
    std::vector<std::string> out;
    for (const auto& doc : t.run(t.db().collection("archive_status").find({}))) {
        const auto status = records::archive_status_from_bson(doc);
        for (const auto& [day, hours] : status.days) {
            for (const auto hour : hours) {
                out.push_back(fmt::format("{} {}-{:02} {} day {:02} hour {:02}", status.device_id.to_string(),
                                          status.year, status.month, records::poll_data_type_name(status.data_type),
                                          day, hour));
            }
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The current values' timestamp of every run: the driver's clock, fixed. Runs made at
// once share it: each fixes it for its length, and the caller holds a FixedDriverNow of
// its own with this instant around them all, so that one run's end unfixes nothing.
inline DateTime fixed_now() { return DateTime::parse("2024-03-25T12:00:00Z"); }

struct PollRun {
    std::size_t requests = 0;  // the meter's requests in the poll
    // What the poll says it got: the journal line of a regular poll, the readings count of
    // an interactive poll's "finished".
    std::string outcome;
};

// One poll of `m` through the engine against a fresh simulator, on the database of `t`,
// with the device `device_id`. `watch` runs beside the poll with the simulator (it reads
// the requests the meter has seen) and a stop token set when the poll has ended.
inline PollRun poll_once(const Model& m, PollKind kind, db::testing::TestDatabase& t, const Uuid& device_id,
                         const std::function<void(meter_sim::Simulator&, std::stop_token)>& watch = {}) {
    const driver::FixedDriverNow now(fixed_now());
    auto sim = m.simulator();
    auto meter = meter_sim::serve(*sim);
    t.run(db::ensure_readings_index(t.db()));
    t.run(db::ensure_archive_status_index(t.db()));
    records::Device device;
    device.id = device_id;
    device.name = "Прибор " + m.name;
    device.device_type = m.type;
    device.modbus_address = m.address;
    device.connection = records::ClientConnection{"127.0.0.1", meter->port()};
    t.run(db::insert_devices(t.db(), {device}));

    auto [events, heard] = async::make_broadcast_pair<live::LiveEvent>(64);  // the last events are kept
    PollerHandles handles{t.db(),
                          events,
                          std::make_shared<async::RwLock<config::PollConfig>>(config::PollConfig{}),
                          std::make_shared<ActivePolls>(),
                          std::make_shared<live::Journal>(),
                          std::make_shared<db::JournalWriter>(t.db()),
                          default_driver_lookup()};
    PollCommand command;
    if (kind == PollKind::regular) {
        command.value = PollDevice{device.id, m.types, std::nullopt, m.from, m.to};
    } else {
        PollDeviceInteractive c;
        c.device_id = device.id;
        c.session_id = Uuid::new_v4();
        c.data_types = m.types;
        c.from = m.from;
        c.to = m.to;
        command.value = c;
    }
    std::optional<std::jthread> watcher;
    if (watch) watcher.emplace([&watch, &sim](std::stop_token stop) { watch(*sim, stop); });
    t.run(handle_poll_command(std::make_shared<PollCommand>(std::move(command)), handles));
    if (watcher) {
        watcher->request_stop();
        watcher->join();
    }
    PollRun out;
    out.requests = sim->requests().size();
    if (kind == PollKind::regular) {
        const auto journal =
            db::testing::run([&]() -> boost::asio::awaitable<std::deque<scheduler::SchedulerJournalRecord>> {
                auto guard = co_await handles.recent_journal->read();
                co_return *guard;
            }());
        for (const auto& line : journal) out.outcome = line.message;
    } else {
        while (auto got = heard.try_recv()) {
            if (std::holds_alternative<async::Closed>(*got)) break;
            const auto* event = std::get_if<live::LiveEvent>(&*got);
            const auto* progress = event ? std::get_if<live::PollProgress>(&(*event)->value) : nullptr;
            const auto* finished = progress ? std::get_if<live::PollFinished>(&progress->event) : nullptr;
            if (finished) out.outcome = fmt::format("получено показаний: {}", finished->readings_count);
        }
    }
    return out;
}

struct Reference {
    std::vector<std::string> readings;  // described and sorted
    std::vector<std::string> marks;     // as stored_marks
    std::size_t requests = 0;           // the meter's requests in the poll
    std::string outcome;                // as PollRun
    double seconds = 0;                 // the poll's length
};

// The poll without any fault, on the shared test server.
inline Reference reference(const Model& m, PollKind kind, const Uuid& device_id) {
    Reference out;
    db::testing::TestDatabase t("pause_ref");
    const auto start = Clock::now();
    const auto run = poll_once(m, kind, t, device_id);
    out.requests = run.requests;
    out.outcome = run.outcome;
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    out.readings = stored_readings(t);
    out.marks = stored_marks(t);
    return out;
}

struct PauseRun {
    std::vector<std::string> stored;  // described and sorted
    std::vector<std::string> marks;   // as stored_marks
    std::string outcome;              // as PollRun
    std::size_t paused_at = 0;        // the meter's requests when the database paused
    bool paused = false;              // the database paused before the poll ended
    double outage_seconds = 0;        // from the freeze or stop until it answered again
    double poll_seconds = 0;
};

// The poll with `pause`, on a test server of its own (kept in a file when it is stopped).
inline PauseRun run_with_pause(const Model& m, PollKind kind, const Uuid& device_id, const Pause& pause) {
    db::testing::OwnTestServer server(pause.way == Way::stop ? db::testing::OwnTestServer::Storage::file
                                                             : db::testing::OwnTestServer::Storage::memory);
    db::testing::TestDatabase t("pause", server.uri());
    PauseRun out;
    std::atomic<bool> fired{false};
    Clock::time_point outage_start{}, outage_end{};
    const auto start = Clock::now();
    // The pause, on the watcher's thread; a server that cannot be stopped, thawed or started
    // again fails the run once the poll has ended.
    std::exception_ptr pause_failure;
    const auto pause_database = [&](meter_sim::Simulator& sim, std::stop_token stop) {
        while (!stop.stop_requested() && sim.requests().size() < pause.at_request)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (stop.stop_requested()) return;
        out.paused_at = sim.requests().size();
        fired = true;
        outage_start = Clock::now();
        try {
            if (pause.way == Way::freeze) {
                server.freeze();
            } else {
                server.stop();
            }
            std::this_thread::sleep_for(pause.length);
            if (pause.way == Way::freeze) {
                server.thaw();
            } else {
                server.restart();
            }
        } catch (...) {
            pause_failure = std::current_exception();
        }
        outage_end = Clock::now();
    };
    out.outcome = poll_once(m, kind, t, device_id, pause_database).outcome;
    if (pause_failure) std::rethrow_exception(pause_failure);
    out.poll_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    out.paused = fired;
    out.outage_seconds = std::chrono::duration<double>(outage_end - outage_start).count();
    out.stored = stored_readings(t);
    out.marks = stored_marks(t);
    return out;
}

// What a run with a pause stored beside the reference: what it lost and what it stored
// that the reference did not.
struct Difference {
    std::vector<std::string> lost;
    std::vector<std::string> unexpected;
};

inline Difference difference(const std::vector<std::string>& expected, const std::vector<std::string>& stored) {
    Difference out;
    std::set_difference(expected.begin(), expected.end(), stored.begin(), stored.end(), std::back_inserter(out.lost));
    std::set_difference(stored.begin(), stored.end(), expected.begin(), expected.end(),
                        std::back_inserter(out.unexpected));
    return out;
}

// The reference and the run with `pause` at once (the reference on the shared test server).
inline std::pair<Reference, PauseRun> reference_and_pause(const Model& m, PollKind kind, const Pause& pause) {
    const driver::FixedDriverNow now(fixed_now());
    const Uuid device_id = Uuid::new_v4();
    Reference ref;
    std::exception_ptr failure;
    std::thread reference_thread([&] {
        try {
            ref = reference(m, kind, device_id);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    PauseRun run;
    try {
        run = run_with_pause(m, kind, device_id, pause);
    } catch (...) {
        reference_thread.join();
        throw;
    }
    reference_thread.join();
    if (failure) std::rethrow_exception(failure);
    return {std::move(ref), std::move(run)};
}

}  // namespace zav::tcp_poller::database_pause
