#include "utils/significance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace morvalen::utils {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();

TEST(Significance, MeanAndSampleDeviationStayExactOnExtremes) {
    struct Case {
        std::vector<std::int64_t> values;
        double mean;
        double stddev;
    };
    const std::vector<Case> cases = {
        {{}, 0, 0},
        {{7}, 7, 0},
        {{2, 4, 4, 4, 5, 5, 7, 9}, 5, 2.138089935299395},  // √(32 / 7): divided by n − 1
        {{-3, -1}, -2, std::sqrt(2.0)},
        {{kMax, kMax, kMax}, 9223372036854775807.0, 0},  // a constant series does not spread
        {{kMin, kMin}, -9223372036854775808.0, 0},
        {{kMin, kMax}, -0.5, 13043817825332782211.6},  // (2^64 − 1) / √2
    };
    for (const auto& c : cases) {
        const auto [mean, stddev] = MeanAndDeviation(c.values);
        EXPECT_DOUBLE_EQ(mean, c.mean) << ::testing::PrintToString(c.values);
        EXPECT_DOUBLE_EQ(stddev, c.stddev) << ::testing::PrintToString(c.values);
    }
}

TEST(Significance, OutliersHaveAModifiedZScoreBeyondThreeAndAHalf) {
    struct Case {
        std::vector<std::int64_t> values;
        std::vector<std::size_t> outliers;
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{100, 102, 98, 101, 99}, {}},
        {{10, 11, 12, 13, 14, 100, -80}, {5, 6}},  // both sides of the median
        // Median 0, MAD 1000: 0.6745 · 5190 / 1000 = 3.5007 is out, 0.6745 · 5188 / 1000 = 3.4993 is not.
        {{0, 1000, -1000, 1000, -1000, 5190, -5188}, {5}},
        // MAD 0: the mean distance (45) scales instead, 450 / (1.253314 · 45) = 7.98.
        {{50, 50, 50, 50, 50, 500, 50, 50, 50, 50}, {5}},
        {{42, 42, 42, 42}, {}},  // no spread at all
        // A distance of 2^64 − 3 from the median, beyond int64.
        {{kMax, kMax - 1, kMax - 2, kMax - 3, kMin}, {4}},
        {{kMin, 0, 0, 0, 0, 0, 0, 0, 0, 0, kMax}, {0, 10}},  // MAD 0, mean distance (2^64 − 1) / 11
        {{kMin, kMin, 0, kMax, kMax}, {}},                   // MAD 2^63 − 1
    };
    for (const auto& c : cases) EXPECT_EQ(Outliers(c.values), c.outliers) << ::testing::PrintToString(c.values);
}

std::vector<std::int64_t> EvenNumbersBelow(std::int64_t end) {
    std::vector<std::int64_t> values;
    for (std::int64_t value = 0; value < end; value += 2) values.push_back(value);
    return values;
}

