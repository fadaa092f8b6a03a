// `morvalen gate` as a CI job runs it: a morvalen.yaml with several
// scenarios against the stand-in service, with scripted summaries; the
// combined report in every format, warn and fail rules, a failing scenario,
// a broken file that runs nothing, and --init.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "support/report_files.hpp"
#include "support/service_fixture.hpp"
#include "utils/json.hpp"

namespace morvalen::testing {
namespace {

namespace fs = std::filesystem;

// Drives the command line end to end: a test writes a config into the scratch directory, runs the
// gate, and checks exit status, output, exported files and the requests the service received.
// Tests that profile first script the service's summaries, which are tied to runs by order alone,
// so the script has to follow the sequence in which scenarios and their samples run, and a second
// gate gets a script of its own. The expected statuses tell the outcomes apart: 5 for an exceeded
// budget, 1 for refused input, and a failing command's own status passed through.
class GateFile : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        // Comes after the base set-up, so every test here starts with the settings already
        // imported.
        ImportSettings();
    }

    // Each profiled run's summary, in the order the runs are made: one
    // trace of `transaction` with that total and a sql layer.
    void ScriptRuns(const std::vector<std::pair<std::string, std::int64_t>>& runs) {
        std::vector<standin::ScriptedTraces> scripted;
        scripted.reserve(runs.size());
        for (const auto& [transaction, total] : runs) {
            // The total also goes into the url and id, so a summary can be recognised by its time;
            // runs with equal totals share both.
            const utils::json::Value trace = {{"transaction", transaction},
                                              {"wallTime", total},
                                              {"url", fmt::format("https://t/{}", total)},
                                              {"layers", {{"sql", 5}}},
                                              {"id", fmt::format("t{}", total)}};
            // One entry per run, each a JSON list holding a single trace.
            scripted.push_back({utils::json::Value::array({trace}).dump()});
        }
        service->ScriptTracesInOrder(scripted);
    }

    // Overwrites the same file on each call, so a test can go through several configs; Gate reads
    // whichever was written last.
    std::string Config(const std::string& text) {
        WriteFile(scratch / "morvalen.yaml", text);
        return scratch / "morvalen.yaml";
    }
    CliResult Gate(const std::vector<std::string>& flags) {
        std::vector<std::string> args = {"gate", "--config", scratch / "morvalen.yaml"};
        args.insert(args.end(), flags.begin(), flags.end());
        return Run(args);
    }
    // Counts profiling sessions by the requests made to the project's endpoint, which shows how
    // many runs were profiled and under which project.
    [[nodiscard]] std::size_t Sessions(const std::string& project) const {
        return service->RequestsTo(fmt::format("/apps/api/{}/cli-profiling-hash", project)).size();
    }
};

// Three scenarios: cart (3 runs), search (2 runs, its own variable), blog
// (another project, its command checks that search's variable stays there).
std::string ThreeScenarios(const std::string& marker, const std::string& budgets) {
    // The text is a fmt pattern: doubled braces come out as single ones, and the two plain pairs
    // take the marker path and the budgets. Search's command exits non-zero unless its variable
    // arrives, while blog writes the value it sees between brackets.
    return fmt::format(R"(project: acme/shop
samples: 3
scenarios:
  - name: cart
    command: ["true"]
  - name: search
    command: [sh, -c, 'test "$GATE_MARK" = search']
    samples: 2
    env: {{GATE_MARK: search}}
  - name: blog
    project: acme/blog
    command: [sh, -c, 'echo "[$GATE_MARK]" > {}']
{})",
                       marker, budgets);
}

// One rule for each outcome: a failure limited to cart, a warning, and a pattern that matches no
// transaction. It is passed to fmt as an argument, not as part of the pattern, so the braces in
// max-layer stay single.
constexpr const char* kBudgets = R"(budgets:
  - transactions: "GET /cart*"
    scenarios: [cart]
    max-response-time: 150
  - transactions: "GET /search"
    max-response-time: 10
    level: warn
  - transactions: "GET /nothing*"
    max-layer: {sql: 50}
)";

