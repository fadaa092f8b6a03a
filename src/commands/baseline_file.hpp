#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "profiler/budget.hpp"
#include "profiler/series_report.hpp"

namespace morvalen::commands {

// A baseline report is a few hundred kilobytes even for a large series; a
// bigger file is refused before it is parsed, so it cannot take the memory.
inline constexpr std::size_t kMaxBaselineBytes = std::size_t{16} << 20;

// The traces of the report in `path` (written by `run --format json`, this
// release or an older one), or why it cannot be used: missing, unreadable,
// too large, not JSON, not a report, a figure out of range. The error names
// the file as `role` ("the baseline file", "the report"), made safe for the
// terminal.
[[nodiscard]] std::expected<profiler::ReportTraces, std::string> ReadReportFile(const std::string& path,
                                                                                std::string_view role);

// The scenarios of the gate report in `path` (written by `gate --format
// json`), or why it cannot be used, as ReadReportFile.
[[nodiscard]] std::expected<std::vector<profiler::ScenarioTraces>, std::string> ReadGateReportFile(
    const std::string& path, std::string_view role);

}  // namespace morvalen::commands
