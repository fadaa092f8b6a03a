#include "utils/series.hpp"

#include <gtest/gtest.h>

namespace morvalen::utils {
namespace {

TEST(Series, MedianIsOneOfTheMeasurementsTheLowerForAnEvenCount) {
    const std::vector<std::pair<std::vector<std::int64_t>, std::int64_t>> cases = {
        {{}, 0}, {{7}, 7}, {{3, 1, 2}, 2}, {{40, 10, 30, 20}, 20}, {{5, 5, 9, 9}, 5},
    };
    for (const auto& [values, median] : cases) EXPECT_EQ(Median(values), median) << ::testing::PrintToString(values);
}

TEST(Series, BarChartsScaleFromTheSmallestToTheLargest) {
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

}  // namespace
}  // namespace morvalen::utils
