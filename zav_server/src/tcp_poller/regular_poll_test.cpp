// The regular poll against the test database, fake meters and a scripted driver: stored
// readings, archive-status marks, the protocol log, the journal and the live events.

#include "tcp_poller/journal.hpp"
#include "tcp_poller/driver/session.hpp"
#include "tcp_poller/poller_common.hpp"
#include "tcp_poller/poller_test_support.hpp"
#include "tcp_poller/saver.hpp"

#include "db/archive_status.hpp"

#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <optional>
#include <set>

namespace zav::tcp_poller {
namespace {

using namespace std::chrono_literals;
using namespace test_support;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each test gets its own bench and a fake meter answering as a Modbus slave, because GoogleTest
// constructs the fixture anew. Scripted answers and the meter's connection count therefore never
// carry over from one test to the next.
class RegularPoll : public ::testing::Test {
protected:
    RegularPoll() : meter(fake_meter::FakeMeter::modbus_slave({})) {}
    EngineBench bench;
    std::unique_ptr<fake_meter::FakeMeter> meter;
};

TEST_F(RegularPoll, CurrentValuesAreStoredMarkedAndLoggedWithDuplicatesSkipped) {
    const auto device = bench.add_device(meter->port());
    // This reading collides with the first one the driver returns: 1 stored beforehand + 3
    // returned - 1 duplicate gives the 3 stored readings checked below.
    bench.store(reading(device.id, "2026-03-01T10:00:00Z"));
    bench.driver.on_current(
        {{reading(device.id, "2026-03-01T10:00:00Z"), reading(device.id, "2026-03-01T11:00:00Z", PollDataType::Hourly),
          reading(device.id, "2026-03-01T12:00:00Z")},
         {"строка драйвера"}});
    LogCapture log("zav_server::tcp_poller");
    // The fields after the id are the kinds, the journal context and the period's two ends. With
    // all of them absent, the poll makes the current-values call and no archive call.
    const auto counts = bench.run(poll_device(PollDevice{device.id, {}, {}, {}, {}}, bench.handles));
    // The first count is of current readings, the second of archive readings. The duplicate is
    // counted in the 3, although only the two new readings raise a live event.
    EXPECT_EQ(counts, (PollCounts{3, 0}));

    const auto stored = bench.stored_readings();
    ASSERT_EQ(stored.size(), 3u);
    for (const auto& r : stored) EXPECT_EQ(r.data_type, PollDataType::Current);  // the hourly one too
    EXPECT_EQ(bench.live_of<live::NewReading>().size(), 2u);
    EXPECT_THAT(bench.live_of<live::DeviceStatus>(), ElementsAre(live::DeviceStatus{device.id, true, std::nullopt}));
    const auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "DEBUG Дубликат показания пропущен"), 1);

    const auto logs = bench.protocol_logs();
    ASSERT_EQ(logs.size(), 1u);
    ASSERT_EQ(logs[0].exchanges.size(), 1u);
    EXPECT_EQ(logs[0].exchanges[0].sequence, 0u);
    EXPECT_EQ(logs[0].exchanges[0].request_hex, "01 03 00 00 00 01 84 0A");
    EXPECT_EQ(logs[0].exchanges_ok, 1u);
    EXPECT_EQ(logs[0].result_status, records::ReadingStatus());
    // The number in a log entry is how many exchanges had been made before the line. The driver's
    // line follows its single read, so it carries 1.
    EXPECT_THAT(logs[0].log_lines, ElementsAre(records::LogEntry{1, "строка драйвера"}));
    // The reading status of the month goes out once the readings are saved (the March ones
    // do not count in the current month, so nothing is sent for them).
    EXPECT_TRUE(bench.live_of<live::ReadingStatusUpdated>().empty());
}

