// The interactive poll: its live "poll_progress" events in order, the stored protocol log,
// cancellation, the per-kind record limit and failed ranges.

#include "db/archive_status.hpp"
#include "json/writer.hpp"
#include "tcp_poller/poller_test_support.hpp"

#include <gmock/gmock.h>

namespace zav::tcp_poller {
namespace {

using namespace std::chrono_literals;
using namespace test_support;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Not;

// The events with the variable parts left out: an exchange is "exchange", a finish
// shows only its count.
std::vector<std::string> shape(const std::vector<live::PollProgress>& events) {
    // One string per event, in the order of arrival, so a test can compare a whole poll with
    // ElementsAre and notice a missing, extra or swapped event.
    std::vector<std::string> out;
    for (const auto& p : events) {
        if (std::holds_alternative<live::ExchangeEvent>(p.event)) {
            out.push_back("exchange");
        } else if (const auto* f = std::get_if<live::PollFinished>(&p.event)) {
            out.push_back(fmt::format("finished {}", f->readings_count));
        } else {
            // The remaining kinds go through the API's own writer, so the expectations below also
            // pin the JSON that clients receive, not only the C++ values.
            std::string text;
            json::Writer w(text);
            api::write_poll_progress_event(w, p.event);
            out.push_back(text);
        }
    }
    return out;
}

// Doubled braces are fmt's escape for literal ones: step("done") gives
// {"kind":"step_changed","payload":"done"}. The text goes in unescaped, so these three helpers
// suit only texts that JSON writes as they stand, without quotes or backslashes.
std::string step(std::string_view s) { return fmt::format(R"({{"kind":"step_changed","payload":"{}"}})", s); }
std::string line(std::string_view s) { return fmt::format(R"({{"kind":"log_line","payload":"{}"}})", s); }
// The payload here is an object with an "error" field, whereas step and line carry a bare string.
std::string failed(std::string_view s) { return fmt::format(R"({{"kind":"failed","payload":{{"error":"{}"}}}})", s); }

// Holds one bench and one fake meter per test, plus the helpers that build a command, run it and
// seed stored hours. GoogleTest constructs the fixture anew for each test, so logs, devices and
// live events of one test do not reach the next.
class InteractivePoll : public ::testing::Test {
protected:
    InteractivePoll() : meter(fake_meter::FakeMeter::modbus_slave({})) {}

    // Each command gets a session of its own. The kinds are kept as given, including order and
    // repeats; the period and the record limit stay at their defaults until the test sets them.
    PollDeviceInteractive command(const records::Device& device, std::vector<PollDataType> types) {
        PollDeviceInteractive c;
        c.device_id = device.id;
        c.session_id = Uuid::new_v4();
        c.data_types = std::move(types);
        return c;
    }
    // Runs the command through the poll task, registered in active_polls as the API does.
    void run(const PollDeviceInteractive& c) {
        {
            // The lock lives only in this block. It must be released before the poll runs, because
            // the entry has to disappear from the same map during the run, as the check at the end
            // of this method expects.
            std::lock_guard lock(bench.handles.active_polls->mutex);
            bench.handles.active_polls->polls.emplace(c.session_id, tcp_poller::ActivePoll{c.device_id, c.cancel});
        }
        // The handler receives a copy of the command. Cancelling through the test's own token
        // still reaches it, since copies of the token share one state; the cancellation tests rely
        // on this.
        bench.run(handle_poll_command(std::make_shared<PollCommand>(PollCommand{c}), bench.handles));
        std::lock_guard lock(bench.handles.active_polls->mutex);
        EXPECT_FALSE(bench.handles.active_polls->polls.contains(c.session_id));
    }
    void store_hourly(const records::Device& device, std::initializer_list<const char*> timestamps) {
        for (const char* ts : timestamps) {
            // An hour is seeded twice, as a reading and as its archive status, so that the poll
            // finds it already read and leaves it out of the ranges it asks for.
            const auto r = reading(device.id, ts, PollDataType::Hourly);
            bench.store(r);
            bench.t.run(db::upsert_archive_status(bench.t.db(), r));
        }
    }
    static std::vector<Reading> readings_from(const Uuid& device, int first_minute, int count) {
        std::vector<Reading> out;
        // Timestamps run one minute apart from midnight of 4 March: first_minute 60 and count 50
        // give 01:00 to 01:49. Calls with separate minute spans therefore never produce
        // duplicates. The readings are marked Daily even for hourly polls, which lets the
        // end-to-end test see that they are stored under the kind that was asked for.
        for (int i = first_minute; i < first_minute + count; ++i) {
            out.push_back(
                reading(device, fmt::format("2026-03-04T{:02}:{:02}:00Z", i / 60, i % 60), PollDataType::Daily));
        }
        return out;
    }

