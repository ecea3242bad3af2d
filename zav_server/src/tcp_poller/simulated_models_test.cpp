// Polls through the engine against the simulated meters. The meters that keep a context
// from identification: Karat-307 (the identification lines, the current block read with the
// kept context, the archive walk handing its records to the save task) and TSRV-042 (the
// context read reported live, current values with the kept context, the hourly merge), with
// the stored readings and the protocol log. TV7 and Magika: regular and interactive polls
// through the driver table's own drivers.

#include "json/writer.hpp"
#include "tcp_poller/driver/karat307/karat307.hpp"
#include "tcp_poller/driver/tsrv/vzlet_tsrv042/vzlet_tsrv042.hpp"
#include "tcp_poller/poller_test_support.hpp"

#include "karat307/karat307_sim.hpp"
#include "magika/magika_simulator.hpp"
#include "tv7/tv7_simulator.hpp"
#include "vzlet_tsrv/tsrv_simulator.hpp"

#include <gmock/gmock.h>

namespace zav::tcp_poller {
namespace {

using namespace test_support;
using meter_sim::KaratSimulator;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using Bytes = std::vector<std::uint8_t>;

// Only LogLine events contribute, in the order they were published; every other kind of progress
// event is dropped. The result owns copies of the texts, so it outlives the events passed in.
std::vector<std::string> lines_of(const std::vector<live::PollProgress>& events) {
    std::vector<std::string> out;
    for (const auto& p : events) {
        if (const auto* l = std::get_if<live::LogLine>(&p.event)) out.push_back(l->text);
    }
    return out;
}

// A Карат-307 with V1, G2 and Tmin in МПа and МВт·ч, its clock, constants and health set,
// and three hourly records of 15.03.2024.
class KaratPoll : public ::testing::Test {
protected:
    // The order matters at the end: the device needs the port of the running meter, and the engine
    // finds the device by id in the database, so serving comes first, then the connection, then
    // the insert.
    KaratPoll() {
        sim.set_model(307);
        sim.set_configuration({0x00, 0x05, 0x10, 0x21, 0xD1, 0xFF});
        sim.set_units(1, 3);
        // The current block is three slots laid end to end: the floats 1.0 and 2.5, then the
        // integer 720. The slot order has to agree with the configuration set above.
        Bytes block = KaratSimulator::float_slot(1.0f);
        for (const auto& s : {KaratSimulator::float_slot(2.5f), KaratSimulator::u32_slot(720)}) {
            block.insert(block.end(), s.begin(), s.end());
        }
        // Zero padding brings the block to 220 bytes, the same length as the value area of the
        // hourly records below.
        block.resize(220, 0);
        sim.blocks[0x2000] = block;
        // Decoded as 05.01.2024 07:08:09. Seconds, minutes and hours come first (9, 8, 7), and the
        // year closes the block low byte first: 0xE8 + 0x07 * 256 = 2024.
        sim.blocks[0x0062] = {0x09, 0x08, 0x07, 0x05, 0x00, 0x01, 0xE8, 0x07};
        // Hour, day, month and year − 2000: 10, 15, 3, 24, which the poll reports as firmware of
        // 15.03.2024 10:00.
        sim.blocks[0x0600] = {0x0A, 0x0F, 0x03, 0x18};
        // A little-endian float: the bytes form 0x40600000, which is 3.5 and appears as "3.50 В".
        sim.blocks[0x3003] = {0x00, 0x00, 0x60, 0x40};
        sim.blocks[0x3005] = {0x03, 0x00};
        Bytes factory(54, 0);
        const std::string serial = "K307-42 ";
        // The serial starts at offset 1, not 0. Its trailing space pads it to eight characters and
        // must be trimmed by the reader, since the expected line shows "K307-42" followed directly
        // by a comma.
        std::copy(serial.begin(), serial.end(), factory.begin() + 1);
        // Offsets 49 to 51 hold the channel counts, reported as V=4 R=2 I=1.
        factory[49] = 4;
        factory[50] = 2;
        factory[51] = 1;
        sim.blocks[0x0101] = factory;
        // Each record carries its own hour as its first value, so the three differ in data as well
        // as in time.
        for (unsigned hour : {10u, 11u, 12u}) {
            Bytes area = KaratSimulator::float_slot(static_cast<float>(hour));
            area.resize(220, 0);
            sim.archives[0].push_back(KaratSimulator::record(2024, 3, 15, hour, 0, area));
        }
        // A fourth slot without data. The tests still expect three records, so the walk must
        // neither count nor store it.
        sim.archives[0].push_back(KaratSimulator::empty_record());
        // The meter answers from this very object, not from a copy: a test may change sim after
        // this point and later read the requests it recorded.
        meter = meter_sim::serve(sim);
        device = test_device(records::DeviceType::Karat307);
        device.name = "Карат на вводе";
        device.connection = records::ClientConnection{"127.0.0.1", meter->port()};
        bench.t.run(db::insert_devices(bench.t.db(), {device}));
        // The fixture's own driver is returned whatever type is asked for. The explicit return
        // type is needed: a deduced one would be a Karat307Driver by value, and the reference
        // handed to the engine would refer to a temporary.
        bench.handles.driver_lookup = [this](const records::DeviceType&) -> const driver::Driver& { return karat; };
    }

