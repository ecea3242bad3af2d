// The Karat driver's archives: search dates, kinds and layouts, the records' dates and texts,
// and the walks against the Karat simulator.
#include "tcp_poller/driver/karat307/karat307.hpp"

#include "async/cancellation.hpp"
#include "async/channel.hpp"
#include "karat307/karat307_sim.hpp"
#include "tcp_poller/driver/karat307/karat307_test_support.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/modbus/error.hpp"
#include "tcp_poller/test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zav::driver {
namespace {

using namespace karat307::testing;
using namespace std::chrono_literals;
using fake_meter::Bytes;
using fake_meter::hex;
using fake_meter::with_crc;
using meter_sim::Fault;
using meter_sim::KaratSimulator;
using records::DeviceType;
using records::PollDataType;
using tcp_poller::test_support::LogCapture;
using tcp_poller::test_support::run;
using tcp_poller::test_support::run_error;
using tcp_poller::test_support::test_device;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// --- Archives ---------------------------------------------------------------------

TEST(KaratArchive, SearchDates) {
    // Each case pairs a requested date with the exact four bytes the encoder must produce for it.
    struct Case {
        NaiveDateTime at;
        Bytes bytes;
    };
    // The bytes are hour, day, month and the year less 2000: 2024-03-15 07:45 gives 07 0F 03 18,
    // so the 45 minutes are dropped and the search starts at the full hour. Years outside 2000 to
    // 2099 are clamped as whole dates, not field by field: 1999-12-31 23:00 becomes hour 0 of 1
    // January 2000, and 2100-01-01 05:00 becomes hour 23 of 31 December 2099.
    const Case cases[] = {
        {{2024, 3, 15, 7, 45, 0, 0}, hex("07 0F 03 18")},
        {{2000, 1, 1, 0, 0, 0, 0}, hex("00 01 01 00")},
        {{2099, 12, 31, 23, 59, 0, 0}, hex("17 1F 0C 63")},
        {{1970, 1, 1, 0, 0, 0, 0}, hex("00 01 01 00")},  // no operator date: from the oldest record
        {{1999, 12, 31, 23, 0, 0, 0}, hex("00 01 01 00")},
        {{2100, 1, 1, 5, 0, 0, 0}, hex("17 1F 0C 63")},
    };
    // The encoder's result is copied into Bytes to be compared with the expected value; the date's
    // text tells which case failed.
    for (const auto& c : cases) {
        const auto bytes = karat307_encode_search_date(c.at);
        EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), c.bytes) << naive_text(c.at);
    }
}

// Two poll types take their archive from the table under another name: Archive reads the daily
// one, EmergencyDaily the faults. Current has no archive at all, and the empty optional is what
// separates it from the archive types.
TEST(KaratArchive, KindsAndLayouts) {
    EXPECT_EQ(karat307_archive_kind(PollDataType::Archive), ArchiveKind::Daily);
    EXPECT_EQ(karat307_archive_kind(PollDataType::EmergencyDaily), ArchiveKind::Faults);
    EXPECT_EQ(karat307_archive_kind(PollDataType::Current), std::nullopt);
    EXPECT_EQ(karat307_archive_layout(ArchiveKind::ProtectedJournal).first_register, 0x0070);
    EXPECT_EQ(karat307_archive_layout(ArchiveKind::Events).record_limit, 1023);
}

