// The shared Vzlet TSRV protocol: encodings, keys, identity text, and the record walk
// against a scripted meter. Python's struct and datetime serve as independent oracles.
#include "tcp_poller/driver/tsrv/vzlet.hpp"

#include "async/cancellation.hpp"
#include "fake_meter.hpp"
#include "tcp_poller/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace zav::driver::vzlet {
namespace {

using fake_meter::FakeMeter;
using fake_meter::hex;
using fake_meter::Script;
using fake_meter::with_crc;
using tcp_poller::test_support::connect;
using tcp_poller::test_support::python_lines;
using tcp_poller::test_support::run;
using tcp_poller::test_support::run_error;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

NaiveDateTime at(std::int32_t y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0) {
    // The final 0 is the fraction of a second; tests that need a fraction build the NaiveDateTime
    // themselves.
    return NaiveDateTime{y, mo, d, h, mi, s, 0};
}

TEST(VzletEncodings, ValuesOfTheWire) {
    // Three values back to back: at 0 the integer 5 with 0.5, at 8 the integer -1 with 0.5, at 16
    // the plain float 10.0.
    const auto d = hex("00 00 00 05 3F 00 00 00 FF FF FF FF 3F 00 00 00 41 20 00 00");
    EXPECT_DOUBLE_EQ(int_plus_float(d, 0), 5.5);
    EXPECT_DOUBLE_EQ(int_plus_float(d, 8), -0.5);
    EXPECT_FLOAT_EQ(be_f32(d, 16), 10.0f);
    // Offset 2 is the low half of the integer 5, so reading the bytes in the wrong order would
    // give 0x0500.
    EXPECT_EQ(be_u16(d, 2), 0x0005);
    EXPECT_EQ(be_u32(d, 8), 0xFFFFFFFFu);
    EXPECT_EQ(word_or_zero(hex("00 02"), 0), 2);
    EXPECT_EQ(word_or_zero(hex("00 02 00"), 1), 0);  // half a register is not there
    // 3 is just past the known codes, and 0x0101 has a low byte of 1, which catches a decoder that
    // drops the high byte.
    for (const auto& [word, code] :
         std::vector<std::pair<std::uint16_t, int>>{{0, 0}, {1, 1}, {2, 2}, {3, 0}, {0x0101, 0}}) {
        EXPECT_EQ(unit_code(word), code) << word;
    }
    EXPECT_TRUE(switch_on(1));
    // 0x0100 is what the word 1 looks like with its bytes swapped, so it must read as off.
    EXPECT_FALSE(switch_on(0x0100));
}

TEST(VzletEncodings, FloatsAndAccumulatedValuesAgreeWithPythonStruct) {
    // Seeded random bit patterns, NaNs and infinities among them, decoded by us and by struct.
    std::mt19937 random(20261213);
    std::vector<Bytes> samples;
    // Each sample is eight bytes used twice: the first four alone as a float, then the same four
    // as a signed integer with the last four as its fraction. The fixed seed repeats the same
    // samples on every run.
    for (int i = 0; i < 200; ++i) {
        Bytes b(8);
        for (auto& x : b) x = static_cast<std::uint8_t>(random());
        samples.push_back(b);
    }
    // Random bytes seldom hit the exact infinities, so they are added by hand: 7F 80 00 00 is plus
    // infinity, and as an integer part it is 2139095040, which leaves the sum infinite.
    samples.push_back(hex("7F 80 00 00 7F 80 00 00"));
    // 80 00 00 00 is negative zero as a float and the lowest 32-bit integer, -2147483648, as an
    // integer part; its fraction FF 80 00 00 is minus infinity.
    samples.push_back(hex("80 00 00 00 FF 80 00 00"));
    // One Python process decodes the whole list and prints a line per sample. Python adds in
    // double precision as int_plus_float does, and repr prints enough digits for strtod to restore
    // the exact double, so the results can be compared without a tolerance.
    std::string script = "import struct\nfor h in [";
    for (const auto& s : samples) script += "'" + fake_meter::to_hex(s) + "',";
    script +=
        "]:\n    b = bytes.fromhex(h)\n    f = struct.unpack('>f', b[:4])[0]\n"
        "    i = struct.unpack('>i', b[:4])[0] + struct.unpack('>f', b[4:])[0]\n"
        "    print(repr(f), repr(i))\n";
    const auto lines = python_lines(script);
    // The loop below indexes lines by sample number, so a short output from Python must stop the
    // test here.
    ASSERT_EQ(lines.size(), samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Each line holds two numbers split by its first space: the float, then the accumulated
        // value.
        const double f = std::strtod(lines[i].substr(0, lines[i].find(' ')).c_str(), nullptr);
        const double v = std::strtod(lines[i].substr(lines[i].find(' ') + 1).c_str(), nullptr);
        const double ours_f = be_f32(samples[i], 0);
        const double ours_v = int_plus_float(samples[i], 0);
        // NaN is not equal to itself, so it needs its own check; everything else, infinities
        // included, must match exactly.
        if (std::isnan(f)) EXPECT_TRUE(std::isnan(ours_f)) << lines[i];
        else EXPECT_EQ(ours_f, f) << lines[i];
        if (std::isnan(v)) EXPECT_TRUE(std::isnan(ours_v)) << lines[i];
        else EXPECT_EQ(ours_v, v) << lines[i];
    }
}

TEST(VzletKeys, RequestDataOfTheThreeForms) {
    struct Case {
        const char* name;
        std::uint16_t archive;
        ArchiveKey key;
        Bytes data;
    };
    // The expected bytes are written out by hand. 2024-01-01 is 1704067200 = 0x65920080, and index
    // 300 is 01 2C after mode 00. The calendar case reads second 9, minute 5, hour 7, day 14,
    // month 3, year 25, its half second dropped. The remaining cases sit on the limits: 1999 and
    // 2000 send the caller's year byte, 2255 and 2300 both send FF, one second before 1970 becomes
    // 0, and times past 2106-02-07 06:28:15 stay at FF FF FF FF.
    const std::vector<Case> cases{
        {"unix_2024", 0, unix_key(at(2024, 1, 1)), hex("00 00 00 01 01 65 92 00 80")},
        {"index_300", 4, IndexKey{300}, hex("00 04 00 01 00 01 2C")},
        {"calendar", 3, calendar_key(NaiveDateTime{2025, 3, 14, 7, 5, 9, 500'000'000}, 0),
         hex("00 03 00 01 01 09 05 07 0E 03 19")},
        {"calendar_1999", 3, calendar_key(at(1999, 12, 31, 23, 59, 59), 0), hex("00 03 00 01 01 3B 3B 17 1F 0C 00")},
        {"calendar_2000_own_byte", 3, calendar_key(at(2000, 6, 1), 0x64), hex("00 03 00 01 01 00 00 00 01 06 64")},
        {"calendar_2255", 1, calendar_key(at(2255, 1, 1), 0), hex("00 01 00 01 01 00 00 00 01 01 FF")},
        {"calendar_after_2255", 1, calendar_key(at(2300, 1, 1), 0), hex("00 01 00 01 01 00 00 00 01 01 FF")},
        {"unix_before_1970", 2, unix_key(at(1969, 12, 31, 23, 59, 59)), hex("00 02 00 01 01 00 00 00 00")},
        {"unix_last", 2, unix_key(at(2106, 2, 7, 6, 28, 15)), hex("00 02 00 01 01 FF FF FF FF")},
        {"unix_after_last", 2, unix_key(at(2106, 2, 7, 6, 28, 16)), hex("00 02 00 01 01 FF FF FF FF")},
        {"unix_far_future", 2, unix_key(at(3000, 1, 1)), hex("00 02 00 01 01 FF FF FF FF")},
    };
    for (const auto& c : cases) {
        // Comparing hex text instead of vectors makes a failure print the two requests in readable
        // form.
        EXPECT_EQ(fake_meter::to_hex(archive_request_data(c.archive, c.key)), fake_meter::to_hex(c.data)) << c.name;
    }
}

TEST(VzletKeys, UnixKeysAndRecordTimesAgreeWithPythonDatetime) {
    std::mt19937 random(17);
    // Fixed points where date arithmetic tends to break: the epoch itself, a leap day in a century
    // year, the first second beyond a signed 32-bit count, and the last second an unsigned one
    // holds.
    std::vector<NaiveDateTime> times{at(1970, 1, 1), at(2000, 2, 29, 12), at(2024, 1, 1), at(2038, 1, 19, 3, 14, 8),
                                     at(2106, 2, 7, 6, 28, 15)};
    for (int i = 0; i < 100; ++i) {
        // The generator yields the full range 0..4294967295, so each date fits a Unix key and the
        // clamp never hides a wrong conversion.
        const auto t = naive_from_unix(random());
        times.push_back(t);
    }
    std::string script = "import datetime\nE = datetime.datetime(1970, 1, 1)\nfor t in [";
    for (const auto& t : times) {
        script += fmt::format("({},{},{},{},{},{}),", t.year, t.month, t.day, t.hour, t.minute, t.second);
    }
    // Python turns each date into seconds and those seconds back into text, which gives an
    // independent answer for both directions.
    script +=
        "]:\n    s = int((datetime.datetime(*t) - E).total_seconds())\n"
        "    print(s, (E + datetime.timedelta(seconds=s)).strftime('%Y-%m-%d %H:%M:%S'))\n";
    const auto lines = python_lines(script);
    ASSERT_EQ(lines.size(), times.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
        const auto seconds = std::stoll(lines[i].substr(0, lines[i].find(' ')));
        EXPECT_EQ(unix_key(times[i]).seconds, seconds) << lines[i];
        // Starts from Python's seconds, not from our own key, so two opposite errors in the
        // conversions cannot cancel out.
        const auto back = naive_from_unix(seconds);
        EXPECT_EQ(fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", back.year, back.month, back.day, back.hour,
                              back.minute, back.second),
                  lines[i].substr(lines[i].find(' ') + 1));
    }
}