    // The window runs from 10:00 to 12:00 with both ends included, so it covers exactly the three
    // records of the fixture. Each command gets a new session id.
    PollDeviceInteractive command(std::vector<PollDataType> types) {
        PollDeviceInteractive c;
        c.device_id = device.id;
        c.session_id = Uuid::new_v4();
        c.data_types = std::move(types);
        c.from = naive(2024, 3, 15, 10);
        c.to = naive(2024, 3, 15, 12);
        return c;
    }
    // Returns once the command has been handled, so the live events, stored readings and protocol
    // log can be examined right after it.
    void run(const PollDeviceInteractive& c) {
        bench.run(handle_poll_command(std::make_shared<PollCommand>(PollCommand{c}), bench.handles));
    }

    EngineBench bench;
    // Must stay declared before meter: members are destroyed in reverse order, so the server goes
    // away before the simulator it answers from.
    KaratSimulator sim;
    std::unique_ptr<fake_meter::FakeMeter> meter;
    driver::Karat307Driver karat;
    records::Device device;
};

// One poll is checked from four sides: the live lines, the stored readings, the requests the meter
// received and the protocol log.
TEST_F(KaratPoll, InteractivePollIdentifiesReadsWithTheKeptContextAndStores) {
    run(command({PollDataType::Current, PollDataType::Hourly}));

    const auto lines = lines_of(bench.live_of<live::PollProgress>());
    const std::vector<std::string> identification = {
        "Чтение типа прибора...",
        "Модель: Карат-307",
        "Чтение даты/времени прибора...",
        "Время прибора: 05.01.2024 07:08:09",
        "Чтение заводских констант...",
        "Серийный номер: K307-42, каналы V=4 R=2 I=1",
        "Прошивка: 15.03.2024 10:00",
        "Батарея: 3.50 В",
        "Статус: АВАРИЯ",
    };
    // The identification lines must form one unbroken run, but other lines may come before it. The
    // two assertions that follow keep the range built from first inside the vector.
    auto first = std::find(lines.begin(), lines.end(), identification.front());
    ASSERT_NE(first, lines.end());
    ASSERT_GE(static_cast<std::size_t>(lines.end() - first), identification.size());
    EXPECT_EQ(std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(identification.size())),
              identification);
    // This header belongs to drivers without an identification of their own; the TV7 and Magika
    // tests below expect it.
    EXPECT_THAT(lines, Not(Contains(::testing::StartsWith("Прибор: "))));
    // The current block decoded with the kept context, then the archive with its header lines.
    EXPECT_THAT(lines, Contains("Единицы: давление=МПа, энергия=МВт·ч"));
    EXPECT_THAT(lines, Contains("Текущие значения: 1 показаний"));
    EXPECT_THAT(lines, Contains("Архив часовых: 3 записей (3 сохранено)"));