TEST(KaratArchive, RecordDatesAndTexts) {
    // One parameter is configured: byte 0 of the configuration is skipped and 0x10 is V1, so a
    // parsed record carries a single value from its first slot.
    const KaratContext ctx{KaratModel(307), karat307_parse_configuration(hex("00 10")), true, 0};
    const auto device = test_device(DeviceType::Karat307);
    struct Case {
        const char* name;
        Bytes record;
        bool kept;
    };
    // Starts from a valid record of 2024-03-15 08:30 and overwrites one byte, so that a rejection
    // can come from that byte alone. The offsets used below are 13 for the minute, 14 for the
    // hour, 15 for the day and 16 for the month.
    auto with = [](std::size_t at, std::uint8_t v) {
        Bytes r = KaratSimulator::record(2024, 3, 15, 8, 30, {});
        r[at] = v;
        return r;
    };
    // Range checks on the single fields are not enough: 29 February passes in 2024 but not in
    // 2023, and 31 April is refused although 31 is a possible day. The out-of-range cases sit just
    // past each limit, such as hour 24 and minute 60.
    const Case cases[] = {
        {"valid", KaratSimulator::record(2024, 2, 29, 23, 59, {}), true},
        {"29 February of a common year", KaratSimulator::record(2023, 2, 29, 0, 0, {}), false},
        {"31 April", KaratSimulator::record(2024, 4, 31, 0, 0, {}), false},
        {"empty", KaratSimulator::empty_record(), false},
        {"day 0", with(15, 0), false},
        {"day 32", with(15, 32), false},
        {"month 0", with(16, 0), false},
        {"month 13", with(16, 13), false},
        {"month 0xFF", with(16, 0xFF), false},
        {"hour 24", with(14, 24), false},
        {"minute 60", with(13, 60), false},
    };
    // A record with an impossible date gives an empty optional, not an exception, so a walk can
    // tell it from a failed exchange.
    for (const auto& c : cases) {
        EXPECT_EQ(karat307_parse_record(c.record, ctx, false, device, PollDataType::Hourly).has_value(), c.kept)
            << c.name;
    }
    // The record's own clock is taken as UTC without any shift, and the reading keeps the type
    // that was asked for, Archive, although the records come from the daily archive.
    const auto r = karat307_parse_record(KaratSimulator::record(2024, 3, 15, 8, 30, KaratSimulator::float_slot(4.0f)),
                                         ctx, false, device, PollDataType::Archive);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->timestamp.to_rfc3339(), "2024-03-15T08:30:00Z");
    EXPECT_EQ(r->data_type, PollDataType::Archive);
    EXPECT_DOUBLE_EQ(r->values.at(0).value, 4.0);

    // Capturing starts here, after the rejected dates above, so the one expected line belongs to
    // the short record. Its bytes are all 1, which would make a possible date; the length is what
    // refuses it.
    LogCapture capture(log_target);
    EXPECT_FALSE(karat307_parse_record(Bytes(200, 1), ctx, false, device, PollDataType::Hourly));
    EXPECT_THAT(capture.lines(), ElementsAre(HasSubstr("Карат: запись слишком короткая (200 байт)")));

    // Event texts: lossy UTF-8, zero padding and surrounding white space removed; U+001F stays.
    struct Text {
        std::string area;
        const char* text;
    };
    // The lengths are passed explicitly because the zero bytes would otherwise end the string: a
    // space, eight two-byte letters and three zeros make 20 bytes. Each byte that is not valid
    // UTF-8 turns into U+FFFD, and the no-break space C2 A0 is trimmed like an ordinary one. The
    // literal is split after \xFF since the a and b that follow would be read as more hex digits.
    const Text texts[] = {
        {std::string(" Вскрытие\0\0\0", 20), "Вскрытие"},
        {std::string("\xFF"
                     "ab\xC3",
                     4),
         "\xEF\xBF\xBD"
         "ab\xEF\xBF\xBD"},
        {std::string(), ""},
        {std::string("\x1F"
                     "x \xC2\xA0",
                     5),
         "\x1F"
         "x"},
    };
    // With the third argument true the data area is read as text, not as slots of the configured
    // parameters. The result is one value named event_text, with the text in text_value and a
    // plain 0 without a unit as its number.
    for (const auto& t : texts) {
        const auto e =
            karat307_parse_record(KaratSimulator::record(2024, 3, 15, 8, 0, Bytes(t.area.begin(), t.area.end())), ctx,
                                  true, device, PollDataType::Events);
        ASSERT_TRUE(e);
        ASSERT_EQ(e->values.size(), 1u);
        EXPECT_EQ(e->values[0].name, "event_text");
        EXPECT_EQ(e->values[0].text_value, t.text);
        EXPECT_EQ(e->values[0].value, 0.0);
        EXPECT_EQ(e->values[0].unit, "");
    }
}

// Gives each walk test the same small hourly archive to start from, on top of the meter and
// connection of the base fixture.
class KaratWalk : public KaratMeter {
protected:
    // Four hourly records of the 15th, 06:00 to 09:00, whose first value is the hour less 5: 1, 2,
    // 3 and 4. A test can therefore tell from V1 which record it got; 07:00 shows V1=2.0000. Index
    // 0 of the simulator's archives is the hourly one.
    KaratWalk() {
        for (unsigned h = 6; h < 10; ++h) sim.archives[0].push_back(hourly(15, h, static_cast<float>(h - 5)));
    }
};

