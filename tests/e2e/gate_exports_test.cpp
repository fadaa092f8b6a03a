// The report files of the gate as a CI job reads them: the built binary
// against the stand-in service, with scripted summaries, writing
// --export-json, --export-markdown and --export-junit, the JUnit file checked
// against a JUnit schema and the Markdown rendered as GitHub renders it; and
// the workflow commands that annotate a pull request.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "support/report_files.hpp"
#include "support/service_fixture.hpp"
#include "support/workflow_commands.hpp"
#include "utils/json.hpp"

namespace morvalen::testing {
namespace {

namespace fs = std::filesystem;

// A name a service could send: table pipes, code, HTML, a line feed, an
// ampersand and a control character.
const std::string kHostile = "GET /a|b `x` <script>alert(1)</script>\n| --- | & \x01 end";

class GateExports : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        ImportSettings();
    }

    // A trace of a transaction: its name and its layers.
    using Traced = std::pair<std::string, utils::json::Value>;

    // Each run's summary: a trace of each transaction with the run's total.
    void ScriptTotals(const std::vector<std::int64_t>& totals,
                      const std::vector<Traced>& transactions = {{"GET /shop/cart", {{"sql", 5}}}}) {
        std::vector<standin::ScriptedTraces> runs;
        for (const auto total : totals) {
            utils::json::Value traces = utils::json::Value::array();
            for (const auto& [transaction, layers] : transactions) {
                traces.push_back({{"transaction", transaction},
                                  {"wallTime", total},
                                  {"url", fmt::format("https://t/{}", total)},
                                  {"layers", layers},
                                  {"id", fmt::format("t{}", total)}});
            }
            runs.push_back({traces.dump()});
        }
        service->ScriptTracesInOrder(runs);
    }
    // "run", the three export flags, then `flags` and `command` for acme/shop.
    [[nodiscard]] std::vector<std::string> GateArgs(const std::vector<std::string>& flags,
                                                    const std::vector<std::string>& command = {"true"}) const {
        std::vector<std::string> args = {"run",          "--export-json",  JsonFile(), "--export-markdown",
                                         MarkdownFile(), "--export-junit", JunitFile()};
        args.insert(args.end(), flags.begin(), flags.end());
        args.push_back("acme/shop");
        args.insert(args.end(), command.begin(), command.end());
        return args;
    }
    [[nodiscard]] std::string JsonFile() const { return scratch / "perf.json"; }
    [[nodiscard]] std::string MarkdownFile() const { return scratch / "perf.md"; }
    [[nodiscard]] std::string JunitFile() const { return scratch / "perf-junit.xml"; }

    // The Markdown file as GitHub shows it.
    [[nodiscard]] std::string RenderedMarkdown() const {
        const auto rendered = RenderMarkdownFile(MarkdownFile());
        EXPECT_EQ(rendered.status, 0) << rendered.err;
        return rendered.out;
    }
    // The JUnit file, after checking it is well-formed and valid.
    [[nodiscard]] std::string ValidJunit() const {
        const auto checked = CheckJunitFile(JunitFile());
        EXPECT_EQ(checked.status, 0) << checked.err;
        return ReadFile(JunitFile());
    }
};

