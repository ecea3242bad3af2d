// End-to-end polls of the simulated meters: the server binary polls a simulator process
// of each model through a poll rule run from the API (the regular poll) and through the
// interactive poll route; the interactive poll also runs through the polling engine
// in-process against the same simulator process, where its live lines can be read.
// What each stores must be what the model's driver reads by itself from an identical
// simulator: the same archive readings, the same current values, its lines in the
// protocol log and, for the regular poll, the very same exchanges.

#include "testing/server_process.hpp"

#include "tcp_poller/driver/driver.hpp"
#include "tcp_poller/gaps.hpp"
#include "tcp_poller/poller_test_support.hpp"
#include "tcp_poller/pymodbus_slave.hpp"

#include "sim_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <memory>

namespace zav {
namespace {

using records::DeviceType;
using records::PollDataType;
using records::Reading;
using tcp_poller::NaiveDateTime;
using ::testing::Contains;

// A meter to poll: a simulator process of the model, or the pymodbus slave.
class Meter {
public:
    virtual ~Meter() = default;
    virtual std::uint16_t port() = 0;
};

class SimMeter : public Meter {
public:
    explicit SimMeter(std::vector<std::string> args) : process_(ZAV_METER_SIM, args) {
        drain_.emplace([this] { drain(); });
    }
    ~SimMeter() override {
        process_.stop();
        if (drain_ && drain_->joinable()) drain_->join();
    }
    std::uint16_t port() override { return process_.port(); }

private:
    // The process writes a line per request and answer; reading them keeps its pipe from filling.
    void drain() {
        while (process_.line()) {
        }
    }
    meter_sim::SimProcess process_;
    std::optional<std::thread> drain_;
};

class PymodbusMeter : public Meter {
public:
    PymodbusMeter(std::uint8_t slave, std::vector<std::string> items) : slave_(slave, items), address_(slave) {}
    std::uint16_t port() override {
        // Connecting once waits until the interpreter listens.
        boost::asio::io_context io;
        slave_.connect(io, address_);
        return slave_.port();
    }

private:
    tcp_poller::test_support::PymodbusSlave slave_;
    std::uint8_t address_;
};

struct Model {
    const char* name;
    DeviceType type;
    std::function<std::unique_ptr<Meter>()> meter;  // a fresh meter in the same state at each call
    std::optional<std::string> serial;
    std::uint8_t modbus_address;
    std::vector<PollDataType> types;  // Current first, then archive kinds
    NaiveDateTime from, to;
};

// A test's name and trace show the model by its name.
void PrintTo(const Model& m, std::ostream* os) { *os << m.name; }

NaiveDateTime at(int y, unsigned mo, unsigned d, unsigned h = 0) { return NaiveDateTime{y, mo, d, h, 0, 0, 0}; }

std::function<std::unique_ptr<Meter>()> sim(std::vector<std::string> args) {
    return [args] { return std::make_unique<SimMeter>(args); };
}

// SPT941 blocks: the measurement block's first registers (wire bytes, least significant
// first) hold a few values; the rest read as zero.
std::function<std::unique_ptr<Meter>()> spt941_slave() {
    return [] {
        return std::make_unique<PymodbusMeter>(5, std::vector<std::string>{"i:0x0000=0x0100", "i:0x0006=0x0000",
                                                                           "i:0x0007=0xC03F", "i:0x0008=0x0000",
                                                                           "i:0x0009=0x2041", "i:0x005A=0x0000",
                                                                           "i:0x006A=0x0100", "i:0x0092=0x0000"});
    };
}

const Model models[] = {
    // A KM-5 answers the 16-byte version probe of each identification (one per read) in
    // its own form, which the driver refuses: the probe is among the exchanges all the same.
    {"km5",
     DeviceType::Km5,
     sim({"km5", "--set", "records=30"}),
     "12345678",
     1,
     {PollDataType::Current, PollDataType::Hourly},
     at(2024, 1, 1, 2),
     at(2024, 1, 1, 6)},
    {"km5m",
     DeviceType::Km5,
     sim({"km5", "--set", "km5m=1", "--set", "records=30"}),
     "12345678",
     1,
     {PollDataType::Current, PollDataType::Hourly},
     at(2024, 1, 1, 2),
     at(2024, 1, 1, 6)},
    {"aswega",
     DeviceType::Aswega,
     sim({"aswega"}),
     std::nullopt,
     1,
     {PollDataType::Current},
     at(2025, 12, 1),
     at(2025, 12, 31)},
    {"sks3",
     DeviceType::Sks3,
     sim({"sks3", "--address", "5", "--set", "records=8"}),
     std::nullopt,
     5,
     {PollDataType::Current, PollDataType::Hourly},
     at(2024, 3, 5, 18),
     at(2024, 3, 5, 23)},
    {"spt941",
     DeviceType::Spt941,
     spt941_slave(),
     std::nullopt,
     5,
     {PollDataType::Current},
     at(2025, 1, 1),
     at(2025, 1, 2)},
    {"tv7",
     DeviceType::Tv7,
     sim({"tv7"}),
     std::nullopt,
     1,
     {PollDataType::Current, PollDataType::Hourly},
     at(2024, 3, 1, 2),
     at(2024, 3, 1, 6)},
    {"magika",
     DeviceType::Magika,
     sim({"magika"}),
     std::nullopt,
     1,
     {PollDataType::Current, PollDataType::Hourly},
     at(2024, 3, 1, 2),
     at(2024, 3, 1, 6)},
};

// What the model's driver reads by itself: current values, then each archive kind.
struct Direct {
    std::vector<Reading> current;
    std::vector<Reading> archive;  // each with its kind
    std::vector<std::string> lines;
    std::vector<modbus::ExchangeRecord> exchanges;
};

Direct read_directly(const Model& m, const records::Device& device) {
    auto meter = m.meter();
    const auto port = meter->port();
    boost::asio::io_context io;
    // The limits of the engine's polls (the bench's and the server's): a busy machine's late
    // answer past a tighter one would drop a section from one read and not the other.
    auto connection =
        tcp_poller::test_support::connect(io, port, tcp_poller::test_support::answered_poll_config(), m.modbus_address);
    const auto& drv = driver::get_driver(m.type);
    const async::CancellationToken cancel;
    Direct out;
    for (const auto type : m.types) {
        driver::DriverPollResult r;
        if (type == PollDataType::Current) {
            r = tcp_poller::test_support::run(io, drv.poll_current(connection, device));
        } else {
            r = tcp_poller::test_support::run(
                io, drv.read_archive(connection, device,
                                     driver::ArchiveRequest{type, m.from, m.to, std::nullopt, std::nullopt}, cancel));
        }
        for (auto& reading : r.readings) {
            reading.data_type = type;
            (type == PollDataType::Current ? out.current : out.archive).push_back(std::move(reading));
        }
        out.lines.insert(out.lines.end(), r.log_lines.begin(), r.log_lines.end());
    }
    out.exchanges = tcp_poller::test_support::answered_exchanges(connection);
    return out;
}

// A reading as text lines: time (archive readings only), type, and each value in full.
std::vector<std::string> described(const std::vector<Reading>& readings, bool with_time) {
    std::vector<std::string> out;
    for (const auto& r : readings) {
        std::string text = std::string(records::poll_data_type_name(r.data_type));
        if (with_time) text += " " + r.timestamp.to_rfc3339();
        for (const auto& v : r.values) {
            text += fmt::format(" | {}={} {} raw={} text={}", v.name, v.value, v.unit,
                                v.raw_value ? std::to_string(*v.raw_value) : "-", v.text_value.value_or("-"));
        }
        out.push_back(std::move(text));
    }
    return out;
}

std::vector<Reading> of_current(const std::vector<Reading>& readings, bool current) {
    std::vector<Reading> out;
    for (const auto& r : readings) {
        if ((r.data_type == PollDataType::Current) == current) out.push_back(r);
    }
    std::stable_sort(out.begin(), out.end(), [](const Reading& a, const Reading& b) {
        return std::tie(a.data_type, a.timestamp) < std::tie(b.data_type, b.timestamp);
    });
    return out;
}

std::vector<std::string> texts_of(const records::ProtocolLog& log) {
    std::vector<std::string> out;
    for (const auto& l : log.log_lines) out.push_back(l.text);
    return out;
}

// Every line of `part` in `whole`, in the same order.
bool in_order(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
    auto at = whole.begin();
    for (const auto& line : part) {
        at = std::find(at, whole.end(), line);
        if (at == whole.end()) return false;
        ++at;
    }
    return true;
}

class PollEndToEnd : public ::testing::TestWithParam<Model> {
protected:
    records::Device device_for(std::uint16_t port) const {
        records::Device d;
        d.id = Uuid::new_v4();
        d.name = std::string("Прибор ") + GetParam().name;
        d.device_type = GetParam().type;
        d.connection = records::ClientConnection{"127.0.0.1", port};
        d.modbus_address = GetParam().modbus_address;
        d.serial_number = GetParam().serial;
        return d;
    }
};

TEST_P(PollEndToEnd, TheServerBinaryStoresWhatTheDriverReads) {
    const Model& m = GetParam();
    db::testing::TestDatabase database("e2e");
    e2e::PollingServer server(database, m.name);
    auto meter = m.meter();
    const auto port = meter->port();
    ASSERT_NE(port, 0);
    const auto device = server.add_device(m.type, port, std::string("Прибор ") + m.name, m.serial, m.modbus_address);
    const auto rule =
        server.add_rule({device.id}, m.types, tcp_poller::naive_to_utc(m.from), tcp_poller::naive_to_utc(m.to));
    const auto started = server.run_rule(rule);
    ASSERT_EQ(started.status, 200) << started.body << "\n" << server.process().log();
    EXPECT_EQ(started.body, R"({"status":"started"})");
    const auto logs = server.wait_protocol_logs(device.id, 1);
    ASSERT_EQ(logs.size(), 1u) << server.process().log();
    const auto stored = server.readings(device.id);

    const auto direct = read_directly(m, device);
    ASSERT_FALSE(direct.current.empty());
    EXPECT_EQ(described(of_current(stored, true), false), described(direct.current, false));
    EXPECT_EQ(described(of_current(stored, false), true), described(of_current(direct.archive, false), true));
    if (m.types.size() > 1) {
        EXPECT_FALSE(direct.archive.empty());
    }

    const auto& log = logs[0];
    EXPECT_EQ(log.result_status, records::ReadingStatus::Ok);
    EXPECT_TRUE(in_order(direct.lines, texts_of(log))) << ::testing::PrintToString(texts_of(log));
    // The stored log holds every exchange the meter answered, in order, as the driver's own
    // connection logged them.
    std::vector<std::string> expected_exchanges, stored_exchanges;
    for (const auto& e : direct.exchanges) {
        expected_exchanges.push_back(records::bytes_to_hex(e.request) + " -> " + records::bytes_to_hex(e.response));
    }
    for (const auto& e : log.exchanges) {
        stored_exchanges.push_back(e.request_hex + " -> " + e.response_hex);
        EXPECT_EQ(e.error, std::nullopt) << e.request_hex;
    }
    EXPECT_TRUE(in_order(expected_exchanges, stored_exchanges)) << ::testing::PrintToString(stored_exchanges);
    EXPECT_EQ(stored_exchanges.size(), expected_exchanges.size());
    EXPECT_EQ(log.exchanges_ok, log.exchanges.size());
}

TEST_P(PollEndToEnd, TheServerBinaryStoresWhatTheDriverReadsInAnInteractivePoll) {
    const Model& m = GetParam();
    db::testing::TestDatabase database("e2e_interactive");
    e2e::PollingServer server(database, m.name);
    auto meter = m.meter();
    const auto port = meter->port();
    ASSERT_NE(port, 0);
    const auto device = server.add_device(m.type, port, std::string("Прибор ") + m.name, m.serial, m.modbus_address);
    const auto started =
        server.start_poll(device.id, m.types, tcp_poller::naive_to_utc(m.from), tcp_poller::naive_to_utc(m.to));
    ASSERT_EQ(started.status, 201) << started.body << "\n" << server.process().log();
    EXPECT_NE(started.body.find(R"({"session_id":")"), std::string::npos) << started.body;
    const auto logs = server.wait_protocol_logs(device.id, 1);
    ASSERT_EQ(logs.size(), 1u) << server.process().log();
    const auto stored = server.readings(device.id);

    const auto direct = read_directly(m, device);
    EXPECT_EQ(described(of_current(stored, true), false), described(direct.current, false));
    EXPECT_EQ(described(of_current(stored, false), true), described(of_current(direct.archive, false), true));
    EXPECT_EQ(logs[0].result_status, records::ReadingStatus::Ok);
    EXPECT_TRUE(in_order(direct.lines, texts_of(logs[0]))) << ::testing::PrintToString(texts_of(logs[0]));
}

TEST_P(PollEndToEnd, TheInteractivePollThroughTheEngineStoresWhatTheDriverReads) {
    const Model& m = GetParam();
    tcp_poller::test_support::EngineBench bench;
    bench.handles.driver_lookup = [](const DeviceType& type) -> const driver::Driver& {
        return driver::get_driver(type);
    };
    auto meter = m.meter();
    const auto port = meter->port();
    ASSERT_NE(port, 0);
    const auto device = device_for(port);
    bench.t.run(db::insert_devices(bench.t.db(), {device}));
    tcp_poller::PollDeviceInteractive c;
    c.device_id = device.id;
    c.session_id = Uuid::new_v4();
    c.data_types = m.types;
    c.from = m.from;
    c.to = m.to;
    bench.run(tcp_poller::handle_poll_command(std::make_shared<tcp_poller::PollCommand>(tcp_poller::PollCommand{c}),
                                              bench.handles));
    const auto stored = bench.stored_readings();

    const auto direct = read_directly(m, device);
    EXPECT_EQ(described(of_current(stored, true), false), described(direct.current, false));
    EXPECT_EQ(described(of_current(stored, false), true), described(of_current(direct.archive, false), true));

    std::vector<std::string> live;
    for (const auto& p : bench.live_of<live::PollProgress>()) {
        if (const auto* l = std::get_if<live::LogLine>(&p.event)) live.push_back(l->text);
    }
    EXPECT_TRUE(in_order(direct.lines, live)) << ::testing::PrintToString(live);
    EXPECT_THAT(live, Contains(fmt::format("Текущие значения: {} показаний", direct.current.size())));
    const auto logs = bench.protocol_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].result_status, records::ReadingStatus::Ok);
    EXPECT_TRUE(in_order(direct.lines, texts_of(logs[0])));
}

INSTANTIATE_TEST_SUITE_P(Models, PollEndToEnd, ::testing::ValuesIn(models),
                         [](const ::testing::TestParamInfo<Model>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zav