TEST_F(KaratWalk, SearchDateThenRecordsUntilTheEmptyOne) {
    // Three records are left and an explicit empty one follows, so the walk meets the empty record
    // itself and not just the end of the list.
    sim.archives[0].resize(3);  // 06:00, 07:00, 08:00
    sim.archives[0].push_back(KaratSimulator::empty_record());
    LogCapture capture(log_target);
    // The search date 07:45 is sent as hour 7, so the record of 07:00 is found although it is
    // earlier than the time asked for.
    const auto result = walk(PollDataType::Hourly, NaiveDateTime{2024, 3, 15, 7, 45, 0, 0});
    const auto requests = sim.requests();
    ASSERT_GE(requests.size(), 2u);
    // Positioning must come first, since the reads that follow carry no date of their own: a write
    // of the four date bytes to register 0x0060 selects the record. Register 0x0000 then gives the
    // first record and 0x0005 each next one, 0x78 = 120 registers or 240 bytes at a time.
    EXPECT_EQ(requests[0], hex("01 10 00 60 00 02 04 07 0F 03 18 C4 0A"));
    EXPECT_EQ(requests[1], with_crc(hex("01 03 00 00 00 78")));
    EXPECT_EQ(requests[2], with_crc(hex("01 03 00 05 00 78")));
    ASSERT_EQ(result.readings.size(), 2u);
    EXPECT_EQ(result.readings[0].timestamp.to_rfc3339(), "2024-03-15T07:00:00Z");
    // Lines are numbered from 1, and the empty record is reported at position 3, the one after the
    // two kept. G2 and Tmin are zero because these records fill only the first slot.
    EXPECT_THAT(result.log_lines, ElementsAre("  #1: [15.03.2024 07:00] V1=2.0000 м³, G2=0.0000 т, Tmin=0.0000 ч",
                                              "  #2: [15.03.2024 08:00] V1=3.0000 м³, G2=0.0000 т, Tmin=0.0000 ч",
                                              "Пустая запись на позиции 3, прочитано 2 записей"));
    EXPECT_EQ(tcp_poller::test_support::answered_exchanges(*connection).size(),
              4u);  // positioning, first record, two more
    EXPECT_THAT(capture.lines(), ::testing::Contains(HasSubstr("Установлена дата поиска: 2024-03-15 07:45:00 UTC")));
    EXPECT_THAT(capture.lines(),
                ::testing::Contains(HasSubstr("Карат-307: чтение архива Hourly завершено, 2 записей")));
}

// The n-th read (1-based) of the hourly archive's next register.
meter_sim::RequestMatch nth_next_read(int n) {
    // The counter lives in the lambda, hence mutable, and each call of this function starts a new
    // one. It is raised last in the chain of conditions, so other requests do not count, and the
    // match is true just once, when the count equals n.
    return [n, seen = 0](const Bytes& r) mutable { return r[1] == 3 && r[2] == 0 && r[3] == 0x05 && ++seen == n; };
}

TEST_F(KaratWalk, TimeOutOnARecordFailsTheStrictReadButNotTheWalk) {
    // The first record and the next one answer; the third read times out.
    const auto ctx = context();
    // A short limit keeps the test fast; its value also appears in the error text expected below.
    connection->response_timeout = 300ms;  // waited out by the silent reads
    // The first record comes from register 0x0000 and is not counted, so the second read of the
    // next register is the third record of the walk.
    sim.inject(Fault::silence(), nth_next_read(2));
    const auto walked =
        run(io, karat307_walk_archive(*connection, device, ctx, ArchiveRequest{PollDataType::Hourly, {}, {}, {}, {}},
                                      cancel, {}));
    ASSERT_EQ(walked.readings.size(), 2u);
    // What was read before the failure is kept, and the failed position and the number saved go
    // into the last line.
    EXPECT_EQ(walked.log_lines.back(), "Ошибка чтения записи 3: Таймаут ответа: 300ms, сохранено 2 записей");

    // The earlier matcher has already counted to 2 and cannot match again, so the second read gets
    // a fresh one.
    sim.inject(Fault::silence(), nth_next_read(2));
    // The strict read passes the time-out on as an exception, without the two records that had
    // been read. It builds its own context first; none of those reads touches register 0x0005, so
    // the count is not disturbed.
    EXPECT_STREQ(run_error(io, karat307_read_archive(*connection, device,
                                                     ArchiveRequest{PollDataType::Hourly, {}, {}, {}, {}}, cancel))
                     .what(),
                 "Таймаут ответа: 300ms");
}

