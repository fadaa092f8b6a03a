// Sequential sampling: the spending function and each look's level, the
// interval of a median, what a look decides and how the looks of a series
// end it.
#include "profiler/sequential.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "profiler/budget.hpp"
#include "profiler/series.hpp"
#include "support/traces.hpp"

namespace morvalen::profiler {
namespace {

using testing::RunsOf;

// Expected values from tests/support/sequential_reference.py (statistics.NormalDist
// and math.erfc; scipy is not installed), pasted.
TEST(Sequential, SpendingFunctionMatchesAnIndependentImplementation) {
    struct Case {
        double t;
        double alpha;
        double spent;
    };
    const std::vector<Case> cases = {
        {0.25, 0.05, 8.857543832140e-05}, {0.5, 0.05, 5.574596680784e-03}, {0.75, 0.05, 2.362512131760e-02},
        {1.0, 0.05, 5.000000000000e-02},  {0.2, 0.01, 8.424887837007e-09}, {0.5, 0.1, 2.000925371612e-02},
        {0.05, 0.05, 1.864033326096e-18},
    };
    for (const auto& c : cases) EXPECT_NEAR(SpentAlpha(c.t, c.alpha) / c.spent, 1.0, 1e-8) << c.t << " " << c.alpha;
    EXPECT_EQ(SpentAlpha(0, 0.05), 0.0);
    EXPECT_EQ(SpentAlpha(-1, 0.05), 0.0);
    EXPECT_EQ(SpentAlpha(1.5, 0.05), 0.05);
}

TEST(Sequential, LooksSpendTheLevelInIncrementsThatAddUpToIt) {
    struct Case {
        std::int64_t step;
        std::int64_t most;
        double alpha;
        std::vector<std::int64_t> looks;
        std::vector<double> levels;
    };
    const std::vector<Case> cases = {
        {5,
         20,
         0.05,
         {5, 10, 15, 20},
         {8.857543832140e-05, 5.486021242463e-03, 1.805052463682e-02, 2.637487868240e-02}},
        // A last step shorter than the others.
        {5, 12, 0.05, {5, 10, 12}, {2.394507788339e-03, 2.939614893062e-02, 1.820934328104e-02}},
        {10,
         40,
         0.01,
         {10, 20, 30, 40},
         {2.581927297233e-07, 2.694587639018e-04, 2.666751317812e-03, 7.063531725557e-03}},
        {20, 20, 0.05, {20}, {5.000000000000e-02}},  // one look: the fixed design
    };
    for (const auto& c : cases) {
        ASSERT_EQ(PlannedLooks(c.step, c.most), c.looks);
        std::int64_t previous = 0;
        double total = 0;
        for (std::size_t k = 0; k < c.looks.size(); ++k) {
            const double level = LookLevel(previous, c.looks[k], c.most, c.alpha);
            EXPECT_NEAR(level / c.levels[k], 1.0, 1e-8) << c.step << "/" << c.most << " look " << k + 1;
            total += level;
            previous = c.looks[k];
        }
        EXPECT_NEAR(total, c.alpha, 1e-15);  // the union bound keeps the overall rate
    }
    EXPECT_TRUE(PlannedLooks(0, 10).empty());
}

TEST(Sequential, MedianIntervalIsTheOrderStatisticsOfTheBinomialTail) {
    struct Case {
        std::size_t n;
        double alpha;
        std::optional<std::pair<std::int64_t, std::int64_t>> ranks;  // 1-based
    };
    // From tests/support/sequential_reference.py (exact fractions).
    const std::vector<Case> cases = {
        {5, 0.05, std::nullopt},   {6, 0.05, {{1, 6}}},    {8, 0.05, {{1, 8}}},     {10, 0.05, {{2, 9}}},
        {20, 0.05, {{6, 15}}},     {40, 0.05, {{14, 27}}}, {100, 0.05, {{40, 61}}}, {20, 0.001, {{3, 18}}},
        {100, 0.0001, {{31, 70}}}, {1, 0.5, std::nullopt}, {3, 0.3, {{1, 3}}},
    };
    for (const auto& c : cases) {
        // Values 10, 20, ... shuffled: the interval names their ranks.
        std::vector<std::int64_t> values(c.n);
        for (std::size_t i = 0; i < c.n; ++i) values[i] = static_cast<std::int64_t>((i * 7 % c.n + 1) * 10);
        const auto interval = MedianConfidenceInterval(values, 0, c.alpha);
        ASSERT_EQ(interval.has_value(), c.ranks.has_value()) << c.n << " " << c.alpha;
        if (!c.ranks) continue;
        EXPECT_EQ(*interval, (MedianInterval{c.ranks->first * 10, c.ranks->second * 10})) << c.n << " " << c.alpha;
    }
    // Zeros that are not written out rank first: 10 values, ranks 2 and 9.
    EXPECT_EQ(MedianConfidenceInterval({5, 6, 7, 8, 9, 10, 11}, 3, 0.05), (MedianInterval{0, 10}));
    EXPECT_EQ(MedianConfidenceInterval({}, 0, 0.05), std::nullopt);
    EXPECT_EQ(MedianConfidenceInterval({1, 2, 3, 4, 5, 6}, 0, 0), std::nullopt);  // no level spent yet
}

TEST(Sequential, ALimitIsDecidedOnlyWhenItsIntervalLiesOnOneSide) {
    const LayerSample tight{{98, 99, 100, 100, 101, 101, 102, 103, 100, 99}, 0};  // 2nd and 9th: 99 and 102
    struct Case {
        std::int64_t limit;
        double level;
        LookOutcome outcome;
    };
    const std::vector<Case> cases = {
        {150, 0.001, LookOutcome::Passed},  // passing needs the interval at 1 − alpha only
        {102, 0.001, LookOutcome::Passed},  // at the limit is within it
        {101, 0.001, LookOutcome::Open},   {98, 0.05, LookOutcome::Failed},  // the interval at 1 − level: 99 to 102
        {98, 0.001, LookOutcome::Open},                                      // 10 values have no interval at 99.9 %
        {99, 0.05, LookOutcome::Open},
    };
    for (const auto& c : cases) EXPECT_EQ(DecideLimit(tight, c.limit, c.level, 0.05), c.outcome) << c.limit;
}

// Twelve totals around `center`, spread by a few ms.
std::vector<std::int64_t> around(std::int64_t center, std::size_t count) {
    const std::vector<std::int64_t> offsets = {-6, 3, -1, 5, 0, -4, 2, 6, -3, 1, 4, -2};
    std::vector<std::int64_t> totals;
    totals.reserve(count);
    for (std::size_t i = 0; i < count; ++i) totals.push_back(center + offsets[i % offsets.size()]);
    return totals;
}

BudgetVerdict checkAt(const Budget& budget, const std::vector<TransactionSeries>& groups, const Baseline& baseline,
                      double level) {
    return CheckBudget(budget,
                       {.series = groups, .runsMade = groups.front().runs, .baseline = &baseline, .level = level});
}

TEST(Sequential, AClearRegressionFailsEarlyAndNoChangePassesEarly) {
    const Baseline baseline{{"GET /a", around(100, 10)}};
    const Budget budget{.maxRegression = 10};
    struct Case {
        std::int64_t center;
        CheckStatus status;
        std::int64_t stop;  // the samples of the look that decided
    };
    // +50 %: the first look (5 against 10 at a level of 0.00009) cannot fail, as
    // its smallest p is 0.0013; no change passes there, its interval under +10 %.
    for (const auto& c : std::vector<Case>{{150, CheckStatus::Fail, 10}, {100, CheckStatus::Ok, 5}}) {
        SequentialLooks looks(20, budget.significance, true);
        bool stopped = false;
        std::int64_t samples = 0;
        while (!stopped && samples < 20) {
            samples += 5;
            const auto groups =
                GroupByTransaction(RunsOf("GET /a", around(c.center, static_cast<std::size_t>(samples))));
            stopped = looks.Take(samples, checkAt(budget, groups, baseline, looks.LevelAt(samples)), groups);
        }
        EXPECT_EQ(samples, c.stop) << c.center;
        EXPECT_TRUE(looks.StoppedEarly());
        EXPECT_EQ(looks.End(), SequentialEnd::EveryCheckDecided);
        ASSERT_EQ(looks.Looks().size(), static_cast<std::size_t>(c.stop / 5));
        EXPECT_EQ(looks.Looks().back().decided,
                  (std::vector<DecidedCheck>{{CheckKind::MaxRegression, "GET /a", "", c.status}}));
        EXPECT_EQ(SequentialText(looks, samples * 2, 2),
                  fmt::format("Stopped after {} of at most 40 runs: every check decided", samples * 2));
    }
}

TEST(Sequential, ABorderlineSeriesRunsToTheLimitAndIsDecidedThereOnWhatIsLeft) {
    const Baseline baseline{{"GET /a", around(100, 20)}};
    // +4 % against a limit of +5 %: never over it, but its interval reaches over it.
    const Budget budget{.maxResponseTime = 200, .maxRegression = 5};
    SequentialLooks looks(15, budget.significance, true);
    std::vector<TransactionSeries> groups;
    for (std::int64_t samples = 5; samples <= 15; samples += 5) {
        groups = GroupByTransaction(RunsOf("GET /a", around(104, static_cast<std::size_t>(samples))));
        const bool stopped = looks.Take(samples, checkAt(budget, groups, baseline, looks.LevelAt(samples)), groups);
        EXPECT_EQ(stopped, samples == 15) << samples;
    }
    EXPECT_FALSE(looks.StoppedEarly());
    EXPECT_EQ(looks.End(), SequentialEnd::LimitReached);
    // The response time passed clearly at the second look (10 values lie well under 200 ms).
    EXPECT_TRUE(looks.Looks()[0].decided.empty());
    EXPECT_EQ(looks.Looks()[1].decided,
              (std::vector<DecidedCheck>{{CheckKind::MaxResponseTime, "GET /a", "", CheckStatus::Ok}}));
    auto verdict = checkAt(budget, groups, baseline, looks.LastLevel());
    looks.Apply(verdict);
    EXPECT_EQ(verdict.status, BudgetStatus::Passed);
    EXPECT_NEAR(looks.LastLevel(), 0.05 - SpentAlpha(10.0 / 15, 0.05), 1e-15);
    EXPECT_EQ(SequentialText(looks, 15, 1), "Stopped after 15 of at most 15 runs: the limit of 15 runs was reached");
}

TEST(Sequential, AShortfallWaitsForMoreSamplesAndWhatCannotBeCheckedStops) {
    const Budget budget{.maxRegression = 10, .minSamples = 6};
    const Baseline baseline{{"GET /a", around(100, 10)}};
    SequentialLooks looks(12, budget.significance, true);
    const auto few = GroupByTransaction(RunsOf("GET /a", around(100, 3)));
    EXPECT_FALSE(looks.Take(3, checkAt(budget, few, baseline, looks.LevelAt(3)), few));
    EXPECT_TRUE(looks.Looks()[0].decided.empty());
    BudgetVerdict unusable;
    unusable.status = BudgetStatus::NotChecked;
    unusable.reason = "run 4 was not profiled";
    EXPECT_TRUE(looks.Take(6, unusable, few));
    EXPECT_TRUE(looks.StoppedEarly());
    EXPECT_EQ(looks.End(), SequentialEnd::Unchecked);

    const SequentialLooks none(20, 0.05, false);
    EXPECT_FALSE(none.AnythingToDecide());
    EXPECT_EQ(SequentialText(none, 20, 1),
              "Stopped after 20 of at most 20 runs: no budget to decide, the limit of 20 runs was reached");
}

TEST(Sequential, HolmAppliesToTheLevelOfTheLook) {
    // Two transactions with the same clear change share one p-value; Holm
    // doubles it for both, so a look level of 1.5 · p fails either alone but
    // neither together.
    const Baseline baseline{{"GET /a", around(100, 8)}, {"GET /b", around(100, 8)}};
    const auto one = GroupByTransaction(RunsOf("GET /a", around(130, 8)));
    std::vector<RunTraces> runs = RunsOf("GET /a", around(130, 8));
    for (auto& run : RunsOf("GET /b", around(130, 8))) runs[run.run - 1].traces.push_back(run.traces.front());
    const auto both = GroupByTransaction(runs);
    const Budget budget{.maxRegression = 10};
    const double p = *CheckBudget(budget, {.series = one, .runsMade = 8, .baseline = &baseline}).checks[0].p;
    ASSERT_LT(p, 0.01);
    EXPECT_EQ(checkAt(budget, one, baseline, 1.5 * p).status, BudgetStatus::Failed);
    const auto together = checkAt(budget, both, baseline, 1.5 * p);
    EXPECT_EQ(together.status, BudgetStatus::Passed);
    for (const auto& check : together.checks) EXPECT_DOUBLE_EQ(*check.pAdjusted, 2 * p);
    EXPECT_EQ(checkAt(budget, both, baseline, 2.5 * p).status, BudgetStatus::Failed);
}

}  // namespace
}  // namespace morvalen::profiler
