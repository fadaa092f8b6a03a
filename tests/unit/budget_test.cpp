// The performance budget on its own: the flag checks, the verdict of each
// check and of the whole budget, the history baseline, and the baseline
// reports read back exactly as `run --format json` writes them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cli/flags.hpp"
#include "commands/baseline_file.hpp"
#include "commands/budget_flags.hpp"
#include "commands/compare.hpp"
#include "commands/run_gate.hpp"
#include "commands/gate_report.hpp"
#include "profiler/budget.hpp"
#include "profiler/history_noise.hpp"
#include "profiler/run_history.hpp"
#include "profiler/series.hpp"
#include "profiler/series_report.hpp"
#include "support/cli_runner.hpp"
#include "support/traces.hpp"
#include "utils/json.hpp"

namespace morvalen::profiler {
namespace {

using testing::MakeTrace;
using testing::RunsOf;

// Flattens a verdict to one "status description" string per check, in the order of the checks, so
// comparing it with a list covers status, wording, order and the absence of extra checks.
std::vector<std::string> Lines(const BudgetVerdict& verdict) {
    std::vector<std::string> lines;
    for (const auto& check : verdict.checks)
        lines.push_back(std::string(utils::NameOf(check.status)) + " " + check.Describe());
    return lines;
}

// Tries flag values on both sides of their bounds: 0 and 1001 are refused for the regression and
// 1000 is accepted, 0 and 101 are refused for the sample minimum and 100 is accepted. A zero limit
// is fine for a layer but not for the response time.
TEST(BudgetFlags, AreCheckedBeforeAnythingRuns) {
    struct Case {
        commands::BudgetFlags flags;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {{.maxLayers = {"sql"}}, R"(invalid argument "sql" for "--max-layer" flag: must be NAME=MILLISECONDS)"},
        {{.maxLayers = {"=50"}}, R"(invalid argument "=50" for "--max-layer" flag: must be NAME=MILLISECONDS)"},
        {{.maxLayers = {"sql=abc"}}, R"(invalid argument "sql=abc" for "--max-layer" flag: must be NAME=MILLISECONDS)"},
        {{.maxLayers = {"sql=-1"}}, R"(invalid argument "sql=-1" for "--max-layer" flag: must be NAME=MILLISECONDS)"},
        {{.maxLayers = {"sql=0", "php=1_000"}}, ""},
        {{.maxResponseTime = 0},
         R"(invalid argument "0" for "--max-response-time" flag: must be a positive number of milliseconds)"},
        {{.maxRegression = 0}, R"(invalid argument "0" for "--max-regression" flag: must be between 1 and 1000)"},
        {{.maxRegression = 1001}, R"(invalid argument "1001" for "--max-regression" flag: must be between 1 and 1000)"},
        {{.maxRegression = 1000}, ""},
        {{.baselineFile = "main.json"}, "--baseline needs --max-regression"},
        {{.maxRegression = 5, .baselineFile = ""}, R"(invalid argument "" for "--baseline" flag: must name a file)"},
        // A baseline file is not opened here: a missing one leaves the budget unchecked later.
        {{.maxRegression = 5, .baselineFile = "/nonexistent/main.json"}, ""},
        {{.significance = "0"},
         R"(invalid argument "0" for "--significance" flag: must be a decimal between 0.001 and 0.5)"},
        {{.significance = "0.6"},
         R"(invalid argument "0.6" for "--significance" flag: must be a decimal between 0.001 and 0.5)"},
        {{.significance = "x"},
         R"(invalid argument "x" for "--significance" flag: must be a decimal between 0.001 and 0.5)"},
        {{.significance = "0.05x"},
         R"(invalid argument "0.05x" for "--significance" flag: must be a decimal between 0.001 and 0.5)"},
        {{.significance = "0.001"}, ""},
        {{.minSamples = 0}, R"(invalid argument "0" for "--min-samples" flag: must be between 1 and 100)"},
        {{.minSamples = 101}, R"(invalid argument "101" for "--min-samples" flag: must be between 1 and 100)"},
        {{.minSamples = 100}, ""},
    };
    for (const auto& c : cases) {
        auto budget = commands::BudgetFromFlags(c.flags);
        EXPECT_EQ(budget ? "" : budget.error(), c.error);
    }
    // Layer limits keep the order of the flags and take prefixed numbers: `0x10` is 1 x 16 + 0 =
    // 16.
    auto layers = commands::BudgetFromFlags({.maxLayers = {"sql=0", "php=0x10"}});
    ASSERT_TRUE(layers);
    EXPECT_EQ(layers->maxLayers[1], (LayerLimit{"php", 16}));
}

// Groups come out with `GET /a` first although `GET /b` is seen first. The four totals of `GET /b`
// sort to 100, 200, 300, 400, and the lower middle, 200, makes b3 the median trace: a real trace,
// not an average of two.
TEST(Series, GroupsByTransactionCountsRunsAndTakesMissingLayersAsZero) {
    std::vector<RunTraces> runs = {
        {1, {MakeTrace("GET /b", 100, {{"sql", 40}, {"php", 60}}, "b1"), MakeTrace("GET /a", 9, {}, "a1")}},
        {2, {MakeTrace("GET /b", 300, {{"php", 300}}, "b2")}},
        {3,
         {MakeTrace("GET /b", 200, {{"sql", 50}, {"php", 150}}, "b3"),
          MakeTrace("GET /b", 400, {{"sql", 10}, {"php", 390}}, "b4")}},
    };
    const auto groups = GroupByTransaction(runs);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].transaction, "GET /a");
    EXPECT_EQ(groups[0].runs, 1u);
    const auto& b = groups[1];
    EXPECT_EQ(b.traces.size(), 4u);
    EXPECT_EQ(b.runs, 3u);  // four traces of three runs
    EXPECT_EQ(b.runOf, (std::vector<std::size_t>{1, 2, 3, 3}));
    EXPECT_EQ(b.median.Id, "b3");
    // sql over 40, 0 (missing), 50, 10: the lower middle of 0 10 40 50.
    EXPECT_EQ(b.layers.at("sql"), (utils::Spread{0, 10, 50}));
    // Each row takes its own spread, so a column need not add up to its total: the layer medians
    // 150 and 10 make 160, not 200.
    EXPECT_EQ(commands::SeriesTable(b),
              " Name  |    Min     |   Median   |    Max     \n"
              "-------+------------+------------+------------\n"
              " Total |     100 ms |     200 ms |     400 ms \n"
              " php   |      60 ms |     150 ms |     390 ms \n"
              " sql   |       0 ms |      10 ms |      50 ms \n");
}

