#include "profiler/series.hpp"

#include <algorithm>
#include <set>

namespace morvalen::profiler {

namespace {

std::int64_t layerTime(const Trace& trace, const std::string& layer) {
    if (!trace.Layers) return 0;
    const auto found = trace.Layers->find(layer);
    return found == trace.Layers->end() ? 0 : found->second;
}

void summarise(TransactionSeries& group) {
    std::set<std::string> layerNames;
    for (const auto& trace : group.traces) {
        if (trace.Layers) {
            for (const auto& [layer, time] : *trace.Layers) layerNames.insert(layer);
        }
    }
    group.total = utils::SpreadOf(group.Totals());
    for (const auto& layer : layerNames) {
        std::vector<std::int64_t> times;
        times.reserve(group.traces.size());
        for (const auto& trace : group.traces) times.push_back(layerTime(trace, layer));
        group.layers[layer] = utils::SpreadOf(std::move(times));
    }
    group.runs = std::set<std::size_t>(group.runOf.begin(), group.runOf.end()).size();
    // The median is one of the totals, so some trace has it.
    group.median = *std::find_if(group.traces.begin(), group.traces.end(),
                                 [&](const Trace& trace) { return trace.WallTime == group.total.median; });
}

}  // namespace

std::vector<std::int64_t> TransactionSeries::Totals() const {
    std::vector<std::int64_t> totals;
    totals.reserve(traces.size());
    for (const auto& trace : traces) totals.push_back(trace.WallTime);
    return totals;
}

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
