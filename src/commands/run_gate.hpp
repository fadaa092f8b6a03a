#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cli/error.hpp"
#include "commands/context.hpp"
#include "commands/export_files.hpp"
#include "commands/series_progress.hpp"
#include "profiler/budget.hpp"
#include "profiler/records.hpp"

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
};

// A run that did not end with status 0 keeps its result; else a broken budget
// ends with status 5, one that could not be checked with 6 (with `failOpen`: a
// notice and the command's result). The JSON report's "exitStatus" is that
// status.
[[nodiscard]] cli::Status ReportGate(Context& ctx, const FinishedSeries& series);

// Why the budget could not be checked for want of samples, in the words of
// `run`: runs and summaries, and the --samples that would do (with a
// reference command, which grows with the runs: the pairs that would do).
[[nodiscard]] std::string RunShortfallText(const profiler::Shortfall& shortfall, bool againstReference = false);

}  // namespace morvalen::commands
