#pragma once
// Tests only: a Vzlet TSRV driver against the in-process TSRV simulator. The fixture
// serves the simulator on loopback and connects to it; the helpers name requests and
// replace answers.

#include "async/cancellation.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/test_support.hpp"
#include "vzlet_tsrv/tsrv_simulator.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zav::driver::vzlet::testing {

using Bytes = std::vector<std::uint8_t>;

inline NaiveDateTime at(std::int32_t y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0) {
    return NaiveDateTime{y, mo, d, h, mi, s, 0};
}

// The requests of the exchanges, as hex.
inline std::vector<std::string> request_texts(const std::vector<modbus::ExchangeRecord>& exchanges) {
    std::vector<std::string> out;
    for (const auto& e : exchanges) out.push_back(fake_meter::to_hex(e.request));
    return out;
}

// A register read of one function (3 or 4) from `start`.
inline meter_sim::RequestMatch reads(std::uint8_t function, std::uint16_t start) {
    return [=](const Bytes& r) { return r.size() >= 4 && r[1] == function && (r[2] << 8 | r[3]) == start; };
}

// An archive-record request for `archive`.
inline meter_sim::RequestMatch archive_request(std::uint16_t archive) {
    return [archive](const Bytes& r) { return r.size() > 3 && r[1] == 0x41 && (r[2] << 8 | r[3]) == archive; };
}

// A well-formed answer of `function` carrying `data` instead of the simulator's own.
inline meter_sim::Fault answer_with(std::uint8_t function, const Bytes& data) {
    return meter_sim::Fault::replace(meter_sim::TsrvSimulator::counted_frame(1, function, data));
}

inline const records::RegisterValue* find_value(const std::vector<records::RegisterValue>& values,
                                                std::string_view name) {
    for (const auto& v : values) {
        if (v.name == name) return &v;
    }
    return nullptr;
}

class SimulatedTsrv : public ::testing::Test {
protected:
    explicit SimulatedTsrv(records::DeviceType type) : device(tcp_poller::test_support::test_device(std::move(type))) {}

    // Serves the simulator and connects; one attempt per read, `response_ms` per answer: by
    // default the limit of a meter that answers; a case of a silent meter gives its own.
    modbus::DeviceConnection connect(std::uint64_t response_ms = tcp_poller::test_support::answered_response_ms) {
        server = meter_sim::serve(sim);
        auto config = tcp_poller::test_support::test_poll_config(response_ms, 150);
        config.read_retries = 1;
        return tcp_poller::test_support::connect(io, server->port(), config);
    }
    template <typename T>
    T run(boost::asio::awaitable<T> a) {
        return tcp_poller::test_support::run(io, std::move(a));
    }
    // Runs an operation on `c` and keeps the exchanges the meter answered in `exchanges`.
    template <typename T>
    T run_on(modbus::DeviceConnection& c, boost::asio::awaitable<T> a) {
        c.start_exchange_log();
        auto result = run(std::move(a));
        exchanges = tcp_poller::test_support::answered_exchanges(c);
        return result;
    }
    template <typename T>
    modbus::ModbusError run_error(boost::asio::awaitable<T> a) {
        return tcp_poller::test_support::run_error(io, std::move(a));
    }

    std::vector<modbus::ExchangeRecord> exchanges;  // set by run_on

    // Each type is refused by `read_archive` with the model's text before any exchange.
    template <typename ReadArchive>
    void expect_refused(std::initializer_list<records::PollDataType> types, std::string_view model,
                        ReadArchive read_archive) {
        auto c = connect();
        for (const auto type : types) {
            const auto error = run_error(
                read_archive(c, device, ArchiveRequest{type, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                             cancel));
            EXPECT_EQ(error.io_kind(), modbus::IoKind::invalid_input);
            EXPECT_EQ(std::string(error.what()), "IO: Тип данных " +
                                                     std::string(records::poll_data_type_debug_name(type)) +
                                                     " не является архивным для " + std::string(model));
        }
        EXPECT_TRUE(sim.requests().empty());
    }

    boost::asio::io_context io;
    meter_sim::TsrvSimulator sim;
    std::unique_ptr<fake_meter::FakeMeter> server;
    records::Device device;
    async::CancellationToken cancel;
    FixedDriverNow now{DateTime::from_unix(1741978800)};  // 14.03.2025 19:00
};

}  // namespace zav::driver::vzlet::testing
