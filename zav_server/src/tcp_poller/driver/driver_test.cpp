// Driver table, capabilities, default archive refusal, pending drivers, catalogue and
// register decoding.
#include "async/cancellation.hpp"
#include "fake_meter.hpp"
#include "tcp_poller/driver/catalogue.hpp"
#include "tcp_poller/driver/driver.hpp"
#include "tcp_poller/driver/generic/generic.hpp"
#include "tcp_poller/modbus/data_decoder.hpp"
#include "tcp_poller/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace zav::driver {
namespace {

using modbus::ByteOrder;
using modbus::ModbusError;
using modbus::RegisterDataType;
using records::DeviceType;
using tcp_poller::test_support::connect;
using tcp_poller::test_support::run;
using tcp_poller::test_support::run_error;
using tcp_poller::test_support::test_device;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps the order in which the driver lists its capabilities, so the ElementsAre checks below pin
// that order as well as the content.
std::vector<std::string> capability_names(const DeviceType& type) {
    std::vector<std::string> names;
    for (auto c : get_driver(type).capabilities()) names.emplace_back(capability_name(c));
    return names;
}

// The same list as numbers. Comparing numbers pins the values of the DriverCapability enumerators:
// inserting or reordering one makes the expectations below fail even if each driver's list is
// untouched.
std::vector<int> capability_codes(const DeviceType& type) {
    std::vector<int> codes;
    for (auto c : get_driver(type).capabilities()) codes.push_back(static_cast<int>(c));
    return codes;
}

TEST(DriverTable, EntriesAndCapabilities) {
    // Identity is tested by address, which works because get_driver returns references to static
    // objects. The name of a custom type plays no part in the choice.
    EXPECT_EQ(&get_driver(DeviceType::custom("")), &get_driver(DeviceType::custom("Мой счётчик")));
    EXPECT_EQ(&get_driver(DeviceType::VzletTsrv026), &get_driver(DeviceType::VzletTsrv042));
    // Both classes add nothing to the generic map driver, yet each has its own object in the
    // table.
    EXPECT_NE(&get_driver(DeviceType::Ergomera125), &get_driver(DeviceType::UvrTM2));
    EXPECT_THAT(capability_names(DeviceType::Aswega), ElementsAre("current_values", "device_info"));
    EXPECT_THAT(capability_codes(DeviceType::Karat307), ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11));
    EXPECT_THAT(capability_codes(DeviceType::Spt941), ElementsAre(0, 8, 10, 11));
    EXPECT_THAT(capability_codes(DeviceType::Tv7), ElementsAre(0, 1, 2, 3, 4, 8, 11));
    // Fifteen distinct drivers; no type can set the clock.
    std::set<const Driver*> distinct;
    // Casting the index to Model relies on the named models being numbered from 0 without gaps,
    // with kNamedCount as their number.
    for (std::size_t i = 0; i < DeviceType::kNamedCount; ++i) {
        const DeviceType type(static_cast<DeviceType::Model>(i));
        distinct.insert(&get_driver(type));
        EXPECT_THAT(capability_codes(type), ::testing::Not(::testing::Contains(9)));
    }
    distinct.insert(&get_driver(DeviceType::custom("x")));
    // The sixteen named models give fifteen addresses, because VzletTsrv026 and VzletTsrv042 share
    // one, and the custom type adds the generic driver: 15 + 1 = 16.
    EXPECT_EQ(distinct.size(), 16u);
    EXPECT_EQ(capability_name(DriverCapability::ErrorStatus), "error_status");
    EXPECT_EQ(granularity_name(ArchiveGranularity::Month), "Month");
    EXPECT_EQ(archive_kind_name(ArchiveKind::ProtectedJournal), "ProtectedJournal");
}

