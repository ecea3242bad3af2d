// One scheduler rule run over many devices: a rule for the current month over N devices,
// each with its hourly archive_status document of the month, queued in batches to a
// receiver that drains the poll-command channel as the polling engine would (without
// polling). A share of the devices is complete and left out by the completeness find.
//
//     zav_scheduler_rule_load [--devices N] [--batch B] [--complete PERCENT] [--threads T]
//
// The database is ZAV_TEST_MONGODB_URI, else the checkout's shared test server. Prints the
// wall time of the run, the time of the completeness find alone (the same find the run
// makes, timed apart before the run), the commands received and commands per second over
// the run's wall time and between the first and the last command, and the journal lines
// the run wrote. The run's log lines (the batch lists among them) go to standard output too.
#include "async/channel.hpp"
#include "db/archive_status.hpp"
#include "db/prepare.hpp"
#include "db/records.hpp"
#include "db/schedules.hpp"
#include "db/test_database.hpp"
#include "log/log.hpp"
#include "records/archive_status.hpp"
#include "system/descriptors.hpp"
#include "scheduler/operations.hpp"
#include "tcp_poller/meter_share.hpp"
#include "tcp_poller/poll_command.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace zav;
using Clock = std::chrono::steady_clock;

struct Options {
    int devices = 10000;
    std::uint32_t batch = 500;
    int complete_percent = 50;
    int threads = 2;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--devices") o.devices = std::stoi(value);
        else if (key == "--batch") o.batch = static_cast<std::uint32_t>(std::stoul(value));
        else if (key == "--complete") o.complete_percent = std::clamp(std::stoi(value), 0, 100);
        else if (key == "--threads") o.threads = std::max(1, std::stoi(value));
        else throw std::runtime_error("unknown option " + key);
    }
    return o;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Stores `documents` a thousand at a time.
void insert_all(db::testing::TestDatabase& t, const char* collection, std::vector<bson::Document> documents) {
    for (std::size_t at = 0; at < documents.size(); at += 1000) {
        const auto end = std::min(at + 1000, documents.size());
        std::vector<bson::Document> part(std::make_move_iterator(documents.begin() + static_cast<std::ptrdiff_t>(at)),
                                         std::make_move_iterator(documents.begin() + static_cast<std::ptrdiff_t>(end)));
        t.run(t.db().collection(collection).insert_many(std::move(part)));
    }
}

// Takes every command off the channel until it closes, noting when the first and the last came.
asio::awaitable<void> drain(live::PollReceiver rx, std::atomic<std::uint64_t>& received,
                            std::atomic<std::int64_t>& first_at, std::atomic<std::int64_t>& last_at) {
    for (;;) {
        auto next = rx.recv();
        auto command = co_await std::move(next);
        if (!command) co_return;
        last_at = Clock::now().time_since_epoch().count();
        if (received++ == 0) first_at = last_at.load();
    }
}

}  // namespace