    const auto stored = bench.stored_readings();
    std::vector<PollDataType> types;
    for (const auto& r : stored) types.push_back(r.data_type);
    // Compared without order, because the test fixes how many readings of each type are stored,
    // not which type is saved first.
    EXPECT_THAT(types, ::testing::UnorderedElementsAre(PollDataType::Current, PollDataType::Hourly,
                                                       PollDataType::Hourly, PollDataType::Hourly));

    // The context is read once, at identification: the current read asks only the block.
    std::size_t model_reads = 0;
    for (const auto& request : sim.requests()) {
        // Byte 1 is the Modbus function (0x03, read holding registers) and bytes 2 and 3 are the
        // start register, high byte first, so this counts reads of 0x0708. The size check keeps
        // shorter requests from being indexed past their end.
        if (request.size() >= 4 && request[1] == 0x03 && request[2] == 0x07 && request[3] == 0x08) ++model_reads;
    }
    EXPECT_EQ(model_reads, 2u);  // the model line and the context read

    const auto logs = bench.protocol_logs();
    // One poll files one log, however many data types it reads.
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].result_status, records::ReadingStatus::Ok);
    std::vector<std::string> stored_lines;
    for (const auto& l : logs[0].log_lines) stored_lines.push_back(l.text);
    EXPECT_THAT(stored_lines, Contains("Статус: АВАРИЯ"));
    EXPECT_THAT(stored_lines, Contains("Архив часовых: 3 записей (3 сохранено)"));
    EXPECT_FALSE(logs[0].exchanges.empty());
}

// With identification failing at every step, the poll must still go on to the current read and
// report that error too, instead of ending early.
TEST_F(KaratPoll, SilentMeterFallsBackToTheDriverWithoutContext) {
    sim.blocks.clear();  // every register answers exception 2
    run(command({PollDataType::Current}));
    // The exchange trace's own "Ошибка: ..." lines are left out.
    std::vector<std::string> lines;
    // The texts can be moved out because the loop runs over a temporary vector that nothing else
    // uses; the loop keeps it alive until the end.
    for (auto& l : lines_of(bench.live_of<live::PollProgress>())) {
        if (!l.starts_with("Ошибка: ")) lines.push_back(std::move(l));
    }
    auto first = std::find(lines.begin(), lines.end(), "Чтение типа прибора...");
    ASSERT_NE(first, lines.end());
    // Three steps with two lines each, a heading and its error, so indexes up to first[5] are
    // valid.
    ASSERT_GE(lines.end() - first, 6);
    EXPECT_THAT(first[1], ::testing::StartsWith("Ошибка чтения модели: "));
    EXPECT_EQ(first[2], "Чтение даты/времени прибора...");
    EXPECT_THAT(first[3], ::testing::StartsWith("Ошибка чтения времени: "));
    EXPECT_EQ(first[4], "Чтение заводских констант...");
    EXPECT_THAT(first[5], ::testing::StartsWith("Ошибка заводских констант: "));
    // With every read failing there is no health value to show, so a status line here would be
    // made up from missing data.
    EXPECT_THAT(lines, Not(Contains(::testing::StartsWith("Статус: "))));
    EXPECT_THAT(lines, Contains(::testing::StartsWith("Ошибка текущих значений: ")));
    EXPECT_TRUE(bench.stored_readings().empty());
}

// Takes the path without an operator session: poll_device is run directly and the checks use only
// what was stored and logged.
TEST_F(KaratPoll, RegularPollHandsRecordsToTheSaver) {
    const auto counts = bench.run(poll_device(PollDevice{device.id,
                                                         std::vector<PollDataType>{PollDataType::Hourly},
                                                         {},
                                                         naive(2024, 3, 15, 10),
                                                         naive(2024, 3, 15, 12)},
                                              bench.handles));
    const auto stored = bench.stored_readings();
    ASSERT_EQ(stored.size(), 3u);
    for (const auto& r : stored) EXPECT_EQ(r.data_type, PollDataType::Hourly);
    // The meter's 10:00 is stored as 10:00 UTC, with no zone shift. Taking the front element also
    // relies on the earliest hour being returned first.
    EXPECT_EQ(stored.front().timestamp, DateTime::parse("2024-03-15T10:00:00Z"));
    const auto logs = bench.protocol_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_FALSE(logs[0].exchanges.empty());
    // The walk's lines are filed once, not once by the saver and again from the result.
    std::map<std::string, int> seen;
    // Counts by exact text, so this demands that no two lines of the whole poll are alike. A new
    // log line that rightly repeats within a poll would fail here as well.
    for (const auto& l : logs[0].log_lines) ++seen[l.text];
    for (const auto& [text, n] : seen) EXPECT_EQ(n, 1) << text;
    (void)counts;
}