    // Declared before the meter, so it is built first and destroyed last.
    EngineBench bench;
    std::unique_ptr<fake_meter::FakeMeter> meter;
};

// Covers the polls that stop before a connection exists. Whatever the reason, the operator gets a
// "failed" event last, while no protocol log is stored and no device status is published.
TEST_F(InteractivePoll, EarlyEndsEmitOnlyTheirEvents) {
    const auto refused = fake_meter::refused_port();
    struct Case {
        const char* name;
        // A function rather than a ready device: it is called inside the loop, just before its
        // poll. The server mode case empties the devices collection, so a device added up front
        // for a later case would be lost.
        std::function<records::Device()> device;
        bool cancelled;
        std::function<std::vector<std::string>(const records::Device&)> events;
    };
    const std::vector<Case> cases{
        {"not in the database",
         [] {
             auto d = test_device(records::DeviceType::Tv7);
             return d;
         },
         false, [](const records::Device& d) { return std::vector{failed(fmt::format("Прибор {} не найден", d.id))}; }},
        {"server mode",
         [&] {
             // add_device stores a device with a TCP address; the stored copy is then replaced by
             // one with the same id and a server connection, because the poll looks the device up
             // in the database.
             auto d = bench.add_device(1);
             d.connection = records::ServerConnection{4001};
             bench.t.run(bench.t.db().devices_collection().delete_many({}));
             bench.t.run(db::insert_devices(bench.t.db(), {d}));
             return d;
         },
         false, [](const records::Device&) { return std::vector{failed("Server mode не поддерживается")}; }},
        {"cancelled before connecting", [&] { return bench.add_device(meter->port()); }, true,
         [&](const records::Device&) {
             return std::vector{step("connecting"),
                                line(fmt::format("Подключение к 127.0.0.1:{} (Modbus ID: 1)...", meter->port())),
                                failed("Опрос отменён")};
         }},
        {"refused connection", [&] { return bench.add_device(refused); }, false,
         [&](const records::Device&) {
             return std::vector{step("connecting"),
                                line(fmt::format("Подключение к 127.0.0.1:{} (Modbus ID: 1)...", refused)),
                                step("error"), failed("Ошибка подключения (3 попыток): IO: Connection refused")};
         }},
    };
    {
        // The block ends the write access to the config before the first poll needs to read it.
        // The value 3 shows up again in the expected "3 попыток" of the refused connection.
        auto config = bench.t.run(bench.handles.poll_config->write());
        config->connect_retries = 3;
    }
    for (const auto& c : cases) {
        // live_of gathers the pending events into the bench's messages and the next line empties
        // them; both are needed, or the previous case's events would be compared with this one's.
        bench.live_of<live::PollProgress>();  // forget what came before
        bench.messages.clear();
        const auto device = c.device();
        auto cmd = command(device, {PollDataType::Current});
        if (c.cancelled) cmd.cancel.cancel();
        run(cmd);
        EXPECT_THAT(shape(bench.live_of<live::PollProgress>()), ElementsAreArray(c.events(device))) << c.name;
        EXPECT_TRUE(bench.protocol_logs().empty()) << c.name;
        EXPECT_TRUE(bench.live_of<live::DeviceStatus>().empty()) << c.name;
    }
    // Only the cancelled case points at this meter, so zero connections proves that the
    // cancellation was noticed before dialling, although the connecting step had already been
    // announced.
    EXPECT_EQ(meter->connections(), 0u);
}

TEST_F(InteractivePoll, ACancellationDuringIdentificationEndsThePollAfterIt) {
    const auto device = bench.add_device(meter->port());
    auto cmd = command(device, {PollDataType::Current});
    // The driver is taken when identification starts: the operator stops the poll right then.
    bench.handles.driver_lookup = [&, token = cmd.cancel](const records::DeviceType&) -> const driver::Driver& {
        token.cancel();
        return bench.driver;
    };
    run(cmd);
    EXPECT_THAT(shape(bench.live_of<live::PollProgress>()),
                ElementsAre(step("connecting"),
                            line(fmt::format("Подключение к 127.0.0.1:{} (Modbus ID: 1)...", meter->port())),
                            line("Подключено"), step("identifying"), line("Прибор: ТВ-1 (Tv7)"),
                            failed("Опрос отменён")));
    // Reading never began, so there is neither a log to store nor a status to publish.
    EXPECT_TRUE(bench.protocol_logs().empty());
    EXPECT_TRUE(bench.live_of<live::DeviceStatus>().empty());
}

TEST_F(InteractivePoll, CurrentValuesAndALimitedArchiveEndToEnd) {
    const auto device = bench.add_device(meter->port());
    // These two readings are returned again by the driver below, which makes them the two
    // duplicates of the expected event.
    bench.store(reading(device.id, "2026-03-01T10:00:00Z"));
    bench.store(reading(device.id, "2026-03-01T11:00:00Z"));
    // Five readings, of which 10:00 and 11:00 are already stored. The last is marked Hourly, yet
    // the final count of five Current readings shows it is stored as Current.
    bench.driver.on_current({{reading(device.id, "2026-03-01T10:00:00Z"), reading(device.id, "2026-03-01T11:00:00Z"),
                              reading(device.id, "2026-03-01T12:00:00Z"), reading(device.id, "2026-03-01T13:00:00Z"),
                              reading(device.id, "2026-03-01T14:00:00Z", PollDataType::Hourly)},
                             {"строка драйвера"}});
    // Stored 02:00 and 04:00 of 00:00-05:59: three gaps. 60 and then 50 records exhaust
    // the limit of 100, so the third range is not read.
    store_hourly(device, {"2026-03-05T02:00:00Z", "2026-03-05T04:00:00Z"});
    // Sixty records use up 60 of the limit of 100, so the second range is asked for 40. It answers
    // with 50, and all of them are kept: the limit stops further ranges but does not trim an
    // answer.
    bench.driver.on_archive({readings_from(device.id, 0, 60), {"текст архива"}});
    bench.driver.on_archive({readings_from(device.id, 60, 50)});
    // Current is asked for twice. The "Чтение данных" line repeats it as given, but the values are
    // read once, before the archives.
    auto cmd = command(device, {PollDataType::Current, PollDataType::Hourly, PollDataType::Current});
    cmd.from = naive(2026, 3, 5);
    // The period includes its last hour: 00:00 to 05:59 covers six hours, two of them stored,
    // which leaves 00, 01, 03 and 05 in three ranges.
    cmd.to = naive(2026, 3, 5, 5, 59);
    cmd.max_records = 100;
    run(cmd);

    // The archive's own texts go through the kind's task, beside the poll's lines: they are
    // checked apart from the order.
    auto events = shape(bench.live_of<live::PollProgress>());
    // The count of one also checks that the text was sent exactly once.
    EXPECT_EQ(std::erase(events, line("текст архива")), 1u);
    EXPECT_THAT(events,
                ElementsAre(step("connecting"),
                            line(fmt::format("Подключение к 127.0.0.1:{} (Modbus ID: 1)...", meter->port())),
                            line("Подключено"), step("identifying"), line("Прибор: ТВ-1 (Tv7)"), step("reading"),
                            line("Чтение данных: текущие, часовые, текущие"), line("Чтение текущих значений..."),
                            "exchange", line("строка драйвера"), R"({"kind":"duplicate_found","payload":{"count":2}})",
                            line("Текущие значения: 5 показаний"), line("Чтение часовых архива..."),
                            line("4 часов требуют чтения (3 диапазонов)"),
                            line("Диапазон 1/3: 05.03.2026 00:00 — 05.03.2026 01:59"), "exchange",
                            line("Диапазон 2/3: 05.03.2026 03:00 — 05.03.2026 03:59"), "exchange",
                            line("Архив часовых: 110 записей (110 сохранено)"), step("done"),
                            line("Получено показаний: 115"), "finished 115"));
    const auto calls = bench.driver.archive_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].max_records, 100u);
    EXPECT_EQ(calls[1].max_records, 40u);
    EXPECT_EQ(calls[0].from, naive(2026, 3, 5));
    EXPECT_EQ(calls[0].to, naive(2026, 3, 5, 1, 59));