// A poll of many exchanges stores its log within the bounds it is given: the first and the
// last exchanges under their own numbers, every exchange counted, and a line where the gap is
// naming what was left out.
TEST_F(RegularPoll, AManyExchangePollStoresItsLogWithinItsBounds) {
    const auto device = bench.add_device(meter->port());
    // The 2 and the 3 are how many exchanges are kept at the head and at the tail. The two larger
    // bounds are wide enough to cut nothing here.
    bench.handles.protocol_log.exchanges = {2, 1 << 20, 3, 1 << 20};
    ScriptedDriver::Answer answer{{reading(device.id, "2026-03-01T10:00:00Z")}, {"строка драйвера"}};
    // One driver call makes twelve exchanges, numbered 0 to 11.
    answer.reads = 12;
    bench.driver.on_current(std::move(answer));
    EXPECT_EQ(bench.run(poll_device(PollDevice{device.id, {}, {}, {}, {}}, bench.handles)), (PollCounts{1, 0}));

    const auto logs = bench.protocol_logs();
    ASSERT_EQ(logs.size(), 1u);
    std::vector<std::uint32_t> kept;
    for (const auto& e : logs[0].exchanges) kept.push_back(e.sequence);
    // The head keeps 0 and 1, the tail 9, 10 and 11. The seven between them, 2 to 8, are the ones
    // the log line names, and the tail is not renumbered.
    EXPECT_THAT(kept, ElementsAre(0u, 1u, 9u, 10u, 11u));
    // The totals cover the dropped exchanges too: twelve requests of 8 bytes make 96 bytes sent,
    // though only five exchanges are stored.
    EXPECT_EQ(logs[0].exchanges_ok, 12u);
    EXPECT_EQ(logs[0].bytes_tx_ok, 12u * 8);
    // The shortening line stands at 2, right after the kept head. The driver's line keeps its
    // place after all twelve exchanges, so positions refer to the full poll and not to the stored
    // list.
    EXPECT_THAT(logs[0].log_lines,
                ElementsAre(records::LogEntry{2,
                                              "Лог сокращён: обмены 2–8 не сохранены (7 из 12), сохранены первые 2 "
                                              "и последние 3"},
                            records::LogEntry{12, "строка драйвера"}));
}

TEST_F(RegularPoll, ADisabledDeviceIsNotTouched) {
    // The last argument adds the device as disabled.
    const auto device = bench.add_device(meter->port(), "Выключен", false);
    LogCapture log("zav_server::tcp_poller");
    EXPECT_EQ(bench.run(poll_device(PollDevice{device.id, {}, {}, {}, {}}, bench.handles)), PollCounts{});
    EXPECT_THAT(log.lines(), ElementsAre(fmt::format("DEBUG Устройство {} отключено, пропускаем", device.id)));
    // Zero connections shows that the enabled check comes before the connect, not merely before
    // the first read.
    EXPECT_EQ(meter->connections(), 0u);
    EXPECT_TRUE(bench.live().empty());
}

TEST_F(RegularPoll, AnEmptyListConnectsAndStoresNothing) {
    const auto device = bench.add_device(meter->port());
    // The update after a poll reports the current month only, so the mark has to be dated today. A
    // fixed date would leave the update empty, as in the first test.
    const auto today = DateTime::now();
    bench.store(reading(device.id, today.to_rfc3339(), PollDataType::Hourly));
    bench.t.run(db::upsert_archive_status(bench.t.db(), reading(device.id, today.to_rfc3339(), PollDataType::Hourly)));
    // An empty list is not the same as an absent one: absent reads the current values, empty reads
    // nothing at all, and the given start of the period does not change that.
    EXPECT_EQ(bench.run(poll_device(PollDevice{device.id, std::vector<PollDataType>{}, {}, naive(2026, 1, 1), {}},
                                    bench.handles)),
              PollCounts{});
    // The meter counts a connection on its own side, so the test waits for the first one before
    // comparing the exact number.
    EXPECT_TRUE(meter->wait_connections(1));
    EXPECT_EQ(meter->connections(), 1u);
    // With no read made there is nothing to log and no result from which to call the device online
    // or offline.
    EXPECT_TRUE(bench.protocol_logs().empty());
    EXPECT_TRUE(bench.live_of<live::DeviceStatus>().empty());
    // The reading-status update still runs: the device has this month's status.
    const auto updates = bench.live_of<live::ReadingStatusUpdated>();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].status.hourly_count, 1u);
}

