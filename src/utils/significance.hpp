#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Whether a series of measurements differs from a baseline series, and the
// spread and outliers of one series. Pure code: the values come from the
// service, so any int64 (extremes and negatives included) is handled without
// overflow.
namespace morvalen::utils {

struct MeanDeviation {
    double mean = 0;
    double stddev = 0;
};

// The mean and the sample standard deviation (divided by n - 1) of `values`;
// both 0 for no values, the deviation 0 for a single one.
MeanDeviation MeanAndDeviation(const std::vector<std::int64_t>& values);
// The same of `values` and `zeros` more values of 0, without writing them out.
MeanDeviation MeanAndDeviation(const std::vector<std::int64_t>& values, std::size_t zeros);

// The fewest values the outlier rule looks at: below it the median and MAD
// of a handful of runs say too little to blame one of them.
inline constexpr std::size_t kFewestForOutliers = 5;

// The indexes, in input order, of the far-out values: those whose modified
// z-score 0.6745 · |x − median| / MAD exceeds 10 + 75 / n, n values being
// given. Median and MAD (the median of |x − median|) are the ordinary ones,
// the mean of the two middle values for an even count. A MAD below 1 ms (at
// least half the runs took the same whole number of milliseconds) counts as
// 1 ms, the resolution of the figures. The threshold keeps the warning to at
// most 1 % of series of normal or log-normal pages of 5 to 100 runs (its
// test counts it) and still flags one 10× run among nine alike. None for
// fewer than kFewestForOutliers values.
std::vector<std::size_t> Outliers(const std::vector<std::int64_t>& values);

// The two-sided p-value of the Mann–Whitney U test that `sample` and
// `baseline` come from the same distribution: the exact distribution of U
// when one side has at most 8 values and no value repeats, otherwise the
// normal approximation with tie and continuity corrections. 1 when either
// side is empty or every value is equal.
double MannWhitneyP(const std::vector<std::int64_t>& sample, const std::vector<std::int64_t>& baseline);
// The same with `sampleZeros` and `baselineZeros` more values of 0 on each
// side, without writing them out: the cost is that of the values given.
double MannWhitneyP(const std::vector<std::int64_t>& sample, std::size_t sampleZeros,
                    const std::vector<std::int64_t>& baseline, std::size_t baselineZeros);

// The Hodges–Lehmann estimate of how much `sample` is shifted against
// `baseline` (the median of all differences sample − baseline, the mean of
// the two middle ones for an even count) and its distribution-free confidence
// interval at 1 − alpha, [d(k), d(m·n + 1 − k)] of the ordered differences:
// k is the smallest count whose lower tail P(U ≤ k) reaches alpha / 2 (at
// least 1), from the exact distribution of U where MannWhitneyP uses it,
// otherwise from the normal approximation with the tie and continuity
// corrections. Milliseconds, as the values. None when a side is empty.
struct ShiftInterval {
    double shift = 0;
    double low = 0;
    double high = 0;

    bool operator==(const ShiftInterval&) const = default;
};
std::optional<ShiftInterval> ShiftEstimate(const std::vector<std::int64_t>& sample,
                                           const std::vector<std::int64_t>& baseline, double alpha);
// The same with `sampleZeros` and `baselineZeros` more values of 0 on each side,
// without writing them out: equal values are counted once, so a layer most
// traces lack costs what its few values cost.
std::optional<ShiftInterval> ShiftEstimate(const std::vector<std::int64_t>& sample, std::size_t sampleZeros,
                                           const std::vector<std::int64_t>& baseline, std::size_t baselineZeros,
                                           double alpha);

// The Holm–Bonferroni adjusted p-values of several tests, in their order:
// sorted ascending, the i-th of m (from 0) is max over j ≤ i of
// min(1, (m − j) · p(j)). Rejecting where the adjusted value is below alpha
// keeps the chance of any false rejection among them at alpha.
std::vector<double> HolmAdjusted(const std::vector<double>& pValues);

// The smallest two-sided p-value two samples of these sizes can reach,
// 2 / C(n1 + n2, n1), at most 1; it becomes 0 where a double cannot hold it.
double SmallestPossibleP(std::size_t n1, std::size_t n2);

// The fewest samples (1 to `maxSamples`) that could differ significantly, at
// `alpha`, from a baseline of `baselineCount` values; none when even
// `maxSamples` could not (a baseline of 0 values never can).
std::optional<std::size_t> SamplesNeeded(std::size_t baselineCount, double alpha, std::size_t maxSamples = 100);

// z with P(Z > z) = tail for a standard normal Z, 0 < tail ≤ 0.5.
double UpperNormalQuantile(double tail);

// A p-value as every report prints it: "p = 0.003", or "p < 0.001" below 0.001.
std::string PValueText(double p);

}  // namespace morvalen::utils