// With two runs the lower middle is the smaller figure: 100 of 100 and 120, 30 of 30 and 50. A
// median equal to its limit passes. `GET /b` has no sql layer, so that check is a skip, which
// leaves the verdict passed but remains in the list.
TEST(Budget, LimitsOnMediansWithSkipsThatStayVisible) {
    const auto groups = GroupByTransaction({
        {1, {MakeTrace("GET /a", 100, {{"sql", 30}}), MakeTrace("GET /b", 50, {{"php", 9}})}},
        {2, {MakeTrace("GET /a", 120, {{"sql", 50}}), MakeTrace("GET /b", 70, {{"php", 9}})}},
    });
    const Budget budget{.maxResponseTime = 100, .maxLayers = {{"sql", 40}}};
    const auto verdict = CheckBudget(budget, {.series = groups, .runsMade = 2});
    EXPECT_EQ(verdict.status, BudgetStatus::Passed);
    EXPECT_EQ(Lines(verdict), (std::vector<std::string>{
                                  "ok GET /a: median response time 100 ms, limit 100 ms",
                                  "ok GET /a: median sql time 30 ms, limit 40 ms",
                                  "ok GET /b: median response time 50 ms, limit 100 ms",
                                  "skip GET /b: max-layer sql: no layer sql; layers seen: php",
                              }));
    // The same median of 100 ms is over a limit of 99, and that one failed check fails the budget
    // although `GET /b` at 50 ms is within it.
    const auto failing = CheckBudget({.maxResponseTime = 99}, {.series = groups, .runsMade = 2});
    EXPECT_EQ(failing.status, BudgetStatus::Failed);
    EXPECT_EQ(failing.checks[0].status, CheckStatus::Fail);
}

