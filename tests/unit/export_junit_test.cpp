// JUnit read through a JUnit schema with xmllint.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "profiler/comparison.hpp"
#include "profiler/export_junit.hpp"
#include "support/cli_runner.hpp"
#include "support/report_cases.hpp"
#include "support/report_files.hpp"

namespace morvalen::profiler {
namespace {

using testing::Check;
using testing::ScratchDir;
using testing::Verdicts;

std::string Write(const ScratchDir& scratch, const std::string& name, const std::string& content) {
    std::string path = scratch / name;
    testing::WriteFile(path, content);
    return path;
}

TEST(JunitExport, IsValidAgainstTheJunitSchemaWithOneCasePerCheckAndItsReasonAsText) {
    ScratchDir scratch;
    struct Case {
        std::string label;
        BudgetVerdict verdict;
        bool failOpen = false;
        std::int64_t exitStatus = 0;
        std::string counts;                 // of the suite
        std::vector<std::string> children;  // in order
    };
    const auto verdicts = Verdicts();
    const auto verdict = [&verdicts](const std::string& label) {
        return std::find_if(verdicts.begin(), verdicts.end(), [&](const auto& v) { return v.first == label; })->second;
    };
    const std::string notChecked = "run 2 exited with status 3 &lt;&amp;&gt; 100%";
    const std::vector<Case> cases = {
        {"failed",
         verdict("failed"),
         false,
         0,
         R"(tests="4" failures="2" errors="0" skipped="1" time="0.600")",
         {R"(name="max-response-time" time="0.600"/>)", R"(name="max-layer sql|&lt;b&gt;" time="0.600">)",
          "<failure message=\"", ": median sql|&lt;b&gt; time 120 ms, limit 100 ms\">",
          ": median sql|&lt;b&gt; time 120 ms, limit 100 ms</failure>", R"(name="max-layer redis" time="0.600">)",
          "<skipped message=", "no layer redis; layers seen: sql</skipped>", R"(name="max-regression" time="0.600">)",
          "</failure>"}},
        {"passed",
         verdict("passed"),
         false,
         0,
         R"(tests="1" failures="0" errors="0" skipped="0" time="0.600")",
         {R"(name="max-response-time" time="0.600"/>)"}},
        {"not checked",
         verdict("not checked"),
         false,
         0,
         R"(tests="1" failures="0" errors="1" skipped="0" time="0.600")",
         {R"(<testcase classname="acme/shop" name="budget" time="0.600">)",
          "<error message=\"" + notChecked + "\">" + notChecked + "</error>"}},
        // The job passes: shown as skipped, not as broken.
        {"not checked under --fail-open",
         verdict("not checked"),
         true,
         0,
         R"(tests="1" failures="0" errors="0" skipped="1" time="0.600")",
         {R"(<testcase classname="acme/shop" name="budget" time="0.600">)",
          "<skipped message=\"" + notChecked + "\">" + notChecked + "</skipped>"}},
        // A failed run fails the job whatever --fail-open says.
        {"not checked under --fail-open with a failed run",
         verdict("not checked"),
         true,
         3,
         R"(tests="1" failures="0" errors="1" skipped="0" time="0.600")",
         {"<error message=\"" + notChecked + "\">"}},
        {"none", verdict("none"), false, 0, R"(tests="0" failures="0" errors="0" skipped="0" time="0.600")", {}},
        {"none with a failed run",
         verdict("none"),
         false,
         3,
         R"(tests="1" failures="0" errors="1" skipped="0" time="0.600")",
         {R"(<testcase classname="acme/shop" name="runs" time="0.600">)",
          R"(<error message="run 5 exited with status 3">run 5 exited with status 3</error>)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SeriesReport report = testing::ReportOf(testing::TracesOf(testing::kHostile, {100, 200, 300}), c.verdict);
        report.failOpen = c.failOpen;
        report.exitStatus = c.exitStatus;
        const std::string xml = ReportJunit(report);
        const auto result = testing::CheckJunitFile(Write(scratch, "j.xml", xml));
        EXPECT_EQ(result.status, 0) << result.err << xml;
        EXPECT_NE(xml.find(R"(<testsuite name="morvalen performance budget" )" + c.counts + ">"), std::string::npos)
            << xml;
        std::size_t at = 0;
        for (const auto& child : c.children) {
            at = xml.find(child, at);
            EXPECT_NE(at, std::string::npos) << child << "\n" << xml;
        }
        // No control character but line feeds between elements.
        EXPECT_TRUE(std::none_of(xml.begin(), xml.end(), [](char ch) {
            const auto byte = static_cast<unsigned char>(ch);
            return (byte < 0x20 && ch != '\n') || byte == 0x7f;
        })) << xml;
    }
}

TEST(JunitExport, TimesComparisonCasesByTheNewReport) {
    ScratchDir scratch;
    Comparison comparison{.base = "main.json", .current = "mr.json"};
    comparison.transactions = CompareSeries(SeriesOfReport(testing::TracesOf("GET /a", {100, 100})),
                                            SeriesOfReport(testing::TracesOf("GET /a", {150, 250})), 0.05);
    BudgetCheck check = Check("max-response-time", "fail");
    check.transaction = "GET /a";
    comparison.budget = {BudgetStatus::Failed, "", {check}};
    const std::string xml = ComparisonJunit(comparison);
    EXPECT_EQ(testing::CheckJunitFile(Write(scratch, "j.xml", xml)).status, 0) << xml;
    EXPECT_NE(xml.find(R"(tests="1" failures="1" errors="0" skipped="0" time="0.400")"), std::string::npos) << xml;
    EXPECT_NE(xml.find(R"(<testcase classname="GET /a" name="max-response-time" time="0.400">)"), std::string::npos)
        << xml;

    comparison.budget = {BudgetStatus::NotChecked, "mr.json has 1 trace", {}};
    EXPECT_NE(ComparisonJunit(comparison).find(R"(<testcase classname="mr.json" name="budget" time="0.400">)"),
              std::string::npos);
}

TEST(JunitExport, KeepsTheXmlWellFormedWhateverTheNames) {
    ScratchDir scratch;
    // Invalid UTF-8, C0 and C1 controls, a non-character, quotes: all either escaped or removed.
    const std::string name = std::string("a\x01\x7f\xc2\x85\xef\xbf\xbe\xff\"'\t\r\nb");
    BudgetCheck check = Check("max-response-time", "fail");
    check.transaction = name;
    const std::string xml = ReportJunit({.project = name, .budget = {BudgetStatus::Failed, "", {check}}});
    const auto result = testing::CheckJunitFile(Write(scratch, "j.xml", xml));
    EXPECT_EQ(result.status, 0) << result.err << xml;
    EXPECT_NE(xml.find("classname=\"a\xef\xbf\xbd&quot;&apos;&#9;&#10;b\""), std::string::npos) << xml;
}

}  // namespace
}  // namespace morvalen::profiler
