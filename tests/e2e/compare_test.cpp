// `morvalen compare` as a CI job runs it on the report kept from the main
// branch and the one of a merge request: offline, any report shape, the
// budget's statuses and the report files.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fmt/ranges.h>

#include "support/cli_runner.hpp"
#include "utils/json.hpp"

namespace morvalen::testing {
namespace {

// The reports are written by hand, never by the writer under test: the gate
// reports of tests/golden (GET /a, 100 to 104 ms and 120 to 124 ms, sql 5 and
// 9 ms), and the other shapes `compare` reads below.
std::string GoldenReport(const std::string& name) { return ReadFile(std::string(MORVALEN_GOLDEN_DIR) + "/" + name); }

// The series report of earlier versions: no "runs", checks with "ok".
constexpr const char* kOlderSeriesReport = R"({"samples": 5, "transactions": [{"transaction": "GET /a", "count": 5,
  "traces": [{"transaction": "GET /a", "wallTime": 104, "url": "https://t/1", "layers": {"sql": 5}, "id": "t1"},
             {"transaction": "GET /a", "wallTime": 103, "url": "https://t/2", "layers": {"sql": 5}, "id": "t2"},
             {"transaction": "GET /a", "wallTime": 102, "url": "https://t/3", "layers": {"sql": 5}, "id": "t3"},
             {"transaction": "GET /a", "wallTime": 101, "url": "https://t/4", "layers": {"sql": 5}, "id": "t4"},
             {"transaction": "GET /a", "wallTime": 100, "url": "https://t/5", "layers": {"sql": 5}, "id": "t5"}]}],
  "budget": {"checks": [{"check": "max-response-time", "ok": true}]}})";

// The series report of the release before: the budget as a list of checks.
constexpr const char* kPreviousReleaseReport = R"({"samples": 5, "transactions": [{"transaction": "GET /a", "count": 5,
  "wallTime": {"max": 104, "median": 102, "min": 100}, "layers": {},
  "traces": [{"transaction": "GET /a", "wallTime": 104, "url": "https://t/1", "layers": {"sql": 5}, "id": "t1"},
             {"transaction": "GET /a", "wallTime": 103, "url": "https://t/2", "layers": {"sql": 5}, "id": "t2"},
             {"transaction": "GET /a", "wallTime": 102, "url": "https://t/3", "layers": {"sql": 5}, "id": "t3"},
             {"transaction": "GET /a", "wallTime": 101, "url": "https://t/4", "layers": {"sql": 5}, "id": "t4"},
             {"transaction": "GET /a", "wallTime": 100, "url": "https://t/5", "layers": {"sql": 5}, "id": "t5"}]}],
  "budget": [{"actual": 5, "check": "max-layer", "layer": "sql", "limit": 9, "ok": true, "transaction": "GET /a"}]})";

// The single run's report: {"traces": [...]}, one trace per total with sql 5 ms.
std::string SingleRunReport(const std::string& transaction, const std::vector<std::int64_t>& totals) {
    std::vector<std::string> traces;
    for (const auto total : totals)
        traces.push_back(
            fmt::format(R"({{"transaction": "{}", "wallTime": {}, "layers": {{"sql": 5}}}})", transaction, total));
    return fmt::format(R"({{"traces": [{}]}})", fmt::join(traces, ", "));
}

class Compare : public ::testing::Test {
protected:
    CliResult Run(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"compare"};
        all.insert(all.end(), args.begin(), args.end());
        return RunMorvalen(all, env);
    }
    std::string File(const std::string& name, const std::string& content) {
        WriteFile(scratch / name, content);
        return scratch / name;
    }
    ScratchDir scratch;
    // No settings, no token, no service: an offline command needs none.
    std::vector<std::string> env = BaseEnvironment(scratch);
};