// Each case has to end as NotChecked with no checks at all, so that no partial result can be taken
// for a pass.
TEST(Budget, WhatCannotBeCheckedIsNeverAPass) {
    const auto groups = GroupByTransaction(RunsOf("GET /a", {100, 110, 120}, {{"sql", 5}}));
    const auto threeRuns = BudgetInput{.series = groups, .runsMade = 3};
    const auto oneRun = GroupByTransaction(RunsOf("GET /a", {100}));
    const std::vector<TransactionSeries> none;
    struct Case {
        Budget budget;
        BudgetInput input;
        std::string reason;
    };
    // The default minimum is more than half of the runs made: 2 of 3, but 4 of 7, which three
    // summaries miss. Layer names are matched with case, so `SQL` does not find `sql`. Unlike a
    // layer that just one transaction lacks, a layer that no trace has leaves the whole budget
    // unchecked.
    const std::vector<Case> cases = {
        {{.maxResponseTime = 500},
         {.series = groups, .runsMade = 3, .unusable = "run 2 was not profiled"},
         "run 2 was not profiled"},
        {{.maxLayers = {{"SQL", 1}}}, threeRuns, "no trace has the layer SQL; layers seen: sql"},
        {{.maxResponseTime = 500}, {.series = none, .runsMade = 3}, "no run got a summary"},
        // Two of three runs are needed by default; five asked for.
        {{.maxResponseTime = 500, .minSamples = 5},
         threeRuns,
         "GET /a has 3 summaries of 3 runs, fewer than the 5 required"},
        {{.maxResponseTime = 500},
         {.series = groups, .runsMade = 7},
         "GET /a has 3 summaries of 7 runs, fewer than the 4 required"},
        {{.maxResponseTime = 500, .minSamples = 2},
         {.series = oneRun, .runsMade = 1},
         "GET /a has 1 summary of 1 run, fewer than the 2 required"},
        {{.maxRegression = 10, .requireBaseline = true}, threeRuns, "GET /a has no baseline"},
        {{.maxRegression = 10, .requireBaseline = true, .againstReference = true},
         threeRuns,
         "GET /a is not in the reference"},
    };
    for (const auto& c : cases) {
        const auto verdict = CheckBudget(c.budget, c.input);
        EXPECT_EQ(verdict.status, BudgetStatus::NotChecked) << c.reason;
        // When `shortfall` is set it holds counts that the command turns into words; otherwise
        // `reason` already is the text.
        EXPECT_EQ(verdict.shortfall ? commands::RunShortfallText(*verdict.shortfall) : verdict.reason, c.reason);
        EXPECT_TRUE(verdict.checks.empty());
    }
    // A budget without limits has its own status, None, even with usable series: nothing was
    // asked, which differs from asked but not checkable.
    EXPECT_EQ(CheckBudget({}, threeRuns).status, BudgetStatus::None);
}