TEST(VzletRecordTime, EmptyMarksAndTheUpperBound) {
    EXPECT_TRUE(is_empty_record_time(0));
    EXPECT_TRUE(is_empty_record_time(0xFFFFFFFF));
    EXPECT_FALSE(is_empty_record_time(1));
    const auto to = NaiveDateTime{2025, 3, 5, 14, 0, 0, 900'000'000};  // the fraction does not count
    // The bound's 0.9 s is dropped, so a record at 14:00:00 is still inside and one at 14:00:01 is
    // already after it.
    const auto exact = unix_key(at(2025, 3, 5, 14)).seconds;
    EXPECT_FALSE(record_after(exact, to));
    EXPECT_TRUE(record_after(exact + 1, to));
    // One second later in the day but a day earlier: the whole date must be compared, not the time
    // of day alone.
    EXPECT_FALSE(record_after(exact - 86400 + 1, to));
}

TEST(VzletIdentity, TextOfTheAnswer) {
    struct Case {
        const char* name;
        Bytes data;
        std::string text;
    };
    const std::string tsrv = "\xD0\xA2\xD0\xA1\xD0\xA0\xD0\x92-024";  // ТСРВ-024
    // An invalid FF becomes the three-byte replacement character; the literal is split so that the
    // B after \xBD is not read as another hex digit. The blanks include the no-break space C2 A0
    // and the ideographic space E3 80 80, and the 0A is reached only once the NUL behind it is
    // gone. 1C and 1F are not White_Space in Unicode and stay. Texts with a NUL inside need an
    // explicit length, or the literal would end at it.
    const std::vector<Case> cases{
        {"trailing_zeros", hex("D0 A2 D0 A1 D0 A0 D0 92 2D 30 32 34 00 00 00"), tsrv},
        {"only_zeros", hex("00 00 00 00"), ""},
        {"empty", {}, ""},
        {"invalid_byte", hex("41 FF 42"),
         "A\xEF\xBF\xBD"
         "B"},
        {"white_space_both_ends", hex("20 09 C2 A0 41 42 E3 80 80 0A 00"), "AB"},
        {"separators_are_kept", hex("1C 41 1F"),
         "\x1C"
         "A\x1F"},
        {"nul_inside_is_kept", hex("41 00 42 00"), std::string("A\0B", 3)},
        {"zeros_then_blank", hex("41 00 20"), std::string("A\0", 2)},
    };
    for (const auto& c : cases) EXPECT_EQ(identity_text(c.data), c.text) << c.name;
}

