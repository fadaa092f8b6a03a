/*
 * Turns two samples into a shift with its interval, and the interval into percent of the baseline
 * median and then into text. EstimateChange keeps the milliseconds as utils::ShiftEstimate gives
 * them and passes only the two interval ends through percentOf. An end without a percentage stays
 * empty, and IntervalText then yields no text.
 */
#include "profiler/change_estimate.hpp"

#include <fmt/format.h>

#include <cmath>

#include "utils/significance.hpp"

namespace morvalen::profiler {

namespace {

// A shift in percent of the baseline median, one decimal.
std::optional<double> percentOf(double shift, std::int64_t baseMedian) {
    // A median of 0 cannot be divided by, and an infinite or NaN end has no percentage. Otherwise
    // a shift of 25 against a median of 200 gives 12.5.
    if (baseMedian <= 0 || !std::isfinite(shift)) return std::nullopt;
    return OneDecimal(shift * 100.0 / static_cast<double>(baseMedian));
}

}  // namespace

std::optional<ChangeEstimate> EstimateChange(const LayerSample& current, const LayerSample& base,
                                             std::int64_t baseMedian, double alpha) {
    // The current sample goes first, so a positive shift means that the figure grew.
    const auto shift = utils::ShiftEstimate(current.times, current.missing, base.times, base.missing, alpha);
    if (!shift) return std::nullopt;
    return ChangeEstimate{.shift = shift->shift,
                          .shiftLow = shift->low,
                          .shiftHigh = shift->high,
                          .changeLow = percentOf(shift->low, baseMedian),
                          .changeHigh = percentOf(shift->high, baseMedian),
                          .confidence = (1.0 - alpha) * 100.0};
}

std::string IntervalText(double confidence, const std::optional<double>& low, const std::optional<double>& high) {
    if (!low || !high) return {};
    return fmt::format("{:g}% CI {:+.1f}% to {:+.1f}%", confidence, *low, *high);
}

}  // namespace morvalen::profiler