TEST(DriverTable, ArchivesAreRefusedWithoutAnyExchange) {
    // The script is empty, so the meter expects no request at all; a driver that sent one would
    // show up in the failures checked at the end.
    fake_meter::FakeMeter meter(fake_meter::Script{});
    boost::asio::io_context io;
    auto c = connect(io, meter.port());
    // Started before the calls, so that the final check has a log to look at and its emptiness
    // covers all five types.
    c.start_exchange_log();
    const async::CancellationToken cancel;
    // Three of these drivers are plain generic map drivers by another name or the custom one
    // itself; Aswega has current values and device info of its own but no archives either. They
    // must refuse with the same kind and text.
    for (const auto& type :
         {DeviceType::custom("x"), DeviceType(DeviceType::Aswega), DeviceType(DeviceType::Ergomera125),
          DeviceType(DeviceType::UvrTM2), DeviceType(DeviceType::MurvoAutomatic)}) {
        const auto device = test_device(type);
        const auto error =
            run_error(io, get_driver(type).read_archive(c, device,
                                                        ArchiveRequest{records::PollDataType::Hourly, std::nullopt,
                                                                       std::nullopt, std::nullopt, std::nullopt},
                                                        cancel));
        EXPECT_EQ(error.io_kind(), modbus::IoKind::unsupported);
        EXPECT_STREQ(error.what(), "IO: Чтение архивов не поддерживается для данного типа прибора");
    }
    // Checked after the loop: one connection served all the refusals and still recorded nothing.
    EXPECT_THAT(*c.exchange_log, IsEmpty());
    EXPECT_TRUE(meter.wait_finished());
    EXPECT_THAT(meter.failures(), IsEmpty());
}

TEST(Catalogue, EntriesAndMaps) {
    // No entry and an entry with an empty map are different results. The generic poll throws
    // not_found for the first and returns one reading without values for the second.
    EXPECT_FALSE(device_type_info(DeviceType::custom("x")));
    const auto sks3 = device_type_info(DeviceType::Sks3);
    ASSERT_TRUE(sks3);
    EXPECT_THAT(sks3->registers, IsEmpty());
    const auto tsrv026 = device_type_info(DeviceType::VzletTsrv026);
    ASSERT_TRUE(tsrv026);
    EXPECT_EQ(tsrv026->id, "vzlet_tsrv_026");
    EXPECT_EQ(tsrv026->name, "Взлёт ТСРВ-026 теплосчётчик");
    // The size is asserted, not just expected, because the next check indexes entry 3 and would
    // read out of bounds in a shorter map.
    ASSERT_EQ(tsrv026->registers.size(), 5u);
    EXPECT_EQ(tsrv026->registers[3], (RegisterDef{"temperature_supply", "°C", 0.01, 6, 2, modbus::RegisterKind::Holding,
                                                  ByteOrder::WordSwap, RegisterDataType::Float32}));
    EXPECT_EQ(device_type_info(DeviceType::VzletTsrv03x)->registers, tsrv026->registers);
    EXPECT_EQ(device_type_info(DeviceType::Karat307)->registers[1],
              (RegisterDef{"energy", "Гкал", 1.0, 2, 2, modbus::RegisterKind::Holding, ByteOrder::LittleEndian,
                           RegisterDataType::Float32}));
    const auto magika = device_type_info(DeviceType::Magika);
    ASSERT_EQ(magika->registers.size(), 23u);
    EXPECT_EQ(magika->registers.back().name, "SV10");
    // Ten SV values of two registers each start at 443, so the last one lies at 443 + 2 * 9 = 461.
    EXPECT_EQ(magika->registers.back().address, 461);
    EXPECT_EQ(magika->registers[9].data_type, RegisterDataType::Bcd16);
    // The maps are read in these batches.
    auto batches = [](DeviceType t) {
        std::vector<std::pair<int, int>> out;
        const auto map = device_type_info(t)->registers;
        // A batch holds an index into the map, not an address; map[b.first].address turns it into
        // the start address that the read would use. The plan is therefore only meaningful
        // together with the map it was made from.
        for (const auto& b : plan_batches(map)) out.emplace_back(map[b.first].address, b.register_count);
        return out;
    };
    using P = std::pair<int, int>;
    EXPECT_THAT(batches(DeviceType::Karat307), ElementsAre(P{0, 8}));
    EXPECT_THAT(batches(DeviceType::VzletTsrv043), ElementsAre(P{0, 10}));
    // Batches follow the order of the map, not of the addresses: 51 comes before 11. The 23 values
    // take 2 + 5 + 4 + 6 + 20 = 37 registers in five reads; the gaps between the address ranges
    // are not read.
    EXPECT_THAT(batches(DeviceType::Magika), ElementsAre(P{51, 2}, P{11, 5}, P{19, 4}, P{28, 6}, P{443, 20}));
    // Each call gives its own entry.
    auto a = device_type_info(DeviceType::Karat307);
    // Emptying this entry must not touch what the next call returns, which still has its four
    // registers.
    a->registers.clear();
    EXPECT_EQ(device_type_info(DeviceType::Karat307)->registers.size(), 4u);
}

// One row of the table below: the bytes as they come from the wire, how to interpret them, and the
// number expected after scaling.
struct DecodeCase {
    fake_meter::Bytes bytes;
    RegisterDataType type;
    ByteOrder order;
    double scale;
    double expected;
};

