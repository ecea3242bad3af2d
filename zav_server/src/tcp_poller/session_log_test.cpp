// A poll's protocol log within its bounds: the first and the last exchanges and lines kept,
// every exchange and byte counted, what is left out named in a line where it was, and the
// stored document within the bytes the bounds give whatever the poll's length.

#include "tcp_poller/session_log.hpp"

#include "tcp_poller/exchange_recorder.hpp"

#include <bson/bson.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zav::tcp_poller {
namespace {

using namespace std::chrono_literals;
using modbus::ExchangeLog;
using modbus::ExchangeLogBounds;
using modbus::ExchangeRecord;
using ::testing::ElementsAre;

constexpr std::size_t kLots = std::size_t{1} << 30;

// Exchange `i`: one request byte, `answer` answer bytes, every fifth failed.
ExchangeRecord exchange(std::size_t i, std::size_t answer = 2) {
    std::optional<std::string> error;
    if (i % 5 == 4) error = "Таймаут ответа: 5s";
    return ExchangeRecord{
        {static_cast<std::uint8_t>(i)}, modbus::Bytes(answer, 0xAB), "#" + std::to_string(i), error, 1ms};
}

std::vector<std::uint32_t> sequences(const records::ProtocolLog& log) {
    std::vector<std::uint32_t> out;
    for (const auto& e : log.exchanges) out.push_back(e.sequence);
    return out;
}

struct Case {
    const char* name;
    ExchangeLogBounds bounds;
    std::size_t exchanges;
    std::vector<std::uint32_t> kept;  // the sequences stored
    const char* note;                 // the line naming what was left out, or none
};

// Whatever is left out, the counters count all: 8 of every 10 exchanges ok, 1 request byte
// and 2 answer bytes each.
TEST(ExchangeLogBounds, TheFirstAndTheLastAreKeptAndTheRestCountedAndNamed) {
    const auto cost = modbus::exchange_cost(exchange(14));  // a failed one, the dearest of 10 to 99
    const std::vector<Case> cases{
        {"within the bounds", {3, kLots, 4, kLots}, 7, {0, 1, 2, 3, 4, 5, 6}, nullptr},
        {"past the counts",
         {3, kLots, 4, kLots},
         20,
         {0, 1, 2, 16, 17, 18, 19},
         "Лог сокращён: обмены 3–15 не сохранены (13 из 20), сохранены первые 3 и последние 4"},
        {"past the bytes",
         {50, 2 * cost, 50, 3 * cost},
         40,
         {0, 1, 37, 38, 39},
         "Лог сокращён: обмены 2–36 не сохранены (35 из 40), сохранены первые 2 и последние 3"},
        {"only an end",
         {0, 0, 2, kLots},
         30,
         {28, 29},
         "Лог сокращён: обмены 0–27 не сохранены (28 из 30), сохранены первые 0 и последние 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExchangeLog log(c.bounds);
        for (std::size_t i = 10; i < 10 + c.exchanges; ++i) log.add(exchange(i));
        records::ProtocolLog stored;
        complete_protocol_log(stored, log, LogLines{});
        EXPECT_EQ(sequences(stored), c.kept);
        EXPECT_EQ(stored.exchanges.back().description, "#" + std::to_string(9 + c.exchanges));
        EXPECT_EQ(stored.exchanges_ok + stored.exchanges_err, c.exchanges);
        EXPECT_EQ(stored.exchanges_err, c.exchanges / 5);
        EXPECT_EQ(stored.bytes_tx_ok + stored.bytes_tx_err, c.exchanges);
        EXPECT_EQ(stored.bytes_rx_ok + stored.bytes_rx_err, 2 * c.exchanges);
        EXPECT_EQ(log.seen(), c.exchanges);
        if (!c.note) {
            EXPECT_TRUE(stored.log_lines.empty());
            continue;
        }
        ASSERT_EQ(stored.log_lines.size(), 1u);
        EXPECT_EQ(stored.log_lines[0].after_sequence, log.first_kept());
        EXPECT_EQ(stored.log_lines[0].text, c.note);
    }
}

// An answer that alone outgrows the end's bytes is left out with the end before it, so that
// what is left out stays one run: the next exchanges are kept after it.
TEST(ExchangeLogBounds, AnAnswerLargerThanTheEndLeavesOneRunOut) {
    ExchangeLog log({1, kLots, 3, 4096});
    for (std::size_t i = 0; i < 4; ++i) log.add(exchange(i));
    log.add(exchange(4, 2000));  // 6 KiB as stored
    log.add(exchange(5));
    records::ProtocolLog stored;
    complete_protocol_log(stored, log, LogLines{});
    EXPECT_EQ(sequences(stored), (std::vector<std::uint32_t>{0, 5}));
    EXPECT_EQ(stored.bytes_rx_err, 2000u);
    ASSERT_EQ(stored.log_lines.size(), 1u);
    EXPECT_EQ(stored.log_lines[0].text.rfind("Лог сокращён: обмены 1–4 не сохранены (4 из 6)", 0), 0u);
}

// The lines are kept so too, and each note stands where its gap is, the numbers never
// decreasing along the lines.
TEST(LogLineBounds, LinesAreKeptAtBothEndsAndTheNotesStandWhereTheGapsAre) {
    ExchangeLog exchanges({2, kLots, 2, kLots});
    LogLineBounds bounds;
    bounds.first = 2;
    bounds.last = 2;
    LogLines lines(bounds);
    for (std::size_t i = 0; i < 10; ++i) {
        exchanges.add(exchange(i));
        lines.add(exchanges.seen(), "строка " + std::to_string(i));
    }
    records::ProtocolLog stored;
    complete_protocol_log(stored, exchanges, lines);
    EXPECT_THAT(stored.log_lines,
                ElementsAre(records::LogEntry{1, "строка 0"}, records::LogEntry{2, "строка 1"},
                            records::LogEntry{2, "Лог сокращён: строки не сохранены (6 из 10)"},
                            records::LogEntry{2,
                                              "Лог сокращён: обмены 2–7 не сохранены (6 из 10), сохранены первые "
                                              "2 и последние 2"},
                            records::LogEntry{9, "строка 8"}, records::LogEntry{10, "строка 9"}));
}

// The texts a read handed over join the poll's lines after its exchanges; those they left out
// count as left out there.
TEST(LogLineBounds, TextsOfAReadJoinAfterItsExchangesWithWhatTheyLeftOut) {
    LogLineBounds bounds;
    bounds.first = 1;
    bounds.last = 2;
    bounds.text_most = 8;
    LogLines texts(bounds);
    for (const char* t : {"a", "b", "c", "d", "длинная строка"}) texts.add(0, t);
    LogLines lines(bounds);
    lines.add(3, "ок");
    lines.add_all(7, texts);
    EXPECT_EQ(lines.seen(), 6u);
    EXPECT_EQ(lines.left_out(), 3u);
    std::vector<records::LogEntry> kept(lines.begin(), lines.end());
    EXPECT_THAT(kept, ElementsAre(records::LogEntry{3, "ок"}, records::LogEntry{7, "d"}, records::LogEntry{7, "дл…"}));
}

// The longest poll stores a log within the bounds: 13,000 exchanges of 255-byte long frames
// (an M-Bus meter's walk) with a line each take 256 KiB at most as stored, and say how many
// they leave out.
TEST(ProtocolLogBounds, ALongWalkStoresWithinTheBytesOfItsBounds) {
    const ProtocolLogSettings settings;
    ExchangeLog exchanges(settings.exchanges);
    LogLines lines(settings.lines);
    for (std::size_t i = 0; i < 13'000; ++i) {
        exchanges.add(ExchangeRecord{modbus::Bytes(5, 0x10), modbus::Bytes(261, 0x68), "СКС-3: REQ_UD2 (FCB=1)",
                                     std::nullopt, 120ms});
        lines.add(exchanges.seen(), "Запись " + std::to_string(i) + ": 01.01.2024 00:00, повтор даты");
    }
    records::ProtocolLog log;
    complete_protocol_log(log, exchanges, lines);
    const auto document = records::protocol_log_to_bson(log);
    EXPECT_LE(document.get()->len, 256u * 1024);
    EXPECT_GE(document.get()->len, 128u * 1024) << "the bounds are used, not left empty";
    EXPECT_LE(exchanges.kept_bytes(), settings.exchanges.first_bytes + settings.exchanges.last_bytes);
    EXPECT_EQ(log.exchanges_ok, 13'000u);
    EXPECT_EQ(log.bytes_rx_ok, 13'000u * 261);
    EXPECT_EQ(log.exchanges.back().sequence, 12'999u);
    std::size_t notes = 0;
    for (const auto& line : log.log_lines) notes += line.text.rfind("Лог сокращён: ", 0) == 0;
    EXPECT_EQ(notes, 2u);
    // Along the lines the numbers never decrease.
    for (std::size_t i = 1; i < log.log_lines.size(); ++i)
        EXPECT_LE(log.log_lines[i - 1].after_sequence, log.log_lines[i].after_sequence) << i;
}

}  // namespace
}  // namespace zav::tcp_poller
