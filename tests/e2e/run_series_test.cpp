// `morvalen run --samples` and the performance budget as a CI job uses them:
// the built binary against the stand-in service, which serves scripted
// traces with chosen totals, one list per profiled run in order.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "profiler/records.hpp"
#include "support/service_fixture.hpp"
#include "utils/json.hpp"

namespace morvalen::testing {
namespace {

namespace fs = std::filesystem;

class RunSeries : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        ImportSettings();
    }

    // One run's traces: a trace of `transaction` with `total` ms, the given layers and id "t<total>".
    static standin::ScriptedTraces Ready(std::int64_t total, const std::string& layers = R"({"sql":5})",
                                         const std::string& transaction = "GET /shop/cart") {
        return {fmt::format(R"([{{"transaction":"{}","wallTime":{},"url":"https://t/{}","layers":{},"id":"t{}"}}])",
                            transaction, total, total, layers, total)};
    }
    void ScriptTotals(const std::vector<std::int64_t>& totals) {
        std::vector<standin::ScriptedTraces> runs;
        for (const auto total : totals) runs.push_back(Ready(total));
        service->ScriptTracesInOrder(runs);
    }
    [[nodiscard]] std::string PageUrl() const { return service->BaseUrl() + "/shop/cart"; }
    [[nodiscard]] std::size_t ApiRequests() const { return service->RequestsTo("/apps/api/").size(); }
    [[nodiscard]] std::size_t TracePolls() const {
        return service->RequestsTo("/apps/api/acme/shop/cli-traces").size();
    }
};

TEST_F(RunSeries, TenCurlRunsReportMinMedianMaxAndTheirDrift) {
    ScriptTotals({120, 100, 180, 110, 140, 130, 100, 160, 150, 170});
    auto result = Run({"run", "--samples", "10", "acme/shop", "curl", "-s", PageUrl()});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.err, "");

    // Every run carried its own session; all requests shared one connection.
    const auto pages = service->RequestsTo("/shop/cart");
    ASSERT_EQ(pages.size(), 10u);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        EXPECT_EQ(pages[i].Header("X-MORVALEN-REF"), "ref-" + std::to_string(i + 1));
    }
    EXPECT_EQ(service->RequestsTo("/apps/api/acme/shop/cli-profiling-hash").size(), 10u);
    EXPECT_EQ(TracePolls(), 10u);  // ready at once: one round, one request per run
    const auto api = service->RequestsTo("/apps/api/acme/shop/");
    for (const auto& request : api) EXPECT_EQ(request.peer, api.front().peer);

    std::string expected;
    for (int i = 1; i <= 10; ++i) expected += fmt::format("[Morvalen] Profiling run {} of 10\n", i);
    expected +=
        "\n[Morvalen] Waiting for summaries from backend.."
        "\n\nTransaction:          GET /shop/cart\n"
        "Samples:              10 of 10\n"
        "Median trace URL:     https://t/130\n\n"
        " Name  |    Min     |   Median   |    Max     \n"
        "-------+------------+------------+------------\n"
        " Total |     100 ms |     130 ms |     180 ms \n"
        " sql   |       5 ms |       5 ms |       5 ms \n"
        "\nTotals in run order:  ▃▁█▂▅▄▁▆▅▇\n"
        "\nRe-run this command with the output flag 'morvalen run -o acme/shop ...' to see the output of the "
        "profiled program.\n";
    EXPECT_EQ(result.out, expected);

    // Every trace went to the history, the last run newest; the next series compares against it.
    profiler::RunHistory history;
    ASSERT_TRUE(utils::json::Read(ReadFile(HistoryFile()), history));
    ASSERT_EQ(history["acme/shop"].size(), 10u);
    EXPECT_EQ(history["acme/shop"].front().Id, "t170");
    ScriptTotals({150, 150});
    auto again = Run({"run", "--samples", "2", "acme/shop", "curl", "-s", PageUrl()});
    EXPECT_NE(again.out.find("Totals in run order:  ▁▁\n\nCompare against previous traces:\n* of 170 ms: " +
                             service->BaseUrl() + "/o/acme/shop/trace/t150/compare/t170\n"),
              std::string::npos)
        << again.out;
}

