// The KM-5 and KM-5M archives against the stateful meter simulator: the record search, the
// walk's bounds and the records' values, and the standalone simulator process.
#include "tcp_poller/driver/km5/km5.hpp"

#include "async/cancellation.hpp"
#include "km5/km5_sim.hpp"
#include "sim_process.hpp"
#include "tcp_poller/driver/km5/km5_test_support.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/modbus/error.hpp"
#include "tcp_poller/test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <unistd.h>

namespace zav::driver {
namespace {

using namespace km5::testing;
using fake_meter::hex;
using meter_sim::Km5Record;
using meter_sim::Km5Simulator;
using records::PollDataType;
using tcp_poller::test_support::run;
using tcp_poller::test_support::run_error;

NaiveDateTime at(int y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0) {
    NaiveDateTime t;
    t.year = y;
    t.month = mo;
    t.day = d;
    t.hour = h;
    t.minute = mi;
    t.second = s;
    return t;
}

// The fourteen values count up from base, so a value shows both its record and its position: with
// base 1, ta is 1 and Q, the last, is 14. The clock is stored unchecked, which lets a test build
// an impossible day or hour, and a NaN base makes the whole record NaN.
Km5Record km5_record(std::uint8_t day, std::uint8_t hour, float base = 1.0f) {
    Km5Record r;
    r.clock = {day, 3, 24, hour, 0, 0};
    for (int k = 0; k < 14; ++k) r.floats.push_back(base + static_cast<float>(k));
    return r;
}

// Hourly records 0..count-1 on 2024-03-01.., one per hour.
void fill_hours(Km5Simulator& sim, std::uint16_t first, std::uint16_t count, std::uint16_t last) {
    auto& a = sim.archives[0];
    // The counter is 32 bits wide so that a range reaching index 65535 ends instead of wrapping
    // back to 0.
    for (std::uint32_t i = first; i < std::uint32_t{first} + count; ++i) {
        // Index 100 gives day 1 + 100 / 24 % 28 = 5 and hour 100 % 24 = 4, the time that the first
        // search case asks for. Clocks repeat from index 672 on, after 28 days. The index is also
        // the base, so ta equals it.
        a.records[static_cast<std::uint16_t>(i)] = km5_record(static_cast<std::uint8_t>(1 + i / 24 % 28),
                                                              static_cast<std::uint8_t>(i % 24), static_cast<float>(i));
    }
    // The newest index is set apart from the filled range, so a test can announce 1000 and hold
    // far fewer records.
    a.last = last;
}

// The type must be refused before the identification exchange, so the simulator, though running,
// has seen no request.
TEST(Km5Archive, RefusedTypesSendNothing) {
    Meter m(false);
    m.start();
    EXPECT_STREQ(run_error(m.io,
                           Km5Driver().read_archive(*m.connection, m.device,
                                                    ArchiveRequest{PollDataType::Integral, {}, {}, {}, {}}, m.cancel))
                     .what(),
                 "IO: КМ-5: тип архива Integral не поддерживается");
    EXPECT_TRUE(m.sim.requests().empty());
}

// Each row sets up a simulator, runs one archive read and compares what was sent with what came
// back. Indexes and readings are listed apart because a record may be asked for and then dropped.
TEST(Km5Archive, Conversations) {
    struct Case {
        const char* name;
        PollDataType type;
        std::optional<NaiveDateTime> from;
        std::optional<NaiveDateTime> to;
        std::optional<std::uint16_t> max;
        void (*set)(Km5Simulator&);
        std::vector<unsigned> indexes;  // the indexes of the command-55 requests
        std::size_t readings;
        std::vector<std::string> lines;  // after the identification line
        // The bytes are archive type, day, month, year minus 2000 and hour: 00 05 03 18 04 is the
        // hourly archive at 5 March 2024, 04:00. The upper limit 1F 0C FF 17 is 31 December 2255,
        // hour 23.
        std::string search;              // the command-52 data bytes, when a search is sent
    };
    const Case cases[] = {
        {"empty archive",
         PollDataType::Hourly,
         {},
         {},
         {},
         [](Km5Simulator& s) { s.archives[0].has_records = false; },
         {},
         0,
         {"  Архив типа 0: пуст"},
         ""},
        {"search 100, at most 5",
         PollDataType::Hourly,
         at(2024, 3, 5, 4),
         {},
         5,
         [](Km5Simulator& s) { fill_hours(s, 0, 200, 1000); },
         {100, 101, 102, 103, 104},
         5,
         {"  Архив типа 0: Nmax=1000, последняя запись=1000", "  Прочитано 5 записей архива типа 0"},
         "00 05 03 18 04"},
        {"a record later than to ends the read, one equal is stored",
         PollDataType::Hourly,
         at(2024, 3, 1, 0),
         at(2024, 3, 1, 2),
         {},
         [](Km5Simulator& s) { fill_hours(s, 0, 10, 9); },
         {0, 1, 2, 3},
         3,
         {"  Архив типа 0: Nmax=1000, последняя запись=9", "  Прочитано 3 записей архива типа 0"},
         "00 01 03 18 00"},
        {"invalid record times are skipped, NaN values left out",
         PollDataType::Daily,
         at(2024, 3, 1),
         {},
         {},
         [](Km5Simulator& s) {
             s.archives[1] = s.archives[0];
             auto& a = s.archives[1];
             a.records[0] = km5_record(1, 0);
             // This clock and the next one do not convert, so their records are requested and
             // answered but give no reading. The two expected readings come from indexes 0 and 3.
             a.records[1] = km5_record(0, 0);    // day 0
             a.records[2] = km5_record(30, 24);  // hour 24
             // NaN plus an offset stays NaN, so the values of this record are dropped, yet it
             // still counts as a reading because its clock is valid.
             a.records[3] = km5_record(2, 0, std::nanf(""));
             a.last = 3;
         },
         {0, 1, 2, 3},
         2,
         {"  Архив типа 1: Nmax=1000, последняя запись=3", "  Прочитано 2 записей архива типа 1"},
         "01 01 03 18 00"},
        {"search not found starts at 0; the count shrinks at the end",
         PollDataType::Hourly,
         at(2030, 1, 1),
         {},
         {},
         [](Km5Simulator& s) { fill_hours(s, 0, 3, 2); },
         {0, 1, 2},
         3,
         {"  Архив типа 0: Nmax=1000, последняя запись=2", "  Прочитано 3 записей архива типа 0"},
         "00 01 01 1E 00"},
        {"from 1970-01-01 searches from 2000-01-01",
         PollDataType::Monthly,
         at(1970, 1, 1),
         {},
         1,
         [](Km5Simulator& s) {
             // With the record at index 7, the read starts in the right place only if the search
             // result is used.
             s.archives[2].records[7] = km5_record(1, 0);
             s.archives[2].last = 7;
         },
         {7},
         1,
         {"  Архив типа 2: Nmax=1000, последняя запись=7", "  Прочитано 1 записей архива типа 2"},
         "02 01 01 00 00"},
        {"from beyond 2255 searches from its last second",
         PollDataType::Hourly,
         at(2300, 6, 1),
         {},
         {},
         [](Km5Simulator& s) { fill_hours(s, 0, 1, 0); },
         {0},
         1,
         {"  Архив типа 0: Nmax=1000, последняя запись=0", "  Прочитано 1 записей архива типа 0"},
         "00 1F 0C FF 17"},
        {"a failed record request ends the loop",
         PollDataType::Hourly,
         {},
         {},
         {},
         [](Km5Simulator& s) {
             fill_hours(s, 0, 5, 4);
             // Byte 4 of a request is the command and byte 7 the low byte of the index, so the
             // connection closes on the third record. Index 2 still counts as sent, the two
             // earlier readings are kept and no error reaches the caller.
             s.inject(meter_sim::Fault::close(), [](const fake_meter::Bytes& r) { return r[4] == 55 && r[7] == 2; });
         },
         {0, 1, 2},
         2,
         {"  Архив типа 0: Nmax=1000, последняя запись=4", "  Прочитано 2 записей архива типа 0"},
         ""},
        {"last index 65535 ends after it without wrapping",
         PollDataType::Hourly,
         at(2024, 3, 1),
         {},
         {},
         [](Km5Simulator& s) {
             // These are the two highest indexes that 16 bits can hold. A 16-bit index stepped
             // past 65535 would return to 0 and the walk would go on, which the exact index list
             // would show.
             s.archives[0].records[65534] = km5_record(1, 0);
             s.archives[0].records[65535] = km5_record(1, 1);
             s.archives[0].last = 65535;
         },
         {65534, 65535},
         2,
         {"  Архив типа 0: Nmax=1000, последняя запись=65535", "  Прочитано 2 записей архива типа 0"},
         "00 01 03 18 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new meter per row keeps faults, archive contents and recorded requests of one row out
        // of the next.
        Meter m(false);
        c.set(m.sim);
        m.start();
        const auto result = m.archive(c.type, c.from, c.to, c.max);
        std::vector<unsigned> indexes;
        // The index travels low byte first, after the archive type in byte 5 and the record count
        // in byte 6: 64 00 is record 100.
        for (const auto& r : m.requests_of(55)) indexes.push_back(unsigned(r[7] | r[8] << 8));
        EXPECT_EQ(indexes, c.indexes);
        EXPECT_EQ(result.readings.size(), c.readings);
        // Fatal, because the next line steps over the identification line with begin() + 1, which
        // is invalid on an empty list.
        ASSERT_FALSE(result.log_lines.empty());
        EXPECT_EQ(std::vector<std::string>(result.log_lines.begin() + 1, result.log_lines.end()), c.lines);
        const auto searches = m.requests_of(52);
        if (c.search.empty()) {
            EXPECT_TRUE(searches.empty());
        } else {
            ASSERT_EQ(searches.size(), 1u);
            EXPECT_EQ(fake_meter::Bytes(searches[0].begin() + 5, searches[0].begin() + 10), hex(c.search));
        }
        for (const auto& r : result.readings) {
            EXPECT_EQ(r.data_type, c.type);
            EXPECT_EQ(r.device_id, m.device.id);
            for (const auto& v : r.values) EXPECT_TRUE(std::isfinite(v.value)) << v.name;
        }
        // Identification (the probe, the network number, the software version) + header +
        // search + every answered record request.
        const std::size_t answered = c.readings + (std::string(c.name).starts_with("invalid") ? 2 : 0) +
                                     (std::string(c.name).starts_with("a record later") ? 1 : 0);
        // Answered but unstored records are added above by case name, two with invalid clocks and
        // one past to, so renaming those rows changes the count. The failed row is left out
        // because its last request got no answer, and the empty one because it asks for no record.
        if (!c.indexes.empty() && !std::string(c.name).starts_with("a failed")) {
            // The row that starts at index 100 gives 3 + 1 + 1 + 5 = 10 exchanges. A search that
            // finds nothing still counts, because the device answers it.
            EXPECT_EQ(tcp_poller::test_support::answered_exchanges(*m.connection).size(),
                      3u + 1u + (c.search.empty() ? 0u : 1u) + answered);
        }
    }
}

TEST(Km5Archive, RecordValuesTimesAndFirstRequestCount) {
    Meter m(false);
    // Three records exist, but the newest index is 65535, so the distance to the end does not
    // reduce the record count in the first request.
    fill_hours(m.sim, 0, 3, 65535);
    m.start();
    // The upper bound equals the clock of record 1, so that record is kept and record 2, at 02:00,
    // is not.
    const auto result = m.archive(PollDataType::Hourly, at(2024, 3, 1), at(2024, 3, 1, 1), {});
    ASSERT_EQ(result.readings.size(), 2u);
    // Index 0 with the last index 65535 asks for 4 records.
    EXPECT_EQ(m.requests_of(55)[0], km5_request(kAddress, 55, std::vector<std::uint8_t>{0, 4, 0, 0}));
    const auto& r = result.readings[1];
    EXPECT_EQ(r.timestamp, *DateTime::from_civil(2024, 3, 1, 1, 0, 0));
    EXPECT_EQ(names(r.values), (std::vector<std::string>{"ta", "Tpit", "P1", "P2", "P3", "t1", "t2", "t3", "M1", "M2",
                                                         "Vn", "V1", "V2", "Q"}));
    EXPECT_EQ(find(r.values, "Q")->value, 14.0);
    EXPECT_EQ(find(r.values, "Vn")->unit, "м³");
}

TEST(Km5Archive, WithoutFromStartsTheLimitBeforeTheNewestAndStopsOnCancel) {
    Meter m(false);
    // With the newest index at 1000 and no from, the walk begins 500 records earlier, at index
    // 500. Records 490 to 509 surround that point, so there is data to read.
    fill_hours(m.sim, 490, 20, 1000);
    // Cancelled while the first record request is answered.
    m.sim.inject(meter_sim::Fault::extra({}), [&](const fake_meter::Bytes& r) {
        // The predicate serves as a hook: it returns false, so the fault is not applied, but the
        // token is cancelled while a record request is in flight.
        if (r[4] == 55) m.cancel.cancel();
        return false;
    });
    m.start();
    const auto result = m.archive(PollDataType::Hourly, {}, {}, {});
    const auto requests = m.requests_of(55);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0][7] | requests[0][8] << 8, 500);
    // The record in flight is finished and kept. The cancellation takes effect before the next
    // request, and the read ends normally with its summary line.
    EXPECT_EQ(result.readings.size(), 1u);
    EXPECT_EQ(result.log_lines.back(), "  Прочитано 1 записей архива типа 0");
    EXPECT_TRUE(m.requests_of(52).empty());
}

TEST(Km5Archive, ChainedRecordsInOneAnswerDecodeTheFirst) {
    Meter m(false);
    fill_hours(m.sim, 0, 3, 2);
    // Since ta equals the record index, the checks below catch a decoder that takes a later record
    // from a chained answer.
    m.sim.records_chained = true;
    m.start();
    const auto result = m.archive(PollDataType::Hourly, at(2024, 3, 1), {}, {});
    ASSERT_EQ(result.readings.size(), 3u);
    EXPECT_EQ(find(result.readings[0].values, "ta")->value, 0.0);
    EXPECT_EQ(find(result.readings[1].values, "ta")->value, 1.0);
    EXPECT_EQ(find(result.readings[2].values, "ta")->value, 2.0);
}

// Two floats, seven averages and fourteen integrators are the counts that the size checks below
// add up. The integrators run from 100 to 113, so Q, the sixth, reads 105.
Km5Record km5m_record(std::uint8_t hour) {
    Km5Record r;
    r.clock = {1, 3, 24, hour, 0, 0};
    r.floats = {20.5f, 1.0f};
    r.averages = {70, 50, 10, 6, 4, 1, 5};
    for (int k = 0; k < 14; ++k) r.integrators.push_back(static_cast<float>(100 + k));
    return r;
}

TEST(Km5mArchive, SectionsFaultsAndBounds) {
    Meter m(true);
    auto& a = m.sim.archives[0];
    // The records begin at index 3, so the search result has to be used. Records 3 to 6 carry the
    // hours 0 to 3.
    a.records[3] = km5m_record(0);
    a.records[3].fault_mask[2] = 0x01;
    a.records[3].fault_mask[9] = 0x80;
    a.records[3].fault_byte = 0x03;
    a.records[4] = km5m_record(1);
    a.records[4].fault_byte = 0x04;
    a.records[5] = km5m_record(2);
    // Position 2 is M3. A NaN there must remove that value and keep the record.
    a.records[5].integrators[2] = std::nanf("");
    a.records[6] = km5m_record(3);
    a.last = 6;
    // The averages of record 4 fail.
    m.sim.inject(meter_sim::Fault::truncate(20),
                 [](const fake_meter::Bytes& r) { return r[4] == 15 && r[6] == 4 && r[8] == 2; });
    m.start();
    const auto result = m.archive(PollDataType::Hourly, at(2024, 3, 1, 0), at(2024, 3, 1, 2), {});
    ASSERT_EQ(result.readings.size(), 3u);
    const auto search = m.requests_of(18);
    ASSERT_EQ(search.size(), 1u);
    // The KM-5M search carries seven data bytes, two more than the KM-5 one; the first five are
    // laid out alike.
    EXPECT_EQ(fake_meter::Bytes(search[0].begin() + 5, search[0].begin() + 12), hex("00 01 03 18 00 00 00"));
    const auto& first = result.readings[0].values;
    EXPECT_EQ(find(first, "fault_mask")->text_value, "00 00 01 00 00 00 00 00 00 80");
    EXPECT_EQ(find(first, "fault_flags")->text_value, "сбой питания, функциональный отказ");
    EXPECT_EQ(find(first, "fault_flags")->value, 3.0);
    EXPECT_EQ(find(first, "Q")->value, 105.0);
    EXPECT_EQ(first.size(), 2u + 7u + 1u + 14u + 1u);
    const auto& second = result.readings[1].values;
    EXPECT_EQ(find(second, "t1_avg"), nullptr);
    EXPECT_EQ(find(second, "fault_flags")->text_value, "");
    EXPECT_EQ(find(second, "fault_flags")->raw_value, 4u);
    // Losing the averages section costs the seven averages and the fault mask, so 17 of the 25
    // values remain. One failed section does not discard the record.
    EXPECT_EQ(second.size(), 2u + 14u + 1u);
    EXPECT_EQ(find(result.readings[2].values, "M3"), nullptr);
    EXPECT_EQ(find(result.readings[2].values, "fault_flags"), nullptr);
    // Record 6 lies after `to`: asked, not stored, and the loop ends there.
    EXPECT_EQ(m.requests_of(15).size(), 4u * 3u);
    EXPECT_EQ(result.log_lines.back(), "  Прочитано 3 записей архива КМ-5М типа 0");
    EXPECT_EQ(result.log_lines[1], "  Архив КМ-5М типа 0: текущая=6, макс=1000");
    // Probe, header, search and eleven answered sections.
    EXPECT_EQ(tcp_poller::test_support::answered_exchanges(*m.connection).size(), 3u + 11u);
}

TEST(Km5mArchive, EmptyAndWithoutFrom) {
    Meter m(true);
    m.sim.archives[1].has_records = false;
    m.start();
    auto result = m.archive(PollDataType::Daily, {}, {}, {});
    EXPECT_EQ(result.log_lines.back(), "  Архив КМ-5М типа 1: пуст");
    EXPECT_TRUE(result.readings.empty());
    EXPECT_EQ(m.requests_of(14)[0][5], 1);
}

// The standalone simulator process, set up by a state file and a fault argument.
TEST(Km5SimProcess, ServesAKm5mFromAStateFile) {
    // mkstemp writes the chosen name into this array, so it has to be writable.
    char path[] = "/tmp/km5_stateXXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string state = "# a KM-5M\nkm5m=1\nserial=5-0042\nrecords=3\n";
    ASSERT_EQ(::write(fd, state.data(), state.size()), static_cast<ssize_t>(state.size()));
    ::close(fd);
    // The fault argument makes the process refuse command 18, the KM-5M search. The state file is
    // unlinked right after this line, so the process must have read it by the time the constructor
    // returns.
    meter_sim::SimProcess process(ZAV_METER_SIM, {"km5", "--state", path, "--set", "refuse=18:0xF1"});
    ::unlink(path);
    ASSERT_NE(process.port(), 0);
    boost::asio::io_context io;
    auto conn = tcp_poller::test_support::connect(io, process.port());
    const auto device = km5_device("№ 5-0042");
    const auto current = run(io, Km5Driver().poll_current(conn, device));
    EXPECT_EQ(current.log_lines[0], "КМ-5М: версия 2.10, модель КМ-5М (К), сер.№ 00050042");
    EXPECT_EQ(find(current.readings.at(0).values, "Q")->value, 100.25);
    async::CancellationToken cancel;
    // The refused search starts the read at index 0.
    const auto archive =
        run(io, Km5Driver().read_archive(
                    conn, device,
                    ArchiveRequest{PollDataType::Hourly, at(2024, 1, 1), {}, std::nullopt, std::uint16_t{2}}, cancel));
    // The state file sets three records and the request allows two, so the limit ends this read.
    EXPECT_EQ(archive.readings.size(), 2u);
    EXPECT_EQ(archive.readings.at(1).timestamp, *DateTime::from_civil(2024, 1, 1, 1));
    EXPECT_TRUE(process.stop());
}

}  // namespace
}  // namespace zav::driver
