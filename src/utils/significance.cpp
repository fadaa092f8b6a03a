#include "utils/significance.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <utility>

namespace morvalen::utils {
namespace {

// Every sample size up to this bound may use the exact distribution of U.
constexpr std::size_t kExactSize = 8;

// Wide enough for a difference of two int64, doubled, and for a count of pairs.
__extension__ typedef __int128 Wide;

// C(m + n, m) for m ≤ n, as a float; one factor per unit of m.
long double arrangements(std::size_t m, std::size_t n) {
    long double count = 1;
    for (std::size_t i = 1; i <= m; ++i)
        count = count * (static_cast<long double>(n) + static_cast<long double>(i)) / static_cast<long double>(i);
    return count;
}

// The number of arrangements of samples of m ≤ n values without ties whose
// U is k, for k = 0..last (last ≤ m·n/2): the first coefficients of the
// q-binomial [m + n choose m], which counts the arrangements by their U. It
// is built as the product over i = 1..m of (1 − q^(n+i)) / (1 − q^i),
// truncated to those coefficients: each step keeps [n + i choose i], whose
// coefficients are counts, so the floats stay close to integers of the same
// size: last + 1 floats and 2·m passes over them.
std::vector<long double> arrangementsByU(std::size_t m, std::size_t n, std::size_t last) {
    // Built by push_back and resize: g++ 12 at -O2 takes counts[0] on a
    // freshly sized vector for a possible null dereference.
    std::vector<long double> counts;
    counts.push_back(1.0L);
    counts.resize(last + 1, 0.0L);
    for (std::size_t i = 1; i <= m; ++i) {
        // Times (1 − q^(n+i)), from the top so that the lower terms are still the previous ones.
        for (std::size_t k = last; k >= n + i; --k) counts[k] -= counts[k - n - i];
        // Divided by (1 − q^i): running sums with a stride of i.
        for (std::size_t k = i; k <= last; ++k) counts[k] += counts[k - i];
    }
    return counts;
}

// P(U ≥ u) for samples of m ≤ n values without ties, where u ≥ m·n/2. By
// symmetry that is P(U ≤ m·n − u).
long double exactUpperTail(std::size_t m, std::size_t n, std::size_t u) {
    long double atMost = 0;
    for (const long double count : arrangementsByU(m, n, m * n - u)) atMost += count;
    return atMost / arrangements(m, n);
}

// What the rank tests need of the pooled values of two samples.
struct PooledRanks {
    long double twiceRankSum = 0;  // of the first sample; tied values share the mean of their ranks
    long double tieTerm = 0;       // Σ (t³ − t) over the groups of t equal values
    bool ties = false;
    bool allEqual = false;
};

// The pooled ranks of two samples, with `sampleZeros` and `baselineZeros`
// more values of 0 on each side that are not written out.
PooledRanks rankPooled(const std::vector<std::int64_t>& sample, std::size_t sampleZeros,
                       const std::vector<std::int64_t>& baseline, std::size_t baselineZeros) {
    // Each value given with whether it belongs to `sample`, in ascending order.
    std::vector<std::pair<std::int64_t, bool>> pooled;
    pooled.reserve(sample.size() + baseline.size());
    for (const std::int64_t value : sample) pooled.emplace_back(value, true);
    for (const std::int64_t value : baseline) pooled.emplace_back(value, false);
    std::sort(pooled.begin(), pooled.end());

    // Ranks count from 1; tied values share the mean of their ranks. Twice the
    // ranks are integers, and long double holds their sums exactly. The zeros
    // not written out join the group of 0, where it would be.
    PooledRanks ranks;
    const std::size_t zeros = sampleZeros + baselineZeros;
    bool zerosPlaced = zeros == 0;
    std::size_t ranked = 0;  // values ranked so far, the zeros included
    const auto group = [&](std::size_t inSample, std::size_t inGroup) {
        const auto twiceRank = static_cast<long double>(ranked + 1) + static_cast<long double>(ranked + inGroup);
        ranks.twiceRankSum += twiceRank * static_cast<long double>(inSample);
        if (inGroup > 1) {
            ranks.ties = true;
            const auto t = static_cast<long double>(inGroup);
            ranks.tieTerm += t * t * t - t;
        }
        ranked += inGroup;
    };
    for (std::size_t first = 0; first < pooled.size();) {
        const std::int64_t value = pooled[first].first;
        if (!zerosPlaced && value > 0) {
            group(sampleZeros, zeros);
            zerosPlaced = true;
        }
        std::size_t end = first + 1;
        while (end < pooled.size() && pooled[end].first == value) ++end;
        std::size_t inSample = 0;
        for (std::size_t i = first; i < end; ++i) inSample += pooled[i].second ? 1u : 0u;
        const bool withZeros = !zerosPlaced && value == 0;
        group(inSample + (withZeros ? sampleZeros : 0), end - first + (withZeros ? zeros : 0));
        zerosPlaced = zerosPlaced || withZeros;
        first = end;
    }
    if (!zerosPlaced) group(sampleZeros, zeros);
    ranks.allEqual =
        pooled.empty() || (pooled.front().first == pooled.back().first && (zeros == 0 || pooled.front().first == 0));
    return ranks;
}

// Whether the exact distribution of U applies; m·n then fits, m being at
// most 8 and n counting values in memory.
bool usesExactDistribution(std::size_t n1, std::size_t n2, const PooledRanks& ranks) {
    return !ranks.ties && std::min(n1, n2) <= kExactSize;
}

// The variance of U under the normal approximation, with the tie correction.
long double normalVariance(std::size_t n1, std::size_t n2, const PooledRanks& ranks) {
    const auto size1 = static_cast<long double>(n1);
    const auto size2 = static_cast<long double>(n2);
    const long double n = size1 + size2;
    return size1 * size2 / 12 * ((n + 1) - ranks.tieTerm / (n * (n - 1)));
}

// z with P(Z > z) = tail, 0 < tail ≤ 0.5 (UpperNormalQuantile): Acklam's rational approximation, then one Halley step
// on erfc, which brings it to about the precision of a double.
long double upperNormalQuantileOf(long double tail) {
    constexpr std::array<long double, 6> kA = {-3.969683028665376e+01L, 2.209460984245205e+02L,
                                               -2.759285104469687e+02L, 1.383577518672690e+02L,
                                               -3.066479806614716e+01L, 2.506628277459239e+00L};
    constexpr std::array<long double, 5> kB = {-5.447609879822406e+01L, 1.615858368580409e+02L, -1.556989798598866e+02L,
                                               6.680131188771972e+01L, -1.328068155288572e+01L};
    constexpr std::array<long double, 6> kC = {-7.784894002430293e-03L, -3.223964580411365e-01L,
                                               -2.400758277161838e+00L, -2.549732539343734e+00L,
                                               4.374664141464968e+00L,  2.938163982698783e+00L};
    constexpr std::array<long double, 4> kD = {7.784695709041462e-03L, 3.224671290700398e-01L, 2.445134137142996e+00L,
                                               3.754408661907416e+00L};
    // x with Φ(x) = tail, x ≤ 0.
    long double x = 0;
    if (tail < 0.02425L) {
        const long double q = std::sqrt(-2 * std::log(tail));
        x = (((((kC[0] * q + kC[1]) * q + kC[2]) * q + kC[3]) * q + kC[4]) * q + kC[5]) /
            ((((kD[0] * q + kD[1]) * q + kD[2]) * q + kD[3]) * q + 1);
    } else {
        const long double q = tail - 0.5L;
        const long double r = q * q;
        x = (((((kA[0] * r + kA[1]) * r + kA[2]) * r + kA[3]) * r + kA[4]) * r + kA[5]) * q /
            (((((kB[0] * r + kB[1]) * r + kB[2]) * r + kB[3]) * r + kB[4]) * r + 1);
    }
    const long double error = std::erfc(-x / std::numbers::sqrt2_v<long double>) / 2 - tail;
    const long double u = error * std::sqrt(2 * std::numbers::pi_v<long double>) * std::exp(x * x / 2);
    x -= u / (1 + x * u / 2);
    return -x;
}

// The 1-based index k of the lower end of the confidence interval among the
// m·n ordered differences: the smallest k with P(U ≤ k) ≥ alpha / 2, at
// least 1 and at most (m·n + 1) / 2.
Wide intervalRank(std::size_t n1, std::size_t n2, const PooledRanks& ranks, double alpha) {
    const Wide pairs = static_cast<Wide>(n1) * static_cast<Wide>(n2);
    const Wide highest = (pairs + 1) / 2;
    const long double tail = static_cast<long double>(alpha) / 2;
    if (!(tail > 0)) return 1;         // no level: the widest interval
    if (tail >= 0.5L) return highest;  // no confidence asked: the estimate alone
    if (usesExactDistribution(n1, n2, ranks)) {
        const std::size_t m = std::min(n1, n2);
        const std::size_t n = std::max(n1, n2);
        const long double total = arrangements(m, n);
        long double atMost = 0;
        const auto counts = arrangementsByU(m, n, m * n / 2);
        for (std::size_t k = 0; k < counts.size(); ++k) {
            atMost += counts[k];
            if (atMost / total >= tail) return std::clamp<Wide>(static_cast<Wide>(k), 1, highest);
        }
        return highest;
    }
    const long double variance = normalVariance(n1, n2, ranks);
    if (!(variance > 0)) return 1;  // every value equal: every difference is 0
    // P(U ≤ k) ≈ Φ((k + 0.5 − m·n/2) / σ) ≥ tail, continuity corrected.
    const long double k =
        std::ceil(static_cast<long double>(pairs) / 2 - 0.5L - upperNormalQuantileOf(tail) * std::sqrt(variance));
    if (!(k >= 1)) return 1;
    if (k >= static_cast<long double>(highest)) return highest;
    return static_cast<Wide>(k);
}

// Equal values of a sorted sample, counted once: a layer that most traces
// lack is one run of zeros, whatever the number of traces.
struct ValueRun {
    std::int64_t value = 0;
    std::size_t count = 0;
};

// `values` and `zeros` more values of 0, sorted, as runs of equal values.
std::vector<ValueRun> sortedRuns(std::vector<std::int64_t> values, std::size_t zeros) {
    std::sort(values.begin(), values.end());
    std::vector<ValueRun> runs;
    const auto add = [&runs](std::int64_t value, std::size_t count) {
        if (count == 0) return;
        if (!runs.empty() && runs.back().value == value) {
            runs.back().count += count;
        } else {
            runs.push_back({value, count});
        }
    };
    bool zerosAdded = false;
    for (const std::int64_t value : values) {
        if (!zerosAdded && value >= 0) {
            add(0, zeros);
            zerosAdded = true;
        }
        add(value, 1);
    }
    if (!zerosAdded) add(0, zeros);
    return runs;
}

Wide countOf(const std::vector<ValueRun>& runs) {
    Wide count = 0;
    for (const auto& run : runs) count += static_cast<Wide>(run.count);
    return count;
}

// How many differences y − x (y of `sample`, x of `baseline`) are at most
// `t`: one pass over the runs of both, as the x below y − t only grow with y.
Wide differencesAtMost(const std::vector<ValueRun>& sample, const std::vector<ValueRun>& baseline, Wide baselineCount,
                       Wide t) {
    Wide count = 0;
    std::size_t below = 0;  // runs of baseline values under y − t
    Wide belowCount = 0;    // and the values in them
    for (const auto& [y, times] : sample) {
        const Wide bound = static_cast<Wide>(y) - t;
        while (below < baseline.size() && static_cast<Wide>(baseline[below].value) < bound) {
            belowCount += static_cast<Wide>(baseline[below].count);
            ++below;
        }
        count += static_cast<Wide>(times) * (baselineCount - belowCount);
    }
    return count;
}

// The k-th smallest (1-based) difference y − x of the two samples, found by
// halving the range of differences (at most 66 passes over both), so that
// the m·n differences are never held.
Wide orderedDifference(const std::vector<ValueRun>& sample, const std::vector<ValueRun>& baseline, Wide k) {
    const Wide baselineCount = countOf(baseline);
    Wide low = static_cast<Wide>(sample.front().value) - baseline.back().value;  // the answer lies in [low, high]
    Wide high = static_cast<Wide>(sample.back().value) - baseline.front().value;
    while (low < high) {
        const Wide middle = low + (high - low) / 2;
        if (differencesAtMost(sample, baseline, baselineCount, middle) >= k) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    return low;
}

// Twice the ordinary median of some values, reordered on the way (linear
// time): the two middle ones added, or the middle one doubled.
Wide twiceMedian(std::vector<Wide>& values) {
    const std::size_t half = values.size() / 2;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(half);
    std::nth_element(values.begin(), middle, values.end());
    if (values.size() % 2 == 1) return 2 * *middle;
    return *std::max_element(values.begin(), middle) + *middle;  // the largest of the lower half is its neighbour
}

}  // namespace

MeanDeviation MeanAndDeviation(const std::vector<std::int64_t>& values) { return MeanAndDeviation(values, 0); }

MeanDeviation MeanAndDeviation(const std::vector<std::int64_t>& values, std::size_t zeros) {
    if (values.empty()) return {};
    // Offsets from the first value: long double holds each exactly (they are
    // below 2^64 in size), so a constant series has a deviation of exactly 0.
    const auto origin = static_cast<long double>(values.front());
    const auto zeroCount = static_cast<long double>(zeros);
    const auto count = static_cast<long double>(values.size()) + zeroCount;
    long double sum = -origin * zeroCount;
    for (const std::int64_t value : values) sum += static_cast<long double>(value) - origin;
    const long double offset = sum / count;
    const auto mean = static_cast<double>(origin + offset);
    if (count < 2) return {mean, 0};
    const long double zeroDeviation = -origin - offset;
    long double squares = zeroDeviation * zeroDeviation * zeroCount;
    for (const std::int64_t value : values) {
        const long double deviation = (static_cast<long double>(value) - origin) - offset;
        squares += deviation * deviation;
    }
    return {mean, static_cast<double>(std::sqrt(squares / (count - 1)))};
}

std::vector<std::size_t> Outliers(const std::vector<std::int64_t>& values) {
    if (values.size() < kFewestForOutliers) return {};
    // In halves: twice the median, twice each distance and four times the
    // MAD are whole numbers, and at most 67 bits.
    std::vector<Wide> work(values.begin(), values.end());
    const Wide twiceMiddle = twiceMedian(work);
    std::vector<Wide> twiceDistances;
    twiceDistances.reserve(values.size());
    for (const std::int64_t value : values) {
        const Wide offset = 2 * static_cast<Wide>(value) - twiceMiddle;
        twiceDistances.push_back(offset < 0 ? -offset : offset);
    }
    work = twiceDistances;
    const Wide fourMad = std::max<Wide>(twiceMedian(work), 4);  // at least 1 ms

    const long double threshold = 10.0L + 75.0L / static_cast<long double>(values.size());
    std::vector<std::size_t> outliers;
    for (std::size_t i = 0; i < twiceDistances.size(); ++i) {
        // 0.6745 · distance / MAD, with distance = twice / 2 and MAD = four / 4.
        const long double score =
            0.6745L * 2 * static_cast<long double>(twiceDistances[i]) / static_cast<long double>(fourMad);
        if (score > threshold) outliers.push_back(i);
    }
    return outliers;
}

double MannWhitneyP(const std::vector<std::int64_t>& sample, const std::vector<std::int64_t>& baseline) {
    return MannWhitneyP(sample, 0, baseline, 0);
}

double MannWhitneyP(const std::vector<std::int64_t>& sample, std::size_t sampleZeros,
                    const std::vector<std::int64_t>& baseline, std::size_t baselineZeros) {
    const std::size_t n1 = sample.size() + sampleZeros;
    const std::size_t n2 = baseline.size() + baselineZeros;
    if (n1 == 0 || n2 == 0) return 1;
    const PooledRanks ranks = rankPooled(sample, sampleZeros, baseline, baselineZeros);
    if (ranks.allEqual) return 1;  // nothing to tell apart

    const auto size1 = static_cast<long double>(n1);
    const auto size2 = static_cast<long double>(n2);
    const long double u1 = (ranks.twiceRankSum - size1 * (size1 + 1)) / 2;
    const long double u = std::max(u1, size1 * size2 - u1);

    long double p = 0;
    if (usesExactDistribution(n1, n2, ranks)) {
        // Without ties U is a whole number.
        p = 2 * exactUpperTail(std::min(n1, n2), std::max(n1, n2), static_cast<std::size_t>(u));
    } else {
        const long double variance = normalVariance(n1, n2, ranks);
        if (!(variance > 0)) return 1;
        const long double z = (u - size1 * size2 / 2 - 0.5L) / std::sqrt(variance);
        p = std::erfc(z / std::numbers::sqrt2_v<long double>);  // 2 · (1 − Φ(z))
    }
    return static_cast<double>(std::min(p, 1.0L));
}

std::optional<ShiftInterval> ShiftEstimate(const std::vector<std::int64_t>& sample,
                                           const std::vector<std::int64_t>& baseline, double alpha) {
    return ShiftEstimate(sample, 0, baseline, 0, alpha);
}

std::optional<ShiftInterval> ShiftEstimate(const std::vector<std::int64_t>& sample, std::size_t sampleZeros,
                                           const std::vector<std::int64_t>& baseline, std::size_t baselineZeros,
                                           double alpha) {
    const std::size_t n1 = sample.size() + sampleZeros;
    const std::size_t n2 = baseline.size() + baselineZeros;
    if (n1 == 0 || n2 == 0) return std::nullopt;
    const std::vector<ValueRun> y = sortedRuns(sample, sampleZeros);
    const std::vector<ValueRun> x = sortedRuns(baseline, baselineZeros);
    const auto at = [&](Wide k) { return orderedDifference(y, x, k); };

    const Wide pairs = static_cast<Wide>(n1) * static_cast<Wide>(n2);
    const long double middle =
        pairs % 2 == 1 ? static_cast<long double>(at((pairs + 1) / 2))
                       : (static_cast<long double>(at(pairs / 2)) + static_cast<long double>(at(pairs / 2 + 1))) / 2;
    const Wide k = intervalRank(n1, n2, rankPooled(sample, sampleZeros, baseline, baselineZeros), alpha);
    return ShiftInterval{.shift = static_cast<double>(middle),
                         .low = static_cast<double>(at(k)),
                         .high = static_cast<double>(at(pairs + 1 - k))};
}

std::vector<double> HolmAdjusted(const std::vector<double>& pValues) {
    const std::size_t m = pValues.size();
    std::vector<std::size_t> order(m);
    for (std::size_t i = 0; i < m; ++i) order[i] = i;
    // A p-value that is not a number counts as 1, never as a discovery.
    const auto value = [&](std::size_t i) { return std::isnan(pValues[i]) ? 1.0 : pValues[i]; };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return value(a) < value(b); });
    std::vector<double> adjusted(m);
    double running = 0;  // adjusted values never fall along the order
    for (std::size_t rank = 0; rank < m; ++rank) {
        const double scaled = std::min(1.0, static_cast<double>(m - rank) * value(order[rank]));
        running = std::max(running, scaled);
        adjusted[order[rank]] = running;
    }
    return adjusted;
}

