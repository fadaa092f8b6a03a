#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/error.hpp"
#include "commands/context.hpp"
#include "profiler/records.hpp"

// Repeated profiled runs of one command and the performance budget checked
// against their summaries: what a CI job asks when it wants to know whether a
// change made a page or a job slower, beyond the noise of a single run.
namespace morvalen::commands {

// The smallest, median and largest of some figures. The median of an even
// count is the lower of the two middle values, so it is always a figure that
// was measured.
struct Spread {
    std::int64_t min = 0;
    std::int64_t median = 0;
    std::int64_t max = 0;
};
Spread SpreadOf(std::vector<std::int64_t> values);

// The traces of one transaction over a series of runs.
struct TransactionSeries {
    std::string transaction;
    std::vector<profiler::Trace> traces;  // in run order
    Spread total;
    std::map<std::string, Spread> layers;  // every layer of any trace; a missing one counts as 0 ms
    profiler::Trace median;                // the first trace whose total is the median total
};

// The traces grouped by transaction, sorted by transaction name.
std::vector<TransactionSeries> GroupByTransaction(const std::vector<profiler::Trace>& traces);

// The figures as one block character each, ▁ for the smallest to █ for the
// largest; all ▁ when they are all equal.
std::string BarChart(const std::vector<std::int64_t>& values);

// The Name/Min/Median/Max table of a series: Total, then the layers by name.
std::string SeriesTable(const TransactionSeries& series);

struct LayerLimit {
    std::string layer;
    std::int64_t milliseconds = 0;

    bool operator==(const LayerLimit&) const = default;
};

// The limits a run must keep, from the budget flags of `run`.
struct Budget {
    std::optional<std::int64_t> maxResponseTime;  // milliseconds
    std::vector<LayerLimit> maxLayers;
    std::optional<std::int64_t> maxRegression;  // percent over the baseline
    // The median total per transaction of the --baseline report; without it
    // the baseline comes from the run history.
    std::optional<std::map<std::string, std::int64_t>> baseline;

    bool Any() const { return maxResponseTime || !maxLayers.empty() || maxRegression; }
    bool ReadsHistory() const { return maxRegression && !baseline; }
    bool operator==(const Budget&) const = default;
};

// The budget flags as given, checked before anything runs.
struct BudgetFlags {
    std::optional<std::int64_t> maxResponseTime = std::nullopt;
    std::vector<std::string> maxLayers = {};  // NAME=MILLISECONDS each
    std::optional<std::int64_t> maxRegression = std::nullopt;
    std::string baselineFile = {};  // empty: none given
};
std::expected<Budget, std::string> BudgetFromFlags(const BudgetFlags& flags);

// The median total per transaction of a report written by `run --format json`,
// of one run ({"traces": [...]}) or of a series ({"transactions": [...]}).
std::expected<std::map<std::string, std::int64_t>, std::string> ReadBaselineReport(const std::string& path);

struct BudgetCheck {
    std::string check;  // "max-response-time", "max-layer" or "max-regression"
    std::string transaction;
    std::string layer;  // max-layer only
    std::int64_t limit = 0;
    std::int64_t actual = 0;
    std::optional<std::int64_t> baseline;  // max-regression only; none: the transaction has no baseline
    bool ok = true;

    // What was checked, the measured value and the limit, for people.
    std::string Describe() const;
};

// Every check of `budget` for every transaction. `previous` is the project's
// run history before this run's traces were added, newest first.
std::vector<BudgetCheck> CheckBudget(const Budget& budget, const std::vector<TransactionSeries>& series,
                                     const std::vector<profiler::RecordedTrace>& previous);

// One profiled (or unprofiled) run of a series.
struct SampledRun {
    profiler::ProfilingHash profilingHash;
    bool profiled = false;
    std::vector<profiler::Trace> traces;  // empty until its summary arrives
};

// What `run` knows once the series has ended.
struct FinishedSeries {
    const profiler::Settings& settings;
    std::string appName;
    profiler::Application application;
    std::vector<SampledRun> runs;  // the runs made, in order
    int samples = 1;               // the runs asked for
    cli::Status commandReturn;     // the last run's result
    bool chatty = false;
    std::string format;
    const Budget& budget;
    bool failOpen = false;
};

// Waits for the summaries of all runs together (at most 5 rounds, 1 second
// before each, one request per run still without a summary in each round),
// reports them and checks the budget. A run that did not end with status 0
// keeps its result; else a broken budget ends with status 5, one that could
// not be checked with 6 (with `failOpen`: a notice and the command's result).
cli::Status ReportSeries(Context& ctx, FinishedSeries series);

}  // namespace morvalen::commands
