/*
 * Checks the statistics that decide whether two series of run times differ: spread, outliers,
 * Mann–Whitney p values, shift intervals, Holm's correction and the sample sizes needed. Most
 * tests walk a table of inputs and known results, and the failure message names the case. Two
 * generators build long series from a formula, so large inputs stay reproducible without being
 * written out. The random test instead passes one seeded generator through its loops, so its
 * counts depend on the order of the draws. Some functions are also held against each other, such
 * as the p value of fully separated samples against the smallest possible one.
 */
#include "utils/significance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <utility>

namespace morvalen::utils {
namespace {

// The distance from kMin to kMax is 2^64 − 1, which no int64 holds, so sums or differences taken
// in int64 would overflow on these inputs.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// The expected values that use it are written for a 64-bit std::size_t, where it is 2^64 − 1.
constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();

TEST(Significance, MeanAndSampleDeviationStayExactOnExtremes) {
    struct Case {
        std::vector<std::int64_t> values;
        double mean;
        double stddev;
    };
    // An empty series yields 0 for both figures, and a single value has deviation 0, since n − 1
    // would divide by zero. For -3 and -1 the squared distances from -2 add up to 2, divided by 1,
    // hence √2.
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
        // The comparison allows 4 units in the last place. Near 2^63 neighbouring doubles are 1024
        // or more apart, so the literal for kMax itself rounds to 2^63.
        EXPECT_DOUBLE_EQ(mean, c.mean) << ::testing::PrintToString(c.values);
        EXPECT_DOUBLE_EQ(stddev, c.stddev) << ::testing::PrintToString(c.values);
    }
}

// Expected sets from tests/support/significance_reference.py (exact fractions).
TEST(Significance, OutliersAreFarOutByTheOrdinaryMedianAndMad) {
    struct Case {
        std::vector<std::int64_t> values;
        // Positions in values, counted from 0 and in ascending order, not the outlying figures
        // themselves.
        std::vector<std::size_t> outliers;
    };
    // A value's score is 0.6745 times its distance from the median, divided by the MAD. The limit
    // depends on the number of values: it is 25 for 5 of them, while for 6 it lies between the
    // 22.39 of 187 (0.6745 · 83 / 2.5) and the 22.66 of 188 (0.6745 · 84 / 2.5).
    const std::vector<Case> cases = {
        {{}, {}},
        {{10, 10, 10, 1000}, {}},  // fewer than 5 runs: no verdict
        {{100, 102, 98, 101, 99}, {}},
        {{100, 104, 97, 101, 99, 1000, 103, 98, 102, 100}, {5}},  // one 10× run among nine alike
        {{50, 50, 50, 50, 50, 500, 50, 50, 50, 50}, {5}},         // MAD 0 counts as 1 ms
        {{50, 50, 50, 50, 51}, {}},
        // 5 values: beyond 25; 0.6745 · 37 = 24.96 is not, 0.6745 · 38 = 25.63 is.
        {{50, 50, 50, 50, 87}, {}},
        {{50, 50, 50, 50, 88}, {4}},
        // Median 104 and MAD 2.5, both means of two middle values (the lower ones, 103 and 2, would flag 187).
        {{100, 101, 103, 105, 106, 187}, {}},
        {{100, 101, 103, 105, 106, 188}, {5}},
        {{10, 11, 12, 13, 14, 600, -500}, {5, 6}},          // both sides of the median
        {{kMax, kMax - 1, kMax - 2, kMax - 3, kMin}, {4}},  // a distance of 2^64 − 3, beyond int64
        {{kMin, 0, 0, 0, 0, 0, 0, 0, 0, 0, kMax}, {0, 10}},
        {{kMin, kMin, 0, kMax, kMax}, {}},  // MAD 2^63 − 1
    };
    for (const auto& c : cases) EXPECT_EQ(Outliers(c.values), c.outliers) << ::testing::PrintToString(c.values);
}

// Normal draws by Box–Muller from mt19937_64, whose output the standard fixes,
// so that the counts below are the same with every library.
class Draws {
public:
    // The seed fixes the whole sequence, so two objects with the same seed give the same draws.
    explicit Draws(std::uint64_t seed) : engine_(seed) {}
    // Box–Muller gives two independent draws from two uniforms; the second is kept for the next call.
    double Normal() {
        // The exchange empties the spare while returning it. Without that, the same draw would
        // come back on every later call.
        if (spare_) return *std::exchange(spare_, std::nullopt);
        // The two uniforms are taken in separate statements because their order matters: within
        // one expression the compiler could call them either way round, and the series would
        // differ.
        const double radius = std::sqrt(-2 * std::log(uniform()));
        const double angle = 2 * std::numbers::pi * uniform();
        spare_ = radius * std::sin(angle);
        return radius * std::cos(angle);
    }

private:
    // The shift leaves 53 random bits, as many as a double holds exactly, and the divisor is 2^53.
    // The added half keeps 0 out, whose logarithm would make the radius infinite.
    double uniform() { return (static_cast<double>(engine_() >> 11) + 0.5) / 9007199254740992.0; }  // (0, 1)
    std::optional<double> spare_;
    std::mt19937_64 engine_;
};

TEST(Significance, OutlierWarningsAreRareOnOrdinaryPages) {
    // 1,000 series per page shape and per size from 5 to 100 runs: pages of
    // 100 ± 15 ms and log-normal ones (median 100 ms, σ = 0.3), rounded to
    // whole milliseconds as the service reports them. At most 1 % may warn.
    constexpr int kSeries = 1000;
    struct Shape {
        std::string name;
        // Takes the generator by reference, so that each draw moves the shared sequence on.
        std::function<std::int64_t(Draws&)> draw;
    };
    const std::vector<Shape> shapes = {
        {"normal", [](Draws& d) { return std::llround(100 + 15 * d.Normal()); }},
        {"log-normal", [](Draws& d) { return std::llround(100 * std::exp(0.3 * d.Normal())); }},
    };
    // Both shapes and all sizes draw from this one sequence. Reordering the shapes, or changing
    // the sizes or kSeries, gives the later series other values and so other counts.
    Draws draws(20261219);
    for (const auto& shape : shapes) {
        int worst = 0;
        for (std::size_t runs = 5; runs <= 100; ++runs) {
            int warned = 0;
            std::vector<std::int64_t> series(runs);
            for (int i = 0; i < kSeries; ++i) {
                // Refills every element before the check, so nothing remains of the previous
                // series in the reused vector.
                for (auto& total : series) total = shape.draw(draws);
                // Counts a series once, however many outliers it has.
                if (!Outliers(series).empty()) ++warned;
            }
            // The limit is 10 of the 1,000 series and holds for each size separately, so one bad
            // size cannot hide behind a good average.
            EXPECT_LE(warned, kSeries / 100) << shape.name << ", " << runs << " runs";
            worst = std::max(worst, warned);
        }
        // The upper limit alone would also pass if Outliers returned nothing for every series, so
        // each shape must warn at least once at some size.
        EXPECT_GT(worst, 0) << shape.name << ": the rule never warns at all";
    }
}

// The end is excluded: 200000 gives the 100,000 values 0, 2, … 199998. An odd sample value
// therefore ties with none of them. An end of 0 or less gives an empty series.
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
        // In the shifted case all five samples lie above the baseline. Of the C(10, 5) = 252
        // arrangements, this one and its mirror image are the most extreme, so p is 2 / 252 =
        // 0.0079365.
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
        // The tolerance is a billionth of the expected p. A fixed 1e-9 would accept 0 where
        // 8.6e-32 is expected.
        EXPECT_NEAR(MannWhitneyP(c.baseline, c.sample), c.p, c.p * 1e-9) << c.name << ", sides swapped";
    }
}