// The drivers of the driver table, against a simulated meter stored as a device.
class TablePoll : public ::testing::Test {
protected:
    TablePoll() {
        // Unlike the Karat fixture, the lookup honours the device's type, so the type given to
        // add() decides which driver runs.
        bench.handles.driver_lookup = [](const records::DeviceType& type) -> const driver::Driver& {
            return driver::get_driver(type);
        };
    }

    // The port must come from a meter that is already being served. The returned copy carries the
    // id under which the engine finds the device.
    records::Device add(records::DeviceType type, std::uint16_t port, std::string name) {
        auto d = test_device(std::move(type));
        d.name = std::move(name);
        d.connection = records::ClientConnection{"127.0.0.1", port};
        bench.t.run(db::insert_devices(bench.t.db(), {d}));
        return d;
    }
    void regular(const records::Device& d, std::vector<PollDataType> types, NaiveDateTime from, NaiveDateTime to) {
        bench.run(poll_device(PollDevice{d.id, std::move(types), {}, from, to}, bench.handles));
    }
    // The interactive poll's log lines.
    std::vector<std::string> interactive(const records::Device& d, std::vector<PollDataType> types, NaiveDateTime from,
                                         NaiveDateTime to) {
        PollDeviceInteractive c;
        c.device_id = d.id;
        c.session_id = Uuid::new_v4();
        c.data_types = std::move(types);
        c.from = from;
        c.to = to;
        bench.run(handle_poll_command(std::make_shared<PollCommand>(PollCommand{c}), bench.handles));
        return lines_of(bench.live_of<live::PollProgress>());
    }
    // Totals cover all polls of the test so far, not just the last one. A type with no readings
    // has no entry, so comparing whole maps also proves that nothing of another type was stored.
    std::map<PollDataType, std::size_t> stored_counts() {
        std::map<PollDataType, std::size_t> counts;
        for (const auto& r : bench.stored_readings()) ++counts[r.data_type];
        return counts;
    }

    EngineBench bench;
};

// Two polls share one bench and ask for windows that don't overlap, so the second check can tell
// new records from those already stored.
TEST_F(TablePoll, Tv7RegularAndInteractive) {
    meter_sim::Tv7Simulator sim;
    sim.set_counts(24, 0, 0, 0);
    // Five hours, 10 to 14: the regular poll takes 10–12 and the interactive one 13–14.
    for (std::uint8_t hour = 10; hour <= 14; ++hour) {
        Bytes record(206, 0);
        record[0] = 3;  // month, day, hour, year − 2000
        record[1] = 15;
        record[2] = hour;
        record[3] = 24;
        // The key and the first four bytes of the record name the same hour; keep them in step
        // when changing the dates.
        sim.dated[{0, 2024, 3, 15, hour}] = record;
    }
    const auto meter = meter_sim::serve(sim);
    const auto device = add(records::DeviceType::Tv7, meter->port(), "ТВ7 котельной");

    regular(device, {PollDataType::Current, PollDataType::Hourly}, naive(2024, 3, 15, 10), naive(2024, 3, 15, 12));
    EXPECT_EQ(stored_counts(),
              (std::map<PollDataType, std::size_t>{{PollDataType::Current, 1}, {PollDataType::Hourly, 3}}));

    const auto lines = interactive(device, {PollDataType::Current, PollDataType::Hourly}, naive(2024, 3, 15, 13),
                                   naive(2024, 3, 15, 14));
    EXPECT_THAT(lines, Contains("Прибор: ТВ7 котельной (Tv7)"));
    EXPECT_THAT(lines, Contains("ТВ7: серийный 123456, модель 7, прошивка 1.05, тип 0x1702"));
    EXPECT_THAT(lines, Contains("  Запись: 15.03.2024 14:00"));
    // Running totals: one current reading per poll gives 2, and 3 hours from the first window plus
    // 2 from the second give 5.
    EXPECT_EQ(stored_counts(),
              (std::map<PollDataType, std::size_t>{{PollDataType::Current, 2}, {PollDataType::Hourly, 5}}));
    const auto logs = bench.protocol_logs();
    ASSERT_EQ(logs.size(), 2u);
    for (const auto& log : logs) EXPECT_EQ(log.result_status, records::ReadingStatus::Ok);
}

