/*
 * Computes the median, spread, bar chart and relative change of int64 series without sorting them
 * fully. The functions that select by rank take their vector by value, so nth_element reorders a
 * copy and the caller's order survives. The spread that counts extra zeros falls back on the plain
 * one when there are none, and that one on Median. Differences and products that could leave 64
 * bits are computed in Wide or long double.
 */
#include "utils/statistics.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace morvalen::utils {

namespace {

// Wide enough for the difference of two int64 times a small factor.
__extension__ typedef __int128 Wide;

}  // namespace

std::int64_t Median(std::vector<std::int64_t> values) {
    if (values.empty()) return 0;
    // The empty check comes first because size() - 1 would wrap. Four values give index 1, the
    // lower middle.
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>((values.size() - 1) / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

Spread SpreadOf(std::vector<std::int64_t> values) {
    if (values.empty()) return {};
    const auto [lowest, highest] = std::minmax_element(values.begin(), values.end());
    // Copies the extremes before the vector is moved away, since the iterators point into it.
    const Spread extremes{*lowest, 0, *highest};
    return {extremes.min, Median(std::move(values)), extremes.max};
}

Spread SpreadOf(std::vector<std::int64_t> values, std::size_t zeros) {
    if (zeros == 0) return SpreadOf(std::move(values));
    if (values.empty()) return {};
    const auto [lowest, highest] = std::minmax_element(values.begin(), values.end());
    const std::int64_t min = std::min<std::int64_t>(*lowest, 0), max = std::max<std::int64_t>(*highest, 0);
    // The median's place among all values, sorted: below the zeros, among them or above them.
    const std::size_t middle = (values.size() + zeros - 1) / 2;
    const auto negative =
        static_cast<std::size_t>(std::count_if(values.begin(), values.end(), [](std::int64_t v) { return v < 0; }));
    std::int64_t median = 0;
    // Sorted, the zeros fill the places from negative up to negative + zeros. For {4, 6, 9} and
    // one zero, middle is 1 and negative 0, so the rank among the written values is 0 and the
    // median 4. For {-5, 3, 8} and two zeros, middle is 2, which falls among the zeros.
    if (middle < negative || middle >= negative + zeros) {
        const std::size_t rank = middle < negative ? middle : middle - zeros;
        const auto at = values.begin() + static_cast<std::ptrdiff_t>(rank);
        std::nth_element(values.begin(), at, values.end());
        median = *at;
    }
    return {min, median, max};
}

std::string BarChart(const std::vector<std::int64_t>& values) {
    static constexpr std::array<std::string_view, 8> kBlocks = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
    if (values.empty()) return "";
    const auto [lowest, highest] = std::minmax_element(values.begin(), values.end());
    // The span of two int64 fits in 65 bits; times 7 in 68: Wide holds both.
    const Wide span = static_cast<Wide>(*highest) - *lowest;
    std::string chart;
    for (const std::int64_t value : values) {
        const Wide offset = static_cast<Wide>(value) - *lowest;
        // Adding half the span rounds to the nearest step: 50 in a range of 0 to 100 gives (350 +
        // 50) / 100 = 4, the fifth block. A span of 0 must not reach the division.
        const Wide step = span == 0 ? 0 : (offset * 7 + span / 2) / span;
        chart += kBlocks[static_cast<std::size_t>(std::clamp<Wide>(step, 0, kBlocks.size() - 1))];
    }
    return chart;
}

std::optional<double> PercentChange(std::int64_t value, std::int64_t baseline) {
    if (baseline <= 0) return std::nullopt;
    const long double change = (static_cast<long double>(value) - static_cast<long double>(baseline)) * 100.0L /
                               static_cast<long double>(baseline);
    return static_cast<double>(change);
}

bool ExceedsByMoreThan(std::int64_t value, std::int64_t baseline, std::int64_t percent) {
    // value > baseline × (100 + percent) / 100, multiplied out; every factor
    // fits in 64 bits, so each product fits in 128.
    const Wide left = static_cast<Wide>(value) * 100;
    // percent is widened before 100 is added, so the sum cannot overflow. With baseline 100 and
    // percent 10, 110 compares 11000 with 11000 and does not exceed; 111 does.
    const Wide right = static_cast<Wide>(baseline) * (static_cast<Wide>(percent) + 100);
    return left > right;
}

}  // namespace morvalen::utils
