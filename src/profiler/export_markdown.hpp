#pragma once

#include <string>
#include <string_view>

#include "profiler/comparison.hpp"
#include "profiler/series_report.hpp"

// GitHub-flavoured Markdown for a job summary or a merge-request comment. No
// raw HTML; service text cannot leave its cell.
namespace morvalen::profiler {

// A heading with the project and the verdict, per transaction its figures,
// then the budget checks.
std::string ReportMarkdown(const SeriesReport& report);
// The gate's verdict with its failed and warned checks, then a section per scenario.
std::string GateMarkdown(const GateReport& report);
// The comparison table, then the budget checks.
std::string ComparisonMarkdown(const Comparison& comparison);

// Text made literal for Markdown: every ASCII punctuation backslash-escaped,
// control characters and line feeds shown as escapes, so it can neither
// format nor leave a table cell.
std::string MarkdownLiteral(std::string_view text);

}  // namespace morvalen::profiler
