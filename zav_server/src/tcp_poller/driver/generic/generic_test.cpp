// The generic register-map poll against the fake meter and against an independent
// Modbus RTU slave (pymodbus, tools/modbus_peer/rtu_slave.py).
#include "tcp_poller/driver/generic/generic.hpp"

#include "fake_meter.hpp"
#include "tcp_poller/driver/driver.hpp"
#include "tcp_poller/modbus/error.hpp"
#include "tcp_poller/pymodbus_slave.hpp"
#include "tcp_poller/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

namespace zav::driver {
namespace {

using namespace std::chrono_literals;
using fake_meter::Bytes;
using fake_meter::FakeMeter;
using fake_meter::hex;
using fake_meter::Script;
using fake_meter::with_crc;
using modbus::ByteOrder;
using modbus::ModbusError;
using modbus::RegisterDataType;
using modbus::RegisterKind;
using records::DeviceType;
using tcp_poller::test_support::connect;
using tcp_poller::test_support::LogCapture;
using tcp_poller::test_support::one_attempt_config;
using tcp_poller::test_support::PymodbusSlave;
using tcp_poller::test_support::run;
using tcp_poller::test_support::run_error;
using tcp_poller::test_support::test_device;
using tcp_poller::test_support::test_poll_config;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Copies the bit pattern and takes it apart by shifts, so the result does not depend on the byte
// order of the machine running the test: 10.0F gives 41 20 00 00.
Bytes be_float(float v) {
    std::uint32_t u;
    std::memcpy(&u, &v, 4);
    return {static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 8),
            static_cast<std::uint8_t>(u)};
}

// All four bytes reversed, the order the Karat307 map declares: 10.0F gives 00 00 20 41.
Bytes le_float(float v) {
    auto b = be_float(v);
    return {b[3], b[2], b[1], b[0]};
}

// Builds a Modbus RTU read answer: slave, function, number of data bytes, data, checksum. The byte
// count is taken from `data`, so a frame with too little data is still well formed in itself.
Bytes answer_frame(std::uint8_t slave, std::uint8_t fn, const Bytes& data) {
    Bytes frame{slave, fn, static_cast<std::uint8_t>(data.size())};
    frame.insert(frame.end(), data.begin(), data.end());
    return with_crc(frame);
}

// Reduces a reading to names and numbers in their order, so that one comparison covers both the
// values and their sequence.
std::vector<std::pair<std::string, double>> name_values(const records::Reading& r) {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& v : r.values) out.emplace_back(v.name, v.value);
    return out;
}

using NV = std::pair<std::string, double>;

TEST(GenericPoll, ReadsAKarat307MapInOneExchange) {
    Bytes data;
    for (float v : {12.5F, 0.25F, 70.0F, 45.5F}) {
        const auto b = le_float(v);
        data.insert(data.end(), b.begin(), b.end());
    }
    // The request asks slave 7, function 3, for 8 registers from address 0: four floats of two
    // registers each. The answer carries 4 * 4 = 16 data bytes.
    FakeMeter meter(Script().expect(with_crc(hex("07 03 00 00 00 08"))).send(answer_frame(7, 3, data)));
    boost::asio::io_context io;
    auto c = connect(io, meter.port(), test_poll_config(), 7);
    const auto device = test_device(DeviceType::Karat307, 7);
    // A lower bound for the reading's timestamp. The check allows equality, since the clock need
    // not have moved on between the two calls.
    const auto before = DateTime::now();
    const auto result = run(io, generic_read_current(c, device));
    ASSERT_EQ(result.readings.size(), 1u);
    const auto& reading = result.readings[0];
    EXPECT_EQ(reading.device_id, device.id);
    EXPECT_GE(reading.timestamp, before);
    EXPECT_EQ(reading.data_type, records::PollDataType::Current);
    EXPECT_TRUE(reading.status.is_ok());
    EXPECT_THAT(name_values(reading), ElementsAre(NV{"volume", 12.5}, NV{"energy", 0.25},
                                                  NV{"temperature_supply", 70.0}, NV{"temperature_return", 45.5}));
    EXPECT_EQ(reading.values[0].unit, "м³");
    // Asserted before the description is read from element 0; the single exchange shows that the
    // four entries were joined into one batch.
    ASSERT_EQ(tcp_poller::test_support::answered_exchanges(c).size(), 1u);
    EXPECT_EQ(tcp_poller::test_support::answered_exchanges(c)[0].description, "Read holding registers 0x0000, count 8");
    EXPECT_THAT(result.log_lines, IsEmpty());
    EXPECT_TRUE(meter.wait_finished());
    EXPECT_THAT(meter.failures(), IsEmpty());
}