TEST_F(GateFile, RunsTheScenariosInOrderAndReportsThemTogether) {
    const std::string marker = scratch / "marker";
    Config(ThreeScenarios(marker, kBudgets));
    // Eight summaries in file order: three for cart, two for search, three for blog, which takes
    // the file's default of three samples. The medians judged below are 200 ms for cart and 20 ms
    // for search, since an even count takes the lower of the two middle values.
    ScriptRuns({{"GET /cart", 100},
                {"GET /cart", 200},
                {"GET /cart", 300},
                {"GET /search", 20},
                {"GET /search", 30},
                {"CLI import", 50},
                {"CLI import", 60},
                {"CLI import", 70}});
    const auto result = Gate({"--format=json", "--export-junit", scratch / "gate.xml", "--export-markdown",
                              scratch / "gate.md", "--export-json", scratch / "gate.json"});
    EXPECT_EQ(result.status, 5) << result.err;
    // Cart's three runs and search's two share the project set at the top of the file; blog's
    // three go to its own.
    EXPECT_EQ(Sessions("acme/shop"), 5u);
    EXPECT_EQ(Sessions("acme/blog"), 3u);
    EXPECT_EQ(ReadFile(marker), "[]\n");  // search's variable is search's alone
    // "2 of 2" shows that the scenario's own sample count replaces the file's 3.
    EXPECT_NE(result.err.find("[Morvalen] search: profiling run 2 of 2"), std::string::npos) << result.err;

    // Parsing all of standard output as one document also proves that no progress or budget line
    // was mixed into it.
    const auto report = utils::json::Parse(result.out);
    ASSERT_TRUE(report) << result.out;
    EXPECT_EQ(ReadFile(scratch / "gate.json"), result.out);
    EXPECT_EQ((*report)["config"], std::string(scratch / "morvalen.yaml"));
    const auto& scenarios = (*report)["scenarios"];
    ASSERT_EQ(scenarios.size(), 3u);
    EXPECT_EQ(scenarios[0]["name"], "cart");
    EXPECT_EQ(scenarios[0]["runs"], 3);
    EXPECT_EQ(scenarios[1]["name"], "search");
    EXPECT_EQ(scenarios[1]["runs"], 2);
    EXPECT_EQ(scenarios[2]["project"], "acme/blog");
    EXPECT_EQ(scenarios[2]["transactions"][0]["transaction"], "CLI import");

    const auto& budget = (*report)["budget"];
    EXPECT_EQ(budget["status"], "failed");
    // Three rules give three checks. The search rule names no scenario, yet cart and blog, where
    // nothing matches it, add no skipped checks of their own.
    ASSERT_EQ(budget["checks"].size(), 3u);
    EXPECT_EQ(budget["checks"][0]["scenario"], "cart");
    EXPECT_EQ(budget["checks"][0]["status"], "fail");
    EXPECT_EQ(budget["checks"][0]["level"], "fail");
    EXPECT_EQ(budget["checks"][1]["scenario"], "search");
    EXPECT_EQ(budget["checks"][1]["status"], "warn");
    EXPECT_EQ(budget["checks"][2]["status"], "skip");
    EXPECT_EQ(budget["checks"][2]["transactions"], "GET /nothing*");
    EXPECT_EQ(budget["checks"][2]["reason"], "no transaction matched");

    // The budget lines go to standard error beside the JSON document.
    EXPECT_NE(result.err.find("[FAIL] cart: GET /cart: median response time 200 ms, limit 150 ms"), std::string::npos);
    EXPECT_NE(result.err.find("[WARN] search: GET /search: median response time 20 ms, limit 10 ms"),
              std::string::npos);
    // No scenario name stands before the pattern, because the rule matched in none of them.
    EXPECT_NE(result.err.find("[SKIP] GET /nothing*: no transaction matched"), std::string::npos);

    const auto junit = CheckJunitFile(scratch / "gate.xml");
    EXPECT_EQ(junit.status, 0) << junit.err;
    const std::string xml = ReadFile(scratch / "gate.xml");
    // The warning counts among the tests but not among the failures; its text is looked for in
    // system-out below.
    EXPECT_NE(xml.find(R"(<testsuites name="morvalen performance budget" tests="3" failures="1" errors="0" time=")"),
              std::string::npos)
        << xml;
    // The space after the tag name keeps the enclosing testsuites element out of the count.
    EXPECT_EQ(Occurrences(xml, "<testsuite "), 4u);  // three scenarios and the rules
    EXPECT_NE(xml.find("<system-out>search: GET /search: median response time 20 ms, limit 10 ms</system-out>"),
              std::string::npos);

    const auto markdown = RenderMarkdownFile(scratch / "gate.md");
    EXPECT_EQ(markdown.status, 0) << markdown.err;
    EXPECT_NE(markdown.out.find("Performance gate: ❌ cart: GET /cart 200 ms (limit 150 ms)"), std::string::npos)
        << markdown.out;
    EXPECT_NE(markdown.out.find("<td>⚠️ warning</td>"), std::string::npos);
    EXPECT_EQ(Occurrences(markdown.out, "<h2>Scenario "), 3u);
}

