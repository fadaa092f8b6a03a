#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "profiler/records.hpp"
#include "profiler/series.hpp"
#include "utils/record_fields.hpp"

// The performance budget of a series: the limits from the budget flags,
// the baseline a regression is measured against, each check and the verdict.
// Pure: the command reads the baseline file and the history and hands them in.
namespace morvalen::profiler {

// The ranges of the limits, wherever they are given (flags or the gate file).
inline constexpr std::int64_t kMaxRegressionPercent = 1000;
inline constexpr double kLowestSignificance = 0.001;
inline constexpr double kHighestSignificance = 0.5;

struct LayerLimit {
    std::string layer;
    std::int64_t milliseconds = 0;

    bool operator==(const LayerLimit&) const = default;
};

// The limits a series must keep, as the budget flags set them.
struct Budget {
    std::optional<std::int64_t> maxResponseTime = std::nullopt;  // milliseconds
    std::vector<LayerLimit> maxLayers = {};
    std::optional<std::int64_t> maxRegression = std::nullopt;  // percent over the baseline
    std::string baselineFile = {};                             // empty: the baseline comes from the run history
    double significance = 0.05;                                // a regression fails only below this p-value
    std::optional<std::int64_t> minSamples = std::nullopt;     // none: half the runs made, rounded up
    bool requireBaseline = false;   // a transaction without a baseline: not checked, not skipped
    bool againstReference = false;  // the baseline is a reference command's traces from the same job

    [[nodiscard]] bool Any() const { return maxResponseTime || !maxLayers.empty() || maxRegression; }
    [[nodiscard]] bool ReadsHistory() const { return maxRegression && baselineFile.empty() && !againstReference; }
    bool operator==(const Budget&) const = default;
};

// The totals each transaction is compared against, per transaction.
using Baseline = std::map<std::string, std::vector<std::int64_t>>;

// The traces of the run history a regression is measured against: per
// transaction up to the 10 newest traces with a measured total, of runs that
// ended with status 0 and whose budget did not fail (entries of older files
// count as passing), whole: their median traces are what a failed check
// links to. `previous` is the project's history before this run, newest first.
std::vector<Trace> HistoryBaselineTraces(const std::vector<RecordedTrace>& previous);

// Which limit a check applies, named as its flag.
enum class CheckKind { MaxResponseTime, MaxLayer, MaxRegression };
inline constexpr utils::EnumNames<CheckKind, 3> kCheckKindNames{{{{CheckKind::MaxResponseTime, "max-response-time"},
                                                                  {CheckKind::MaxLayer, "max-layer"},
                                                                  {CheckKind::MaxRegression, "max-regression"}}}};
constexpr const auto& NamesOf(CheckKind /*kind*/) { return kCheckKindNames; }

// Warn: a check of a gate file's `warn` rule that did not hold; it fails
// the gate only when told to.
enum class CheckStatus { Ok, Fail, Skip, Warn };
inline constexpr utils::EnumNames<CheckStatus, 4> kCheckStatusNames{
    {{{CheckStatus::Ok, "ok"}, {CheckStatus::Fail, "fail"}, {CheckStatus::Skip, "skip"}, {CheckStatus::Warn, "warn"}}}};
constexpr const auto& NamesOf(CheckStatus /*status*/) { return kCheckStatusNames; }

// One limit applied to one transaction.
struct BudgetCheck {
    CheckKind check = CheckKind::MaxResponseTime;
    std::string transaction = {};
    std::string layer = {};  // max-layer only
    std::int64_t limit = 0;
    std::string unit = {};  // of the limit: "ms" or "%"
    std::int64_t actual = 0;
    std::optional<std::int64_t> baseline = {};  // max-regression: the baseline median
    std::optional<double> change = {};          // max-regression: percent against the baseline
    // max-regression: the shift's interval in percent of the baseline median
    // (one decimal), the Hodges–Lehmann shift and its interval in ms.
    std::optional<double> changeLow = {};
    std::optional<double> changeHigh = {};
    std::optional<double> shift = {};
    std::optional<double> shiftLow = {};
    std::optional<double> shiftHigh = {};
    std::optional<double> p = {};              // max-regression: the Mann–Whitney p-value
    std::optional<double> pAdjusted = {};      // max-regression: p by Holm over the invocation's regression tests
    std::optional<bool> significant = {};      // max-regression: the adjusted p below the significance level
    std::optional<std::int64_t> samples = {};  // max-regression: the totals compared
    std::optional<std::int64_t> baselineSamples = {};
    CheckStatus status = CheckStatus::Ok;
    std::string reason = {};  // why it was skipped
    // A failed max-regression check: the layer whose median grew most
    // ("sql +110% (10 ms to 21 ms)") and the service's comparison of the median traces.
    std::string slowestLayer = {};
    std::string compareUrl = {};
    // For the text only: the interval's level in percent, and whether several
    // regression checks were tested (then the adjusted p shows).
    double confidence = 0;
    bool severalTested = false;
    bool againstReference = false;  // max-regression: the baseline is the reference command's
    // A gate file's check: its scenario, its rule's level ("fail", "warn")
    // and glob; a rule that matched no transaction has a check without one.
    std::string scenario = {};
    std::string level = {};
    std::string pattern = {};