// ---- The walk against a scripted meter ----

Bytes request(std::uint16_t archive, const ArchiveKey& key) {
    // Address 1 and function 0x41 open the frame, and the checksum closes it. The data comes from
    // the code under test, whose bytes the key test pins down, so the walk tests check which key
    // is asked and in what order.
    Bytes frame{0x01, 0x41};
    const auto data = archive_request_data(archive, key);
    frame.insert(frame.end(), data.begin(), data.end());
    return with_crc(frame);
}

// A record of `size` bytes timed `seconds`, the rest filled with the low byte of it.
Bytes record(std::uint32_t seconds, std::size_t size = 8) {
    // For 3600 (0x0E10) the default record is 00 00 0E 10 10 10 10 10. The size must be at least
    // 4, because the loop below writes the time without a check.
    Bytes r(size, static_cast<std::uint8_t>(seconds));
    for (int i = 0; i < 4; ++i) r[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seconds >> (24 - 8 * i));
    return r;
}

Bytes answer(const Bytes& rec) {
    // The length is a single byte, so a record in these tests can be at most 255 bytes long.
    Bytes frame{0x01, 0x41, static_cast<std::uint8_t>(rec.size())};
    frame.insert(frame.end(), rec.begin(), rec.end());
    return with_crc(frame);
}