TEST(Significance, SamplesAboveEveryBaselineValueReachTheSmallestPossibleP) {
    const auto baseline = EvenNumbersBelow(200000);
    // The largest baseline value is 199998, so the sample lies wholly above it and without ties,
    // the most extreme arrangement there is.
    const std::vector<std::int64_t> sample = {200001, 200003, 200005, 200007, 200009, 200011, 200013, 200015};
    // The 100000 must match the number of values EvenNumbersBelow returns, as the two functions
    // are compared for the same sizes.
    EXPECT_NEAR(MannWhitneyP(sample, baseline), SmallestPossibleP(8, 100000), 1e-9 * SmallestPossibleP(8, 100000));
}

// Builds a repeatable, scattered series with many ties. With base 100, step 37, offset 5 and
// modulus 29 it starts 105, 113, 121, since 5, 42 and 79 leave 5, 13 and 21. For a step and offset
// of 0 or more, the values stay from base to base + modulus − 1. The modulus must not be 0.
std::vector<std::int64_t> FormulaSeries(std::size_t count, std::int64_t base, std::int64_t step, std::int64_t offset,
                                        std::int64_t modulus) {
    std::vector<std::int64_t> values;
    for (std::size_t j = 0; j < count; ++j)
        values.push_back(base + (static_cast<std::int64_t>(j) * step + offset) % modulus);
    return values;
}

