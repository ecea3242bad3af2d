// The TSRV-026/042 driver against scripted meters that play every exchange byte for
// byte: the device context, the progress and log sinks, current values, the interactive
// poll's entry points and an independent slave. The archive read:
// vzlet_tsrv042_archive_test.cpp.
#include "tcp_poller/driver/tsrv/vzlet_tsrv042/vzlet_tsrv042.hpp"

#include "async/cancellation.hpp"
#include "fake_meter.hpp"
#include "tcp_poller/driver/tsrv/vzlet.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/driver/tsrv/vzlet_tsrv042/kinds.hpp"
#include "tcp_poller/driver/tsrv/vzlet_tsrv042/vzlet_tsrv042_test_support.hpp"
#include "tcp_poller/driver/tsrv/test_records.hpp"
#include "tcp_poller/pymodbus_slave.hpp"
#include "tcp_poller/test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
using tcp_poller::test_support::one_attempt_config;
using tcp_poller::test_support::run;
using tcp_poller::test_support::run_error;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The context reader logs under a target of its own; capturing just this one keeps the warning
// counts below free of lines logged elsewhere.
constexpr auto context_target = "zav_server::tcp_poller::driver::vzlet_tsrv042::context";

// Gives the request frames as hex text, CRC included, in the order they were sent.
std::vector<std::string> request_texts(const std::vector<modbus::ExchangeRecord>& exchanges) {
    std::vector<std::string> out;
    for (const auto& e : exchanges) out.push_back(to_hex(e.request));
    return out;
}

// ---- Device context ----

TEST_F(Tsrv042, TheContextIsReadInSevenExchangesAndReportedAsItGoes) {
    Script script;
    add(script, context_steps());
    FakeMeter meter(std::move(script));
    auto c = connect(meter);
    // Room for 32 texts is more than the 8 that the context sends. They are taken out after the
    // read has ended, and a full channel would hold the sender back, so too small a channel would
    // keep the read from ending.
    auto [tx, rx] = async::make_channel<std::string>(32);
    const auto context = run(io, read_context(&tx, c, device));
    const auto exchanges = tcp_poller::test_support::answered_exchanges(c);
    expect_played(meter);

    const auto requests = request_texts(exchanges);
    ASSERT_EQ(requests.size(), 7u);
    // The identity comes first, by Report Slave ID (0x11), a request without data: address,
    // function and CRC make its four bytes. The clock comes last, two input registers from 0x8000.
    EXPECT_EQ(requests.front(), "01 11 C0 2C");
    EXPECT_EQ(requests.back(), "01 04 80 00 00 02 58 0B");
    EXPECT_EQ(context.identity, "ТСРВ-042");
    EXPECT_EQ(context.serial, "123456");
    EXPECT_EQ(context.battery_voltage, 12.5f);
    EXPECT_EQ(context.device_time, at(2023, 9, 12, 6, 6, 56));
    std::vector<std::string> progress;
    while (auto text = rx.try_recv()) progress.push_back(*text);
    // Progress has 8 texts and the settings 9: the device time is not reported as progress, and
    // the units come third here but last among the settings.
    EXPECT_THAT(progress, ElementsAre("Версия ПО: ТСРВ-042", "Серийный номер: 123456",
                                      "Единицы измерения: тепло=ГДж, объём=м³, масса=кг, расход=л/мин, давление=МПа",
                                      "Контрактный день: 5", "Контрактный час: 23", "Автореверс: включён",
                                      "Режим работы: Лето", "Напряжение батареи: 12.50 В"));
    EXPECT_THAT(settings_texts(context),
                ElementsAre("Версия ПО: ТСРВ-042", "Серийный номер: 123456", "Время прибора: 12.09.2023 06:06:56",
                            "Контрактный день: 5", "Контрактный час: 23", "Режим работы: Лето",
                            "Напряжение батареи: 12.50 В", "Автореверс: включён",
                            "Единицы измерения: тепло=ГДж, объём=м³, масса=кг, расход=л/мин, давление=МПа"));
}

