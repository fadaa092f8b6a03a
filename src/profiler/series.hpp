#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "profiler/records.hpp"
#include "utils/record_fields.hpp"
#include "utils/statistics.hpp"

// The traces of a series of runs of one command, grouped by transaction with
// their spreads: the value every series report and budget is computed from.
namespace morvalen::profiler {

// The most runs a series makes, and so the most any count of runs or
// samples (--samples, --warmup, --min-samples, a report's "runs") may say.
inline constexpr std::int64_t kMaxRuns = 100;

// A figure rounded to one decimal, as the reports write means, deviations
// and changes.
double OneDecimal(double value);

// The min, median, max, mean and sample standard deviation (one decimal) of
// some figures: a transaction's totals or a layer's times, in every report.
struct FigureSummary {
    std::int64_t min = 0;
    std::int64_t median = 0;
    std::int64_t max = 0;
    double mean = 0;
    double stddev = 0;

    static constexpr auto kFields =
        utils::Describe("FigureSummary", utils::Field{"min", &FigureSummary::min},
                        utils::Field{"median", &FigureSummary::median}, utils::Field{"max", &FigureSummary::max},
                        utils::Field{"mean", &FigureSummary::mean}, utils::Field{"stddev", &FigureSummary::stddev});
};

// Of `values` and `zeros` more values of 0 (the traces that lack a layer).
FigureSummary SummaryOf(const std::vector<std::int64_t>& values, std::size_t zeros = 0);

// "120 ± 5 ms": the mean and the standard deviation, rounded to milliseconds,
// of `values` and `zeros` more values of 0 (the traces that lack a layer).
std::string MeanText(const std::vector<std::int64_t>& values, std::size_t zeros = 0);

// The total of each trace, in order.
std::vector<std::int64_t> TotalsOf(const std::vector<Trace>& traces);

// The summary of one run of a series: its traces, in the order the service
// listed them. Empty when the run got none.
struct RunTraces {
    std::size_t run = 0;  // 1 for the first run
    std::vector<Trace> traces;
};

// The traces of one transaction over a series of runs.
struct TransactionSeries {
    std::string transaction;
    std::vector<Trace> traces;       // in run order
    std::vector<std::size_t> runOf;  // the run (1-based) of each trace
    std::size_t runs = 0;            // how many runs produced a trace of it
    utils::Spread total;
    std::map<std::string, utils::Spread> layers;  // every layer of any trace; a missing one counts as 0 ms
    Trace median;                                 // the first trace whose total is the median total

    [[nodiscard]] std::vector<std::int64_t> Totals() const;
};

// The traces grouped by transaction, sorted by transaction name. One pass
// over the traces and their layers: time and memory grow with what arrived,
// never with traces × layer names.
std::vector<TransactionSeries> GroupByTransaction(const std::vector<RunTraces>& runs);
// The same, the traces moved into the groups rather than copied.
std::vector<TransactionSeries> GroupByTransaction(std::vector<RunTraces>&& runs);

// The times of one layer in some traces: those of the traces that have it,
// in trace order, and how many traces lack it (each counts as 0 ms, without
// being written out, so that a layer of one trace among thousands costs one).
struct LayerSample {
    std::vector<std::int64_t> times;
    std::size_t missing = 0;
};
// Every layer of `traces` with its sample, in one pass.
std::map<std::string, LayerSample> LayerSamples(const std::vector<Trace>& traces);

// Every layer name of every trace, sorted.
std::vector<std::string> LayersSeen(const std::vector<TransactionSeries>& series);

}  // namespace morvalen::profiler
