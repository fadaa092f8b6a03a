// Two reports side by side.
#include <gtest/gtest.h>

#include "profiler/comparison.hpp"
#include "support/report_cases.hpp"

namespace morvalen::profiler {
namespace {

using testing::TracesOf;

// Each case is compared at the level 0.05 and flattened to text, one line for the total and one
// for each layer. A transaction or layer found in just one of the reports gets added or removed,
// without figures.
TEST(Comparison, ListsEachTransactionAndLayerWithItsVerdict) {
    struct Case {
        std::string label;
        std::vector<Trace> base;
        std::vector<Trace> current;
        std::vector<std::string> verdicts;  // "transaction/layer status verdict"
    };
    const auto join = [](std::vector<Trace> a, const std::vector<Trace>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Percentages are relative to the base median. In the first case it goes from 102 to 122,
    // 20/102 = +19.6%, and the interval runs from 17/102 to 23/102. With a base median of 0 there
    // is no percentage, so the word changed takes its place. Names come out sorted: GET /new
    // before GET /old, redis before sql.
    const std::vector<Case> cases = {
        {"shifted",
         TracesOf("GET /a", {100, 101, 102, 103, 104}),
         TracesOf("GET /a", {120, 121, 122, 123, 124}, 9),
         {"GET /a changed +19.6% (95% CI +16.7% to +22.5%, p = 0.008)",
          "GET /a/sql changed +80.0% (95% CI +80.0% to +80.0%, p = 0.004)"}},
        {"equal",
         TracesOf("GET /a", {100, 110, 120}),
         TracesOf("GET /a", {120, 100, 110}),
         {"GET /a same ~ (95% CI -18.2% to +18.2%, p = 1.000)",
          "GET /a/sql same ~ (95% CI +0.0% to +0.0%, p = 1.000)"}},
        {"added and removed",
         TracesOf("GET /old", {100}),
         TracesOf("GET /new", {50, 60}),
         {"GET /new added added", "GET /new/sql added added", "GET /old removed removed",
          "GET /old/sql removed removed"}},
        {"a layer only in the new report",
         join(TracesOf("GET /a", {100, 100}), {}),
         {{"GET /a", 100, "u", std::map<std::string, std::int64_t>{{"sql", 5}, {"redis", 7}}, "x"},
          {"GET /a", 100, "u", std::map<std::string, std::int64_t>{{"sql", 5}, {"redis", 7}}, "y"}},
         {"GET /a same ~ (95% CI +0.0% to +0.0%, p = 1.000)", "GET /a/redis added added",
          "GET /a/sql same ~ (95% CI +0.0% to +0.0%, p = 1.000)"}},
        {"a base median of 0",
         TracesOf("GET /a", {0, 0, 0, 0}, 0),
         TracesOf("GET /a", {7, 8, 9, 9}, 0),
         {"GET /a changed changed (p = 0.020)", "GET /a/sql same ~ (p = 1.000)"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> verdicts;
        for (const auto& transaction : CompareSeries(SeriesOfReport(c.base), SeriesOfReport(c.current), 0.05)) {
            verdicts.push_back(transaction.transaction + " " + std::string(utils::NameOf(transaction.status)) + " " +
                               ChangeVerdict(transaction.Total()));
            for (const auto& [layer, figure] : transaction.layers)
                verdicts.push_back(transaction.transaction + "/" + layer + " " +
                                   std::string(utils::NameOf(figure.status)) + " " + ChangeVerdict(figure));
        }
        // The whole list is compared, so a missing, extra or misplaced entry fails too.
        EXPECT_EQ(verdicts, c.verdicts) << c.label;
    }
}

}  // namespace
}  // namespace morvalen::profiler