TEST_F(GateFile, WarningsFailOnlyWhenToldAndScenariosRunAsNamed) {
    Config(ThreeScenarios(scratch / "marker", kBudgets));
    // Two summaries are enough, as only search is selected.
    ScriptRuns({{"GET /search", 20}, {"GET /search", 30}});
    const auto warned = Gate({"--scenario", "search"});
    EXPECT_EQ(warned.status, 0) << warned.err;
    EXPECT_EQ(Sessions("acme/shop"), 2u);
    EXPECT_EQ(Sessions("acme/blog"), 0u);
    EXPECT_NE(warned.out.find("Scenario search:"), std::string::npos) << warned.out;
    EXPECT_NE(warned.out.find("[WARN] search: GET /search"), std::string::npos) << warned.out;
    // The cart rule did not run; the rule for every scenario matched nothing here.
    EXPECT_EQ(warned.out.find("GET /cart*"), std::string::npos);
    EXPECT_NE(warned.out.find("[SKIP] GET /nothing*: no transaction matched"), std::string::npos);

    // The same times again, so the new flag alone turns status 0 into 5.
    ScriptRuns({{"GET /search", 20}, {"GET /search", 30}});
    const auto failed = Gate({"--scenario", "search", "--fail-on-warn"});
    EXPECT_EQ(failed.status, 5) << failed.err;
    EXPECT_NE(failed.err.find("Error: performance budget exceeded: search: GET /search: median response time 20 ms"),
              std::string::npos)
        << failed.err;
}

TEST_F(GateFile, AFailingScenarioDoesNotStopTheOthers) {
    Config(R"(project: acme/shop
samples: 2
scenarios:
  - {name: first, command: [sh, -c, "exit 3"]}
  - {name: second, command: ["true"]}
budgets:
  - max-response-time: 500
)");
    // The first scenario stops after its failing run, so it uses one summary although two samples
    // are asked for, and the second scenario takes the other two: three sessions in all. A
    // repeated first run would take a summary meant for the second.
    ScriptRuns({{"GET /a", 10}, {"GET /b", 10}, {"GET /b", 10}});
    const auto result = Gate({"--format=json"});
    EXPECT_EQ(result.status, 3) << result.err;  // the failed run's status, as `run` ends
    EXPECT_EQ(Sessions("acme/shop"), 3u);
    const auto report = utils::json::Parse(result.out);
    ASSERT_TRUE(report) << result.out;
    EXPECT_EQ((*report)["scenarios"][0]["exitStatus"], 3);
    EXPECT_EQ((*report)["scenarios"][0]["stopped"], "run 1 exited with status 3");
    EXPECT_EQ((*report)["scenarios"][1]["exitStatus"], 0);
    // The second scenario's budget is still judged on its own, but the whole gate cannot count as
    // passed while one scenario is incomplete, so the overall status is "not checked" and the
    // reason names that scenario.
    EXPECT_EQ((*report)["scenarios"][1]["budget"]["status"], "passed");
    EXPECT_EQ((*report)["budget"]["status"], "not checked");
    EXPECT_EQ((*report)["budget"]["reason"], "first: run 1 exited with status 3");
}

