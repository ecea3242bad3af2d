// Karat-307 polls through the engine against the simulated meter: the identification
// lines, the current block read with the kept context, the archive walk handing its
// records to the save task, the stored readings and the protocol log.

#include "json/writer.hpp"
#include "tcp_poller/driver/karat307/karat307.hpp"
#include "tcp_poller/poller_test_support.hpp"

#include "karat307/karat307_sim.hpp"

#include <gmock/gmock.h>

namespace zav::tcp_poller {
namespace {

using namespace test_support;
using meter_sim::KaratSimulator;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using Bytes = std::vector<std::uint8_t>;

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
    KaratPoll() {
        sim.set_model(307);
        sim.set_configuration({0x00, 0x05, 0x10, 0x21, 0xD1, 0xFF});
        sim.set_units(1, 3);
        Bytes block = KaratSimulator::float_slot(1.0f);
        for (const auto& s : {KaratSimulator::float_slot(2.5f), KaratSimulator::u32_slot(720)}) {
            block.insert(block.end(), s.begin(), s.end());
        }
        block.resize(220, 0);
        sim.blocks[0x2000] = block;
        sim.blocks[0x0062] = {0x09, 0x08, 0x07, 0x05, 0x00, 0x01, 0xE8, 0x07};
        sim.blocks[0x0600] = {0x0A, 0x0F, 0x03, 0x18};
        sim.blocks[0x3003] = {0x00, 0x00, 0x60, 0x40};
        sim.blocks[0x3005] = {0x03, 0x00};
        Bytes factory(54, 0);
        const std::string serial = "K307-42 ";
        std::copy(serial.begin(), serial.end(), factory.begin() + 1);
        factory[49] = 4;
        factory[50] = 2;
        factory[51] = 1;
        sim.blocks[0x0101] = factory;
        for (unsigned hour : {10u, 11u, 12u}) {
            Bytes area = KaratSimulator::float_slot(static_cast<float>(hour));
            area.resize(220, 0);
            sim.archives[0].push_back(KaratSimulator::record(2024, 3, 15, hour, 0, area));
        }
        sim.archives[0].push_back(KaratSimulator::empty_record());
        meter = meter_sim::serve(sim);
        device = test_device(records::DeviceType::Karat307);
        device.name = "Карат на вводе";
        device.connection = records::ClientConnection{"127.0.0.1", meter->port()};
        bench.t.run(db::insert_devices(bench.t.db(), {device}));
        bench.handles.driver_lookup = [this](const records::DeviceType&) -> const driver::Driver& { return karat; };
    }

    PollDeviceInteractive command(std::vector<PollDataType> types) {
        PollDeviceInteractive c;
        c.device_id = device.id;
        c.session_id = Uuid::new_v4();
        c.data_types = std::move(types);
        c.from = naive(2024, 3, 15, 10);
        c.to = naive(2024, 3, 15, 12);
        return c;
    }
    void run(const PollDeviceInteractive& c) {
        bench.run(handle_poll_command(std::make_shared<PollCommand>(PollCommand{c}), bench.handles));
    }

    EngineBench bench;
    KaratSimulator sim;
    std::unique_ptr<fake_meter::FakeMeter> meter;
    driver::Karat307Driver karat;
    records::Device device;
};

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
    auto first = std::find(lines.begin(), lines.end(), identification.front());
    ASSERT_NE(first, lines.end());
    ASSERT_GE(static_cast<std::size_t>(lines.end() - first), identification.size());
    EXPECT_EQ(std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(identification.size())),
              identification);
    EXPECT_THAT(lines, Not(Contains(::testing::StartsWith("Прибор: "))));
    // The current block decoded with the kept context, then the archive with its header lines.
    EXPECT_THAT(lines, Contains("Единицы: давление=МПа, энергия=МВт·ч"));
    EXPECT_THAT(lines, Contains("Текущие значения: 1 показаний"));
    EXPECT_THAT(lines, Contains("Архив часовых: 3 записей (3 сохранено)"));

    const auto stored = bench.stored_readings();
    std::vector<PollDataType> types;
    for (const auto& r : stored) types.push_back(r.data_type);
    EXPECT_THAT(types, ::testing::UnorderedElementsAre(PollDataType::Current, PollDataType::Hourly,
                                                       PollDataType::Hourly, PollDataType::Hourly));

    // The context is read once, at identification: the current read asks only the block.
    std::size_t model_reads = 0;
    for (const auto& request : sim.requests()) {
        if (request.size() >= 4 && request[1] == 0x03 && request[2] == 0x07 && request[3] == 0x08) ++model_reads;
    }
    EXPECT_EQ(model_reads, 2u);  // the model line and the context read

    const auto logs = bench.protocol_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].result_status, records::ReadingStatus::Ok);
    std::vector<std::string> stored_lines;
    for (const auto& l : logs[0].log_lines) stored_lines.push_back(l.text);
    EXPECT_THAT(stored_lines, Contains("Статус: АВАРИЯ"));
    EXPECT_THAT(stored_lines, Contains("Архив часовых: 3 записей (3 сохранено)"));
    EXPECT_FALSE(logs[0].exchanges.empty());
}

TEST_F(KaratPoll, SilentMeterFallsBackToTheDriverWithoutContext) {
    sim.blocks.clear();  // every register answers exception 2
    run(command({PollDataType::Current}));
    // The exchange trace's own "Ошибка: ..." lines are left out.
    std::vector<std::string> lines;
    for (auto& l : lines_of(bench.live_of<api::PollProgress>())) {
        if (!l.starts_with("Ошибка: ")) lines.push_back(std::move(l));
    }
    auto first = std::find(lines.begin(), lines.end(), "Чтение типа прибора...");
    ASSERT_NE(first, lines.end());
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

TEST_F(KaratPoll, RegularPollHandsRecordsToTheSaver) {
    const auto counts = bench.run(poll_device(
        PollDevice{device.id, std::vector<PollDataType>{PollDataType::Hourly}, {}, naive(2024, 3, 15, 10),
                   naive(2024, 3, 15, 12)},
        bench.handles));
    const auto stored = bench.stored_readings();
    ASSERT_EQ(stored.size(), 3u);
    for (const auto& r : stored) EXPECT_EQ(r.data_type, PollDataType::Hourly);
    EXPECT_EQ(stored.front().timestamp, DateTime::parse("2024-03-15T10:00:00Z"));
    const auto logs = bench.protocol_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_FALSE(logs[0].exchanges.empty());
    // The walk's lines are filed once, not once by the saver and again from the result.
    std::map<std::string, int> seen;
    for (const auto& l : logs[0].log_lines) ++seen[l.text];
    for (const auto& [text, n] : seen) EXPECT_EQ(n, 1) << text;
    (void)counts;
}

}  // namespace
}  // namespace zav::tcp_poller