TEST_F(KaratWalk, DriverReadHasHeaderLinesAndStartIndex) {
    LogCapture capture(log_target);
    // This goes through the public driver, which reads the context itself before the walk; an
    // index of 300 is given and no dates.
    const auto result =
        run(io, get_driver(DeviceType::Karat307)
                    .read_archive(*connection, device,
                                  ArchiveRequest{PollDataType::Hourly, {}, {}, std::uint16_t{300}, {}}, cancel));
    const auto requests = sim.requests();
    // The four context reads take places 0 to 3, so the positioning is request 4. An index goes to
    // register 0x0061, not to the date's 0x0060, low byte first: 300 = 0x012C is sent as 2C 01.
    EXPECT_EQ(requests[4], with_crc(hex("01 10 00 61 00 01 02 2C 01")));
    EXPECT_THAT(capture.lines(), ::testing::Contains(HasSubstr("Установлен начальный индекс: 300")));
    // Only the header is expected: with no record read, the line about an empty record does not
    // appear.
    EXPECT_THAT(result.log_lines, ElementsAre("Модель: Карат-307", "Конфигурация: 3 параметров [V1, G2, Tmin]",
                                              "Единицы: давление=МПа, энергия=МВт·ч"));  // index 300 lies past the end
    EXPECT_THAT(result.readings, IsEmpty());
    EXPECT_EQ(tcp_poller::test_support::answered_exchanges(*connection).size(),
              7u);  // 4 context reads, positioning, first record, the empty one

    // No from and no index: index 1, and nothing logged about it.
    LogCapture quiet(log_target);
    // Without a date or index the walk still positions the meter, so that it does not continue
    // from where the last walk stopped.
    const auto all = walk(PollDataType::Hourly, std::nullopt);
    EXPECT_EQ(sim.requests()[0], with_crc(hex("01 10 00 61 00 01 02 01 00")));
    EXPECT_EQ(all.readings.size(), 4u);
    for (const auto& line : quiet.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("начальный индекс")));
}

TEST_F(KaratWalk, RecordLimitsAndUpperBound) {
    // The limit counts the first record too, and it is tested before another read, so two records
    // cost two reads and the third is not fetched.
    EXPECT_EQ(walk(PollDataType::Hourly, std::nullopt, {}, {}, std::uint16_t{2}).readings.size(), 2u);
    EXPECT_EQ(sim.requests().size(), 3u);  // positioning, first, one more
    // max_records 0: nothing at all is sent.
    const auto none = walk(PollDataType::Hourly, std::nullopt, {}, {}, std::uint16_t{0}, true);
    EXPECT_THAT(sim.requests(), IsEmpty());
    EXPECT_THAT(none.readings, IsEmpty());
    EXPECT_EQ(none.log_lines.size(), 3u);  // the header lines only

    // Upper bound 07:00: 06:00 and 07:00 kept; 08:00 ends the walk with a log message only.
    LogCapture capture(log_target);
    // The bound is inclusive. The record of 08:00 has to be read before it can be seen to lie past
    // the bound, yet it leaves no line in the result, where the two lines are those of the kept
    // records.
    const auto bounded = walk(PollDataType::Hourly, std::nullopt, NaiveDateTime{2024, 3, 15, 7, 0, 0, 0});
    EXPECT_EQ(bounded.readings.size(), 2u);
    EXPECT_EQ(bounded.log_lines.size(), 2u);
    EXPECT_THAT(capture.lines(),
                ::testing::Contains(HasSubstr("Достигнута верхняя граница даты, прочитано 2 записей")));

    // A first record past the bound is dropped silently and the walk goes on.
    LogCapture capture2(log_target);
    // Every record here is later than 05:00. The first, 06:00, is dropped and 07:00 ends the walk,
    // which makes three requests with the positioning.
    const auto early = walk(PollDataType::Hourly, std::nullopt, NaiveDateTime{2024, 3, 15, 5, 0, 0, 0});
    EXPECT_THAT(early.readings, IsEmpty());
    EXPECT_EQ(sim.requests().size(), 3u);
    EXPECT_THAT(capture2.lines(),
                ::testing::Contains(HasSubstr("Достигнута верхняя граница даты, прочитано 0 записей")));
}

TEST_F(KaratWalk, CurrentIsRefusedBeforeAnyExchange) {
    // Emptied first so that the final check on the requests speaks for the two refused calls
    // alone.
    sim.clear_requests();
    // A default context is enough because the kind is tested before the context is used.
    const auto ctx = KaratContext{};
    EXPECT_STREQ(run_error(io, karat307_walk_archive(*connection, device, ctx,
                                                     ArchiveRequest{PollDataType::Current, {}, {}, {}, {}}, cancel,
                                                     {nullptr, true}))
                     .what(),
                 "IO: Тип данных Current не является архивным");
    // This call would read a context of its own, so the empty request list also shows that the
    // refusal comes before those reads.
    const auto e = run_error(io, karat307_read_archive(*connection, device,
                                                       ArchiveRequest{PollDataType::Current, {}, {}, {}, {}}, cancel));
    EXPECT_EQ(e.io_kind(), modbus::IoKind::invalid_input);
    EXPECT_THAT(sim.requests(), IsEmpty());
}