TEST_F(GateFile, AnEarlierGateReportIsTheBaselineAndComparesScenarioByScenario) {
    Config(R"(project: acme/shop
samples: 8
scenarios:
  - {name: cart, command: ["true"]}
  - {name: search, command: ["true"]}
budgets:
  - max-regression: 10
)");
    // Gives each scenario eight rising times, all of cart's before search's. A start of 100 yields
    // 100 to 107, whose lower middle value is 103.
    const auto script = [this](std::int64_t cart, std::int64_t search) {
        std::vector<std::pair<std::string, std::int64_t>> runs;
        for (std::int64_t i = 0; i < 8; ++i) runs.emplace_back("GET /cart", cart + i);
        for (std::int64_t i = 0; i < 8; ++i) runs.emplace_back("GET /search", search + i);
        ScriptRuns(runs);
    };
    script(100, 50);
    const std::string main = scratch / "main.json";
    // Run without --baseline, so the regression rule must not fail this gate; the assertion stops
    // the test if there is no good report to compare with.
    ASSERT_EQ(Gate({"--export-json", main}).status, 0);
    // The cart is 30% slower, the search as it was.
    script(130, 50);
    const auto result = Gate({"--format=json", "--baseline", main});
    EXPECT_EQ(result.status, 5) << result.err;
    const auto report = utils::json::Parse(result.out);
    ASSERT_TRUE(report) << result.out;
    const auto& checks = (*report)["budget"]["checks"];
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0]["scenario"], "cart");
    // Cart's median goes from 103 to 133 ms, about 29% up against the 10% allowed.
    EXPECT_EQ(checks[0]["status"], "fail");
    EXPECT_EQ(checks[0]["baselineSamples"], 8);
    EXPECT_TRUE(checks[0].contains("pAdjusted"));  // one family over both scenarios
    EXPECT_EQ(checks[1]["status"], "ok");

    WriteFile(scratch / "mr.json", result.out);
    // Comparing the two saved reports must reach the gate's verdict without any further profiling,
    // again pairing scenarios by name.
    const auto compared = Run({"compare", main, scratch / "mr.json", "--max-regression", "10"});
    EXPECT_EQ(compared.status, 5) << compared.err;
    EXPECT_NE(compared.out.find("Scenario cart:"), std::string::npos) << compared.out;
    EXPECT_NE(compared.out.find("Scenario search:"), std::string::npos);
    EXPECT_NE(compared.out.find("[FAIL] cart: GET /cart: median response time 133 ms against baseline 103 ms"),
              std::string::npos)
        << compared.out;
    // A report that does not exist ends with 1, which keeps unreadable input distinct from a
    // regression's 5.
    const auto mixed = Run({"compare", main, scratch / "nope.json"});
    EXPECT_EQ(mixed.status, 1);
}