TEST_F(RegularPoll, FailedCurrentReadsGiveTheirStatusAndTheArchivesAreStillRead) {
    struct Case {
        const char* name;
        modbus::ModbusError error;
        records::ReadingStatus status;
    };
    // Each error of the driver call has one stored status. An exception answer becomes a device
    // error that carries the error's text, and an I/O error counts as a connection error even when
    // its cause is invalid data.
    const std::vector<Case> cases{
        {"time-out", modbus::ModbusError::timeout(300ms), records::ReadingStatus::Timeout},
        {"exception answer", modbus::ModbusError::exception(3, 2),
         records::ReadingStatus::device_error(modbus::ModbusError::exception(3, 2).what())},
        {"crc", modbus::ModbusError::crc(1, 2), records::ReadingStatus::CrcError},
        {"io", modbus::ModbusError::io(modbus::IoKind::invalid_data, "мусор"), records::ReadingStatus::ConnectionError},
    };
    for (const auto& c : cases) {
        // This bench hides the fixture's one, so each case starts with no readings, logs or events
        // of the case before. Only the meter is shared.
        EngineBench bench;
        const auto device = bench.add_device(meter->port());
        // The third part of an answer is the error the call ends with; readings and lines stay
        // empty.
        bench.driver.on_current({{}, {}, c.error});
        bench.driver.on_archive({{reading(device.id, "2026-03-02T00:00:00Z", PollDataType::Daily)}});
        // The period lies within 2 March, so the daily archive has one gap and the driver gets one
        // archive call.
        const auto counts = bench.run(poll_device(PollDevice{device.id,
                                                             std::vector{PollDataType::Current, PollDataType::Daily},
                                                             {},
                                                             naive(2026, 3, 2),
                                                             naive(2026, 3, 2, 12)},
                                                  bench.handles));
        // The failed current read adds nothing to the first count, though its marker is stored.
        // The 1 is the daily reading that was still fetched afterwards.
        EXPECT_EQ(counts, (PollCounts{0, 1})) << c.name;
        const auto stored = bench.stored_readings();
        ASSERT_EQ(stored.size(), 2u) << c.name;
        // The marker is picked by type, so the check does not depend on the order in which the
        // bench returns the two readings.
        const auto& marker = stored[0].data_type == PollDataType::Current ? stored[0] : stored[1];
        EXPECT_EQ(marker.status, c.status) << c.name;
        EXPECT_TRUE(marker.values.empty()) << c.name;
        // The device is reported offline with the error's text even though the archive call after
        // it succeeded: the current read decides the status.
        EXPECT_THAT(bench.live_of<live::DeviceStatus>(),
                    ElementsAre(live::DeviceStatus{device.id, false, std::string(c.error.what())}))
            << c.name;
        const auto logs = bench.protocol_logs();
        ASSERT_EQ(logs.size(), 1u) << c.name;
        // The log's overall result is also the current read's, not that of the last call.
        EXPECT_EQ(logs[0].result_status, c.status) << c.name;
        EXPECT_EQ(logs[0].exchanges.size(), 2u) << c.name;  // the failed call's read, then the archive's
    }
}

// A current reading that holds no value and says ok is not stored as ok: it is the read's
// device error, as a failed read's status is.
TEST_F(RegularPoll, ACurrentReadingWithNoValueIsStoredAsADeviceError) {
    const auto device = bench.add_device(meter->port());
    // The reading keeps its ok status and loses only its values, so the poll has to look at the
    // values to notice.
    auto empty = reading(device.id, "2026-03-01T10:00:00Z");
    empty.values.clear();
    bench.driver.on_current({{empty}, {}});
    const auto counts = bench.run(poll_device(PollDevice{device.id, {}, {}, {}, {}}, bench.handles));
    // Nothing is counted, yet one record is stored below: a status marker is not a reading
    // obtained.
    EXPECT_EQ(counts, (PollCounts{0, 0}));
    // The expected text comes from the error for a too short answer, which is what an empty
    // reading is turned into.
    const auto failure = modbus::ModbusError::short_response();
    const auto stored = bench.stored_readings();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].status, records::ReadingStatus::device_error(failure.what()));
    EXPECT_TRUE(stored[0].values.empty());
    EXPECT_THAT(bench.live_of<live::DeviceStatus>(),
                ElementsAre(live::DeviceStatus{device.id, false, std::string(failure.what())}));
}

TEST_F(RegularPoll, AMissingDeviceAndARefusedConnectionLeaveNoTrace) {
    // A fresh random id belongs to no stored device, so the poll throws before it has an address
    // to connect to.
    const auto id = Uuid::new_v4();
    try {
        bench.run(poll_device(PollDevice{id, {}, {}, {}, {}}, bench.handles));
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), fmt::format("Устройство {} не найдено", id));
    }
    const auto device = bench.add_device(fake_meter::refused_port(), "Счётчик");
    LogCapture log("zav_server::tcp_poller");
    // If the poll did not throw, this would stay empty and the substring check below would fail,
    // so this half needs no explicit failure line.
    std::string error;
    try {
        bench.run(poll_device(PollDevice{device.id, {}, {}, {}, {}}, bench.handles));
    } catch (const std::exception& e) {
        error = e.what();
    }
    EXPECT_THAT(error, HasSubstr("IO:"));
    // The log names the device by its name and ends with the very text the caller receives in the
    // exception.
    EXPECT_THAT(log.lines("ERROR"), ElementsAre("Не удалось подключиться к Счётчик: " + error));
    // A failed connection differs from a failed read: no status marker is stored, no protocol log
    // is written and no offline event is sent.
    EXPECT_TRUE(bench.stored_readings().empty());
    EXPECT_TRUE(bench.protocol_logs().empty());
    EXPECT_TRUE(bench.live().empty());
}

