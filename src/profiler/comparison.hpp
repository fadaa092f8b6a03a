#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "profiler/budget.hpp"
#include "profiler/records.hpp"
#include "profiler/series.hpp"
#include "utils/record_fields.hpp"

// Two reports side by side, as `compare` shows them: per transaction and per
// layer the spread of each side, the change of the median and whether it is
// significant by the same test the gate uses. Pure: the command reads the
// files and hands in their traces.
namespace morvalen::profiler {

// A figure of both reports: changed, same, added (only in the new one) or
// removed (only in the base).
enum class ComparisonStatus { Changed, Same, Added, Removed };
inline constexpr utils::EnumNames<ComparisonStatus, 4> kComparisonStatusNames{
    {{{ComparisonStatus::Changed, "changed"},
      {ComparisonStatus::Same, "same"},
      {ComparisonStatus::Added, "added"},
      {ComparisonStatus::Removed, "removed"}}}};
constexpr const auto& NamesOf(ComparisonStatus /*status*/) { return kComparisonStatusNames; }

// The figures of one side: a transaction's totals or a layer's times, and how many.
struct SideSummary : FigureSummary {
    std::int64_t samples = 0;

    // Hides the summary's table on purpose: one side also says how many figures it has.
    // cppcheck-suppress duplInheritedMember
    static constexpr auto kFields =
        utils::Extend(FigureSummary::kFields, "SideSummary", utils::Field{"samples", &SideSummary::samples});
};

// One figure of both reports.
struct FigureComparison {
    ComparisonStatus status = ComparisonStatus::Same;
    std::optional<SideSummary> base = {};
    std::optional<SideSummary> current = {};
    std::optional<double> change = {};     // percent of the base median, one decimal; none against 0
    std::optional<double> changeLow = {};  // the shift's interval in percent of the base median, one decimal
    std::optional<double> changeHigh = {};
    std::optional<double> shift = {};  // the Hodges–Lehmann shift new − base and its interval, ms
    std::optional<double> shiftLow = {};
    std::optional<double> shiftHigh = {};
    std::optional<double> p = {};  // the Mann–Whitney p-value
    double confidence = 0;         // the level of the interval in percent; for the text only

    static constexpr auto kFields = utils::Describe(
        "FigureComparison", utils::Field{"status", &FigureComparison::status},
        utils::Field{"base", &FigureComparison::base}, utils::Field{"new", &FigureComparison::current},
        utils::Field{"change", &FigureComparison::change}, utils::Field{"changeLow", &FigureComparison::changeLow},
        utils::Field{"changeHigh", &FigureComparison::changeHigh}, utils::Field{"shift", &FigureComparison::shift},
        utils::Field{"shiftLow", &FigureComparison::shiftLow}, utils::Field{"shiftHigh", &FigureComparison::shiftHigh},
        utils::Field{"p", &FigureComparison::p});
};

struct TransactionComparison {
    std::string transaction = {};
    ComparisonStatus status = ComparisonStatus::Same;
    std::optional<SideSummary> base = {};
    std::optional<SideSummary> current = {};
    std::optional<double> change = {};
    std::optional<double> changeLow = {};
    std::optional<double> changeHigh = {};
    std::optional<double> shift = {};
    std::optional<double> shiftLow = {};
    std::optional<double> shiftHigh = {};
    std::optional<double> p = {};
    std::map<std::string, FigureComparison> layers = {};
    double confidence = 0;

    TransactionComparison() = default;
    TransactionComparison(std::string name, const FigureComparison& total)
        : transaction(std::move(name)),
          status(total.status),
          base(total.base),
          current(total.current),
          change(total.change),
          changeLow(total.changeLow),
          changeHigh(total.changeHigh),
          shift(total.shift),
          shiftLow(total.shiftLow),
          shiftHigh(total.shiftHigh),
          p(total.p),
          confidence(total.confidence) {}

    [[nodiscard]] FigureComparison Total() const {
        return {.status = status,
                .base = base,
                .current = current,
                .change = change,
                .changeLow = changeLow,
                .changeHigh = changeHigh,
                .shift = shift,
                .shiftLow = shiftLow,
                .shiftHigh = shiftHigh,
                .p = p,
                .confidence = confidence};
    }

    static constexpr auto kFields = utils::Describe(
        "TransactionComparison", utils::Field{"transaction", &TransactionComparison::transaction},
        utils::Field{"status", &TransactionComparison::status}, utils::Field{"base", &TransactionComparison::base},
        utils::Field{"new", &TransactionComparison::current}, utils::Field{"change", &TransactionComparison::change},
        utils::Field{"changeLow", &TransactionComparison::changeLow},
        utils::Field{"changeHigh", &TransactionComparison::changeHigh},
        utils::Field{"shift", &TransactionComparison::shift},
        utils::Field{"shiftLow", &TransactionComparison::shiftLow},
        utils::Field{"shiftHigh", &TransactionComparison::shiftHigh}, utils::Field{"p", &TransactionComparison::p},
        utils::Field{"layers", &TransactionComparison::layers});
};

// The document of `compare --format json`.
// One scenario of two gate reports compared.
struct ScenarioComparison {
    std::string name = {};
    std::vector<TransactionComparison> transactions = {};

    static constexpr auto kFields =
        utils::Describe("ScenarioComparison", utils::Field{"name", &ScenarioComparison::name},
                        utils::Field{"transactions", &ScenarioComparison::transactions});
};

struct Comparison {
    std::string base = {};  // the file names as given
    std::string current = {};
    std::vector<TransactionComparison> transactions = {};  // none for two gate reports
    std::vector<ScenarioComparison> scenarios = {};        // two gate reports: the new one's scenarios, in order
    BudgetVerdict budget = {};

    static constexpr auto kFields = utils::Describe(
        "Comparison", utils::Field{"base", &Comparison::base}, utils::Field{"new", &Comparison::current},
        utils::Field{"transactions", &Comparison::transactions},
        utils::Field{"scenarios", &Comparison::scenarios, utils::Presence::OmitWhenEmpty},
        utils::Field{"budget", &Comparison::budget});
};

// The traces of a report as a series: each trace counts as one run of its
// transaction, as a report does not say which run made it.
std::vector<TransactionSeries> SeriesOfReport(const std::vector<Trace>& traces);

// Every transaction of either side, sorted by name; a change is significant
// when its p-value is below `alpha`. The budget is left for the caller. Each
// side's traces and layers are gone through once (see LayerSamples).
std::vector<TransactionComparison> CompareSeries(const std::vector<TransactionSeries>& base,
                                                 const std::vector<TransactionSeries>& current, double alpha);

// "+12.3% (95% CI +5.0% to +19.8%, p = 0.003)" for a significant change,
// "~ (95% CI -3.1% to +4.0%, p = 0.410)" for none, "added" or "removed".
std::string ChangeVerdict(const FigureComparison& figure);

}  // namespace morvalen::profiler