// A regression fails when the change of the medians is above the limit and the difference is
// significant as well. At 130 ms against 100 ms the change is 30%: over 15, but not over 30, so a
// change equal to the limit still passes.
TEST(Budget, ARegressionFailsOnlyBeyondTheLimitAndTheNoise) {
    // p-values as scipy.stats.mannwhitneyu(sample, base, alternative='two-sided') gives them; the intervals
    // from tests/support/significance_reference.py (shift 30 ms [28, 32] and 37.5 ms [-21, 80]).
    const std::vector<std::int64_t> base = {100, 102, 98, 101, 99, 100, 103, 97, 100, 101};
    struct Case {
        std::vector<std::int64_t> totals;
        std::int64_t percent;
        std::string status;
        std::string line;
    };
    // The third sample sorts to 60, 70, 80, 95, 115, 160 and on, so its lower middle is 115 and
    // the change +15%, above the limit of 10. With p = 0.472 it still passes.
    const std::vector<Case> cases = {
        {{130, 131, 129, 132, 128, 130, 133, 127, 130, 131},
         15,
         "fail",
         "GET /a: median response time 130 ms against baseline 100 ms (+30.0%, 95% CI +28.0% to +32.0%, p < 0.001), "
         "limit "
         "+15%"},
        {{130, 131, 129, 132, 128, 130, 133, 127, 130, 131},
         30,
         "ok",
         "GET /a: median response time 130 ms against baseline 100 ms (+30.0%, 95% CI +28.0% to +32.0%, p < 0.001), "
         "limit "
         "+30%"},
        // Far over the limit in the median, but not told apart from the baseline's noise. The interval is the
        // shift's, not the medians': it need not hold the change of the medians.
        {{60, 200, 70, 180, 115, 190, 80, 170, 95, 160},
         10,
         "ok",
         "GET /a: median response time 115 ms against baseline 100 ms (+15.0%, 95% CI -21.0% to +80.0%, p = 0.472, "
         "not significant), limit +10%"},
    };
    const Baseline baseline{{"GET /a", base}};
    for (const auto& c : cases) {
        const auto groups = GroupByTransaction(RunsOf("GET /a", c.totals));
        // `runsMade` has to match the number of totals, since RunsOf makes one run for each; a
        // larger figure would raise the number of summaries required by default.
        const auto verdict = CheckBudget({.maxRegression = c.percent},
                                         {.series = groups, .runsMade = c.totals.size(), .baseline = &baseline});
        ASSERT_EQ(verdict.checks.size(), 1u) << verdict.reason;
        EXPECT_EQ(utils::NameOf(verdict.checks[0].status), c.status);
        EXPECT_EQ(verdict.checks[0].Describe(), c.line);
        EXPECT_EQ(verdict.checks[0].samples, 10);
        EXPECT_EQ(verdict.checks[0].baselineSamples, 10);
    }
}

// A comparison that fails on its own stops being significant when three more are made in the same
// call, because the p-values are adjusted for their number.
TEST(Budget, RegressionChecksOfOneInvocationAreDecidedTogether) {
    // 5 against 5 without ties: exact p = 2 · 2 / 252 = 0.0159 (counted by enumeration); shift 5 ms [1, 9].
    const std::vector<std::int64_t> base = {100, 101, 103, 104, 106};
    // Of the 25 pairs only 105 against 106 goes the other way. Two of the 252 ways to split ten
    // values into fives are at least that extreme, doubled for two sides: 4 / 252 = 0.0159.
    const std::vector<std::int64_t> slower = {105, 107, 108, 109, 110};
    // Gives each transaction the same totals and the same baseline, so the number of comparisons
    // is all that differs between two calls. The response-time limit of 1000 ms is met throughout
    // and adds one check that is no test per transaction.
    const auto verdictFor = [&](std::size_t transactions) {
        std::vector<RunTraces> runs;
        Baseline baseline;
        for (std::size_t i = 0; i < slower.size(); ++i) {
            RunTraces run{i + 1, {}};
            for (std::size_t t = 0; t < transactions; ++t)
                run.traces.push_back(MakeTrace(fmt::format("GET /{}", t), slower[i]));
            runs.push_back(run);
        }
        for (std::size_t t = 0; t < transactions; ++t) baseline[fmt::format("GET /{}", t)] = base;
        const auto groups = GroupByTransaction(runs);
        return CheckBudget({.maxResponseTime = 1000, .maxRegression = 3},
                           {.series = groups, .runsMade = slower.size(), .baseline = &baseline});
    };
    const auto alone = verdictFor(1);
    EXPECT_EQ(alone.status, BudgetStatus::Failed);
    // The medians 108 and 103 differ by 5, which is 4.9% of 103. The shift bounds 1 and 9 become
    // 1.0% and 8.7% on the same base.
    EXPECT_EQ(Lines(alone)[1],
              "fail GET /0: median response time 108 ms against baseline 103 ms (+4.9%, 95% CI +1.0% to +8.7%, "
              "p = 0.016), limit +3%");
    EXPECT_DOUBLE_EQ(*alone.checks[1].pAdjusted, *alone.checks[1].p);

    // Four at once: Holm multiplies the smallest by 4 (the response-time limits are no tests).
    const auto four = verdictFor(4);
    EXPECT_EQ(four.status, BudgetStatus::Passed);
    // Two checks for each of four transactions, response time before regression, so index 7 is the
    // regression of `GET /3`.
    ASSERT_EQ(four.checks.size(), 8u);
    EXPECT_EQ(Lines(four)[7],
              "ok GET /3: median response time 108 ms against baseline 103 ms (+4.9%, 95% CI +1.0% to +8.7%, "
              "p = 0.016, adjusted 0.063, not significant), limit +3%");
    // 2 / 126 equals 4 / 252, the single p-value. All four tie, and Holm never lets an adjusted
    // value fall below an earlier one, so each gets the factor 4: 0.063, above 0.05.
    EXPECT_NEAR(*four.checks[7].pAdjusted, 4 * 2.0 / 126, 1e-12);
    EXPECT_FALSE(*four.checks[7].significant);
    const std::string json = utils::json::Write(utils::json::EncodeValue(four.checks[7]));
    EXPECT_NE(json.find(R"("change":4.9,"changeLow":1.0,"changeHigh":8.7,"shift":5.0,"shiftLow":1.0,"shiftHigh":9.0,)"
                        R"("p":0.015873015873015872,"pAdjusted":0.06349206349206349,"significant":false)"),
              std::string::npos)
        << json;
}

