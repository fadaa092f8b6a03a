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
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

using testing::Occurrences;

TEST(MarkdownExport, RendersTablesWithHostileNamesInsideTheirCells) {
    ScratchDir scratch;
    const std::map<std::string, std::string> headings = {
        {"failed", "<h2>Performance of acme/shop: ❌ failed</h2>"},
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
        const std::size_t tables = verdict.checks.empty() ? 1 : 2;
        EXPECT_EQ(Occurrences(html, "<table>"), tables) << html;
        EXPECT_EQ(Occurrences(html, "<tr>"), 3 + (verdict.checks.empty() ? 0 : 1 + verdict.checks.size())) << html;
        EXPECT_EQ(Occurrences(html, "<td"), 5 * (2 + verdict.checks.size())) << html;
        EXPECT_NE(html.find("<td align=\"right\">110 ± 16 ms</td>"), std::string::npos) << html;
        EXPECT_EQ(html.find("<script>"), std::string::npos) << html;
        EXPECT_EQ(html.find("<code>"), std::string::npos) << html;
        EXPECT_EQ(html.find('\x1b'), std::string::npos) << html;
        EXPECT_NE(html.find("<h3>GET /a|b `x` &lt;script&gt;alert(1)&lt;/script&gt;\\x0a| --- |\\x1b[31m &amp; é</h3>"),
                  std::string::npos)
            << html;
        EXPECT_NE(html.find("<li>Totals in run order: "), std::string::npos) << html;
        EXPECT_NE(html.find(R"(<a href="https://t/2?a=%281%29%7C2">https://t/2?a=(1)|2</a>)"), std::string::npos)
            << html;
        if (label == "failed") {
            EXPECT_NE(
                html.find("<td>GET /a|b `x` &lt;script&gt;alert(1)&lt;/script&gt;\\x0a| --- |\\x1b[31m &amp; é</td>"
                          "\n<td>max-layer sql|&lt;b&gt;</td>"),
                std::string::npos)
                << html;
            EXPECT_NE(html.find("<td align=\"right\">120 ms against 100 ms, +20.0%, p = 0.008</td>\n"
                                "<td align=\"right\">+10%</td>\n<td>❌ failed</td>"),
                      std::string::npos)
                << html;
            EXPECT_NE(html.find("<td>⏭ skipped: no layer redis; layers seen: sql</td>"), std::string::npos) << html;
            EXPECT_NE(html.find("<li>Against the baseline (100 ms): +20.0% (p = 0.008)</li>"), std::string::npos)
                << html;
        }
    }
}

TEST(ComparisonMarkdown, RendersOneTableWithHostileNamesInTheirCells) {
    ScratchDir scratch;
    Comparison comparison{.base = "main|.json", .current = "mr.json"};
    comparison.transactions =
        CompareSeries(SeriesOfReport(TracesOf(kHostile, {100, 100})), SeriesOfReport(TracesOf(kHostile, {100})), 0.05);
    const std::string html = Rendered(scratch, ComparisonMarkdown(comparison));
    EXPECT_NE(html.find("<h2>Comparison of main|.json and mr.json</h2>"), std::string::npos) << html;
    EXPECT_EQ(Occurrences(html, "<tr>"), 3u) << html;
    EXPECT_EQ(Occurrences(html, "<td"), 10u) << html;
    EXPECT_EQ(html.find("<script>"), std::string::npos) << html;
}

}  // namespace
}  // namespace morvalen::profiler