TEST_F(Compare, ShowsEachTransactionAndLayerOfAnyReportShape) {
    const std::string base = File("main.json", GoldenReport("main.json"));
    struct Case {
        std::string label;
        std::string report;
        std::string rows;
    };
    const std::vector<Case> cases = {
        {"gate report, shifted", GoldenReport("mr.json"),
         " GET /a      | Total | 102 ms | 122 ms | +19.6% (95% CI +16.7% to +22.5%, p = 0.008) \n"
         "             | sql   |   5 ms |   9 ms | +80.0% (95% CI +80.0% to +80.0%, p = 0.004) \n"},
        {"older series report, equal", kOlderSeriesReport,
         " GET /a      | Total | 102 ms | 102 ms | ~ (95% CI -2.9% to +2.9%, p = 1.000) \n"
         "             | sql   |   5 ms |   5 ms | ~ (95% CI +0.0% to +0.0%, p = 1.000) \n"},
        {"previous release's series report, equal", kPreviousReleaseReport,
         " GET /a      | Total | 102 ms | 102 ms | ~ (95% CI -2.9% to +2.9%, p = 1.000) \n"
         "             | sql   |   5 ms |   5 ms | ~ (95% CI +0.0% to +0.0%, p = 1.000) \n"},
        {"single run, added and removed", SingleRunReport("GET /b", {50}),
         " GET /a      | Total | 102 ms |     - | removed \n"
         "             | sql   |   5 ms |     - | removed \n"
         " GET /b      | Total |      - | 50 ms | added   \n"
         "             | sql   |      - |  5 ms | added   \n"},
    };
    for (const auto& c : cases) {
        const auto result = Run({base, File("new.json", c.report)});
        EXPECT_EQ(result.status, 0) << c.label << result.err;
        EXPECT_EQ(result.err, "") << c.label;
        EXPECT_NE(result.out.find(c.rows), std::string::npos) << c.label << "\n" << result.out;
        EXPECT_TRUE(result.out.starts_with("Base: " + base + "\nNew:  " + scratch / "new.json" + "\n\n")) << result.out;
    }
}

TEST_F(Compare, AppliesTheBudgetToTheNewReportWithTheGatesStatuses) {
    const std::string base = File("main.json", GoldenReport("main.json"));
    const std::string slower = File("slower.json", GoldenReport("mr.json"));
    const std::string other = File("other.json", SingleRunReport("GET /b", {120, 121, 122, 123, 124}));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string line;  // in the output
    };
    const std::vector<Case> cases = {
        {{base, slower}, 0, ""},
        {{base, slower, "--max-regression", "30"},
         0,
         "[OK]   GET /a: median response time 122 ms against baseline 102 ms (+19.6%, 95% CI +16.7% to +22.5%, "
         "p = 0.008), limit +30%\n"},
        {{base, slower, "--max-regression", "10"},
         5,
         "[FAIL] GET /a: median response time 122 ms against baseline 102 ms (+19.6%, 95% CI +16.7% to +22.5%, "
         "p = 0.008), limit +10%; most grown: sql +80% (5 ms to 9 ms)\n"},
        {{base, slower, "--max-layer", "sql=4"}, 5, "[FAIL] GET /a: median sql time 9 ms, limit 4 ms\n"},
        {{base, slower, "--max-response-time", "200"}, 0, "[OK]   GET /a: median response time 122 ms, limit 200 ms\n"},
        {{base, other, "--max-regression", "10"}, 0, "[SKIP] GET /b: max-regression: no baseline\n"},
        {{base, other, "--max-regression", "10", "--require-baseline"},
         6,
         "Error: cannot check the performance budget: GET /b has no baseline\n"},
        // Too few traces to tell: the advice counts traces and names the flag of `run`.
        {{File("two.json", SingleRunReport("GET /a", {100, 101})),
          File("two-new.json", SingleRunReport("GET /a", {120, 121})), "--max-regression", "10"},
         6,
         "Error: cannot check the performance budget: 2 traces of the new report against 2 of the base report cannot "
         "show a significant change at 0.05; the new report needs 8 or more traces of the transaction (run --samples "
         "8)\n"},
        {{base, slower, "--max-response-time", "200", "--min-samples", "6"},
         6,
         "Error: cannot check the performance budget: GET /a has 5 traces in the new report, fewer than the 6 "
         "required\n"},
    };
    for (const auto& c : cases) {
        const auto result = Run(c.args);
        EXPECT_EQ(result.status, c.status) << c.args.back() << result.out << result.err;
        EXPECT_NE((result.out + result.err).find(c.line), std::string::npos) << result.out << result.err;
    }
}