// Mend: a read that succeeds on its second attempt logs both attempts; the driver's own
// list only holds the successful one. The first answer is damaged, not missing: a silence
// would have to be waited out under a limit short enough that a busy machine's late second
// answer fails too.
TEST(RegularPollExchanges, EveryAttemptOfADriverCallIsInTheProtocolLog) {
    EngineBench bench;
    // These are the same eight bytes as in the first test, 01 03 00 00 00 01 84 0A: slave 1, one
    // holding register at address 0. The script waits for exactly what the scripted driver's read
    // sends.
    const auto request = modbus::build_read_request(1, modbus::RegisterKind::Holding, 0, 1);
    // Slave 1, function 3, two data bytes holding the value 7; the CRC is appended by the helper.
    const auto answer = fake_meter::with_crc({1, 3, 2, 0, 7});
    auto damaged = answer;
    damaged.back() ^= 0xFF;  // its CRC fails the first attempt
    // The script expects the same request twice and answers it first with the damaged frame, then
    // with the good one, so the retry happens inside a single driver call.
    fake_meter::FakeMeter meter(fake_meter::Script().expect(request).send(damaged).expect(request).send(answer));
    const auto device = bench.add_device(meter.port());
    bench.driver.on_current({{reading(device.id, "2026-03-01T10:00:00Z")}});
    bench.run(poll_device(PollDevice{device.id, {}, {}, {}, {}}, bench.handles));
    const auto logs = bench.protocol_logs();
    ASSERT_EQ(logs.size(), 1u);
    // One driver call gives two exchanges, one counted as failed and one as good, numbered 0 and 1
    // in the order they were made.
    ASSERT_EQ(logs[0].exchanges.size(), 2u);
    EXPECT_EQ(logs[0].exchanges_err, 1u);
    EXPECT_EQ(logs[0].exchanges_ok, 1u);
    EXPECT_TRUE(logs[0].exchanges[0].error.has_value());
    EXPECT_EQ(logs[0].exchanges[1].sequence, 1u);
}

// Runs in Moscow time, three hours ahead of UTC, so that texts in local time and texts in UTC
// cannot be mistaken for each other. TZ belongs to the whole process and takes effect through
// tzset, so the teardown sets UTC for the tests that follow.
class ArchivePart : public RegularPoll {
protected:
    void SetUp() override {
        ::setenv("TZ", "Europe/Moscow", 1);
        ::tzset();
    }
    void TearDown() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};

