#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "profiler/budget.hpp"
#include "profiler/records.hpp"
#include "profiler/series_report.hpp"

// Reports and verdicts for the tests of the report files: hostile names and
// each outcome a gate can end with.
namespace morvalen::testing {

// A name a service could send: table pipes, code, HTML, a line feed, an escape.
inline const std::string kHostile = "GET /a|b `x` <script>alert(1)</script>\n| --- |\x1b[31m & é";

// One trace per total, each with `sql` milliseconds of the layer sql.
std::vector<profiler::Trace> TracesOf(const std::string& transaction, const std::vector<std::int64_t>& totals,
                                      std::int64_t sql = 5);

// A report of 5 of 5 runs of acme/shop over `traces`.
profiler::SeriesReport ReportOf(const std::vector<profiler::Trace>& traces, profiler::BudgetVerdict verdict);

// A check of kHostile: 120 ms against a limit of 100 ms.
profiler::BudgetCheck Check(std::string check, std::string status, std::string layer = "", std::string reason = "");

// The outcomes a gate can end with ("failed", "passed", "not checked",
// "none"), each with hostile names.
std::vector<std::pair<std::string, profiler::BudgetVerdict>> Verdicts();

}  // namespace morvalen::testing
