// The workflow commands, line by line.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "profiler/export_annotations.hpp"
#include "support/report_cases.hpp"

namespace morvalen::profiler {
namespace {

using testing::Verdicts;

// A failed check gives an error, a skipped one a warning and a passed one no line. A verdict that
// was not checked has no checks to list and gives one warning with its reason.
TEST(Annotations, AreOneWorkflowCommandPerFailedOrSkippedCheckFailedFirst) {
    const auto verdicts = Verdicts();
    // The backslashes are doubled, so the name holds the text \x1b and not the control byte. In
    // the lines below the percent sign is the one character escaped; pipes, backquotes and markup
    // stay as they are.
    const std::string name = "GET /a|b `x` <script>alert(1)</script>\\x0a| --- |\\x1b[31m & é";
    const std::map<std::string, std::vector<std::string>> expected = {
        {"failed",
         {"::error title=Performance budget::" + name + ": median sql|<b> time 120 ms, limit 100 ms",
          "::error title=Performance budget::" + name +
              ": median response time 120 ms against baseline 100 ms (+20.0%25, 95%25 CI +12.0%25 to +28.5%25, p = "
              "0.008), limit +10%25; most grown: sql +110%25 (10 ms to 21 ms); compare: "
              "https://t/trace/n2/compare/b2",
          "::warning title=Performance budget::" + name + ": max-layer redis: no layer redis; layers seen: sql"}},
        {"passed", {}},
        {"not checked", {"::warning title=Performance budget::run 2 exited with status 3 <&> 100%25"}},
        {"none", {}},
    };
    // at throws on a label missing from expected, so a verdict added to the shared cases needs an
    // entry here.
    for (const auto& [label, verdict] : verdicts) {
        EXPECT_EQ(BudgetAnnotations(verdict), expected.at(label)) << label;
    }
    // Carriage returns and line feeds never end the command early.
    const BudgetVerdict multiline{BudgetStatus::NotChecked, "a\r\nb 5%", {}};
    // The percent sign has to be escaped before the line breaks or in the same pass, since
    // otherwise their %0D and %0A would turn into %250D and %250A.
    EXPECT_EQ(BudgetAnnotations(multiline),
              std::vector<std::string>{"::warning title=Performance budget::a%0D%0Ab 5%25"});
}

// The line that counts the rest takes one of the ten warning places. With 3 failed and 12 skipped,
// 9 skipped checks and the count make ten, and 3 are left out. With 12 and 12, 2 failed and 3
// skipped are left out, hence 5 more. With 10 and 10 nothing is left out, so the ten warnings are
// all checks.
TEST(Annotations, StayWithinTenOfEachKindAndCountTheRest) {
    struct Case {
        std::size_t failed, skipped;
        std::size_t errors, warnings;  // of the checks, shown
        std::string more;              // the last warning, when some were left out
    };
    const std::vector<Case> cases = {
        {10, 10, 10, 10, ""},
        {11, 0, 10, 0, "1 more budget check did not pass"},
        {25, 0, 10, 0, "15 more budget checks did not pass"},
        {25, 5, 10, 5, "15 more budget checks did not pass"},
        {3, 12, 3, 9, "3 more budget checks did not pass"},
        {12, 12, 10, 9, "5 more budget checks did not pass"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} failed, {} skipped", c.failed, c.skipped));
        BudgetVerdict verdict{BudgetStatus::Failed, "", {}};
        // The skipped checks go in first, so that errors at the front of the output can't come
        // from the input order.
        for (std::size_t i = 0; i < c.skipped; ++i)
            verdict.checks.push_back(testing::Check("max-layer", "skip", fmt::format("l{}", i), "no layer"));
        for (std::size_t i = 0; i < c.failed; ++i)
            verdict.checks.push_back(testing::Check("max-response-time", "fail"));
        const auto lines = BudgetAnnotations(verdict);
        const auto count = [&lines](std::string_view start) {
            return static_cast<std::size_t>(std::count_if(
                lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(start); }));
        };
        EXPECT_EQ(count("::error "), c.errors);
        EXPECT_LE(count("::warning "), 10u);
        // The failed checks first, whatever the order of the checks.
        EXPECT_TRUE(std::is_partitioned(lines.begin(), lines.end(),
                                        [](const std::string& line) { return line.starts_with("::error "); }));
        if (c.more.empty()) {
            EXPECT_EQ(count("::warning "), c.warnings);
        } else {
            // One more for the line that counts the rest, which has to be the last.
            EXPECT_EQ(count("::warning "), c.warnings + 1);
            EXPECT_EQ(lines.back(), "::warning title=Performance budget::" + c.more +
                                        "; every check is in the job log and in the job summary (--export-markdown)");
        }
    }
}

}  // namespace
}  // namespace morvalen::profiler
