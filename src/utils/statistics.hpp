#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/record_fields.hpp"

// Descriptive statistics of a series of measurements, as every report and
// budget takes them. The figures come from outside (the service, report
// files), so nothing here overflows on any int64: spans and changes are
// computed in a wider type and clamped.
namespace morvalen::utils {

// The median of `values`; for an even count the lower of the two middle
// values, so that it is always one of the measurements. 0 for none.
std::int64_t Median(std::vector<std::int64_t> values);

// The smallest, median and largest of some figures.
struct Spread {
    std::int64_t min = 0;
    std::int64_t median = 0;
    std::int64_t max = 0;

    bool operator==(const Spread&) const = default;
    static constexpr auto kFields =
        Describe("Spread", Field{"min", &Spread::min}, Field{"median", &Spread::median}, Field{"max", &Spread::max});
};
// All zero for no values.
Spread SpreadOf(std::vector<std::int64_t> values);
// The spread of `values` and `zeros` more values of 0, without writing the
// zeros out: a layer that most traces lack costs what the others hold.
Spread SpreadOf(std::vector<std::int64_t> values, std::size_t zeros);

// One block character per value, in order, from "▁" for the smallest to "█"
// for the largest (eight steps between them); all "▁" when they are equal.
std::string BarChart(const std::vector<std::int64_t>& values);

// (value − baseline) / baseline × 100; none for a baseline of 0 or less.
std::optional<double> PercentChange(std::int64_t value, std::int64_t baseline);

// Whether `value` exceeds `baseline` by more than `percent` percent, exactly
// (no rounding, no overflow); a baseline of 0 or less is exceeded by any
// larger value.
bool ExceedsByMoreThan(std::int64_t value, std::int64_t baseline, std::int64_t percent);

}  // namespace morvalen::utils
