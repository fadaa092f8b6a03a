// The workflow commands, line by line.
#include <gtest/gtest.h>

#include <map>

#include "profiler/export_annotations.hpp"
#include "support/report_cases.hpp"

namespace morvalen::profiler {
namespace {

using testing::Verdicts;

TEST(Annotations, AreOneWorkflowCommandPerFailedOrSkippedCheck) {
    const auto verdicts = Verdicts();
    const std::string name = "GET /a|b `x` <script>alert(1)</script>\\x0a| --- |\\x1b[31m & é";
    const std::map<std::string, std::vector<std::string>> expected = {
        {"failed",
         {"::error title=Performance budget::" + name + ": median sql|<b> time 120 ms, limit 100 ms",
          "::warning title=Performance budget::" + name + ": max-layer redis: no layer redis; layers seen: sql",
          "::error title=Performance budget::" + name +
              ": median response time 120 ms against baseline 100 ms (+20.0%25, p = 0.008), limit +10%25"}},
        {"passed", {}},
        {"not checked", {"::warning title=Performance budget::run 2 exited with status 3 <&> 100%25"}},
        {"none", {}},
    };
    for (const auto& [label, verdict] : verdicts) {
        EXPECT_EQ(BudgetAnnotations(verdict), expected.at(label)) << label;
    }
    // Carriage returns and line feeds never end the command early.
    const BudgetVerdict multiline{std::string(kBudgetNotChecked), "a\r\nb 5%", {}};
    EXPECT_EQ(BudgetAnnotations(multiline),
              std::vector<std::string>{"::warning title=Performance budget::a%0D%0Ab 5%25"});
}

}  // namespace
}  // namespace morvalen::profiler
