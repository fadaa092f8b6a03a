/*
 * Groups the passing traces of the requested transactions by series, reduces each series to its
 * median and measures how far those medians scatter. The first loop relies on the newest-first
 * order of the history to keep the newest series; the second reports in the order of the requested
 * transactions.
 */
#include "profiler/history_noise.hpp"

#include <map>
#include <set>
#include <utility>

#include "profiler/budget.hpp"
#include "utils/significance.hpp"
#include "utils/statistics.hpp"

namespace morvalen::profiler {

namespace {

constexpr std::size_t kNewestSeries = 20;
constexpr std::size_t kFewestSeries = 5;

// A missing exit status counts as 0, and an empty or "not checked" budget does not rule a trace
// out.
bool passed(const RecordedTrace& trace) {
    return trace.WallTime && !trace.Series.empty() && trace.ExitStatus.value_or(0) == 0 &&
           trace.Budget != utils::NameOf(BudgetStatus::Failed);
}

}  // namespace

std::vector<HistoryNoise> NoisyHistoryBaselines(const std::vector<RecordedTrace>& previous,
                                                const std::vector<std::string>& transactions,
                                                std::int64_t limitPercent) {
    const std::set<std::string> wanted(transactions.begin(), transactions.end());
    // Per transaction, its series in order of their newest trace, each with its totals: one pass.
    struct Series {
        std::map<std::string, std::size_t> index;  // series id → position
        std::vector<std::vector<std::int64_t>> totals;
    };
    std::map<std::string, Series> seen;
    for (const auto& trace : previous) {
        if (!passed(trace) || !wanted.contains(trace.Transaction)) continue;
        auto& entry = seen[trace.Transaction];
        auto [found, added] = entry.index.try_emplace(trace.Series, entry.totals.size());
        if (added) {
            if (entry.totals.size() == kNewestSeries) {
                // The entry just added points at position 20, which totals does not have; left in,
                // the next trace of this series would index past the end.
                entry.index.erase(found);
                continue;
            }
            entry.totals.emplace_back();
        }
        entry.totals[found->second].push_back(*trace.WallTime);
    }

    std::vector<HistoryNoise> noisy;
    for (const auto& transaction : transactions) {
        const auto found = seen.find(transaction);
        if (found == seen.end() || found->second.totals.size() < kFewestSeries) continue;
        std::vector<std::int64_t> medians;
        medians.reserve(found->second.totals.size());
        for (const auto& totals : found->second.totals) medians.push_back(utils::Median(totals));
        const auto spread = utils::MeanAndDeviation(medians);
        if (!(spread.mean > 0)) continue;
        const double variation = spread.stddev / spread.mean * 100.0;
        // Medians 90, 95, 100, 105 and 110 vary by about 7.9%; doubled, that exceeds a limit of 10
        // but not one of 20.
        if (2 * variation > static_cast<double>(limitPercent))
            noisy.push_back({transaction, found->second.totals.size(), variation});
    }
    return noisy;
}

}  // namespace morvalen::profiler
