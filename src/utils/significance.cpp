#include "utils/significance.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "utils/statistics.hpp"

namespace morvalen::utils {
namespace {

// Every sample size up to this bound may use the exact distribution of U.
constexpr std::size_t kExactSize = 8;

// |a − b| for any two int64: it may need all 64 bits, so unsigned (where the
// wrap-around subtraction of the larger minus the smaller is exact).
std::uint64_t distance(std::int64_t a, std::int64_t b) {
    const auto ua = static_cast<std::uint64_t>(a);
    const auto ub = static_cast<std::uint64_t>(b);
    return a >= b ? ua - ub : ub - ua;
}

// An order-preserving map between uint64 and int64 (the top bit flipped), so
// that distances can go through the int64 median.
constexpr std::uint64_t kTopBit = std::uint64_t{1} << 63;
std::int64_t asOrderedSigned(std::uint64_t value) { return static_cast<std::int64_t>(value ^ kTopBit); }
std::uint64_t fromOrderedSigned(std::int64_t value) { return static_cast<std::uint64_t>(value) ^ kTopBit; }

// C(m + n, m) for m ≤ n, as a float; one factor per unit of m.
long double arrangements(std::size_t m, std::size_t n) {
    long double count = 1;
    for (std::size_t i = 1; i <= m; ++i)
        count = count * (static_cast<long double>(n) + static_cast<long double>(i)) / static_cast<long double>(i);
    return count;
}

// P(U ≥ u) for samples of m ≤ n values without ties, where u ≥ m·n/2. By
// symmetry that is P(U ≤ m·n − u), the sum of the first m·n − u + 1
// coefficients of the q-binomial [m + n choose m], which counts the
// arrangements by their U. It is built as the product over i = 1..m of
// (1 − q^(n+i)) / (1 − q^i), truncated to those coefficients: each step keeps
// [n + i choose i], whose coefficients are counts, so the floats stay close
// to integers of the same size: about m·n/2 + 1 floats and 2·m passes over them.
long double exactUpperTail(std::size_t m, std::size_t n, std::size_t u) {
    const std::size_t last = m * n - u;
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
    long double atMost = 0;
    for (const long double count : counts) atMost += count;
    return atMost / arrangements(m, n);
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
    if (values.empty()) return {};
    const std::int64_t median = Median(values);
    std::vector<std::uint64_t> distances;
    distances.reserve(values.size());
    for (const std::int64_t value : values) distances.push_back(distance(value, median));

    std::vector<std::int64_t> ordered;
    ordered.reserve(distances.size());
    for (const std::uint64_t distance : distances) ordered.push_back(asOrderedSigned(distance));
    const auto mad = static_cast<long double>(fromOrderedSigned(Median(std::move(ordered))));

    // The score of a distance is distance / scale.
    long double scale = mad / 0.6745L;
    if (mad == 0) {
        long double sum = 0;
        for (const std::uint64_t distance : distances) sum += static_cast<long double>(distance);
        scale = 1.253314L * (sum / static_cast<long double>(distances.size()));
        if (scale == 0) return {};
    }
    std::vector<std::size_t> outliers;
    for (std::size_t i = 0; i < distances.size(); ++i) {
        if (static_cast<long double>(distances[i]) / scale > 3.5L) outliers.push_back(i);
    }
    return outliers;
}

double MannWhitneyP(const std::vector<std::int64_t>& sample, const std::vector<std::int64_t>& baseline) {
    return MannWhitneyP(sample, 0, baseline, 0);
}

namespace {

// The pooled ranks of a Mann–Whitney test: twice the rank sum of the sample,
// the tie correction and whether every value is the same.
struct Ranks {
    long double twiceRankSum = 0;
    long double tieTerm = 0;  // Σ (t³ − t) over the groups of t equal values
    bool ties = false;
    bool allEqual = false;
};

Ranks rank(const std::vector<std::int64_t>& sample, std::size_t sampleZeros, const std::vector<std::int64_t>& baseline,
           std::size_t baselineZeros) {
    // Each value given with whether it belongs to `sample`, in ascending order.
    std::vector<std::pair<std::int64_t, bool>> pooled;
    pooled.reserve(sample.size() + baseline.size());
    for (const std::int64_t value : sample) pooled.emplace_back(value, true);
    for (const std::int64_t value : baseline) pooled.emplace_back(value, false);
    std::sort(pooled.begin(), pooled.end());

    // Ranks count from 1; tied values share the mean of their ranks. Twice the
    // ranks are integers, and long double holds their sums exactly. The zeros
    // not written out join the group of 0, where it would be.
    Ranks ranks;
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

}  // namespace

double MannWhitneyP(const std::vector<std::int64_t>& sample, std::size_t sampleZeros,
                    const std::vector<std::int64_t>& baseline, std::size_t baselineZeros) {
    const std::size_t n1 = sample.size() + sampleZeros;
    const std::size_t n2 = baseline.size() + baselineZeros;
    if (n1 == 0 || n2 == 0) return 1;
    const auto [twiceRankSum, tieTerm, ties, allEqual] = rank(sample, sampleZeros, baseline, baselineZeros);
    if (allEqual) return 1;  // nothing to tell apart

    const auto size1 = static_cast<long double>(n1);
    const auto size2 = static_cast<long double>(n2);
    const long double u1 = (twiceRankSum - size1 * (size1 + 1)) / 2;
    const long double u = std::max(u1, size1 * size2 - u1);

    long double p = 0;
    if (!ties && std::min(n1, n2) <= kExactSize) {
        // Without ties U is a whole number, and m·n fits: m is at most 8 and n counts values in memory.
        p = 2 * exactUpperTail(std::min(n1, n2), std::max(n1, n2), static_cast<std::size_t>(u));
    } else {
        const long double n = size1 + size2;
        const long double variance = size1 * size2 / 12 * ((n + 1) - tieTerm / (n * (n - 1)));
        if (!(variance > 0)) return 1;
        const long double z = (u - size1 * size2 / 2 - 0.5L) / std::sqrt(variance);
        p = std::erfc(z / std::numbers::sqrt2_v<long double>);  // 2 · (1 − Φ(z))
    }
    return static_cast<double>(std::min(p, 1.0L));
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

}  // namespace morvalen::utils