TEST_F(ArchivePart, GapsAreReadRangeByRangeWithLocalRangeLinesAndUtcWarnings) {
    const auto device = bench.add_device(meter->port(), "ТВ-7");
    // 05.03 10:00-13:59 asked; 11:00 and 12:00 stored: two gaps, 10:00 and 13:00.
    for (const char* ts : {"2026-03-05T11:00:00Z", "2026-03-05T12:00:00Z"}) {
        // An hour is left out of the gap search because of its archive-status mark. The reading
        // alone does not do it, so both are written.
        const auto r = reading(device.id, ts, PollDataType::Hourly);
        bench.store(r);
        bench.t.run(db::upsert_archive_status(bench.t.db(), r));
    }
    // The first range fails; the second returns a reading outside its range and one of
    // another type, both stored with the kind.
    bench.driver.on_archive({{}, {}, modbus::ModbusError::timeout(300ms)});
    // The second range was asked for as hourly, so both readings are saved as hourly, whatever
    // type or date they carry: one says daily, the other is a current reading from February.
    bench.driver.on_archive({{reading(device.id, "2026-03-05T13:00:00Z", PollDataType::Daily),
                              reading(device.id, "2026-02-01T00:00:00Z", PollDataType::Current)},
                             {"из драйвера"}});
    const JournalContext journal{"Ночной", Uuid::new_v4(), Uuid::new_v4()};
    LogCapture log("zav_server::tcp_poller");
    const auto counts = bench.run(poll_device(PollDevice{device.id, std::vector{PollDataType::Hourly}, journal,
                                                         naive(2026, 3, 5, 10), naive(2026, 3, 5, 13, 59)},
                                              bench.handles));
    // Journal progress is written apart from the poll itself, so those writes have to finish
    // before the documents are read.
    bench.run(progress_writes_settled());
    // Both come from the second range; the time-out of the first neither ends the poll nor
    // discards what follows.
    EXPECT_EQ(counts, (PollCounts{0, 2}));
    const auto calls = bench.driver.archive_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].from, naive(2026, 3, 5, 10));
    // A range ends in the last minute of its last hour, so the one-hour gap at 10:00 is asked as
    // 10:00 to 10:59 and does not touch the stored 11:00.
    EXPECT_EQ(calls[0].to, naive(2026, 3, 5, 10, 59));
    EXPECT_EQ(calls[1].from, naive(2026, 3, 5, 13));
    EXPECT_EQ(calls[1].to, naive(2026, 3, 5, 13, 59));
    EXPECT_EQ(calls[0].max_records, std::nullopt);

    EXPECT_TRUE(log.contains("ТВ-7: Hourly — 2 часов требуют чтения (2 диапазонов)"));
    // The warning gives the range in UTC, 10:00, while the protocol log below gives the same range
    // in local time, 13:00.
    EXPECT_THAT(log.lines("WARN"), ElementsAre("ТВ-7: Hourly ошибка чтения диапазона 05.03.2026 10:00 — 05.03.2026 "
                                               "10:59: Таймаут ответа: 300ms"));
    EXPECT_TRUE(log.contains("ТВ-7: архивы прочитаны, 2 показаний сохранено"));

    const auto logs = bench.protocol_logs();
    ASSERT_EQ(logs.size(), 1u);
    // One read per driver call (no current values asked): failed range, second range.
    EXPECT_EQ(logs[0].exchanges.size(), 2u);
    // Each range line is written before its driver call: the first at 0, the second at 1 after the
    // failed read, and the driver's own line at 2.
    EXPECT_THAT(logs[0].log_lines,
                ElementsAre(records::LogEntry{0, "Часовой архив: 05.03.2026 13:00 — 05.03.2026 13:59"},
                            records::LogEntry{1, "Часовой архив: 05.03.2026 16:00 — 05.03.2026 16:59"},
                            records::LogEntry{2, "из драйвера"}));
    const auto stored = bench.stored_readings();
    // Two stored beforehand and two from the second range.
    ASSERT_EQ(stored.size(), 4u);
    for (const auto& r : stored) EXPECT_EQ(r.data_type, PollDataType::Hourly);

    // One progress document for the poll, ending on the last values.
    const auto docs = bench.journal_documents();
    // Progress updates of one poll share one journal document, which ends at 2/2, while the live
    // channel sends a separate event for the start and for the end.
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].message, "ТВ-7: Часовой архив 2/2");
    EXPECT_EQ(docs[0].progress, (scheduler::JournalProgress{"Часовой архив", 2, 2}));
    EXPECT_EQ(docs[0].progress_id, journal.progress_id);
    EXPECT_EQ(docs[0].rule_name, "Ночной");
    const auto live = bench.live_of<live::SchedulerLog>();
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[0].message, "ТВ-7: Часовой архив");
    // The opening event already knows the total, which is the number of hours still to be read,
    // not the four hours of the period.
    EXPECT_EQ(live[0].progress, (scheduler::JournalProgress{"Часовой архив", 0, 2}));
}

TEST_F(ArchivePart, CompletePeriodsKindsListedTwiceAndProgressAboveExpectation) {
    const auto device = bench.add_device(meter->port(), "ТВ-7");
    for (const char* ts : {"2026-03-05T00:00:00Z", "2026-03-06T00:00:00Z"}) {
        const auto r = reading(device.id, ts, PollDataType::Daily);
        bench.store(r);
        bench.t.run(db::upsert_archive_status(bench.t.db(), r));
    }
    // events: one range for the whole period, 12 stored of 1 expected; daily complete;
    // hourly listed twice, the second pass finds nothing left.
    std::vector<Reading> events;
    for (int i = 0; i < 12; ++i) {
        events.push_back(reading(device.id, fmt::format("2026-03-05T{:02}:00:00Z", i), PollDataType::Events));
    }
    // Scripted archive answers are used up in call order. The complete daily kind makes no call,
    // so the next answer goes to the first hourly pass.
    bench.driver.on_archive({events});
    std::vector<Reading> hours;
    for (int h = 0; h < 24; ++h) {
        hours.push_back(reading(device.id, fmt::format("2026-03-05T{:02}:00:00Z", h), PollDataType::Hourly));
    }
    bench.driver.on_archive({hours});
    const JournalContext journal{"Правило", Uuid::new_v4(), Uuid::new_v4()};
    LogCapture log("zav_server::tcp_poller");
    // Kinds are read in the order listed. The second hourly pass finds a complete day only because
    // the first pass has marked its 24 hours by then.
    const auto counts = bench.run(poll_device(PollDevice{device.id,
                                                         std::vector{PollDataType::Events, PollDataType::Daily,
                                                                     PollDataType::Hourly, PollDataType::Hourly},
                                                         journal, naive(2026, 3, 5), naive(2026, 3, 5, 23, 59)},
                                              bench.handles));
    bench.run(progress_writes_settled());
    // 12 events and 24 hours; the kinds that were skipped add nothing.
    EXPECT_EQ(counts, (PollCounts{0, 36}));
    EXPECT_TRUE(log.contains("ТВ-7: Daily — все данные за период уже считаны, пропуск"));
    EXPECT_TRUE(log.contains("ТВ-7: Hourly — все данные за период уже считаны, пропуск"));
    const auto calls = bench.driver.archive_calls();
    // Four kinds are listed but only two calls are made: a kind with no gaps never reaches the
    // driver.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, PollDataType::Events);
    EXPECT_EQ(calls[0].from, naive(2026, 3, 5));
    EXPECT_EQ(calls[0].to, naive(2026, 3, 5, 23, 59));
    EXPECT_EQ(calls[1].kind, PollDataType::Hourly);
    std::vector<std::string> progress;
    for (const auto& l : bench.live_of<live::SchedulerLog>()) progress.push_back(l.message);
    // The events total grows from the expected 1 to the 12 saved, so progress never shows more
    // done than the total. Kinds that are skipped send no progress.
    EXPECT_THAT(progress, ElementsAre("ТВ-7: События", "ТВ-7: События 12/12", "ТВ-7: Часовой архив",
                                      "ТВ-7: Часовой архив 24/24"));
}

