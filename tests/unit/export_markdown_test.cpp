// Markdown read through a GitHub-flavoured Markdown renderer.
#include <gtest/gtest.h>

#include <map>

#include "profiler/comparison.hpp"
#include "profiler/export_markdown.hpp"
#include "support/cli_runner.hpp"
#include "support/report_cases.hpp"
#include "support/report_files.hpp"

namespace morvalen::profiler {
namespace {

using testing::kHostile;
using testing::ReportOf;
using testing::ScratchDir;
using testing::TracesOf;
using testing::Verdicts;

std::string Write(const ScratchDir& scratch, const std::string& name, const std::string& content) {
    std::string path = scratch / name;
    testing::WriteFile(path, content);
    return path;
}

// The HTML a GitHub-flavoured renderer makes of `markdown`.
std::string Rendered(const ScratchDir& scratch, const std::string& markdown) {
    const auto result = testing::RenderMarkdownFile(Write(scratch, "report.md", markdown));
    // ASSERT_EQ needs a function that returns void, so a failure of the renderer is reported here
    // and the caller goes on with whatever output there was.
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

using testing::Occurrences;

// Each verdict is rendered with the same five runs, so the figures stay the same while the
// heading, the check table and the baseline table vary.
TEST(MarkdownExport, RendersTablesWithHostileNamesInsideTheirCells) {
    ScratchDir scratch;
    const std::map<std::string, std::string> headings = {
        // The first failed check in brief, and how many more failed.
        {"failed",
         "<h2>Performance of acme/shop: ❌ GET /a|b `x` &lt;script&gt;alert(1)&lt;/script&gt;\\x0a| --- |\\x1b[31m "
         "&amp; é sql|&lt;b&gt; 120 ms (limit 100 ms) and 1 more "
         "failed check</h2>"},
        {"passed", "<h2>Performance of acme/shop: ✅ passed</h2>"},
        {"not checked",
         "<h2>Performance of acme/shop: ⏭ not checked: run 2 exited with status 3 &lt;&amp;&gt; 100%</h2>"},
        {"none", "<h2>Performance of acme/shop: no budget</h2>"},
    };
    for (const auto& [label, verdict] : Verdicts()) {
        SCOPED_TRACE(label);
        const std::string markdown = ReportMarkdown(ReportOf(TracesOf(kHostile, {100, 120, 110, 130, 90}), verdict));
        const std::string html = Rendered(scratch, markdown);
        EXPECT_NE(html.find(headings.at(label)), std::string::npos) << html;
        // The figures table: five columns in every row, the name as text.
        // The figures, the budget checks, and for a regression checked the baseline beside the new figures.
        const bool regression = label == "failed";
        // The figures table is there even without a budget; the failed verdict, the one with a
        // regression check, has all three tables.
        const std::size_t tables = (verdict.checks.empty() ? 1U : 2U) + (regression ? 1U : 0U);
        EXPECT_EQ(Occurrences(html, "<table>"), tables) << html;
        // The 3 are the header, the total and the sql layer of the figures table. A check table
        // adds its header and a row per check, the baseline table a header and one row. For the
        // failed verdict with its 4 checks that is 3 + 5 + 2 = 10.
        EXPECT_EQ(Occurrences(html, "<tr>"),
                  3 + (verdict.checks.empty() ? 0 : 1 + verdict.checks.size()) + (regression ? 2U : 0U))
            << html;
        // The tag is left open because right-aligned cells carry an attribute; header cells are th
        // and don't count. The failed verdict gives 5 * (2 + 4 + 1) = 35.
        EXPECT_EQ(Occurrences(html, "<td"), 5 * (2 + verdict.checks.size() + (regression ? 1U : 0U))) << html;
        // The runs 100, 120, 110, 130 and 90 have a median of 110, and their sample deviation is
        // the root of 1000/4, 15.8, shown as 16.
        EXPECT_NE(html.find("<td align=\"right\">110 ± 16 ms</td>"), std::string::npos) << html;
        EXPECT_EQ(html.find("<script>"), std::string::npos) << html;
        EXPECT_EQ(html.find("<code>"), std::string::npos) << html;
        // The name holds \x1b as plain text, which must survive; this looks for the real escape
        // byte.
        EXPECT_EQ(html.find('\x1b'), std::string::npos) << html;
        EXPECT_NE(html.find("<h3>GET /a|b `x` &lt;script&gt;alert(1)&lt;/script&gt;\\x0a| --- |\\x1b[31m &amp; é</h3>"),
                  std::string::npos)
            << html;
        EXPECT_NE(html.find("<li>Totals in run order: "), std::string::npos) << html;
        // In the link target the parentheses and the pipe are percent-encoded, as they could end
        // the link or the cell; the visible text keeps them.
        EXPECT_NE(html.find(R"(<a href="https://t/2?a=%281%29%7C2">https://t/2?a=(1)|2</a>)"), std::string::npos)
            << html;
        if (label == "failed") {
            // Matching two neighbouring cells in one string shows that the pipes in both names
            // stayed inside their cells.
            EXPECT_NE(
                html.find("<td>GET /a|b `x` &lt;script&gt;alert(1)&lt;/script&gt;\\x0a| --- |\\x1b[31m &amp; é</td>"
                          "\n<td>max-layer sql|&lt;b&gt;</td>"),
                std::string::npos)
                << html;
            EXPECT_NE(
                html.find(
                    "<td align=\"right\">120 ms against 100 ms, +20.0%, 95% CI +12.0% to +28.5%, p = 0.008, most "
                    "grown: sql +110% (10 ms to 21 ms) <a href=\"https://t/trace/n2/compare/b2\">compare</a></td>\n"
                    "<td align=\"right\">+10%</td>\n<td>❌ failed</td>"),
                std::string::npos)
                << html;
            EXPECT_NE(html.find("<td>⏭ skipped: no layer redis; layers seen: sql</td>"), std::string::npos) << html;
            EXPECT_NE(html.find("<p>Against the baseline:</p>"), std::string::npos) << html;
            EXPECT_NE(html.find("<td>GET /a|b `x` &lt;script&gt;alert(1)&lt;/script&gt;\\x0a| --- |\\x1b[31m &amp; "
                                "é</td>\n<td>Total</td>\n"
                                "<td align=\"right\">100 ms</td>\n<td align=\"right\">120 ms</td>\n"
                                "<td>+20.0% (95% CI +12.0% to +28.5%, p = 0.008)</td>"),
                      std::string::npos)
                << html;
            // The failed checks first, then the skipped one, then the one that passed.
            const std::size_t layer = html.find("<td>max-layer sql|&lt;b&gt;</td>");
            const std::size_t regressionRow = html.find("<td>max-regression</td>");
            const std::size_t skipped = html.find("<td>max-layer redis</td>");
            const std::size_t passed = html.find("<td>max-response-time</td>");
            EXPECT_LT(layer, regressionRow);
            EXPECT_LT(regressionRow, skipped);
            EXPECT_LT(skipped, passed);
            // npos is the largest size_t, so this one check also covers the other three rows: a
            // missing one would break the chain of EXPECT_LT above.
            EXPECT_NE(passed, std::string::npos);
        }
    }
}

TEST(ComparisonMarkdown, RendersOneTableWithHostileNamesInTheirCells) {
    ScratchDir scratch;
    Comparison comparison{.base = "main|.json", .current = "mr.json"};
    // Two runs against one, each with a total of 100, are enough here, since the test is about the
    // layout and not the verdicts.
    comparison.transactions =
        CompareSeries(SeriesOfReport(TracesOf(kHostile, {100, 100})), SeriesOfReport(TracesOf(kHostile, {100})), 0.05);
    const std::string html = Rendered(scratch, ComparisonMarkdown(comparison));
    EXPECT_NE(html.find("<h2>Comparison of main|.json and mr.json</h2>"), std::string::npos) << html;
    // The header, the total and the sql layer make 3 rows; the two body rows with five cells each
    // make the 10 below.
    EXPECT_EQ(Occurrences(html, "<tr>"), 3u) << html;
    EXPECT_EQ(Occurrences(html, "<td"), 10u) << html;
    EXPECT_EQ(html.find("<script>"), std::string::npos) << html;
}

}  // namespace
}  // namespace morvalen::profiler
