/*
 * Applies the rules of a gate file to the series of its scenarios and folds the outcomes into
 * verdicts. Each rule that applies to a scenario is checked on the transactions its glob matches,
 * and its checks are gathered into that scenario's verdict. Only when all scenarios are gathered
 * are the regression checks decided together, because that step can still change a check's status.
 * The pass or fail of each scenario, and then of the gate, is worked out from the final checks, so
 * the order of these steps matters.
 */
#include "profiler/gate_budget.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "utils/strings.hpp"
#include "utils/terminal_text.hpp"

namespace morvalen::profiler {

namespace {

constexpr std::string_view kNoMatch = "no transaction matched";

// Copies the matching groups, so that CheckBudget sees only the transactions this rule is about.
std::vector<TransactionSeries> matching(const std::vector<TransactionSeries>& series, std::string_view glob) {
    std::vector<TransactionSeries> matched;
    for (const auto& group : series) {
        if (utils::GlobMatches(glob, group.transaction)) matched.push_back(group);
    }
    return matched;
}

// One rule's checks on the transactions of one scenario that its glob matched.
BudgetVerdict ruleVerdict(const BudgetRule& rule, const ScenarioSeries& scenario,
                          const std::vector<TransactionSeries>& matched,
                          const std::function<std::string(const Shortfall&)>& wordShortfall) {
    BudgetVerdict verdict = CheckBudget(BudgetFor(rule, scenario.scenario), {.series = matched,
                                                                             .runsMade = scenario.runsMade,
                                                                             .unusable = scenario.unusable,
                                                                             .baseline = scenario.baseline,
                                                                             .baselineSeries = scenario.baselineSeries,
                                                                             .projectPage = scenario.projectPage,
                                                                             .ownFamily = false});
    // The shortfall is worded here, through the caller's function, because only the caller knows
    // how its samples are counted.
    if (verdict.shortfall) verdict.reason = wordShortfall(*verdict.shortfall);
    // Scenario, level and glob are stamped on each check because the gate's verdict later mixes
    // the checks of all rules and scenarios; decideTogether also reads the level back from this
    // text.
    for (auto& check : verdict.checks) {
        check.scenario = scenario.scenario.name;
        check.level = std::string(utils::NameOf(rule.level));
        check.pattern = rule.transactions;
    }
    return verdict;
}

// The regression checks of every scenario as one family; then what a check
// that no longer fails said of its failure goes, and a `warn` rule's failure
// becomes a warning.
void decideTogether(std::vector<BudgetVerdict>& verdicts, const std::vector<ScenarioSeries>& scenarios) {
    // Holds pointers into the checks of the verdicts, so no check may be added or moved until
    // DecideRegressionsTogether has returned.
    std::vector<TestedRegression> tested;
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
        // Verdict i belongs to scenario i, as CheckGateBudget adds one verdict per scenario in
        // order. The fallback is the default that BudgetFor leaves in a budget whose limits set no
        // significance.
        const double alpha = scenarios[i].scenario.settings.significance.value_or(Budget{}.significance);
        for (auto& check : verdicts[i].checks) {
            // Only regression checks with a p value join the family; those without one keep the
            // status they already have.
            if (check.check == CheckKind::MaxRegression && check.p) tested.push_back({&check, alpha});
        }
    }
    DecideRegressionsTogether(tested);
    for (auto& verdict : verdicts) {
        for (auto& check : verdict.checks) {
            // Runs after the joint decision: a check may fail on its own and no longer fail within
            // the family. Turning failures into warnings earlier would hide them from this test.
            if (check.status != CheckStatus::Fail) {
                check.slowestLayer.clear();
                check.compareUrl.clear();
            } else if (check.level == utils::NameOf(RuleLevel::Warn)) {
                check.status = CheckStatus::Warn;
            }
        }
    }
}

bool anyOf(const BudgetVerdict& verdict, CheckStatus status) {
    return std::any_of(verdict.checks.begin(), verdict.checks.end(),
                       [status](const BudgetCheck& check) { return check.status == status; });
}

// The status of checks made: failed when one failed (or warned, with `failOnWarn`).
BudgetStatus statusOfChecks(const BudgetVerdict& verdict, bool failOnWarn) {
    // Skipped checks count for nothing here, so a scenario with only skipped checks passes.
    if (anyOf(verdict, CheckStatus::Fail) || (failOnWarn && anyOf(verdict, CheckStatus::Warn)))
        return BudgetStatus::Failed;
    return BudgetStatus::Passed;
}

// A scenario's verdict from those of its rules: not checked when one of
// them could not be checked (its checks kept beside the reason).
void addRule(BudgetVerdict& scenario, BudgetVerdict rule) {
    if (rule.status == BudgetStatus::NotChecked) {
        // The first reason is kept when several rules could not be checked. Checks gathered from
        // other rules stay, and later rules can still add theirs.
        if (scenario.status != BudgetStatus::NotChecked) scenario.reason = std::move(rule.reason);
        scenario.status = BudgetStatus::NotChecked;
        return;
    }
    // Passed is provisional: it says that the checks were made, and CheckGateBudget replaces it
    // through statusOfChecks. A scenario already marked NotChecked keeps that mark.
    if (scenario.status == BudgetStatus::None) scenario.status = BudgetStatus::Passed;
    scenario.checks.insert(scenario.checks.end(), std::make_move_iterator(rule.checks.begin()),
                           std::make_move_iterator(rule.checks.end()));
}

// The gate's verdict: every check of every scenario, then the rules that
// matched nothing; failed before not checked, as a failure is known.
BudgetVerdict gateVerdict(const std::vector<BudgetRule>& rules, const std::vector<ScenarioSeries>& scenarios,
                          const std::vector<BudgetVerdict>& verdicts, const std::vector<bool>& matched) {
    BudgetVerdict gate;
    std::vector<std::string> unchecked;
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
        // Copied rather than moved, since the scenario verdicts are returned next to the gate's.
        gate.checks.insert(gate.checks.end(), verdicts[i].checks.begin(), verdicts[i].checks.end());
        if (verdicts[i].status == BudgetStatus::NotChecked)
            unchecked.push_back(
                fmt::format("{}: {}", utils::ForTerminal(scenarios[i].scenario.name), verdicts[i].reason));
    }
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (matched[i]) continue;
        const BudgetRule& rule = rules[i];
        // A rule that matched nothing gives one check however many limits it has, named after the
        // first one set in this order. A rule with max-regression and max-layer is shown as
        // MaxRegression.
        const CheckKind kind = rule.limits.maxResponseTime ? CheckKind::MaxResponseTime
                               : rule.limits.maxRegression ? CheckKind::MaxRegression
                                                           : CheckKind::MaxLayer;
        gate.checks.push_back({.check = kind,
                               .status = CheckStatus::Skip,
                               .reason = std::string(kNoMatch),
                               .level = std::string(utils::NameOf(rule.level)),
                               .pattern = rule.transactions});
    }
    const bool failed = std::any_of(verdicts.begin(), verdicts.end(),
                                    [](const BudgetVerdict& v) { return v.status == BudgetStatus::Failed; });
    if (failed) {
        gate.status = BudgetStatus::Failed;
    } else if (!unchecked.empty()) {
        gate.status = BudgetStatus::NotChecked;
        gate.reason = utils::Join(unchecked, "; ");
    } else if (!gate.checks.empty()) {
        // Skipped checks are enough to pass. With no checks at all the status stays as it was
        // initialised.
        gate.status = BudgetStatus::Passed;
    }
    return gate;
}

}  // namespace

