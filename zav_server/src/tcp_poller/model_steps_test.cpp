// Polls through the engine against the simulated meters. Karat-307: the identification
// lines, the current block read with the kept context, the archive walk handing its
// records to the save task, the stored readings and the protocol log. TV7 and Magika:
// regular and interactive polls through the driver table's own drivers.

#include "json/writer.hpp"
#include "tcp_poller/driver/karat307/karat307.hpp"
#include "tcp_poller/poller_test_support.hpp"

#include "karat307/karat307_sim.hpp"
#include "magika/magika_simulator.hpp"
#include "tv7/tv7_simulator.hpp"

#include <gmock/gmock.h>

namespace zav::tcp_poller {
namespace {

using namespace test_support;
using meter_sim::KaratSimulator;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using Bytes = std::vector<std::uint8_t>;

// Keeps the texts of the log lines in the order of the events and skips the other kinds of event.
std::vector<std::string> lines_of(const std::vector<api::PollProgress>& events) {
    std::vector<std::string> out;
    for (const auto& p : events) {
        if (const auto* l = std::get_if<api::LogLine>(&p.event)) out.push_back(l->text);
    }
    return out;
}

// A Карат-307 with V1, G2 and Tmin in МПа and МВт·ч, its clock, constants and health set,
// and three hourly records of 15.03.2024.
class KaratPoll : public ::testing::Test {
protected:
    // Fills the simulator, serves it, and then stores the device, because the port in the device's
    // connection is known only once the meter is being served. The driver lookup ignores the type
    // and returns the fixture's own driver.
    KaratPoll() {
        sim.set_model(307);
        sim.set_configuration({0x00, 0x05, 0x10, 0x21, 0xD1, 0xFF});
        sim.set_units(1, 3);
        Bytes block = KaratSimulator::float_slot(1.0f);
        for (const auto& s : {KaratSimulator::float_slot(2.5f), KaratSimulator::u32_slot(720)}) {
            block.insert(block.end(), s.begin(), s.end());
        }
        // Zeros fill the block up to 220 bytes after the three slots, the same size as the archive
        // areas below.
        block.resize(220, 0);
        sim.blocks[0x2000] = block;
        // The clock, firmware, battery and status lines expected in the identification test come
        // from these blocks, so both places have to change together.
        sim.blocks[0x0062] = {0x09, 0x08, 0x07, 0x05, 0x00, 0x01, 0xE8, 0x07};
        sim.blocks[0x0600] = {0x0A, 0x0F, 0x03, 0x18};
        sim.blocks[0x3003] = {0x00, 0x00, 0x60, 0x40};
        sim.blocks[0x3005] = {0x03, 0x00};
        Bytes factory(54, 0);
        // Eight characters with a trailing space, placed at offsets 1 to 8 of the block; the
        // expected line shows K307-42 without the space.
        const std::string serial = "K307-42 ";
        std::copy(serial.begin(), serial.end(), factory.begin() + 1);
        // These three bytes appear in the expected line as V=4 R=2 I=1. The values differ so that
        // a mix-up of the offsets would be noticed.
        factory[49] = 4;
        factory[50] = 2;
        factory[51] = 1;
        sim.blocks[0x0101] = factory;
        for (unsigned hour : {10u, 11u, 12u}) {
            // The hour doubles as the record's first value, so the 10:00 record holds 10.0 and the
            // three records can be told apart.
            Bytes area = KaratSimulator::float_slot(static_cast<float>(hour));
            area.resize(220, 0);
            sim.archives[0].push_back(KaratSimulator::record(2024, 3, 15, hour, 0, area));
        }
        // An empty record follows the three real ones; the tests still expect three stored hourly
        // readings.
        sim.archives[0].push_back(KaratSimulator::empty_record());
        meter = meter_sim::serve(sim);
        device = test_device(records::DeviceType::Karat307);
        device.name = "Карат на вводе";
        device.connection = records::ClientConnection{"127.0.0.1", meter->port()};
        bench.t.run(db::insert_devices(bench.t.db(), {device}));
        bench.handles.driver_lookup = [this](const records::DeviceType&) -> const driver::Driver& { return karat; };
    }

    // Both ends of the window belong to it: 10:00 to 12:00 takes in all three archive records.
    // Every call gets a new session id.
    PollDeviceInteractive command(std::vector<PollDataType> types) {
        PollDeviceInteractive c;
        c.device_id = device.id;
        c.session_id = Uuid::new_v4();
        c.data_types = std::move(types);
        c.from = naive(2024, 3, 15, 10);
        c.to = naive(2024, 3, 15, 12);
        return c;
    }
    // Sends the command through the same entry point for each interactive test and returns when
    // the bench has run it, so the checks can follow directly.
    void run(const PollDeviceInteractive& c) {
        bench.run(handle_poll_command(std::make_shared<PollCommand>(PollCommand{c}), bench.handles));
    }

