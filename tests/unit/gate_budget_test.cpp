// The budget of a gate file over several scenarios: globs, several rules
// on one transaction, warnings, rules that match nothing, and the regression
// checks of every scenario as one family.
#include "profiler/gate_budget.hpp"

#include <gtest/gtest.h>

#include "commands/run_gate.hpp"
#include "support/traces.hpp"

namespace morvalen::profiler {
namespace {

using testing::RunsOf;

// Turns each check into one line, its status word followed by its description, so that a case
// compares status, text and order together.
std::vector<std::string> Lines(const BudgetVerdict& verdict) {
    std::vector<std::string> lines;
    lines.reserve(verdict.checks.size());
    for (const auto& check : verdict.checks)
        lines.push_back(std::string(utils::NameOf(check.status)) + " " + check.Describe());
    return lines;
}

// The series of two transactions, each with one trace per run.
std::vector<TransactionSeries> Shop() {
    // With five values the median is the third, 102 for the cart and 52 for the search; the limits
    // in the cases are chosen around these two numbers.
    auto series = GroupByTransaction(RunsOf("GET /cart", {100, 101, 102, 103, 104}));
    const auto search = GroupByTransaction(RunsOf("GET /search", {50, 51, 52, 53, 54}));
    series.insert(series.end(), search.begin(), search.end());
    return series;
}

// An empty scenario list makes the rule apply to every scenario, which is why one "*search" rule
// yields a line for shop and another for blog.
BudgetRule Rule(std::string glob, std::int64_t maxResponseTime, RuleLevel level = RuleLevel::Fail,
                std::vector<std::string> scenarios = {}) {
    // Only the response time limit is set, so a rule makes one check for each transaction it
    // matches in a scenario.
    return {.transactions = std::move(glob),
            .scenarios = std::move(scenarios),
            .limits = {.maxResponseTime = maxResponseTime},
            .level = level};
}

TEST(GateBudget, RulesApplyToTheirGlobsAndWarnWithoutFailing) {
    const GateScenario shop{.name = "shop", .command = {"true"}};
    const GateScenario blog{.name = "blog", .command = {"true"}};
    const auto series = Shop();
    // Both scenarios share the same series, so differences between their lines come from the rules
    // alone. The runsMade of 5 agrees with the five traces of each transaction.
    const std::vector<ScenarioSeries> scenarios = {{.scenario = shop, .series = series, .runsMade = 5},
                                                   {.scenario = blog, .series = series, .runsMade = 5}};
    struct Case {
        std::string name;
        std::vector<BudgetRule> rules;
        bool failOnWarn;
        BudgetStatus status;
        std::vector<std::string> lines;
    };
    // Lines come rule by rule, then scenario by scenario, and the skip lines follow all real
    // checks: "GET /carts" is the first rule of its case but is reported last. In "GET /?art" the
    // question mark stands for the one letter c.
    const std::vector<Case> cases = {
        {"two rules on one transaction, one a warning",
         {Rule("GET /*", 200, RuleLevel::Fail, {"shop"}), Rule("GET /cart", 100, RuleLevel::Warn, {"shop"})},
         false,
         BudgetStatus::Passed,
         {"ok shop: GET /cart: median response time 102 ms, limit 200 ms",
          "ok shop: GET /search: median response time 52 ms, limit 200 ms",
          "warn shop: GET /cart: median response time 102 ms, limit 100 ms"}},
        {"a warning fails when told",
         {Rule("GET /cart", 100, RuleLevel::Warn, {"shop"})},
         true,
         BudgetStatus::Failed,
         {"warn shop: GET /cart: median response time 102 ms, limit 100 ms"}},
        {"a failure in one scenario fails the gate",
         {Rule("*search", 51)},
         false,
         BudgetStatus::Failed,
         {"fail shop: GET /search: median response time 52 ms, limit 51 ms",
          "fail blog: GET /search: median response time 52 ms, limit 51 ms"}},
        {"a glob that matches nothing is said",
         {Rule("GET /carts", 100), Rule("GET /?art", 200, RuleLevel::Fail, {"blog"})},
         false,
         BudgetStatus::Passed,
         {"ok blog: GET /cart: median response time 102 ms, limit 200 ms", "skip GET /carts: no transaction matched"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const GateVerdict verdict = CheckGateBudget(c.rules, scenarios, c.failOnWarn, commands::RunShortfallText);
        // The same warn line gives Passed or Failed depending on failOnWarn alone; the status of
        // the check itself stays "warn".
        EXPECT_EQ(verdict.gate.status, c.status);
        EXPECT_EQ(Lines(verdict.gate), c.lines);
        // Besides the gate's verdict there is one for each scenario, whether or not a rule matched
        // in it.
        ASSERT_EQ(verdict.scenarios.size(), 2u);
    }
}

TEST(GateBudget, AScenarioThatCannotBeCheckedNamesItselfAndARuleForOthersIsNotUnmatched) {
    const GateScenario shop{.name = "shop", .command = {"true"}};
    const GateScenario blog{.name = "blog", .command = {"true"}};
    const auto series = Shop();
    const std::vector<TransactionSeries> none;
    const std::vector<ScenarioSeries> scenarios = {
        {.scenario = shop, .series = series, .runsMade = 5},
        {.scenario = blog, .series = none, .runsMade = 2, .unusable = "run 2 exited with status 3"}};
    // The second rule would fail shop if it applied, since 102 and 52 are both above 1 ms. It
    // names only "other", so it must neither check shop nor count as unmatched.
    const GateVerdict verdict = CheckGateBudget({Rule("*", 500), Rule("*", 1, RuleLevel::Fail, {"other"})}, scenarios,
                                                false, commands::RunShortfallText);
    // Shop passes its two checks, but the gate as a whole cannot pass while blog went unchecked.
    // The reason carries the scenario's name, because the gate speaks for several.
    EXPECT_EQ(verdict.gate.status, BudgetStatus::NotChecked);
    EXPECT_EQ(verdict.gate.reason, "blog: run 2 exited with status 3");
    // Verdicts stand in the order the scenarios were given, so index 0 is shop and 1 is blog.
    EXPECT_EQ(verdict.scenarios[0].status, BudgetStatus::Passed);
    EXPECT_EQ(verdict.scenarios[1].status, BudgetStatus::NotChecked);
    EXPECT_EQ(verdict.gate.checks.size(), 2u);  // the scenario "other" did not run: no skip for its rule
}

TEST(GateBudget, TheRegressionChecksOfAllScenariosAreOneFamily) {
    // 4 runs against 4 baseline traces, all slower: p = 2/70 = 0.029 on its
    // own, below 0.05; Holm over two such tests makes the smaller 0.057.
    const GateScenario shop{.name = "shop", .command = {"true"}};
    const GateScenario blog{.name = "blog", .command = {"true"}};
    const auto slower = GroupByTransaction(RunsOf("GET /", {200, 201, 202, 203}));
    // The median rises from 101.5 to 201.5, far beyond the limit of 10, so only the significance
    // test can keep the check from failing.
    const Baseline baseline = {{"GET /", {100, 101, 102, 103}}};
    const BudgetRule regression{.limits = {.maxRegression = 10}};
    // The baseline is held by pointer and must outlive the series that refer to it.
    const ScenarioSeries one{.scenario = shop, .series = slower, .runsMade = 4, .baseline = &baseline};
    const ScenarioSeries two{.scenario = blog, .series = slower, .runsMade = 4, .baseline = &baseline};

    // With a single test Holm leaves p at 2/70, about 0.029, and the regression counts.
    const GateVerdict alone = CheckGateBudget({regression}, {one}, false, commands::RunShortfallText);
    EXPECT_EQ(alone.gate.status, BudgetStatus::Failed);

    // Holm doubles the smaller p to 4/70, about 0.057. The larger one is multiplied by one but may
    // not fall below the one before it, so it becomes 4/70 too and neither check fails.
    const GateVerdict together = CheckGateBudget({regression}, {one, two}, false, commands::RunShortfallText);
    EXPECT_EQ(together.gate.status, BudgetStatus::Passed);
    ASSERT_EQ(together.gate.checks.size(), 2u);
    for (const auto& check : together.gate.checks) {
        EXPECT_EQ(check.status, CheckStatus::Ok);
        // A missing p becomes 0, which is too far from 2/70 to pass, so the test fails instead of
        // reading an empty optional.
        EXPECT_NEAR(check.p.value_or(0), 2.0 / 70, 1e-9);
        EXPECT_NEAR(check.pAdjusted.value_or(0), 4.0 / 70, 1e-9);
    }
}

}  // namespace
}  // namespace morvalen::profiler
