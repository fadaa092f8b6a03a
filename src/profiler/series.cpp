/*
 * Sorts the traces of several runs into one group per transaction, and condenses lists of figures
 * into the summaries and texts of reports. GroupByTransaction first collects every trace with its
 * run number, then has summarise derive the figures of each group, which therefore needs the group
 * complete. Traces that lack a layer travel as a count of zeros beside the measured times.
 */
#include "profiler/series.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <type_traits>
#include <utility>

#include "utils/significance.hpp"

namespace morvalen::profiler {

namespace {

// Needs at least one trace, since the median lookup dereferences what it finds; group() creates an
// entry only while adding a trace to it.
void summarise(TransactionSeries& group) {
    group.total = utils::SpreadOf(group.Totals());
    for (auto& [layer, sample] : LayerSamples(group.traces)) {
        group.layers.emplace_hint(group.layers.end(), layer, utils::SpreadOf(std::move(sample.times), sample.missing));
    }
    // A run with several traces of the transaction counts once: runOf {1, 1, 3} makes 2 runs.
    group.runs = std::set<std::size_t>(group.runOf.begin(), group.runOf.end()).size();
    // The median is one of the totals, so some trace has it.
    group.median = *std::find_if(group.traces.begin(), group.traces.end(),
                                 [&](const Trace& trace) { return trace.WallTime == group.total.median; });
}

}  // namespace

std::map<std::string, LayerSample> LayerSamples(const std::vector<Trace>& traces) {
    std::map<std::string, LayerSample> samples;
    for (const auto& trace : traces) {
        if (!trace.Layers) continue;
        for (const auto& [layer, time] : *trace.Layers) samples[layer].times.push_back(time);
    }
    // Counted against all traces, those without any layers included: a layer timed in 1 of 3
    // traces has 2 missing.
    for (auto& [layer, sample] : samples) sample.missing = traces.size() - sample.times.size();
    return samples;
}

double OneDecimal(double value) { return std::round(value * 10.0) / 10.0; }

FigureSummary SummaryOf(const std::vector<std::int64_t>& values, std::size_t zeros) {
    const utils::Spread spread = utils::SpreadOf(values, zeros);
    const auto deviation = utils::MeanAndDeviation(values, zeros);
    return {spread.min, spread.median, spread.max, OneDecimal(deviation.mean), OneDecimal(deviation.stddev)};
}

std::string MeanText(const std::vector<std::int64_t>& values, std::size_t zeros) {
    const auto deviation = utils::MeanAndDeviation(values, zeros);
    // Rounded before formatting so that a half goes away from zero, 2.5 to 3, where the format
    // alone could pick the even 2.
    return fmt::format("{:.0f} ± {:.0f} ms", std::round(deviation.mean), std::round(deviation.stddev));
}

std::vector<std::int64_t> TotalsOf(const std::vector<Trace>& traces) {
    std::vector<std::int64_t> totals;
    totals.reserve(traces.size());
    for (const auto& trace : traces) totals.push_back(trace.WallTime);
    return totals;
}

std::vector<std::int64_t> TransactionSeries::Totals() const { return TotalsOf(traces); }

namespace {

// Both forms in one: `Runs` is the vector, const or not, and a trace is
// copied or moved as it allows.
template <class Runs>
std::vector<TransactionSeries> group(Runs& runs) {
    // The ordered map yields the groups sorted by name, which the binary search of AddReference
    // depends on.
    std::map<std::string, TransactionSeries> byName;
    for (auto& run : runs) {
        for (auto& trace : run.traces) {
            auto [found, added] = byName.try_emplace(trace.Transaction);
            if (added) found->second.transaction = trace.Transaction;
            if constexpr (std::is_const_v<Runs>) {
                found->second.traces.push_back(trace);
            } else {
                found->second.traces.push_back(std::move(trace));
            }
            // Pushed along with the trace, so one index fits both vectors; OutliersOf relies on
            // it.
            found->second.runOf.push_back(run.run);
        }
    }
    std::vector<TransactionSeries> groups;
    groups.reserve(byName.size());
    for (auto& [name, series] : byName) {
        summarise(series);
        groups.push_back(std::move(series));
    }
    return groups;
}

}  // namespace

std::vector<TransactionSeries> GroupByTransaction(const std::vector<RunTraces>& runs) { return group(runs); }

// The named parameter is a non-const lvalue here, so group() takes its moving branch.
std::vector<TransactionSeries> GroupByTransaction(std::vector<RunTraces>&& runs) { return group(runs); }

std::vector<std::string> LayersSeen(const std::vector<TransactionSeries>& series) {
    std::set<std::string> names;
    for (const auto& group : series) {
        for (const auto& [layer, spread] : group.layers) names.insert(layer);
    }
    return {names.begin(), names.end()};
}

}  // namespace morvalen::profiler