TEST_F(Tsrv042, EveryFailedOrShortContextReadTakesItsDefault) {
    struct Case {
        const char* name;
        ContextAnswers answers;
        // The serial stored for the device stands in when the meter gives none; with neither, the
        // line shows "?".
        std::optional<std::string> serial_number;
        std::vector<std::string> lines;
        // Counts the failed reads that are logged as warnings. The battery is not among them,
        // since its failure is logged at DEBUG.
        std::size_t warnings;
    };
    // Starts from a full set of good answers and lets the case spoil some, so that a case lists
    // just what differs.
    auto with = [](auto change) {
        ContextAnswers a;
        change(a);
        return a;
    };
    // Units are replaced one by one: in codes_out_of_range the unknown heat code 3 falls back to
    // Гкал, while flow code 2 is known and shows л/ч. That case expects no warning, because the
    // read itself succeeded.
    const std::vector<Case> cases{
        {"all_fail",
         all_failing(),
         std::nullopt,
         {"Версия ПО: Котельная 1", "Серийный номер: ?",
          "Единицы измерения: тепло=Гкал, объём=м³, масса=т, расход=м³/ч, давление=МПа"},
         6},
        {"all_fail_device_serial",
         all_failing(),
         "A-17",
         {"Версия ПО: Котельная 1", "Серийный номер: A-17",
          "Единицы измерения: тепло=Гкал, объём=м³, масса=т, расход=м³/ч, давление=МПа"},
         6},
        {"short_answers",
         with([](ContextAnswers& a) {
             // This answer counts as a good exchange but yields no usable name, so the device's
             // name is shown without a warning. That is why the case has 5 warnings and not 6.
             a.identity = hex("20 09 20 00 00");
             a.serial = hex("00 01");
             a.units = hex("00 02");
             a.contract = hex("01 00 00 07");
             // An answer with no data bytes at all is treated like the other short ones.
             a.season = Bytes{};
             // Two of the four bytes of a float: half a value is not decoded, it is a failed read.
             a.battery = hex("44 9C");
             a.clock = hex("65 00 00");
         }),
         "A-17",
         {"Версия ПО: Котельная 1", "Серийный номер: A-17",
          "Единицы измерения: тепло=Гкал, объём=м³, масса=т, расход=м³/ч, давление=МПа"},
         5},
        {"codes_out_of_range",
         with([](ContextAnswers& a) { a.units = hex("00 03 00 00 00 02 00 02 00 00 00 02 00 07"); }),
         std::nullopt,
         {"Версия ПО: ТСРВ-042", "Серийный номер: 123456", "Время прибора: 12.09.2023 06:06:56", "Контрактный день: 5",
          "Контрактный час: 23", "Режим работы: Лето", "Напряжение батареи: 12.50 В", "Автореверс: включён",
          "Единицы измерения: тепло=Гкал, объём=м³, масса=т, расход=л/ч, давление=МПа"},
         0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Script script;
        add(script, context_steps(k.answers));
        FakeMeter meter(std::move(script));
        auto c = connect(meter);
        LogCapture log(context_target);
        // A copy, so that one case's serial does not reach the next case or the fixture's device.
        auto d = device;
        d.serial_number = k.serial_number;
        // No progress channel is given here; the read has to work without one.
        const auto context = run(io, read_context(nullptr, c, d));
        const auto exchanges = tcp_poller::test_support::answered_exchanges(c);
        EXPECT_THAT(settings_texts(context), ElementsAreArray(k.lines));
        EXPECT_EQ(log.lines("WARN").size(), k.warnings);
        // When reads fail here, there is one more failure than warnings, the battery's. So 7 - 6 -
        // 1 = 0 exchanges are answered when everything fails, 7 - 5 - 1 = 1 with short answers
        // (the identity) and 7 with the odd unit codes.
        EXPECT_EQ(exchanges.size(), 7 - k.warnings - (k.warnings ? 1 : 0));
        // The number of warnings tells the cases apart: 5 means short answers, 6 means exceptions.
        if (k.warnings == 5) {
            // Each short answer is its read's error, named by its length; none is decoded.
            EXPECT_THAT(log.lines("WARN"), Contains("ТСРВ: чтение серийника не удалось: "
                                                    "Длина ответа: ожидалось 4, получено 2"));
            EXPECT_THAT(log.lines("DEBUG"), Contains("ТСРВ: input 0xC150 (батарея) недоступен: "
                                                     "Длина ответа: ожидалось 4, получено 2"));
        } else if (k.warnings) {
            EXPECT_THAT(log.lines("DEBUG"), Contains("ТСРВ: input 0xC150 (батарея) недоступен: "
                                                     "Modbus exception: function 0x04, code 0x02"));
            EXPECT_THAT(log.lines("WARN"), Contains("ТСРВ: 0x11 (Report Slave ID) недоступен, fallback на "
                                                    "device.name: Modbus exception: function 0x11, code 0x02"));
        }
        expect_played(meter);
    }
}

TEST_F(Tsrv042, AFragmentedIdentityIsAssembledWhole) {
    Script script;
    auto steps = context_steps();
    // The answer arrives in pieces with pauses between them. The reader has to gather them until
    // the frame is complete; if it took the first piece for the answer, the name would be cut and
    // the rest could be mistaken for the answer to the next request.
    script.expect(steps[0].request).send_split(*steps[0].answer, {5, 4}, 40ms);
    // Step 0 is already scripted above, so the rest is added from step 1 on.
    add(script, std::vector<Step>(steps.begin() + 1, steps.end()));
    FakeMeter meter(std::move(script));
    auto c = connect(meter);
    EXPECT_EQ(run(io, read_context(nullptr, c, device)).identity, "ТСРВ-042");
    expect_played(meter);
}

// ---- Progress and log sinks ----

// Without a hand-over a sink keeps everything; with one it hands each item over in order
// and keeps nothing, a full channel holding the sender back, a gone receiver dropping.
TEST_F(Tsrv042, SinksKeepWithoutAHandOverAndHandOverWithOneKeepingNothing) {
    std::vector<Reading> readings;
    std::vector<std::string> lines;
    {
        Sink sink{readings, lines};
        run(io, push_log_line("a", sink));
        run(io, push_reading(Reading{}, sink));
        // Without a channel a progress text is discarded; it must not turn up among the log lines
        // checked next.
        run(io, send_progress("dropped", nullptr));
        EXPECT_THAT(lines, ElementsAre("a"));
        EXPECT_EQ(readings.size(), 1u);
        // The count includes kept readings as well as handed-over ones.
        EXPECT_EQ(sink.readings_given, 1u);
    }
    // The vectors serve the next two blocks as well, which check that they stay empty.
    lines.clear();
    readings.clear();
    {
        // The receiver is gone: nothing waits and nothing is kept.
        auto [tx, rx] = async::make_channel<HandOverItem>(1);
        { auto gone = std::move(rx); }
        // The hand-over takes the sending end, and the sink gets just a pointer to it, so `out` is
        // declared first and has to outlive the sink.
        ArchiveHandOver out(std::move(tx));
        Sink sink{readings, lines, &out};
        // The channel has room for one item and two are pushed. If the missing receiver went
        // unnoticed, the second push would wait without end.
        run(io, push_log_line("b", sink));
        run(io, push_reading(Reading{}, sink));
        EXPECT_TRUE(lines.empty());
        EXPECT_TRUE(readings.empty());
    }
    {
        // A full channel holds the sender back until the receiver takes; order is kept.
        auto [tx, rx] = async::make_channel<HandOverItem>(1);
        ArchiveHandOver out(std::move(tx));
        Sink sink{readings, lines, &out};
        // Filled by the detached coroutine below through references, so both must stay alive while
        // it runs.
        std::vector<std::string> received;
        std::optional<Reading> handed;
        boost::asio::co_spawn(
            io,
            [&, rx = std::move(rx)]() mutable -> boost::asio::awaitable<void> {
                // std::get throws when an item is of the other type, so taking three texts and
                // then one reading also checks the order between lines and readings.
                for (int i = 0; i < 3; ++i) received.push_back(std::get<std::string>(*co_await rx.recv()));
                handed = std::get<Reading>(*co_await rx.recv());
            },
            boost::asio::detached);
        Reading reading;
        // One value sets this reading apart from an empty one, so the comparison below shows that
        // the content came through.
        reading.values.push_back({"x", 1.0, "", std::nullopt, std::nullopt});
        // Each push is awaited before the next one starts. Four items pass through a channel with
        // room for one, so the sender can finish only because the receiver takes items on the same
        // io context meanwhile.
        run(io, [&]() -> boost::asio::awaitable<void> {
            for (const auto* t : {"d", "e", "f"}) {
                auto task = push_log_line(t, sink);
                co_await std::move(task);
            }
            auto task = push_reading(reading, sink);
            co_await std::move(task);
        }());
        EXPECT_THAT(received, ElementsAre("d", "e", "f"));
        ASSERT_TRUE(handed);
        EXPECT_EQ(*handed, reading);
        // The three texts do not add to the count of readings.
        EXPECT_EQ(sink.readings_given, 1u);
        EXPECT_TRUE(lines.empty());
        EXPECT_TRUE(readings.empty());
    }
}

// ---- Current values ----

Bytes floats(std::size_t count, float first) {
    // Makes first, first + 1 and so on, four bytes each. floats(15, 10.0f) is 60 bytes, or 30
    // registers, holding 10.0 to 24.0, so a decoded value tells which position it was taken from.
    Bytes out;
    for (std::size_t i = 0; i < count; ++i) {
        const auto bits = std::bit_cast<std::uint32_t>(first + static_cast<float>(i));
        // Sends the high byte first: 1.0 has the bits 0x3F800000 and becomes 3F 80 00 00. The
        // shift is signed so that the loop can end, at -8 after 0.
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
    return out;
}

TEST_F(Tsrv042, CurrentValuesAreThreeBlocksOfFloats) {
    Script script;
    // With everything but the units failing, a unit other than the default can only have come from
    // the answer set next.
    ContextAnswers answers = all_failing();
    answers.units = hex("00 02 00 00 00 01 00 00 00 00 00 00 00 00");  // heat МВт·ч, flow л/мин
    add(script, context_steps(answers));
    // A register has two bytes and a float four. 30 registers hold 15 floats; 23 hold 11 with two
    // bytes over, and 9 hold 4 with two bytes over. The padding brings the answers to the 46 and
    // 18 bytes asked for. Starting at 10, 100 and 1000 tells the blocks apart.
    add(script, {{read_request(4, 0xC034, 30), counted_answer(4, floats(15, 10.0f))},
                 {read_request(4, 0xC05C, 23), counted_answer(4, floats(11, 100.0f) + Bytes{0, 0})},
                 {read_request(4, 0xC078, 9), counted_answer(4, floats(4, 1000.0f) + Bytes{0, 0})}});
    FakeMeter meter(std::move(script));
    auto c = connect(meter);
    const auto result = run(io, read_current(c, device));
    expect_played(meter);
    ASSERT_EQ(result.readings.size(), 1u);
    const auto& r = result.readings[0];
    EXPECT_EQ(r.data_type, PollDataType::Current);
    // This is 14.03.2025 19:00, the current time in these tests. The meter's clock failed to
    // answer, and the reading does not depend on it.
    EXPECT_EQ(r.timestamp, DateTime::from_unix(1741978800));
    EXPECT_EQ(r.device_id, device.id);
    // 30 floats arrive but 24 values come out: 9 of the 15 in the first block, then all 11 and all
    // 4 of the others. Values 9 to 19 are thus the second block and 20 to 23 the third.
    ASSERT_EQ(r.values.size(), 24u);
    EXPECT_EQ(r.values[0], (records::RegisterValue{"volume_flow_1", 10.0, "л/мин", std::nullopt, std::nullopt}));
    // The eighth float of the first block, 10 + 7, as the fifth value: three floats before it are
    // left out. Its unit is т/ч, since the flow unit from the context applies to the volume flows.
    EXPECT_EQ(r.values[4], (records::RegisterValue{"mass_flow_1", 17.0, "т/ч", std::nullopt, std::nullopt}));
    EXPECT_EQ(r.values[8], (records::RegisterValue{"resistance_t1", 24.0, "Ом", std::nullopt, std::nullopt}));
    // The second block starts at value 9, so value 13 is its fifth float, 100 + 4, in the heat
    // unit from the context.
    EXPECT_EQ(r.values[13], (records::RegisterValue{"energy_so_ts1", 104.0, "МВт·ч", std::nullopt, std::nullopt}));
    EXPECT_EQ(r.values[19].name, "mass_flow_so_ts1");
    EXPECT_EQ(r.values[23], (records::RegisterValue{"vol_flow_gvs_ts2", 1003.0, "л/мин", std::nullopt, std::nullopt}));
    EXPECT_EQ(tcp_poller::test_support::answered_exchanges(c).size(),
              4u);  // the one context read answered, then the blocks
    // Three settings lines, then a single line with the values.
    ASSERT_EQ(result.log_lines.size(), 4u);
    EXPECT_EQ(result.log_lines[2], "Единицы измерения: тепло=МВт·ч, объём=м³, масса=т, расход=л/мин, давление=МПа");
    EXPECT_THAT(result.log_lines[3],
                testing::StartsWith("Параметров: volume_flow_1=10.0000 л/мин, volume_flow_2=11.0000 л/мин, "));
}

// A block shorter than asked (empty included) fails the read with its length, as a silent one
// fails it with the time-out; no value is decoded from it and the next block is never asked.
TEST_F(Tsrv042, AShortOrFailedBlockFailsTheRead) {
    // The context is passed in ready, so the scripts below begin with the first block.
    TsrvDeviceContext context;
    struct Case {
        const char* name;
        std::optional<Bytes> block_b;  // none: silence
        const char* error;
    };
    // 46 bytes are the 23 registers asked for. Four floats and two more bytes make the 18 of the
    // short case: whole floats in an answer of the wrong length do not save it.
    const Case cases[] = {
        {"short", floats(4, 1.0f) + Bytes{0, 0}, "Длина ответа: ожидалось 46, получено 18"},
        {"empty", Bytes{}, "Длина ответа: ожидалось 46, получено 0"},
        {"silent", std::nullopt, "Таймаут ответа: 300ms"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Script script;
        // The first block is good, so the failure belongs to the second. The third has no step,
        // and a request for it would break the script.
        script.expect(read_request(4, 0xC034, 30)).send(counted_answer(4, floats(15, 1.0f)));
        script.expect(read_request(4, 0xC05C, 23));
        if (k.block_b) script.send(counted_answer(4, *k.block_b));
        FakeMeter meter(std::move(script));
        // Only the silent meter's case waits out a short limit; the others are answered.
        auto c = k.block_b ? connect(meter) : connect(meter, 300);
        EXPECT_STREQ(run_error(io, read_current_with_context(c, device, context)).what(), k.error);
        expect_played(meter);
    }
}

// ---- The interactive poll's entry points ----

TEST_F(Tsrv042, WithoutAStartTheMergeEndsAtTheCurrentHour) {
    // The interactive poll passes 1970 when the operator gives no start: the window is
    // the last 4320 hours up to now (14.03.2025 19:00), never the hours of 1970.
    Script script;
    // The window holds 4320 points, the last of them 14.03.2025 19:00, so the first lies 4319
    // hours earlier. 4320 hours are 180 days, back to 15.09.2024 19:00; one hour less gives 20:00.
    add(script, context_steps(all_failing()));
    const auto first = at(2024, 9, 15, 20);
    // The limit of 1 keeps the earliest point of the window, not the latest, and the five hourly
    // kinds are asked there.
    add(script, {{by_time(0, first), counted_answer(0x41, test::empty_record(172))},
                 {by_time(3, first), counted_answer(0x41, test::empty_record(172))},
                 {by_time(6, first), counted_answer(0x41, test::empty_record(246))},
                 {by_time(9, first), counted_answer(0x41, test::empty_record(246))},
                 {by_time(12, first), counted_answer(0x41, test::empty_record(188))}});
    FakeMeter meter(std::move(script));
    auto c = connect(meter);
    const async::CancellationToken cancel;
    const auto result =
        run(io,
            read_archive(c, device, ArchiveRequest{PollDataType::Hourly, at(1970, 1, 1), std::nullopt, std::nullopt, 1},
                         cancel));
    expect_played(meter);
    EXPECT_EQ(result.log_lines[3], "Merge: 1 периодов × 5 архивов (гранулярность Hour)");
    // Five empty answers are a successful read with no readings, unlike a read in which every kind
    // failed.
    EXPECT_EQ(result.log_lines.back(), "Объединённых показаний: 0");
}

TEST_F(Tsrv042, TheInteractiveArchiveReadHandsOverAsItGoes) {
    constexpr std::uint32_t d10 = 1741564800;  // 10.03.2025
    const auto p10 = at(2025, 3, 10), p11 = at(2025, 3, 11);
    Script script;
    // The script starts with the archives, since the context is passed in. The last request fails,
    // but both kinds have answered before, so the read ends normally and skips just that archive.
    add(script, {{by_time(7, p10), counted_answer(0x41, test::faults_record(d10, 1, 2))},
                 {by_time(10, p10), counted_answer(0x41, test::empty_record(246))},
                 {by_time(7, p11), counted_answer(0x41, test::faults_record(d10 + 86400, 3, 4))},
                 {by_time(10, p11), exception_answer(0x41)}});
    FakeMeter meter(std::move(script));
    auto c = connect(meter);
    TsrvDeviceContext context;
    context.identity = "ТСРВ-042";
    context.serial = "1";
    std::vector<std::string> texts;
    std::vector<Reading> readings;
    // Runs one read and leaves what was handed over in `texts` and `readings`, replacing the
    // results of the call before. `settings_lines` is passed on as the mark of the first range.
    auto read = [&](bool settings_lines, const async::CancellationToken& cancel) {
        // Nothing is received until the read has ended, so the channel must hold everything one
        // read sends, here up to 8 lines and 2 readings; a full one would hold the read back.
        auto [items, items_rx] = async::make_channel<HandOverItem>(hand_over_capacity);
        ArchiveHandOver out(std::move(items));
        const auto count =
            run(io, read_archive_with_context(c, device,
                                              ArchiveRequest{PollDataType::EmergencyDaily, p10, p11, {}, std::nullopt},
                                              cancel, context, {&out, settings_lines}));
        texts.clear();
        readings.clear();
        // try_recv does not wait, so the loop ends once the queue is empty, although `out` still
        // holds the sending end.
        while (auto item = items_rx.try_recv()) {
            if (const auto* text = std::get_if<std::string>(&*item)) {
                texts.push_back(*text);
            } else {
                readings.push_back(std::get<Reading>(*item));
            }
        }
        return count;
    };
    EXPECT_EQ(read(false, async::CancellationToken{}), 2u);
    expect_played(meter);
    // Without the mark of the first range the settings lines are left out, and the merge header
    // comes first.
    EXPECT_THAT(texts,
                ElementsAre("Merge: 2 периодов × 2 архивов (гранулярность Day)", "── 10.03.2025 00:00 ──",
                            "Суточный отказов ТС1: ok | Qfco=1.5000 | Qfgv=2.5000", "Суточный отказов ТС2: нет записи",
                            "── 11.03.2025 00:00 ──", "Суточный отказов ТС1: ok | Qfco=3.5000 | Qfgv=4.5000",
                            "Суточный отказов ТС2: ошибка (Modbus exception: function 0x41, code 0x02), "
                            "архив пропущен",
                            "Объединённых показаний: 2"));
    // Both readings consist of heat system 1's fault record: its partner is empty on the first day
    // and fails on the second.
    ASSERT_EQ(readings.size(), 2u);
    EXPECT_EQ(readings[1].timestamp, DateTime::from_unix(d10 + 86400));
    EXPECT_EQ(readings[1].data_type, PollDataType::EmergencyDaily);
    EXPECT_EQ(readings[1].values.size(), 39u);

    // The first range of a kind carries the settings lines; a cancelled poll stops before
    // the first point.
    async::CancellationToken cancelled;
    // Cancelled before the read begins, so the check ahead of the first point already sees it. The
    // script is used up by now, and a request would find no step.
    cancelled.cancel();
    EXPECT_EQ(read(true, cancelled), 0u);
    // Settings and merge header still come before the cancellation is noticed, and the closing
    // count follows it. A cancelled read returns its count normally and throws nothing.
    EXPECT_THAT(texts, ElementsAre("Версия ПО: ТСРВ-042", "Серийный номер: 1",
                                   "Единицы измерения: тепло=Гкал, объём=м³, масса=т, расход=м³/ч, давление=МПа",
                                   "Merge: 2 периодов × 2 архивов (гранулярность Day)", "Опрос прерван",
                                   "Объединённых показаний: 0"));
}

TEST_F(Tsrv042, TheInteractiveCurrentReadUsesTheKeptContext) {
    FakeMeter meter(Script()
                        .expect(read_request(4, 0xC034, 30))
                        .send(counted_answer(4, floats(15, 5.0f)))
                        .expect(read_request(4, 0xC05C, 23))
                        .send(counted_answer(4, Bytes(46, 0)))
                        .expect(read_request(4, 0xC078, 9))
                        .send(counted_answer(4, Bytes(18, 0))));
    auto c = connect(meter);
    // The optional settings stay unset, so the lines below show just the name, the serial and the
    // units.
    TsrvDeviceContext context;
    context.identity = "X";
    context.serial = "7";
    // Flow code 2 is л/ч; the expected values line shows that the unit comes from this context.
    context.flow_unit = 2;
    const auto result = run(io, read_current_with_context(c, device, context));
    EXPECT_THAT(result.log_lines, ElementsAre("Версия ПО: X", "Серийный номер: 7",
                                              "Единицы измерения: тепло=Гкал, объём=м³, масса=т, расход=л/ч, "
                                              "давление=МПа",
                                              testing::StartsWith("Параметров: volume_flow_1=5.0000 л/ч, ")));
    // The three blocks and nothing else: the context is not read again.
    EXPECT_EQ(tcp_poller::test_support::answered_exchanges(c).size(), 3u);
    expect_played(meter);
}

// ---- Against an independent slave ----

TEST_F(Tsrv042, CurrentValuesFromPymodbusWithItsOwnReportSlaveIdFraming) {
    // pymodbus answers Report Slave ID with its identification texts joined by "-" and
    // a run status byte 0xFF, which is no UTF-8 and shows as U+FFFD. Holding and input
    // registers are separate tables: input 0x005E = 7 must not reach the units.
    tcp_poller::test_support::PymodbusSlave slave(
        1, {"id:ТСРВ|042|1.2", "h:0x5E=2",   "h:0x60=1",        "h:0x61=1",        "h:0x63=1",
            "h:0x64=2",        "i:0x5E=7",   "h:0x7C=1",        "h:0x7D=8",        "h:0x7E=15",
            "i:0x0000=0",      "i:0x8002=1", "i:0x8003=0xE240", "i:0xC150=0x449C", "i:0xC151=0x4000",
            "i:0x8000=0x6500", "i:0x8001=0", "i:0xC034=0x4120", "i:0xC06C=0xC2C8", "i:0xC07E=0x3F80"});
    // The slave runs on its own, so the time limits are real waiting time, and with one attempt a
    // lost answer would show as a failure.
    auto c = slave.connect(io, 1, one_attempt_config(2000, 500));
    const auto result = run(io, read_current(c, device));
    // Seven context reads and three blocks, none of them failed.
    EXPECT_EQ(tcp_poller::test_support::answered_exchanges(c).size(), 10u);
    // The last line, with the values, is left out. Registers are joined high word first: serial
    // 0x0001E240 is 123456, and clock 0x65000000 is 1694498816 seconds, 12.09.2023 06:06:56. The
    // battery float 0x449C4000 is 1250 and is shown as 12.50 В, a hundredth of it.
    EXPECT_THAT(std::vector<std::string>(result.log_lines.begin(), result.log_lines.end() - 1),
                ElementsAre("Версия ПО: ТСРВ-042-1.2\xEF\xBF\xBD", "Серийный номер: 123456",
                            "Время прибора: 12.09.2023 06:06:56", "Контрактный день: 15", "Контрактный час: 8",
                            "Режим работы: Зима", "Напряжение батареи: 12.50 В", "Автореверс: включён",
                            "Единицы измерения: тепло=МВт·ч, объём=л, масса=кг, расход=л/мин, давление=бар"));
    const auto& values = result.readings.at(0).values;
    ASSERT_EQ(values.size(), 24u);
    // 0x4120 is the high word of 10.0, whose low word is zero. The unit л/мин comes from holding
    // register 0x60.
    EXPECT_EQ(values[0], (records::RegisterValue{"volume_flow_1", 10.0, "л/мин", std::nullopt, std::nullopt}));
    // 0xC06C lies 16 registers, or 8 floats, past the start of the second block. That block begins
    // at value 9, hence index 17; 0xC2C80000 is -100.0, so the sign is kept.
    EXPECT_EQ(values[17], (records::RegisterValue{"energy_tc_ts1", -100.0, "МВт·ч", std::nullopt, std::nullopt}));
    // 0xC07E is 6 registers, or 3 floats, into the third block, which begins at value 20, hence
    // index 23; 0x3F800000 is 1.0.
    EXPECT_EQ(values[23], (records::RegisterValue{"vol_flow_gvs_ts2", 1.0, "л/мин", std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace zav::driver::tsrv042