    // Exchanges are numbered live from 1; the stored log numbers them from 0.
    std::vector<std::uint32_t> live_sequences;
    for (const auto& p : bench.live_of<live::PollProgress>()) {
        if (const auto* e = std::get_if<live::ExchangeEvent>(&p.event)) live_sequences.push_back(e->sequence);
    }
    EXPECT_THAT(live_sequences, ElementsAre(1u, 2u, 3u));
    const auto logs = bench.protocol_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].session_id, cmd.session_id);
    EXPECT_EQ(logs[0].result_status, records::ReadingStatus());
    ASSERT_EQ(logs[0].exchanges.size(), 3u);
    EXPECT_EQ(logs[0].exchanges[2].sequence, 2u);
    std::vector<std::string> stored_lines;
    for (const auto& l : logs[0].log_lines) stored_lines.push_back(l.text);
    EXPECT_THAT(stored_lines, Contains("текст архива"));
    // The closing total is sent live but is absent from the stored log.
    EXPECT_THAT(stored_lines, Not(Contains("Получено показаний: 115")));
    EXPECT_THAT(bench.live_of<live::DeviceStatus>(), ElementsAre(live::DeviceStatus{device.id, true, std::nullopt}));
    // Three new current values and 110 archive records. The two duplicates are not announced,
    // though the total of 115 in "finished" includes them.
    EXPECT_EQ(bench.live_of<live::NewReading>().size(), 113u);
    const auto stored = bench.stored_readings();
    EXPECT_EQ(std::count_if(stored.begin(), stored.end(),
                            [](const Reading& r) { return r.data_type == PollDataType::Hourly; }),
              112);  // 110 read, 2 stored before
    EXPECT_EQ(std::count_if(stored.begin(), stored.end(),
                            [](const Reading& r) { return r.data_type == PollDataType::Current; }),
              5);

    // The whole message of a step change.
    const auto first = bench.live().front();
    EXPECT_EQ(
        first,
        fmt::format(
            R"({{"type":"poll_progress","data":{{"device_id":"{}","session_id":"{}","event":{{"kind":"step_changed","payload":"connecting"}}}}}})",
            device.id, cmd.session_id));
}

