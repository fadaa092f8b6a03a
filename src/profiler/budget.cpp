#include "profiler/budget.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <map>
#include <utility>

#include "utils/significance.hpp"
#include "utils/statistics.hpp"
#include "utils/strings.hpp"
#include "utils/terminal_text.hpp"

namespace morvalen::profiler {

namespace {

// Wide enough for the difference of two int64.
__extension__ typedef __int128 Wide;

constexpr std::size_t kHistoryBaselineTraces = 10;
constexpr std::size_t kHistoryNoiseSeries = 20;  // the newest passing series whose medians are compared
constexpr std::size_t kFewestNoiseSeries = 5;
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

// The verdict of a tested regression check from its (adjusted) p-value: a
// failure when the median is over the limit and the change is significant.
void decideRegression(BudgetCheck& check, double alpha, double p) {
    check.pAdjusted = p;
    check.significant = p < alpha;
    const bool over = utils::ExceedsByMoreThan(check.actual, check.baseline.value_or(0), check.limit);
    check.status = over && *check.significant ? kCheckFail : kCheckOk;
}

// One false-alarm rate for the invocation: the regression checks that got a
// p-value are decided together by Holm's procedure at alpha.
void adjustForSeveralTests(std::vector<BudgetCheck>& checks, double alpha) {
    std::vector<BudgetCheck*> tested;
    std::vector<double> pValues;
    for (auto& check : checks) {
        if (check.check != "max-regression" || !check.p) continue;
        tested.push_back(&check);
        pValues.push_back(*check.p);
    }
    if (tested.size() < 2) return;
    const std::vector<double> adjusted = utils::HolmAdjusted(pValues);
    for (std::size_t i = 0; i < tested.size(); ++i) {
        decideRegression(*tested[i], alpha, adjusted[i]);
        tested[i]->severalTested = true;
    }
}

// "sql +110% (10 ms to 21 ms)": the layer whose median grew most in
// milliseconds (the first by name among equals); empty when none grew.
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

// The service's page comparing the candidate's median trace with the baseline's.
std::string compareUrlOf(const TransactionSeries& group, const TransactionSeries& base, const std::string& page) {
    if (group.median.Id.empty() || base.median.Id.empty()) return "";
    if (!page.empty()) return fmt::format("{}/trace/{}/compare/{}", page, group.median.Id, base.median.Id);
    if (group.median.Url.ends_with("/trace/" + group.median.Id))
        return fmt::format("{}/compare/{}", group.median.Url, base.median.Id);
    return "";
}

// Where the time of each failed regression check went.
void explainFailures(std::vector<BudgetCheck>& checks, const BudgetInput& input) {
    if (input.baselineSeries == nullptr) return;
    for (auto& check : checks) {
        if (check.check != "max-regression" || check.status != kCheckFail) continue;
        const auto same = [&check](const TransactionSeries& s) { return s.transaction == check.transaction; };
        const auto group = std::find_if(input.series.begin(), input.series.end(), same);
        const auto base = std::find_if(input.baselineSeries->begin(), input.baselineSeries->end(), same);
        if (group == input.series.end() || base == input.baselineSeries->end()) continue;
        check.slowestLayer = slowestLayerOf(*group, *base);
        check.compareUrl = compareUrlOf(*group, *base, input.projectPage);
    }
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
    if (const auto shift = utils::ShiftEstimate(totals, base, budget.significance)) {
        check.shift = shift->shift;
        check.shiftLow = shift->low;
        check.shiftHigh = shift->high;
        check.changeLow = ChangeOfShift(shift->low, *check.baseline);
        check.changeHigh = ChangeOfShift(shift->high, *check.baseline);
        check.confidence = ConfidenceOf(budget.significance);
    }
    check.p = utils::MannWhitneyP(totals, base);
    decideRegression(check, budget.significance, *check.p);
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

std::vector<Trace> HistoryBaselineTraces(const std::vector<RecordedTrace>& previous) {
    std::vector<Trace> traces;
    std::map<std::string, std::size_t> taken;
    for (const auto& trace : previous) {
        if (trace.ExitStatus.value_or(0) != 0 || trace.Budget == kBudgetFailed) continue;
        auto& count = taken[trace.Transaction];
        if (count == kHistoryBaselineTraces) continue;
        ++count;
        traces.push_back(trace);
    }
    return traces;
}

Baseline BaselineOf(const std::vector<Trace>& traces) {
    Baseline baseline;
    for (const auto& trace : traces) baseline[trace.Transaction].push_back(trace.WallTime);
    return baseline;
}

Baseline HistoryBaseline(const std::vector<RecordedTrace>& previous) {
    return BaselineOf(HistoryBaselineTraces(previous));
}

std::vector<HistoryNoise> NoisyHistoryBaselines(const std::vector<RecordedTrace>& previous,
                                                const std::vector<std::string>& transactions,
                                                std::int64_t limitPercent) {
    std::vector<HistoryNoise> noisy;
    for (const auto& transaction : transactions) {
        // Series ids in order of their newest trace, each with its totals.
        std::vector<std::pair<std::string, std::vector<std::int64_t>>> series;
        for (const auto& trace : previous) {
            if (trace.Transaction != transaction || trace.Series.empty()) continue;
            if (trace.ExitStatus.value_or(0) != 0 || trace.Budget == kBudgetFailed) continue;
            auto found = std::find_if(series.begin(), series.end(),
                                      [&trace](const auto& entry) { return entry.first == trace.Series; });
            if (found == series.end()) {
                if (series.size() == kHistoryNoiseSeries) continue;
                series.emplace_back(trace.Series, std::vector<std::int64_t>{});
                found = std::prev(series.end());
            }
            found->second.push_back(trace.WallTime);
        }
        if (series.size() < kFewestNoiseSeries) continue;
        std::vector<std::int64_t> medians;
        medians.reserve(series.size());
        for (const auto& [id, totals] : series) medians.push_back(utils::Median(totals));
        const auto spread = utils::MeanAndDeviation(medians);
        if (!(spread.mean > 0)) continue;
        const double variation = spread.stddev / spread.mean * 100.0;
        if (2 * variation > static_cast<double>(limitPercent)) noisy.push_back({transaction, series.size(), variation});
    }
    return noisy;
}

std::optional<double> ChangeOfShift(double shift, std::int64_t baselineMedian) {
    if (baselineMedian <= 0 || !std::isfinite(shift)) return std::nullopt;
    const double percent = shift * 100.0 / static_cast<double>(baselineMedian);
    return std::round(percent * 10.0) / 10.0;
}

std::string IntervalText(double confidence, double low, double high) {
    return fmt::format("{:g}% CI {:+.1f}% to {:+.1f}%", confidence, low, high);
}

double ConfidenceOf(double alpha) { return (1.0 - alpha) * 100.0; }

std::string BudgetCheck::PText() const {
    if (!p) return "";
    std::string text = utils::PValueText(*p);
    if (severalTested && pAdjusted)
        text += *pAdjusted < 0.001 ? std::string(", adjusted < 0.001") : fmt::format(", adjusted {:.3f}", *pAdjusted);
    return text;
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
        if (changeLow && changeHigh) figures.push_back(IntervalText(confidence, *changeLow, *changeHigh));
        if (p) figures.push_back(PText());
        // The test could not tell: not that nothing changed.
        if (significant && !*significant && change && *change > static_cast<double>(limit))
            figures.push_back("not significant");
        std::string line = fmt::format("{}: median response time {} ms against baseline {} ms ({}), limit +{}%", name,
                                       actual, baseline.value_or(0), utils::Join(figures, ", "), limit);
        if (!slowestLayer.empty()) line += "; most grown: " + slowestLayer;
        if (!compareUrl.empty()) line += "; compare: " + utils::ForTerminal(compareUrl);
        return line;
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
    adjustForSeveralTests(verdict.checks, budget.significance);
    explainFailures(verdict.checks, input);
    const bool failed = std::any_of(verdict.checks.begin(), verdict.checks.end(),
                                    [](const BudgetCheck& check) { return check.status == kCheckFail; });
    verdict.status = failed ? kBudgetFailed : kBudgetPassed;
    return verdict;
}

}  // namespace morvalen::profiler
