#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "cli/error.hpp"
#include "commands/context.hpp"
#include "commands/export_files.hpp"
#include "commands/run_order.hpp"
#include "commands/series_progress.hpp"
#include "commands/summary_collector.hpp"
#include "profiler/budget.hpp"
#include "profiler/comparison.hpp"
#include "profiler/records.hpp"
#include "profiler/run_history.hpp"
#include "profiler/sequential.hpp"
#include "profiler/series.hpp"

// The gate: `run` with --samples, a budget or warm-ups. The runs are made by
// the command; this waits for their summaries, checks the budget, records
// the series, reports it and picks the exit status.
namespace morvalen::commands {

// One profiled (or unprofiled) run of a series.
struct SampledRun {
    profiler::ProfilingHash profilingHash;
    bool profiled = false;
    int exitStatus = 0;
    std::optional<int> signal;  // the signal that ended it
    bool cutShort = false;      // a cancel of the series came while it ran: it measured nothing usable
    std::optional<std::chrono::steady_clock::time_point> ended = std::nullopt;  // ctx.now when it ended
};

// A series with --max-samples: its looks, and the summaries they waited for
// (by side and 0-based run), which later looks and the report do not wait
// for again.
struct SequentialSeries {
    profiler::SequentialLooks looks;
    std::map<std::pair<RunSide, std::size_t>, CollectedSummary> summaries = {};
};

// What `run` knows once the series has ended.
struct FinishedSeries {
    const profiler::Settings& settings;
    std::string appName;
    profiler::Application application;
    std::vector<SampledRun> runs;        // the runs made, in order (the candidate's, with a reference)
    std::size_t samples = 1;             // the runs asked for
    cli::Status commandReturn;           // the last run's result
    std::optional<std::string> stopped;  // why the series ended before its last run
    std::optional<std::string> failure;  // the run that did not end with 0: "run 4 exited with status 7"
    std::optional<int> lastSignal;       // the signal that ended the last run made
    std::optional<int> cancelledBy;      // the signal to the tool that ended the series
    bool chatty = false;
    std::string format;
    const profiler::Budget& budget;
    bool failOpen = false;
    std::optional<std::string> unusable;  // why no budget can be checked whatever the summaries
    ExportFiles exports = {};             // written at the end, whatever the outcome
    SeriesProgress* progress = nullptr;   // shown until the report starts
    // --reference: its words (none without one) and its runs, in order.
    std::vector<std::string> referenceCommand = {};
    std::vector<SampledRun> referenceRuns = {};
    SequentialSeries* sequential = nullptr;  // --max-samples: the looks taken
};

// What `gate` takes instead of ReportGate: the series of one scenario, which
// it judges with the others once all have run. `series` lives only during the call.
using SeriesSink = std::function<cli::Status(const FinishedSeries& series)>;

// What the wait for summaries left: each run's traces and why the budget
// cannot be counted on them, if it cannot.
struct SeriesSummaries {
    std::vector<profiler::RunTraces> runs;           // the candidate's
    std::vector<profiler::RunTraces> referenceRuns;  // the reference command's
    std::optional<std::string> unusable;
    std::size_t withoutSummary = 0;
    std::set<std::size_t> unmeasured;  // runs whose summary holds a figure that is not a measurement
};

// A series once its summaries are in: the history before it, its traces by
// transaction and why no budget can be checked on it whatever the baseline.
struct MeasuredSeries {
    profiler::HistoryReading before = {};
    std::vector<profiler::RecordedTrace> previous = {};  // of its project, newest first
    SeriesSummaries summaries = {};
    std::vector<profiler::TransactionSeries> groups = {};
    std::optional<std::string> unusable = std::nullopt;
};

// Reads the history, waits for the summaries of the runs made and groups them.
[[nodiscard]] MeasuredSeries MeasureSeries(Context& ctx, const FinishedSeries& series, std::ostream& notices);

// The reference command's traces grouped, and the candidate against them
// per transaction and layer at `alpha`; empty without a reference.
struct Compared {
    std::vector<profiler::TransactionSeries> reference = {};
    std::vector<profiler::TransactionComparison> comparisons = {};
};
[[nodiscard]] Compared CompareWithReference(const FinishedSeries& series, const MeasuredSeries& measured, double alpha);

// Every trace of the series into the history, stamped with its run's status and the verdict.
void RecordSeries(Context& ctx, const FinishedSeries& series, MeasuredSeries& measured,
                  const profiler::BudgetVerdict& verdict);

// The series' JSON report with `verdict` and the status the tool ends with.
[[nodiscard]] profiler::SeriesReport SeriesReportOf(const FinishedSeries& series,
                                                    const std::vector<profiler::TransactionSeries>& groups,
                                                    const profiler::BudgetVerdict& verdict, int exitStatus);

// The warnings after a report: runs without a summary, outliers.
void WarnAfterReport(Context& ctx, const FinishedSeries& series, const MeasuredSeries& measured);

// A run that did not end with status 0 keeps its result; else a broken budget
// ends with status 5, one that could not be checked with 6 (with `failOpen`: a
// notice and the command's result). The JSON report's "exitStatus" is that
// status.
[[nodiscard]] cli::Status ReportGate(Context& ctx, const FinishedSeries& series);

// A look at a sequential series after a step: waits for the summaries of
// the runs made since the last look (as long as the report would), checks
// the budget at this look's level and records what it decides. True when
// the series may stop.
[[nodiscard]] bool LookAtSeries(Context& ctx, const FinishedSeries& series);

// Why the budget could not be checked for want of samples, in the words of
// `run`: runs and summaries, and the --samples that would do (with a
// reference command, which grows with the runs: the pairs that would do).
[[nodiscard]] std::string RunShortfallText(const profiler::Shortfall& shortfall);

}  // namespace morvalen::commands