TEST(GenericPoll, AnAnswerShorterThanTheRegistersAskedIsRefused) {
    // Two of the four values came: the read fails, nothing is decoded with the rest missing.
    Bytes data = le_float(1.0F);
    const auto second = le_float(2.0F);
    data.insert(data.end(), second.begin(), second.end());
    // The frame has a correct checksum and a byte count of 8 that matches its data. Only the
    // comparison with the request, 8 registers or 16 bytes, reveals that it is short. The read
    // itself throws, so decode_batch, which would just leave the missing values out, is never
    // reached.
    FakeMeter meter(Script().expect(with_crc(hex("01 03 00 00 00 08"))).send(answer_frame(1, 3, data)));
    boost::asio::io_context io;
    // The script answers one request, so the poll must give up after a single attempt.
    auto c = connect(io, meter.port(), tcp_poller::test_support::one_attempt_config(400, 150));
    const auto error = run_error(io, generic_read_current(c, test_device(DeviceType::Karat307)));
    EXPECT_EQ(error.kind(), modbus::ModbusError::Kind::Length);
    EXPECT_STREQ(error.what(), "Длина ответа: ожидалось 16, получено 8");
}

TEST(GenericPoll, ACustomTypeHasNoMapAndNothingIsSent) {
    FakeMeter meter(Script{});
    boost::asio::io_context io;
    auto c = connect(io, meter.port());
    c.start_exchange_log();
    // Goes through the driver table and poll_current, and so also checks that a custom type ends
    // up in the generic poll. The type's name appears quoted in the error text.
    const auto error =
        run_error(io, get_driver(DeviceType::custom("ab")).poll_current(c, test_device(DeviceType::custom("ab"))));
    EXPECT_EQ(error.io_kind(), modbus::IoKind::not_found);
    EXPECT_STREQ(error.what(), "IO: Нет регистровой карты для Custom(\"ab\")");
    EXPECT_THAT(*c.exchange_log, IsEmpty());
    EXPECT_TRUE(meter.wait_finished());
    EXPECT_THAT(meter.failures(), IsEmpty());
}

TEST(GenericPoll, AnEmptyMapGivesOneReadingWithoutValuesOrExchanges) {
    FakeMeter meter(Script{});
    boost::asio::io_context io;
    auto c = connect(io, meter.port());
    // These types have a catalogue entry with an empty map, unlike a custom type. No batches are
    // planned, so the loop over reads does not run and the poll succeeds with an empty reading.
    // One connection can serve all three because none of them sends anything.
    for (auto type : {DeviceType::Ergomera125, DeviceType::UvrTM2, DeviceType::MurvoAutomatic}) {
        const auto result = run(io, get_driver(type).poll_current(c, test_device(type)));
        ASSERT_EQ(result.readings.size(), 1u);
        EXPECT_THAT(result.readings[0].values, IsEmpty());
        EXPECT_TRUE(result.readings[0].status.is_ok());
        EXPECT_THAT(tcp_poller::test_support::answered_exchanges(c), IsEmpty());
        EXPECT_THAT(result.log_lines, IsEmpty());
    }
    EXPECT_TRUE(meter.wait_finished());
    EXPECT_THAT(meter.failures(), IsEmpty());
}

TEST(GenericPoll, AFailedBatchEndsThePollWithItsError) {
    // Magika: the first batch (2 registers from 51) is answered, the second (5 from 11)
    // is not: the poll ends with the time-out and no reading.
    FakeMeter meter(Script()
                        .expect(with_crc(hex("01 03 00 33 00 02")))
                        .send(answer_frame(1, 3, hex("00 03 00 02")))
                        .expect(with_crc(hex("01 03 00 0B 00 05"))));
    boost::asio::io_context io;
    // The first number is the response time-out in milliseconds that the error text below repeats.
    // With a single attempt the second request is sent once, as the script expects.
    auto c = connect(io, meter.port(), one_attempt_config(300, 150));
    c.start_exchange_log();
    const auto error = run_error(io, generic_read_current(c, test_device(DeviceType::Magika)));
    EXPECT_STREQ(error.what(), "Таймаут ответа: 300ms");
    // The request without an answer is logged as well, so both exchanges are counted.
    EXPECT_EQ(c.exchange_log->size(), 2u);
    EXPECT_TRUE(meter.wait_finished());
    EXPECT_THAT(meter.failures(), IsEmpty());
}

