// The fuzzing entry under a fixed-seed mutation loop over the golden frames: every run
// walks the same inputs, so a fault found here is found again.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

// Declared by hand, as libFuzzer's entry point comes with no header. The C linkage must match the
// definition, which has to be linked into this test.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using ByteVector = std::vector<std::uint8_t>;

std::vector<ByteVector> golden_frames() {
    std::vector<ByteVector> frames;
    const std::filesystem::path dir =
        std::filesystem::path(ZAV_SOURCE_DIR) / "zav_common/src/protocol/qt_codec/testdata";
    // Throws when the directory does not exist, so a wrong ZAV_SOURCE_DIR fails the test rather
    // than yielding no frames.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".frame") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        frames.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return frames;
}

// One mutation: a bit flip, an interesting byte or 32-bit word, a cut, a repeated
// stretch, or a removed byte.
void mutate(ByteVector& b, std::mt19937& rng) {
    // An earlier cut or removal can leave nothing. `at` would then compute 0 - 1 as its upper
    // bound and return an index outside the buffer, so one random byte is added instead.
    if (b.empty()) {
        b.push_back(static_cast<std::uint8_t>(rng()));
        return;
    }
    const auto at = [&] { return std::uniform_int_distribution<std::size_t>(0, b.size() - 1)(rng); };
    static constexpr std::uint32_t words[] = {0,      1,          2,          3,          4,          8,
                                              11,     12,         13,         0x7F,       0x80,       0xFF,
                                              0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFC, 0xFFFFFFF8};
    switch (rng() % 6) {
        case 0: b[at()] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        // Only the word's low byte is used: 0xFFFFFFFC writes 0xFC.
        case 1: b[at()] = static_cast<std::uint8_t>(words[rng() % std::size(words)]); break;
        case 2: {
            // Rounds down to a multiple of four, then writes the low byte first. In a buffer of
            // six bytes, position 5 becomes 4 and only two bytes of the word fit.
            const std::size_t p = at() & ~std::size_t{3};
            const std::uint32_t w = words[rng() % std::size(words)];
            for (std::size_t i = 0; i < 4 && p + i < b.size(); ++i) b[p + i] = static_cast<std::uint8_t>(w >> (8 * i));
            break;
        }
        // `at` is below the current size, so this removes at least one byte and may remove them
        // all.
        case 3: b.resize(at()); break;
        case 4: {
            const std::size_t p = at();
            const std::size_t n = std::min<std::size_t>(b.size() - p, 1 + rng() % 16);
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(p), b.begin() + static_cast<std::ptrdiff_t>(p),
                     b.begin() + static_cast<std::ptrdiff_t>(p + n));
            break;
        }
        default: b.erase(b.begin() + static_cast<std::ptrdiff_t>(at())); break;
    }
}

TEST(FrameMutation, DecoderSurvivesMutatedGoldenFrames) {
    const auto frames = golden_frames();
    // Without this an empty directory would let the test pass having tried nothing.
    ASSERT_FALSE(frames.empty());
    std::mt19937 rng(20240501);
    for (const auto& frame : frames) {
        for (int round = 0; round < 1500; ++round) {
            // Each round starts from the golden frame again, so an input is at most four mutations
            // away from it.
            ByteVector input = frame;
            const int mutations = 1 + static_cast<int>(rng() % 4);
            for (int m = 0; m < mutations; ++m) mutate(input, rng);
            // The entry point must accept size 0, as the mutations can empty the input. The return
            // value is a minor check; a crash or an escaping exception is the failure this loop
            // looks for.
            EXPECT_EQ(LLVMFuzzerTestOneInput(input.data(), input.size()), 0);
        }
    }
}

}  // namespace
