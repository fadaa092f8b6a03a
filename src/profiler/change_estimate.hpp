#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "profiler/series.hpp"

// How much a figure moved against its baseline, with the confidence interval
// that every regression check and every compared figure shows: the
// Hodges–Lehmann shift in milliseconds and the same interval in percent of
// the baseline median.
namespace morvalen::profiler {

struct ChangeEstimate {
    double shift = 0;  // the median of all differences new − baseline, ms
    double shiftLow = 0;
    double shiftHigh = 0;
    std::optional<double> changeLow = std::nullopt;  // the interval in percent, one decimal; none against 0
    std::optional<double> changeHigh = std::nullopt;
    double confidence = 0;  // the level of the interval in percent: 95 at alpha 0.05
};

// The estimate of `current` against `base`, whose median is `baseMedian`, at
// 1 − alpha; none when a side has no values.
std::optional<ChangeEstimate> EstimateChange(const LayerSample& current, const LayerSample& base,
                                             std::int64_t baseMedian, double alpha);

// Copies an estimate into a record with the same field names (a budget check,
// a compared figure).
template <class Record>
void SetChangeEstimate(Record& record, const ChangeEstimate& estimate) {
    record.shift = estimate.shift;
    record.shiftLow = estimate.shiftLow;
    record.shiftHigh = estimate.shiftHigh;
    record.changeLow = estimate.changeLow;
    record.changeHigh = estimate.changeHigh;
    record.confidence = estimate.confidence;
}

// "95% CI +24.1% to +36.2%"; empty unless both ends are known.
std::string IntervalText(double confidence, const std::optional<double>& low, const std::optional<double>& high);

// The same of a record with the estimate's fields.
template <class Record>
std::string IntervalText(const Record& record) {
    return IntervalText(record.confidence, record.changeLow, record.changeHigh);
}

}  // namespace morvalen::profiler
