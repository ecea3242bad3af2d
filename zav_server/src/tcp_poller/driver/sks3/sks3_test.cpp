// The SKS-3 driver against a scripted meter: link initialisation, current values with
// the fixed data header, and the archive loop with each of its ends.
#include "tcp_poller/driver/sks3/sks3.hpp"

#include "async/cancellation.hpp"
#include "fake_meter.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zav::driver::sks3 {
namespace {

using fake_meter::FakeMeter;
using fake_meter::hex;
using fake_meter::Script;
using records::DeviceType;
using records::PollDataType;
using tcp_poller::test_support::connect;
using tcp_poller::test_support::LogCapture;
using tcp_poller::test_support::run;
using tcp_poller::test_support::run_error;
using tcp_poller::test_support::test_device;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The hand-written frames below carry this address as a literal 05 and count it in their
// checksums, so a change here means new bytes there as well.
constexpr std::uint8_t address = 0x05;
const char* const log_target = "zav_server::tcp_poller::driver::sks3";

const Bytes ack = hex("E5");
// A short frame is 10, control, address, checksum, 16, where the checksum is the sum of control
// and address modulo 256: 40 + 05 = 45.
const Bytes snd_nke = hex("10 40 05 45 16");
// The frame count bit is 0x20 of the control field: 5B has it clear and 7B, in `req1`, has it set,
// which moves the checksum from 60 to 80.
const Bytes req0 = hex("10 5B 05 60 16");
const Bytes req1 = hex("10 7B 05 80 16");
// The length byte 04 is sent twice and counts control, address, CI and the selection byte. The
// checksum covers the same four: 53 + 05 + 51 + 04 = AD.
const Bytes select_hourly = hex("68 04 04 68 53 05 51 04 AD 16");

// Takes the left side by value and appends to it, so a chain such as header + date + energy builds
// one buffer from left to right and leaves named operands unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The fixed data header: serial 12345678, maker ABC, version 1, medium heat (outlet).
Bytes header(std::uint8_t status = 0) { return hex("78 56 34 12 43 04 01 04 00") + Bytes{status, 0, 0}; }

// Wraps user data as the meter's answer with control field 08; the frame builder adds lengths and
// checksum. The default CI 72 is one the driver accepts without a warning.
Bytes long_frame(const Bytes& user_data, std::uint8_t ci = 0x72) {
    return mbus_long_frame(0x08, address, ci, user_data);
}

// An archive telegram of 05.03.2024 at `hour`:30 with an energy total.
Bytes archive_record(unsigned hour, std::uint8_t status = 0) {
    // 04 6D announces a 32-bit date and time: minute 1E = 30, then the hour, then day and year
    // packed together. 05 is day 5 with the low year bits 0; 33 is month 3 with the high year bits
    // 3, so 3 * 8 = 24, the year 2024. The energy bytes 10 27 00 00 are 0x2710 = 10000 Wh, lowest
    // byte first.
    return long_frame(header(status) + Bytes{0x04, 0x6D, 0x1E, static_cast<std::uint8_t>(hour), 0x05, 0x33} +
                      hex("04 03 10 27 00 00"));
}

// Keeps the order of the values, so the expectations check the order in which they are stored as
// well as the names.
std::vector<std::string> names(const records::Reading& r) {
    std::vector<std::string> out;
    for (const auto& v : r.values) out.push_back(v.name);
    return out;
}

// The tests share one device and one cancellation token per fixture object. GoogleTest makes a new
// object for each test, but blocks inside one test see what earlier blocks did to the token.
struct Sks3Test : ::testing::Test {
    boost::asio::io_context io;
    records::Device device = test_device(DeviceType::Sks3, address);
    async::CancellationToken cancel;
    std::vector<modbus::ExchangeRecord> exchanges;  // those the meter answered in the last read

