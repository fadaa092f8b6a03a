#pragma once

#include <optional>
#include <string>

#include "utils/json.hpp"

// Whether a trace of the service (or of a report file) holds measurements:
// a budget must never pass on a figure that is missing, not an integer or
// out of range, so such a trace is told apart before it is counted.
namespace morvalen::profiler {

// The first field of `trace` that is not a measurement ("wallTime", or
// "layer <name>" / "layers"); none when every figure is one. A trace without
// layers is fine: an absent layer counts as 0 ms.
std::optional<std::string> UnusableFigure(const utils::json::Value& trace);

// The same for every trace of a {"traces": [...]} answer, naming the first.
std::optional<std::string> UnusableFigureInTraces(const utils::json::Value& answer);

}  // namespace morvalen::profiler