GateVerdict CheckGateBudget(const std::vector<BudgetRule>& rules, const std::vector<ScenarioSeries>& scenarios,
                            bool failOnWarn, const std::function<std::string(const Shortfall&)>& wordShortfall) {
    GateVerdict result;
    // A rule whose scenarios could not be checked, or did not run, is not
    // said to match nothing.
    std::vector<bool> matched(rules.size(), true);
    // A rule starts as unmatched only if at least one of the given scenarios is its concern. A
    // rule for "checkout" alone, when only "cart" was run, stays marked as matched and adds no
    // skipped check.
    for (std::size_t i = 0; i < rules.size(); ++i) {
        matched[i] = std::none_of(scenarios.begin(), scenarios.end(), [&](const ScenarioSeries& scenario) {
            return rules[i].AppliesTo(scenario.scenario.name);
        });
    }
    for (const auto& scenario : scenarios) {
        BudgetVerdict verdict;
        for (std::size_t i = 0; i < rules.size(); ++i) {
            if (!rules[i].AppliesTo(scenario.scenario.name)) continue;
            const auto series = matching(scenario.series, rules[i].transactions);
            // No matching transaction in a usable scenario leaves the rule to its other scenarios.
            // In an unusable one the empty series is still passed on, so that the reason can reach
            // the verdict.
            if (series.empty() && !scenario.unusable) continue;
            matched[i] = true;
            addRule(verdict, ruleVerdict(rules[i], scenario, series, wordShortfall));
        }
        result.scenarios.push_back(std::move(verdict));
    }
    decideTogether(result.scenarios, scenarios);
    for (auto& verdict : result.scenarios) {
        // Only Passed is settled here; None (no rule had anything to check) and NotChecked stay as
        // they are.
        if (verdict.status == BudgetStatus::Passed) verdict.status = statusOfChecks(verdict, failOnWarn);
    }
    result.gate = gateVerdict(rules, scenarios, result.scenarios, matched);
    return result;
}

}  // namespace morvalen::profiler