TEST_F(GateExports, WritesEveryFileWhateverTheVerdict) {
    // A command that succeeds, and one that fails on its third run.
    const std::vector<std::string> succeeds = {"true"};
    const std::string counter = scratch / "count";
    const std::vector<std::string> failsLast = {
        "sh", "-c",
        fmt::format("n=$(cat {0} 2>/dev/null || echo 0); n=$((n+1)); echo $n > {0}; [ $n -lt 3 ] || exit 3", counter)};
    struct Case {
        std::string name;
        std::vector<std::string> flags;
        std::vector<std::string> command;
        int status;
        std::string budget;              // the JSON report's budget status
        std::string suite;               // the JUnit counts
        std::vector<std::string> junit;  // in the JUnit file, in order
        std::string heading;             // of the rendered Markdown
        std::vector<std::string> rows;   // of the rendered budget table, in order
    };
    const std::vector<Case> cases = {
        {"passed",
         {"--max-response-time=200", "--max-layer", "sql=5"},
         succeeds,
         0,
         "passed",
         R"(tests="2" failures="0" errors="0" skipped="0")",
         {R"(<testcase classname="GET /shop/cart" name="max-response-time" time="0.600"/>)",
          R"(<testcase classname="GET /shop/cart" name="max-layer sql" time="0.600"/>)"},
         "✅ passed",
         {"<td>GET /shop/cart</td>\n<td>max-response-time</td>\n<td align=\"right\">200 ms</td>\n"
          "<td align=\"right\">200 ms</td>\n<td>✅ ok</td>",
          "<td>GET /shop/cart</td>\n<td>max-layer sql</td>\n<td align=\"right\">5 ms</td>\n"
          "<td align=\"right\">5 ms</td>\n<td>✅ ok</td>"}},
        // Without history the regression check is skipped; the failed check decides.
        {"failed",
         {"--max-response-time=150", "--max-regression=10"},
         succeeds,
         5,
         "failed",
         R"(tests="2" failures="1" errors="0" skipped="1")",
         {R"(<testcase classname="GET /shop/cart" name="max-response-time" time="0.600">)",
          R"(<failure message="GET /shop/cart: median response time 200 ms, limit 150 ms">)"
          R"(GET /shop/cart: median response time 200 ms, limit 150 ms</failure>)",
          R"(<testcase classname="GET /shop/cart" name="max-regression" time="0.600">)",
          R"(<skipped message="GET /shop/cart: max-regression: no baseline">)"
          R"(GET /shop/cart: max-regression: no baseline</skipped>)"},
         "❌ GET /shop/cart 200 ms (limit 150 ms)",
         {"<td>GET /shop/cart</td>\n<td>max-response-time</td>\n<td align=\"right\">200 ms</td>\n"
          "<td align=\"right\">150 ms</td>\n<td>❌ failed</td>",
          "<td>GET /shop/cart</td>\n<td>max-regression</td>\n<td align=\"right\">200 ms</td>\n"
          "<td align=\"right\">+10%</td>\n<td>⏭ skipped: no baseline</td>"}},
        {"no such layer",
         {"--max-layer=SQL=1"},
         succeeds,
         6,
         "not checked",
         R"(tests="1" failures="0" errors="1" skipped="0")",
         {R"(<testcase classname="acme/shop" name="budget" time="0.600">)",
          R"(<error message="no trace has the layer SQL; layers seen: sql">)"
          R"(no trace has the layer SQL; layers seen: sql</error>)"},
         "⏭ not checked: no trace has the layer SQL; layers seen: sql",
         {}},
        {"no baseline required",
         {"--max-regression=10", "--require-baseline"},
         succeeds,
         6,
         "not checked",
         R"(tests="1" failures="0" errors="1" skipped="0")",
         {R"(<testcase classname="acme/shop" name="budget" time="0.600">)",
          R"(<error message="GET /shop/cart has no baseline">GET /shop/cart has no baseline</error>)"},
         "⏭ not checked: GET /shop/cart has no baseline",
         {}},
        // The command's status is the tool's; the files say why there is no verdict.
        {"a run failed",
         {"--max-response-time=150"},
         failsLast,
         3,
         "not checked",
         R"(tests="1" failures="0" errors="1" skipped="0")",
         {R"(<testcase classname="acme/shop" name="budget" time=")",
          R"(<error message="run 3 exited with status 3">run 3 exited with status 3</error>)"},
         "⏭ not checked: run 3 exited with status 3",
         {}},
        // Without budget flags a failed run is still a failed test.
        {"a run failed without a budget",
         {},
         failsLast,
         3,
         "none",
         R"(tests="1" failures="0" errors="1" skipped="0")",
         {R"(<testcase classname="acme/shop" name="runs" time=")",
          R"(<error message="run 3 exited with status 3">run 3 exited with status 3</error>)"},
         "no budget",
         {}},
        // --fail-open lets the job pass: the test view shows the budget skipped.
        {"not checked under --fail-open",
         {"--fail-open", "--max-regression=10", "--require-baseline"},
         succeeds,
         0,
         "not checked",
         R"(tests="1" failures="0" errors="0" skipped="1")",
         {R"(<testcase classname="acme/shop" name="budget" time="0.600">)",
          R"(<skipped message="GET /shop/cart has no baseline">GET /shop/cart has no baseline</skipped>)"},
         "⏭ not checked: GET /shop/cart has no baseline",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on its own: no history to measure a regression against.
        fs::remove(HistoryFile());
        for (const auto& file : {JsonFile(), MarkdownFile(), JunitFile(), counter}) fs::remove(file);
        ScriptTotals({300, 200, 100});
        std::vector<std::string> flags = {"--format=json", "--samples=3"};
        flags.insert(flags.end(), c.flags.begin(), c.flags.end());
        const auto result = Run(GateArgs(flags, c.command));
        EXPECT_EQ(result.status, c.status) << result.err;

        // JSON: the document standard output got, byte for byte.
        ASSERT_TRUE(fs::exists(JsonFile()));
        EXPECT_EQ(ReadFile(JsonFile()), result.out);
        const auto report = utils::json::Parse(result.out);
        ASSERT_TRUE(report) << result.out;
        EXPECT_EQ((*report)["budget"]["status"], c.budget);

        // JUnit: valid, counted, one test case per check or the budget's error.
        const std::string junit = ValidJunit();
        EXPECT_NE(junit.find(R"(<testsuite name="morvalen performance budget" )" + c.suite + " time=\""),
                  std::string::npos)
            << junit;
        std::size_t at = 0;
        for (const auto& part : c.junit) {
            at = junit.find(part, at);
            EXPECT_NE(at, std::string::npos) << part << "\n" << junit;
        }

        // Markdown: the verdict, the figures table and, when checked, the budget table.
        const std::string html = RenderedMarkdown();
        EXPECT_NE(html.find("<h2>Performance of acme/shop: " + c.heading + "</h2>"), std::string::npos) << html;
        EXPECT_NE(html.find("<p>3 of 3 runs made.</p>"), std::string::npos) << html;
        EXPECT_NE(html.find("<h3>GET /shop/cart</h3>"), std::string::npos) << html;
        EXPECT_NE(html.find("<td>Total</td>\n<td align=\"right\">100 ms</td>\n<td align=\"right\">200 ms</td>\n"
                            "<td align=\"right\">200 ± 100 ms</td>\n<td align=\"right\">300 ms</td>"),
                  std::string::npos)
            << html;
        EXPECT_EQ(Occurrences(html, "<table>"), c.rows.empty() ? 1u : 2u) << html;
        at = 0;
        for (const auto& row : c.rows) {
            at = html.find(row, at);
            EXPECT_NE(at, std::string::npos) << row << "\n" << html;
        }
    }
}

