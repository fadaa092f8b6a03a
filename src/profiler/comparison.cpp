/*
 * Compares two sets of transaction series figure by figure. CompareSeries pairs the transactions
 * by name, then has compareFigures judge the totals and each layer in the same way. The
 * Mann–Whitney p-value alone sets the status between changed and same; the percent change and the
 * interval only describe the size. ChangeVerdict puts a finished figure into words.
 */
#include "profiler/comparison.hpp"

#include <fmt/format.h>

#include "profiler/change_estimate.hpp"
#include "utils/significance.hpp"

namespace morvalen::profiler {

namespace {

// The sample count includes the missing ones: 8 times and 2 missing give 10.
SideSummary summaryOf(const LayerSample& sample) {
    return {SummaryOf(sample.times, sample.missing), static_cast<std::int64_t>(sample.times.size() + sample.missing)};
}

// A null pointer stands for a side that lacks the figure. At least one side must be given, which
// both calls in CompareSeries ensure.
FigureComparison compareFigures(const LayerSample* base, const LayerSample* current, double alpha) {
    FigureComparison figure;
    if (base != nullptr) figure.base = summaryOf(*base);
    if (current != nullptr) figure.current = summaryOf(*current);
    // With one side only there is nothing to test, so change, shift and p stay empty.
    if (base == nullptr || current == nullptr) {
        figure.status = base == nullptr ? ComparisonStatus::Added : ComparisonStatus::Removed;
        return figure;
    }
    figure.change = utils::PercentChange(figure.current->median, figure.base->median);
    if (figure.change) figure.change = OneDecimal(*figure.change);
    if (const auto estimate = EstimateChange(*current, *base, figure.base->median, alpha))
        SetChangeEstimate(figure, *estimate);
    figure.p = utils::MannWhitneyP(current->times, current->missing, base->times, base->missing);
    // The comparison is strict: a p of exactly 0.05 at alpha 0.05 is still Same.
    figure.status = *figure.p < alpha ? ComparisonStatus::Changed : ComparisonStatus::Same;
    return figure;
}

// The layers of one side, or none for a transaction the side lacks.
std::map<std::string, LayerSample> layersOf(const TransactionSeries* side) {
    return side == nullptr ? std::map<std::string, LayerSample>{} : LayerSamples(side->traces);
}

}  // namespace

std::vector<TransactionSeries> SeriesOfReport(const std::vector<Trace>& traces) {
    std::vector<RunTraces> runs;
    runs.reserve(traces.size());
    // Runs are numbered from 1 in report order, each holding a copy of one trace.
    for (const auto& trace : traces) runs.push_back({runs.size() + 1, {trace}});
    return GroupByTransaction(std::move(runs));
}

std::vector<TransactionComparison> CompareSeries(const std::vector<TransactionSeries>& base,
                                                 const std::vector<TransactionSeries>& current, double alpha) {
    // A new entry starts with two null pointers, so a side that lacks the transaction stays null.
    // The pointers refer into `base` and `current`, which must not change during the walk.
    std::map<std::string, std::pair<const TransactionSeries*, const TransactionSeries*>> both;
    for (const auto& group : base) both[group.transaction].first = &group;
    for (const auto& group : current) both[group.transaction].second = &group;
    std::vector<TransactionComparison> result;
    result.reserve(both.size());
    for (const auto& [name, sides] : both) {
        const auto [before, after] = sides;
        std::optional<LayerSample> baseTotals;
        std::optional<LayerSample> currentTotals;
        if (before != nullptr) baseTotals = LayerSample{before->Totals(), 0};
        if (after != nullptr) currentTotals = LayerSample{after->Totals(), 0};
        const FigureComparison total =
            compareFigures(baseTotals ? &*baseTotals : nullptr, currentTotals ? &*currentTotals : nullptr, alpha);
        TransactionComparison entry(name, total);
        const auto baseLayers = layersOf(before);
        const auto currentLayers = layersOf(after);
        // Both maps are sorted by name: one merge walk.
        auto left = baseLayers.begin();
        auto right = currentLayers.begin();
        while (left != baseLayers.end() || right != currentLayers.end()) {
            // The smaller name is taken, or both when the names are equal. With db and http
            // against db and redis, the steps are db from both sides, http from the left
            // (Removed), then redis from the right (Added).
            const bool takeLeft =
                right == currentLayers.end() || (left != baseLayers.end() && left->first <= right->first);
            const bool takeRight =
                left == baseLayers.end() || (right != currentLayers.end() && right->first <= left->first);
            const std::string& layer = takeLeft ? left->first : right->first;
            // Names arrive in ascending order, so the end is always the right hint and no
            // insertion needs a search.
            entry.layers.emplace_hint(
                entry.layers.end(), layer,
                compareFigures(takeLeft ? &left->second : nullptr, takeRight ? &right->second : nullptr, alpha));
            if (takeLeft) ++left;
            if (takeRight) ++right;
        }
        result.push_back(std::move(entry));
    }
    return result;
}

std::string ChangeVerdict(const FigureComparison& figure) {
    std::string p = utils::PValueText(figure.p.value_or(1.0));
    if (auto interval = IntervalText(figure); !interval.empty()) p = interval + ", " + p;
    switch (figure.status) {
        case ComparisonStatus::Added:
        case ComparisonStatus::Removed: return std::string(utils::NameOf(figure.status));
        case ComparisonStatus::Same: return fmt::format("~ ({})", p);
        case ComparisonStatus::Changed:
            // A significant change against a median of 0 has no percentage and no interval either,
            // so only the p-value follows the word.
            if (!figure.change) return fmt::format("changed ({})", p);
            return fmt::format("{:+.1f}% ({})", *figure.change, p);
    }
    return {};
}

}  // namespace morvalen::profiler
