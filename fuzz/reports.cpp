// The reports a hostile traces answer reaches: the series and its
// statistics, the text and JSON reports, the budget, the history baseline
// and every report file; the baseline reports read back from files; and two
// report files through `compare`'s comparison.
#include <sstream>

#include "commands/gate_report.hpp"
#include "commands/run_report.hpp"
#include "profiler/budget.hpp"
#include "profiler/comparison.hpp"
#include "profiler/export_annotations.hpp"
#include "profiler/export_json.hpp"
#include "profiler/export_junit.hpp"
#include "profiler/export_markdown.hpp"
#include "profiler/series.hpp"
#include "profiler/series_report.hpp"
#include "targets.hpp"
#include "utils/json.hpp"
#include "well_formed_xml.hpp"

namespace morvalen::fuzz {

namespace {

// What must hold of every rendering, whatever the input: the JUnit file is
// well-formed XML, the workflow commands stay within GitHub's limits and one
// line each.
void checkRenderings(const profiler::BudgetVerdict& verdict, const std::string& markdown, const std::string& junit) {
    if (!IsWellFormedXml(junit)) __builtin_trap();
    std::size_t errors = 0;
    std::size_t warnings = 0;
    for (const auto& line : profiler::BudgetAnnotations(verdict)) {
        if (line.find_first_of("\r\n") != std::string::npos) __builtin_trap();
        errors += line.starts_with("::error ") ? 1U : 0U;
        warnings += line.starts_with("::warning ") ? 1U : 0U;
    }
    if (errors > 10 || warnings > 10) __builtin_trap();
    // No raw control character reaches the Markdown but its own line feeds.
    for (const char c : markdown) {
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n') __builtin_trap();
    }
}

}  // namespace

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

    const profiler::Baseline baseline = profiler::TotalsByTransaction(profiler::HistoryBaselineTraces(previous));
    profiler::Budget budget{.maxResponseTime = 100, .maxLayers = {{"sql", 10}}, .maxRegression = 10};
    // Checked, checked against a required baseline, and not checked for a reason the service named.
    const std::string named = groups.empty() ? "" : groups.front().transaction;
    for (const int pass : {0, 1, 2}) {
        budget.requireBaseline = pass == 1;
        const auto verdict = profiler::CheckBudget(budget, {.series = groups,
                                                            .runsMade = runs.size(),
                                                            .unusable = pass == 2 ? std::optional(named) : std::nullopt,
                                                            .baseline = &baseline});
        commands::PrintBudgetLines(out, verdict);
        const auto report = profiler::BuildSeriesReport({.project = named,
                                                         .samples = static_cast<std::int64_t>(runs.size()),
                                                         .runs = static_cast<std::int64_t>(runs.size()),
                                                         .exitStatus = pass,
                                                         .budget = verdict,
                                                         .failOpen = pass != 1},
                                                        groups);
        (void)profiler::ParseReportTraces(profiler::ReportJson(report));
        checkRenderings(report.budget, profiler::ReportMarkdown(report), profiler::ReportJunit(report));
    }
    return 0;
}

// Two report files, the base and the new one, split at the first NUL byte,
// through the comparison of `compare` and its renderings.
int CompareReports(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = AsText(data, size);
    const std::size_t split = input.find('\0');
    if (split == std::string_view::npos) return 0;
    auto base = profiler::ParseReportTraces(input.substr(0, split));
    auto current = profiler::ParseReportTraces(input.substr(split + 1));
    if (!base || !current) return 0;
    const auto baseSeries = profiler::SeriesOfReport(base->traces);
    const auto currentSeries = profiler::SeriesOfReport(current->traces);
    profiler::Baseline baseline;
    for (const auto& group : baseSeries) baseline[group.transaction] = group.Totals();
    for (const bool require : {false, true}) {
        const profiler::Budget budget{.maxResponseTime = 100,
                                      .maxLayers = {{"sql", 10}},
                                      .maxRegression = 10,
                                      .minSamples = require ? std::optional<std::int64_t>(2) : std::nullopt,
                                      .requireBaseline = require};
        const profiler::Comparison comparison{
            .base = "main.json",
            .current = "mr.json",
            .transactions = profiler::CompareSeries(baseSeries, currentSeries, 0.05),
            .budget = profiler::CheckBudget(
                budget,
                {.series = currentSeries, .runsMade = static_cast<std::size_t>(current->runs), .baseline = &baseline}),
        };
        (void)utils::json::Parse(profiler::ComparisonJson(comparison));
        checkRenderings(comparison.budget, profiler::ComparisonMarkdown(comparison),
                        profiler::ComparisonJunit(comparison));
    }
    return 0;
}

int BaselineReport(const std::uint8_t* data, std::size_t size) {
    (void)profiler::ParseReportTraces(AsText(data, size));
    return 0;
}

}  // namespace morvalen::fuzz
