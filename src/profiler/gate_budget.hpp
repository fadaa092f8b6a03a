#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "profiler/budget.hpp"
#include "profiler/gate_file.hpp"
#include "profiler/series.hpp"

// The budget of a gate file over the series of its scenarios: each rule's
// limits on the transactions its glob matches, warnings for `warn` rules,
// one verdict per scenario and one for the gate. Pure, as CheckBudget.
namespace morvalen::profiler {

// What one scenario's series gives the budget.
struct ScenarioSeries {
    const GateScenario& scenario;
    const std::vector<TransactionSeries>& series;
    std::size_t runsMade = 0;
    // Why none of its checks can be made (a run failed, no usable summary, the baseline unusable).
    std::optional<std::string> unusable = std::nullopt;
    const Baseline* baseline = nullptr;
    // Where a failed regression check points, as BudgetInput has them.
    const std::vector<TransactionSeries>* baselineSeries = nullptr;
    std::string projectPage = {};
};

struct GateVerdict {
    std::vector<BudgetVerdict> scenarios;  // in the order given
    BudgetVerdict gate;                    // every check, each naming its scenario
};

// `wordShortfall` words why a scenario's checks could not be made for want
// of samples, as the command counts. The regression checks of all scenarios
// are decided as one family (DecideRegressionsTogether), each at its
// scenario's significance. A check of a `warn` rule that does not
// hold has CheckStatus::Warn; it fails the gate only with `failOnWarn`. A
// rule that matches no transaction of its scenarios is one skipped check
// naming its glob. The gate fails when a check failed, is not checked when
// a scenario could not be checked (the reason names each), passes otherwise.
[[nodiscard]] GateVerdict CheckGateBudget(const std::vector<BudgetRule>& rules,
                                          const std::vector<ScenarioSeries>& scenarios, bool failOnWarn,
                                          const std::function<std::string(const Shortfall&)>& wordShortfall);

}  // namespace morvalen::profiler