double SmallestPossibleP(std::size_t n1, std::size_t n2) {
    const std::size_t m = std::min(n1, n2);
    const auto n = static_cast<long double>(std::max(n1, n2));
    // Each factor (n + i) / i is at least 2 (n ≥ m ≥ i), so the loop stops
    // within some thousand steps once the count is beyond what a double can invert.
    // 2^1100 (about 1e331): beyond it 2 / count is below the smallest double.
    const long double kBeyond = std::ldexp(1.0L, 1100);
    long double count = 1;
    for (std::size_t i = 1; i <= m; ++i) {
        count = count * (n + static_cast<long double>(i)) / static_cast<long double>(i);
        if (count > kBeyond) return 0;
    }
    return static_cast<double>(std::min(2 / count, 1.0L));
}

std::optional<std::size_t> SamplesNeeded(std::size_t baselineCount, double alpha, std::size_t maxSamples) {
    // The smallest p falls as the sample grows, so the first size below alpha is found by halving.
    const auto reaches = [&](std::size_t samples) { return SmallestPossibleP(samples, baselineCount) < alpha; };
    if (maxSamples == 0 || !reaches(maxSamples)) return std::nullopt;
    std::size_t low = 1;  // the answer lies in [low, high]
    std::size_t high = maxSamples;
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (reaches(middle)) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    return low;
}

std::string PValueText(double p) { return p < 0.001 ? std::string("p < 0.001") : fmt::format("p = {:.3f}", p); }

double UpperNormalQuantile(double tail) { return static_cast<double>(upperNormalQuantileOf(tail)); }

}  // namespace morvalen::utils
