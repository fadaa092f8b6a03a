#include "support/report_cases.hpp"

#include <map>

#include "profiler/comparison.hpp"

namespace morvalen::testing {

using namespace profiler;

std::vector<Trace> TracesOf(const std::string& transaction, const std::vector<std::int64_t>& totals, std::int64_t sql) {
    std::vector<Trace> traces;
    for (std::size_t i = 0; i < totals.size(); ++i)
        traces.push_back({transaction, totals[i], "https://t/" + std::to_string(i) + "?a=(1)|2",
                          std::map<std::string, std::int64_t>{{"sql", sql}}, "t" + std::to_string(i)});
    return traces;
}

SeriesReport ReportOf(const std::vector<Trace>& traces, BudgetVerdict verdict) {
    SeriesReport report{.project = "acme/shop", .samples = 5, .runs = 5, .budget = std::move(verdict)};
    for (const auto& group : SeriesOfReport(traces)) report.transactions.push_back(ReportTransaction(group));
    return report;
}

BudgetCheck Check(std::string check, std::string status, std::string layer, std::string reason) {
    return {.check = std::move(check),
            .transaction = kHostile,
            .layer = std::move(layer),
            .limit = 100,
            .unit = "ms",
            .actual = 120,
            .status = std::move(status),
            .reason = std::move(reason)};
}

std::vector<std::pair<std::string, BudgetVerdict>> Verdicts() {
    BudgetCheck regression = Check("max-regression", "fail");
    regression.unit = "%";
    regression.limit = 10;
    regression.baseline = 100;
    regression.change = 20.0;
    regression.p = 0.0079;
    regression.significant = true;
    return {
        {"failed",
         {std::string(kBudgetFailed),
          "",
          {Check("max-response-time", "ok"), Check("max-layer", "fail", "sql|<b>"),
           Check("max-layer", "skip", "redis", "no layer redis; layers seen: sql"), regression}}},
        {"passed", {std::string(kBudgetPassed), "", {Check("max-response-time", "ok")}}},
        {"not checked", {std::string(kBudgetNotChecked), "run 2 exited with status 3 <&> 100%", {}}},
        {"none", {}},
    };
}

}  // namespace morvalen::testing