    // The connection lives only for this call, so its exchanges are copied out before it goes;
    // each successful read replaces those of the read before.
    DriverPollResult current(FakeMeter& meter) {
        auto c = connect(io, meter.port());
        auto result = run(io, sks3_read_current(c, device));
        exchanges = tcp_poller::test_support::answered_exchanges(c);
        return result;
    }
    // For reads that must fail: hands back the error and leaves `exchanges` as it was.
    modbus::ModbusError current_error(FakeMeter& meter) {
        auto c = connect(io, meter.port());
        return run_error(io, sks3_read_current(c, device));
    }
    DriverPollResult archive(FakeMeter& meter, PollDataType type = PollDataType::Hourly,
                             std::optional<NaiveDateTime> from = std::nullopt,
                             std::optional<NaiveDateTime> to = std::nullopt,
                             std::optional<std::uint16_t> max = std::nullopt,
                             std::optional<std::uint32_t> idle = std::nullopt) {
        // The fourth field stays empty and `walk` keeps its default; tests that need other walk
        // limits fill in a request and call `archive_with` themselves.
        return archive_with(meter, ArchiveRequest{type, from, to, {}, max}, idle);
    }
    // Besides reading, checks that the script was played to its end without a failure. The number
    // of requests and their alternating frame count bit are thus part of what each test using it
    // verifies, even where the test body looks only at the readings.
    DriverPollResult archive_with(FakeMeter& meter, const ArchiveRequest& request,
                                  std::optional<std::uint32_t> idle = std::nullopt) {
        auto c = connect(io, meter.port());
        auto result = run(io, sks3_read_archive(c, device, request, cancel, idle));
        exchanges = tcp_poller::test_support::answered_exchanges(c);
        EXPECT_TRUE(meter.wait_finished());
        EXPECT_THAT(meter.failures(), IsEmpty());
        return result;
    }
};

// Pins the frames byte by byte, checksums included, because the scripted meter compares the
// driver's requests with these same constants.
TEST(Sks3Frames, RequestsAndHeaderNames) {
    EXPECT_EQ(snd_nke_frame(0x05), snd_nke);
    EXPECT_EQ(req_ud2_frame(0x05, false), req0);
    EXPECT_EQ(req_ud2_frame(0x05, true), req1);
    // The checksum wraps at one byte: 5B + C0 = 11B, of which 1B is sent.
    EXPECT_EQ(req_ud2_frame(0xC0, false), hex("10 5B C0 1B 16"));
    EXPECT_EQ(select_archive_frame(0x05, 0x04), select_hourly);
    EXPECT_EQ(select_archive_frame(0x05, 0x03), hex("68 04 04 68 53 05 51 03 AC 16"));
    // Three letters of five bits each, A being 1: 1 * 1024 + 2 * 32 + 3 = 1091 = 0x0443.
    EXPECT_EQ(manufacturer_letters(0x0443), "ABC");
    // The two upper fields are 0, which is no letter, so each becomes "?" while the lowest still
    // gives C.
    EXPECT_EQ(manufacturer_letters(3), "??C");
    EXPECT_EQ(medium_name(0x04), "Heat (outlet)");
    // 0F has a name of its own, which reads like a fallback but is not one: codes without a name,
    // such as 12 and 1A, give their number in lower-case hex.
    EXPECT_EQ(medium_name(0x0F), "Unknown Medium");
    EXPECT_EQ(medium_name(0x12), "Medium 0x12");
    EXPECT_EQ(medium_name(0x19), "A/D Converter");
    EXPECT_EQ(medium_name(0x1A), "Medium 0x1a");
    EXPECT_EQ(sks3_format_date({2024, 3, 5, 14, 30}), "05.03.2024 14:30");
}

TEST(Sks3Header, ShortAndEmptyUserData) {
    std::vector<std::string> lines;
    try {
        // One byte less than the fixed header needs, so the parser must throw before it reads any
        // field.
        parse_rsp_ud(Bytes(11, 0), lines);
        ADD_FAILURE();
    } catch (const modbus::ModbusError& e) {
        EXPECT_STREQ(e.what(), "IO: СКС-3 M-Bus: RSP_UD: данные слишком короткие (11 < 12)");
    }
    // The parser appends and keeps lines written before a failure, so the vector is emptied before
    // the next exact comparison.
    lines.clear();
    const auto data = parse_rsp_ud(header(), lines);
    EXPECT_THAT(lines, ElementsAre("СКС-3: серийный=12345678, производитель=ABC, версия=1, среда=Heat (outlet)",
                                   "  Блоков данных: 0, payload: 0 байт"));
    ASSERT_EQ(data.header_values.size(), 5u);
    // The serial number is BCD with the lowest byte first: 78 56 34 12 reads as 12345678. The
    // value is kept as a number, as the raw integer and as text.
    EXPECT_EQ(data.header_values[0], (records::RegisterValue{"serial_number", 12345678, "", 12345678u, "12345678"}));
    EXPECT_EQ(data.header_values[1], (records::RegisterValue{"manufacturer", 1091, "", 1091u, "ABC"}));
    EXPECT_EQ(data.header_values[2], (records::RegisterValue{"version", 1, "", 1u, std::nullopt}));
    EXPECT_EQ(data.header_values[3], (records::RegisterValue{"medium", 4, "", 4u, "Heat (outlet)"}));
    EXPECT_EQ(data.header_values[4], (records::RegisterValue{"status", 0, "", 0u, "OK"}));
    // No flag set means no status text, although the header value `status` still carries the text
    // "OK".
    EXPECT_FALSE(data.status_text);
    EXPECT_THAT(data.values, IsEmpty());
    // A negative identification number becomes 0.
    lines.clear();
    // A top digit of F is the minus sign in M-Bus BCD, so these bytes would read as -2345678; a
    // serial number is unsigned and cannot hold that.
    EXPECT_EQ(parse_rsp_ud(hex("78 56 34 F2 43 04 01 04 00 00 00 00"), lines).header_values[0].value, 0);
}

TEST_F(Sks3Test, CurrentValues) {
    // Seven records in 40 bytes, each giving its name in another way. 44 sets the storage bit,
    // hence `energy_1`; the extension byte 10 after 84 is tariff 1, hence `volume_t1`, with 3E8 =
    // 1000 litres as 1 m³. 86 02 is an energy in steps of 1000 Wh with a qualifier, hence
    // `energy_error`. In 0A 5A the BCD digits F234 are -234 tenths of a degree.
    const Bytes records =
        hex("04 03 10 27 00 00 44 03 10 27 00 00 84 10 13 E8 03 00 00 04 86 02 01 00 00 00 "
            "0A 5A 34 F2 04 6D 1E 0E 05 33 02 6C 05 33");
    // Status 05 sets two flags at once: the two low bits, 01, are "Application busy" and bit 04 is
    // "Power low". They show up joined in one text.
    FakeMeter meter(Script().expect(snd_nke).send(ack).expect(req0).send(long_frame(header(0x05) + records)));
    LogCapture log(log_target);
    const auto r = current(meter);
    ASSERT_EQ(r.readings.size(), 1u);
    const auto& reading = r.readings[0];
    EXPECT_EQ(reading.device_id, device.id);
    EXPECT_EQ(reading.data_type, PollDataType::Current);
    EXPECT_EQ(reading.status, records::ReadingStatus::device_error("Application busy, Power low"));
    EXPECT_THAT(names(reading), ElementsAre("serial_number", "manufacturer", "version", "medium", "status", "energy",
                                            "energy_1", "volume_t1", "energy_error", "temp_flow", "datetime", "date"));
    // The five header values come first, so index 4 is the status and index 9 is the fifth decoded
    // record, `temp_flow`.
    EXPECT_EQ(reading.values[4].text_value, "Application busy, Power low");
    EXPECT_DOUBLE_EQ(reading.values[9].value, -23.4);
    // The parameter line leaves out the header values and names six of the seven records; `date`,
    // the seventh, falls under the closing dots.
    EXPECT_THAT(r.log_lines,
                ElementsAre("СКС-3: серийный=12345678, производитель=ABC, версия=1, среда=Heat (outlet)",
                            "  [!] Статус: Application busy, Power low", "  Блоков данных: 7, payload: 40 байт",
                            "  Параметры: energy=10000.0000 Wh, energy_1=10000.0000 Wh, volume_t1=1.0000 m³, "
                            "energy_error=1000.0000 Wh, temp_flow=-23.4000 °C, datetime=05.03.2024 14:30 ..."));
    ASSERT_EQ(exchanges.size(), 2u);
    EXPECT_EQ(exchanges[0].request, snd_nke);
    EXPECT_EQ(exchanges[0].description, "СКС-3: SND_NKE init");
    EXPECT_EQ(exchanges[1].request, req0);
    EXPECT_EQ(exchanges[1].description, "СКС-3: REQ_UD2 (FCB=0)");
    // Status flags of the meter belong to the reading and its lines; they are not written to the
    // log as a warning.
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(Sks3Test, CurrentValuesCiAndRefusals) {
    {
        // CI 76 is taken as silently as 72, and with no status flag the reading keeps its default
        // status.
        FakeMeter meter(Script().expect(snd_nke).send(ack).expect(req0).send(long_frame(header(), 0x76)));
        LogCapture log(log_target);
        EXPECT_EQ(current(meter).readings.at(0).status, records::ReadingStatus());
        EXPECT_THAT(log.lines(), IsEmpty());
    }
    {
        // Another CI brings a warning but no refusal: the telegram is still parsed, here to the
        // five header values, as it has no records.
        FakeMeter meter(Script().expect(snd_nke).send(ack).expect(req0).send(long_frame(header(), 0x78)));
        LogCapture log(log_target);
        EXPECT_EQ(current(meter).readings.at(0).values.size(), 5u);
        EXPECT_THAT(log.lines(), ElementsAre("WARN СКС-3: неожиданный CI=0x78 (ожидался RSP_UD)"));
    }
    struct Case {
        Script script;
        const char* error;
    };
    // One case for each stage that can fail: the answer to the link initialisation, an
    // acknowledgement in place of data (the single E5 or a valid short frame, 08 + 05 = 0D), a
    // header cut short, a wrong checksum (08 + 05 + 72 = 7F, sent 7E), a record whose four data
    // bytes are cut to one, an unknown start byte, and a closed connection, which is reported as a
    // time-out.
    const Case cases[] = {
        {Script().expect(snd_nke).send(long_frame(header())), "IO: СКС-3 M-Bus: ожидался ACK на SND_NKE"},
        {Script().expect(snd_nke).send(ack).expect(req0).send(ack),
         "IO: СКС-3 M-Bus: получен ACK вместо данных на REQ_UD2"},
        {Script().expect(snd_nke).send(ack).expect(req0).send(hex("10 08 05 0D 16")),
         "IO: СКС-3 M-Bus: получен ACK вместо данных на REQ_UD2"},
        {Script().expect(snd_nke).send(ack).expect(req0).send(long_frame(Bytes(11, 0))),
         "IO: СКС-3 M-Bus: RSP_UD: данные слишком короткие (11 < 12)"},
        {Script().expect(snd_nke).send(ack).expect(req0).send(hex("68 03 03 68 08 05 72 7E 16")),
         "IO: СКС-3 M-Bus: long frame: checksum 0x7e != ожидаемый 0x7f"},
        {Script().expect(snd_nke).send(ack).expect(req0).send(long_frame(header() + hex("04 03 10"))),
         "IO: СКС-3 M-Bus: данные блока: нужно 4 байт с позиции 2, доступно 1"},
        {Script().expect(snd_nke).send(hex("5A")), "IO: M-Bus: неизвестный стартовый байт 0x5A"},
        {Script().expect(snd_nke).close(), "Таймаут ответа: 400ms"},
    };
    // A failed read stops in the middle of the exchange, so each case gets a meter and a
    // connection of its own.
    for (const auto& c : cases) {
        FakeMeter meter(c.script);
        EXPECT_EQ(std::string(current_error(meter).what()), c.error);
    }
}

TEST_F(Sks3Test, CurrentValuesSplitDeliveryAndSevenRecords) {
    // Seven energies with the same storage number and tariff: the first keeps the plain name and
    // the repeats are numbered from 2, so no two values of the reading share a name.
    const auto frame = long_frame(header() + hex("01 03 01 01 03 02 01 03 03 01 03 04 01 03 05 01 03 06 01 03 07"));
    // The first piece is two bytes, too few to hold even the four-byte start of a long frame, and
    // the pauses stay below the 400 ms time-out. The driver has to go on reading until the frame
    // is complete.
    FakeMeter meter(
        Script().expect(snd_nke).send(ack).expect(req0).send_split(frame, {2, 3, 7}, std::chrono::milliseconds(30)));
    const auto r = current(meter);
    EXPECT_EQ(r.log_lines.back(),
              "  Параметры: energy=1.0000 Wh, energy_2=2.0000 Wh, energy_3=3.0000 Wh, energy_4=4.0000 Wh, "
              "energy_5=5.0000 Wh, energy_6=6.0000 Wh ...");
    // Five header values and seven records; the limit of six applies to the log line and not to
    // what is stored.
    EXPECT_EQ(r.readings.at(0).values.size(), 12u);
}

TEST_F(Sks3Test, ArchiveReadsUntilTimeoutWithAlternatingFcb) {
    Script s;
    s.expect(snd_nke).send(ack).expect(select_hourly).send(ack);
    // The frame count bit starts at 0 after the initialisation and turns with each request:
    // records 0 to 4 are asked for with 0, 1, 0, 1, 0. The second record alone carries a status
    // flag, so a status that leaked into its neighbours would show.
    for (unsigned i = 0; i < 5; ++i) s.expect(i % 2 ? req1 : req0).send(archive_record(14 - i, i == 1 ? 0x10 : 0));
    // The sixth request has bit 1 again. A closed connection at this point counts as the end of
    // the archive, whereas during initialisation or selection it is an error.
    s.expect(req1).close();
    FakeMeter meter(s);
    LogCapture log(log_target);
    const auto r = archive(meter);
    ASSERT_EQ(r.readings.size(), 5u);
    EXPECT_EQ(r.readings[0].timestamp, *DateTime::from_civil(2024, 3, 5, 14, 30));
    EXPECT_EQ(r.readings[4].timestamp, *DateTime::from_civil(2024, 3, 5, 10, 30));
    EXPECT_EQ(r.readings[0].data_type, PollDataType::Hourly);
    // Archive readings hold the decoded records without the five header values, unlike a reading
    // of current values.
    EXPECT_THAT(names(r.readings[0]), ElementsAre("datetime", "energy"));
    EXPECT_EQ(r.readings[1].status, records::ReadingStatus::device_error("Temporary error"));
    EXPECT_EQ(r.log_lines.front(), "СКС-3: чтение архива (часовой), макс. 1488 записей");
    // The heading and three lines for the first telegram come before this one. The date has no
    // numeric value, so it prints as 0.000 and its real content stands in the brackets.
    EXPECT_EQ(r.log_lines[4], "  #1: [05.03.2024 14:30] datetime=0.000, energy=10000.000 Wh ...");
    EXPECT_EQ(r.log_lines.back(), "  Timeout — конец архива, прочитано 5 записей");
    ASSERT_EQ(exchanges.size(), 7u);  // SND_NKE, selection, five records; not the failed request
    EXPECT_EQ(exchanges[1].description, "СКС-3: select часовой архив");
    EXPECT_EQ(exchanges[3].description, "СКС-3: REQ_UD2 (FCB=1)");
    EXPECT_THAT(log.lines(), ElementsAre("INFO СКС-3: чтение архива Hourly завершено: 5 записей"));
}

TEST_F(Sks3Test, ArchiveEnds) {
    // The daily archive is selected with 03 where the hourly one has 04; the checksum falls by one
    // with it, from AD to AC.
    const auto daily = hex("68 04 04 68 53 05 51 03 AC 16");
    {  // Limit 0: no data request at all.
        // The limit is checked before a request goes out, yet after initialisation and selection,
        // so both are still in the script.
        FakeMeter meter(Script().expect(snd_nke).send(ack).expect(daily).send(ack));
        const auto r = archive(meter, PollDataType::Daily, {}, {}, 0);
        EXPECT_THAT(r.readings, IsEmpty());
        EXPECT_THAT(r.log_lines,
                    ElementsAre("СКС-3: чтение архива (суточный), макс. 0 записей", "  Достигнут лимит 0 записей"));
    }
    {  // The default daily limit, and an acknowledgement as the end of the archive.
        // The acknowledgement that ends the archive is an answer like others and is counted:
        // initialisation, selection and one data request make three exchanges.
        FakeMeter meter(Script().expect(snd_nke).send(ack).expect(daily).send(ack).expect(req0).send(ack));
        const auto r = archive(meter, PollDataType::Daily);
        EXPECT_THAT(r.log_lines, ElementsAre("СКС-3: чтение архива (суточный), макс. 730 записей",
                                             "  ACK — конец архива, прочитано 0 записей"));
        EXPECT_EQ(exchanges.size(), 3u);
    }
    {  // The limit reached after two records.
        // The script ends with the second record: a third request after the limit is reached would
        // find no step for it.
        FakeMeter meter(Script()
                            .expect(snd_nke)
                            .send(ack)
                            .expect(select_hourly)
                            .send(ack)
                            .expect(req0)
                            .send(archive_record(14))
                            .expect(req1)
                            .send(archive_record(13)));
        const auto r = archive(meter, PollDataType::Hourly, {}, {}, 2);
        EXPECT_EQ(r.readings.size(), 2u);
        EXPECT_EQ(r.log_lines.back(), "  Достигнут лимит 2 записей");
    }
    {  // A record older than `from` ends the read and is not stored; one equal to it is.
        // The meter gives the newest record first, so the first one before `from` means that the
        // rest are older still. With `from` at 13:30, the record of 13:30 is kept and that of
        // 12:30 ends the walk.
        FakeMeter meter(Script()
                            .expect(snd_nke)
                            .send(ack)
                            .expect(select_hourly)
                            .send(ack)
                            .expect(req0)
                            .send(archive_record(13))
                            .expect(req1)
                            .send(archive_record(12)));
        const auto r = archive(meter, PollDataType::Hourly, NaiveDateTime{2024, 3, 5, 13, 30});
        EXPECT_EQ(r.readings.size(), 1u);
        EXPECT_EQ(r.log_lines.back(), "  Запись 05.03.2024 12:30 старше нижней границы 05.03.2024 13:30, остановка");
    }
    {  // Silence: the time-out ends the read as a success.
        // The 600 ms delay outlasts the 400 ms time-out while the connection stays open, the other
        // way, besides a close, for a meter to fall silent.
        FakeMeter meter(Script()
                            .expect(snd_nke)
                            .send(ack)
                            .expect(select_hourly)
                            .send(ack)
                            .expect(req0)
                            .delay(std::chrono::milliseconds(600)));
        const auto r = archive(meter);
        EXPECT_EQ(r.log_lines.back(), "  Timeout — конец архива, прочитано 0 записей");
    }
    {  // Cancelled before the first request.
        // Must stay the last block: the token belongs to the fixture and remains cancelled for any
        // read after it. The script shows that cancellation takes effect before the data requests,
        // not before the link is set up.
        FakeMeter meter(Script().expect(snd_nke).send(ack).expect(select_hourly).send(ack));
        cancel.cancel();
        const auto r = archive(meter);
        EXPECT_EQ(r.log_lines.back(), "  Отменено, прочитано 0 записей");
    }
}

TEST_F(Sks3Test, ArchiveErrorsKeepTheFcbGoingAndThreeInARowStop) {
    // Flips the checksum, the last byte but one, from ED to 12, the pair of numbers named in the
    // warnings below.
    const auto bad_sum = [] {
        auto f = archive_record(9);
        f[f.size() - 2] ^= 0xFF;
        return f;
    }();
    const auto bad_stop = [] {
        auto f = archive_record(9);
        f.back() = 0x17;
        return f;
    }();
    Script s;
    // The requests alternate straight through the failures: a frame that arrives damaged still
    // uses up its frame count bit, and the same telegram is not asked for again.
    s.expect(snd_nke).send(ack).expect(select_hourly).send(ack);
    // Two errors, then a record resets the count; then an unparseable telegram and two
    // frame errors make three in a row.
    s.expect(req0).send(bad_sum).expect(req1).send(bad_stop).expect(req0).send(archive_record(14));
    // A frame that arrives whole but cannot be parsed counts as one error, and the two damaged
    // ones after it make two and three. The walk stops there without a seventh request.
    s.expect(req1).send(long_frame(header() + hex("04 03 10"))).expect(req0).send(bad_sum).expect(req1).send(hex("5A"));
    FakeMeter meter(s);
    LogCapture log(log_target);
    const auto r = archive(meter);
    // The record read between the errors stays in the result: a run of errors ends the walk as a
    // result and does not throw.
    EXPECT_EQ(r.readings.size(), 1u);
    EXPECT_EQ(r.log_lines.back(), sks3_error_streak_text());
    // Compared with the literal as well, since the line before would pass with any text the
    // function returns.
    EXPECT_EQ(r.log_lines.back(), "  3 ошибки подряд, остановка");
    EXPECT_THAT(
        log.lines(),
        ElementsAre("WARN СКС-3: ошибка чтения архива: IO: СКС-3 M-Bus: long frame: checksum 0x12 != ожидаемый 0xed",
                    "WARN СКС-3: ошибка чтения архива: IO: СКС-3 M-Bus: long frame: стоп-байт 0x17 != 16h",
                    "WARN СКС-3: ошибка парсинга архивной записи: IO: СКС-3 M-Bus: данные блока: нужно 4 байт с "
                    "позиции 2, доступно 1",
                    "WARN СКС-3: ошибка чтения архива: IO: СКС-3 M-Bus: long frame: checksum 0x12 != ожидаемый 0xed",
                    "WARN СКС-3: ошибка чтения архива: IO: M-Bus: неизвестный стартовый байт 0x5A",
                    "INFO СКС-3: чтение архива Hourly завершено: 1 записей"));
}

// With `to` at 14:30, five requests bring one reading: 15:30 is too late, two telegrams have no
// usable date, 14:30 equals the bound and is kept, and the acknowledgement ends the walk.
TEST_F(Sks3Test, ArchiveSkipsRecordsAboveToAndUndatedRecords) {
    Script s;
    s.expect(snd_nke).send(ack).expect(select_hourly).send(ack);
    s.expect(req0).send(archive_record(15));                               // above `to`: dropped
    s.expect(req1).send(long_frame(header() + hex("04 03 10 27 00 00")));  // no date
    // An invalid first date decides, even with a valid second one.
    s.expect(req0).send(long_frame(header() + hex("02 6C 05 3D 04 6D 1E 0E 05 33")));
    s.expect(req1).send(archive_record(14)).expect(req0).send(ack);
    FakeMeter meter(s);
    const auto r = archive(meter, PollDataType::Hourly, {}, NaiveDateTime{2024, 3, 5, 14, 30});
    ASSERT_EQ(r.readings.size(), 1u);
    EXPECT_EQ(r.readings[0].timestamp, *DateTime::from_civil(2024, 3, 5, 14, 30));
    // Counts the lines for undated telegrams alone: the record above `to` is dropped without such
    // a line, which is why two are expected and not three.
    std::size_t skipped = 0;
    for (const auto& line : r.log_lines) skipped += line == "  Запись без даты пропущена";
    EXPECT_EQ(skipped, 2u);
    EXPECT_EQ(r.log_lines.back(), "  ACK — конец архива, прочитано 1 записей");
}

TEST_F(Sks3Test, ArchiveThatNeverEndsStopsAfterTheIdleBound) {
    struct Case {
        // A plain function pointer is enough because the lambdas in the table capture nothing; `i`
        // lets an answer depend on the number of the request.
        Bytes (*answer)(unsigned i);
        const char* what;
    };
    const Case cases[] = {
        {[](unsigned i) { return archive_record(17 - i); }, "records above `to`"},
        {[](unsigned) { return long_frame(header() + hex("04 03 10 27 00 00")); }, "undated records"},
    };
    for (const auto& c : cases) {
        Script s;
        s.expect(snd_nke).send(ack).expect(select_hourly).send(ack);
        for (unsigned i = 0; i < 3; ++i) s.expect(i % 2 ? req1 : req0).send(c.answer(i));
        FakeMeter meter(s);
        // The idle limit of 3 equals the number of scripted answers, so stopping one request
        // earlier or later would fail the check of the script.
        const auto r = archive(meter, PollDataType::Hourly, {}, NaiveDateTime{2024, 3, 5, 14, 0}, {}, 3);
        EXPECT_THAT(r.readings, IsEmpty()) << c.what;
        EXPECT_EQ(r.log_lines.back(), "  3 запросов подряд без новой записи, остановка") << c.what;
    }
    // Unparseable telegrams between data frames never make three errors in a row; the
    // bound ends them too.
    Script s;
    s.expect(snd_nke).send(ack).expect(select_hourly).send(ack);
    // Four parse failures in a row pass the limit of three errors, because each whole frame starts
    // the error count anew; the idle limit of 4 is what ends this walk.
    for (int i = 0; i < 4; ++i) s.expect(i % 2 ? req1 : req0).send(long_frame(header() + hex("04 03 10")));
    FakeMeter meter(s);
    const auto r = archive(meter, PollDataType::Hourly, {}, {}, {}, 4);
    EXPECT_EQ(r.log_lines.back(), "  4 запросов подряд без новой записи, остановка");
}

// A frame of 255 user-data bytes with forty energy records and no date.
Bytes undated_long_frame() {
    // Forty records of 6 bytes are 240, the header adds 12, and control, address and CI add 3:
    // 255, the most that the one-byte length field can hold.
    Bytes records;
    for (int i = 0; i < 40; ++i) records = records + hex("04 03 10 27 00 00");
    return long_frame(header() + records);
}

// A meter that answers every request with a long frame of the largest size, now and then one
// holding a dated record (the same date again): unusable frames in a row end the walk, and a
// dated record that does not lie before the previous one ends it too; what was read stays.
TEST_F(Sks3Test, HostileArchivesEndWithAWarning) {
    // Byte 1 is the length field. Should the header or a record change in size, this stops the
    // test before it runs with a frame that is no longer the largest.
    ASSERT_EQ(undated_long_frame()[1], 0xFF);
    ArchiveRequest request{PollDataType::Hourly, {}, {}, {}, {}};
    // No idle limit is passed, so the hourly default of 1488 stays far out of reach and the walk
    // limits set here are what ends both reads.
    request.walk = WalkLimits{.margin = 2, .unusable_run = 3};
    {
        Script s;
        s.expect(snd_nke).send(ack).expect(select_hourly).send(ack);
        for (unsigned i = 0; i < 3; ++i) s.expect(i % 2 ? req1 : req0).send(undated_long_frame());
        FakeMeter meter(s);
        const auto r = archive_with(meter, request);
        EXPECT_THAT(r.readings, IsEmpty());
        EXPECT_EQ(
            r.log_lines.back(),
            "  Архив: 3 непригодных записей подряд (невозможная дата или запись вне периода), чтение остановлено");
    }
    {
        Script s;
        s.expect(snd_nke).send(ack).expect(select_hourly).send(ack);
        // Two undated frames stay below the run of three, so the repeated date must be what stops
        // the walk. The date is compared with that of the last dated record, across the undated
        // ones in between.
        s.expect(req0).send(archive_record(14)).expect(req1).send(undated_long_frame());
        s.expect(req0).send(undated_long_frame()).expect(req1).send(archive_record(14));
        FakeMeter meter(s);
        const auto r = archive_with(meter, request);
        EXPECT_EQ(r.readings.size(), 1u);
        EXPECT_EQ(r.log_lines.back(),
                  "  Архив не продвигается: запись за 05.03.2024 14:30:00 после записи за 05.03.2024 14:30:00, "
                  "чтение остановлено");
    }
}

// From 13:00 with the present at 15:00 the walk from the newest record passes at most three
// hours of records plus the margin: records above `to` a minute apart end it there.
TEST_F(Sks3Test, AWalkAsksNoMoreThanItsPeriodHolds) {
    // Sets the driver's present, from which the size of the walk is worked out; with the real
    // clock the number of requests would depend on the day the test runs.
    FixedDriverNow now(*DateTime::from_civil(2024, 3, 5, 15, 0));
    ArchiveRequest request{
        PollDataType::Hourly, NaiveDateTime{2024, 3, 5, 13, 0}, NaiveDateTime{2024, 3, 5, 13, 10}, {}, {}};
    request.walk = WalkLimits{.margin = 2, .unusable_run = 3};
    Script s;
    s.expect(snd_nke).send(ack).expect(select_hourly).send(ack);
    // 13:00 to 15:00 holds three hourly records, at 13, 14 and 15, and the margin of 2 makes five
    // requests. These five records above `to` also pass an `unusable_run` of 3, so dated records
    // on the way down to the period do not count towards that run.
    for (unsigned i = 0; i < 5; ++i) {
        // Minutes 59 down to 55: each record lies before the previous one, so the check for an
        // archive that does not advance stays quiet and the period bound is reached.
        const auto minute = static_cast<std::uint8_t>(59 - i);
        s.expect(i % 2 ? req1 : req0)
            .send(long_frame(header() + Bytes{0x04, 0x6D, minute, 14, 0x05, 0x33} + hex("04 03 10 27 00 00")));
    }
    FakeMeter meter(s);
    const auto r = archive_with(meter, request);
    EXPECT_THAT(r.readings, IsEmpty());
    EXPECT_EQ(r.log_lines.back(),
              "  Архив: запрошено 5 записей, больше, чем вмещает период (3 + запас 2), чтение остановлено");
}

TEST_F(Sks3Test, ArchiveRefusals) {
    {  // An unsupported type: nothing is sent.
        // The type is checked before the link is initialised: the script is empty and the
        // connection has no last exchange afterwards.
        FakeMeter meter(Script{});
        auto c = connect(io, meter.port());
        const auto e =
            run_error(io, sks3_read_archive(c, device, ArchiveRequest{PollDataType::Monthly, {}, {}, {}, {}}, cancel));
        EXPECT_STREQ(e.what(), "IO: СКС-3 M-Bus: тип архива Monthly не поддерживается");
        EXPECT_EQ(e.io_kind(), modbus::IoKind::invalid_data);
        EXPECT_FALSE(c.last_exchange);
    }
    struct Case {
        Script script;
        const char* error;
    };
    // Until the selection is acknowledged nothing is known to be read from the right archive, so
    // data, a damaged acknowledgement or silence here fail the read. The same silence after a data
    // request would end it as a success.
    const Case cases[] = {
        {Script().expect(snd_nke).send(ack).expect(select_hourly).send(long_frame(header())),
         "IO: СКС-3 M-Bus: ожидался ACK на selection часовой архива"},
        {Script().expect(snd_nke).send(ack).expect(select_hourly).send(hex("10 08 05 0E 16")),
         "IO: СКС-3 M-Bus: short frame: checksum 0x0e != ожидаемый 0x0d"},
        {Script().expect(snd_nke).send(ack).expect(select_hourly).close(), "Таймаут ответа: 400ms"},
    };
    for (const auto& c : cases) {
        FakeMeter meter(c.script);
        auto conn = connect(io, meter.port());
        const auto e = run_error(io, sks3_read_archive(conn, device,
                                                       ArchiveRequest{PollDataType::Hourly, {}, {}, {}, {}}, cancel));
        EXPECT_STREQ(e.what(), c.error);
    }
}

// Ties the device type to this driver through the driver table, and pins its capabilities by
// number and order, so a renumbering of the enumeration shows up here too.
TEST(Sks3Driver, TableEntryAndCapabilities) {
    const auto& driver = get_driver(DeviceType::Sks3);
    EXPECT_NE(dynamic_cast<const Sks3Driver*>(&driver), nullptr);
    std::vector<int> codes;
    for (auto c : driver.capabilities()) codes.push_back(static_cast<int>(c));
    EXPECT_THAT(codes, ElementsAre(0, 1, 2, 8, 11));
}

}  // namespace
}  // namespace zav::driver::sks3
