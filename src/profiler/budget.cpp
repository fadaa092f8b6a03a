/*
 * Checks a measured series against a budget's limits and turns the results into one verdict with a
 * text line per check. CheckBudget first rules out what cannot be judged at all, then builds the
 * checks transaction by transaction. Regression checks are decided twice: once on their own
 * p-value as they are built, then again as a family, which can turn a failure back into a pass.
 * Explaining the failures and computing the overall status must therefore come after that second
 * pass. HistoryBaselineTraces separately picks which earlier traces may serve as a baseline.
 */
#include "profiler/budget.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "profiler/change_estimate.hpp"
#include "profiler/regression_explanation.hpp"
#include "profiler/series_report.hpp"
#include "utils/significance.hpp"
#include "utils/statistics.hpp"
#include "utils/strings.hpp"
#include "utils/terminal_text.hpp"

namespace morvalen::profiler {

namespace {

// The cap applies per transaction, so a frequent one cannot crowd a rare one out of the baseline.
constexpr std::size_t kHistoryBaselineTraces = 10;
std::string layerList(const std::vector<std::string>& layers) {
    std::vector<std::string> shown;
    shown.reserve(layers.size());
    for (const auto& layer : layers) shown.push_back(utils::ForTerminal(layer));
    return shown.empty() ? std::string("none") : utils::Join(shown, ", ");
}

// The smallest number of summaries a transaction needs to be checked.
std::int64_t minimumSummaries(const Budget& budget, std::size_t runsMade) {
    // An explicit minimum wins even when it exceeds the runs made. Otherwise 5 runs need (5 + 1) /
    // 2 = 3 summaries and 4 runs need 2.
    if (budget.minSamples) return *budget.minSamples;
    return static_cast<std::int64_t>((runsMade + 1) / 2);
}

// The limit is inclusive: a median of exactly 200 ms passes a limit of 200.
BudgetCheck responseTimeCheck(std::int64_t limit, const TransactionSeries& group) {
    const std::int64_t median = group.total.median;
    return {.check = CheckKind::MaxResponseTime,
            .transaction = group.transaction,
            .limit = limit,
            .unit = "ms",
            .actual = median,
            .status = median <= limit ? CheckStatus::Ok : CheckStatus::Fail};
}

BudgetCheck layerCheck(const LayerLimit& limit, const TransactionSeries& group) {
    BudgetCheck check{.check = CheckKind::MaxLayer,
                      .transaction = group.transaction,
                      .layer = limit.layer,
                      .limit = limit.milliseconds,
                      .unit = "ms"};
    // CheckBudget has already refused a layer that no transaction has, so a miss here means only
    // that this transaction lacks it. That skips the one check and leaves the rest of the budget
    // standing.
    const auto found = group.layers.find(limit.layer);
    if (found == group.layers.end()) {
        std::vector<std::string> own;
        own.reserve(group.layers.size());
        for (const auto& [layer, spread] : group.layers) own.push_back(layer);
        check.status = CheckStatus::Skip;
        check.reason = fmt::format("no layer {}; layers seen: {}", utils::ForTerminal(limit.layer), layerList(own));
        return check;
    }
    check.actual = found->second.median;
    check.status = check.actual <= limit.milliseconds ? CheckStatus::Ok : CheckStatus::Fail;
    return check;
}

// Whether the regression of `group` cannot be decided at all with these
// sample sizes, whatever the figures.
std::optional<TooFewToTell> tooFewToTell(std::size_t samples, std::size_t baselineSamples, double alpha) {
    // Strictly below, to match decideRegression: if the best reachable p equals alpha, no figures
    // could ever be significant.
    if (utils::SmallestPossibleP(samples, baselineSamples) < alpha) return std::nullopt;
    return TooFewToTell{samples, baselineSamples, alpha, utils::SamplesNeeded(baselineSamples, alpha)};
}

// The verdict of a tested regression check from its (adjusted) p-value: a
// failure when the median is over the limit and the change is significant.
void decideRegression(BudgetCheck& check, double alpha, double p) {
    // Runs once with the raw p and, when several checks were tested, again with the Holm value,
    // which overwrites these fields. check.p keeps the raw value throughout.
    check.pAdjusted = p;
    check.significant = p < alpha;
    // Works from the medians rather than check.change, which is already rounded to one decimal:
    // 10000 ms to 11004 ms shows as +10.0% but is still over a limit of 10%.
    const bool over = utils::ExceedsByMoreThan(check.actual, check.baseline.value_or(0), check.limit);
    check.status = over && *check.significant ? CheckStatus::Fail : CheckStatus::Ok;
}

// One false-alarm rate for the invocation: the regression checks that got a
// p-value are decided together by Holm's procedure at alpha.
void adjustForSeveralTests(std::vector<BudgetCheck>& checks, double alpha) {
    // Holds pointers into `checks`, so the vector must not grow until the decision is made. Checks
    // skipped or settled without a test have no p and do not enlarge the family.
    std::vector<TestedRegression> tested;
    for (auto& check : checks) {
        if (check.check == CheckKind::MaxRegression && check.p) tested.push_back({&check, alpha});
    }
    DecideRegressionsTogether(tested);
}

// At most one of the two optionals is set. When either is, the whole budget counts as not checked
// and `check` is only partly filled.
struct RegressionOutcome {
    BudgetCheck check;
    std::optional<std::string> unusable;  // the budget cannot be checked
    std::optional<TooFewToTell> tooFew;   // nor can it, for want of samples
};

// `level`: the p-value below which a significant change fails the check.
RegressionOutcome regressionCheck(const Budget& budget, const TransactionSeries& group, const Baseline* baseline,
                                  double level) {
    BudgetCheck check{.check = CheckKind::MaxRegression,
                      .transaction = group.transaction,
                      .limit = *budget.maxRegression,
                      .unit = "%",
                      .actual = group.total.median,
                      .againstReference = budget.againstReference};
    const auto found = baseline ? baseline->find(group.transaction) : Baseline::const_iterator{};
    // The null test must come first: without a baseline `found` is a default-constructed iterator
    // that may not be compared. A transaction listed with no totals is treated like one that is
    // absent, so the median below has values to work on.
    if (baseline == nullptr || found == baseline->end() || found->second.empty()) {
        const std::string name = utils::ForTerminal(group.transaction);
        // The same gap either stops the whole budget or skips just this check, depending on
        // requireBaseline.
        if (budget.requireBaseline)
            return {check,
                    budget.againstReference ? fmt::format("{} is not in the reference", name)
                                            : fmt::format("{} has no baseline", name),
                    std::nullopt};
        check.status = CheckStatus::Skip;
        check.reason = budget.againstReference ? "not in the reference" : "no baseline";
        return {check, std::nullopt, std::nullopt};
    }
    const std::vector<std::int64_t> totals = group.Totals();
    const std::vector<std::int64_t>& base = found->second;
    check.baseline = utils::Median(base);
    check.samples = static_cast<std::int64_t>(totals.size());
    check.baselineSamples = static_cast<std::int64_t>(base.size());
    // No percentage can be taken of 0, so this is settled before any test: 0 ms to 0 ms is fine,
    // while 0 ms to 5 ms is skipped. Coming before the sample-size test, it gives a result even
    // with few samples.
    if (*check.baseline == 0) {
        if (check.actual == 0) {
            check.status = CheckStatus::Ok;
        } else {
            check.status = CheckStatus::Skip;
            check.reason = "the baseline median is 0 ms";
        }
        return {check, std::nullopt, std::nullopt};
    }
    // Measured against the full significance, not `level`. With a level of 0.01 and a smallest
    // possible p of 0.03 at significance 0.05, the check goes ahead and simply cannot fail.
    if (auto few = tooFewToTell(totals.size(), base.size(), budget.significance)) {
        few->againstReference = budget.againstReference;
        return {check, std::nullopt, few};
    }
    check.change = utils::PercentChange(check.actual, *check.baseline);
    if (check.change) check.change = OneDecimal(*check.change);
    if (const auto estimate = EstimateChange({totals, 0}, {base, 0}, *check.baseline, budget.significance))
        SetChangeEstimate(check, *estimate);
    check.p = utils::MannWhitneyP(totals, base);
    // A provisional decision; it stands unless this check is later decided together with others.
    decideRegression(check, level, *check.p);
    return {check, std::nullopt, std::nullopt};
}

}  // namespace

// Relies on `previous` being newest first: the cap keeps the first entries met. Entries that are
// filtered out do not use up a slot, so older good traces can fill the places of newer failed
// ones. A missing exit status counts as 0.
std::vector<Trace> HistoryBaselineTraces(const std::vector<RecordedTrace>& previous) {
    std::vector<Trace> traces;
    std::map<std::string, std::size_t> taken;
    for (const auto& trace : previous) {
        // An entry without a measurement (a figure the service sent that is none) is no baseline.
        if (!trace.WallTime || trace.ExitStatus.value_or(0) != 0 || trace.Budget == utils::NameOf(BudgetStatus::Failed))
            continue;
        auto& count = taken[trace.Transaction];
        if (count == kHistoryBaselineTraces) continue;
        ++count;
        traces.push_back({.Transaction = trace.Transaction,
                          .WallTime = *trace.WallTime,
                          .Url = trace.Url,
                          .Layers = trace.Layers,
                          .Id = trace.Id});
    }
    return traces;
}

std::string BudgetCheck::PText() const {
    if (!p) return "";
    // An adjusted value such as 0.0004 would print as 0.000 with three decimals, hence the
    // separate "< 0.001" wording.
    std::string text = utils::PValueText(*p);
    if (severalTested && pAdjusted)
        text += *pAdjusted < 0.001 ? std::string(", adjusted < 0.001") : fmt::format(", adjusted {:.3f}", *pAdjusted);
    return text;
}

// A check with a pattern but no transaction stands for a rule that matched nothing, so only the
// pattern and reason are shown. Skipped checks are handled before the switch because their figures
// may be unset.
std::string BudgetCheck::Describe() const {
    if (transaction.empty() && !pattern.empty()) return fmt::format("{}: {}", utils::ForTerminal(pattern), reason);
    // A gate file's checks name their scenario first.
    const std::string name = scenario.empty()
                                 ? utils::ForTerminal(transaction)
                                 : fmt::format("{}: {}", utils::ForTerminal(scenario), utils::ForTerminal(transaction));
    if (status == CheckStatus::Skip) {
        return fmt::format("{}: {}{}: {}", name, utils::NameOf(check),
                           layer.empty() ? "" : " " + utils::ForTerminal(layer), reason);
    }
    switch (check) {
        case CheckKind::MaxResponseTime:
            return fmt::format("{}: median response time {} ms, limit {} ms", name, actual, limit);
        case CheckKind::MaxLayer:
            return fmt::format("{}: median {} time {} ms, limit {} ms", name, utils::ForTerminal(layer), actual, limit);
        case CheckKind::MaxRegression: {
            std::vector<std::string> figures;
            if (change) figures.push_back(fmt::format("{:+.1f}%", *change));
            if (auto interval = IntervalText(*this); !interval.empty()) figures.push_back(std::move(interval));
            if (p) figures.push_back(PText());
            // The test could not tell: not that nothing changed.
            if (significant && !*significant && change && *change > static_cast<double>(limit))
                figures.push_back("not significant");
            std::string line = fmt::format("{}: median response time {} ms against {} {} ms ({}), limit +{}%", name,
                                           actual, againstReference ? "the reference" : "baseline",
                                           baseline.value_or(0), utils::Join(figures, ", "), limit);
            if (!slowestLayer.empty()) line += "; most grown: " + slowestLayer;
            if (!compareUrl.empty()) line += "; compare: " + utils::ForTerminal(compareUrl);
            return line;
        }
    }
    // Reached only if `check` holds a value outside the enumerators, as each case returns.
    return {};
}

// Holm's procedure multiplies the smallest p by the number of tests, the next by one less, and
// never lets a later result fall below an earlier one. Raw values 0.01, 0.04 and 0.03 become 0.03,
// 0.06 and 0.06, so at 0.05 only the first stays significant. The pointers must be non-null and
// stay valid during the call.
void DecideRegressionsTogether(const std::vector<TestedRegression>& tested) {
    if (tested.size() < 2) return;
    std::vector<double> pValues;
    pValues.reserve(tested.size());
    for (const auto& [check, alpha] : tested) pValues.push_back(check->p.value_or(1));
    const std::vector<double> adjusted = utils::HolmAdjusted(pValues);
    // Adjusted values are matched to checks by position. Each check keeps its own alpha, so one
    // family may mix levels.
    for (std::size_t i = 0; i < tested.size(); ++i) {
        decideRegression(*tested[i].check, tested[i].alpha, adjusted[i]);
        tested[i].check->severalTested = true;
    }
}

BudgetVerdict CheckBudget(const Budget& budget, const BudgetInput& input) {
    BudgetVerdict verdict;
    if (!budget.Any()) return verdict;
    // Clears checks already collected, so a budget abandoned halfway never reports a partial list.
    const auto notChecked = [&verdict](std::string reason) {
        verdict.status = BudgetStatus::NotChecked;
        verdict.reason = std::move(reason);
        verdict.checks.clear();
        return verdict;
    };
    const auto shortOf = [&notChecked, &verdict](Shortfall shortfall) {
        verdict.shortfall = std::move(shortfall);
        return notChecked({});
    };
    // Tested before the empty series, so that the caller's specific reason wins over the general
    // one.
    if (input.unusable) return notChecked(*input.unusable);
    if (input.series.empty()) return notChecked("no run got a summary");
    const std::vector<std::string> layersSeen = LayersSeen(input.series);
    for (const auto& limit : budget.maxLayers) {
        if (std::find(layersSeen.begin(), layersSeen.end(), limit.layer) == layersSeen.end())
            return notChecked(fmt::format("no trace has the layer {}; layers seen: {}", utils::ForTerminal(limit.layer),
                                          layerList(layersSeen)));
    }
    const std::int64_t needed = minimumSummaries(budget, input.runsMade);
    const double level = input.level.value_or(budget.significance);
    // Covers every transaction before the first check is built. With 5 runs and no explicit
    // minimum, one transaction seen in only 2 runs leaves the whole budget unchecked.
    for (const auto& group : input.series) {
        if (static_cast<std::int64_t>(group.runs) < needed)
            return shortOf(TooFewSummaries{group.transaction, group.runs, input.runsMade, needed});
    }
    for (const auto& group : input.series) {
        if (budget.maxResponseTime) verdict.checks.push_back(responseTimeCheck(*budget.maxResponseTime, group));
        for (const auto& limit : budget.maxLayers) verdict.checks.push_back(layerCheck(limit, group));
        if (budget.maxRegression) {
            auto outcome = regressionCheck(budget, group, input.baseline, level);
            if (outcome.unusable) return notChecked(*outcome.unusable);
            if (outcome.tooFew) return shortOf(*outcome.tooFew);
            verdict.checks.push_back(std::move(outcome.check));
        }
    }
    // Two checks with p 0.03 and 0.2 at level 0.05: the first fails alone, but its adjusted 0.06
    // makes it pass. Failures are explained and counted only after this.
    if (input.ownFamily) adjustForSeveralTests(verdict.checks, level);
    if (input.baselineSeries != nullptr)
        ExplainFailures(verdict.checks, input.series, *input.baselineSeries, input.projectPage);
    // Skipped checks do not count as failures, so a budget whose checks were all skipped still
    // passes.
    const bool failed = std::any_of(verdict.checks.begin(), verdict.checks.end(),
                                    [](const BudgetCheck& check) { return check.status == CheckStatus::Fail; });
    verdict.status = failed ? BudgetStatus::Failed : BudgetStatus::Passed;
    return verdict;
}

}  // namespace morvalen::profiler