    EngineBench bench;
    KaratSimulator sim;
    // Declared after the simulator and therefore destroyed before it. The server works on that
    // same object, which is why a test can still change the blocks after the constructor has
    // started it.
    std::unique_ptr<fake_meter::FakeMeter> meter;
    driver::Karat307Driver karat;
    records::Device device;
};

// Checks one poll from four sides: the live lines, the stored readings, the requests the simulator
// received and the protocol log.
TEST_F(KaratPoll, InteractivePollIdentifiesReadsWithTheKeptContextAndStores) {
    run(command({PollDataType::Current, PollDataType::Hourly}));

    const auto lines = lines_of(bench.live_of<api::PollProgress>());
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
    // Finds the first expected line and compares the nine lines from there as one block, so an
    // extra line in between would fail the test. The size check keeps the range inside the vector.
    auto first = std::find(lines.begin(), lines.end(), identification.front());
    ASSERT_NE(first, lines.end());
    ASSERT_GE(static_cast<std::size_t>(lines.end() - first), identification.size());
    EXPECT_EQ(std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(identification.size())),
              identification);
    // The generic identification line starts this way; it must be missing because the model has
    // its own identification.
    EXPECT_THAT(lines, Not(Contains(::testing::StartsWith("Прибор: "))));
    // The current block decoded with the kept context, then the archive with its header lines.
    EXPECT_THAT(lines, Contains("Единицы: давление=МПа, энергия=МВт·ч"));
    EXPECT_THAT(lines, Contains("Текущие значения: 1 показаний"));
    // The records of 10, 11 and 12 o'clock lie in the window, so three are read and three saved.
    EXPECT_THAT(lines, Contains("Архив часовых: 3 записей (3 сохранено)"));

    const auto stored = bench.stored_readings();
    std::vector<PollDataType> types;
    for (const auto& r : stored) types.push_back(r.data_type);
    // One current and three hourly readings make four; the matcher leaves their order open.
    EXPECT_THAT(types, ::testing::UnorderedElementsAre(PollDataType::Current, PollDataType::Hourly,
                                                       PollDataType::Hourly, PollDataType::Hourly));

    // The context is read once, at identification: the current read asks only the block.
    std::size_t model_reads = 0;
    for (const auto& request : sim.requests()) {
        // Matches a Modbus request by its function code, 3, and its start address, 0x0708 with the
        // high byte first. The length test comes first so that a shorter request is not read past
        // its end.
        if (request.size() >= 4 && request[1] == 0x03 && request[2] == 0x07 && request[3] == 0x08) ++model_reads;
    }
    EXPECT_EQ(model_reads, 2u);  // the model line and the context read

    const auto logs = bench.protocol_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].result_status, records::ReadingStatus::Ok);
    std::vector<std::string> stored_lines;
    for (const auto& l : logs[0].log_lines) stored_lines.push_back(l.text);
    // This line comes from identification and the next from the archive, so together they show
    // that both parts of the poll end up in the same log.
    EXPECT_THAT(stored_lines, Contains("Статус: АВАРИЯ"));
    EXPECT_THAT(stored_lines, Contains("Архив часовых: 3 записей (3 сохранено)"));
    EXPECT_FALSE(logs[0].exchanges.empty());
}

// Shows that identification carries on past failed reads. The context read fails too, so
// read_current_with_context gives nullopt and the driver's own read is tried; that fails as well
// and nothing is stored.
TEST_F(KaratPoll, SilentMeterFallsBackToTheDriverWithoutContext) {
    sim.blocks.clear();  // every register answers exception 2
    run(command({PollDataType::Current}));
    // The exchange trace's own "Ошибка: ..." lines are left out.
    std::vector<std::string> lines;
    for (auto& l : lines_of(bench.live_of<api::PollProgress>())) {
        // Trace lines between the steps would shift the positions checked below. The colon and
        // space right after the first word matter: "Ошибка чтения модели: " does not match the
        // prefix and stays in.
        if (!l.starts_with("Ошибка: ")) lines.push_back(std::move(l));
    }
    auto first = std::find(lines.begin(), lines.end(), "Чтение типа прибора...");
    ASSERT_NE(first, lines.end());
    // Six lines are three announcements, each followed by its failure. The failed firmware,
    // battery and status reads add none, since identify_karat shows nothing for them.
    ASSERT_GE(lines.end() - first, 6);
    EXPECT_THAT(first[1], ::testing::StartsWith("Ошибка чтения модели: "));
    EXPECT_EQ(first[2], "Чтение даты/времени прибора...");
    EXPECT_THAT(first[3], ::testing::StartsWith("Ошибка чтения времени: "));
    EXPECT_EQ(first[4], "Чтение заводских констант...");
    EXPECT_THAT(first[5], ::testing::StartsWith("Ошибка заводских констант: "));
    EXPECT_THAT(lines, Not(Contains(::testing::StartsWith("Статус: "))));
    EXPECT_THAT(lines, Contains(::testing::StartsWith("Ошибка текущих значений: ")));
    EXPECT_TRUE(bench.stored_readings().empty());
}