TEST_F(InteractivePoll, AFailingMiddleRangeIsSkippedAndTheStatusFollowsTheReadings) {
    const auto device = bench.add_device(meter->port());
    store_hourly(device, {"2026-03-05T02:00:00Z", "2026-03-05T04:00:00Z"});
    bench.driver.on_archive({readings_from(device.id, 0, 2)});
    // An answer without records or texts, only an error. The ranges on either side succeed with
    // two records and one, hence the total of three.
    bench.driver.on_archive({{}, {}, modbus::ModbusError::timeout(300ms)});
    bench.driver.on_archive({readings_from(device.id, 2, 1)});
    auto cmd = command(device, {PollDataType::Hourly});
    cmd.from = naive(2026, 3, 5);
    cmd.to = naive(2026, 3, 5, 5, 59);
    run(cmd);
    const auto events = shape(bench.live_of<live::PollProgress>());
    EXPECT_THAT(events, Contains(line("Ошибка диапазона 2: Таймаут ответа: 300ms, пропуск")));
    EXPECT_THAT(events, Contains(line("Диапазон 3/3: 05.03.2026 05:00 — 05.03.2026 05:59")));
    EXPECT_THAT(events, Contains(line("Архив часовых: 3 записей (3 сохранено)")));
    EXPECT_EQ(bench.driver.archive_calls().size(), 3u);
    const auto logs = bench.protocol_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].result_status, records::ReadingStatus());  // readings were stored

    // A failed current read and nothing stored: connection_error.
    EngineBench other;
    const auto device2 = other.add_device(meter->port());
    other.driver.on_current({{}, {}, modbus::ModbusError::timeout(300ms)});
    PollDeviceInteractive c2 = command(device2, {PollDataType::Current});
    other.run(poll_device_interactive(c2, other.handles));
    EXPECT_THAT(shape(other.live_of<live::PollProgress>()),
                Contains(line("Ошибка текущих значений: Таймаут ответа: 300ms")));
    const auto logs2 = other.protocol_logs();
    ASSERT_EQ(logs2.size(), 1u);
    EXPECT_EQ(logs2[0].result_status, records::ReadingStatus::ConnectionError);
    EXPECT_THAT(other.live_of<live::DeviceStatus>(), ElementsAre(live::DeviceStatus{device2.id, false, std::nullopt}));
}

