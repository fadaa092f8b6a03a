// The reports a hostile traces answer reaches: the series and its
// statistics, the text and JSON reports, the budget and the history
// baseline; and the baseline reports read back from files.
#include <sstream>

#include "commands/gate_report.hpp"
#include "commands/run_report.hpp"
#include "profiler/budget.hpp"
#include "profiler/series.hpp"
#include "profiler/series_report.hpp"
#include "targets.hpp"
#include "utils/json.hpp"

namespace morvalen::fuzz {

int TracesReport(const std::uint8_t* data, std::size_t size) {
    profiler::TraceResponse response;
    (void)utils::json::Read(AsText(data, size), response);
    if (!response.Traces) return 0;
    // Every other trace starts a run, so that runs hold one or two traces.
    std::vector<profiler::RunTraces> runs;
    std::vector<profiler::RecordedTrace> previous;
    for (std::size_t i = 0; i < response.Traces->size(); ++i) {
        const auto& trace = (*response.Traces)[i];
        if (i % 2 == 0) runs.push_back({runs.size() + 1, {}});
        runs.back().traces.push_back(trace);
        profiler::RecordedTrace entry = profiler::RecordedFrom(trace, i % 5 != 4);
        entry.RecordedAt = "2026-12-16T08:00:00Z";
        entry.ExitStatus = static_cast<std::int64_t>(i % 3);
        entry.Budget = "passed";
        entry.Series = "s";
        previous.push_back(std::move(entry));
    }
    const auto groups = profiler::GroupByTransaction(runs);
    const profiler::Settings settings;
    std::ostringstream out;
    commands::PrintSeriesText(out, {settings, "acme/shop", runs.size(), previous}, groups);
    for (const auto& trace : *response.Traces) out << commands::LayerTable(trace);

    const profiler::Baseline baseline = profiler::HistoryBaseline(previous);
    profiler::Budget budget{.maxResponseTime = 100, .maxLayers = {{"sql", 10}}, .maxRegression = 10};
    for (const bool require : {false, true}) {
        budget.requireBaseline = require;
        const auto verdict = profiler::CheckBudget(
            budget, {.series = groups, .runsMade = runs.size(), .unusable = std::nullopt, .baseline = &baseline});
        commands::PrintBudgetLines(out, verdict);
        profiler::SeriesReport report{.project = "acme/shop",
                                      .samples = static_cast<std::int64_t>(runs.size()),
                                      .runs = static_cast<std::int64_t>(runs.size()),
                                      .exitStatus = 0,
                                      .stopped = std::nullopt,
                                      .transactions = {},
                                      .budget = verdict};
        for (const auto& group : groups) report.transactions.push_back(profiler::ReportTransaction(group));
        (void)profiler::ParseBaselineReport(utils::json::WriteIndented(utils::json::EncodeValue(report)));
    }
    return 0;
}

int BaselineReport(const std::uint8_t* data, std::size_t size) {
    (void)profiler::ParseBaselineReport(AsText(data, size));
    return 0;
}

}  // namespace morvalen::fuzz
