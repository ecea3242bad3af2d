// The TSRV-026/042 driver's archive read against scripted meters that play every exchange
// byte for byte, and against the TSRV simulator: the merge by time, the walk by index and
// their failures.
#include "tcp_poller/driver/tsrv/vzlet_tsrv042/vzlet_tsrv042.hpp"

#include "async/cancellation.hpp"
#include "fake_meter.hpp"
#include "tcp_poller/driver/tsrv/vzlet.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/driver/tsrv/vzlet_tsrv042/kinds.hpp"
#include "tcp_poller/driver/tsrv/vzlet_tsrv042/vzlet_tsrv042_test_support.hpp"
#include "tcp_poller/driver/tsrv/test_records.hpp"
#include "tcp_poller/test_support.hpp"
#include "vzlet_tsrv/tsrv_simulator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zav::driver::tsrv042 {
namespace {

using namespace test;
using namespace std::chrono_literals;
using fake_meter::FakeMeter;
using fake_meter::hex;
using fake_meter::Script;
using fake_meter::to_hex;
using records::PollDataType;
using records::Reading;
using tcp_poller::test_support::LogCapture;
using tcp_poller::test_support::run;
using tcp_poller::test_support::run_error;
using ::testing::Contains;
using ::testing::ElementsAre;

// ---- The archive read ----

constexpr std::uint32_t h10 = 1741946400;  // 14.03.2025 10:00:00

// Drops the settings lines that open a read's log, so that a test can compare the rest exactly.
// The count must not exceed the number of lines, or the range would start past its end. It is 3
// when the whole context failed (name, serial, units) and 9 when the meter answered all of it.
std::vector<std::string> lines_without_context(const std::vector<std::string>& lines, std::size_t context_lines) {
    return {lines.begin() + static_cast<std::ptrdiff_t>(context_lines), lines.end()};
}

// The type check has to come before the context read: the script is empty, so even a request for
// the identity would be one exchange too many. One connection serves the three calls, since a
// refused call leaves it untouched.
TEST_F(Tsrv042, ANonArchiveDataTypeFailsBeforeAnyExchange) {
    FakeMeter meter(Script{});
    auto c = connect(meter);
    const async::CancellationToken cancel;
    for (const auto type : {PollDataType::Current, PollDataType::Archive, PollDataType::ProtectedJournal}) {
        const auto error =
            run_error(io, read_archive(c, device,
                                       ArchiveRequest{type, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                                       cancel));
        // The refusal is an IO error raised by the driver itself, not by an answer of the meter;
        // its text carries the debug name of the refused type.
        EXPECT_EQ(error.io_kind(), modbus::IoKind::invalid_input);
        EXPECT_STREQ(error.what(), fmt::format("IO: Тип данных {} не является архивным для ТСРВ",
                                               records::poll_data_type_debug_name(type))
                                       .c_str());
    }
    // Checked once after the loop, so it covers the three refused calls together.
    EXPECT_EQ(meter.events().size(), 0u);
}

TEST_F(Tsrv042, TheHourlyMergeReadsFiveKindsAtEachPointAndSkipsAFailingOne) {
    // Three points of a ten-hour range; the sensor archive is silent at the first point
    // and not asked again; at 11:00 heat system 1 has no record and heat system 2 one
    // timed 11:00:05, which times the merged reading.
    Script script;
    // The archive read survives a context in which each request fails: name and units take their
    // defaults, and the log opens with 3 settings lines.
    add(script, context_steps(all_failing()));
    const auto p10 = at(2025, 3, 14, 10), p11 = at(2025, 3, 14, 11), p12 = at(2025, 3, 14, 12);
    // The kinds are asked at a point in the order 0, 3, 6, 9, 12: the two heat systems, their
    // fault archives, then the sensors. An empty record is an answer without data, not a failure,
    // so kind 9 is asked again at 11:00.
    add(script, {{by_time(0, p10), counted_answer(0x41, test::ts_record(h10, 1, 2, 3))},
                 {by_time(3, p10), counted_answer(0x41, test::ts_record(h10, 4, 5, 6))},
                 {by_time(6, p10), counted_answer(0x41, test::faults_record(h10, 7, 8))},
                 {by_time(9, p10), counted_answer(0x41, test::empty_record(246, 0xFFFFFFFF))}});
    // The step has no answer, and 1100 ms outlast the limit of 1000 ms given to connect below.
    // Archive 12 has no step at 11:00 or 12:00, so asking it again would break the script.
    script.expect(by_time(12, p10)).delay(1100ms);  // silent past the time-out
    // At 11:00 two records differ by five seconds: heat system 2 says 11:00:05, its fault archive
    // 11:00:00. The first record found in the order of kinds times the merged reading. At 12:00
    // the four remaining kinds are empty, so that point makes no reading.
    add(script, {{by_time(0, p11), counted_answer(0x41, test::empty_record(172))},
                 {by_time(3, p11), counted_answer(0x41, test::ts_record(h10 + 3605, 9, 9, 9))},
                 {by_time(6, p11), counted_answer(0x41, test::empty_record(246))},
                 {by_time(9, p11), counted_answer(0x41, test::faults_record(h10 + 3600, 1, 1))},
                 {by_time(0, p12), counted_answer(0x41, test::empty_record(172))},
                 {by_time(3, p12), counted_answer(0x41, test::empty_record(172))},
                 {by_time(6, p12), counted_answer(0x41, test::empty_record(246))},
                 {by_time(9, p12), counted_answer(0x41, test::empty_record(246))}});
    FakeMeter meter(std::move(script));
    auto c = connect(meter, 1000);
    LogCapture log("zav_server::tcp_poller::driver::vzlet_tsrv042");
    const async::CancellationToken cancel;
    // The start of 10:30 is rounded down to 10:00; up to 19:30 that makes ten hourly points, of
    // which the limit keeps the first three. In a merge the limit counts points, not requests or
    // records.
    const auto result = run(io, read_archive(c, device,
                                             ArchiveRequest{PollDataType::Hourly, at(2025, 3, 14, 10, 30),
                                                            at(2025, 3, 14, 19, 30), std::nullopt, 3},
                                             cancel));
    expect_played(meter);

    // The request by time: slave 1, function 0x41, archive 0, one record, access type 1, two zero
    // bytes for minutes and seconds, hour 0x0A = 10, day 0x0E = 14, month 3, year 0x19 = 25
    // counted from 2000, then the CRC.
    EXPECT_EQ(to_hex(by_time(0, p10)), "01 41 00 00 00 01 01 00 00 0A 0E 03 19 8F BB");
    // A record made from 1, 2, 3 shows Q=1.2500, M=2.2500, V=3.2500, and a fault record made from
    // 7, 8 shows 7.5000 and 8.5000. The different numbers would reveal a swapped field or a record
    // credited to the wrong archive.
    EXPECT_THAT(lines_without_context(result.log_lines, 3),
                ElementsAre("Merge: 3 периодов × 5 архивов (гранулярность Hour)", "── 14.03.2025 10:00 ──",
                            "Часовой ТС1: ok | Q=1.2500 Гкал | M=2.2500 т | V=3.2500 м³",
                            "Часовой ТС2: ok | Q=4.2500 Гкал | M=5.2500 т | V=6.2500 м³",
                            "Часовой отказов ТС1: ok | Qfco=7.5000 | Qfgv=8.5000", "Часовой отказов ТС2: нет записи",
                            "Часовой датчиков: ошибка (Таймаут ответа: 1s), архив пропущен", "── 14.03.2025 11:00 ──",
                            "Часовой ТС1: нет записи", "Часовой ТС2: ok | Q=9.2500 Гкал | M=9.2500 т | V=9.2500 м³",
                            "Часовой отказов ТС1: нет записи", "Часовой отказов ТС2: ok | Qfco=1.5000 | Qfgv=1.5000",
                            "── 14.03.2025 12:00 ──", "Часовой ТС1: нет записи", "Часовой ТС2: нет записи",
                            "Часовой отказов ТС1: нет записи", "Часовой отказов ТС2: нет записи",
                            "Объединённых показаний: 2"));
    ASSERT_EQ(result.readings.size(), 2u);
    EXPECT_EQ(result.readings[0].timestamp, DateTime::from_unix(h10));
    EXPECT_EQ(result.readings[0].data_type, PollDataType::Hourly);
    // A heat system's record gives 21 values and a fault record 39. The first reading joins kinds
    // 0, 3 and 6 in that order, so index 21 is the first value of heat system 2.
    EXPECT_EQ(result.readings[0].values.size(), 21u + 21u + 39u);
    EXPECT_EQ(result.readings[0].values[21].name, "ts2_q_ot");
    // The five seconds survive: a merged reading carries the time of a record, not the point that
    // was asked for.
    EXPECT_EQ(result.readings[1].timestamp, DateTime::from_unix(h10 + 3605));
    // A missing kind leaves no gap. Heat system 2 now fills indices 0 to 20, and its fault values
    // begin at 21.
    EXPECT_EQ(result.readings[1].values.size(), 21u + 39u);
    EXPECT_EQ(result.readings[1].values[21].name, "faults_ts2_uptime_co_faults");
    // Thirteen archive requests go out, 5 + 4 + 4, and the silent one leaves 12. Exceptions, such
    // as those to the context reads, do not count as answered.
    EXPECT_EQ(tcp_poller::test_support::answered_exchanges(c).size(),
              12u);  // the context failed whole; one sensor request failed
    EXPECT_THAT(log.lines("DEBUG"), Contains("ТСРВ merge fn 0x41: idx=0 access=time dt=2025-03-14 10:00:00"));
}

// Heat system 1 is the primary kind of the hourly merge: its failure is thrown to the caller,
// where a failing sensor archive would be skipped with a log line.
TEST_F(Tsrv042, APrimaryKindThatFailsEndsTheCall) {
    Script script;
    add(script, context_steps(all_failing()));
    // A single step after the context: once the primary kind has failed, neither the other four
    // kinds nor the points 11:00 and 12:00 are asked.
    add(script, {{by_time(0, at(2025, 3, 14, 10)), exception_answer(0x41)}});
    FakeMeter meter(std::move(script));
    auto c = connect(meter);
    const async::CancellationToken cancel;
    EXPECT_STREQ(run_error(io, read_archive(c, device,
                                            ArchiveRequest{PollDataType::Hourly, at(2025, 3, 14, 10),
                                                           at(2025, 3, 14, 12), std::nullopt, std::nullopt},
                                            cancel))
                     .what(),
                 "Modbus exception: function 0x41, code 0x02");
    expect_played(meter);
}

TEST_F(Tsrv042, ACallInWhichEveryKindFailedIsAFailure) {
    // Emergency daily has no primary kind: both failing is still no success.
    Script script;
    add(script, context_steps(all_failing()));
    // The two kinds fail in different ways: kind 7 with an exception, kind 10 with 100 bytes where
    // a fault record has 246. The length decides first, so this record does not pass as an empty
    // one.
    add(script, {{by_time(7, at(2025, 3, 10)), exception_answer(0x41)},
                 {by_time(10, at(2025, 3, 10)), counted_answer(0x41, test::empty_record(100))}});
    FakeMeter meter(std::move(script));
    auto c = connect(meter);
    const async::CancellationToken cancel;
    // The error that reaches the caller is the last one, the wrong length from kind 10, not the
    // exception that came before it.
    EXPECT_STREQ(run_error(io, read_archive(c, device,
                                            ArchiveRequest{PollDataType::EmergencyDaily, at(2025, 3, 10),
                                                           at(2025, 3, 14), std::nullopt, std::nullopt},
                                            cancel))
                     .what(),
                 "Длина ответа: ожидалось 246, получено 100");
    // Only the first point is asked: once both kinds are skipped the merge stops.
    expect_played(meter);
}

TEST_F(Tsrv042, EventsWalkEveryJournalByIndexAndSkipAFailingOne) {
    Script script;
    add(script, context_steps(all_failing()));
    const std::uint32_t t = h10;
    // A walk asks index 0, 1, 2 and so on until a record is empty, so archives 17 and 21 end after
    // one request. The hex records begin with 67 D3 FE 20, which is h10 with the high byte first.
    add(script, {{by_index(15, 0), counted_answer(0x41, test::journal6_record(t, 0x0107))},
                 {by_index(15, 1), counted_answer(0x41, test::empty_record(6))},
                 {by_index(16, 0), counted_answer(0x41, test::journal6_record(t, 0x0900))},
                 {by_index(16, 1), counted_answer(0x41, test::journal6_record(t + 60, 0x000C))},
                 {by_index(16, 2), counted_answer(0x41, test::empty_record(6))},
                 {by_index(17, 0), counted_answer(0x41, test::empty_record(6))},
                 {by_index(18, 0), counted_answer(0x41, hex("67 D3 FE 20 07"))},
                 {by_index(18, 1), counted_answer(0x41, test::empty_record(5))},
                 {by_index(19, 0), counted_answer(0x41, test::journal6_record(t, 0x00AB))},
                 {by_index(19, 1), exception_answer(0x41)},
                 {by_index(20, 0), counted_answer(0x41, hex("67 D3 FE 20 00 10 00 00 00 05"))},
                 {by_index(20, 1), counted_answer(0x41, test::empty_record(10))},
                 {by_index(21, 0), counted_answer(0x41, test::empty_record(36))}});
    FakeMeter meter(std::move(script));
    auto c = connect(meter);
    LogCapture log("zav_server::tcp_poller::driver::vzlet_tsrv042");
    const async::CancellationToken cancel;
    // `from` is given, but journals are never searched by time.
    const auto result = run(io, read_archive(c, device,
                                             ArchiveRequest{PollDataType::Events, at(2025, 3, 1), at(2025, 3, 1),
                                                            std::nullopt, std::nullopt},
                                             cancel));
    expect_played(meter);
    // КСБ shows no #1 line although its first record was read: when a walk fails, its lines go
    // with its readings, and the next journal follows. The unnamed situation 0x000C is printed by
    // its number, 12. In archive 20 the bytes 00 10 give param=16 and 00 00 00 05 give value=5.
    EXPECT_THAT(lines_without_context(result.log_lines, 3),
                ElementsAre("── Журнал отказов датчиков (индекс 15, до 2048 записей) ──",
                            "#1: 14.03.2025 10:00 | Канал 2: Gv<Gv.нн | ТС1 | возникновение", "#2: пустая запись",
                            "Журнал отказов датчиков: 1 записей", "── Журнал НС ТС (индекс 16, до 2048 записей) ──",
                            "#1: 14.03.2025 10:00 | Gm2>Кпр*Gm1 | ТС1 | возникновение | автореверс вкл",
                            "#2: 14.03.2025 10:01 | НС код 12 | ТС1 | снятие", "#3: пустая запись",
                            "Журнал НС ТС: 2 записей", "── Журнал отказов аппаратных (индекс 17, до 2048 записей) ──",
                            "#1: пустая запись", "Журнал отказов аппаратных: 0 записей",
                            "── Журнал режимов (индекс 18, до 2048 записей) ──",
                            "#1: 14.03.2025 10:00 | Режим: Неизвестный режим", "#2: пустая запись",
                            "Журнал режимов: 1 записей", "── Журнал КСБ (индекс 19, до 100 записей) ──",
                            "Журнал КСБ: пропущен (Modbus exception: function 0x41, code 0x02)",
                            "── Контрольный журнал (индекс 20, до 8192 записей) ──",
                            "#1: 14.03.2025 10:00 | param=16 value=5", "#2: пустая запись",
                            "Контрольный журнал: 1 записей",
                            "── Журнал действий пользователя (индекс 21, до 1000 записей) ──", "#1: пустая запись",
                            "Журнал действий пользователя: 0 записей"));
    // One reading from archive 15, two from 16, one from 18 and one from 20.
    EXPECT_EQ(result.readings.size(), 5u);  // the КСБ record read before the failure is dropped
    // Its exchange stays in the connection's log, which the protocol log is made of.
    EXPECT_EQ(tcp_poller::test_support::answered_exchanges(c).size(), 12u);
    // The failure is told twice, in the result's lines and again in the debug log.
    EXPECT_THAT(log.lines("DEBUG"), Contains("ТСРВ: Журнал КСБ пропущен: Modbus exception: function 0x41, code 0x02"));
    EXPECT_THAT(log.lines("DEBUG"), Contains("ТСРВ fn 0x41: idx=16 cnt=1 access=index n=1"));
}

TEST_F(Tsrv042, TheWalkStartsByTimeThenAsksTheFollowingIndices) {
    // Hourly with a start index takes the index path; with `from` and no start index a
    // walk of a periodic kind starts by time: request 1 by time, then indices 1, 2.
    Script script;
    // The walk sends 09:30 as given, whereas the merge rounds its start to the hour. The third
    // record is timed 12:01, one minute after `to`: it is read, then dropped, and it ends the walk
    // long before the limit of 10.
    add(script, {{by_time(0, at(2025, 3, 14, 9, 30)), counted_answer(0x41, test::ts_record(h10, 1, 1, 1))},
                 {by_index(0, 1), counted_answer(0x41, test::ts_record(h10 + 3600, 2, 2, 2))},
                 {by_index(0, 2), counted_answer(0x41, test::ts_record(h10 + 7200 + 60, 3, 3, 3))}});
    FakeMeter meter(std::move(script));
    auto c = connect(meter);
    LogCapture log("zav_server::tcp_poller::driver::vzlet_tsrv042");
    std::vector<Reading> readings;
    std::vector<std::string> lines;
    // The sink writes into these two vectors, so they are declared before it and must outlive it.
    Sink sink{readings, lines};
    const async::CancellationToken cancel;
    // The members are filled by position: kind, data type, `from`, `to`, start index, limit. An
    // empty start index together with a `from` selects the first request by time.
    const KindWalk walk{0, PollDataType::Hourly, at(2025, 3, 14, 9, 30), at(2025, 3, 14, 12), std::nullopt, 10};
    // A default context gives the units Гкал, т and м³ and costs no exchange, so the script has no
    // context steps.
    run(io, read_kind_by_index(c, device, TsrvDeviceContext{}, walk, cancel, sink));
    const auto exchanges = tcp_poller::test_support::answered_exchanges(c);
    expect_played(meter);
    EXPECT_THAT(lines, ElementsAre("#1: 14.03.2025 10:00 | Q=1.2500 Гкал | M=1.2500 т | V=1.2500 м³",
                                   "#2: 14.03.2025 11:00 | Q=2.2500 Гкал | M=2.2500 т | V=2.2500 м³"));
    EXPECT_EQ(readings.size(), 2u);
    // Three exchanges for two readings: a record has to be read before its time can be compared
    // with `to`.
    EXPECT_EQ(exchanges.size(), 3u);
    EXPECT_THAT(log.lines("DEBUG"), ElementsAre("ТСРВ fn 0x41: idx=0 cnt=1 access=time dt=2025-03-14 09:30:00",
                                                "ТСРВ fn 0x41: idx=0 cnt=1 access=index n=1",
                                                "ТСРВ fn 0x41: idx=0 cnt=1 access=index n=2"));
}

TEST_F(Tsrv042, TheIntegralKindsAreSentAsArchives24To28) {
    Script script;
    add(script, context_steps(all_failing()));
    // The sizes follow the record layouts: 172 bytes for the heat systems (24, 25), 246 for their
    // faults (26, 27) and 188 for the sensors (28). They matter even for an empty record, since a
    // wrong length would fail the kind instead of ending its walk.
    for (std::uint16_t archive = 24; archive <= 28; ++archive) {
        const std::size_t size = archive <= 25 ? 172 : archive <= 27 ? 246 : 188;
        add(script, {{by_index(archive, 0), counted_answer(0x41, test::empty_record(size))}});
    }
    FakeMeter meter(std::move(script));
    auto c = connect(meter);
    const async::CancellationToken cancel;
    // Start index 0 is a given index, not a missing one. With no limit each kind takes its own
    // default, which is 16 for archive 24.
    const auto result =
        run(io,
            read_archive(c, device, ArchiveRequest{PollDataType::Integral, std::nullopt, std::nullopt, 0, std::nullopt},
                         cancel));
    expect_played(meter);
    // Indices 0 to 2 are the settings lines left by the failed context, so the first header is at
    // 3.
    EXPECT_EQ(result.log_lines[3], "── Годовой ТС1 (индекс 24, до 16 записей) ──");
    EXPECT_EQ(result.log_lines.back(), "Годовой датчиков: 0 записей");
}

// ---- Against the TSRV simulator ----

class Tsrv042Simulated : public Tsrv042 {
protected:
    // Tests put their faults into the simulator first and start serving it afterwards.
    meter_sim::TsrvSimulator sim;

    // Gives each test a meter that answers the whole context and holds three hours of records:
    // index 0 is 10:00, index 1 is 11:00 and index 2 is 12:00.
    void SetUp() override {
        const std::string identity = "ТСРВ-042";
        sim.identity.assign(identity.begin(), identity.end());
        // Heat unit code 1 is ГДж, the unit in the lines expected below; without it a test could
        // not tell a unit read from the meter from the default Гкал.
        sim.holding[0x005E] = 1;
        sim.set_merged_hours(h10, 3);
    }
    // Matches on the function byte and the low byte of the archive number, whether the request
    // goes by time or by index. The size test comes first so that r[3] exists. The high byte r[2]
    // is not compared, which is enough for archive numbers below 256.
    static meter_sim::RequestMatch archive_request(std::uint8_t archive) {
        return [archive](const Bytes& r) { return r.size() > 3 && r[1] == 0x41 && r[3] == archive; };
    }
};

TEST_F(Tsrv042Simulated, AMergeOutlastsALateSensorAnswerWhichIsDrainedBeforeTheNextRequest) {
    // The answer comes 50 ms after the 400 ms limit, while the next exchange keeps its
    // 100 ms distance; the drain before that exchange throws it away.
    sim.inject(meter_sim::Fault::late(450ms), archive_request(12));
    const auto server = meter_sim::serve(sim);
    auto c = connect(*server, 400);
    const async::CancellationToken cancel;
    const auto result = run(io, read_archive(c, device,
                                             ArchiveRequest{PollDataType::Hourly, at(2025, 3, 14, 10),
                                                            at(2025, 3, 14, 12), std::nullopt, std::nullopt},
                                             cancel));
    // The point at which the sensors failed still gives its reading, so the three hours make three
    // readings.
    ASSERT_EQ(result.readings.size(), 3u);
    EXPECT_EQ(result.readings[2].timestamp, DateTime::from_unix(h10 + 7200));
    // Two heat systems and two fault archives, 120 values, and no sensor part: the archive stays
    // skipped to the end of the merge, although the injected fault concerned a single late answer.
    EXPECT_EQ(result.readings[2].values.size(), 21u + 21u + 39u + 39u);
    EXPECT_THAT(result.log_lines, Contains("Часовой датчиков: ошибка (Таймаут ответа: 400ms), архив пропущен"));
    EXPECT_THAT(result.log_lines, Contains("Часовой ТС1: ok | Q=3.5000 ГДж | M=12.0000 т | V=22.0000 м³"));
    EXPECT_EQ(result.log_lines.back(), "Объединённых показаний: 3");
    // 7 context reads, 5 requests at the first point, 4 at each later one; the late
    // answer was thrown away, so every later answer matched its own request.
    const auto arrivals = sim.arrivals();
    ASSERT_EQ(arrivals.size(), 7u + 5u + 4u + 4u);
    // Starts at 1 because each arrival is compared with the one before it. The distance holds
    // between context reads and archive requests alike, the request after the time-out included.
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
        EXPECT_GE(arrivals[i].at - arrivals[i - 1].at, 100ms) << "request " << i << " came too soon";
    }
}

TEST_F(Tsrv042Simulated, TheIndexPathDropsAKindWhoseRecordIsShort) {
    // A record one byte short of its layout, with a valid count and CRC.
    Bytes short_ts = meter_sim::tsrv_records::ts(h10, 1, 1, 1);
    short_ts.pop_back();
    // counted_frame puts the count and CRC around the shortened record, so the frame itself is
    // valid. What turns it down is the layout's length: 172 bytes expected, 171 received.
    sim.inject(meter_sim::Fault::replace(meter_sim::TsrvSimulator::counted_frame(1, 0x41, short_ts)),
               archive_request(3));
    const auto server = meter_sim::serve(sim);
    auto c = connect(*server);
    const async::CancellationToken cancel;
    // Start index 1 and limit 2 ask for indices 1 and 2, so the 10:00 record at index 0 does not
    // appear.
    const auto result =
        run(io,
            read_archive(c, device, ArchiveRequest{PollDataType::Hourly, std::nullopt, std::nullopt, 1, 2}, cancel));
    // The number after # counts requests, not indices: #1 is index 1, 11:00. These walks stop at
    // their limit, so no empty-record line comes before the count.
    EXPECT_THAT(lines_without_context(result.log_lines, 9),
                ElementsAre("── Часовой ТС1 (индекс 0, до 2 записей) ──",
                            "#1: 14.03.2025 11:00 | Q=2.5000 ГДж | M=11.0000 т | V=21.0000 м³",
                            "#2: 14.03.2025 12:00 | Q=3.5000 ГДж | M=12.0000 т | V=22.0000 м³",
                            "Часовой ТС1: 2 записей", "── Часовой ТС2 (индекс 3, до 2 записей) ──",
                            "Часовой ТС2: пропущен (Длина ответа: ожидалось 172, получено 171)",
                            "── Часовой отказов ТС1 (индекс 6, до 2 записей) ──",
                            "#1: 14.03.2025 11:00 | Qfco=0.2500 ГДж | Qfgv=0.5000 ГДж",
                            "#2: 14.03.2025 12:00 | Qfco=0.2500 ГДж | Qfgv=0.5000 ГДж",
                            "Часовой отказов ТС1: 2 записей", "── Часовой отказов ТС2 (индекс 9, до 2 записей) ──",
                            "#1: 14.03.2025 11:00 | Qfco=0.2500 ГДж | Qfgv=0.5000 ГДж",
                            "#2: 14.03.2025 12:00 | Qfco=0.2500 ГДж | Qfgv=0.5000 ГДж",
                            "Часовой отказов ТС2: 2 записей", "── Часовой датчиков (индекс 12, до 2 записей) ──",
                            "#1: 14.03.2025 11:00 | M1=1.0000 | V1=2.0000 | T1=70.50°C | P1=0.600",
                            "#2: 14.03.2025 12:00 | M1=1.0000 | V1=2.0000 | T1=70.50°C | P1=0.600",
                            "Часовой датчиков: 2 записей"));
    // Four kinds with two records each; heat system 2 fell out at its first request and adds none.
    EXPECT_EQ(result.readings.size(), 8u);
}

}  // namespace
}  // namespace zav::driver::tsrv042
