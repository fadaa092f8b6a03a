/*
 * Builds fixed traces, reports and budget verdicts whose names and addresses hold characters that
 * are markup in Markdown or HTML. Traces from TracesOf can be passed to ReportOf, which turns them
 * into series and attaches a verdict; Verdicts supplies one such verdict for each outcome.
 */
#include "support/report_cases.hpp"

#include <fmt/format.h>

#include <map>

#include "profiler/comparison.hpp"

namespace morvalen::testing {

using namespace profiler;

std::vector<Trace> TracesOf(const std::string& transaction, const std::vector<std::int64_t>& totals, std::int64_t sql) {
    std::vector<Trace> traces;
    // Trace i gets its own address and its own name t0, t1 and so on; the parentheses and the pipe
    // in the address are characters that Markdown links and tables give a meaning.
    for (std::size_t i = 0; i < totals.size(); ++i)
        traces.push_back({transaction, totals[i], fmt::format("https://t/{}?a=(1)|2", i),
                          std::map<std::string, std::int64_t>{{"sql", sql}}, fmt::format("t{}", i)});
    return traces;
}

SeriesReport ReportOf(const std::vector<Trace>& traces, BudgetVerdict verdict) {
    // The counts stay at 5 however many traces are given.
    return BuildSeriesReport({.project = "acme/shop", .samples = 5, .runs = 5, .budget = std::move(verdict)},
                             SeriesOfReport(traces));
}

BudgetCheck Check(std::string_view check, std::string_view status, std::string layer, std::string reason) {
    return {.check = utils::EnumFromName<CheckKind>(check).value(),
            .transaction = kHostile,
            .layer = std::move(layer),
            .limit = 100,
            .unit = "ms",
            .actual = 120,
            .status = utils::EnumFromName<CheckStatus>(status).value(),
            .reason = std::move(reason)};
}

std::vector<std::pair<std::string, BudgetVerdict>> Verdicts() {
    BudgetCheck regression = Check("max-regression", "fail");
    regression.unit.assign(1, '%');  // not = "%": g++ 12 at -O2 misreads that assign (-Wrestrict)
    // The figures agree with each other: 120 against a baseline of 100 is +20%, its interval of 12
    // to 28.5 lies wholly above the limit of 10, and sql going from 10 ms to 21 ms is +110%.
    regression.limit = 10;
    regression.baseline = 100;
    regression.change = 20.0;
    regression.changeLow = 12.0;
    regression.changeHigh = 28.5;
    regression.confidence = 95;
    regression.p = 0.0079;
    regression.significant = true;
    regression.slowestLayer = "sql +110% (10 ms to 21 ms)";
    regression.compareUrl = "https://t/trace/n2/compare/b2";
    return {
        {"failed",
         {BudgetStatus::Failed,
          "",
          {Check("max-response-time", "ok"), Check("max-layer", "fail", "sql|<b>"),
           Check("max-layer", "skip", "redis", "no layer redis; layers seen: sql"), regression}}},
        {"passed", {BudgetStatus::Passed, "", {Check("max-response-time", "ok")}}},
        {"not checked", {BudgetStatus::NotChecked, "run 2 exited with status 3 <&> 100%", {}}},
        {"none", {}},
    };
}

}  // namespace morvalen::testing
