/*
 * Reduces a series to its lower median or to a line of block characters; both functions accept an
 * empty series.
 */
#include "utils/series.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace morvalen::utils {

std::int64_t Median(std::vector<std::int64_t> values) {
    if (values.empty()) return 0;
    // For four values the index is 3 / 2 = 1, the lower middle one: {9, 1, 5, 3} gives 3.
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>((values.size() - 1) / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

std::string BarChart(const std::vector<std::int64_t>& values) {
    static constexpr std::array<std::string_view, 8> kBlocks = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
    if (values.empty()) return "";
    const auto [lowest, highest] = std::minmax_element(values.begin(), values.end());
    const double span = static_cast<double>(*highest - *lowest);
    std::string chart;
    for (const std::int64_t value : values) {
        // Scales to 0..7 and rounds to nearest: for 0, 50 and 100, the 50 gives 3.5 + 0.5 = 4,
        // "▅". Equal values skip the division by zero.
        const auto step =
            span == 0 ? 0 : static_cast<std::size_t>((static_cast<double>(value - *lowest) / span) * 7.0 + 0.5);
        chart += kBlocks[std::min<std::size_t>(step, kBlocks.size() - 1)];
    }
    return chart;
}

}  // namespace morvalen::utils
