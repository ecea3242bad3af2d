// The TSRV-026/042 archive catalogue: kinds, data types, requests and time points.
#include "tcp_poller/driver/tsrv/vzlet_tsrv042/kinds.hpp"

#include "fake_meter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zav::driver::tsrv042 {
namespace {

using fake_meter::hex;
using fake_meter::to_hex;
using records::PollDataType;
using testing::ElementsAre;
using testing::ElementsAreArray;
using G = ArchiveGranularity;

// Parts left out default to midnight, and the last field stays 0, so the expected points carry no
// fraction.
NaiveDateTime at(std::int32_t y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0) {
    return NaiveDateTime{y, mo, d, h, mi, s, 0};
}

// Seconds are printed too, so a point left at 10:59:59 instead of 10:00:00 shows up as a
// difference in the text.
std::vector<std::string> texts(const std::vector<NaiveDateTime>& points) {
    std::vector<std::string> out;
    for (const auto& t : points) {
        out.push_back(
            fmt::format("{:02}.{:02}.{:04} {:02}:{:02}:{:02}", t.day, t.month, t.year, t.hour, t.minute, t.second));
    }
    return out;
}

TEST(Tsrv042Kinds, ArchiveNumbersSkip22AndTheCatalogueHoldsItsRows) {
    // Kinds 0 to 21 equal their archive number and later ones are one higher: kind 21 gives 21,
    // kind 22 gives 23 and kind 27 gives 28. No kind may yield 22.
    for (std::uint8_t k = 0; k < kind_count; ++k) {
        EXPECT_EQ(archive_number_for_kind(k), k <= 21 ? k : k + 1) << int(k);
        EXPECT_NE(archive_number_for_kind(k), 22);
    }
    const auto& minute = kind_info(22);
    EXPECT_EQ(minute.name, "Минутный датчиков");
    EXPECT_EQ(minute.layout, Layout::Minute);
    EXPECT_EQ(minute.min_len, 138);
    EXPECT_EQ(minute.capacity, 46080u);
    EXPECT_EQ(kind_info(21).min_len, 36);
    EXPECT_EQ(kind_info(19).capacity, 100u);
    EXPECT_FALSE(kind_info(18).granularity);
    EXPECT_EQ(kind_info(27).prefix, "sensor");
    // 28 is one past the last kind; the lookup has to throw there instead of reading beyond the
    // table.
    EXPECT_THROW(kind_info(28), std::out_of_range);
    // Collecting over all the kinds also catches an extra kind that has become primary, which four
    // separate checks would let through.
    std::vector<int> primary;
    for (std::uint8_t k = 0; k < kind_count; ++k) {
        if (is_primary_kind(k)) primary.push_back(k);
    }
    EXPECT_THAT(primary, ElementsAre(0, 1, 2, 23));
}

TEST(Tsrv042Kinds, KindsOfEachDataType) {
    struct Case {
        PollDataType type;
        std::vector<std::uint8_t> kinds;
        std::uint64_t min_capacity;
    };
    const std::vector<Case> cases{
        {PollDataType::Hourly, {0, 3, 6, 9, 12}, 4320},  {PollDataType::Daily, {1, 4, 7, 10, 13}, 1800},
        {PollDataType::Monthly, {2, 5, 8, 11, 14}, 192}, {PollDataType::Integral, {23, 24, 25, 26, 27}, 16},
        {PollDataType::EmergencyDaily, {7, 10}, 1800},   {PollDataType::Events, {15, 16, 17, 18, 19, 20, 21}, 100},
    };
    // ASSERT_TRUE leaves the test before the empty optional would be dereferenced. The order of
    // the kinds matters as well, since it is the order in which the driver reads them.
    for (const auto& c : cases) {
        const auto kinds = kinds_for_data_type(c.type);
        ASSERT_TRUE(kinds) << records::poll_data_type_name(c.type);
        EXPECT_THAT(*kinds, ElementsAreArray(c.kinds));
        EXPECT_EQ(min_capacity_of_kinds(*kinds), c.min_capacity);
    }
    for (const auto type : {PollDataType::Current, PollDataType::Archive, PollDataType::ProtectedJournal}) {
        EXPECT_FALSE(kinds_for_data_type(type));
    }
    // With no kinds there is nothing to limit the capacity, so the result is the neutral element
    // of a minimum.
    EXPECT_EQ(min_capacity_of_kinds({}), std::numeric_limits<std::uint64_t>::max());
}

TEST(Tsrv042Kinds, RequestsByIndexAndByTime) {
    // Numbers go high byte first: kind 22 is archive 23, sent as 00 17, and index 300 is sent as
    // 01 2C.
    EXPECT_EQ(to_hex(index_request(archive_number_for_kind(22), 300)), "00 17 00 01 00 01 2C");
    // After the archive number, the 00 01 and the access byte 01 come second, minute, hour, day,
    // month and year less 2000: 09 05 07 0E 03 19 is 07:05:09 on 14.03.2025.
    EXPECT_EQ(to_hex(time_request(3, at(2025, 3, 14, 7, 5, 9))), "00 03 00 01 01 09 05 07 0E 03 19");
    // The year has a single byte, so 1999 is held at 00 and 2300 at FF instead of wrapping round.
    EXPECT_EQ(to_hex(time_request(0, at(1999, 7, 1))), "00 00 00 01 01 00 00 00 01 07 00");
    EXPECT_EQ(to_hex(time_request(0, at(2300, 7, 1))), "00 00 00 01 01 00 00 00 01 07 FF");
}

TEST(Tsrv042Kinds, TimePoints) {
    struct Case {
        const char* name;
        NaiveDateTime from, to;
        G g;
        std::uint64_t count;
        std::vector<std::string> points;
    };
    // The cases cover the alignment of `from` (31 January 10:30 starts at 1 January), an inclusive
    // `to`, the cut by count, the leap day of 2024, the change of year within minutes and an empty
    // result when `from` lies after `to`.
    const std::vector<Case> cases{
        {"month",
         at(2025, 1, 31, 10, 30),
         at(2025, 4, 1),
         G::Month,
         100,
         {"01.01.2025 00:00:00", "01.02.2025 00:00:00", "01.03.2025 00:00:00", "01.04.2025 00:00:00"}},
        {"month_count_2",
         at(2025, 1, 31, 10, 30),
         at(2025, 4, 1),
         G::Month,
         2,
         {"01.01.2025 00:00:00", "01.02.2025 00:00:00"}},
        {"hour",
         at(2025, 5, 5, 10, 59, 59),
         at(2025, 5, 5, 12),
         G::Hour,
         100,
         {"05.05.2025 10:00:00", "05.05.2025 11:00:00", "05.05.2025 12:00:00"}},
        {"day_over_month_end",
         at(2024, 2, 28, 13),
         at(2024, 3, 1, 0, 0, 1),
         G::Day,
         100,
         {"28.02.2024 00:00:00", "29.02.2024 00:00:00", "01.03.2024 00:00:00"}},
        {"year",
         at(2023, 6, 1),
         at(2025, 1, 1),
         G::Year,
         100,
         {"01.01.2023 00:00:00", "01.01.2024 00:00:00", "01.01.2025 00:00:00"}},
        {"minute",
         at(2025, 1, 1, 23, 58, 30),
         at(2025, 1, 2),
         G::Minute,
         100,
         {"01.01.2025 23:58:00", "01.01.2025 23:59:00", "02.01.2025 00:00:00"}},
        {"from_after_to", at(2025, 1, 2), at(2025, 1, 1), G::Hour, 100, {}},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(texts(time_points(c.from, c.to, c.g, c.count)), ElementsAreArray(c.points)) << c.name;
    }
}

TEST(Tsrv042Kinds, AMergeWindowLongerThanTheArchivesIsAnchoredAtItsEnd) {
    // Without a start the interactive poll asks from 1970: the points are the last 4320
    // hours up to the current hour, not the first hours of 1970.
    const auto now = at(2026, 12, 13, 16, 48, 12);
    // 4320 hours are 180 days. The aligned end is 13.12.2026 16:00 and the start lies 4319 steps
    // before it: 180 days back is 16.06.2026 16:00, and one hour later is 17:00.
    const auto hourly = merge_points(at(1970, 1, 1), now, G::Hour, 4320, 4320);
    ASSERT_EQ(hourly.size(), 4320u);
    EXPECT_THAT(texts({hourly.back()}), ElementsAre("13.12.2026 16:00:00"));
    EXPECT_THAT(texts({hourly.front()}), ElementsAre("16.06.2026 17:00:00"));
    // A record limit counts forward from the anchored start.
    EXPECT_THAT(texts(merge_points(at(1970, 1, 1), now, G::Hour, 4320, 2)),
                ElementsAre("16.06.2026 17:00:00", "16.06.2026 18:00:00"));
    // Months and years step by the calendar.
    EXPECT_THAT(texts(merge_points(at(1970, 1, 1), at(2025, 3, 15), G::Month, 3, 10)),
                ElementsAre("01.01.2025 00:00:00", "01.02.2025 00:00:00", "01.03.2025 00:00:00"));
    // The capacity of 2 leaves only 2024 and 2025, although the count would allow 10 points.
    EXPECT_THAT(texts(merge_points(at(2000, 1, 1), at(2025, 3, 15), G::Year, 2, 10)),
                ElementsAre("01.01.2024 00:00:00", "01.01.2025 00:00:00"));
    // A period the archives hold whole starts at its own start.
    EXPECT_THAT(texts(merge_points(at(2025, 5, 5, 10, 30), at(2025, 5, 5, 12), G::Hour, 4320, 3)),
                ElementsAre("05.05.2025 10:00:00", "05.05.2025 11:00:00", "05.05.2025 12:00:00"));
    // The limiting case: the period holds exactly as many starts as the capacity, 10:00, 11:00 and
    // 12:00, so none of them may be lost.
    EXPECT_EQ(merge_points(at(2025, 5, 5, 10), at(2025, 5, 5, 12), G::Hour, 3, 10).size(), 3u);
}

}  // namespace
}  // namespace zav::driver::tsrv042