// What one walk reported through its hooks, kept in separate lists so that a test can tell a quiet
// end from an empty place or a stall.
struct WalkRun {
    std::vector<std::uint32_t> records;  // times handed to the record handler
    std::vector<std::uint32_t> empties;  // n of the empty record
    std::vector<std::string> requests;   // "time" or the index
    std::vector<std::string> stalls;     // the warning of a walk that did not advance
    std::vector<modbus::ExchangeRecord> exchanges;
};

// Runs one whole walk with recording hooks and also checks the meter's side: the script must be
// played to its end without a failure, so a missing request fails the test as well as a wrong one.
// The hooks capture locals by reference, which holds because the walk is finished before the
// function returns.
WalkRun walk_against(FakeMeter& meter, const Walk& w, const async::CancellationToken& cancel = {}) {
    boost::asio::io_context io;
    auto c = connect(io, meter.port());
    WalkRun out;
    WalkHooks hooks;
    hooks.on_request = [&](const ArchiveKey& key, std::uint32_t) {
        const auto* index = std::get_if<IndexKey>(&key);
        // A calendar key would also be noted as "time"; the exact bytes are checked by the meter's
        // script.
        out.requests.push_back(index ? std::to_string(index->index) : "time");
    };
    hooks.on_record = [&](std::span<const std::uint8_t> rec, std::uint32_t) -> boost::asio::awaitable<bool> {
        out.records.push_back(record_time(rec));
        co_return true;
    };
    hooks.on_empty = [&](std::uint32_t n) -> boost::asio::awaitable<void> {
        out.empties.push_back(n);
        co_return;
    };
    DriverPollResult stalled;
    // With an empty output the warning lands in the log lines of `stalled`, from where it is moved
    // into the result after the run.
    hooks.on_stall = stall_line({}, stalled);
    run(io, archive_walk(c, w, cancel, hooks));
    out.stalls = std::move(stalled.log_lines);
    out.exchanges = tcp_poller::test_support::answered_exchanges(c);
    EXPECT_TRUE(meter.wait_finished());
    EXPECT_THAT(meter.failures(), IsEmpty());
    return out;
}

