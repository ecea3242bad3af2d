#include "system/descriptors.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using zav::system::HeldDescriptor;

// A token counts once for as long as it lives, wherever it is moved, and a token moved over
// another gives back the one that was there.
TEST(HeldDescriptor, CountsOnceWhileAliveThroughMoves) {
    const auto base = HeldDescriptor::now();
    {
        HeldDescriptor first;
        EXPECT_EQ(HeldDescriptor::now(), base + 1);
        HeldDescriptor moved(std::move(first));
        EXPECT_EQ(HeldDescriptor::now(), base + 1);
        std::optional<HeldDescriptor> other(std::in_place);
        EXPECT_EQ(HeldDescriptor::now(), base + 2);
        *other = std::move(moved);
        EXPECT_EQ(HeldDescriptor::now(), base + 1);
        std::vector<HeldDescriptor> many(3);
        many.push_back(std::move(*other));  // the vector moves its tokens as it grows
        other.reset();
        EXPECT_EQ(HeldDescriptor::now(), base + 4);
        many.erase(many.begin());
        EXPECT_EQ(HeldDescriptor::now(), base + 3);
    }
    EXPECT_EQ(HeldDescriptor::now(), base);
}

// Each share is a tenth of the limit within its own bounds; without a limit, the most of each.
TEST(DescriptorShares, ATenthOfTheLimitWithinEachShareBounds) {
    struct Case {
        std::optional<std::size_t> limit;
        std::size_t reserve, answer_files, meter_connections;
    };
    const Case cases[] = {
        {400, 40, 40, 40},
        {1'024, 102, 102, 102},
        {20'000, 1'000, 1'000, 2'000},
        {1'048'576, 1'000, 1'000, 2'000},
        {5, 0, 0, 1},
        {std::nullopt, 1'000, 1'000, 2'000},
    };
    for (const auto& c : cases) {
        const auto shares = zav::system::DescriptorShares::of(c.limit);
        const auto name = c.limit ? std::to_string(*c.limit) : std::string("none");
        EXPECT_EQ(shares.reserve, c.reserve) << name;
        EXPECT_EQ(shares.answer_files, c.answer_files) << name;
        EXPECT_EQ(shares.meter_connections, c.meter_connections) << name;
    }
}

TEST(OpenDescriptors, FollowsWhatTheProcessOpensAndCloses) {
    const auto before = zav::system::open_descriptors();
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(zav::system::open_descriptors(), before + 1);
    ::close(fd);
    EXPECT_EQ(zav::system::open_descriptors(), before);
    const auto limit = zav::system::descriptor_limit();
    if (limit) {
        EXPECT_GT(*limit, before);
    }
}

}  // namespace