TEST_F(TablePoll, MagikaRegularAndInteractive) {
    meter_sim::MagikaSimulator sim;
    sim.set_version(0x12, 0x05);
    sim.set_systems(1, {0x1055});
    sim.set_model("MAGIKA-M");
    sim.channels = {{5, "SN1234", 50, 12.5F, 0.25F}};
    // The template names the columns of each record in order, so the six values pushed below must
    // follow it: day, month, year, hour, then the two temperatures.
    sim.hourly.template_text = "0Day 0Month 0Year 0Hour 8t@1 8t@2";
    // Hours 5 to 9 of 17.10.2024, split by the two polls into 5–7 and 8–9.
    for (int hour = 5; hour <= 9; ++hour) sim.hourly.records.push_back({17.0, 10.0, 24.0, double(hour), 70.0, 40.0});
    const auto meter = meter_sim::serve(sim);
    const auto device = add(records::DeviceType::Magika, meter->port(), "Магика ЦТП");

    regular(device, {PollDataType::Current, PollDataType::Hourly}, naive(2024, 10, 17, 5), naive(2024, 10, 17, 7));
    EXPECT_EQ(stored_counts(),
              (std::map<PollDataType, std::size_t>{{PollDataType::Current, 1}, {PollDataType::Hourly, 3}}));

    const auto lines = interactive(device, {PollDataType::Current, PollDataType::Hourly}, naive(2024, 10, 17, 8),
                                   naive(2024, 10, 17, 9));
    EXPECT_THAT(lines, Contains("Прибор: Магика ЦТП (Magika)"));
    EXPECT_THAT(lines, Contains("Версия шлюза: 0x12.0x05 (2013+)"));
    EXPECT_THAT(lines, Contains("Архив: часовой, прошивка: 0x12.0x05 [WORKAROUND]"));
    // Numbering starts at 1 within the window asked for: 08:00 is #1 and 09:00 is #2, although
    // 09:00 is the fifth record on the meter.
    EXPECT_THAT(lines, Contains("  #2: [17.10.2024 09:00] t@1=70.0000 °C, t@2=40.0000 °C"));
    EXPECT_EQ(stored_counts(),
              (std::map<PollDataType, std::size_t>{{PollDataType::Current, 2}, {PollDataType::Hourly, 5}}));
    // Every archive reading on the meter was closed.
    const auto commands = sim.commands();
    // Equal counts of the two command codes stand for the pairing, over both polls together. The
    // order of the commands is not checked.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), 30), std::count(commands.begin(), commands.end(), 8));
}

// ---- TSRV-042 ----

constexpr std::uint32_t h10 = 1741946400;  // 14.03.2025 10:00:00 UTC