    // The budget line without its mark: what was checked, the figures, the limit.
    [[nodiscard]] std::string Describe() const;
    // "p = 0.012", and ", adjusted 0.036" when several checks were tested; empty without a p-value.
    [[nodiscard]] std::string PText() const;
    // The check and its layer, as the report files name it: "max-layer sql".
    [[nodiscard]] std::string Name() const {
        const std::string kind(utils::NameOf(check));
        return layer.empty() ? kind : kind + " " + layer;
    }

    static constexpr auto kFields =
        utils::Describe("BudgetCheck", utils::Field{"check", &BudgetCheck::check},
                        utils::Field{"transaction", &BudgetCheck::transaction},
                        utils::Field{"layer", &BudgetCheck::layer, utils::Presence::OmitWhenEmpty},
                        utils::Field{"limit", &BudgetCheck::limit}, utils::Field{"unit", &BudgetCheck::unit},
                        utils::Field{"actual", &BudgetCheck::actual},
                        utils::Field{"baseline", &BudgetCheck::baseline, utils::Presence::OmitWhenEmpty},
                        utils::Field{"change", &BudgetCheck::change, utils::Presence::OmitWhenEmpty},
                        utils::Field{"changeLow", &BudgetCheck::changeLow, utils::Presence::OmitWhenEmpty},
                        utils::Field{"changeHigh", &BudgetCheck::changeHigh, utils::Presence::OmitWhenEmpty},
                        utils::Field{"shift", &BudgetCheck::shift, utils::Presence::OmitWhenEmpty},
                        utils::Field{"shiftLow", &BudgetCheck::shiftLow, utils::Presence::OmitWhenEmpty},
                        utils::Field{"shiftHigh", &BudgetCheck::shiftHigh, utils::Presence::OmitWhenEmpty},
                        utils::Field{"p", &BudgetCheck::p, utils::Presence::OmitWhenEmpty},
                        utils::Field{"pAdjusted", &BudgetCheck::pAdjusted, utils::Presence::OmitWhenEmpty},
                        utils::Field{"significant", &BudgetCheck::significant, utils::Presence::OmitWhenEmpty},
                        utils::Field{"samples", &BudgetCheck::samples, utils::Presence::OmitWhenEmpty},
                        utils::Field{"baselineSamples", &BudgetCheck::baselineSamples, utils::Presence::OmitWhenEmpty},
                        utils::Field{"status", &BudgetCheck::status},
                        utils::Field{"reason", &BudgetCheck::reason, utils::Presence::OmitWhenEmpty},
                        utils::Field{"slowestLayer", &BudgetCheck::slowestLayer, utils::Presence::OmitWhenEmpty},
                        utils::Field{"compareUrl", &BudgetCheck::compareUrl, utils::Presence::OmitWhenEmpty},
                        utils::Field{"scenario", &BudgetCheck::scenario, utils::Presence::OmitWhenEmpty},
                        utils::Field{"level", &BudgetCheck::level, utils::Presence::OmitWhenEmpty},
                        utils::Field{"transactions", &BudgetCheck::pattern, utils::Presence::OmitWhenEmpty});
};

enum class BudgetStatus { None, Passed, Failed, NotChecked };
inline constexpr utils::EnumNames<BudgetStatus, 4> kBudgetStatusNames{{{{BudgetStatus::None, "none"},
                                                                        {BudgetStatus::Passed, "passed"},
                                                                        {BudgetStatus::Failed, "failed"},
                                                                        {BudgetStatus::NotChecked, "not checked"}}}};
constexpr const auto& NamesOf(BudgetStatus /*status*/) { return kBudgetStatusNames; }

// A transaction with fewer summaries (runs with a trace of it) than the
// budget needs.
struct TooFewSummaries {
    std::string transaction;
    std::size_t summaries = 0;
    std::size_t runsMade = 0;
    std::int64_t needed = 0;
};

// Sample sizes whose smallest possible p-value is not below the significance
// level: no figures could show a regression. `needed` is the fewest totals
// that could, none when the baseline is too small for any.
struct TooFewToTell {
    std::size_t samples = 0;  // the totals of the transaction
    std::size_t baselineSamples = 0;
    double alpha = 0;
    std::optional<std::size_t> needed = std::nullopt;
    bool againstReference = false;  // the baseline is a reference measured in turn, which grows with the samples
};

// Why the budget could not be checked for want of samples: data, as each
// command counts and advises in its own words.
using Shortfall = std::variant<TooFewSummaries, TooFewToTell>;

// The outcome of the budget: failed when a check failed; not checked (with
// the reason) when it could not be checked; passed otherwise, also when some
// checks were skipped; none without budget flags.
struct BudgetVerdict {
    BudgetStatus status = BudgetStatus::None;
    std::string reason;  // not checked only; empty with a shortfall until the command words it
    std::vector<BudgetCheck> checks;
    std::optional<Shortfall> shortfall = std::nullopt;  // not checked for want of samples

