#include "profiler/budget.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "utils/significance.hpp"
#include "utils/statistics.hpp"
#include "utils/strings.hpp"
#include "utils/terminal_text.hpp"

namespace morvalen::profiler {

namespace {

constexpr std::size_t kHistoryBaselineTraces = 10;
constexpr std::int64_t kMaxRegressionPercent = 1000;
constexpr std::int64_t kMaxSamples = 100;
constexpr double kLowestSignificance = 0.001;
constexpr double kHighestSignificance = 0.5;

std::string invalidFlag(std::string_view flag, std::string_view value, std::string_view why) {
    return fmt::format("invalid argument {} for {} flag: {}", utils::Quote(value),
                       utils::Quote(fmt::format("--{}", flag)), why);
}

std::expected<LayerLimit, std::string> parseLayerLimit(const std::string& text, const IntegerSyntax& parseInteger) {
    const auto eq = text.find('=');
    const auto invalid = std::unexpected(invalidFlag("max-layer", text, "must be NAME=MILLISECONDS"));
    if (eq == std::string::npos || eq == 0) return invalid;
    auto value = parseInteger(std::string_view(text).substr(eq + 1));
    if (!value || *value < 0) return invalid;
    return LayerLimit{text.substr(0, eq), *value};
}

std::expected<double, std::string> parseSignificance(const std::string& text) {
    const auto invalid = std::unexpected(invalidFlag("significance", text, "must be a decimal between 0.001 and 0.5"));
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value) ||
        value < kLowestSignificance || value > kHighestSignificance)
        return invalid;
    return value;
}

std::string layerList(const std::vector<std::string>& layers) {
    std::vector<std::string> shown;
    shown.reserve(layers.size());
    for (const auto& layer : layers) shown.push_back(utils::ForTerminal(layer));
    return shown.empty() ? std::string("none") : utils::Join(shown, ", ");
}

// The smallest number of summaries a transaction needs to be checked.
std::int64_t minimumSummaries(const Budget& budget, std::size_t runsMade) {
    if (budget.minSamples) return *budget.minSamples;
    return static_cast<std::int64_t>((runsMade + 1) / 2);
}

BudgetCheck responseTimeCheck(std::int64_t limit, const TransactionSeries& group) {
    const std::int64_t median = group.total.median;
    return {.check = "max-response-time",
            .transaction = group.transaction,
            .limit = limit,
            .unit = "ms",
            .actual = median,
            .status = std::string(median <= limit ? kCheckOk : kCheckFail)};
}

BudgetCheck layerCheck(const LayerLimit& limit, const TransactionSeries& group) {
    BudgetCheck check{.check = "max-layer",
                      .transaction = group.transaction,
                      .layer = limit.layer,
                      .limit = limit.milliseconds,
                      .unit = "ms"};
    const auto found = group.layers.find(limit.layer);
    if (found == group.layers.end()) {
        std::vector<std::string> own;
        own.reserve(group.layers.size());
        for (const auto& [layer, spread] : group.layers) own.push_back(layer);
        check.status = kCheckSkip;
        check.reason = fmt::format("no layer {}; layers seen: {}", utils::ForTerminal(limit.layer), layerList(own));
        return check;
    }
    check.actual = found->second.median;
    check.status = check.actual <= limit.milliseconds ? kCheckOk : kCheckFail;
    return check;
}

// Why the regression of `group` cannot be decided at all with these sample
// sizes, whatever the figures: the smallest p-value they can reach is not
// below the significance level.
std::optional<std::string> tooFewToTell(std::size_t samples, std::size_t baselineSamples, double alpha) {
    if (utils::SmallestPossibleP(samples, baselineSamples) < alpha) return std::nullopt;
    const auto needed = utils::SamplesNeeded(baselineSamples, alpha);
    return fmt::format(
        "{} run(s) against {} baseline traces cannot show a significant change at {}; {}", samples, baselineSamples,
        alpha,
        needed ? fmt::format("use --samples {} or more", *needed) : std::string("the baseline has too few traces"));
}

struct RegressionOutcome {
    BudgetCheck check;
    std::optional<std::string> unusable;  // the budget cannot be checked
};

RegressionOutcome regressionCheck(const Budget& budget, const TransactionSeries& group, const Baseline* baseline) {
    BudgetCheck check{.check = "max-regression",
                      .transaction = group.transaction,
                      .limit = *budget.maxRegression,
                      .unit = "%",
                      .actual = group.total.median};
    const auto found = baseline ? baseline->find(group.transaction) : Baseline::const_iterator{};
    if (baseline == nullptr || found == baseline->end() || found->second.empty()) {
        if (budget.requireBaseline)
            return {check, fmt::format("{} has no baseline", utils::ForTerminal(group.transaction))};
        check.status = kCheckSkip;
        check.reason = "no baseline";
        return {check, std::nullopt};
    }
    const std::vector<std::int64_t> totals = group.Totals();
    const std::vector<std::int64_t>& base = found->second;
    check.baseline = utils::Median(base);
    check.samples = static_cast<std::int64_t>(totals.size());
    check.baselineSamples = static_cast<std::int64_t>(base.size());
    if (*check.baseline == 0) {
        if (check.actual == 0) {
            check.status = kCheckOk;
        } else {
            check.status = kCheckSkip;
            check.reason = "the baseline median is 0 ms";
        }
        return {check, std::nullopt};
    }
    if (auto why = tooFewToTell(totals.size(), base.size(), budget.significance)) return {check, why};
    check.change = utils::PercentChange(check.actual, *check.baseline);
    if (check.change) check.change = std::round(*check.change * 10.0) / 10.0;
    check.p = utils::MannWhitneyP(totals, base);
    check.significant = *check.p < budget.significance;
    const bool over = utils::ExceedsByMoreThan(check.actual, *check.baseline, *budget.maxRegression);
    check.status = over && *check.significant ? kCheckFail : kCheckOk;
    return {check, std::nullopt};
}

}  // namespace

