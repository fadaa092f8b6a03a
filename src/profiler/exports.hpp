#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "profiler/budget.hpp"
#include "profiler/comparison.hpp"
#include "profiler/series_report.hpp"

// The files a CI system shows, rendered from one result: the JSON document,
// GitHub-flavoured Markdown for a job summary or a merge-request comment,
// JUnit XML for a test view, and the workflow commands that annotate a pull
// request. Pure: the commands write what these return.
namespace morvalen::profiler {

// The gate's JSON document, exactly as `run --format json` prints it.
std::string ReportJson(const SeriesReport& report);
// The document of `compare --format json`.
std::string ComparisonJson(const Comparison& comparison);

// A heading with the project and the verdict, per transaction its figures,
// then the budget checks. No raw HTML; service text cannot leave its cell.
std::string ReportMarkdown(const SeriesReport& report);
// The comparison table, then the budget checks.
std::string ComparisonMarkdown(const Comparison& comparison);

// One testsuite, one testcase per budget check (or one "budget" error when
// the budget was not checked, its classname `project`).
std::string BudgetJunit(const BudgetVerdict& verdict, std::string_view project);

// With GITHUB_ACTIONS=true: one workflow command per failed or skipped check,
// or one for a budget that was not checked; each a single line without its
// line feed.
std::vector<std::string> BudgetAnnotations(const BudgetVerdict& verdict);

// Text made literal for Markdown: every ASCII punctuation backslash-escaped,
// control characters and line feeds shown as escapes, so it can neither
// format nor leave a table cell.
std::string MarkdownLiteral(std::string_view text);

}  // namespace morvalen::profiler