TEST_F(GateExports, AHostileTransactionNameStaysInItsCell) {
    ScriptTotals({300, 200, 100}, {{kHostile, {{"sql", 5}}}});
    const auto result = Run(GateArgs({"--samples=3", "--max-response-time=150", "--max-layer=sql=100"}));
    EXPECT_EQ(result.status, 5) << result.err;

    // Two tables: the figures (header and two rows), the checks (header and
    // two rows), five cells in every row.
    const std::string html = RenderedMarkdown();
    EXPECT_EQ(Occurrences(html, "<table>"), 2u) << html;
    EXPECT_EQ(Occurrences(html, "<tr>"), 6u) << html;
    EXPECT_EQ(Occurrences(html, "</th>"), 10u) << html;
    EXPECT_EQ(Occurrences(html, "</td>"), 20u) << html;
    // The name is text wherever it appears: no markup, no code span, no element.
    const std::string shown = "GET /a|b `x` &lt;script&gt;alert(1)&lt;/script&gt;\\x0a| --- | &amp; \\x01 end";
    EXPECT_NE(html.find("<h3>" + shown + "</h3>"), std::string::npos) << html;
    EXPECT_NE(html.find("<td>" + shown + "</td>\n<td>max-response-time</td>"), std::string::npos) << html;
    EXPECT_NE(html.find("<td>" + shown + "</td>\n<td>max-layer sql</td>"), std::string::npos) << html;
    EXPECT_EQ(html.find("<script>"), std::string::npos) << html;
    EXPECT_EQ(html.find("<code>"), std::string::npos) << html;
    EXPECT_EQ(html.find('\x01'), std::string::npos) << html;

    // The JUnit file is well-formed and valid, the name an attribute value.
    const std::string junit = ValidJunit();
    EXPECT_NE(junit.find(R"(tests="2" failures="1" errors="0" skipped="0")"), std::string::npos) << junit;
    EXPECT_NE(junit.find(R"(<testcase classname="GET /a|b `x` &lt;script&gt;alert(1)&lt;/script&gt;&#10;| --- | )"
                         R"(&amp;  end" name="max-response-time" time="0.600">)"),
              std::string::npos)
        << junit;
    EXPECT_NE(junit.find(R"(<failure message="GET /a|b `x` &lt;script&gt;alert(1)&lt;/script&gt;\x0a| --- | )"
                         R"(&amp; \x01 end: median response time 200 ms, limit 150 ms">)"),
              std::string::npos)
        << junit;

    // The JSON file keeps the name as the service sent it.
    const auto report = utils::json::Parse(ReadFile(JsonFile()));
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["transactions"][0]["transaction"], kHostile);
}

