#include "profiler/comparison.hpp"

#include <fmt/format.h>

#include <cmath>

#include "utils/significance.hpp"
#include "utils/statistics.hpp"

namespace morvalen::profiler {

namespace {

double oneDecimal(double value) { return std::round(value * 10.0) / 10.0; }

SideSummary summaryOf(const std::vector<std::int64_t>& values) {
    const utils::Spread spread = utils::SpreadOf(values);
    const auto deviation = utils::MeanAndDeviation(values);
    return {spread.min,
            spread.median,
            spread.max,
            oneDecimal(deviation.mean),
            oneDecimal(deviation.stddev),
            static_cast<std::int64_t>(values.size())};
}

FigureComparison compareFigures(const std::vector<std::int64_t>* base, const std::vector<std::int64_t>* current,
                                double alpha) {
    FigureComparison figure;
    if (base != nullptr) figure.base = summaryOf(*base);
    if (current != nullptr) figure.current = summaryOf(*current);
    if (base == nullptr || current == nullptr) {
        figure.status = base == nullptr ? kAdded : kRemoved;
        return figure;
    }
    figure.change = utils::PercentChange(figure.current->median, figure.base->median);
    if (figure.change) figure.change = oneDecimal(*figure.change);
    if (const auto shift = utils::ShiftEstimate(*current, *base, alpha)) {
        figure.shift = shift->shift;
        figure.shiftLow = shift->low;
        figure.shiftHigh = shift->high;
        figure.changeLow = ChangeOfShift(shift->low, figure.base->median);
        figure.changeHigh = ChangeOfShift(shift->high, figure.base->median);
        figure.confidence = ConfidenceOf(alpha);
    }
    figure.p = utils::MannWhitneyP(*current, *base);
    figure.status = *figure.p < alpha ? kChanged : kSame;
    return figure;
}

}  // namespace

std::vector<std::int64_t> LayerTimes(const std::vector<Trace>& traces, const std::string& layer) {
    std::vector<std::int64_t> times;
    for (const auto& trace : traces) {
        std::int64_t time = 0;
        if (trace.Layers) {
            if (auto found = trace.Layers->find(layer); found != trace.Layers->end()) time = found->second;
        }
        times.push_back(time);
    }
    return times;
}

std::vector<TransactionSeries> SeriesOfReport(const std::vector<Trace>& traces) {
    std::vector<RunTraces> runs;
    runs.reserve(traces.size());
    for (const auto& trace : traces) runs.push_back({runs.size() + 1, {trace}});
    return GroupByTransaction(runs);
}

std::vector<TransactionComparison> CompareSeries(const std::vector<TransactionSeries>& base,
                                                 const std::vector<TransactionSeries>& current, double alpha) {
    std::map<std::string, std::pair<const TransactionSeries*, const TransactionSeries*>> both;
    for (const auto& group : base) both[group.transaction].first = &group;
    for (const auto& group : current) both[group.transaction].second = &group;
    std::vector<TransactionComparison> result;
    for (const auto& [name, sides] : both) {
        const auto [before, after] = sides;
        std::vector<std::int64_t> baseTotals;
        std::vector<std::int64_t> currentTotals;
        if (before != nullptr) baseTotals = before->Totals();
        if (after != nullptr) currentTotals = after->Totals();
        const FigureComparison total =
            compareFigures(before ? &baseTotals : nullptr, after ? &currentTotals : nullptr, alpha);
        TransactionComparison entry(name, total);
        std::map<std::string, std::pair<bool, bool>> layers;
        if (before != nullptr) {
            for (const auto& [layer, spread] : before->layers) layers[layer].first = true;
        }
        if (after != nullptr) {
            for (const auto& [layer, spread] : after->layers) layers[layer].second = true;
        }
        for (const auto& [layer, present] : layers) {
            std::vector<std::int64_t> baseTimes;
            std::vector<std::int64_t> currentTimes;
            if (present.first) baseTimes = LayerTimes(before->traces, layer);
            if (present.second) currentTimes = LayerTimes(after->traces, layer);
            entry.layers[layer] =
                compareFigures(present.first ? &baseTimes : nullptr, present.second ? &currentTimes : nullptr, alpha);
        }
        result.push_back(std::move(entry));
    }
    return result;
}

std::string ChangeVerdict(const FigureComparison& figure) {
    if (figure.status == kAdded || figure.status == kRemoved) return figure.status;
    std::string p = utils::PValueText(figure.p.value_or(1.0));
    if (figure.changeLow && figure.changeHigh)
        p = IntervalText(figure.confidence, *figure.changeLow, *figure.changeHigh) + ", " + p;
    if (figure.status == kSame) return fmt::format("~ ({})", p);
    if (!figure.change) return fmt::format("changed ({})", p);
    return fmt::format("{:+.1f}% ({})", *figure.change, p);
}

}  // namespace morvalen::profiler