// A ТСРВ-042 with its identity, serial, units (heat in ГДж, flow in л/мин), contract
// settings, battery and clock, three current values, and three hourly records of
// 14.03.2025 10:00–12:00 in each of the five merged archives.
class TsrvPoll : public ::testing::Test {
protected:
    TsrvPoll() {
        const std::string identity = "ТСРВ-042";
        sim.identity.assign(identity.begin(), identity.end());
        // A 32-bit value in two registers, high word first: 1 * 65536 + 0xE240 (57920) = 123456.
        sim.input[0x8002] = 0x0001;  // serial 123456
        sim.input[0x8003] = 0xE240;
        sim.holding[0x005E] = 1;
        sim.holding[0x0060] = 1;  // flow in л/мин
        sim.holding[0x007C] = 1;
        // Reported as contract hour 23; the next register gives contract day 5.
        sim.holding[0x007D] = 23;
        sim.holding[0x007E] = 5;
        sim.input[0x0000] = 1;
        // The words 0x449C and 0x4000 form the float 1250.0, in hundredths of a volt.
        sim.input[0xC150] = 0x449C;  // 1250.0: 12.50 В
        sim.input[0xC151] = 0x4000;
        // 7500 seconds are 2 h 5 min, which puts the clock at 12:05, just after the last archived
        // hour. The shift gives the high word, and the cast on the next line keeps the low one.
        sim.input[0x8000] = static_cast<std::uint16_t>((h10 + 7500) >> 16);  // 14.03.2025 12:05:00
        sim.input[0x8001] = static_cast<std::uint16_t>(h10 + 7500);
        // Each float takes two registers, hence the step of 2: 10.0 at 0xC034, 12.0 at 0xC036 and
        // 14.0 at 0xC038, each with its high word first.
        for (std::uint16_t r = 0; r < 6; r += 2) {
            const auto bits = std::bit_cast<std::uint32_t>(10.0f + static_cast<float>(r));
            sim.input[static_cast<std::uint16_t>(0xC034 + r)] = static_cast<std::uint16_t>(bits >> 16);
            sim.input[static_cast<std::uint16_t>(0xC035 + r)] = static_cast<std::uint16_t>(bits);
        }
        // Three hours from h10: 10:00, 11:00 and 12:00, matching the from and to members, both
        // ends included.
        sim.set_merged_hours(h10, 3);
        meter = meter_sim::serve(sim);
        device = test_device(records::DeviceType::VzletTsrv042);
        device.name = "Котельная 1";
        device.connection = records::ClientConnection{"127.0.0.1", meter->port()};
        bench.t.run(db::insert_devices(bench.t.db(), {device}));
        // Returns the TSRV-042 driver for any type; a test that needs the driver table has to
        // replace this lookup before it polls.
        bench.handles.driver_lookup = [this](const records::DeviceType&) -> const driver::Driver& { return tsrv; };
    }

    // The driver's own read of the same hours, straight against the simulator, under the
    // bench's limits: one late answer past a tighter limit would drop a record from one read
    // and not the other.
    driver::DriverPollResult direct_hourly() {
        // Uses its own event loop and connection, apart from the engine's, so these exchanges
        // don't enter the protocol log. The simulator does record them, which tests that count its
        // requests must allow for.
        boost::asio::io_context io;
        auto c = connect(io, meter->port(), answered_poll_config());
        const async::CancellationToken cancel;
        // run is the free helper here. A member of that name in this fixture, like the one in
        // KaratPoll, would hide it and break the call.
        return run(io, driver::tsrv042::read_archive(c, device,
                                                     driver::ArchiveRequest{PollDataType::Hourly, from, to,
                                                                            std::nullopt, std::nullopt},
                                                     cancel));
    }

    const NaiveDateTime from = naive(2025, 3, 14, 10);
    const NaiveDateTime to = naive(2025, 3, 14, 12);
    EngineBench bench;
    // Declared before meter for the same reason as in KaratPoll: the server must be destroyed
    // first.
    meter_sim::TsrvSimulator sim;
    std::unique_ptr<fake_meter::FakeMeter> meter;
    driver::tsrv042::VzletTsrv042Driver tsrv;
    records::Device device;
};

