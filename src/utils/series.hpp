#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Summaries of a series of measurements, as the reports print them.
namespace morvalen::utils {

// The median of `values`; for an even count the lower of the two middle
// values, so that it is always one of the measurements. 0 for none.
std::int64_t Median(std::vector<std::int64_t> values);

// One block character per value, in order, from "▁" for the smallest to "█"
// for the largest (eight steps between them); all "▁" when they are equal.
std::string BarChart(const std::vector<std::int64_t>& values);

}  // namespace morvalen::utils
