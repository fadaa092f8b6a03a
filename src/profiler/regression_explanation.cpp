/*
 * Adds a likely cause and a comparison link to failed regression checks. Each check is matched by
 * transaction name to its candidate and baseline series; the layer medians of the two yield the
 * slowest layer, their median traces the link. Other checks are left untouched.
 */
#include "profiler/regression_explanation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>

#include "utils/statistics.hpp"
#include "utils/terminal_text.hpp"

namespace morvalen::profiler {

namespace {

// Wide enough for the difference of two int64.
__extension__ typedef __int128 Wide;

// Picks the layer by milliseconds gained, not by percent: one going from 40 to 100 ms wins over
// one going from 10 to 30. A layer missing on one side counts as 0 there. Empty when no layer
// grew; on a tie the first name in sorted order stays.
std::string slowestLayerOf(const TransactionSeries& group, const TransactionSeries& base) {
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> medians;  // baseline, candidate
    for (const auto& [layer, spread] : base.layers) medians[layer].first = spread.median;
    for (const auto& [layer, spread] : group.layers) medians[layer].second = spread.median;
    const std::string* slowest = nullptr;
    Wide most = 0;
    for (const auto& [layer, pair] : medians) {
        const Wide growth = static_cast<Wide>(pair.second) - pair.first;
        if (growth > most) {
            most = growth;
            slowest = &layer;
        }
    }
    if (slowest == nullptr) return "";
    const auto [before, after] = medians.at(*slowest);
    const auto change = utils::PercentChange(after, before);
    return fmt::format("{} {}({} ms to {} ms)", utils::ForTerminal(*slowest),
                       change ? fmt::format("{:+.0f}% ", *change) : std::string(), before, after);
}

std::string compareUrlOf(const TransactionSeries& group, const TransactionSeries& base, const std::string& page) {
    if (group.median.Id.empty() || base.median.Id.empty()) return "";
    if (!page.empty()) return fmt::format("{}/trace/{}/compare/{}", page, group.median.Id, base.median.Id);
    // Without a project page the trace's own address serves, but only if it ends in its id, so
    // that the appended part forms the same path as above.
    if (group.median.Url.ends_with("/trace/" + group.median.Id))
        return fmt::format("{}/compare/{}", group.median.Url, base.median.Id);
    return "";
}

}  // namespace

void ExplainFailures(std::vector<BudgetCheck>& checks, const std::vector<TransactionSeries>& series,
                     const std::vector<TransactionSeries>& baseline, const std::string& projectPage) {
    for (auto& check : checks) {
        if (check.check != CheckKind::MaxRegression || check.status != CheckStatus::Fail) continue;
        const auto same = [&check](const TransactionSeries& s) { return s.transaction == check.transaction; };
        const auto group = std::find_if(series.begin(), series.end(), same);
        const auto base = std::find_if(baseline.begin(), baseline.end(), same);
        // With either side missing there is nothing to compare, and the check keeps its fields as
        // they were.
        if (group == series.end() || base == baseline.end()) continue;
        check.slowestLayer = slowestLayerOf(*group, *base);
        check.compareUrl = compareUrlOf(*group, *base, projectPage);
    }
}

}  // namespace morvalen::profiler
