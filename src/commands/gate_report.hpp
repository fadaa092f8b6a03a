#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "profiler/budget.hpp"
#include "profiler/comparison.hpp"
#include "profiler/records.hpp"
#include "profiler/series.hpp"
#include "profiler/series_report.hpp"

// The renderings of a gate's result: the text report and the budget lines.
// (The JSON document is the SeriesReport record, written by the JSON form.)
namespace morvalen::commands {

struct GateText {
    const profiler::Settings& settings;
    const std::string& appName;
    std::size_t runsMade = 0;
    const std::vector<profiler::RecordedTrace>& previous;  // for the comparison links
    // With a reference command: the candidate against it, per transaction.
    const std::vector<profiler::TransactionComparison>* reference = nullptr;
};

// Per transaction: the header block, the Min/Median/Max table, the totals
// in run order, the outliers and the comparison links of the median trace;
// with a reference command the comparison with it, and then the
// transactions only the reference had.
void PrintSeriesText(std::ostream& out, const GateText& gate, const std::vector<profiler::TransactionSeries>& series);

// The Name/Min/Median/Max table of a series: Total, then the layers by name.
std::string SeriesTable(const profiler::TransactionSeries& series);

// "Outliers: run 4 (250 ms), run 10 (300 ms)"; empty without outliers.
std::string OutlierLine(const std::vector<profiler::Outlier>& outliers);

// The "Performance budget:" block: one [OK], [FAIL] or [SKIP] line per check.
void PrintBudgetLines(std::ostream& out, const profiler::BudgetVerdict& verdict);

}  // namespace morvalen::commands
