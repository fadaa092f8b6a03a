#pragma once

#include <string>

#include "profiler/comparison.hpp"
#include "profiler/series_report.hpp"

// JUnit XML for a CI test view: one test suite, one test case per budget check.
namespace morvalen::profiler {

// The suite of a gate's budget (or one "budget" error when the budget was
// not checked, its classname the project).
std::string ReportJunit(const SeriesReport& report);
// The suites of a gate, one per scenario inside <testsuites> (and one for
// the rules that matched no transaction).
std::string GateJunit(const GateReport& report);
// The suite of `compare`'s budget, its classname the new report.
std::string ComparisonJunit(const Comparison& comparison);

}  // namespace morvalen::profiler