TEST_F(ArchivePart, AFailingMonthLookupMakesThatMonthAGap) {
    const auto device = bench.add_device(meter->port(), "ТВ-7");
    const auto r = reading(device.id, "2026-03-05T00:00:00Z", PollDataType::Daily);
    bench.store(r);
    bench.t.run(db::upsert_archive_status(bench.t.db(), r));
    // A stored status that does not read fails March's lookup.
    bench.t.run(bench.t.db()
                    .collection("archive_status")
                    .insert_one(db::to_bson(db::Doc{{"device_id", db::Value::uuid(device.id)},
                                                    {"year", std::int32_t{2026}},
                                                    {"month", std::int32_t{3}},
                                                    {"data_type", "hourly"},
                                                    {"days", "не дни"}})));
    // The unreadable document is for hourly data and the poll asks for daily, yet the valid daily
    // mark is lost with it: the lookup fails for the month as a whole. The poll goes on and treats
    // the day as unread.
    bench.run(poll_device(
        PollDevice{device.id, std::vector{PollDataType::Daily}, {}, naive(2026, 3, 5), naive(2026, 3, 5, 12)},
        bench.handles));
    const auto calls = bench.driver.archive_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].from, naive(2026, 3, 5));
    // The range stops at the asked 12:00 and is not extended to the end of the day.
    EXPECT_EQ(calls[0].to, naive(2026, 3, 5, 12));
}

TEST(RangeTexts, LocalAndUtcForms) {
    // 14:00 UTC is 17:00 in Moscow. UTC has to stay last in the list, because the zone set by the
    // last pass remains in force for the tests after this one.
    for (const auto& [tz, local] :
         std::vector<std::pair<const char*, const char*>>{{"Europe/Moscow", "05.03.2025 17:00"},
                                                          {"UTC", "05.03.2025 14:00"}}) {
        ::setenv("TZ", tz, 1);
        ::tzset();
        EXPECT_EQ(range_text_local(naive(2025, 3, 5, 14)), local) << tz;
        EXPECT_EQ(range_text_utc(naive(2025, 3, 5, 14)), "05.03.2025 14:00") << tz;
    }
}

