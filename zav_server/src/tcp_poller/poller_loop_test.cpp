// The poller loop and the poll task of a regular command: the journal texts, the
// de-duplication of the journal, a burst of commands all in flight at once, the loop's
// end while polls run on, and the progress entry's single writer.

#include "device_link/listener.hpp"
#include "tcp_poller/journal.hpp"
#include "tcp_poller/poller_test_support.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gmock/gmock.h>

#include <atomic>

namespace zav::tcp_poller {
namespace {

using namespace std::chrono_literals;
using namespace test_support;
using ::testing::ElementsAre;

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

class PollTask : public ::testing::Test {
protected:
    PollTask() : meter(fake_meter::FakeMeter::modbus_slave({})) {}
    void poll(PollDevice command) {
        bench.run(handle_poll_command(std::make_shared<PollCommand>(PollCommand{std::move(command)}), bench.handles));
    }
    std::vector<std::string> listed() {
        std::vector<std::string> out;
        auto list = bench.t.run(bench.handles.recent_journal->read());
        for (const auto& e : *list) out.push_back(fmt::format("{} {}", scheduler::log_level_name(e.level), e.message));
        return out;
    }
    EngineBench bench;
    std::unique_ptr<fake_meter::FakeMeter> meter;
};

TEST_F(PollTask, TheOutcomeOfEachPollIsJournalled) {
    const auto device = bench.add_device(meter->port(), "ТВ-1");
    std::vector<Reading> five;
    for (int i = 0; i < 5; ++i) five.push_back(reading(device.id, fmt::format("2026-03-01T0{}:00:00Z", i)));
    std::vector<Reading> seven;
    for (int i = 0; i < 7; ++i) seven.push_back(reading(device.id, fmt::format("2026-03-0{}T00:00:00Z", i + 1)));
    bench.driver.on_current({five});
    bench.driver.on_archive({seven});
    const auto missing = Uuid::new_v4();
    LogCapture log("zav_server::tcp_poller");
    poll(PollDevice{device.id, std::vector{PollDataType::Current}, {}, {}, {}});
    poll(PollDevice{device.id, std::vector{PollDataType::Events}, {}, naive(2026, 3, 1), naive(2026, 3, 8)});
    poll(PollDevice{device.id, std::vector<PollDataType>{}, {}, {}, {}});
    poll(PollDevice{missing, {}, {}, {}, {}});
    EXPECT_THAT(listed(), ElementsAre("info ТВ-1: опрос завершён (5 показаний)",
                                      "info ТВ-1: опрос завершён (текущие: 0, архивы: 7)", "info ТВ-1: опрос завершён",
                                      fmt::format("error {}: Устройство {} не найдено", missing, missing)));
    EXPECT_THAT(log.lines("ERROR"), ElementsAre(fmt::format("Ошибка опроса: Устройство {} не найдено", missing)));
    const auto docs = bench.journal_documents();
    ASSERT_EQ(docs.size(), 4u);
    for (const auto& d : docs) {
        EXPECT_FALSE(d.rule_id.has_value());
        EXPECT_FALSE(d.rule_name.has_value());
        EXPECT_FALSE(d.progress.has_value());
    }
    const auto live = bench.live_of<live::SchedulerLog>();
    ASSERT_EQ(live.size(), 4u);
    EXPECT_EQ(live[3].device_name, missing.to_string());
    EXPECT_EQ(live[3].device_id, missing);
}

// A rule's command carries the place its run took: the poll runs in it and takes none more (a
// share of one place, held by the command, would never let it begin otherwise); a command whose
// run has ended is dropped unbegun and its place goes back.
TEST_F(PollTask, ARulesCommandRunsInThePlaceItCarriesOrIsDroppedWhenItsRunEnded) {
    const auto device = bench.add_device(meter->port(), "ТВ-1");
    bench.driver.on_current({std::vector<Reading>{reading(device.id, "2026-03-01T00:00:00Z")}});
    const auto share = std::make_shared<MeterShare>(1);
    bench.handles.meter_share = share;
    const auto command = [&](const async::CancellationToken& stop) {
        PollDevice c{device.id, std::vector{PollDataType::Current}, {}, {}, {}};
        auto run = std::make_shared<RunShare>();
        run->place = bench.t.run(share->take(MeterShare::Turn::rule_poll));
        run->run_stop = stop;
        c.run = std::move(run);
        return c;
    };
    const async::CancellationToken ended;
    ended.cancel();
    poll(command(ended));
    EXPECT_THAT(listed(), ::testing::IsEmpty());
    EXPECT_EQ(share->held(), 0u);
    poll(command(async::CancellationToken{}));
    EXPECT_THAT(listed(), ElementsAre("info ТВ-1: опрос завершён (1 показаний)"));
    EXPECT_EQ(share->held(), 0u);
}

// A rule's change or deletion ends its poll under way (its run's poll_stop): while it waits
// for a silent meter's answer, at once and not at the answer's time-out, with nothing stored and
// no failure marked; in the archives, keeping the current values it stored and its protocol log,
// and reading no further. Either way its exchanges are logged and the journal says it was ended.
TEST_F(PollTask, ARulesChangeEndsItsPollUnderWayAndKeepsWhatItRead) {
    const std::string ended = "warning ТВ-1: опрос прерван — правило изменено или удалено";
    {
        SCOPED_TRACE("waiting for a silent meter");
        const auto silent =
            fake_meter::FakeMeter::with_handler([](const auto&) { return fake_meter::Answer::silence(); });
        const auto device = bench.add_device(silent->port(), "ТВ-1");
        // A minute's response time-out: only the stop can end the exchange soon.
        bench.handles.poll_config = std::make_shared<async::RwLock<config::PollConfig>>(test_poll_config(60'000, 100));
        PollDevice command{device.id, std::vector{PollDataType::Current}, {}, {}, {}};
        auto run = std::make_shared<RunShare>();
        const auto stop = run->poll_stop;
        command.run = std::move(run);
        boost::asio::steady_timer timer(bench.io, 200ms);
        timer.async_wait([stop](boost::system::error_code) { stop.cancel(); });
        const auto began = std::chrono::steady_clock::now();
        poll(command);
        // The exchange waiting for its answer ends at the stop, well within a tenth of its
        // time-out, and no other begins.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 6s);
        EXPECT_THAT(listed(), ElementsAre(ended));
        EXPECT_THAT(bench.stored_readings(), ::testing::IsEmpty());
        EXPECT_THAT(bench.live_of<live::DeviceStatus>(), ::testing::IsEmpty());
        EXPECT_EQ(bench.protocol_logs().size(), 1u);  // the unanswered exchange
        bench.t.run(bench.handles.recent_journal->write())->clear();
    }
    {
        SCOPED_TRACE("in the archives");
        bench.handles.poll_config = std::make_shared<async::RwLock<config::PollConfig>>(answered_poll_config());
        const auto device = bench.add_device(meter->port(), "ТВ-1");
        bench.driver.on_current({std::vector<Reading>{reading(device.id, "2026-03-01T00:00:00Z")}});
        PollDevice command{device.id, std::nullopt, {}, naive(2026, 3, 1), naive(2026, 3, 8)};
        auto run = std::make_shared<RunShare>();
        ScriptedDriver::Answer archive({reading(device.id, "2026-03-02T00:00:00Z", PollDataType::Hourly)});
        archive.before = [stop = run->poll_stop] { stop.cancel(); };
        command.run = std::move(run);
        bench.driver.on_archive(std::move(archive));
        poll(command);
        EXPECT_THAT(listed(), ElementsAre(ended));
        ASSERT_EQ(bench.stored_readings().size(), 1u);
        EXPECT_EQ(bench.stored_readings()[0].data_type, PollDataType::Current);
        EXPECT_EQ(bench.driver.archive_calls().size(), 1u);  // neither the other ranges nor the daily archive
        EXPECT_EQ(bench.protocol_logs().size(), 2u);
    }
}

TEST_F(PollTask, ARepeatedOutcomeIsSentLiveButListedAndStoredOnce) {
    const auto device = bench.add_device(meter->port(), "ТВ-1");
    const JournalContext rule{"Правило", Uuid::new_v4(), Uuid::new_v4()};
    poll(PollDevice{device.id, std::vector<PollDataType>{}, rule, {}, {}});
    poll(PollDevice{device.id, std::vector<PollDataType>{}, {}, {}, {}});
    EXPECT_THAT(listed(), ElementsAre("info ТВ-1: опрос завершён"));
    EXPECT_EQ(bench.journal_documents().size(), 1u);
    EXPECT_EQ(bench.live_of<live::SchedulerLog>().size(), 2u);
    // The rule's context is not written into the outcome entry.
    EXPECT_FALSE(bench.journal_documents()[0].rule_id.has_value());
}

// Mend: values of one progress entry are written one at a time, in call order, and the
// stored document ends on the last of them.
TEST_F(PollTask, ProgressEntriesOfOnePollEndOnTheLastValuesInOneDocument) {
    const JournalContext journal{"Правило", Uuid::new_v4(), Uuid::new_v4()};
    const auto device = Uuid::new_v4();
    auto calls = [&]() -> boost::asio::awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        for (std::uint32_t i = 1; i <= 60; ++i) {
            journal_progress(executor, PollContext{bench.handles.db, bench.handles.events, device, "ТВ-1", journal},
                             "Часовой архив", fmt::format("ТВ-1: Часовой архив {}/60", i), i, 60);
            if (i % 7 == 0) co_await sleep_for(1ms);
        }
        co_await progress_writes_settled();
    };
    bench.run(calls());
    const auto docs = bench.journal_documents();
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].message, "ТВ-1: Часовой архив 60/60");
    EXPECT_EQ(docs[0].progress, (scheduler::JournalProgress{"Часовой архив", 60, 60}));
    EXPECT_EQ(bench.live_of<live::SchedulerLog>().size(), 60u);  // every value still goes out live
    EXPECT_TRUE(listed().empty());                               // progress never enters the list
}

// A burst of commands runs all at once, each poll on a strand of its own (its connection's
// operations, which end one another, never run at once on two threads), and the loop ends while
// the polls run on.
TEST_F(PollTask, ABurstOfCommandsRunsAllAtOnceAndTheLoopEndsWhilePollsRunOn) {
    constexpr int burst = 200;
    std::vector<records::Device> devices;
    for (int i = 0; i < burst; ++i) {
        auto d = test_device(records::DeviceType::Tv7);
        d.name = fmt::format("Счётчик {}", i);
        d.connection = records::ClientConnection{"127.0.0.1", meter->port()};
        devices.push_back(d);
    }
    bench.t.run(db::insert_devices(bench.t.db(), devices));
    std::atomic<int> in_flight = 0;
    std::atomic<int> most = 0;
    std::atomic<bool> release = false;
    std::atomic<int> on_strands = 0;  // each poll's operations end one another on a strand of its own
    bench.driver.hold_current = [&]() -> boost::asio::awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        if (executor.target<boost::asio::strand<boost::asio::any_io_executor>>()) ++on_strands;
        most = std::max(most.load(), ++in_flight);
        while (!release) co_await sleep_for(5ms);
        --in_flight;
    };
    LogCapture log("zav_server::tcp_poller");
    int in_flight_when_stopped = -1;
    auto scenario = [&]() -> boost::asio::awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        {
            auto [tx, rx] = async::make_channel<live::PollCommandPtr>(live::poll_channel_capacity);
            boost::asio::co_spawn(executor, run_poller(std::move(rx), bench.handles), boost::asio::detached);
            for (const auto& d : devices) {
                co_await tx.send(std::make_shared<PollCommand>(PollCommand{PollDevice{d.id, {}, {}, {}, {}}}));
            }
            for (int i = 0; i < 2000 && in_flight < burst; ++i) co_await sleep_for(5ms);
        }  // the last sender goes
        while (!log.contains("Поллер остановлен")) co_await sleep_for(2ms);
        in_flight_when_stopped = in_flight;
        release = true;
        for (int i = 0; i < 4000 && bench.live_of<live::SchedulerLog>().size() < burst; ++i) co_await sleep_for(5ms);
    };
    bench.run(scenario());
    EXPECT_EQ(most, burst);
    EXPECT_EQ(on_strands, burst);
    EXPECT_EQ(in_flight_when_stopped, burst);
    EXPECT_EQ(bench.live_of<live::SchedulerLog>().size(), static_cast<std::size_t>(burst));
    const auto infos = log.lines("INFO");
    EXPECT_EQ(std::count(infos.begin(), infos.end(), "Поллер запущен"), 1);
    EXPECT_EQ(std::count(infos.begin(), infos.end(), "Поллер остановлен"), 1);
    EXPECT_EQ(listed().size(), live::journal_capacity);
}

// With the device-server link enabled, start-up also starts the link (see the start-up
// test of the server binary); disabled, nothing but the poller runs.
TEST_F(PollTask, ADisabledDeviceServerLinkStartsNothing) {
    LogCapture log("zav_server::tcp_poller");
    LogCapture link_log(murvo::log_target);
    config::MurvoDriverConfig murvo;
    murvo.enabled = false;
    {
        auto [tx, rx] = async::make_channel<live::PollCommandPtr>(live::poll_channel_capacity);
        murvo::start_murvo_link(bench.io.get_executor(), murvo, bench.handles.db, bench.handles.events);
        start_poller(bench.io.get_executor(), std::move(rx), bench.handles);
    }
    bench.io.restart();
    bench.io.run();
    EXPECT_THAT(log.lines("INFO"), ElementsAre("Поллер запущен", "Поллер остановлен"));
    EXPECT_THAT(link_log.lines("INFO"), ::testing::IsEmpty());
}

}  // namespace
}  // namespace zav::tcp_poller