TEST_F(GateExports, AnExportFileThatCannotBeWrittenRunsNothing) {
    fs::create_directories(scratch / "reports");
    struct Case {
        std::vector<std::string> flags;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--export-json", scratch / "no/such/dir/perf.json"},
         fmt::format("Error: cannot write the export file \"{}\": no such file or directory\n",
                     scratch / "no/such/dir/perf.json")},
        {{"--export-markdown", scratch / "reports"},
         fmt::format("Error: cannot write the export file \"{}\": is a directory\n", scratch / "reports")},
        // The first file is fine; the second is refused all the same.
        {{"--export-json", scratch / "reports/perf.json", "--export-junit", scratch / "reports"},
         fmt::format("Error: cannot write the export file \"{}\": is a directory\n", scratch / "reports")},
        {{"--export-junit", "-"},
         "Error: invalid argument \"-\" for \"--export-junit\" flag: must name a file (standard output is not "
         "accepted)\n"},
        {{"--export-json", "-"},
         "Error: invalid argument \"-\" for \"--export-json\" flag: must name a file (standard output is not "
         "accepted)\n"},
        {{"--export-markdown", scratch / "a.md", "--export-markdown", scratch / "b.md"},
         "Error: \"--export-markdown\" flag given more than once\n"},
    };
    const auto before = service->Requests().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.flags));
        std::vector<std::string> args = {"run", "--samples=3", "--max-response-time=100"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        args.insert(args.end(), {"acme/shop", "touch", scratch / "ran"});
        const auto result = Run(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.starts_with(c.err)) << result.err;
        EXPECT_FALSE(fs::exists(scratch / "ran"));
    }
    EXPECT_EQ(service->Requests().size(), before);
    // Not even the file that could have been written is left behind.
    EXPECT_TRUE(fs::is_empty(scratch / "reports"));
}

