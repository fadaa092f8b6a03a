#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "utils/json.hpp"

// Whether a trace of the service (or of a report file) holds measurements:
// a budget must never pass on a figure that is missing, not an integer or
// out of range, so such a trace is told apart before it is counted.
namespace morvalen::profiler {

// Whether `figure` is a measurement: an integer from 0 to kMaxMilliseconds.
// The one rule for the figures of summaries, report files and the history.
bool IsMeasurement(const utils::json::Value& figure);
bool IsMeasurement(std::int64_t figure);

// The first field of `trace` that is not a measurement ("wallTime", or
// "layer <name>" / "layers"); none when every figure is one. A trace without
// layers is fine: an absent layer counts as 0 ms.
std::optional<std::string> UnusableFigure(const utils::json::Value& trace);

// The same for every trace of a {"traces": [...]} answer, naming the first.
std::optional<std::string> UnusableFigureInTraces(const utils::json::Value& answer);

}  // namespace morvalen::profiler
