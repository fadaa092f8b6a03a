// Fixed against sequential sampling, with the gate's own decision code:
// false-failure rate, power and mean runs over seeded simulated series.
//
// The model: a page takes 100 ms with a standard deviation of 15 ms per run
// (normal, rounded to whole milliseconds, at least 1 ms); a change makes
// every run of the candidate slower by a factor. Against a baseline report
// the baseline is 20 traces drawn alike; with a reference both sides are
// drawn in the same series (the reference as the baseline, one pair per
// sample). The budget is --max-regression PCT at alpha, nothing else.
//
// The fixed design makes 20 samples and checks once; the sequential one
// (--samples 5 --max-samples 20) looks after every 5 and stops when the
// check is decided.
//
//     cmake --build --preset test --target bench_sequential
//     build/test/bench/bench_sequential [trials 2000] [seed 38] [pct 5]
//
// prints the Markdown table of the README's "Choosing samples".
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "profiler/budget.hpp"
#include "profiler/sequential.hpp"
#include "profiler/series.hpp"

namespace {

using morvalen::profiler::Baseline;
using morvalen::profiler::Budget;
using morvalen::profiler::BudgetStatus;
using morvalen::profiler::CheckBudget;
using morvalen::profiler::GroupByTransaction;
using morvalen::profiler::RunTraces;
using morvalen::profiler::SequentialLooks;

constexpr const char* kPage = "GET /page";
constexpr std::int64_t kMostSamples = 20;
constexpr std::int64_t kStep = 5;

struct Outcome {
    bool failed = false;
    std::int64_t runs = 0;
};

class Page {
public:
    explicit Page(std::uint64_t seed) : random_(seed) {}
    std::vector<std::int64_t> Totals(std::int64_t count, double factor) {
        std::vector<std::int64_t> totals;
        totals.reserve(static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < count; ++i)
            totals.push_back(std::max<std::int64_t>(1, std::llround(normal_(random_) * factor)));
        return totals;
    }

private:
    std::mt19937_64 random_;
    std::normal_distribution<double> normal_{100.0, 15.0};
};

std::vector<RunTraces> runsOf(const std::vector<std::int64_t>& totals) {
    std::vector<RunTraces> runs;
    runs.reserve(totals.size());
    for (std::size_t i = 0; i < totals.size(); ++i) {
        morvalen::profiler::Trace trace;
        trace.Transaction = kPage;
        trace.WallTime = totals[i];
        runs.push_back({i + 1, {trace}});
    }
    return runs;
}

// The verdict on the first `samples` of the candidate, at `level` when given.
BudgetStatus verdictOn(const Budget& budget, const std::vector<std::int64_t>& candidate,
                       const std::vector<std::int64_t>& base, std::int64_t samples, std::optional<double> level,
                       SequentialLooks* looks) {
    const std::vector<std::int64_t> sofar(candidate.begin(), candidate.begin() + samples);
    const auto groups = GroupByTransaction(runsOf(sofar));
    const Baseline baseline{{kPage, base}};
    auto verdict = CheckBudget(
        budget,
        {.series = groups, .runsMade = static_cast<std::size_t>(samples), .baseline = &baseline, .level = level});
    if (looks != nullptr) {
        looks->Apply(verdict);
    }
    return verdict.status;
}

// One trial: candidate and baseline (the reference's first `samples` with a reference).
Outcome fixedDesign(const Budget& budget, const std::vector<std::int64_t>& candidate,
                    const std::vector<std::int64_t>& base, bool paired) {
    const auto status = verdictOn(budget, candidate, base, kMostSamples, std::nullopt, nullptr);
    return {status == BudgetStatus::Failed, kMostSamples * (paired ? 2 : 1)};
}

Outcome sequentialDesign(const Budget& budget, const std::vector<std::int64_t>& candidate,
                         const std::vector<std::int64_t>& base, bool paired) {
    SequentialLooks looks(kMostSamples, budget.significance, true);
    std::int64_t samples = 0;
    while (samples < kMostSamples) {
        samples = std::min(samples + kStep, kMostSamples);
        const std::vector<std::int64_t> side =
            paired ? std::vector<std::int64_t>(base.begin(), base.begin() + samples) : base;
        const std::vector<std::int64_t> sofar(candidate.begin(), candidate.begin() + samples);
        const auto groups = GroupByTransaction(runsOf(sofar));
        const Baseline baseline{{kPage, side}};
        const auto verdict = CheckBudget(budget, {.series = groups,
                                                  .runsMade = static_cast<std::size_t>(samples),
                                                  .baseline = &baseline,
                                                  .level = looks.LevelAt(samples)});
        if (looks.Take(samples, verdict, groups)) break;
    }
    const std::vector<std::int64_t> side =
        paired ? std::vector<std::int64_t>(base.begin(), base.begin() + samples) : base;
    const auto status = verdictOn(budget, candidate, side, samples, looks.LastLevel(), &looks);
    return {status == BudgetStatus::Failed, samples * (paired ? 2 : 1)};
}

struct Cell {
    std::int64_t failed = 0;
    std::int64_t runs = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t trials = argc > 1 ? std::atoll(argv[1]) : 2000;
    const auto seed = static_cast<std::uint64_t>(argc > 2 ? std::atoll(argv[2]) : 38);
    const std::int64_t pct = argc > 3 ? std::atoll(argv[3]) : 5;
    if (trials < 1) return 2;
    const Budget budget{.maxRegression = pct};
    fmt::print("| series | change | fixed: failed | fixed: runs | sequential: failed | sequential: mean runs |\n");
    fmt::print("|---|---|---|---|---|---|\n");
    for (const bool paired : {false, true}) {
        for (const double change : {0.0, 0.10, 0.25}) {
            Page page(seed);
            Cell fixed;
            Cell sequential;
            for (std::int64_t trial = 0; trial < trials; ++trial) {
                const auto base = page.Totals(kMostSamples, 1.0);
                const auto candidate = page.Totals(kMostSamples, 1.0 + change);
                const Outcome f = fixedDesign(budget, candidate, base, paired);
                const Outcome s = sequentialDesign(budget, candidate, base, paired);
                fixed.failed += f.failed ? 1 : 0;
                fixed.runs += f.runs;
                sequential.failed += s.failed ? 1 : 0;
                sequential.runs += s.runs;
            }
            const auto share = [trials](std::int64_t n) {
                return 100.0 * static_cast<double>(n) / static_cast<double>(trials);
            };
            const auto mean = [trials](std::int64_t n) { return static_cast<double>(n) / static_cast<double>(trials); };
            fmt::print("| {} | {} | {:.1f} % | {:.0f} | {:.1f} % | {:.1f} |\n",
                       paired ? "with a reference" : "against a baseline report",
                       change == 0.0 ? std::string("none (A/A)") : fmt::format("+{:.0f} %", change * 100),
                       share(fixed.failed), mean(fixed.runs), share(sequential.failed), mean(sequential.runs));
        }
    }
    return 0;
}
