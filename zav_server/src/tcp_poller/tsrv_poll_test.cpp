// TSRV-024, TSRV-043 and TSRV-03x polls through the engine with the server's own driver
// table against the simulated meters: the regular poll and the interactive poll store
// the current reading and the hourly records and file the protocol log.

#include "tcp_poller/poller_test_support.hpp"

#include "vzlet_tsrv/tsrv_simulator.hpp"

#include <gmock/gmock.h>

namespace zav::tcp_poller {
namespace {

using namespace test_support;
using records::DeviceType;
using ::testing::Contains;

// 1710460800 is midnight UTC of that day; the remaining 45000 s are 12 h 30 min. The simulated
// clock thus stands past 12:00, the last hour the tests ask for.
constexpr std::uint32_t march_15_1230 = 1710505800;  // 15.03.2024 12:30

// One row per meter. All rows share one simulator class, and `preset` gives it the model's state.
// Both texts are compared with whole log lines, so they must match the driver's wording exactly.
struct Model {
    DeviceType::Model type;
    void (*preset)(meter_sim::TsrvSimulator&, std::uint32_t, std::uint32_t);
    const char* model_line;
    const char* archive_line;  // the line closing the hourly archive
};

// The 3 in each closing line follows from the range 10:00 to 12:00 that two of the tests request;
// changing that range means changing these texts too.
const Model models[] = {
    {DeviceType::VzletTsrv024, meter_sim::preset_tsrv024, "Модель: ТСРВ-024", "Часовой суммарный: 3 записей"},
    {DeviceType::VzletTsrv043, meter_sim::preset_tsrv043, "Модель: TSRV-043", "Часовой: 3 записей"},
    {DeviceType::VzletTsrv03x, meter_sim::preset_tsrv03x, "Модель: ТСРВ-034", "Часовой: 3 записей"},
};

class TsrvPoll : public ::testing::TestWithParam<Model> {
protected:
    // The order matters: the simulator is preset before it is served, the port is known only once
    // it is served, and the device must be in the database before a poll that names it by id
    // alone.
    TsrvPoll() {
        GetParam().preset(sim, march_15_1230, 6);
        meter = meter_sim::serve(sim);
        device = test_device(GetParam().type);
        device.name = "Тепловой узел";
        device.connection = records::ClientConnection{"127.0.0.1", meter->port()};
        bench.t.run(db::insert_devices(bench.t.db(), {device}));
        // The return type is spelled out because a deduced one would drop the reference and return
        // a driver by value.
        bench.handles.driver_lookup = [](const records::DeviceType& type) -> const driver::Driver& {
            return driver::get_driver(type);
        };
    }

    // Holds only for a poll of current and hourly data from 10:00 to 12:00, which both callers
    // request.
    void expect_stored() {
        const auto stored = bench.stored_readings();
        std::vector<std::string> hourly;
        std::size_t current = 0;
        for (const auto& r : stored) {
            if (r.data_type == PollDataType::Current) {
                ++current;
                EXPECT_FALSE(r.values.empty());
            } else if (r.data_type == PollDataType::Hourly) {
                hourly.push_back(r.timestamp.to_compact_text());
            }
        }
        EXPECT_EQ(current, 1u);
        // Both ends of the range are included, so 10 to 12 gives three records; ElementsAre also
        // fixes their order.
        EXPECT_THAT(hourly,
                    ::testing::ElementsAre("2024-03-15T10:00:00Z", "2024-03-15T11:00:00Z", "2024-03-15T12:00:00Z"));
        const auto logs = bench.protocol_logs();
        ASSERT_FALSE(logs.empty());
        std::vector<std::string> lines;
        // Lines of all logs are pooled, so it does not matter which log holds the model line and
        // which the archive line.
        for (const auto& log : logs) {
            EXPECT_EQ(log.result_status, records::ReadingStatus::Ok);
            EXPECT_FALSE(log.exchanges.empty());
            for (const auto& l : log.log_lines) lines.push_back(l.text);
        }
        EXPECT_THAT(lines, Contains(GetParam().model_line));
        EXPECT_THAT(lines, Contains(GetParam().archive_line));
    }