TEST_F(KaratWalk, ArchiveTypeReadsTheDailyArchive) {
    // Index 1 is the daily archive. A single record with another value and hour sets it apart from
    // the hourly ones.
    sim.archives[1].push_back(hourly(15, 0, 7.0f));
    const auto result = walk(PollDataType::Archive, std::nullopt);
    // The daily archive's first record is read from 0x0010, where the hourly one uses 0x0000.
    EXPECT_EQ(sim.requests()[1], with_crc(hex("01 03 00 10 00 78")));
    ASSERT_EQ(result.readings.size(), 1u);
    EXPECT_EQ(result.readings[0].data_type, PollDataType::Archive);
}

TEST_F(KaratWalk, CancelledBetweenRecords) {
    // Cancelled before the walk even starts, which is the earliest case: positioning and the first
    // record still go through, and the walk then ends normally with what it has, without an
    // exception.
    cancel.cancel();
    LogCapture capture(log_target);
    const auto result = walk(PollDataType::Hourly, std::nullopt);
    EXPECT_EQ(result.readings.size(), 1u);  // the first record is read before the first test
    EXPECT_EQ(result.log_lines.back(), "Опрос отменён, прочитано 1 записей");
}

// The hand-over: every line and record reaches a receiver that drains slowly, in order, and
// the walk keeps none of them.
TEST_F(KaratWalk, SlowReceiverGetsEverything) {
    const auto ctx = context();
    // Room for one item means the walk soon finds the channel full and must wait for the receiver,
    // so a hand-over that dropped or reordered items would show.
    auto [item_tx, item_rx] = async::make_channel<HandOverItem>(1);
    std::vector<std::string> lines;
    std::vector<records::Reading> readings;
    // A coroutine lambda reaches its captures through the lambda object, so drain stays a named
    // local that outlives the coroutine.
    auto drain = [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        // An empty result means the sending side is gone and the queue is drained; that is the
        // loop's one normal end.
        while (auto item = co_await item_rx.recv()) {
            if (const auto* reading = std::get_if<records::Reading>(&*item)) {
                readings.push_back(*reading);
                continue;
            }
            lines.push_back(std::get<std::string>(*item));
            // The delay follows lines only. That is enough to hold up the records queued behind
            // them.
            timer.expires_after(30ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
    };
    auto walk_and_close = [&]() -> boost::asio::awaitable<DriverPollResult> {
        // The sender sits in an optional so that it can be destroyed at a chosen moment, before
        // the coroutine returns.
        std::optional<ArchiveHandOver> out(std::in_place, std::move(item_tx));
        auto task = karat307_walk_archive(*connection, device, ctx,
                                          ArchiveRequest{PollDataType::Hourly, {}, {}, {}, {}}, cancel, {&*out, true});
        auto result = co_await std::move(task);
        // Destroying the sender closes the channel. Without this the receiver would go on waiting
        // for another item.
        out.reset();
        co_return result;
    };
    auto drain_task = drain();
    // The receiver is started first and runs on the same io_context; with no one receiving, the
    // walk would stop at the full channel.
    boost::asio::co_spawn(io, std::move(drain_task), boost::asio::detached);
    const auto result = run(io, walk_and_close());
    // The walk can end while the last items are still queued. A stopped io_context returns from
    // run at once, so it is restarted and then run until the receiver has finished.
    io.restart();
    io.run();
    // The walk keeps nothing it handed over; it hands what the driver's own walk keeps.
    EXPECT_TRUE(result.readings.empty());
    EXPECT_TRUE(result.log_lines.empty());
    // The same walk without a receiver serves as the reference: it keeps its lines and records,
    // and both must equal what was handed over, in the same order.
    const auto kept =
        run(io, karat307_walk_archive(*connection, device, ctx, ArchiveRequest{PollDataType::Hourly, {}, {}, {}, {}},
                                      cancel, {nullptr, true}));
    EXPECT_EQ(readings.size(), 4u);
    EXPECT_EQ(readings, kept.readings);
    EXPECT_EQ(lines, kept.log_lines);
    EXPECT_EQ(lines.size(), 3u + 4u + 1u);  // header, records, the empty one past the end
}

}  // namespace
}  // namespace zav::driver