TEST(Significance, ShiftEstimatesAndIntervalsAgreeWithTheReference) {
    struct Case {
        std::string name;
        std::vector<std::int64_t> sample;
        std::vector<std::int64_t> baseline;
        double alpha;
        // Holds the shift, then the low and high ends. The first case has 25 differences, sorted
        // 4, 6, 6, … 18, 20, 21: the middle one is 12, and at 0.05 the ends are the third from
        // each side, 6 and 18. At 0.01 they move out to 4 and 21. Three against three cannot get
        // below p = 2 / 20, so that interval spans all differences, 5 to 12.
        ShiftInterval expected;
    };
    // From tests/support/significance_reference.py: every pairwise difference
    // listed and sorted, the exact U distribution by enumerating all
    // arrangements, the normal quantile from Python's statistics.NormalDist.
    const std::vector<Case> cases = {
        {"shifted, exact", {110, 112, 115, 118, 121}, {100, 101, 103, 104, 106}, 0.05, {12, 6, 18}},
        {"shifted, exact at 0.01", {110, 112, 115, 118, 121}, {100, 101, 103, 104, 106}, 0.01, {12, 4, 21}},
        {"even number of pairs", {10, 14, 19, 23}, {9, 11, 12, 20}, 0.05, {3, -10, 14}},
        {"too few for 95 %: the widest", {30, 31, 32}, {20, 22, 25}, 0.05, {9, 5, 12}},
        {"noisy, exact against 20",
         {212, 187, 240, 199, 226, 205, 231},
         {180, 195, 176, 201, 188, 169, 192, 183, 207, 174, 190, 185, 198, 179, 193, 171, 186, 203, 181, 194},
         0.05,
         {27.5, 11, 43}},
        {"ties: normal approximation", {10, 20, 20, 30}, {20, 30, 30, 40, 50}, 0.05, {-10, -30, 0}},
        {"more than 8 on both sides",
         {131, 140, 128, 152, 137, 149, 144, 133, 156, 139, 147, 142},
         {120, 126, 118, 135, 124, 129, 122, 117, 130, 125},
         0.05,
         {17, 10, 24}},
        {"more than 8 at 0.001",
         {131, 140, 128, 152, 137, 149, 144, 133, 156, 139, 147, 142},
         {120, 126, 118, 135, 124, 129, 122, 117, 130, 125},
         0.001,
         {17, 3, 31}},
        {"a faster sample",
         {100, 98, 103, 97, 101, 99, 102, 96, 104},
         {110, 108, 113, 107, 111, 109, 112},
         0.05,
         {-10, -13, -7}},
        {"all equal", {70, 70, 70}, {70, 70}, 0.05, {0, 0, 0}},
        {"one against one", {5}, {3}, 0.05, {2, 2, 2}},
        {"int64 extremes",
         {kMax, kMax - 1},
         {kMin, kMin + 1, 0},
         0.05,
         {18446744073709551616.0, 9223372036854775808.0, 18446744073709551616.0}},
        {"100 against 100", FormulaSeries(100, 100, 37, 5, 29), FormulaSeries(100, 95, 53, 11, 31), 0.05, {4, 1, 6}},
        {"100 against 100 at 0.01",
         FormulaSeries(100, 100, 37, 5, 29),
         FormulaSeries(100, 100, 53, 11, 31),
         0.01,
         {-1, -5, 2}},
        {"8 against 1000, exact",
         FormulaSeries(8, 100, 37, 5, 29),
         FormulaSeries(1000, 95, 53, 11, 31),
         0.05,
         {1, -6, 8}},
    };
    for (const auto& c : cases) {
        const auto estimate = ShiftEstimate(c.sample, c.baseline, c.alpha);
        // An absent estimate must end the test here, before it is dereferenced.
        ASSERT_TRUE(estimate) << c.name;
        EXPECT_DOUBLE_EQ(estimate->shift, c.expected.shift) << c.name;
        EXPECT_DOUBLE_EQ(estimate->low, c.expected.low) << c.name;
        EXPECT_DOUBLE_EQ(estimate->high, c.expected.high) << c.name;
    }
    // With one side empty there are no differences to take a median of, so the result is absent.
    // That differs from MannWhitneyP, which gives 1 for an empty side.
    EXPECT_FALSE(ShiftEstimate({}, {1, 2}, 0.05));
    EXPECT_FALSE(ShiftEstimate({1, 2}, {}, 0.05));
}

