#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "profiler/records.hpp"

// Whether a baseline from the run history can work at all: where the medians
// of earlier jobs vary by more than the regression limit, the runner's noise
// alone fails the check.
namespace morvalen::profiler {

// How much the medians of a transaction's passing series vary between jobs:
// over the up to 20 newest series (the traces of one gate invocation), their
// sample standard deviation over their mean, in percent.
struct HistoryNoise {
    std::string transaction;
    std::size_t series = 0;
    double variation = 0;
};

// The transactions among `transactions` whose history holds at least 5
// passing series (runs ended with 0, budget not failed) and whose medians
// vary so much that twice their variation exceeds `limitPercent`. `previous`
// is the history newest first.
std::vector<HistoryNoise> NoisyHistoryBaselines(const std::vector<RecordedTrace>& previous,
                                                const std::vector<std::string>& transactions,
                                                std::int64_t limitPercent);

}  // namespace morvalen::profiler