TEST(VzletWalk, FirstByTimeThenTheFollowingIndices) {
    const auto from = at(2024, 1, 1);
    FakeMeter meter(Script()
                        .expect(request(0, unix_key(from)))
                        .send(answer(record(1704067200)))
                        .expect(request(0, IndexKey{1}))
                        .send(answer(record(1704070800)))
                        .expect(request(0, IndexKey{2}))
                        .send(answer(record(1704074400))));
    // The count of 3 ends the walk: the script has no fourth request. After the request by time
    // the walk goes on at index 1, not at the start index 0.
    const auto r = walk_against(meter, Walk{0, unix_key(from), 0, 3, 8, std::nullopt});
    EXPECT_THAT(r.requests, ElementsAre("time", "1", "2"));
    EXPECT_THAT(r.records, ElementsAre(1704067200u, 1704070800u, 1704074400u));
    EXPECT_EQ(r.exchanges.size(), 3u);
}

TEST(VzletWalk, TheStartIndexWinsAndARecordAtToIsUsed) {
    const auto to = naive_from_unix(1000);
    FakeMeter meter(Script()
                        .expect(request(4, IndexKey{10}))
                        .send(answer(record(999)))
                        .expect(request(4, IndexKey{11}))
                        .send(answer(record(1000)))
                        .expect(request(4, IndexKey{12}))
                        .send(answer(record(1001))));
    // Five requests are allowed, but the third answer, timed 1001, lies after the bound of 1000.
    // It is asked for and then dropped, neither handed over nor reported as empty.
    const auto r = walk_against(meter, Walk{4, std::nullopt, 10, 5, 8, to});
    EXPECT_THAT(r.requests, ElementsAre("10", "11", "12"));
    EXPECT_THAT(r.records, ElementsAre(999u, 1000u));
    EXPECT_THAT(r.empties, IsEmpty());
}

TEST(VzletWalk, EndsAtAnEmptyRecordAtTheCountAndNeverWrapsTheIndex) {
    {
        FakeMeter meter(Script()
                            .expect(request(1, IndexKey{0}))
                            .send(answer(record(5)))
                            .expect(request(1, IndexKey{1}))
                            .send(answer(record(0xFFFFFFFF))));
        const auto r = walk_against(meter, Walk{1, std::nullopt, 0, 10, 8, std::nullopt});
        EXPECT_THAT(r.records, ElementsAre(5u));
        // The hook gets the request number, so the empty place at index 1 is reported as 2.
        EXPECT_THAT(r.empties, ElementsAre(2u));
    }
    {
        FakeMeter meter(Script{});
        // A count of 0 ends the walk before its first exchange, which the empty script confirms.
        EXPECT_THAT(walk_against(meter, Walk{1, std::nullopt, 0, 0, 8, std::nullopt}).requests, IsEmpty());
    }
    {
        FakeMeter meter(Script().expect(request(1, IndexKey{65535})).send(answer(record(7))));
        // The count would allow 99 more requests, but the next index would be 65536, so the walk
        // stops instead of asking index 0 again.
        const auto r = walk_against(meter, Walk{1, std::nullopt, 65535, 100, 8, std::nullopt});
        EXPECT_THAT(r.requests, ElementsAre("65535"));
        EXPECT_THAT(r.records, ElementsAre(7u));
    }
    {
        FakeMeter meter(Script{});
        async::CancellationToken cancel;
        // The token is cancelled before the walk starts, so even the first request is not sent.
        cancel.cancel();
        EXPECT_THAT(walk_against(meter, Walk{1, std::nullopt, 0, 5, 8, std::nullopt}, cancel).requests, IsEmpty());
    }
}