    static constexpr auto kFields =
        utils::Describe("BudgetVerdict", utils::Field{"status", &BudgetVerdict::status},
                        utils::Field{"reason", &BudgetVerdict::reason, utils::Presence::OmitWhenEmpty},
                        utils::Field{"checks", &BudgetVerdict::checks});
};

// What the budget is checked against.
struct BudgetInput {
    const std::vector<TransactionSeries>& series;
    std::size_t runsMade = 0;
    // Why the series cannot be checked at all (a run failed, was not
    // profiled, got no usable summary, the baseline file is unusable).
    std::optional<std::string> unusable = std::nullopt;
    const Baseline* baseline = nullptr;  // needed by --max-regression
    // The baseline's traces grouped, and the project page ("<endpoint>/o/<project>"):
    // where a failed regression check points. Without the page, a trace's own
    // address ending in "/trace/<id>" gives it.
    const std::vector<TransactionSeries>* baselineSeries = nullptr;
    std::string projectPage = {};
    // A look of a sequential series: the share of the significance level this
    // look may spend. A regression fails only when its p-value (by Holm with
    // several) is below it; the interval stays at the significance level.
    std::optional<double> level = std::nullopt;
    // False when the caller decides these regression checks together with
    // those of other budgets (DecideRegressionsTogether): each is then
    // decided on its own p-value here.
    bool ownFamily = true;
};

BudgetVerdict CheckBudget(const Budget& budget, const BudgetInput& input);

// A regression check with a p-value, and the significance level it is decided at.
struct TestedRegression {
    BudgetCheck* check = nullptr;
    double alpha = 0.05;
};

// Decides regression checks as one family by Holm's procedure, so that the
// chance of any false alarm among them stays at alpha: each adjusted p-value
// is compared with its check's level. Fewer than two change nothing.
void DecideRegressionsTogether(const std::vector<TestedRegression>& tested);

}  // namespace morvalen::profiler
