#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "profiler/budget.hpp"

namespace morvalen::commands {

// A baseline report is a few hundred kilobytes even for a large series; a
// bigger file is refused before it is parsed, so it cannot take the memory.
inline constexpr std::size_t kMaxBaselineBytes = std::size_t{16} << 20;

// The totals per transaction of the report in `path`, or why it cannot be
// used (missing, unreadable, too large, not JSON, not a report, a figure out
// of range): then the budget is not checked.
[[nodiscard]] std::expected<profiler::Baseline, std::string> ReadBaselineFile(const std::string& path);
// The same report's traces, whole.
[[nodiscard]] std::expected<std::vector<profiler::Trace>, std::string> ReadBaselineTraces(const std::string& path);

}  // namespace morvalen::commands