// The totals are again five against five, now with layers. sql grows from 10 to 21 ms, and 11 / 10
// is 110%, while php shrinks from 52 to 50, so sql is the one named.
TEST(Budget, AFailedRegressionNamesTheLayerThatGrewMostAndLinksTheMedianTraces) {
    const std::vector<std::int64_t> slower = {105, 107, 108, 109, 110};
    const std::vector<std::int64_t> base = {100, 101, 103, 104, 106};
    std::vector<RunTraces> runs;
    std::vector<RunTraces> baseRuns;
    // Ids start at 0, so index 2, with 108 ms and 103 ms, gives n2 and b2, the median traces of
    // the two sides.
    for (std::size_t i = 0; i < slower.size(); ++i) {
        runs.push_back({i + 1, {MakeTrace("GET /a", slower[i], {{"sql", 21}, {"php", 50}}, fmt::format("n{}", i))}});
        baseRuns.push_back({i + 1, {MakeTrace("GET /a", base[i], {{"sql", 10}, {"php", 52}}, fmt::format("b{}", i))}});
    }
    const auto groups = GroupByTransaction(runs);
    const auto baseGroups = GroupByTransaction(baseRuns);
    // The comparison itself needs just these totals; the grown layer and the other end of the link
    // come from the baseline's full series.
    const Baseline totals{{"GET /a", base}};
    const auto verdictWith = [&](std::string page) {
        return CheckBudget({.maxRegression = 3}, {.series = groups,
                                                  .runsMade = slower.size(),
                                                  .baseline = &totals,
                                                  .baselineSeries = &baseGroups,
                                                  .projectPage = std::move(page)});
    };
    const auto verdict = verdictWith("https://s/o/acme/shop");
    ASSERT_EQ(verdict.checks.size(), 1u);
    const BudgetCheck& check = verdict.checks[0];
    EXPECT_EQ(check.status, CheckStatus::Fail);
    EXPECT_EQ(check.slowestLayer, "sql +110% (10 ms to 21 ms)");               // php shrank
    EXPECT_EQ(check.compareUrl, "https://s/o/acme/shop/trace/n2/compare/b2");  // the median traces
    EXPECT_TRUE(check.Describe().ends_with(
        ", limit +3%; most grown: sql +110% (10 ms to 21 ms); compare: https://s/o/acme/shop/trace/n2/compare/b2"))
        << check.Describe();
    EXPECT_TRUE(utils::json::Write(utils::json::EncodeValue(check))
                    .ends_with(R"x("status":"fail","slowestLayer":"sql +110% (10 ms to 21 ms)",)x"
                               R"x("compareUrl":"https://s/o/acme/shop/trace/n2/compare/b2"})x"));
    // Without a project page the link comes from the trace's own address only when it is a trace page.
    EXPECT_EQ(verdictWith("").checks[0].compareUrl, "");
}

// The variation is taken over one median per series, not over single traces: each `GET /a` series
// has totals m and m + 1, whose lower middle is m. `GET /b` moves just between 100 and 101, and
// the failed series of `GET /c` is left out, so one name remains.
TEST(Budget, AHistoryBaselineThatVariesBetweenJobsIsNamed) {
    // Five passing series per transaction, newest first; GET /a's medians 100, 110, 90, 105, 95 (σ/mean 7.9%).
    std::vector<RecordedTrace> previous;
    const auto add = [&](const std::string& transaction, std::int64_t total, const std::string& series,
                         std::string budget = "passed") {
        RecordedTrace trace;
        trace.Transaction = transaction;
        trace.WallTime = total;
        trace.ExitStatus = 0;
        trace.Budget = std::move(budget);
        trace.Series = series;
        previous.push_back(trace);
    };
    const std::vector<std::int64_t> medians = {100, 110, 90, 105, 95};
    for (std::size_t i = 0; i < medians.size(); ++i) {
        add("GET /a", medians[i], fmt::format("s{}", i));
        add("GET /a", medians[i] + 1, fmt::format("s{}", i));
        add("GET /b", 100 + static_cast<std::int64_t>(i % 2), fmt::format("s{}", i));
    }
    add("GET /c", 500, "failed-series", "failed");  // a failed series never counts
    const auto noisy = NoisyHistoryBaselines(previous, {"GET /a", "GET /b", "GET /c"}, 10);
    ASSERT_EQ(noisy.size(), 1u);
    EXPECT_EQ(noisy[0].transaction, "GET /a");
    EXPECT_EQ(noisy[0].series, 5u);
    // Squared distances from the mean 100 are 0, 100, 100, 25 and 25; 250 / 4 = 62.5 is the sample
    // variance. A baseline is named when twice the variation, 15.8%, is over the limit, as with 10
    // but not with 16.
    EXPECT_NEAR(noisy[0].variation, 7.9056941504209481, 1e-9);             // √62.5 / 100
    EXPECT_TRUE(NoisyHistoryBaselines(previous, {"GET /a"}, 16).empty());  // 2 × 7.9 is below 16
    // The first step removes the failed entry, which was added last; the second removes the three
    // traces of series s4.
    previous.pop_back();
    previous.resize(previous.size() - 3);  // four series are too few to tell
    EXPECT_TRUE(NoisyHistoryBaselines(previous, {"GET /a"}, 10).empty());
}

// Counts alone can rule out a result. One value against five has 2 / 6 as its smallest two-sided
// p, two against five 2 / 21 = 0.095, and three against five 2 / 56 = 0.036, the first below 0.05,
// hence the advice to use 3.
TEST(Budget, TooFewSamplesToTellLeaveTheBudgetUnchecked) {
    const Baseline baseline{{"GET /a", {100, 100, 101, 99, 100}}};
    const auto one = GroupByTransaction(RunsOf("GET /a", {130}));
    const auto verdict = CheckBudget({.maxRegression = 10}, {.series = one, .runsMade = 1, .baseline = &baseline});
    EXPECT_EQ(verdict.status, BudgetStatus::NotChecked);
    // Has to end the test when empty, because the cases below dereference it.
    ASSERT_TRUE(verdict.shortfall);
    // The counts are data; each command words them, `compare` in traces of its reports.
    struct Case {
        TooFewToTell tooFew;
        std::string run;
        std::string compare;
    };
    // The first entry takes its counts from a real check, the second is made by hand: without a
    // `needed` figure the text points to the baseline rather than asking for more samples.
    const std::vector<Case> cases = {
        {std::get<TooFewToTell>(*verdict.shortfall),
         "1 run against 5 baseline traces cannot show a significant change at 0.05; use --samples 3 or more",
         "1 trace of the new report against 5 of the base report cannot show a significant change at 0.05; the new "
         "report needs 3 or more traces of the transaction (run --samples 3)"},
        {{.samples = 2, .baselineSamples = 1, .alpha = 0.01, .needed = std::nullopt},
         "2 runs against 1 baseline trace cannot show a significant change at 0.01; the baseline has too few traces",
         "2 traces of the new report against 1 of the base report cannot show a significant change at 0.01; the base "
         "report has too few traces"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(commands::RunShortfallText(c.tooFew), c.run);
        EXPECT_EQ(commands::CompareShortfallText(c.tooFew), c.compare);
    }
    // With a reference command both sides grow with --samples: 4 pairs reach p = 2/70.
    EXPECT_EQ(commands::RunShortfallText(TooFewToTell{3, 3, 0.05, 5, true}),
              "3 runs against 3 reference traces cannot show a significant change at 0.05; use --samples 4 or more");
    // The counts are 1 summary, 3 runs and 2 required; the compare text calls summaries traces and
    // leaves the runs out.
    EXPECT_EQ(commands::CompareShortfallText(TooFewSummaries{"GET /a", 1, 3, 2}),
              "GET /a has 1 trace in the new report, fewer than the 2 required");
    // No baseline for the transaction: skipped and still visible.
    const Baseline other{{"GET /b", {1, 2, 3}}};
    // One sample would be too few here as well, but with no baseline for `GET /a` nothing is
    // compared. As `requireBaseline` is not set, the skip leaves the budget passed.
    const auto skipped = CheckBudget({.maxRegression = 10}, {.series = one, .runsMade = 1, .baseline = &other});
    EXPECT_EQ(skipped.status, BudgetStatus::Passed);
    EXPECT_EQ(Lines(skipped), (std::vector<std::string>{"skip GET /a: max-regression: no baseline"}));
    const auto notInReference = CheckBudget({.maxRegression = 10, .againstReference = true},
                                            {.series = one, .runsMade = 1, .baseline = &other});
    EXPECT_EQ(Lines(notInReference), (std::vector<std::string>{"skip GET /a: max-regression: not in the reference"}));
}

// Entries are taken from the front, and those turned away do not use up a place: 90, 91 and then
// 100 to 107 fill the ten, so 108 and 109 are left out.
TEST(Budget, HistoryBaselineTakesOnlyPassingRunsTenAtMost) {
    std::vector<RecordedTrace> previous;
    const auto add = [&previous](std::int64_t total, std::optional<std::int64_t> status, std::string budget) {
        RecordedTrace entry = RecordedFrom(MakeTrace("GET /a", total));
        entry.RecordedAt = "2026-12-16T08:00:00Z";
        entry.ExitStatus = status;
        entry.Budget = std::move(budget);
        entry.Series = "s";
        previous.push_back(std::move(entry));
    };
    add(130, 0, "failed");  // a regression that failed stays out
    add(500, 3, "");        // so does a run whose command failed
    add(90, 0, "passed");
    add(91, std::nullopt, "");                                       // older files: passing
    previous.push_back({.Transaction = "GET /a", .ExitStatus = 0});  // no measured total: never a baseline
    // A run without a budget, `none`, counts as passing as long as its command exited with 0.
    for (int i = 0; i < 10; ++i) add(100 + i, 0, "none");
    const auto baseline = TotalsByTransaction(HistoryBaselineTraces(previous));
    ASSERT_EQ(baseline.at("GET /a").size(), 10u);
    EXPECT_EQ(baseline.at("GET /a").front(), 90);
    EXPECT_EQ(baseline.at("GET /a").back(), 107);
}

// The first case is a round trip, and the totals come back in run order, 30, 10, 20, not sorted.
// The others show that a top-level `traces` list is read like traces nested under `transactions`,
// and that a `budget` in list form does not stop the reading.
TEST(BaselineReport, ReadsWhatTheGateWritesAndOlderShapes) {
    const auto groups = GroupByTransaction(RunsOf("GET /a", {30, 10, 20}));
    const SeriesReport report = BuildSeriesReport({.project = "acme/shop", .samples = 3, .runs = 3}, {groups[0]});
    const std::string written = utils::json::WriteIndented(utils::json::EncodeValue(report));
    struct Case {
        std::string text;
        Baseline expected;
    };
    const std::vector<Case> cases = {
        {written, {{"GET /a", {30, 10, 20}}}},
        {R"({"samples":2,"transactions":[{"transaction":"GET /b","count":2,"wallTime":{"min":1,"median":1,"max":2},)"
         R"("traces":[{"transaction":"GET /b","wallTime":1},{"transaction":"GET /b","wallTime":2}]}]})",
         {{"GET /b", {1, 2}}}},
        {R"({"traces":[{"transaction":"GET /a","wallTime":30},{"transaction":"GET /b","wallTime":7}]})",
         {{"GET /a", {30}}, {"GET /b", {7}}}},
        // The release before wrote the budget as a list of checks.
        {R"({"samples":1,"transactions":[{"transaction":"GET /c","count":1,"traces":[{"transaction":"GET /c",)"
         R"("wallTime":4}]}],"budget":[{"actual":4,"check":"max-response-time","limit":9,"ok":true}]})",
         {{"GET /c", {4}}}},
        {R"({"traces":[{"transaction":"GET /c","wallTime":4}],"budget":[{"check":"max-layer","ok":false}]})",
         {{"GET /c", {4}}}},
    };
    for (const auto& c : cases) {
        auto read = ParseReportTraces(c.text);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(TotalsByTransaction(read->traces), c.expected);
    }
}

// One bad figure refuses the whole report. A negative number, one far beyond 64 bits, a missing
// total and a string are all turned away, and so is the largest signed 64-bit value: it would fit
// the type, so the accepted range ends below it.
TEST(BaselineReport, RefusesWhatIsNotAReportOrNotAFigure) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"traces":)", "it is not JSON: "},
        {R"({"apps":{}})", "it is not a report written by 'morvalen run --format json'"},
        {R"([1,2])", "it is not a report written by 'morvalen run --format json'"},
        {R"({"transactions":[{"transaction":5}]})", "it is not a report written by 'morvalen run --format json' ("},
        {R"({"traces":[{"transaction":"GET /a","wallTime":-5000}]})", "wallTime of a trace is not a figure"},
        {R"({"traces":[{"transaction":"GET /a","wallTime":1e308}]})", "wallTime of a trace is not a figure"},
        {R"({"traces":[{"transaction":"GET /a"}]})", "wallTime of a trace is not a figure"},
        {R"({"traces":[{"transaction":"GET /a","wallTime":5,"layers":{"sql":"900"}}]})",
         "layer sql of a trace is not a figure"},
        {R"({"transactions":[{"transaction":"GET /a","traces":[{"wallTime":9223372036854775807}]}]})",
         "wallTime of a trace is not a figure"},
    };
    for (const auto& [text, start] : cases) {
        auto read = ParseReportTraces(text);
        ASSERT_FALSE(read) << text;
        // Only the start is compared, because some messages go on after it, as the expected texts
        // ending in a colon or an open bracket show.
        EXPECT_TRUE(read.error().starts_with(start)) << read.error();
    }
}

// The limit is inclusive: 16 x 1024 x 1024 = 16777216 bytes are read, one more is refused.
TEST(BaselineReport, FilesOverSixteenMebibytesAreRefusedUnread) {
    testing::ScratchDir dir;
    const std::string report = R"({"traces":[{"transaction":"GET /a","wallTime":5}]})";
    // Trailing spaces are valid JSON white space, so the two files differ in size alone and the
    // larger one holds a valid report too. `size` must not be below the report's length, or the
    // unsigned subtraction wraps.
    const auto padded = [&report](std::size_t size) { return report + std::string(size - report.size(), ' '); };
    testing::WriteFile(dir / "exact.json", padded(commands::kMaxBaselineBytes));
    testing::WriteFile(dir / "over.json", padded(commands::kMaxBaselineBytes + 1));
    auto exact = commands::ReadReportFile(dir / "exact.json", "the baseline file");
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(TotalsByTransaction(exact->traces).at("GET /a"), std::vector<std::int64_t>{5});
    auto over = commands::ReadReportFile(dir / "over.json", "the baseline file");
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().find("file larger than 16777216 bytes"), std::string::npos) << over.error();
}

}  // namespace
}  // namespace morvalen::profiler