TEST_F(GateExports, ACommandThatEndsBeforeItsReportLeavesNoFile) {
    struct Case {
        std::string name;
        std::string settings;  // the settings directory
        std::vector<std::string> command;
        int status;
    };
    const std::vector<Case> cases = {
        {"no settings", scratch / "empty", {"true"}, 10},
        {"no such program", scratch / "settings", {"morvalen-no-such-program"}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> caseEnv = env;
        for (auto& entry : caseEnv) {
            if (entry.starts_with("MORVALEN_SETTINGS_DIR=")) entry = "MORVALEN_SETTINGS_DIR=" + c.settings;
        }
        const auto result = RunMorvalen(GateArgs({"--max-response-time=100"}, c.command), caseEnv);
        EXPECT_EQ(result.status, c.status) << result.err;
        for (const auto& file : {JsonFile(), MarkdownFile(), JunitFile()}) EXPECT_FALSE(fs::exists(file)) << file;
    }
}

TEST_F(GateExports, GithubActionsGetsOneWorkflowCommandPerCheckThatDidNotPassFailedFirst) {
    env.push_back("GITHUB_ACTIONS=true");
    // Two transactions, one named with a percent sign, a carriage return and
    // a line feed: each command stays one line. The name shows as in its
    // budget line, CR and LF as escapes; the percent sign gets the workflow
    // escape.
    const std::string name = "GET /100%\r\nok";
    const std::string shown = "GET /100%25\\x0d\\x0aok";
    struct Case {
        std::string label;
        std::vector<std::string> flags;
        int status;
        std::vector<std::string> annotations;
    };
    const std::vector<Case> cases = {
        {"failed and skipped",
         {"--max-response-time=150", "--max-layer=redis=10"},
         5,
         {"::error title=Performance budget::" + shown + ": median response time 200 ms, limit 150 ms",
          "::error title=Performance budget::GET /b: median response time 200 ms, limit 150 ms",
          "::warning title=Performance budget::" + shown + ": max-layer redis: no layer redis; layers seen: sql"}},
        {"passed", {"--max-response-time=200"}, 0, {}},
        {"not checked",
         {"--max-regression=10", "--require-baseline"},
         6,
         {"::warning title=Performance budget::" + shown + " has no baseline"}},
    };
    // Our annotations, after the fence that kept the report's text from acting.
    const auto annotations = [](const std::string& out) {
        const auto commands = WorkflowCommandsOf(out);
        std::vector<std::string> lines;
        EXPECT_GE(commands.size(), 2u) << out;
        if (commands.size() < 2) return lines;
        EXPECT_EQ(commands[0].name, "stop-commands");
        EXPECT_EQ(commands[0].data.size(), 32u) << out;
        EXPECT_EQ(commands[1].name, commands[0].data) << out;  // resumed before the annotations
        for (std::size_t i = 2; i < commands.size(); ++i)
            lines.push_back("::" + commands[i].name + " " + commands[i].properties + "::" + commands[i].data);
        return lines;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(HistoryFile());
        for (const auto format : {"text", "json"}) {
            SCOPED_TRACE(format);
            ScriptTotals({300, 200, 100}, {{name, {{"sql", 5}}}, {"GET /b", {{"sql", 5}, {"redis", 2}}}});
            std::vector<std::string> args = {"run", "--samples=3", std::string("--format=") + format};
            args.insert(args.end(), c.flags.begin(), c.flags.end());
            args.insert(args.end(), {"acme/shop", "true"});
            const auto result = Run(args);
            EXPECT_EQ(result.status, c.status) << result.err;
            if (std::string(format) == "text") {
                EXPECT_EQ(annotations(result.out), c.annotations) << result.out;
                EXPECT_EQ(result.out.find('\r'), std::string::npos);
            } else {
                // Standard output is the one document; no workflow command anywhere.
                EXPECT_TRUE(utils::json::Parse(result.out)) << result.out;
                EXPECT_EQ(result.out.find("::"), std::string::npos) << result.out;
                EXPECT_EQ(result.err.find("title=Performance budget"), std::string::npos) << result.err;
            }
            fs::remove(HistoryFile());
        }
    }
}

TEST_F(GateExports, NamesFromTheServiceNeverActAsWorkflowCommands) {
    // Names that would mask a word, switch the annotations off or add one,
    // as GitHub's runner reads a log: at the trimmed start of a line, or
    // "##[" anywhere.
    const std::vector<std::string> names = {"::add-mask::GET", "  ::stop-commands::planted",
                                            "\u00a0::error title=planted::x", "GET /a ##[error]planted"};
    std::vector<Traced> transactions;
    for (const auto& name : names) transactions.push_back({name, {{"::warning::planted", 5}, {"##[group]x", 1}}});
    for (const bool github : {true, false}) {
        for (const auto format : {"text", "json"}) {
            SCOPED_TRACE(fmt::format("{} {}", github ? "GitHub" : "elsewhere", format));
            std::vector<std::string> caseEnv = env;
            if (github) caseEnv.push_back("GITHUB_ACTIONS=true");
            fs::remove(HistoryFile());
            ScriptTotals({300, 200, 100}, transactions);
            const auto result =
                RunMorvalen({"run", "--samples=3", std::string("--format=") + format, "--max-response-time=150",
                             "--max-layer=::warning::planted=1", "acme/shop", "true"},
                            caseEnv);
            EXPECT_EQ(result.status, 5) << result.err;
            for (const auto& [stream, log] : {std::pair{"out", result.out}, std::pair{"err", result.err}}) {
                SCOPED_TRACE(stream);
                for (const auto& command : WorkflowCommandsOf(log)) {
                    // Only our fence and our own annotations, each with its title.
                    const bool fence = command.name == "stop-commands" ||
                                       log.find("::stop-commands::" + command.name) != std::string::npos;
                    EXPECT_TRUE(fence || ((command.name == "error" || command.name == "warning") &&
                                          command.properties == "title=Performance budget"))
                        << command.name << " " << command.properties << "::" << command.data << "\n"
                        << log;
                    EXPECT_FALSE(command.legacy) << command.name;
                }
            }
            if (std::string(format) == "json") {
                const auto report = utils::json::Parse(result.out);
                ASSERT_TRUE(report) << result.out;
                EXPECT_EQ((*report)["transactions"][0]["transaction"], names[1]);  // as sent; sorted by name
            }
            // The budget lines show every name, escaped.
            const std::string& lines = std::string(format) == "text" ? result.out : result.err;
            EXPECT_NE(lines.find("[FAIL] \\x3a:add-mask::GET: median response time 200 ms, limit 150 ms"),
                      std::string::npos)
                << lines;
            EXPECT_NE(lines.find("GET /a \\x23#[error]planted: median"), std::string::npos) << lines;
        }
    }
}

}  // namespace
}  // namespace morvalen::testing
