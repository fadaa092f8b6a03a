#pragma once

#include <string>
#include <vector>

#include "profiler/comparison.hpp"

// The text table of a comparison, for `compare` and for a gate with a
// reference command: per transaction and layer both medians and the change.
namespace morvalen::commands {

// Transaction, Layer, the two sides' medians under `baseHeading` and
// `newHeading`, and the change with its interval and p-value (ChangeVerdict).
std::string ComparisonTable(const std::vector<profiler::TransactionComparison>& transactions,
                            const std::string& baseHeading, const std::string& newHeading);

}  // namespace morvalen::commands
