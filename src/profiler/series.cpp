#include "profiler/series.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "utils/significance.hpp"

namespace morvalen::profiler {

namespace {

void summarise(TransactionSeries& group) {
    std::set<std::string> layerNames;
    for (const auto& trace : group.traces) {
        if (trace.Layers) {
            for (const auto& [layer, time] : *trace.Layers) layerNames.insert(layer);
        }
    }
    group.total = utils::SpreadOf(group.Totals());
    for (const auto& layer : layerNames) group.layers[layer] = utils::SpreadOf(LayerTimes(group.traces, layer));
    group.runs = std::set<std::size_t>(group.runOf.begin(), group.runOf.end()).size();
    // The median is one of the totals, so some trace has it.
    group.median = *std::find_if(group.traces.begin(), group.traces.end(),
                                 [&](const Trace& trace) { return trace.WallTime == group.total.median; });
}

}  // namespace

double OneDecimal(double value) { return std::round(value * 10.0) / 10.0; }

FigureSummary SummaryOf(const std::vector<std::int64_t>& values) {
    const utils::Spread spread = utils::SpreadOf(values);
    const auto deviation = utils::MeanAndDeviation(values);
    return {spread.min, spread.median, spread.max, OneDecimal(deviation.mean), OneDecimal(deviation.stddev)};
}

std::string MeanText(const std::vector<std::int64_t>& values) {
    const auto deviation = utils::MeanAndDeviation(values);
    return fmt::format("{:.0f} ± {:.0f} ms", std::round(deviation.mean), std::round(deviation.stddev));
}

std::vector<std::int64_t> TotalsOf(const std::vector<Trace>& traces) {
    std::vector<std::int64_t> totals;
    totals.reserve(traces.size());
    for (const auto& trace : traces) totals.push_back(trace.WallTime);
    return totals;
}

std::vector<std::int64_t> LayerTimes(const std::vector<Trace>& traces, const std::string& layer) {
    std::vector<std::int64_t> times;
    times.reserve(traces.size());
    for (const auto& trace : traces) {
        std::int64_t time = 0;
        if (trace.Layers) {
            if (auto found = trace.Layers->find(layer); found != trace.Layers->end()) time = found->second;
        }
        times.push_back(time);
    }
    return times;
}

std::vector<std::int64_t> TransactionSeries::Totals() const { return TotalsOf(traces); }

std::vector<TransactionSeries> GroupByTransaction(const std::vector<RunTraces>& runs) {
    std::map<std::string, TransactionSeries> byName;
    for (const auto& run : runs) {
        for (const auto& trace : run.traces) {
            auto& group = byName[trace.Transaction];
            group.transaction = trace.Transaction;
            group.traces.push_back(trace);
            group.runOf.push_back(run.run);
        }
    }
    std::vector<TransactionSeries> groups;
    groups.reserve(byName.size());
    for (auto& [name, group] : byName) {
        summarise(group);
        groups.push_back(std::move(group));
    }
    return groups;
}

std::vector<std::string> LayersSeen(const std::vector<TransactionSeries>& series) {
    std::set<std::string> names;
    for (const auto& group : series) {
        for (const auto& [layer, spread] : group.layers) names.insert(layer);
    }
    return {names.begin(), names.end()};
}

}  // namespace morvalen::profiler