// The saver of a model's archive reader: 10 records of which 2 are duplicates, texts
// between them, readings of another type.
TEST_F(RegularPoll, TheSaverStoresWhatTheReaderHandsOver) {
    const auto device = bench.add_device(meter->port(), "Карат");
    bench.store(reading(device.id, "2026-03-05T01:00:00Z", PollDataType::Hourly));
    bench.store(reading(device.id, "2026-03-05T02:00:00Z", PollDataType::Hourly));
    const JournalContext journal{"Правило", Uuid::new_v4(), Uuid::new_v4()};
    // The coroutine uses the lambda's captures after each suspension, so the closure has to
    // outlive it. That is why it is a named variable and not a temporary called on the spot.
    auto reader = [&]() -> boost::asio::awaitable<detail::SaverResult> {
        detail::SaveRules rules;
        rules.kind = PollDataType::Hourly;
        rules.save_error = "upsert_reading: {}";
        rules.mark_error = "archive_status: {}";
        // Counting starts at 5 done of 4 expected. The 8 new readings bring it to 13, and the
        // total is raised to match, which gives the 13/13 checked at the end.
        rules.progress = detail::SaveRules::Progress{"Часовой архив", 5, 4};
        auto executor = co_await boost::asio::this_coro::executor;
        detail::Saver saver(executor,
                            PollContext{bench.handles.db, bench.handles.events, device.id, device.name, journal},
                            std::move(rules));
        auto& hand_over = saver.hand_over();
        // 100 texts first: more than the channel holds, so the reader waits for the saver.
        for (int i = 0; i < 100; ++i) co_await hand_over.text(fmt::format("текст {}", i));
        for (int h = 0; h < 10; ++h) {
            // The readings are handed over as daily; the kind in the rules makes them hourly
            // before they are saved, which is also why 01:00 and 02:00 meet the two stored ones.
            co_await hand_over.reading(
                reading(device.id, fmt::format("2026-03-05T{:02}:00:00Z", h), PollDataType::Daily));
            if (h == 4) co_await hand_over.text("между");
        }
        co_await hand_over.text("последний");
        // Finishing tells the saver that nothing more will come and yields its result once
        // everything handed over is processed. The awaitable can be awaited once, so it is moved.
        auto finish = saver.finish();
        auto result = co_await std::move(finish);
        // A saver that failed would give an empty result here, and the saved count below would
        // show 0 instead of 8.
        co_return result.value_or(detail::SaverResult{});
    };
    const auto result = bench.run(reader());
    bench.run(progress_writes_settled());
    EXPECT_EQ(result.saved, 8u);
    // 100 texts, then one after the fifth reading and one at the end. They keep their order, so
    // the middle one sits at index 100.
    ASSERT_EQ(result.lines.size(), 102u);
    EXPECT_EQ(result.lines.front(), "текст 0");
    EXPECT_EQ(result.lines[100], "между");
    EXPECT_EQ(result.lines.back(), "последний");
    EXPECT_EQ(bench.live_of<live::NewReading>().size(), 8u);
    const auto stored = bench.stored_readings();
    // Two stored beforehand and 8 of the 10 handed over.
    EXPECT_EQ(stored.size(), 10u);
    for (const auto& r : stored) EXPECT_EQ(r.data_type, PollDataType::Hourly);
    const auto docs = bench.journal_documents();
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].message, "Карат: Часовой архив 13/13");
}

// A walk cut by its meter keeps stored what it handed over before the cut; the next poll of
// the period walks only the hours still missing, and every hour is stored once.
TEST_F(RegularPoll, ACutWalkKeepsWhatItReadAndTheNextPollReadsOnlyTheRest) {
    // Replaces the scripted driver for every device type. The return type is spelled out because a
    // deduced one would drop the reference.
    bench.handles.driver_lookup = [](const records::DeviceType&) -> const driver::Driver& { return cut_walk_driver(); };
    const auto device = bench.add_device(meter->port(), "Обходчик");
    // The walk's settings and its record of starts are static, so they outlive a test and are
    // reset here before use.
    CutWalk::started_at.clear();
    // Ten hours, 00:00 to 09:59. The same command is run twice, so any difference between the two
    // walks comes only from what the first one stored.
    const PollDevice command{
        device.id, std::vector{PollDataType::Hourly}, {}, naive(2026, 3, 5, 0), naive(2026, 3, 5, 9, 59)};
    // The meter goes away at hour 6, after hours 0 to 5 have been handed over. The poll returns
    // normally all the same.
    CutWalk::gone_at = 6;
    bench.run(poll_device(command, bench.handles));
    EXPECT_EQ(bench.stored_readings().size(), 6u);
    CutWalk::gone_at.reset();
    bench.run(poll_device(command, bench.handles));
    // The second walk begins at hour 6, so the six hours of the cut walk were marked as read
    // although the walk itself failed.
    EXPECT_THAT(CutWalk::started_at, ElementsAre(0u, 6u));
    // A multiset keeps repeats: an hour stored twice would show as a count of 2, which a set would
    // hide.
    std::multiset<std::string> hours;
    for (const auto& r : bench.stored_readings()) hours.insert(r.timestamp.to_rfc3339());
    ASSERT_EQ(hours.size(), 10u);
    for (unsigned h = 0; h < 10; ++h) EXPECT_EQ(hours.count(fmt::format("2026-03-05T{:02}:00:00Z", h)), 1u) << h;
}

}  // namespace
}  // namespace zav::tcp_poller

namespace zav::tcp_poller {
namespace {

// With every descriptor in use a poll fails with the system's text; nothing crashes.
TEST(OpenFiles, ALackOfDescriptorsIsAFailedPoll) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizers' own checks need free descriptors (they open a pipe to test memory), so "
                    "this runs only in a build without sanitizers";
#endif
    test_support::EngineBench bench;
    auto meter = fake_meter::FakeMeter::modbus_slave({});
    const auto device = bench.add_device(meter->port());
    // A first poll sets up the runtime's reactor and the database link, as a running server has them.
    bench.run(poll_device(PollDevice{device.id, {}, {}, {}, {}}, bench.handles));

