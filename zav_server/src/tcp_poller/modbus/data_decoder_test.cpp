/*
 * Runs the byte readers over small hand-written buffers and compares integers, float bit patterns
 * and BCD values with known results. Tables of named cases drive the tests, so a failure tells
 * which reader and offset went wrong. Valid reads come first; a separate table then takes reads
 * that run beyond the buffer and checks the sizes carried by the ModbusError they throw.
 */
#include "tcp_poller/modbus/data_decoder.hpp"

#include "tcp_poller/modbus/error.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <vector>

namespace zav::modbus {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The sixteen nibbles all differ, so a swapped byte, a swapped word or a wrong offset changes the
// result.
const Bytes counting = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};

TEST(ByteReaders, IntegersInEveryOrder) {
    struct Case {
        const char* reader;
        // Widened to 64 bits so that one table holds readers of different widths. The readers run
        // while the table is being built, so one that throws ends the test before any comparison.
        std::uint64_t got;
        std::uint64_t expected;
    };
    // Word-swapped means the low register comes first while the bytes inside a register stay
    // big-endian: 12 34 56 78 gives 0x56781234. The last row reads zero bytes at offset 8, exactly
    // the end of the buffer, which is allowed and gives 0.
    const Case cases[] = {
        {"be_u16 at 0", be_u16(counting, 0), 0x1234},
        {"be_u16 at 1", be_u16(counting, 1), 0x3456},
        {"le_u16 at 0", le_u16(counting, 0), 0x3412},
        {"le_u16 at 6", le_u16(counting, 6), 0xF0DE},
        {"be_u32 at 0", be_u32(counting, 0), 0x12345678},
        {"be_u32 at 4", be_u32(counting, 4), 0x9ABCDEF0},
        {"le_u32 at 0", le_u32(counting, 0), 0x78563412},
        {"le_u32 at 4", le_u32(counting, 4), 0xF0DEBC9A},
        {"word_swapped_u32 at 0", word_swapped_u32(counting, 0), 0x56781234},
        {"word_swapped_u32 at 4", word_swapped_u32(counting, 4), 0xDEF09ABC},
        {"be_uint 3 at 0", be_uint(counting, 0, 3), 0x123456},
        {"le_uint 3 at 0", le_uint(counting, 0, 3), 0x563412},
        {"be_uint 8 at 0", be_uint(counting, 0, 8), 0x123456789ABCDEF0},
        {"le_uint 8 at 0", le_uint(counting, 0, 8), 0xF0DEBC9A78563412},
        {"be_uint 1 at 7", be_uint(counting, 7, 1), 0xF0},
        {"le_uint 0 at 8", le_uint(counting, 8, 0), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.reader;
}

TEST(ByteReaders, FloatsKeepTheirBitPatterns) {
    struct Case {
        const char* reader;
        Bytes bytes;
        std::function<float(std::span<const std::uint8_t>)> read;
        std::uint32_t bits;
    };
    const Case cases[] = {
        {"be_f32 10", {0x41, 0x20, 0x00, 0x00}, [](auto d) { return be_f32(d, 0); }, 0x41200000},
        {"le_f32 10", {0x00, 0x00, 0x20, 0x41}, [](auto d) { return le_f32(d, 0); }, 0x41200000},
        {"word_swapped_f32 10", {0x00, 0x00, 0x41, 0x20}, [](auto d) { return word_swapped_f32(d, 0); }, 0x41200000},
        {"be_f32 at 1", {0xFF, 0xC0, 0x49, 0x0F, 0xDB}, [](auto d) { return be_f32(d, 1); }, 0xC0490FDB},
        {"le_f32 NaN payload", {0x01, 0x00, 0xC0, 0x7F}, [](auto d) { return le_f32(d, 0); }, 0x7FC00001},
    };
    // Bits are compared instead of floats because a NaN is unequal even to itself, and its payload
    // would go unchecked.
    for (const auto& c : cases) EXPECT_EQ(std::bit_cast<std::uint32_t>(c.read(c.bytes)), c.bits) << c.reader;

    // Four big-endian words, the lowest first.
    const Bytes one_and_a_half = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3F, 0xF8};
    EXPECT_EQ(word_swapped_f64(one_and_a_half, 0), 1.5);
    // Four different words show a wrong word order that 1.5, with its single non-zero word, could
    // miss.
    const Bytes pattern = {0xCD, 0xEF, 0x89, 0xAB, 0x45, 0x67, 0x01, 0x23};
    EXPECT_EQ(std::bit_cast<std::uint64_t>(word_swapped_f64(pattern, 0)), 0x0123456789ABCDEFu);
}

TEST(ByteReaders, ShortBytesAreRefusedWithTheirLengths) {
    using Read = std::function<void(std::span<const std::uint8_t>)>;
    struct Case {
        const char* reader;
        std::size_t size;
        Read read;
        // Offset plus width, the size the buffer would have needed: four bytes at offset 5 need 9.
        // A zero-byte read at offset 3 of two bytes is refused as well, needing 3.
        std::size_t expected;
    };
    const Case cases[] = {
        {"be_u16 of nothing", 0, [](auto d) { be_u16(d, 0); }, 2},
        {"le_u16 of one byte", 1, [](auto d) { le_u16(d, 0); }, 2},
        {"be_u16 over an odd end", 3, [](auto d) { be_u16(d, 2); }, 4},
        {"be_u32 of three bytes", 3, [](auto d) { be_u32(d, 0); }, 4},
        {"le_u32 over the end", 8, [](auto d) { le_u32(d, 5); }, 9},
        {"word_swapped_u32 of two words less one byte", 3, [](auto d) { word_swapped_u32(d, 0); }, 4},
        {"be_f32 over the end", 7, [](auto d) { be_f32(d, 4); }, 8},
        {"le_f32 of three bytes", 3, [](auto d) { le_f32(d, 0); }, 4},
        {"word_swapped_f32 of three bytes", 3, [](auto d) { word_swapped_f32(d, 0); }, 4},
        {"word_swapped_f64 of seven bytes", 7, [](auto d) { word_swapped_f64(d, 0); }, 8},
        {"be_uint over the end", 8, [](auto d) { be_uint(d, 6, 3); }, 9},
        {"le_uint past the end", 2, [](auto d) { le_uint(d, 3, 0); }, 3},
        {"be_u16 far past the end", 8, [](auto d) { be_u16(d, 10); }, 12},
    };
    for (const auto& c : cases) {
        const Bytes bytes(c.size, 0xAA);
        try {
            c.read(bytes);
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << c.reader << ": read";
        } catch (const ModbusError& e) {
            EXPECT_EQ(e.kind(), ModbusError::Kind::Length) << c.reader;
            EXPECT_EQ(e.expected(), c.expected) << c.reader;
            EXPECT_EQ(e.received(), c.size) << c.reader;
        }
    }
}

// The value is high nibble times ten plus low nibble, without a digit check: 0x1A gives 10 + 10 =
// 20 and 0xFF gives 150 + 15 = 165.
TEST(ByteReaders, BcdByteCountsNibblesAboveNineWithTheirValue) {
    const std::pair<std::uint8_t, unsigned> cases[] = {
        {0x00, 0}, {0x07, 7}, {0x42, 42}, {0x99, 99}, {0x1A, 20}, {0xA0, 100}, {0xFF, 165},
    };
    for (const auto& [byte, value] : cases) EXPECT_EQ(bcd_byte(byte), value) << int{byte};
}

}  // namespace
}  // namespace zav::modbus