TEST(Batches, JoinConsecutiveValuesOfOneTableUpTo125Registers) {
    // Planning looks only at address, count and table, so the other fields are fixed fillers.
    auto def = [](std::uint16_t address, std::uint16_t count, RegisterKind kind = RegisterKind::Holding) {
        return RegisterDef{"v", "", 1.0, address, count, kind, ByteOrder::BigEndian, RegisterDataType::UInt16};
    };
    // The expected fields are first index, number of entries and number of registers. The first
    // four entries fill registers 0 to 7; the fifth starts at 10, and the gap at 8 and 9 opens a
    // new batch.
    EXPECT_THAT(plan_batches({def(0, 2), def(2, 2), def(4, 2), def(6, 2), def(10, 2)}),
                ElementsAre(RegisterBatch{0, 4, 8}, RegisterBatch{4, 1, 2}));
    // The addresses run on without a gap, but the table changes twice. The third entry does not
    // rejoin the first batch, because an entry can only join the batch of the one just before it.
    EXPECT_THAT(plan_batches({def(0, 2), def(2, 2, RegisterKind::Input), def(4, 2)}),
                ElementsAre(RegisterBatch{0, 1, 2}, RegisterBatch{1, 1, 2}, RegisterBatch{2, 1, 2}));
    // 100 + 30 = 130 registers would exceed the limit. The second entry moves to the next batch
    // whole; it is not split to fill up the first.
    EXPECT_THAT(plan_batches({def(0, 100), def(100, 30)}),
                ElementsAre(RegisterBatch{0, 1, 100}, RegisterBatch{1, 1, 30}));
    // Exactly 125 is still allowed.
    EXPECT_THAT(plan_batches({def(0, 100), def(100, 25)}), ElementsAre(RegisterBatch{0, 2, 125}));
    EXPECT_THAT(plan_batches({def(0xFFFF, 1), def(0, 1)}), ElementsAre(RegisterBatch{0, 2, 2}));
    EXPECT_THAT(plan_batches({}), IsEmpty());
}

TEST(Batches, AValueThatCannotBeDecodedCostsOnlyItself) {
    // A 32-bit value declared over one register: warned about and left out.
    const std::vector<RegisterDef> map{{"bad", "", 1.0, 0, 1, RegisterKind::Holding, ByteOrder::BigEndian,
                                        RegisterDataType::Float32},
                                       {"good", "°C", 1.0, 1, 1, RegisterKind::Holding, ByteOrder::BigEndian,
                                        RegisterDataType::UInt16}};
    // Must exist before decode_batch runs, and under the log target that decode_batch writes to,
    // or the warning would not be captured.
    LogCapture log("zav_server::tcp_poller::driver::generic");
    std::vector<records::RegisterValue> values;
    // The two entries form one batch of two registers, which is why at(0) covers both. "bad" gets
    // 41 20 and fails, since a Float32 needs four bytes; the offset still moves on by two, so
    // "good" reads 00 05 and gives 5.
    decode_batch(map, plan_batches(map).at(0), hex("41 20 00 05"), values);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].name, "good");
    EXPECT_EQ(values[0].value, 5.0);
    EXPECT_THAT(log.lines("WARN"),
                ElementsAre("Ошибка декодирования регистра bad: Длина ответа: ожидалось 4, получено 2"));
}

// Stores bytes as registers, high byte first, as Modbus sends them: 41 20 00 00 at address 19 sets
// register 19 to 0x4120 and register 20 to 0.
void put(std::map<std::uint16_t, std::uint16_t>& regs, std::uint16_t address, const Bytes& bytes) {
    // Stops before a last byte that has no partner, and does nothing for empty input.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        regs[static_cast<std::uint16_t>(address + i / 2)] = static_cast<std::uint16_t>(bytes[i] << 8 | bytes[i + 1]);
}