// The values of the stored readings of one type, in time order, as "name=value unit".
std::vector<std::vector<std::string>> values_of(const std::vector<Reading>& readings, PollDataType type) {
    // Rows keep the order of the input, since nothing is sorted here; two results compare equal
    // only if both arrive in the same order.
    std::vector<std::vector<std::string>> out;
    for (const auto& r : readings) {
        if (r.data_type != type) continue;
        auto& items = out.emplace_back();
        // The timestamp takes index 0, so the first value is at index 1 and a row is one longer
        // than its number of values.
        items.push_back(r.timestamp.to_rfc3339());
        for (const auto& v : r.values) items.push_back(fmt::format("{}={} {}", v.name, v.value, v.unit));
    }
    return out;
}

TEST_F(TsrvPoll, InteractivePollShowsTheContextLiveReadsCurrentValuesAndMergesTheHours) {
    PollDeviceInteractive c;
    c.device_id = device.id;
    c.session_id = Uuid::new_v4();
    c.data_types = {PollDataType::Current, PollDataType::Hourly};
    c.from = from;
    c.to = to;
    bench.run(handle_poll_command(std::make_shared<PollCommand>(PollCommand{c}), bench.handles));

    const auto live = lines_of(bench.live_of<live::PollProgress>());
    const std::vector<std::string> identification = {
        "Идентификация: Котельная 1",
        "Версия ПО: ТСРВ-042",
        "Серийный номер: 123456",
        "Единицы измерения: тепло=ГДж, объём=м³, масса=т, расход=л/мин, давление=МПа",
        "Контрактный день: 5",
        "Контрактный час: 23",
        "Автореверс: включён",
        "Режим работы: Лето",
        "Напряжение батареи: 12.50 В",
        "Время прибора: 14.03.2025 12:05:00",
        "Чтение данных: текущие, часовые",
        "Чтение текущих значений...",
    };
    // The last two expected lines already belong to the reading, so this also fixes that the
    // current read follows the context with nothing printed in between.
    auto first = std::find(live.begin(), live.end(), identification.front());
    ASSERT_NE(first, live.end());
    ASSERT_GE(static_cast<std::size_t>(live.end() - first), identification.size());
    EXPECT_EQ(std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(identification.size())),
              identification);
    EXPECT_THAT(live, Not(Contains(::testing::StartsWith("Прибор: "))));
    EXPECT_THAT(live, Contains(::testing::StartsWith("Параметров: volume_flow_1=10.0000 л/мин")));
    // Three hours times five archives: the 15 merge requests that the exchange count at the end
    // includes.
    EXPECT_THAT(live, Contains("Merge: 3 периодов × 5 архивов (гранулярность Hour)"));
    EXPECT_THAT(live, Contains("Объединённых показаний: 3"));
    EXPECT_THAT(live, Contains("Архив часовых: 3 записей (3 сохранено)"));

    // The hourly readings are those the driver reads by itself.
    const auto stored = bench.stored_readings();
    const auto current = values_of(stored, PollDataType::Current);
    ASSERT_EQ(current.size(), 1u);
    // The timestamp plus 24 values. Only three were given non-zero registers by the fixture, yet
    // the others are stored too.
    ASSERT_EQ(current[0].size(), 1u + 24u);
    // Plain formatting of the stored number gives "10", while the live line above prints the same
    // value with four decimals.
    EXPECT_EQ(current[0][1], "volume_flow_1=10 л/мин");
    // Must run before the identity requests are counted below, because it adds the second of them.
    const auto direct = direct_hourly();
    ASSERT_EQ(direct.readings.size(), 3u);
    std::vector<Reading> expected = direct.readings;
    // values_of filters by type, so a reading the driver tagged differently would drop out of the
    // comparison without this.
    for (auto& r : expected) r.data_type = PollDataType::Hourly;
    EXPECT_EQ(values_of(stored, PollDataType::Hourly), values_of(expected, PollDataType::Hourly));

    // The context was read once: the current read asked only its three blocks.
    std::size_t identity_requests = 0;
    // Function 0x11 is Modbus "report server ID", sent once for each context read. The comparison
    // adds 0 or 1, and the size check comes first so that byte 1 exists.
    for (const auto& request : sim.requests()) identity_requests += request.size() > 1 && request[1] == 0x11;
    EXPECT_EQ(identity_requests, 2u);  // the poll's and the direct read's

    // Stored: the operator lines without the live-only progress of the context read.
    const auto logs = bench.protocol_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].result_status, records::ReadingStatus::Ok);
    std::vector<std::string> stored_lines;
    for (const auto& l : logs[0].log_lines) stored_lines.push_back(l.text);
    // Live, eight lines from the software version to the battery voltage stand between these two;
    // in the stored log the clock line must follow the name at once.
    const auto named = std::find(stored_lines.begin(), stored_lines.end(), "Идентификация: Котельная 1");
    ASSERT_NE(named, stored_lines.end());
    ASSERT_NE(named + 1, stored_lines.end());
    EXPECT_EQ(named[1], "Время прибора: 14.03.2025 12:05:00");
    EXPECT_THAT(stored_lines, Contains("Архив часовых: 3 записей (3 сохранено)"));
    // 7 context reads, 3 current blocks, 5 merge requests at each of the 3 hours.
    EXPECT_EQ(logs[0].exchanges.size(), 7u + 3u + 15u);
}