// Runs the regular poll, which has no interactive view, over the same three hours. Its context
// comes from read_regular_units, and the records travel to storage through the hand-over.
TEST_F(KaratPoll, RegularPollHandsRecordsToTheSaver) {
    const auto counts = bench.run(poll_device(
        PollDevice{device.id, std::vector<PollDataType>{PollDataType::Hourly}, {}, naive(2024, 3, 15, 10),
                   naive(2024, 3, 15, 12)},
        bench.handles));
    const auto stored = bench.stored_readings();
    ASSERT_EQ(stored.size(), 3u);
    for (const auto& r : stored) EXPECT_EQ(r.data_type, PollDataType::Hourly);
    // The meter's 10:00 is expected in storage as 10:00 UTC, with no shift, and the earliest
    // record comes first.
    EXPECT_EQ(stored.front().timestamp, DateTime::parse("2024-03-15T10:00:00Z"));
    const auto logs = bench.protocol_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_FALSE(logs[0].exchanges.empty());
    // The walk's lines are filed once, not once by the saver and again from the result.
    std::map<std::string, int> seen;
    // Counts each distinct text; one that was filed by both routes would reach 2 and be printed by
    // the check below.
    for (const auto& l : logs[0].log_lines) ++seen[l.text];
    for (const auto& [text, n] : seen) EXPECT_EQ(n, 1) << text;
    (void)counts;
}

// The drivers of the driver table, against a simulated meter stored as a device.
class TablePoll : public ::testing::Test {
protected:
    // Picks the driver by the device's type, so one fixture can serve meters of different models.
    TablePoll() {
        bench.handles.driver_lookup = [](const records::DeviceType& type) -> const driver::Driver& {
            return driver::get_driver(type);
        };
    }

    // Stores the device and returns it, as the polls need its id. The meter must already be
    // served, because the port is part of the stored connection.
    records::Device add(records::DeviceType type, std::uint16_t port, std::string name) {
        auto d = test_device(std::move(type));
        d.name = std::move(name);
        d.connection = records::ClientConnection{"127.0.0.1", port};
        bench.t.run(db::insert_devices(bench.t.db(), {d}));
        return d;
    }
    // Passes the window on as it is; what the poll returns is dropped, since these tests look at
    // the stored readings and logs.
    void regular(const records::Device& d, std::vector<PollDataType> types, NaiveDateTime from, NaiveDateTime to) {
        bench.run(poll_device(PollDevice{d.id, std::move(types), {}, from, to}, bench.handles));
    }
    // The interactive poll's log lines.
    std::vector<std::string> interactive(const records::Device& d, std::vector<PollDataType> types,
                                         NaiveDateTime from, NaiveDateTime to) {
        PollDeviceInteractive c;
        c.device_id = d.id;
        c.session_id = Uuid::new_v4();
        c.data_types = std::move(types);
        c.from = from;
        c.to = to;
        bench.run(handle_poll_command(std::make_shared<PollCommand>(PollCommand{c}), bench.handles));
        return lines_of(bench.live_of<api::PollProgress>());
    }
    // Counts whatever has been stored since the fixture was set up, so a second poll adds to the
    // first. A type without readings is absent from the map rather than zero, which matters when
    // it is compared with a literal map.
    std::map<PollDataType, std::size_t> stored_counts() {
        std::map<PollDataType, std::size_t> counts;
        for (const auto& r : bench.stored_readings()) ++counts[r.data_type];
        return counts;
    }

    EngineBench bench;
};