    // The limit applies to the whole process, so the old value is kept and put back before the
    // result is checked.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::set<int> open;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        open.insert(std::stoi(entry.path().filename().string()));
    }
    int lowest_free = 0;  // the listing's own descriptor is closed again by now
    while (open.contains(lowest_free) && ::fcntl(lowest_free, F_GETFD) != -1) ++lowest_free;
    rlimit tight = saved;
    // The soft limit is one above the highest number a descriptor may have. If 0 to 8 are open,
    // the lowest free number is 9, and a limit of 9 leaves no number for a new socket.
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);  // no room for one more descriptor
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::string error;
    // The exception is caught here so that it cannot skip restoring the limit.
    try {
        bench.run(poll_device(PollDevice{device.id, {}, {}, {}, {}}, bench.handles));
    } catch (const std::exception& e) {
        error = e.what();
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // The system's text for EMFILE, under the same prefix as a refused connection.
    EXPECT_EQ(error, "IO: Too many open files");
}

TEST(OpenFiles, StartUpRaisesTheSoftLimitToTheHardOne) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    // Only the soft limit is lowered, to 512 or to the hard limit if that is smaller. An
    // unprivileged process could not raise a lowered hard limit again.
    lowered.rlim_cur = std::min<rlim_t>(saved.rlim_max, 512);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    test_support::LogCapture log("zav_server::tcp_poller");
    const auto limit = raise_open_files_limit();
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
    // The function returns the limit now in force, which is the hard one and not the value before
    // the raise.
    EXPECT_EQ(limit, static_cast<std::uint64_t>(saved.rlim_max));
    EXPECT_THAT(log.lines("INFO"), ElementsAre(fmt::format("Лимит открытых файлов: {}", saved.rlim_max)));
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

// The update after a poll asks for the polled device alone; what it sends is that device's
// entry in the whole month's summary as the reading-status endpoint computes it, with the
// month's expectations as seen on the day of `now`.
TEST(ReadingStatusUpdate, SendsThePolledDevicesEntryOfTheWholeMonth) {
    EngineBench bench;
    const auto polled = Uuid::new_v4();
    const auto other = Uuid::new_v4();
    const auto unmarked = Uuid::new_v4();
    // The polled device has two marks. The other device is there to show that its entry is not
    // sent along.
    for (const auto& r : {reading(polled, "2026-03-01T00:00:00Z", PollDataType::Hourly),
                          reading(polled, "2026-03-14T05:00:00Z", PollDataType::Daily),
                          reading(other, "2026-03-02T00:00:00Z", PollDataType::Hourly)}) {
        bench.store(r);
        bench.t.run(db::upsert_archive_status(bench.t.db(), r));
    }
    // This reading gets no archive mark; it appears in the month's summary only as the single
    // error counted below.
    auto failed = reading(polled, "2026-03-10T00:00:00Z");
    failed.status = records::ReadingStatus::Timeout;
    bench.store(failed);
    // The third device has a failed reading and no archive mark, so its update below has nothing
    // to send.
    bench.store(Reading{
        unmarked, DateTime::parse("2026-03-10T00:00:00Z"), PollDataType::Current, {}, records::ReadingStatus::Timeout});
    const auto now = DateTime::parse("2026-03-15T12:00:00Z");
    // The summary is computed for the same fixed moment as the update. With different days the
    // expected counts would not agree.
    const auto whole = bench.t.run(db::get_reading_statuses(bench.t.db(), 2026, 3u, now));

    bench.run(broadcast_reading_status(bench.handles.db, bench.handles.events, polled, now));
    bench.run(broadcast_reading_status(bench.handles.db, bench.handles.events, unmarked, now));
    const auto updates = bench.live_of<live::ReadingStatusUpdated>();
    ASSERT_EQ(updates.size(), 1u);  // nothing for a device without archive status
    EXPECT_EQ(updates[0].device_id, polled);
    const auto entry = std::find_if(whole.begin(), whole.end(), [&](const auto& s) { return s.device_id == polled; });
    ASSERT_NE(entry, whole.end());
    EXPECT_EQ(updates[0].status, *entry);
    EXPECT_EQ(updates[0].status.error_count, 1u);
    // On 15 March the current day counts in full for hours, 15 x 24 = 360, but not for daily
    // records, where only the 14 finished days are expected.
    EXPECT_EQ(updates[0].status.hourly_expected, 15u * 24);
    EXPECT_EQ(updates[0].status.daily_expected, 14u);
}

}  // namespace
}  // namespace zav::tcp_poller
