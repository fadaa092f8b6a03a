/*
 * Checks the summary figures for a series of measurements: its median, its spread, its bar chart
 * and its change against a baseline. Each function is called on its own with literal inputs, so
 * the tests share no state and can run in any order. Several inputs lie at the ends of int64,
 * where plain differences or products would overflow.
 */
#include "utils/statistics.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace morvalen::utils {
namespace {

TEST(Statistics, MedianIsOneOfTheMeasurementsTheLowerForAnEvenCount) {
    // Sorted, the fourth series is 10, 20, 30, 40, and the lower middle value 20 is returned, not
    // the mean 25. An empty series gives 0.
    const std::vector<std::pair<std::vector<std::int64_t>, std::int64_t>> cases = {
        {{}, 0}, {{7}, 7}, {{3, 1, 2}, 2}, {{40, 10, 30, 20}, 20}, {{5, 5, 9, 9}, 5},
    };
    for (const auto& [values, median] : cases) EXPECT_EQ(Median(values), median) << ::testing::PrintToString(values);
}

TEST(Statistics, BarChartsScaleFromTheSmallestToTheLargest) {
    // The range is divided into seven steps and rounded to the nearest of eight bars. From 100 to
    // 130, the value 110 lies at 7 · 10 / 30 = 2.33, the third bar, and 120 at 4.67, the sixth. A
    // flat series has no range to divide by and takes the lowest bar.
    const std::vector<std::pair<std::vector<std::int64_t>, std::string>> cases = {
        {{}, ""},
        {{10, 20, 30, 40, 50, 60, 70, 80}, "▁▂▃▄▅▆▇█"},  // rising
        {{800, 100}, "█▁"},                              // falling
        {{42, 42, 42}, "▁▁▁"},                           // flat
        {{110, 120, 100, 130}, "▃▆▁█"},
        {{5}, "▁"},
    };
    for (const auto& [values, chart] : cases) EXPECT_EQ(BarChart(values), chart) << ::testing::PrintToString(values);
}

TEST(Statistics, ExtremeFiguresNeitherOverflowNorLeaveTheChart) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // The range of 1.8e19 exceeds int64 but fits in uint64. Zero lies at exactly 3.5 steps and
    // rounds up to the fifth bar.
    EXPECT_EQ(BarChart({-9000000000000000000, 9000000000000000000, 0}), "▁█▅");
    EXPECT_EQ(BarChart({kMin, kMax, kMax, kMin}), "▁██▁");
    // The fields are the smallest value, the median and the largest.
    EXPECT_EQ(SpreadOf({kMax, kMin, 0}), (Spread{kMin, 0, kMax}));
    EXPECT_EQ(SpreadOf({}), (Spread{0, 0, 0}));
}

TEST(Statistics, ChangesAgainstABaselineAreExact) {
    struct Case {
        std::int64_t value, baseline, percent;
        bool exceeds;
    };
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // The limit itself does not count: 115 is exactly 15 % above 100. Over a baseline of 0 a rise
    // to 1 exceeds the limit, but staying at 0 does not.
    for (const auto& c : std::vector<Case>{{115, 100, 15, false},
                                           {116, 100, 15, true},
                                           {1, 0, 15, true},
                                           {0, 0, 15, false},
                                           {kMax, kMax / 2, 1000, false},
                                           {kMax, 1, 1000, true},
                                           {-5, 100, 1, false}}) {
        EXPECT_EQ(ExceedsByMoreThan(c.value, c.baseline, c.percent), c.exceeds) << c.value << " " << c.baseline;
    }
    EXPECT_DOUBLE_EQ(*PercentChange(130, 100), 30.0);
    // A change from 0 has no percentage, so the result is absent.
    EXPECT_FALSE(PercentChange(130, 0));
    EXPECT_TRUE(PercentChange(kMax, 1));
}

}  // namespace
}  // namespace morvalen::utils