// The instantiated suite runs under the name Values/Decode, so the plain TEST(Decode, ...) further
// down does not clash with this fixture.
class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, ArrangesReadsAndScales) {
    const auto& c = GetParam();
    EXPECT_DOUBLE_EQ(modbus::decode_register(c.bytes, c.type, c.order, c.scale), c.expected);
}

using fake_meter::hex;
// Word swap turns 40 00 45 9C into 45 9C 40 00, the float 5000, and the scale 0.01 makes it 50.
// BCD reads each half byte as a decimal digit whatever the byte order, so 12 34 stays 1234 for
// little endian too. A half byte above 9 is not refused: 1A 00 gives 1 * 1000 + 10 * 100 = 2000.
// In the last row the third byte is ignored and 0x000A * 2 gives 20.
INSTANTIATE_TEST_SUITE_P(
    Values, Decode,
    ::testing::Values(DecodeCase{hex("41 20 00 00"), RegisterDataType::Float32, ByteOrder::BigEndian, 1, 10.0},
                      DecodeCase{hex("00 00 41 20"), RegisterDataType::Float32, ByteOrder::WordSwap, 1, 10.0},
                      DecodeCase{hex("00 00 20 41"), RegisterDataType::Float32, ByteOrder::LittleEndian, 1, 10.0},
                      DecodeCase{hex("00 00 20 41"), RegisterDataType::Float32, ByteOrder::ByteSwap, 1, 10.0},
                      DecodeCase{hex("40 00 45 9C"), RegisterDataType::Float32, ByteOrder::WordSwap, 0.01, 50.0},
                      DecodeCase{hex("FF FF"), RegisterDataType::UInt16, ByteOrder::BigEndian, 1, 65535},
                      DecodeCase{hex("FF FF"), RegisterDataType::Int16, ByteOrder::BigEndian, 1, -1},
                      DecodeCase{hex("01 02"), RegisterDataType::UInt16, ByteOrder::LittleEndian, 1, 0x0201},
                      DecodeCase{hex("FF FF FF FF"), RegisterDataType::UInt32, ByteOrder::BigEndian, 1, 4294967295.0},
                      DecodeCase{hex("FF FF FF FF"), RegisterDataType::Int32, ByteOrder::BigEndian, 1, -1},
                      DecodeCase{hex("00 01 00 02"), RegisterDataType::UInt32, ByteOrder::WordSwap, 1, 0x00020001},
                      DecodeCase{hex("12 34"), RegisterDataType::Bcd16, ByteOrder::BigEndian, 1, 1234},
                      DecodeCase{hex("12 34"), RegisterDataType::Bcd16, ByteOrder::LittleEndian, 1, 1234},
                      DecodeCase{hex("1A 00"), RegisterDataType::Bcd16, ByteOrder::WordSwap, 1, 2000},
                      DecodeCase{hex("00 0A 99"), RegisterDataType::UInt16, ByteOrder::BigEndian, 2, 20}));

// A Float32 needs four bytes and gets two. FAIL is reached only if the decoder returns instead of
// throwing.
TEST(Decode, TooFewBytesAreALengthError) {
    try {
        modbus::decode_register(hex("41 20"), RegisterDataType::Float32, ByteOrder::BigEndian, 1);
        FAIL();
    } catch (const ModbusError& e) {
        EXPECT_STREQ(e.what(), "Длина ответа: ожидалось 4, получено 2");
    }
}

// The unit follows after a space, and without a unit there is no trailing space. Values that are
// not finite get fixed spellings in place of decimals, and keep their unit: -INFINITY with "x"
// gives "-inf x".
TEST(RegisterValues, FormatWithFourDecimals) {
    const std::vector<records::RegisterValue> values{
        number_value("volume", 12.34, "м³"), number_value("gate_vers", 3), number_value("temperature", 21.5),
        number_value("a", std::nan("")),     number_value("b", INFINITY),  number_value("c", -INFINITY, "x")};
    EXPECT_THAT(format_register_values(values), ElementsAre("volume=12.3400 м³", "gate_vers=3.0000",
                                                            "temperature=21.5000", "a=NaN", "b=inf", "c=-inf x"));
    // number_value fills in only the number; the raw and text forms stay unset.
    EXPECT_FALSE(values[0].raw_value);
    EXPECT_FALSE(values[0].text_value);
}

}  // namespace
}  // namespace zav::driver