// A meter that does not advance (the same record again, a record of an earlier time, a record
// of the same second) ends the walk with a warning; what was read before stays handed
// over. A journal's events may share a second: only the same event again ends its walk.
TEST(VzletWalk, ARecordThatDoesNotAdvanceEndsTheWalkWithAWarning) {
    // Byte 5 is the first but one after the four time bytes; these tests use it as the index a
    // record names for its successor.
    const auto named_index = [](std::span<const std::uint8_t> r) { return static_cast<std::uint16_t>(r[5]); };
    // `used` lists the times that must reach on_record before the walk ends, and `stalled` says
    // whether the end must come with a warning.
    struct Case {
        const char* what;
        std::vector<Bytes> answers;
        bool shared_times = false;
        std::vector<std::uint32_t> used;
        bool stalled = true;
    };
    // A record of `seconds` that names `next` as the index after it.
    const auto named = [](std::uint32_t seconds, std::uint8_t next) {
        auto r = record(seconds);
        r[5] = next;
        return r;
    };
    const Bytes first = named(3600, 1);
    Bytes same_second = named(3600, 2);
    // Same time as `first` but other contents, which is how two journal events within one second
    // look. In an ordinary archive equal times would already be a stall.
    same_second[6] = 0x42;
    // In the second case the time falls from 7200 to 16 (0x10). The journal case accepts 3600
    // twice because the contents differ, then ends without a warning at an empty record. In the
    // last case the third answer repeats the second byte for byte, so only two records are used.
    const Case cases[] = {
        {"the same record again", {first, first}, false, {3600}},
        {"an earlier record", {first, named(7200, 2), named(0x10, 3)}, false, {3600, 7200}},
        {"a journal event of the same second",
         {first, same_second, named(3601, 3), named(0xFFFFFFFF, 4)},
         true,
         {3600, 3600, 3601},
         false},
        {"the same journal event again", {first, same_second, same_second}, true, {3600, 3600}},
    };
    for (const auto& c : cases) {
        Script script;
        std::uint16_t index = 0;
        for (const auto& rec : c.answers) {
            script.expect(request(3, IndexKey{index})).send(answer(rec));
            // The script follows the named index just as the walk should, so a walk that merely
            // counted on, or asked again after a stall, would not match it.
            index = rec[5];
        }
        FakeMeter meter(std::move(script));
        // The limit of 100 is far above the number of answers, so it cannot be what ends the walk.
        Walk w{3, std::nullopt, 0, 100, 8, std::nullopt};
        w.shared_times = c.shared_times;
        boost::asio::io_context io;
        auto conn = connect(io, meter.port());
        std::vector<std::uint32_t> used;
        DriverPollResult stalled;
        const auto& stalls = stalled.log_lines;
        WalkHooks hooks;
        hooks.on_record = [&](std::span<const std::uint8_t> rec, std::uint32_t) -> boost::asio::awaitable<bool> {
            used.push_back(record_time(rec));
            co_return true;
        };
        hooks.on_stall = stall_line({}, stalled);
        hooks.next_index = named_index;
        const async::CancellationToken cancel;
        run(io, archive_walk(conn, w, cancel, hooks));
        EXPECT_EQ(used, c.used) << c.what;
        // A fatal check, because the next lines read the first warning and would index an empty
        // list otherwise.
        ASSERT_EQ(stalls.size(), c.stalled ? 1u : 0u) << c.what;
        if (c.stalled) {
            // Only the fixed opening is compared; the rest of the line depends on the record's
            // time.
            EXPECT_TRUE(stalls[0].starts_with("Архив не продвигается: запись за ")) << stalls[0];
        }
        EXPECT_TRUE(meter.wait_finished()) << c.what;
    }
}

TEST(VzletWalk, AFailedExchangeEndsTheWalkWithItsError) {
    // The first exchange succeeds so that the error comes from the middle of a walk, not from its
    // start.
    FakeMeter meter(Script()
                        .expect(request(2, IndexKey{0}))
                        .send(answer(record(5)))
                        .expect(request(2, IndexKey{1}))
                        .send(answer(record(6, 7))));  // one byte short of the minimum
    boost::asio::io_context io;
    auto c = connect(io, meter.port());
    WalkHooks hooks;
    hooks.on_record = [](std::span<const std::uint8_t>, std::uint32_t) -> boost::asio::awaitable<bool> {
        co_return true;
    };
    const async::CancellationToken cancel;
    // The walk is a temporary taken by reference; it lives until the end of this full expression,
    // and the coroutine has finished by then.
    const auto error = run_error(io, archive_walk(c, Walk{2, std::nullopt, 0, 5, 8, std::nullopt}, cancel, hooks));
    EXPECT_STREQ(error.what(), "Длина ответа: ожидалось 8, получено 7");
    // The short second answer is not counted among the answered exchanges, which leaves the first
    // one.
    EXPECT_EQ(tcp_poller::test_support::answered_exchanges(c).size(), 1u);
}

}  // namespace
}  // namespace zav::driver::vzlet
