// The report files a CI system shows, rendered from one result: JUnit read
// through a JUnit schema with xmllint, Markdown through a GitHub-flavoured
// Markdown renderer, workflow commands line by line, and the comparison of
// two reports.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "profiler/comparison.hpp"
#include "profiler/exports.hpp"
#include "profiler/series.hpp"
#include "profiler/series_report.hpp"
#include "support/cli_runner.hpp"
#include "support/report_files.hpp"

namespace morvalen::profiler {
namespace {

using testing::ScratchDir;

// A name a service could send: table pipes, code, HTML, a line feed, an escape.
const std::string kHostile = "GET /a|b `x` <script>alert(1)</script>\n| --- |\x1b[31m & é";

// Makes one trace per total, in the given order, with ids t0, t1 and so on. Every trace of a call
// has the same sql time, so only the totals vary. Parentheses and pipes have a meaning in Markdown
// links and tables, so the URL shows whether the report encodes them.
std::vector<Trace> TracesOf(const std::string& transaction, const std::vector<std::int64_t>& totals,
                            std::int64_t sql = 5) {
    std::vector<Trace> traces;
    for (std::size_t i = 0; i < totals.size(); ++i)
        traces.push_back({transaction, totals[i], "https://t/" + std::to_string(i) + "?a=(1)|2",
                          std::map<std::string, std::int64_t>{{"sql", sql}}, "t" + std::to_string(i)});
    return traces;
}

// Traces are grouped by SeriesOfReport and each group becomes one reported transaction. The
// verdict is attached as given, not worked out from the traces, and samples and runs stay 5
// however many traces there are.
SeriesReport ReportOf(const std::vector<Trace>& traces, BudgetVerdict verdict) {
    SeriesReport report{.project = "acme/shop", .samples = 5, .runs = 5, .budget = std::move(verdict)};
    for (const auto& group : SeriesOfReport(traces)) report.transactions.push_back(ReportTransaction(group));
    return report;
}

// The status is what the caller says and does not follow from the figures: an "ok" check also
// carries 120 ms against a limit of 100. The exporters must therefore go by the status; one that
// compared the numbers again would report the passed check as failed.
BudgetCheck Check(std::string check, std::string status, std::string layer = "", std::string reason = "") {
    return {.check = std::move(check),
            .transaction = kHostile,
            .layer = std::move(layer),
            .limit = 100,
            .unit = "ms",
            .actual = 120,
            .status = std::move(status),
            .reason = std::move(reason)};
}

// The three outcomes a gate can end with, each with hostile names.
std::vector<std::pair<std::string, BudgetVerdict>> Verdicts() {
    // Turns a plain failed check into a relative one: the limit of 10 is now a percentage, while
    // baseline and actual are times. The figures agree with each other, as 120 against 100 is
    // +20%. The p value has more digits than the outputs print, so they must round 0.0079 to
    // 0.008.
    BudgetCheck regression = Check("max-regression", "fail");
    regression.unit = "%";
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
    // The labels are the keys of the expectation maps in the tests, which read them with at(): an
    // entry added here needs one in each map, or the lookup throws. The last entry is a
    // default-constructed verdict, with neither outcome nor checks.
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

// Returns the path so that a call can stand as the argument of a checker. Tests that loop over
// verdicts reuse one name, so each round replaces the file of the round before.
std::string Write(const ScratchDir& scratch, const std::string& name, const std::string& content) {
    std::string path = scratch / name;
    testing::WriteFile(path, content);
    return path;
}

TEST(JunitExport, IsValidAgainstTheJunitSchemaAndCountsEachCheck) {
    ScratchDir scratch;
    struct Expected {
        std::string counts;
        std::vector<std::string> children;
    };
    // The counts for "failed" come from one ok check, two failed ones (max-layer on sql and
    // max-regression) and one skipped. A budget that was not checked has no checks at all, yet
    // must give one test case with an error, so that the reason is visible instead of an empty
    // suite.
    const std::map<std::string, Expected> expected = {
        {"failed",
         {R"(tests="4" failures="2" errors="0" skipped="1")",
          {R"(name="max-response-time"/>)", R"(name="max-layer sql|&lt;b&gt;">)",
           "<failure message=", R"(name="max-layer redis">)", "<skipped message=", R"(name="max-regression">)"}}},
        {"passed", {R"(tests="1" failures="0" errors="0" skipped="0")", {R"(name="max-response-time"/>)"}}},
        {"not checked",
         {R"(tests="1" failures="0" errors="1" skipped="0")",
          {R"(<testcase classname="acme/shop" name="budget">)",
           R"(<error message="run 2 exited with status 3 &lt;&amp;&gt; 100%"/>)"}}},
        {"none", {R"(tests="0" failures="0" errors="0" skipped="0")", {}}},
    };
    for (const auto& [label, verdict] : Verdicts()) {
        SCOPED_TRACE(label);
        const std::string xml = BudgetJunit(verdict, "acme/shop");
        const auto result = testing::CheckJunitFile(Write(scratch, "j.xml", xml));
        EXPECT_EQ(result.status, 0) << result.err << xml;
        EXPECT_NE(xml.find(R"(<testsuite name="morvalen performance budget" )" + expected.at(label).counts + ">"),
                  std::string::npos)
            << xml;
        // The position carries over from one fragment to the next, so they must appear in the
        // listed order. This ties the failure to the sql layer's case: were it missing there, the
        // search would run on to the failure of max-regression, and the redis case would no longer
        // be found after it.
        std::size_t at = 0;
        for (const auto& child : expected.at(label).children) {
            at = xml.find(child, at);
            EXPECT_NE(at, std::string::npos) << child << "\n" << xml;
        }
        // No raw control character but line feeds between elements.
        // No control character but tab and line feed.
        EXPECT_TRUE(std::none_of(xml.begin(), xml.end(), [](char c) {
            // Plain char may be signed, and then the bytes of é in the names would be negative and
            // count as below 0x20. The cast keeps UTF-8 bytes out of the control range.
            const auto byte = static_cast<unsigned char>(c);
            return (byte < 0x20 && c != '\t' && c != '\n') || byte == 0x7f;
        })) << xml;
    }
}

TEST(JunitExport, KeepsTheXmlWellFormedWhateverTheNames) {
    ScratchDir scratch;
    // Invalid UTF-8, C0 and C1 controls, a non-character, quotes: all either escaped or removed.
    const std::string name = std::string("a\x01\x7f\xc2\x85\xef\xbf\xbe\xff\"'\t\r\nb");
    BudgetCheck check = Check("max-response-time", "fail");
    check.transaction = name;
    // The same bytes serve as transaction and as project, so both the test case's name and its
    // class name have to come out well-formed.
    const std::string xml = BudgetJunit({std::string(kBudgetFailed), "", {check}}, name);
    const auto result = testing::CheckJunitFile(Write(scratch, "j.xml", xml));
    EXPECT_EQ(result.status, 0) << result.err << xml;
    // Between a and the quote one replacement character is left; the control characters and the
    // carriage return are gone. Tab and line feed become numeric references, because an XML parser
    // turns raw ones inside an attribute into spaces.
    EXPECT_NE(xml.find("classname=\"a\xef\xbf\xbd&quot;&apos;&#9;&#10;b\""), std::string::npos) << xml;
}

// The HTML a GitHub-flavoured renderer makes of `markdown`.
std::string Rendered(const ScratchDir& scratch, const std::string& markdown) {
    const auto result = testing::RenderMarkdownFile(Write(scratch, "report.md", markdown));
    // A failing renderer is recorded but does not end the test: the caller goes on with whatever
    // output there is.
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
        // Only the verdict changes from round to round. The traces stay the same, so the figures
        // and links checked below must be there under every outcome, also without a budget.
        const std::string markdown = ReportMarkdown(ReportOf(TracesOf(kHostile, {100, 120, 110, 130, 90}), verdict));
        const std::string html = Rendered(scratch, markdown);
        EXPECT_NE(html.find(headings.at(label)), std::string::npos) << html;
        // The figures table: five columns in every row, the name as text.
        const std::size_t tables = verdict.checks.empty() ? 1 : 2;
        EXPECT_EQ(Occurrences(html, "<table>"), tables) << html;
        // The figures table has a header, the transaction and its sql layer, which makes 3 rows.
        // The table of checks adds a header and a row per check: "failed" has 4 checks, so 3 + 1 +
        // 4 = 8. A raw line feed in the name would split a row and raise the count.
        EXPECT_EQ(Occurrences(html, "<tr>"), 3 + (verdict.checks.empty() ? 0 : 1 + verdict.checks.size())) << html;
        // Header cells are th elements and do not count. Both tables have five columns, so
        // "failed" gives 5 * (2 + 4) = 30 cells. The tag is left open in the search because
        // right-aligned cells carry an attribute.
        EXPECT_EQ(Occurrences(html, "<td"), 5 * (2 + verdict.checks.size())) << html;
        // The median of 90, 100, 110, 120 and 130 is 110. The spread matches the sample standard
        // deviation: the squared distances from the mean add up to 1000, divided by 4 is 250, and
        // its root is 15.8. Dividing by 5 would print 14.
        EXPECT_NE(html.find("<td align=\"right\">110 ± 16 ms</td>"), std::string::npos) << html;
        EXPECT_EQ(html.find("<script>"), std::string::npos) << html;
        EXPECT_EQ(html.find("<code>"), std::string::npos) << html;
        EXPECT_EQ(html.find('\x1b'), std::string::npos) << html;
        // The line feed and the escape must be spelled out as visible text, here a backslash and
        // three more characters. A raw line feed would end the heading in the middle of the name.
        EXPECT_NE(html.find("<h3>GET /a|b `x` &lt;script&gt;alert(1)&lt;/script&gt;\\x0a| --- |\\x1b[31m &amp; é</h3>"),
                  std::string::npos)
            << html;
        EXPECT_NE(html.find("<li>Totals in run order: "), std::string::npos) << html;
        // In the link target the parentheses and the pipe are percent-encoded, as a parenthesis
        // could end a Markdown link and a pipe a table cell. The text shown to the reader keeps
        // them as they are.
        EXPECT_NE(html.find(R"(<a href="https://t/2?a=%281%29%7C2">https://t/2?a=(1)|2</a>)"), std::string::npos)
            << html;
        if (label == "failed") {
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
            // This line takes its change from the max-regression check, not from the traces: their
            // median of 110 against 100 would give +10%, not +20%.
            EXPECT_NE(html.find("<li>Against the baseline (100 ms): +20.0% (95% CI +12.0% to +28.5%, p = 0.008)</li>"),
                      std::string::npos)
                << html;
        }
    }
}

TEST(Annotations, AreOneWorkflowCommandPerFailedOrSkippedCheck) {
    const auto verdicts = Verdicts();
    // Unlike in Markdown and JUnit, pipes, backticks and HTML stay raw here, since a workflow
    // command is plain text. Only the control characters of the name are spelled out.
    const std::string name = "GET /a|b `x` <script>alert(1)</script>\\x0a| --- |\\x1b[31m & é";
    const std::map<std::string, std::vector<std::string>> expected = {
        {"failed",
         {"::error title=Performance budget::" + name + ": median sql|<b> time 120 ms, limit 100 ms",
          "::warning title=Performance budget::" + name + ": max-layer redis: no layer redis; layers seen: sql",
          "::error title=Performance budget::" + name +
              ": median response time 120 ms against baseline 100 ms (+20.0%25, 95%25 CI +12.0%25 to +28.5%25, p = "
              "0.008), limit +10%25; most grown: sql +110%25 (10 ms to 21 ms); compare: "
              "https://t/trace/n2/compare/b2"}},
        {"passed", {}},
        {"not checked", {"::warning title=Performance budget::run 2 exited with status 3 <&> 100%25"}},
        {"none", {}},
    };
    for (const auto& [label, verdict] : verdicts) {
        // An ok check gives no command, so "passed" expects an empty list. Percent signs become
        // %25 because the reader of the commands decodes percent sequences in the message.
        EXPECT_EQ(BudgetAnnotations(verdict), expected.at(label)) << label;
    }
    // Carriage returns and line feeds never end the command early.
    const BudgetVerdict multiline{std::string(kBudgetNotChecked), "a\r\nb 5%", {}};
    // A reason keeps its line breaks in encoded form, while a line feed in a transaction name is
    // spelled \x0a.
    EXPECT_EQ(BudgetAnnotations(multiline),
              std::vector<std::string>{"::warning title=Performance budget::a%0D%0Ab 5%25"});
}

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
    // In "shifted" the medians are 102 and 122, and 20 / 102 is +19.6%; the interval is 17 to 23
    // ms over the same 102. In "equal" both sides hold the same values in another order, so p is
    // 1, and the bounds are 20 / 110, or 18.2%. With a base median of 0 no percentage can be
    // formed, so the verdict falls back to the p value alone.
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
        // The base comes first: swapping the arguments would turn added into removed and reverse
        // the sign of each change. 0.05 is the level below which a p value counts as a change.
        for (const auto& transaction : CompareSeries(SeriesOfReport(c.base), SeriesOfReport(c.current), 0.05)) {
            // Status and verdict text are joined, which is why added and removed appear twice in
            // the expectations: once as the status and once as the text that stands in for a
            // percentage.
            verdicts.push_back(transaction.transaction + " " + transaction.status + " " +
                               ChangeVerdict(transaction.Total()));
            for (const auto& [layer, figure] : transaction.layers)
                verdicts.push_back(transaction.transaction + "/" + layer + " " + figure.status + " " +
                                   ChangeVerdict(figure));
        }
        EXPECT_EQ(verdicts, c.verdicts) << c.label;
    }
}

TEST(ComparisonMarkdown, RendersOneTableWithHostileNamesInTheirCells) {
    ScratchDir scratch;
    Comparison comparison{.base = "main|.json", .current = "mr.json"};
    // Two samples against one are enough here, since the test looks at the layout and not at the
    // statistics.
    comparison.transactions =
        CompareSeries(SeriesOfReport(TracesOf(kHostile, {100, 100})), SeriesOfReport(TracesOf(kHostile, {100})), 0.05);
    const std::string html = Rendered(scratch, ComparisonMarkdown(comparison));
    EXPECT_NE(html.find("<h2>Comparison of main|.json and mr.json</h2>"), std::string::npos) << html;
    EXPECT_EQ(Occurrences(html, "<tr>"), 3u) << html;
    // A header, the transaction and its sql layer make the 3 rows; the two rows below the header
    // have five cells each.
    EXPECT_EQ(Occurrences(html, "<td"), 10u) << html;
    EXPECT_EQ(html.find("<script>"), std::string::npos) << html;
}

}  // namespace
}  // namespace morvalen::profiler