// The regular path must give the same merged hours as the driver used alone, checked through
// times, names, values and units.
TEST_F(TsrvPoll, RegularPollStoresTheMergedHoursAndTheConnectionLog) {
    bench.run(poll_device(PollDevice{device.id, std::vector<PollDataType>{PollDataType::Hourly}, {}, from, to},
                          bench.handles));
    const auto stored = bench.stored_readings();
    auto expected = direct_hourly().readings;
    for (auto& r : expected) r.data_type = PollDataType::Hourly;
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(values_of(stored, PollDataType::Hourly), values_of(expected, PollDataType::Hourly));
    // The first stored hour is exactly h10, so merging neither shifts the timestamps nor drops the
    // start of the window.
    EXPECT_EQ(stored.front().timestamp, DateTime::from_unix(h10));
    const auto logs = bench.protocol_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].result_status, records::ReadingStatus::Ok);
    // 22 in total: the same context reads and merge requests as in the interactive poll, without
    // the three current blocks. The direct read above went over its own connection and is not in
    // this count.
    EXPECT_EQ(logs[0].exchanges.size(), 7u + 15u);
    std::vector<std::string> lines;
    for (const auto& l : logs[0].log_lines) lines.push_back(l.text);
    EXPECT_THAT(lines, Contains("Merge: 3 периодов × 5 архивов (гранулярность Hour)"));
    EXPECT_THAT(lines, Contains("Объединённых показаний: 3"));
}

// A TSRV-026 is served by the same driver through the driver table, without the TSRV-042's
// context steps: its regular poll stores the same merged hours.
TEST_F(TsrvPoll, Tsrv026RegularPollThroughTheDriverTableStoresTheMergedHours) {
    // A second device record for the same running meter: only the type, id and name differ, while
    // the connection is shared.
    auto tsrv026 = test_device(records::DeviceType::VzletTsrv026);
    tsrv026.name = "Котельная 2";
    tsrv026.connection = device.connection;
    bench.t.run(db::insert_devices(bench.t.db(), {tsrv026}));
    // Replaces the fixture's lookup, which would return its own driver for any type and so never
    // test the table's entry for the TSRV-026.
    bench.handles.driver_lookup = [](const records::DeviceType& type) -> const driver::Driver& {
        return driver::get_driver(type);
    };
    bench.run(poll_device(PollDevice{tsrv026.id, std::vector<PollDataType>{PollDataType::Hourly}, {}, from, to},
                          bench.handles));
    // The reference read still uses the fixture's TSRV-042 device, so equality shows that the two
    // device types yield the same hours.
    auto expected = direct_hourly().readings;
    for (auto& r : expected) r.data_type = PollDataType::Hourly;
    // The TSRV-042 device is in the database too but is never polled by the engine here, so the
    // three readings come from the TSRV-026 poll.
    const auto stored = bench.stored_readings();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(values_of(stored, PollDataType::Hourly), values_of(expected, PollDataType::Hourly));
    const auto logs = bench.protocol_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].result_status, records::ReadingStatus::Ok);
}

}  // namespace
}  // namespace zav::tcp_poller
