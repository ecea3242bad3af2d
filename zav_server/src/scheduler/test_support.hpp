#pragma once
// The scheduler's tests' fixture: the test database, a manual clock, the poll channel's
// receiver held by the test (a command taken from it and kept is a poll under way: a meter that
// never answers), the live events, and pages of two devices for the runs.

// GCC 12 at -O1 with the sanitizers takes the broadcast result's variant, where try_recv is
// inlined into the tests' live_types, for uninitialized: a false alarm of its flow analysis,
// silenced for that header's lines alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "async/broadcast.hpp"
#pragma GCC diagnostic pop

#include "api/ws/messages.hpp"
#include "async/channel.hpp"
#include "db/records.hpp"
#include "db/schedules.hpp"
#include "db/test_database.hpp"
#include "scheduler/operations.hpp"
#include "tcp_poller/poll_command.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zav::scheduler::testing {

using db::testing::TestDatabase;

struct Fixture {
    TestDatabase t{"scheduler"};
    boost::asio::io_context io;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(*DateTime::from_civil(2026, 3, 10, 9));
    std::pair<live::PollSender, live::PollReceiver> poll = async::make_channel<live::PollCommandPtr>(128);
    std::pair<live::EventSender, live::EventReceiver> events = async::make_broadcast_pair<live::LiveEvent>(1024);
    SchedulerPtr scheduler = std::make_shared<Scheduler>(poll.first, events.first, t.db(), clock);

    // Pages of two devices: a run's device list of three devices or more is read in parts.
    Fixture() { scheduler->device_lists->page = 2; }

    // Lets the background journal saves reach the database before the context goes away.
    ~Fixture() {
        io.restart();
        io.run_for(std::chrono::seconds(10));
    }

    // Runs the I/O context until `done` holds; database answers arrive from other threads.
    void drive_until(const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the scheduler never got there";
            io.restart();
            io.run_one_for(std::chrono::milliseconds(20));
        }
    }
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        std::optional<T> value;
        std::exception_ptr error;
        bool ended = false;
        boost::asio::co_spawn(
            io, [&]() -> boost::asio::awaitable<void> { value.emplace(co_await std::move(task)); },
            [&](std::exception_ptr e) {
                error = e;
                ended = true;
            });
        drive_until([&] { return ended; });
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
    void run(boost::asio::awaitable<void> task) {
        run([](boost::asio::awaitable<void> t) -> boost::asio::awaitable<int> {
            co_await std::move(t);
            co_return 0;
        }(std::move(task)));
    }

    std::vector<std::string> journal_texts() {
        std::vector<std::string> out;
        auto list = scheduler->journal->try_read();
        for (const auto& r : **list) out.push_back(r.message);
        return out;
    }
    // The commands sent so far, kept: each holds its place and its share of the run.
    std::vector<tcp_poller::PollDevice> run_commands() {
        std::vector<tcp_poller::PollDevice> out;
        while (auto c = poll.second.try_recv()) out.push_back(std::get<tcp_poller::PollDevice>(std::move((*c)->value)));
        return out;
    }
    std::vector<tcp_poller::PollDevice> commands() {
        std::vector<tcp_poller::PollDevice> out;
        while (auto c = poll.second.try_recv()) out.push_back(std::get<tcp_poller::PollDevice>((*c)->value));
        return out;
    }
    std::vector<std::string> live_types() {
        std::vector<std::string> out;
        while (auto got = events.second.try_recv()) {
            if (auto* e = std::get_if<live::LiveEvent>(&*got)) out.emplace_back(api::ws_server_message_to_json(**e));
        }
        return out;
    }
    records::Device device(std::string name, records::DeviceType type = records::DeviceType::Tv7, bool enabled = true) {
        records::Device d;
        d.id = Uuid::new_v4();
        d.name = std::move(name);
        d.device_type = std::move(type);
        d.enabled = enabled;
        t.run(db::insert_device(t.db(), d));
        return d;
    }
    PollSchedule rule(std::vector<Uuid> ids) {
        PollSchedule r;
        r.id = Uuid::new_v4();
        r.name = "Ночной опрос";
        r.device_ids = std::move(ids);
        r.enabled = true;
        r.poll_period = PollPeriod::last_n_days(2);
        return r;
    }
    // The same rule, stored: a run reads the list from the stored rule (change it no more).
    PollSchedule stored_rule(std::vector<Uuid> ids) {
        auto r = rule(std::move(ids));
        t.run(db::insert_schedule(t.db(), r));
        return r;
    }
    // A rule due every 10 s over two new devices, one a batch, that pauses 600 s after the first.
    PollSchedule pausing_rule() {
        auto r = rule({device("Д-1").id, device("Д-2").id});
        r.interval_secs = 10;
        r.batch_size = 1;
        r.batch_pause_secs = 600;
        return r;
    }
};

}  // namespace zav::scheduler::testing