// Splits five hourly records between two polls without overlap: the regular one takes hours 10 to
// 12 and the interactive one 13 and 14.
TEST_F(TablePoll, Tv7RegularAndInteractive) {
    meter_sim::Tv7Simulator sim;
    sim.set_counts(24, 0, 0, 0);
    for (std::uint8_t hour = 10; hour <= 14; ++hour) {
        Bytes record(206, 0);
        record[0] = 3;  // month, day, hour, year − 2000
        record[1] = 15;
        record[2] = hour;
        record[3] = 24;
        // The key repeats the date and hour held in the record's first bytes, but with the year in
        // full: 24 in the record is 2024 here. Keep the two in step.
        sim.dated[{0, 2024, 3, 15, hour}] = record;
    }
    const auto meter = meter_sim::serve(sim);
    const auto device = add(records::DeviceType::Tv7, meter->port(), "ТВ7 котельной");

    regular(device, {PollDataType::Current, PollDataType::Hourly}, naive(2024, 3, 15, 10), naive(2024, 3, 15, 12));
    EXPECT_EQ(stored_counts(), (std::map<PollDataType, std::size_t>{{PollDataType::Current, 1}, {PollDataType::Hourly, 3}}));

    const auto lines = interactive(device, {PollDataType::Current, PollDataType::Hourly}, naive(2024, 3, 15, 13),
                                   naive(2024, 3, 15, 14));
    // The generic line appears here because identify_model answers generic for this model, the
    // opposite of the Karat test.
    EXPECT_THAT(lines, Contains("Прибор: ТВ7 котельной (Tv7)"));
    EXPECT_THAT(lines, Contains("ТВ7: серийный 123456, модель 7, прошивка 1.05, тип 0x1702"));
    EXPECT_THAT(lines, Contains("  Запись: 15.03.2024 14:00"));
    // Totals over both polls: 1 + 1 current readings and 3 + 2 hourly ones.
    EXPECT_EQ(stored_counts(), (std::map<PollDataType, std::size_t>{{PollDataType::Current, 2}, {PollDataType::Hourly, 5}}));
    const auto logs = bench.protocol_logs();
    // Two polls leave two logs, one each, and both must have ended well.
    ASSERT_EQ(logs.size(), 2u);
    for (const auto& log : logs) EXPECT_EQ(log.result_status, records::ReadingStatus::Ok);
}

// Same plan as the TV7 test on another driver: hours 5 to 7 in the regular poll, then 8 and 9 in
// the interactive one.
TEST_F(TablePoll, MagikaRegularAndInteractive) {
    meter_sim::MagikaSimulator sim;
    sim.set_version(0x12, 0x05);
    sim.set_systems(1, {0x1055});
    sim.set_model("MAGIKA-M");
    sim.channels = {{5, "SN1234", 50, 12.5F, 0.25F}};
    sim.hourly.template_text = "0Day 0Month 0Year 0Hour 8t@1 8t@2";
    // The six values follow the order of the fields in the template text: day, month, two-digit
    // year, hour and the two temperatures. A change to the template needs the same change here.
    for (int hour = 5; hour <= 9; ++hour) sim.hourly.records.push_back({17.0, 10.0, 24.0, double(hour), 70.0, 40.0});
    const auto meter = meter_sim::serve(sim);
    const auto device = add(records::DeviceType::Magika, meter->port(), "Магика ЦТП");

    regular(device, {PollDataType::Current, PollDataType::Hourly}, naive(2024, 10, 17, 5), naive(2024, 10, 17, 7));
    EXPECT_EQ(stored_counts(), (std::map<PollDataType, std::size_t>{{PollDataType::Current, 1}, {PollDataType::Hourly, 3}}));

    const auto lines = interactive(device, {PollDataType::Current, PollDataType::Hourly}, naive(2024, 10, 17, 8),
                                   naive(2024, 10, 17, 9));
    EXPECT_THAT(lines, Contains("Прибор: Магика ЦТП (Magika)"));
    EXPECT_THAT(lines, Contains("Версия шлюза: 0x12.0x05 (2013+)"));
    EXPECT_THAT(lines, Contains("Архив: часовой, прошивка: 0x12.0x05 [WORKAROUND]"));
    // The second record of the window from 08:00 to 09:00 is the 09:00 one, hence number 2 with
    // that time; 70 and 40 are the values set above.
    EXPECT_THAT(lines, Contains("  #2: [17.10.2024 09:00] t@1=70.0000 °C, t@2=40.0000 °C"));
    EXPECT_EQ(stored_counts(), (std::map<PollDataType, std::size_t>{{PollDataType::Current, 2}, {PollDataType::Hourly, 5}}));
    // Every archive reading on the meter was closed.
    const auto commands = sim.commands();
    // The two command codes must occur equally often, so a reading left open at the end of a poll
    // would make the counts differ.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), 30), std::count(commands.begin(), commands.end(), 8));
}

}  // namespace
}  // namespace zav::tcp_poller