std::expected<Budget, std::string> BudgetFromFlags(const BudgetFlags& flags, const IntegerSyntax& parseInteger) {
    Budget budget;
    if (flags.maxResponseTime) {
        if (*flags.maxResponseTime <= 0)
            return std::unexpected(invalidFlag("max-response-time", std::to_string(*flags.maxResponseTime),
                                               "must be a positive number of milliseconds"));
        budget.maxResponseTime = flags.maxResponseTime;
    }
    for (const auto& text : flags.maxLayers) {
        auto limit = parseLayerLimit(text, parseInteger);
        if (!limit) return std::unexpected(limit.error());
        budget.maxLayers.push_back(std::move(*limit));
    }
    if (flags.maxRegression) {
        if (*flags.maxRegression < 1 || *flags.maxRegression > kMaxRegressionPercent)
            return std::unexpected(invalidFlag("max-regression", std::to_string(*flags.maxRegression),
                                               fmt::format("must be between 1 and {}", kMaxRegressionPercent)));
        budget.maxRegression = flags.maxRegression;
    }
    if (flags.baselineFile) {
        if (flags.baselineFile->empty()) return std::unexpected(invalidFlag("baseline", "", "must name a file"));
        if (!budget.maxRegression) return std::unexpected(std::string("--baseline needs --max-regression"));
        budget.baselineFile = *flags.baselineFile;
    }
    if (flags.significance) {
        auto alpha = parseSignificance(*flags.significance);
        if (!alpha) return std::unexpected(alpha.error());
        budget.significance = *alpha;
    }
    if (flags.minSamples) {
        if (*flags.minSamples < 1 || *flags.minSamples > kMaxSamples)
            return std::unexpected(invalidFlag("min-samples", std::to_string(*flags.minSamples),
                                               fmt::format("must be between 1 and {}", kMaxSamples)));
        budget.minSamples = flags.minSamples;
    }
    budget.requireBaseline = flags.requireBaseline;
    return budget;
}

Baseline HistoryBaseline(const std::vector<RecordedTrace>& previous) {
    Baseline baseline;
    for (const auto& trace : previous) {
        // An entry without a measurement (a figure the service sent that is none) is no baseline.
        if (!trace.WallTime || trace.ExitStatus.value_or(0) != 0 || trace.Budget == kBudgetFailed) continue;
        auto& totals = baseline[trace.Transaction];
        if (totals.size() < kHistoryBaselineTraces) totals.push_back(*trace.WallTime);
    }
    return baseline;
}

std::string BudgetCheck::Describe() const {
    const std::string name = utils::ForTerminal(transaction);
    if (status == kCheckSkip) {
        return fmt::format("{}: {}{}: {}", name, check, layer.empty() ? "" : " " + utils::ForTerminal(layer), reason);
    }
    if (check == "max-layer")
        return fmt::format("{}: median {} time {} ms, limit {} ms", name, utils::ForTerminal(layer), actual, limit);
    if (check == "max-regression") {
        std::vector<std::string> figures;
        if (change) figures.push_back(fmt::format("{:+.1f}%", *change));
        if (p) figures.push_back(utils::PValueText(*p));
        if (significant && !*significant && change && *change > static_cast<double>(limit))
            figures.push_back("within noise");
        return fmt::format("{}: median response time {} ms against baseline {} ms ({}), limit +{}%", name, actual,
                           baseline.value_or(0), utils::Join(figures, ", "), limit);
    }
    return fmt::format("{}: median response time {} ms, limit {} ms", name, actual, limit);
}

BudgetVerdict CheckBudget(const Budget& budget, const BudgetInput& input) {
    BudgetVerdict verdict;
    if (!budget.Any()) return verdict;
    const auto notChecked = [&verdict](std::string reason) {
        verdict.status = kBudgetNotChecked;
        verdict.reason = std::move(reason);
        verdict.checks.clear();
        return verdict;
    };
    if (input.unusable) return notChecked(*input.unusable);
    if (input.series.empty()) return notChecked("no run got a summary");
    const std::vector<std::string> layersSeen = LayersSeen(input.series);
    for (const auto& limit : budget.maxLayers) {
        if (std::find(layersSeen.begin(), layersSeen.end(), limit.layer) == layersSeen.end())
            return notChecked(fmt::format("no trace has the layer {}; layers seen: {}", utils::ForTerminal(limit.layer),
                                          layerList(layersSeen)));
    }
    const std::int64_t needed = minimumSummaries(budget, input.runsMade);
    for (const auto& group : input.series) {
        if (static_cast<std::int64_t>(group.runs) < needed)
            return notChecked(fmt::format("{} has {} summaries of {} runs, fewer than the {} required",
                                          utils::ForTerminal(group.transaction), group.runs, input.runsMade, needed));
    }
    for (const auto& group : input.series) {
        if (budget.maxResponseTime) verdict.checks.push_back(responseTimeCheck(*budget.maxResponseTime, group));
        for (const auto& limit : budget.maxLayers) verdict.checks.push_back(layerCheck(limit, group));
        if (budget.maxRegression) {
            auto outcome = regressionCheck(budget, group, input.baseline);
            if (outcome.unusable) return notChecked(*outcome.unusable);
            verdict.checks.push_back(std::move(outcome.check));
        }
    }
    const bool failed = std::any_of(verdict.checks.begin(), verdict.checks.end(),
                                    [](const BudgetCheck& check) { return check.status == kCheckFail; });
    verdict.status = failed ? kBudgetFailed : kBudgetPassed;
    return verdict;
}

}  // namespace morvalen::profiler