// A scenario with a reference measures it in the same job, pair by pair,
// and is judged against it: neither the history nor --baseline plays a part.
TEST_F(GateFile, AScenarioWithAReferenceIsJudgedAgainstIt) {
    Config(R"(project: acme/shop
samples: 5
scenarios:
  - {name: cart, command: ["true"], reference: ["true"]}
budgets:
  - max-regression: 10
)");
    // Sessions in the order of the runs: the reference first in odd pairs, last in even ones.
    std::vector<std::pair<std::string, std::int64_t>> runs;
    // Both commands are the same, so only position tells the sides apart. The times run 100, 130,
    // 131, 101, 102, 132 and so on, giving medians of 102 and 132. If the gate took the reference
    // first in every pair, the medians would be 104 and 130, and the text check at the end would
    // not match.
    for (std::int64_t pair = 0; pair < 5; ++pair) {
        const std::pair<std::string, std::int64_t> reference{"GET /cart", 100 + pair};
        const std::pair<std::string, std::int64_t> candidate{"GET /cart", 130 + pair};
        runs.push_back(pair % 2 == 0 ? reference : candidate);
        runs.push_back(pair % 2 == 0 ? candidate : reference);
    }
    ScriptRuns(runs);
    // Names a file that is never written: the gate still ends with the budget's status, so the
    // scenario does not depend on it.
    const std::string missing = scratch / "no-such-report.json";
    const auto result = Gate({"--format=json", "--baseline", missing});
    EXPECT_EQ(result.status, 5) << result.err;
    // Five samples mean five pairs, hence ten sessions, and progress counts both sides together.
    EXPECT_EQ(Sessions("acme/shop"), 10u);
    EXPECT_NE(result.err.find("[Morvalen] cart: profiling run 10 of 10"), std::string::npos) << result.err;
    const auto report = utils::json::Parse(result.out);
    ASSERT_TRUE(report) << result.out;
    const auto& scenario = (*report)["scenarios"][0];
    EXPECT_EQ(scenario["reference"]["command"], utils::json::Value::array({"true"}));
    EXPECT_EQ(scenario["reference"]["runs"], 5);
    EXPECT_EQ(scenario["transactions"][0]["reference"]["count"], 5);
    const auto& check = (*report)["budget"]["checks"][0];
    EXPECT_EQ(check["status"], "fail");
    EXPECT_EQ(check["baselineSamples"], 5);

    ScriptRuns(runs);
    const auto text = Gate({});
    EXPECT_EQ(text.status, 5) << text.err;
    EXPECT_NE(text.out.find("Against the reference:"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("[FAIL] cart: GET /cart: median response time 132 ms against the reference 102 ms"),
              std::string::npos)
        << text.out;
}

TEST_F(GateFile, AWrongFileRunsNothing) {
    // Scenario a would create this file in every config below, so its absence at the end proves
    // that no command ran.
    const std::string marker = scratch / "ran";
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {fmt::format("scenarios:\n  - name: a\n    command: [touch, {}]\nbudgets:\n  - max-regresion: 5\n", marker),
         "morvalen.yaml:5:5: unknown key \"max-regresion\" (did you mean \"max-regression\"?)"},
        {fmt::format("scenarios:\n  - {{name: a, command: [touch, {}]}}\n  - {{name: a, command: [x]}}\n", marker),
         "morvalen.yaml:3:5: two scenarios are named \"a\""},
        {fmt::format("scenarios: [{{name: a, command: [touch, {}]}}\n", marker), "morvalen.yaml:2:1: not YAML"},
    };
    // Taken beforehand so that requests made earlier do not count; the number must be unchanged
    // after all four refused gates.
    const std::size_t before = service->Requests().size();
    for (const auto& [text, error] : cases) {
        Config(text);
        const auto result = Run({"gate", "--config", scratch / "morvalen.yaml"});
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find(error), std::string::npos) << result.err;
    }
    // This file is valid; only the scenario asked for is unknown, and that too is refused before a
    // runs.
    Config(fmt::format("scenarios:\n  - {{name: a, command: [touch, {}]}}\n", marker));
    const auto missing = Run({"gate", "--config", scratch / "morvalen.yaml", "--scenario", "b"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("no scenario \"b\" in the file"), std::string::npos) << missing.err;
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(service->Requests().size(), before);
}

TEST_F(GateFile, InitWritesAStarterFileOnce) {
    const std::string path = scratch / "starter.yaml";
    const auto written = Run({"gate", "--init", "--config", path});
    EXPECT_EQ(written.status, 0) << written.err;
    EXPECT_NE(written.out.find("GitLab"), std::string::npos);
    EXPECT_NE(written.out.find("GitHub Actions"), std::string::npos);
    const std::string starter = ReadFile(path);
    // The project is not on the command line, yet the starter file already carries it.
    EXPECT_NE(starter.find("project: \"acme/shop\""), std::string::npos) << starter;

    const auto again = Run({"gate", "--init", "--config", path});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("file exists"), std::string::npos) << again.err;
    // A refused second --init must leave the existing file byte for byte as it was.
    EXPECT_EQ(ReadFile(path), starter);
}

}  // namespace
}  // namespace morvalen::testing