TEST(GenericPollAgainstPymodbus, ReadsTheMagikaMapInFiveBatches) {
    // The two dates at 28 and 31 are BCD, so 0x1510 reads as 1510 and 0x0105 as 105. Each is
    // followed by a float in the next two registers, which makes 28 to 33 one batch of six.
    std::map<std::uint16_t, std::uint16_t> regs{{51, 3}, {52, 2}, {11, 1},      {12, 2},     {13, 3},
                                                {14, 4}, {15, 5}, {28, 0x1510}, {31, 0x0105}};
    put(regs, 19, be_float(21.5F));
    put(regs, 21, be_float(5.0F));
    put(regs, 29, be_float(8.0F));
    put(regs, 32, be_float(16.0F));
    // SV1 to SV10 lie two registers apart from 443 to 461 and hold 1.5, 3.0 and so on up to 15.0.
    for (int i = 0; i < 10; ++i)
        put(regs, static_cast<std::uint16_t>(443 + 2 * i), be_float(1.5F * static_cast<float>(i + 1)));
    // The slave answers as unit 9, so the connection and the device below must use the same
    // number.
    PymodbusSlave slave(9, regs);
    boost::asio::io_context io;
    auto c = slave.connect(io, 9);
    const auto result = run(io, generic_read_current(c, test_device(DeviceType::Magika, 9)));
    ASSERT_EQ(result.readings.size(), 1u);
    std::vector<NV> expected{NV{"gate_vers", 3},          NV{"systems_total", 2}, NV{"type_sys_1", 1},
                             NV{"type_sys_2", 2},         NV{"type_sys_3", 3},    NV{"type_sys_4", 4},
                             NV{"type_sys_5", 5},         NV{"cur_thv", 21.5},    NV{"dt_min", 5.0},
                             NV{"winter_thv_date", 1510}, NV{"winter_thv", 8.0},  NV{"summer_thv_date", 105},
                             NV{"summer_thv", 16.0}};
    for (int i = 0; i < 10; ++i) expected.emplace_back("SV" + std::to_string(i + 1), 1.5 * (i + 1));
    // Compares doubles exactly. This works because the floats chosen, such as 21.5 and multiples
    // of 1.5, have exact binary forms and the values are not rounded on the way.
    EXPECT_EQ(name_values(result.readings[0]), expected);
    std::vector<std::string> descriptions;
    for (const auto& e : tcp_poller::test_support::answered_exchanges(c)) descriptions.push_back(e.description);
    // The reads come in map order: 0x33, 0x0B, 0x13, 0x1C and 0x1BB are 51, 11, 19, 28 and 443.
    EXPECT_THAT(descriptions,
                ElementsAre("Read holding registers 0x0033, count 2", "Read holding registers 0x000B, count 5",
                            "Read holding registers 0x0013, count 4", "Read holding registers 0x001C, count 6",
                            "Read holding registers 0x01BB, count 20"));
}

TEST(GenericPollAgainstPymodbus, ReadsAVzletMapWithWordSwapAndScale) {
    std::map<std::uint16_t, std::uint16_t> regs;
    // Exchanges the two 16-bit halves and keeps the bytes within each: 10.0F becomes 00 00 41 20.
    auto word_swapped = [](float v) {
        const auto b = be_float(v);
        return Bytes{b[2], b[3], b[0], b[1]};
    };
    put(regs, 0, word_swapped(1.25F));
    put(regs, 2, word_swapped(300.0F));
    put(regs, 4, word_swapped(290.5F));
    // The map scales temperatures by 0.01, so the slave holds 5000 and 4000 for the 50.0 and 40.0
    // expected below; energy, volume and mass come through unscaled.
    put(regs, 6, word_swapped(5000.0F));
    put(regs, 8, word_swapped(4000.0F));
    PymodbusSlave slave(1, regs);
    boost::asio::io_context io;
    auto c = slave.connect(io, 1);
    const auto result = run(io, generic_read_current(c, test_device(DeviceType::VzletTsrv043)));
    EXPECT_THAT(name_values(result.readings.at(0)),
                ElementsAre(NV{"energy", 1.25}, NV{"volume", 300.0}, NV{"mass", 290.5}, NV{"temperature_supply", 50.0},
                            NV{"temperature_return", 40.0}));
    ASSERT_EQ(tcp_poller::test_support::answered_exchanges(c).size(), 1u);
    // Count 0x0A is ten registers, five floats of two, all fetched by this one request.
    EXPECT_EQ(tcp_poller::test_support::answered_exchanges(c)[0].request, with_crc(hex("01 03 00 00 00 0A")));
}

}  // namespace
}  // namespace zav::driver