TEST_F(RunSeries, PhpScriptSeriesGivesEachRunItsSessionAndStdinToTheFirst) {
    WriteFile(scratch / "report.php", R"(<?php
$ref = getenv('MORVALEN_REF');
echo "ref=$ref input=" . trim(stream_get_contents(STDIN)) . "\n";
)");
    ScriptTotals({40, 20, 30, 10});
    auto result = Run({"run", "-o", "--samples=4", "acme/shop", "php", scratch / "report.php"}, "piped\n");
    ASSERT_EQ(result.status, 0) << result.err;
    for (const auto* line :
         {"ref=ref-1 input=piped\n", "ref=ref-2 input=\n", "ref=ref-3 input=\n", "ref=ref-4 input=\n"}) {
        EXPECT_NE(result.out.find(line), std::string::npos) << line << result.out;
    }
    // An even count: the lower of the two middle totals.
    EXPECT_NE(result.out.find(" Total |      10 ms |      20 ms |      40 ms \n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Median trace URL:     https://t/20\n"), std::string::npos);
    EXPECT_NE(result.out.find("Totals in run order:  █▃▆▁\n"), std::string::npos);
}

TEST_F(RunSeries, AFailingRunEndsTheSeriesWithItsStatus) {
    // The third run fails; the two before it and itself still report.
    const std::string counter = scratch / "count";
    ScriptTotals({10, 20, 30, 40, 50});
    auto result = Run({"run", "--samples=5", "--max-response-time=1", "acme/shop", "sh", "-c",
                       "n=$(cat " + counter + " 2>/dev/null || echo 0); n=$((n+1)); echo $n > " + counter +
                           "; [ $n -lt 3 ] || exit 3"});
    EXPECT_EQ(result.status, 3) << result.out << result.err;
    EXPECT_EQ(ReadFile(counter), "3\n");
    EXPECT_EQ(service->RequestsTo("/apps/api/acme/shop/cli-profiling-hash").size(), 3u);
    EXPECT_NE(result.out.find("Samples:              3 of 3\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("Profiling run 4"), std::string::npos);
    // The command's status wins: no budget is evaluated.
    EXPECT_EQ(result.out.find("Performance budget"), std::string::npos);
    EXPECT_TRUE(result.err.starts_with("Error: \nexit status 3\n")) << result.err;
}

TEST_F(RunSeries, BudgetsPassOrFailTheJob) {
    struct Case {
        std::vector<std::string> flags;
        int status;
        std::string block;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--max-response-time=200", "--max-layer", "sql=5", "--max-layer=io=1"},
         0,
         "\nPerformance budget:\n"
         "[OK]   GET /shop/cart: median response time 200 ms, limit 200 ms\n"
         "[OK]   GET /shop/cart: median sql time 5 ms, limit 5 ms\n"
         "[OK]   GET /shop/cart: median io time 0 ms, limit 1 ms\n",
         ""},
        {{"--max-response-time=150", "--max-layer=sql=4"},
         5,
         "\nPerformance budget:\n"
         "[FAIL] GET /shop/cart: median response time 200 ms, limit 150 ms\n"
         "[FAIL] GET /shop/cart: median sql time 5 ms, limit 4 ms\n",
         "Error: performance budget exceeded: GET /shop/cart: median response time 200 ms, limit 150 ms; "
         "GET /shop/cart: median sql time 5 ms, limit 4 ms\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.flags));
        ScriptTotals({300, 200, 100});
        std::vector<std::string> args = {"run", "--samples=3"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        args.insert(args.end(), {"acme/shop", "curl", "-s", PageUrl()});
        auto result = Run(args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_TRUE(result.out.ends_with(c.block)) << result.out;
        EXPECT_EQ(result.err, c.err);
    }
}

TEST_F(RunSeries, AnUncheckableBudgetIsStatusSixUnlessFailOpen) {
    // The single run is profiled but its summary never comes.
    service->ScriptTracesInOrder({{""}});
    auto missing = Run({"run", "--max-response-time=100", "acme/shop", "curl", "-s", PageUrl()});
    EXPECT_EQ(missing.status, 6);
    EXPECT_EQ(missing.err, "Error: cannot check the performance budget: the run got no summary\n");
    EXPECT_EQ(TracePolls(), 5u);

    // Unprofiled: the session was refused.
    service->Script("/apps/api/acme/shop/cli-profiling-hash", {429, R"({"message":"Quota exceeded"})"});
    auto refused = Run({"run", "--max-layer=sql=1", "acme/shop", "sh", "-c", "exit 0"});
    EXPECT_EQ(refused.status, 6);
    EXPECT_EQ(refused.err, "Error: cannot check the performance budget: the run was not profiled\n");
    auto open = Run({"run", "--fail-open", "--max-layer=sql=1", "acme/shop", "sh", "-c", "exit 0"});
    EXPECT_EQ(open.status, 0);
    EXPECT_EQ(open.err, "[Morvalen] Performance budget not checked: the run was not profiled\n");
    // A wrapped command's own status is passed on as it is, without the tool's line.
    auto own = Run({"run", "--fail-open", "--max-layer=sql=1", "acme/shop", "sh", "-c", "exit 6"});
    EXPECT_EQ(own.status, 6);
    EXPECT_TRUE(own.err.starts_with("Error: \nexit status 6\n")) << own.err;
    service->Unscript("/apps/api/acme/shop/cli-profiling-hash");

    // A failed summary request.
    service->Script("/apps/api/acme/shop/cli-traces", {302, "", "text/plain", 0, "ftp://elsewhere.test/"});
    env.push_back("MORVALEN_FAIL_OPEN=true");
    auto failed = Run({"run", "--samples=2", "--max-response-time=100", "acme/shop", "curl", "-s", PageUrl()});
    EXPECT_EQ(failed.status, 0) << failed.out;
    EXPECT_TRUE(failed.err.starts_with("[Morvalen] Performance budget not checked: a summary could not be fetched: "))
        << failed.err;
}

TEST_F(RunSeries, RegressionAgainstABaselineFileOrTheHistory) {
    // The main branch's job writes the baseline report.
    ScriptTotals({100, 90, 110});
    auto main = Run({"run", "--samples=3", "--format=json", "acme/shop", "curl", "-s", PageUrl()});
    ASSERT_EQ(main.status, 0) << main.err;
    WriteFile(scratch / "main.json", main.out);
    EXPECT_EQ(ReadFile(HistoryFile()), "{}");  // JSON without a history budget leaves it alone

    ScriptTotals({120, 100, 130});
    auto slower = Run({"run", "--samples=3", "--baseline", scratch / "main.json", "--max-regression=15", "acme/shop",
                       "curl", "-s", PageUrl()});
    EXPECT_EQ(slower.status, 5);
    EXPECT_TRUE(slower.out.ends_with(
        "\nPerformance budget:\n"
        "[FAIL] GET /shop/cart: median response time 120 ms against baseline 100 ms (+20.0%), limit +15%\n"))
        << slower.out;
    EXPECT_EQ(slower.err,
              "Error: performance budget exceeded: GET /shop/cart: median response time 120 ms against baseline 100 ms "
              "(+20.0%), limit +15%\n");

    // From the history: the text series above recorded 120 100 130; their median is 120.
    ScriptTotals({130, 138, 125});
    auto fromHistory = Run({"run", "--samples=3", "--max-regression=10", "acme/shop", "curl", "-s", PageUrl()});
    EXPECT_EQ(fromHistory.status, 0) << fromHistory.err;
    EXPECT_TRUE(fromHistory.out.ends_with(
        "[OK]   GET /shop/cart: median response time 130 ms against baseline 120 ms (+8.3%), limit +10%\n"))
        << fromHistory.out;

    // Another transaction has no baseline and does not fail.
    service->ScriptTracesInOrder({Ready(999, "{}", "GET /new")});
    auto fresh = Run({"run", "--max-regression=1", "--format=json", "acme/shop", "curl", "-s", PageUrl()});
    EXPECT_EQ(fresh.status, 0);
    auto report = utils::json::Parse(fresh.out);
    ASSERT_TRUE(report) << fresh.out;
    EXPECT_EQ(
        (*report)["budget"].dump(),
        R"([{"actual":999,"baseline":null,"check":"max-regression","limit":1,"ok":true,"transaction":"GET /new"}])");
    // Reading the history records the run, so a CI job builds its own baseline.
    EXPECT_NE(ReadFile(HistoryFile()).find(R"("id":"t999")"), std::string::npos);
}

TEST_F(RunSeries, JsonReportOfASeries) {
    service->ScriptTracesInOrder({Ready(30, R"({"sql":10})"), Ready(7, "null", "GET /a"), Ready(10, "{}")});
    auto result =
        Run({"run", "--samples=3", "--format", "json", "--max-layer=sql=9", "acme/shop", "curl", "-s", PageUrl()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(result.out.ends_with("\n"));
    EXPECT_EQ(result.out.find("Profiling run"), std::string::npos);
    auto report = utils::json::Parse(result.out);
    ASSERT_TRUE(report) << result.out;
    EXPECT_EQ((*report)["samples"], 3);
    const auto& transactions = (*report)["transactions"];
    ASSERT_EQ(transactions.size(), 2u);
    EXPECT_EQ(transactions[0]["transaction"], "GET /a");
    const auto& cart = transactions[1];
    EXPECT_EQ(cart["count"], 2);
    EXPECT_EQ(cart["wallTime"].dump(), R"({"max":30,"median":10,"min":10})");
    EXPECT_EQ(cart["layers"].dump(), R"({"sql":{"max":10,"median":0,"min":0}})");
    EXPECT_EQ(cart["medianTrace"]["id"], "t10");
    EXPECT_EQ(cart["traces"].size(), 2u);
    EXPECT_EQ((*report)["budget"].dump(),
              R"([{"actual":0,"check":"max-layer","layer":"sql","limit":9,"ok":true,"transaction":"GET /a"},)"
              R"({"actual":0,"check":"max-layer","layer":"sql","limit":9,"ok":true,"transaction":"GET /shop/cart"}])");
    // Keys in the report's own order.
    EXPECT_TRUE(result.out.starts_with("{\n  \"samples\": 3,\n  \"transactions\": [\n")) << result.out;

    // A single run with a budget: the budget next to the traces.
    service->ScriptTracesInOrder({Ready(50)});
    auto single = Run({"run", "--format=json", "--max-response-time=40", "acme/shop", "curl", "-s", PageUrl()});
    EXPECT_EQ(single.status, 5);
    auto singleReport = utils::json::Parse(single.out);
    ASSERT_TRUE(singleReport) << single.out;
    EXPECT_EQ((*singleReport)["traces"].size(), 1u);
    EXPECT_EQ((*singleReport)["budget"][0]["ok"], false);
}

TEST_F(RunSeries, BadInputRunsNothingAndAsksNothing) {
    WriteFile(scratch / "notjson.json", "{");
    WriteFile(scratch / "notreport.json", R"({"token":"x"})");
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--samples=0"}, R"(invalid argument "0" for "--samples" flag: must be between 1 and 100)"},
        {{"--samples=101"}, R"(invalid argument "101" for "--samples" flag: must be between 1 and 100)"},
        {{"--samples=2", "--sampling=50"}, "cannot use --samples together with --sampling below 100"},
        {{"--max-layer", "sql"}, R"(invalid argument "sql" for "--max-layer" flag: must be NAME=MILLISECONDS)"},
        {{"--max-layer==50"}, R"(invalid argument "=50" for "--max-layer" flag: must be NAME=MILLISECONDS)"},
        {{"--max-layer=sql=abc"}, R"(invalid argument "sql=abc" for "--max-layer" flag: must be NAME=MILLISECONDS)"},
        {{"--max-layer=sql=-1"}, R"(invalid argument "sql=-1" for "--max-layer" flag: must be NAME=MILLISECONDS)"},
        {{"--max-response-time=0"},
         R"(invalid argument "0" for "--max-response-time" flag: must be a positive number of milliseconds)"},
        {{"--max-response-time=-5"},
         R"(invalid argument "-5" for "--max-response-time" flag: must be a positive number of milliseconds)"},
        {{"--max-regression=0"}, R"(invalid argument "0" for "--max-regression" flag: must be between 1 and 1000)"},
        {{"--max-regression=1001"},
         R"(invalid argument "1001" for "--max-regression" flag: must be between 1 and 1000)"},
        {{"--max-regression=ten"},
         R"(invalid argument "ten" for "--max-regression" flag: parsing "ten": invalid syntax)"},
        {{"--baseline", scratch / "notjson.json"}, "--baseline needs --max-regression"},
        {{"--max-regression=5", "--baseline", scratch / "missing.json"},
         "cannot read the baseline file \"" + scratch / "missing.json" + "\": "},
        {{"--max-regression=5", "--baseline", scratch / "notjson.json"},
         "the baseline file \"" + scratch / "notjson.json" + "\" is not JSON: "},
        {{"--max-regression=5", "--baseline", scratch / "notreport.json"},
         "the baseline file \"" + scratch / "notreport.json" +
             "\" is not a report written by 'morvalen run --format json'\n"},
    };
    const auto before = service->Requests().size();
    for (const auto& [flags, error] : cases) {
        SCOPED_TRACE(::testing::PrintToString(flags));
        std::vector<std::string> args = {"run"};
        args.insert(args.end(), flags.begin(), flags.end());
        args.insert(args.end(), {"acme/shop", "touch", scratch / "ran"});
        auto result = Run(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.starts_with("Error: " + error)) << result.err;
        EXPECT_FALSE(fs::exists(scratch / "ran"));
    }
    EXPECT_EQ(service->Requests().size(), before);
}

}  // namespace
}  // namespace morvalen::testing
