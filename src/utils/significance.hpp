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

// The indexes, in input order, of the values whose modified z-score
// 0.6745 · (x − median) / MAD exceeds 3.5 in absolute value, MAD being the
// median of |x − median|. When the MAD is 0 the score is
// (x − median) / (1.253314 · mean of |x − median|); when that is 0 too, none.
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

// The smallest two-sided p-value two samples of these sizes can reach,
// 2 / C(n1 + n2, n1), at most 1; it becomes 0 where a double cannot hold it.
double SmallestPossibleP(std::size_t n1, std::size_t n2);

// The fewest samples (1 to `maxSamples`) that could differ significantly, at
// `alpha`, from a baseline of `baselineCount` values; none when even
// `maxSamples` could not (a baseline of 0 values never can).
std::optional<std::size_t> SamplesNeeded(std::size_t baselineCount, double alpha, std::size_t maxSamples = 100);

// A p-value as every report prints it: "p = 0.003", or "p < 0.001" below 0.001.
std::string PValueText(double p);

}  // namespace morvalen::utils
