#pragma once

#include <string>

#include "profiler/comparison.hpp"
#include "profiler/series_report.hpp"

// The JSON report files: the documents the commands print with --format json.
namespace morvalen::profiler {

// The gate's JSON document, exactly as `run --format json` prints it.
std::string ReportJson(const SeriesReport& report);
// The document of `gate --format json`.
std::string GateJson(const GateReport& report);
// The document of `compare --format json`.
std::string ComparisonJson(const Comparison& comparison);

}  // namespace morvalen::profiler