int main(int argc, char** argv) try {
    const Options o = parse(argc, argv);
    log::install();

    db::testing::TestDatabase t("rule_load");
    t.run(db::ensure_archive_status_index(t.db()));
    const DateTime now = DateTime::now();
    const CivilDateTime today = now.to_local();
    const std::size_t full_hours = static_cast<std::size_t>(today.day) * 24;

    std::vector<Uuid> ids;
    std::vector<bson::Document> devices, statuses;
    int complete = 0;
    for (int i = 0; i < o.devices; ++i) {
        records::Device d;
        d.id = Uuid::new_v4();
        d.name = fmt::format("Прибор-{}", i + 1);
        d.device_type = records::DeviceType::Tv7;
        d.modbus_address = 1;
        d.connection = records::ClientConnection{"127.0.0.1", 1};
        d.created_at = d.updated_at = now;
        ids.push_back(d.id);
        devices.push_back(records::device_to_bson(d));
        // Spread evenly: device i is complete when the running share falls behind.
        const bool is_complete = (i + 1) * o.complete_percent / 100 > complete;
        complete += is_complete ? 1 : 0;
        records::ArchiveStatus s;
        s.device_id = d.id;
        s.year = today.year;
        s.month = today.month;
        s.data_type = records::PollDataType::Hourly;
        const std::size_t hours = is_complete ? full_hours : full_hours - 1;
        for (std::size_t h = 0; h < hours; ++h) s.days[static_cast<std::uint32_t>(h / 24 + 1)].push_back(h % 24);
        s.updated_at = now;
        statuses.push_back(records::archive_status_to_bson(s));
    }
    const auto seed_started = Clock::now();
    insert_all(t, "devices", std::move(devices));
    insert_all(t, "archive_status", std::move(statuses));
    const double seed_s = seconds_since(seed_started);

    asio::io_context io(o.threads);
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < o.threads; ++i) threads.emplace_back([&io] { io.run(); });

    // The completeness find alone, as the run makes it.
    const auto find_started = Clock::now();
    const auto found =
        asio::co_spawn(io, db::find_month_archive_status(t.db(), ids, today.year, today.month), asio::use_future).get();
    const double find_s = seconds_since(find_started);

    auto [poll_tx, poll_rx] = async::make_channel<live::PollCommandPtr>(live::poll_channel_capacity);
    auto [events_tx, events_rx] = async::make_broadcast_pair<live::LiveEvent>(live::live_channel_capacity);
    auto scheduler = std::make_shared<scheduler::Scheduler>(poll_tx, events_tx, t.db());
    // The meters' share a server would have under this process's limit.
    scheduler->meter_share =
        std::make_shared<tcp_poller::MeterShare>(tcp_poller::meter_share_size(system::descriptor_limit()));
    poll_tx = {};
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::int64_t> first_at{0}, last_at{0};
    auto drained = asio::co_spawn(io, drain(std::move(poll_rx), received, first_at, last_at), asio::use_future);

    scheduler::PollSchedule rule;
    rule.id = Uuid::new_v4();
    rule.name = "Нагрузка";
    rule.device_ids = ids;
    rule.enabled = true;
    rule.data_types = std::vector{records::PollDataType::Hourly};
    rule.poll_period = scheduler::PollPeriod::current_month();
    rule.batch_size = o.batch;
    rule.batch_pause_secs = 0;
    scheduler::RuleRunState state;
    // A run reads its rule's list from the stored rule.
    asio::co_spawn(io, db::insert_schedule(t.db(), rule), asio::use_future).get();

    const auto run_started = Clock::now();
    asio::co_spawn(io, scheduler::run_rule(*scheduler, rule, state, scheduler::SchedulerConfig{}), asio::use_future)
        .get();
    const double run_s = seconds_since(run_started);
    const auto since_run = [&](std::int64_t at) {
        return at == 0 ? 0.0 : static_cast<double>(at - run_started.time_since_epoch().count()) * 1e-9;
    };
    const double first_command_s = since_run(first_at.load());
    const double last_command_s = since_run(last_at.load());
    const double queue_s = last_command_s - first_command_s;

    std::vector<std::string> lines;
    {
        auto list = scheduler->journal->try_read();
        for (const auto& r : **list) lines.push_back(r.message.substr(0, 60));
    }
    scheduler.reset();  // the last sender: the drain ends
    drained.get();
    work.reset();
    for (auto& th : threads) th.join();

    const std::uint64_t expected = static_cast<std::uint64_t>(o.devices - complete);
    fmt::print("devices={} complete={} batch={} threads={} seed_s={:.2f} database={}\n", o.devices, complete, o.batch,
               o.threads, seed_s, t.config().uri);
    fmt::print("completeness_find_s={:.3f} documents_found={}\n", find_s, found.size());
    fmt::print("run_wall_s={:.3f} first_command_s={:.3f} last_command_s={:.3f}\n", run_s, first_command_s,
               last_command_s);
    fmt::print(
        "commands={} expected={} commands_per_s={:.0f} (over the run) queue_commands_per_s={:.0f} (first to last)\n",
        received.load(), expected, static_cast<double>(received.load()) / run_s,
        queue_s > 0 ? static_cast<double>(received.load() - 1) / queue_s : 0.0);
    fmt::print("journal lines={} last=\"{}\"\n", lines.size(), lines.empty() ? "" : lines.back());
    return received.load() == expected && state.retry_count == 0 ? 0 : 1;
} catch (const std::exception& e) {
    std::fprintf(stderr, "zav_scheduler_rule_load: %s\n", e.what());
    return 1;
}