// A walk that fails after handing records over counts them in its kind's line as they are
// stored; one cut before its first record counts none, one whole counts them all.
TEST_F(InteractivePoll, AWalkCutByItsMeterCountsTheRecordsItHandedOver) {
    bench.handles.driver_lookup = [](const records::DeviceType&) -> const driver::Driver& { return cut_walk_driver(); };
    struct Case {
        // How many records are handed over before the failure. Zero means a failure before the
        // first record and differs from nullopt, which lets the walk finish with all ten.
        std::optional<unsigned> gone_at;
        const char* summary;
        bool failed;
    };
    for (const auto& c : {Case{6, "Архив часовых: 6 записей (6 сохранено)", true},
                          Case{0, "Архив часовых: 0 записей (0 сохранено)", true},
                          Case{std::nullopt, "Архив часовых: 10 записей (10 сохранено)", false}}) {
        SCOPED_TRACE(c.summary);
        // Events of the earlier cases stay in the bench, so their number is noted here and that
        // many are dropped from the front after the run.
        const auto before = bench.live_of<live::PollProgress>().size();
        // A new device for each case has no stored hours yet, so the previous case's records
        // cannot shrink the range or turn into duplicates.
        const auto device = bench.add_device(meter->port(), fmt::format("Обходчик {}", c.gone_at.value_or(99)));
        CutWalk::gone_at = c.gone_at;
        auto cmd = command(device, {PollDataType::Hourly});
        cmd.to = naive(2026, 3, 5, 9, 59);
        run(cmd);
        auto progress = bench.live_of<live::PollProgress>();
        progress.erase(progress.begin(), progress.begin() + static_cast<std::ptrdiff_t>(before));
        const auto events = shape(progress);
        EXPECT_THAT(events, Contains(line(c.summary)));
        if (c.failed) {
            EXPECT_THAT(events, Contains(line("Ошибка диапазона 1: IO: нет ответа, пропуск")));
        }
        const auto stored = bench.stored_readings();
        EXPECT_EQ(std::count_if(stored.begin(), stored.end(),
                                [&](const Reading& r) { return r.device_id == device.id; }),
                  c.gone_at.value_or(10));
    }
    // The setting is static and outlives the fixture; left in place, it would carry over to later
    // users of this driver.
    CutWalk::gone_at.reset();
}

// A stop ends the exchange under way (it does not wait for the meter's answer), then the kind and
// the reading: nothing of the range is stored, no further kind is read.
TEST_F(InteractivePoll, CancellingDuringArchivesEndsTheExchangeTheKindAndTheReading) {
    const auto device = bench.add_device(meter->port());
    // The stored 02:00 splits the period into two ranges, 00:00-01:59 and 03:00-03:59. A single
    // archive call at the end therefore shows that the second range was skipped too, not just the
    // daily kind.
    store_hourly(device, {"2026-03-05T02:00:00Z"});
    auto cmd = command(device, {PollDataType::Hourly, PollDataType::Daily});
    cmd.from = naive(2026, 3, 5);
    cmd.to = naive(2026, 3, 5, 3, 59);
    ScriptedDriver::Answer first(readings_from(device.id, 0, 2));
    // Runs before the scripted answer is delivered, so the two records exist in the script but
    // never reach the poll.
    first.before = [token = cmd.cancel] { token.cancel(); };
    bench.driver.on_archive(std::move(first));
    run(cmd);
    const auto events = shape(bench.live_of<live::PollProgress>());
    EXPECT_THAT(events, Contains(line("Ошибка диапазона 1: IO: Operation canceled, пропуск")));
    EXPECT_THAT(events, Contains(line("Архив часовых: 0 записей (0 сохранено)")));
    // Once reading has begun, a stop is reported as a log line and the poll still closes with
    // "finished" and a stored log, unlike the earlier stops that end in a "failed" event.
    EXPECT_THAT(events, Contains(line("Опрос отменён")));
    EXPECT_THAT(events, Not(Contains(line("Чтение суточных архива..."))));
    EXPECT_EQ(events.back(), "finished 0");
    EXPECT_EQ(bench.driver.archive_calls().size(), 1u);
    EXPECT_EQ(bench.protocol_logs().size(), 1u);
}

TEST_F(InteractivePoll, NothingAskedStillConnectsIdentifiesAndFinishes) {
    const auto device = bench.add_device(meter->port());
    auto cmd = command(device, {});
    run(cmd);
    const auto events = shape(bench.live_of<live::PollProgress>());
    EXPECT_THAT(events, Contains(line("Чтение данных: ")));
    EXPECT_EQ(events.back(), "finished 0");
    const auto logs = bench.protocol_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(logs[0].exchanges.empty());
    // With no kind asked, nothing failed, so the log keeps the default status. The device status
    // is nevertheless false, because no readings were obtained.
    EXPECT_EQ(logs[0].result_status, records::ReadingStatus());
    EXPECT_THAT(bench.live_of<live::DeviceStatus>(), ElementsAre(live::DeviceStatus{device.id, false, std::nullopt}));
}

}  // namespace
}  // namespace zav::tcp_poller