TEST(Significance, MannWhitneyPAgreesWithTheReference) {
    struct Case {
        std::string name;
        std::vector<std::int64_t> sample;
        std::vector<std::int64_t> baseline;
        double p;
    };
    // Expected values from scipy 1.10: scipy.stats.mannwhitneyu(sample, baseline, alternative='two-sided',
    // method='exact' without ties when a side has at most 8 values, else 'asymptotic'); the 8 against 100 000
    // cases (beyond scipy's exact method) by counting the arrangements with exact integers.
    const std::vector<Case> cases = {
        {"shifted", {110, 112, 115, 118, 121}, {100, 101, 103, 104, 106}, 0.007936507936507936},
        {"interleaved", {1, 3, 5, 7, 9}, {2, 4, 6, 8, 10}, 0.6904761904761905},
        {"noisy, exact against 20",
         {212, 187, 240, 199, 226, 205, 231},
         {180, 195, 176, 201, 188, 169, 192, 183, 207, 174, 190, 185, 198, 179, 193, 171, 186, 203, 181, 194},
         0.0009751922795401056},
        {"ties among few", {10, 20, 20, 30}, {20, 30, 30, 40, 50}, 0.09934224785346528},
        {"more than 8 on both sides",
         {131, 140, 128, 152, 137, 149, 144, 133, 156, 139, 147, 142},
         {120, 126, 118, 135, 124, 129, 122, 117, 130, 125},
         0.00032611086815760885},
        {"more than 8 with ties", {5, 6, 6, 7, 7, 7, 8, 8, 9, 10}, {4, 5, 5, 6, 6, 6, 7, 7, 8, 9}, 0.16560902708349712},
        {"one against one", {5}, {3}, 1},
        {"all equal", {70, 70, 70}, {70, 70}, 1},
        {"all equal, more than 8", std::vector<std::int64_t>(9, 4), std::vector<std::int64_t>(12, 4), 1},
        {"empty sample", {}, {1, 2, 3}, 1},
        {"empty baseline", {1, 2, 3}, {}, 1},
        {"int64 extremes, exact", {kMax, kMax - 1, kMax - 2}, {kMin, kMin + 1, -1, 0}, 0.05714285714285714},
        {"int64 extremes, ties", {kMax, kMax, kMin, 0}, {kMin, kMin, kMax, -1, 0}, 0.4448330086365213},
        {"8 against 100 000",
         {120001, 130001, 140001, 150001, 160001, 170001, 180001, 190001},
         EvenNumbersBelow(200000),
         0.005400241054241789},
        {"8 against 100 000, all above but a few",
         {199999, 199997, 199995, 199993, 199991, 199989, 199987, 199985},
         EvenNumbersBelow(200000),
         8.59313000397469e-32},
    };
    for (const auto& c : cases) {
        // Two-sided: which side is the sample does not matter.
        EXPECT_NEAR(MannWhitneyP(c.sample, c.baseline), c.p, c.p * 1e-9) << c.name;
        EXPECT_NEAR(MannWhitneyP(c.baseline, c.sample), c.p, c.p * 1e-9) << c.name << ", sides swapped";
    }
}

TEST(Significance, SamplesAboveEveryBaselineValueReachTheSmallestPossibleP) {
    const auto baseline = EvenNumbersBelow(200000);
    const std::vector<std::int64_t> sample = {200001, 200003, 200005, 200007, 200009, 200011, 200013, 200015};
    EXPECT_NEAR(MannWhitneyP(sample, baseline), SmallestPossibleP(8, 100000), 1e-9 * SmallestPossibleP(8, 100000));
}

TEST(Significance, SmallestPossiblePIsTwoOverTheArrangements) {
    struct Case {
        std::size_t n1;
        std::size_t n2;
        double p;
    };
    const std::vector<Case> cases = {
        {1, 5, 2.0 / 6},
        {5, 1, 2.0 / 6},
        {0, 5, 1},  // 2 / 1, capped
        {1, 1, 1},
        {5, 5, 2.0 / 252},
        {8, 100000, 8.061097564704213e-36},  // 2 / C(100008, 8)
        {1, kSizeMax, 2 / 18446744073709551616.0},
        {100000, 100000, 0},  // far below the smallest double
        {kSizeMax, kSizeMax, 0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(SmallestPossibleP(c.n1, c.n2), c.p) << c.n1 << " and " << c.n2;
}

TEST(Significance, SamplesNeededIsTheFewestThatCanGetBelowAlpha) {
    struct Case {
        std::size_t baseline;
        double alpha;
        std::size_t maxSamples;
        std::optional<std::size_t> needed;
    };
    const std::vector<Case> cases = {
        {5, 0.05, 100, 3},  // 2/C(6,1) = 0.33, 2/C(7,2) = 0.095, 2/C(8,3) = 0.036
        {5, 0.05, 2, std::nullopt},
        {0, 0.05, 100, std::nullopt},  // nothing to compare with
        {1, 0.05, 100, 40},            // 2/(k + 1) < 0.05 first at k = 40: 2/40 is not below
        {1, 0.05, 40, 40},
        {1, 0.05, 39, std::nullopt},
        {1, 0.01, 100, std::nullopt},  // needs 200
        {100000, 0.05, 100, 1},
        {5, 0.05, 0, std::nullopt},
        {5, 0, 100, std::nullopt},
        {5, std::nan(""), 100, std::nullopt},
        {1, 1e-300, kSizeMax, std::nullopt},  // would need 2e300 samples
        {2, 1e-12, kSizeMax, 1999999},        // 2/C(k + 2, 2) < 1e-12
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SamplesNeeded(c.baseline, c.alpha, c.maxSamples), c.needed)
            << c.baseline << " at " << c.alpha << " up to " << c.maxSamples;
    }
}

}  // namespace
}  // namespace morvalen::utils