TEST_F(Compare, RefusesFilesThatAreNoReportNamingThem) {
    const std::string good = File("good.json", SingleRunReport("GET /a", {10}));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {scratch / "missing.json", "no such file or directory"},
        {File("text.json", "not json"), "it is not JSON"},
        {File("array.json", "[1, 2]"), "it is not a report written by 'morvalen run --format json'"},
        {File("object.json", R"({"project": "acme/shop"})"), "it is not a report"},
        {File("huge.json", R"({"traces": [{"transaction": "a", "wallTime": 1e300}]})"), "not a figure"},
    };
    for (const auto& [path, why] : cases) {
        for (const auto& args : {std::vector<std::string>{path, good}, std::vector<std::string>{good, path}}) {
            const auto result = Run(args);
            EXPECT_EQ(result.status, 1) << path;
            EXPECT_TRUE(result.err.starts_with("Error: the report \"" + path + "\" cannot be used: ")) << result.err;
            EXPECT_NE(result.err.find(why), std::string::npos) << result.err;
            EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line, no usage: " << result.err;
            EXPECT_EQ(result.out, "");
        }
    }
    // A misused command line keeps its usage.
    for (const auto& args :
         {std::vector<std::string>{good}, std::vector<std::string>{good, good, "--significance=x"}}) {
        const auto result = Run(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find("\nUsage:\n  morvalen compare [flags] <base.json> <new.json>\n"), std::string::npos)
            << result.err;
    }
}

TEST_F(Compare, PrintsAndExportsTheJsonDocument) {
    const std::string base = File("main.json", GoldenReport("main.json"));
    const std::string mr = File("mr.json", GoldenReport("mr.json"));
    const auto result =
        Run({base, mr, "--format", "json", "--max-regression", "10", "--export-json", scratch / "out.json",
             "--export-junit", scratch / "out.xml", "--export-markdown", scratch / "out.md"});
    EXPECT_EQ(result.status, 5) << result.err;
    EXPECT_EQ(ReadFile(scratch / "out.json"), result.out);
    auto document = utils::json::Parse(result.out);
    ASSERT_TRUE(document) << result.out;
    EXPECT_EQ((*document)["base"], base);
    EXPECT_EQ((*document)["new"], mr);
    const auto& entry = (*document)["transactions"][0];
    EXPECT_EQ(entry["transaction"], "GET /a");
    EXPECT_EQ(entry["status"], "changed");
    EXPECT_EQ(entry["base"], utils::json::Parse(R"({"min": 100, "median": 102, "max": 104, "mean": 102.0,
                                                   "stddev": 1.6, "samples": 5})")
                                 .value());
    EXPECT_EQ(entry["new"]["median"], 122);
    EXPECT_EQ(entry["change"], 19.6);
    // The Hodges–Lehmann shift of 120..124 against 100..104 and its exact 95 % interval.
    EXPECT_EQ(entry["changeLow"], 16.7);
    EXPECT_EQ(entry["changeHigh"], 22.5);
    EXPECT_EQ(entry["shift"], 20.0);
    EXPECT_EQ(entry["shiftLow"], 17.0);
    EXPECT_EQ(entry["shiftHigh"], 23.0);
    EXPECT_EQ((*document)["budget"]["checks"][0]["shiftLow"], 17.0);
    EXPECT_EQ((*document)["budget"]["checks"][0]["pAdjusted"], (*document)["budget"]["checks"][0]["p"]);
    EXPECT_EQ(entry["layers"]["sql"]["status"], "changed");
    EXPECT_EQ((*document)["budget"]["status"], "failed");
    EXPECT_NE(ReadFile(scratch / "out.xml").find(R"(tests="1" failures="1")"), std::string::npos);
    EXPECT_NE(ReadFile(scratch / "out.md").find("| GET \\/a | Total | 102 ms | 122 ms | \\+19\\.6\\% "),
              std::string::npos)
        << ReadFile(scratch / "out.md");
}

TEST_F(Compare, RefusesExportFlagsItCannotHonour) {
    const std::string base = File("main.json", SingleRunReport("GET /a", {10}));
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--export-json", "-"}, "invalid argument \"-\" for \"--export-json\" flag"},
        {{"--export-junit", "a.xml", "--export-junit", "b.xml"}, "\"--export-junit\" flag given more than once"},
        {{"--export-markdown", scratch / "no/such/dir/x.md"}, "cannot write the export file"},
        {{"--export-markdown", scratch.Path().string()}, "cannot write the export file"},
    };
    for (const auto& [flags, message] : cases) {
        std::vector<std::string> args = {base, base};
        args.insert(args.end(), flags.begin(), flags.end());
        const auto result = Run(args);
        EXPECT_EQ(result.status, 1) << message;
        EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
    }
}

}  // namespace
}  // namespace morvalen::testing
