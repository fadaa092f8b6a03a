/*
 * Turns the measured series of a gate into text: one block per transaction, then the transactions
 * that only the reference ran, and separately the budget lines. PrintSeriesText drives the report
 * and writes to the stream it is given, while SeriesTable and OutlierLine return strings for it to
 * place. Transaction names, layer names and the median trace's URL pass through utils::ForTerminal
 * before they are laid out here. The reference comparisons must arrive sorted by transaction,
 * because they are looked up by binary search.
 */
#include "commands/gate_report.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "commands/comparison_table.hpp"
#include "commands/run_report.hpp"
#include "utils/strings.hpp"
#include "utils/terminal_text.hpp"
#include "utils/text_table.hpp"

namespace morvalen::commands {

namespace {

// "10 of 10", and how many traces when a run produced more than one.
std::string samplesLine(const profiler::TransactionSeries& series, std::size_t runsMade) {
    std::string line = fmt::format("{} of {}", series.runs, runsMade);
    // The trace count shows only when traces outnumber runs: 10 runs with 20 traces, out of 10
    // made, give "10 of 10 (20 traces)".
    if (series.traces.size() > series.runs) line += fmt::format(" ({} traces)", series.traces.size());
    return line;
}

// Each label is padded to seven characters, so the descriptions after it start in the same column.
const char* markOf(profiler::CheckStatus status) {
    switch (status) {
        case profiler::CheckStatus::Ok: return "[OK]   ";
        case profiler::CheckStatus::Fail: return "[FAIL] ";
        case profiler::CheckStatus::Skip: return "[SKIP] ";
        case profiler::CheckStatus::Warn: return "[WARN] ";
    }
    return "";
}

// The comparison of `transaction` among `comparisons` (sorted by transaction), if any.
const profiler::TransactionComparison* comparisonOf(const std::vector<profiler::TransactionComparison>* comparisons,
                                                    const std::string& transaction) {
    if (comparisons == nullptr) return nullptr;
    // lower_bound stops at the first name not less than the wanted one, which may be another
    // transaction: looking for "GET /b" among "GET /a" and "GET /c" lands on "GET /c". The
    // equality test below turns that into null.
    const auto found = std::lower_bound(
        comparisons->begin(), comparisons->end(), transaction,
        [](const profiler::TransactionComparison& each, const std::string& name) { return each.transaction < name; });
    return found != comparisons->end() && found->transaction == transaction ? &*found : nullptr;
}

}  // namespace

std::string SeriesTable(const profiler::TransactionSeries& series) {
    utils::TextTable table({"Name", "Min", "Median", "Max"},
                           {utils::Align::Left, utils::Align::Right, utils::Align::Right, utils::Align::Right});
    const auto row = [&](const std::string& name, const utils::Spread& spread) {
        table.AddRow({name, Milliseconds(spread.min), Milliseconds(spread.median), Milliseconds(spread.max)});
    };
    row("Total", series.total);
    for (const auto& [name, spread] : series.layers) row(utils::ForTerminal(name), spread);
    return table.Render();
}

std::string OutlierLine(const std::vector<profiler::Outlier>& outliers) {
    if (outliers.empty()) return "";
    std::vector<std::string> shown;
    shown.reserve(outliers.size());
    for (const auto& outlier : outliers) shown.push_back(fmt::format("run {} ({} ms)", outlier.run, outlier.wallTime));
    return "Outliers: " + utils::Join(shown, ", ");
}

void PrintSeriesText(std::ostream& out, const GateText& gate, const std::vector<profiler::TransactionSeries>& series) {
    for (const auto& group : series) {
        out << fmt::format(
            "\n\nTransaction:          {}\nSamples:              {}\nMean ± σ:             {}\n"
            "Median trace URL:     {}\n\n",
            utils::ForTerminal(group.transaction), samplesLine(group, gate.runsMade),
            profiler::MeanText(group.Totals()), utils::ForTerminal(group.median.Url));
        out << SeriesTable(group);
        out << "\nTotals in run order:  " << utils::BarChart(group.Totals()) << "\n";
        if (const std::string outliers = OutlierLine(profiler::OutliersOf(group)); !outliers.empty())
            out << outliers << "\n";
        PrintComparisons(out, gate.settings, gate.appName, group.median, gate.previous);
        // Null, and so no block, both without a reference command and for a transaction the
        // comparisons do not list.
        if (const auto* compared = comparisonOf(gate.reference, group.transaction))
            out << "\nAgainst the reference:\n" << ComparisonTable({*compared}, "Reference", "Candidate");
    }
    if (gate.reference == nullptr) return;
    // The loop over the series has no group for a transaction that only the reference ran, so
    // these entries need a pass of their own. They keep the order of the comparisons.
    for (const auto& compared : *gate.reference) {
        if (compared.status != profiler::ComparisonStatus::Removed) continue;
        out << fmt::format("\n\nTransaction:          {}\nOnly the reference ran it.\n\n",
                           utils::ForTerminal(compared.transaction))
            << ComparisonTable({compared}, "Reference", "Candidate");
    }
}

void PrintBudgetLines(std::ostream& out, const profiler::BudgetVerdict& verdict) {
    // Without checks the heading is left out too.
    if (verdict.checks.empty()) return;
    out << "\nPerformance budget:\n";
    for (const auto& check : verdict.checks) {
        out << markOf(check.status) << check.Describe() << "\n";
    }
}

}  // namespace morvalen::commands
