#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "profiler/records.hpp"
#include "profiler/series.hpp"
#include "utils/record_fields.hpp"

// The performance budget of a series: the limits from the flags of `run`,
// the baseline a regression is measured against, each check and the verdict.
// Pure: the command reads the baseline file and the history and hands them in.
namespace morvalen::profiler {

struct LayerLimit {
    std::string layer;
    std::int64_t milliseconds = 0;

    bool operator==(const LayerLimit&) const = default;
};

// The limits a series must keep, checked from the budget flags.
struct Budget {
    std::optional<std::int64_t> maxResponseTime = std::nullopt;  // milliseconds
    std::vector<LayerLimit> maxLayers = {};
    std::optional<std::int64_t> maxRegression = std::nullopt;  // percent over the baseline
    std::string baselineFile = {};                             // empty: the baseline comes from the run history
    double significance = 0.05;                                // a regression fails only below this p-value
    std::optional<std::int64_t> minSamples = std::nullopt;     // none: half the runs made, rounded up
    bool requireBaseline = false;  // a transaction without a baseline: not checked, not skipped

    [[nodiscard]] bool Any() const { return maxResponseTime || !maxLayers.empty() || maxRegression; }
    [[nodiscard]] bool ReadsHistory() const { return maxRegression && baselineFile.empty(); }
    bool operator==(const Budget&) const = default;
};

// The budget flags as given on the command line.
struct BudgetFlags {
    std::optional<std::int64_t> maxResponseTime = std::nullopt;
    std::vector<std::string> maxLayers = {};  // NAME=MILLISECONDS each
    std::optional<std::int64_t> maxRegression = std::nullopt;
    std::optional<std::string> baselineFile = std::nullopt;
    std::optional<std::string> significance = std::nullopt;  // a decimal, as typed
    std::optional<std::int64_t> minSamples = std::nullopt;
    bool requireBaseline = false;
};

// Checks the budget flags (syntax, ranges, combinations) before anything
// runs; the error is a flag error. The baseline file is not opened here: a
// file that cannot be used leaves the budget unchecked, it is no usage error.
// `parseInteger` reads a number as the flags spell integers.
using IntegerSyntax = std::function<std::expected<std::int64_t, std::string>(std::string_view)>;
[[nodiscard]] std::expected<Budget, std::string> BudgetFromFlags(const BudgetFlags& flags,
                                                                 const IntegerSyntax& parseInteger);

// The totals each transaction is compared against, per transaction.
using Baseline = std::map<std::string, std::vector<std::int64_t>>;

// The traces of the run history a regression is measured against: per
// transaction up to the 10 newest traces of runs that ended with status 0 and
// whose budget did not fail (entries of older files count as passing).
// `previous` is the project's history before this run, newest first.
Baseline HistoryBaseline(const std::vector<RecordedTrace>& previous);
// The same traces, whole.
std::vector<Trace> HistoryBaselineTraces(const std::vector<RecordedTrace>& previous);
// The totals of some traces per transaction.
Baseline BaselineOf(const std::vector<Trace>& traces);

// How much the medians of a transaction's passing series in the history vary
// between jobs: the up to 20 newest series (traces of one gate invocation),
// their medians' sample standard deviation over their mean, in percent.
struct HistoryNoise {
    std::string transaction;
    std::size_t series = 0;
    double variation = 0;
};

// The transactions among `transactions` whose history holds at least 5
// passing series and whose medians vary so much that twice their variation
// exceeds `limitPercent`: a history baseline would fail on that noise alone.
std::vector<HistoryNoise> NoisyHistoryBaselines(const std::vector<RecordedTrace>& previous,
                                                const std::vector<std::string>& transactions,
                                                std::int64_t limitPercent);

inline constexpr std::string_view kCheckOk = "ok";
inline constexpr std::string_view kCheckFail = "fail";
inline constexpr std::string_view kCheckSkip = "skip";

// One limit applied to one transaction.
struct BudgetCheck {
    std::string check = {};  // "max-response-time", "max-layer" or "max-regression"
    std::string transaction = {};
    std::string layer = {};  // max-layer only
    std::int64_t limit = 0;
    std::string unit = {};  // of the limit: "ms" or "%"
    std::int64_t actual = 0;
    std::optional<std::int64_t> baseline = {};  // max-regression: the baseline median
    std::optional<double> change = {};          // max-regression: percent against the baseline
    // max-regression: the interval of the shift in percent of the baseline median, one decimal.
    std::optional<double> changeLow = {};
    std::optional<double> changeHigh = {};
    std::optional<double> shift = {};  // max-regression: the Hodges–Lehmann shift and its interval, ms
    std::optional<double> shiftLow = {};
    std::optional<double> shiftHigh = {};
    std::optional<double> p = {};              // max-regression: the Mann–Whitney p-value
    std::optional<double> pAdjusted = {};      // max-regression: p by Holm over the invocation's regression tests
    std::optional<bool> significant = {};      // max-regression: the adjusted p below the significance level
    std::optional<std::int64_t> samples = {};  // max-regression: the totals compared
    std::optional<std::int64_t> baselineSamples = {};
    std::string status = {};  // kCheckOk, kCheckFail or kCheckSkip
    std::string reason = {};  // why it was skipped
    // A failed max-regression check: the layer whose median grew most
    // ("sql +110% (10 ms to 21 ms)") and the service's comparison of the median traces.
    std::string slowestLayer = {};
    std::string compareUrl = {};
    // Not in the document, for the text: the interval's level in percent, and
    // whether several regression checks were tested (then the adjusted p shows).
    double confidence = 0;
    bool severalTested = false;

    // The budget line without its mark: what was checked, the figures, the limit.
    [[nodiscard]] std::string Describe() const;
    // "p = 0.012", and ", adjusted 0.036" when several checks were tested; empty without a p-value.
    [[nodiscard]] std::string PText() const;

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
                        utils::Field{"compareUrl", &BudgetCheck::compareUrl, utils::Presence::OmitWhenEmpty});
};

// The change of a shift's interval in percent of `baselineMedian`, one
// decimal; none for a baseline median of 0 or less.
std::optional<double> ChangeOfShift(double shift, std::int64_t baselineMedian);

// "95% CI +24.1% to +36.2%": the interval at `confidence` percent.
std::string IntervalText(double confidence, double low, double high);

// The level of the intervals at significance `alpha`, in percent (95 for 0.05).
double ConfidenceOf(double alpha);

inline constexpr std::string_view kBudgetNone = "none";
inline constexpr std::string_view kBudgetPassed = "passed";
inline constexpr std::string_view kBudgetFailed = "failed";
inline constexpr std::string_view kBudgetNotChecked = "not checked";

// The outcome of the budget: failed when a check failed; not checked (with
// the reason) when it could not be checked; passed otherwise, also when some
// checks were skipped; none without budget flags.
struct BudgetVerdict {
    std::string status = std::string(kBudgetNone);
    std::string reason;  // not checked only
    std::vector<BudgetCheck> checks;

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
};

BudgetVerdict CheckBudget(const Budget& budget, const BudgetInput& input);

}  // namespace morvalen::profiler