TEST(Significance, ShiftZerosLeftUnwrittenCountAsWrittenOut) {
    // A layer that most traces lack: its zeros are counted, never written out.
    struct Case {
        std::vector<std::int64_t> sample;
        std::size_t sampleZeros;
        std::vector<std::int64_t> baseline;
        std::size_t baselineZeros;
    };
    // Zeros may be both written and counted: -4, 0, 6 with 2 more stands for five values, three of
    // them zeros.
    const std::vector<Case> cases = {
        {{5, 9, 7}, 4, {3, 4}, 6},       {{}, 3, {1, 2}, 0},  // a side of zeros only
        {{-4, 0, 6}, 2, {0, 0, 1}, 1},   {{12}, 999, {11}, 999},
        {{1, 2, 3, 4, 5}, 0, {2, 3}, 0},  // no zeros: the exact interval
    };
    for (const auto& c : cases) {
        std::vector<std::int64_t> sample = c.sample;
        std::vector<std::int64_t> baseline = c.baseline;
        // Writes the counted zeros out after the listed values, giving the plain overload the same
        // series in full.
        sample.resize(sample.size() + c.sampleZeros, 0);
        baseline.resize(baseline.size() + c.baselineZeros, 0);
        for (const double alpha : {0.05, 0.01}) {
            const auto counted = ShiftEstimate(c.sample, c.sampleZeros, c.baseline, c.baselineZeros, alpha);
            const auto written = ShiftEstimate(sample, baseline, alpha);
            ASSERT_TRUE(counted && written);
            // Compared without tolerance, so both overloads must arrive at the very same doubles.
            EXPECT_EQ(*counted, *written) << sample.size() << " against " << baseline.size();
        }
    }
    // No values and no counted zeros make an empty side, even against five zeros. An empty list
    // with a count above 0 does give an estimate.
    EXPECT_FALSE(ShiftEstimate({}, 0, {}, 5, 0.05));
}

// The smallest p is multiplied by the number of values, the next by one less, and so on. For 0.01,
// 0.04, 0.03, 0.005 that gives 0.005 · 4 = 0.02, 0.01 · 3 = 0.03, 0.03 · 2 = 0.06 and 0.04 · 1 =
// 0.04, which is raised to the 0.06 before it. The results return to the positions of their
// inputs.
TEST(Significance, HolmAdjustsInTheOrderGiven) {
    // From tests/support/significance_reference.py.
    const std::vector<std::pair<std::vector<double>, std::vector<double>>> cases = {
        {{}, {}},
        {{0.2}, {0.2}},
        {{0.012, 0.3, 0.04}, {0.036000000000000004, 0.3, 0.08}},
        {{0.01, 0.04, 0.03, 0.005}, {0.03, 0.06, 0.06, 0.02}},  // never below an earlier one
        {{0.5, 0.6}, {1, 1}},                                   // capped
        {{0.02, 0.02, 0.02}, {0.06, 0.06, 0.06}},
        {{0.001, 0.2, 0.011, 0.049, 0.8}, {0.005, 0.4, 0.044, 0.14700000000000002, 0.8}},
    };
    for (const auto& [p, adjusted] : cases) {
        const auto got = HolmAdjusted(p);
        // The sizes must agree before the loop indexes both vectors.
        ASSERT_EQ(got.size(), adjusted.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], adjusted[i]) << i;
    }
}

TEST(Significance, SmallestPossiblePIsTwoOverTheArrangements) {
    struct Case {
        std::size_t n1;
        std::size_t n2;
        double p;
    };
    // There are C(n1 + n2, n1) arrangements, so swapping the sizes changes nothing. For 1 and
    // kSizeMax the sum of the sizes is 2^64, which wraps to 0 in a 64-bit std::size_t.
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
        // Inclusive: where 40 samples are needed, a maximum of 40 finds them and 39 does not.
        std::size_t maxSamples;
        std::optional<std::size_t> needed;
    };
    // The p must be strictly below alpha, so an alpha of 0 has no answer, and neither has NaN,
    // which compares false with everything. The cases up to kSizeMax rule out trying one count
    // after another, which could take 2^64 steps.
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
