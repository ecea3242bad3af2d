// Our M-Bus parsing against two independent M-Bus decoders, pyMeterBus and pymbusparser:
// testdata/mbus_telegrams.json holds telegrams built by tools/mbus_oracle/make_telegrams.py
// with what each decoder made of them (see there for the deliberate differences that are
// left out). Here every telegram goes through our frame check, header and record parsing.
#include "tcp_poller/driver/sks3/mbus.hpp"
#include "tcp_poller/driver/sks3/sks3.hpp"

#include "fake_meter.hpp"
#include "json/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zav::driver::sks3 {
namespace {

json::Value load_fixture() {
    const std::string path =
        std::string(ZAV_SOURCE_DIR) + "/zav_server/src/tcp_poller/driver/sks3/testdata/mbus_telegrams.json";
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return json::parse_value(text.str());
}

// The oracle's number: integers and BCD are exact decimals; pyMeterBus scales in binary
// floating point as we do, so a last-place difference of the scaling is allowed.
void expect_value(double ours, const std::string& theirs, const std::string& where) {
    const double expected = std::strtod(theirs.c_str(), nullptr);
    const double tolerance = std::max(std::abs(expected), 1e-300) * 4e-16;
    EXPECT_NEAR(ours, expected, tolerance) << where << " oracle " << theirs;
}

TEST(MbusOracles, TelegramsDecodeAsTheIndependentDecodersSay) {
    const auto fixture = load_fixture();
    std::size_t compared_values = 0, compared_dates = 0, telegrams = 0;
    for (const auto& t : fixture.as_array()) {
        const auto label = t.find("label")->as_string();
        const auto frame_bytes = fake_meter::hex(t.find("frame")->as_string());
        const auto& oracles = {std::pair{"pyMeterBus", t.find("pymeterbus")},
                               std::pair{"pymbusparser", t.find("pymbusparser")}};
        bool refused_by_oracles = true;
        for (const auto& [name, o] : oracles) refused_by_oracles = refused_by_oracles && o->find("refused");
        if (refused_by_oracles) {
            EXPECT_THROW(parse_mbus_frame(frame_bytes), modbus::ModbusError) << label;
            continue;
        }
        ++telegrams;
        const auto frame = parse_mbus_frame(frame_bytes);
        ASSERT_EQ(frame.kind, MbusFrame::Kind::Long) << label;
        std::vector<std::string> lines;
        const auto data = parse_rsp_ud(frame.data, lines);
        // Each value with the record it came from (records without data give none).
        std::vector<const records::RegisterValue*> by_record(data.records.size(), nullptr);
        std::size_t next = 0;
        for (std::size_t i = 0; i < data.records.size(); ++i) {
            const auto& r = data.records[i];
            if ((r.dif & 0x0F) != 0 && r.data.empty()) continue;
            by_record[i] = &data.values.at(next++);
        }
        for (const auto& [name, o] : oracles) {
            const std::string where = label + " / " + name;
            ASSERT_FALSE(o->find("refused")) << where << ": " << o->find("refused")->as_string();
            EXPECT_EQ(static_cast<std::int64_t>(data.records.size()), o->find("count")->as_int64()) << where;
            const auto& h = *o->find("header");
            EXPECT_EQ(data.header_values[0].value, h.find("identification")->as_f64()) << where;
            EXPECT_EQ(data.header_values[1].text_value, h.find("manufacturer")->as_string()) << where;
            EXPECT_EQ(data.header_values[2].value, h.find("version")->as_f64()) << where;
            EXPECT_EQ(data.header_values[3].value, h.find("medium")->as_f64()) << where;
            EXPECT_EQ(data.header_values[4].value, h.find("status")->as_f64()) << where;
            for (const auto& r : o->find("records")->as_array()) {
                const auto index = static_cast<std::size_t>(r.find("index")->as_int64());
                const std::string at = where + " record " + std::to_string(index);
                ASSERT_LT(index, data.records.size()) << at;
                const auto& record = data.records[index];
                // Ours keeps the low 32 bits of a storage number.
                EXPECT_EQ(mbus_storage_number(record), static_cast<std::uint32_t>(r.find("storage")->as_int64())) << at;
                EXPECT_EQ(mbus_tariff(record), r.find("tariff")->as_int64()) << at;
                ASSERT_NE(by_record[index], nullptr) << at;
                if (const auto* v = r.find("value")) {
                    expect_value(by_record[index]->value, v->as_string(), at);
                    ++compared_values;
                }
                if (const auto* d = r.find("date")) {
                    EXPECT_EQ(by_record[index]->text_value, d->as_string()) << at;
                    ++compared_dates;
                }
            }
        }
    }
    // The fixture was there and held comparable telegrams.
    EXPECT_GT(telegrams, 0u);
    EXPECT_GT(compared_values, 0u);
    EXPECT_GT(compared_dates, 0u);
}

}  // namespace
}  // namespace zav::driver::sks3