    EngineBench bench;
    meter_sim::TsrvSimulator sim;
    // Declared after `sim`, hence destroyed before it: the meter being served never outlives its
    // simulator.
    std::unique_ptr<fake_meter::FakeMeter> meter;
    records::Device device;
};

TEST_P(TsrvPoll, ARegularPollStoresTheCurrentReadingAndTheHourlyRecords) {
    bench.run(poll_device(PollDevice{device.id,
                                     std::vector<PollDataType>{PollDataType::Current, PollDataType::Hourly},
                                     {},
                                     naive(2024, 3, 15, 10),
                                     naive(2024, 3, 15, 12)},
                          bench.handles));
    expect_stored();
}

TEST_P(TsrvPoll, AnInteractivePollShowsAndStoresTheSame) {
    PollDeviceInteractive c;
    c.device_id = device.id;
    c.session_id = Uuid::new_v4();
    c.data_types = {PollDataType::Current, PollDataType::Hourly};
    c.from = naive(2024, 3, 15, 10);
    c.to = naive(2024, 3, 15, 12);
    bench.run(handle_poll_command(std::make_shared<PollCommand>(PollCommand{c}), bench.handles));
    std::vector<std::string> shown;
    // Progress events of other kinds give a null pointer here and are skipped.
    for (const auto& p : bench.live_of<live::PollProgress>()) {
        if (const auto* l = std::get_if<live::LogLine>(&p.event)) shown.push_back(l->text);
    }
    EXPECT_THAT(shown, Contains(GetParam().model_line));
    expect_stored();
}

// A meter that answers every archive request with the same record: the walk sees that it does not
// advance and ends with a warning after its second request; the record read before is stored.
TEST_P(TsrvPoll, AMeterRepeatingOneRecordEndsTheWalkWithAWarning) {
    // The meter is already being served since the constructor, so the flag is changed under the
    // simulator's lock.
    sim.locked([&] { sim.repeat_first = true; });
    // The range spans thirteen hourly marks, 00:00 to 12:00, so a single stored record shows that
    // the walk stopped early.
    bench.run(poll_device(PollDevice{device.id,
                                     std::vector<PollDataType>{PollDataType::Hourly},
                                     {},
                                     naive(2024, 3, 15, 0),
                                     naive(2024, 3, 15, 12)},
                          bench.handles));
    std::size_t hourly = 0;
    for (const auto& r : bench.stored_readings()) hourly += r.data_type == PollDataType::Hourly ? 1 : 0;
    EXPECT_EQ(hourly, 1u);
    std::map<std::uint16_t, std::size_t> requests;  // by archive number
    for (const auto& arrival : sim.arrivals()) {
        // Only requests with function code 0x41 count. The archive number comes high byte first:
        // bytes 0x01 0x02 give 0x0102, or 258.
        if (arrival.request[1] == 0x41)
            ++requests[static_cast<std::uint16_t>(arrival.request[2] << 8 | arrival.request[3])];
    }
    // With an empty map the loop below would check nothing and pass.
    ASSERT_FALSE(requests.empty());
    for (const auto& [archive, count] : requests) {
        EXPECT_EQ(count, 2u) << "archive " << archive << ": the first record, then the same again";
    }
    std::vector<std::string> lines;
    for (const auto& log : bench.protocol_logs()) {
        for (const auto& l : log.log_lines) lines.push_back(l.text);
    }
    // Only the beginning is compared, since the text after it depends on the record.
    EXPECT_THAT(lines, Contains(::testing::StartsWith("Архив не продвигается: запись за ")));
}

// Test names must be unique within the suite, which holds while each row has its own device type.
INSTANTIATE_TEST_SUITE_P(Models, TsrvPoll, ::testing::ValuesIn(models), [](const auto& info) {
    return std::string(records::device_type_debug_name(info.param.type));
});

}  // namespace
}  // namespace zav::tcp_poller
