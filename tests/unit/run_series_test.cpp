// Repeated runs and the performance budget: the statistics and checks on
// their own, and series of `run` in-process on the fake transport with the
// polling pauses recorded instead of slept.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commands/run_series.hpp"
#include "support/cli_runner.hpp"
#include "support/fake_http.hpp"
#include "support/in_process.hpp"
#include "utils/json.hpp"

namespace morvalen {
namespace {

using std::chrono::milliseconds;
using testing::ReadFile;
using testing::WriteFile;

profiler::Trace MakeTrace(std::string transaction, std::int64_t total, std::map<std::string, std::int64_t> layers,
                          std::string id) {
    return {std::move(transaction), total, "https://t/" + id, std::move(layers), std::move(id)};
}

TEST(SeriesStatistics, MediansAreMeasuredValuesTheLowerOneForAnEvenCount) {
    struct Case {
        std::vector<std::int64_t> values;
        commands::Spread expected;
    };
    for (const auto& c : std::vector<Case>{{{7}, {7, 7, 7}},
                                           {{30, 10, 20}, {10, 20, 30}},
                                           {{40, 10, 30, 20}, {10, 20, 40}},
                                           {{5, 5, 5, 5}, {5, 5, 5}},
                                           {{}, {0, 0, 0}}}) {
        const auto spread = commands::SpreadOf(c.values);
        EXPECT_EQ(std::tie(spread.min, spread.median, spread.max),
                  std::tie(c.expected.min, c.expected.median, c.expected.max))
            << ::testing::PrintToString(c.values);
    }
}

TEST(SeriesStatistics, GroupsByTransactionAndCountsMissingLayersAsZero) {
    const auto groups = commands::GroupByTransaction({
        MakeTrace("GET /b", 100, {{"sql", 40}, {"php", 60}}, "b1"),
        MakeTrace("GET /a", 9, {}, "a1"),
        MakeTrace("GET /b", 300, {{"php", 300}}, "b2"),
        MakeTrace("GET /b", 200, {{"sql", 50}, {"php", 150}}, "b3"),
        MakeTrace("GET /b", 400, {{"sql", 10}, {"php", 390}}, "b4"),
    });
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].transaction, "GET /a");
    EXPECT_EQ(groups[0].median.Id, "a1");
    EXPECT_TRUE(groups[0].layers.empty());
    const auto& b = groups[1];
    EXPECT_EQ(b.traces.size(), 4u);
    EXPECT_EQ(b.traces[1].Id, "b2");  // run order kept
    EXPECT_EQ(b.total.median, 200);
    EXPECT_EQ(b.median.Id, "b3");
    // sql over 40, 0 (missing), 50, 10: the lower middle of 0 10 40 50.
    EXPECT_EQ(b.layers.at("sql").min, 0);
    EXPECT_EQ(b.layers.at("sql").median, 10);
    EXPECT_EQ(b.layers.at("sql").max, 50);
    EXPECT_EQ(b.layers.at("php").median, 150);
    EXPECT_EQ(commands::SeriesTable(b),
              " Name  |    Min     |   Median   |    Max     \n"
              "-------+------------+------------+------------\n"
              " Total |     100 ms |     200 ms |     400 ms \n"
              " php   |      60 ms |     150 ms |     390 ms \n"
              " sql   |       0 ms |      10 ms |      50 ms \n");
}

TEST(SeriesStatistics, BarChartScalesFromMinToMax) {
    EXPECT_EQ(commands::BarChart({10, 80, 45, 10, 80}), "▁█▅▁█");
    EXPECT_EQ(commands::BarChart({0, 1, 2, 3, 4, 5, 6, 7}), "▁▂▃▄▅▆▇█");
    EXPECT_EQ(commands::BarChart({42, 42, 42}), "▁▁▁");
    EXPECT_EQ(commands::BarChart({}), "");
}

TEST(Budget, FlagsAreCheckedBeforeAnythingRuns) {
    struct Case {
        commands::BudgetFlags flags;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {{.maxLayers = {"sql"}}, R"(invalid argument "sql" for "--max-layer" flag: must be NAME=MILLISECONDS)"},
        {{.maxLayers = {"=50"}}, R"(invalid argument "=50" for "--max-layer" flag: must be NAME=MILLISECONDS)"},
        {{.maxLayers = {"sql=abc"}}, R"(invalid argument "sql=abc" for "--max-layer" flag: must be NAME=MILLISECONDS)"},
        {{.maxLayers = {"sql=-1"}}, R"(invalid argument "sql=-1" for "--max-layer" flag: must be NAME=MILLISECONDS)"},
        {{.maxLayers = {"sql=0", "php=1_000"}}, ""},
        {{.maxResponseTime = 0},
         R"(invalid argument "0" for "--max-response-time" flag: must be a positive number of milliseconds)"},
        {{.maxResponseTime = -3},
         R"(invalid argument "-3" for "--max-response-time" flag: must be a positive number of milliseconds)"},
        {{.maxRegression = 0}, R"(invalid argument "0" for "--max-regression" flag: must be between 1 and 1000)"},
        {{.maxRegression = 1001}, R"(invalid argument "1001" for "--max-regression" flag: must be between 1 and 1000)"},
        {{.maxRegression = 1000}, ""},
        {{.baselineFile = "main.json"}, "--baseline needs --max-regression"},
    };
    for (const auto& c : cases) {
        auto budget = commands::BudgetFromFlags(c.flags);
        EXPECT_EQ(budget ? "" : budget.error(), c.error);
    }
    auto layers = commands::BudgetFromFlags({.maxLayers = {"sql=0", "php=0x10"}});
    ASSERT_TRUE(layers);
    EXPECT_EQ(layers->maxLayers[1].layer, "php");
    EXPECT_EQ(layers->maxLayers[1].milliseconds, 16);
}

TEST(Budget, BaselineReportsOfOneRunOrOfASeries) {
    testing::ScratchDir dir;
    WriteFile(dir / "single.json",
              R"({"traces":[{"transaction":"GET /a","wallTime":30},{"transaction":"GET /a","wallTime":10},)"
              R"({"transaction":"GET /b","wallTime":7}]})");
    WriteFile(
        dir / "series.json",
        R"({"samples":3,"transactions":[{"transaction":"GET /a","count":3,"wallTime":{"min":1,"median":12,"max":20}}]})");
    WriteFile(dir / "broken.json", R"({"traces":)");
    WriteFile(dir / "other.json", R"({"apps":{}})");
    WriteFile(dir / "badseries.json", R"({"transactions":[{"transaction":"GET /a","wallTime":12}]})");

    auto single = commands::ReadBaselineReport(dir / "single.json");
    ASSERT_TRUE(single) << single.error();
    EXPECT_EQ(*single, (std::map<std::string, std::int64_t>{{"GET /a", 10}, {"GET /b", 7}}));
    auto series = commands::ReadBaselineReport(dir / "series.json");
    ASSERT_TRUE(series) << series.error();
    EXPECT_EQ(*series, (std::map<std::string, std::int64_t>{{"GET /a", 12}}));

    const std::vector<std::pair<std::string, std::string>> failures = {
        {"missing.json", "cannot read the baseline file \"" + dir / "missing.json" + "\": "},
        {"broken.json", "the baseline file \"" + dir / "broken.json" + "\" is not JSON: "},
        {"other.json",
         "the baseline file \"" + dir / "other.json" + "\" is not a report written by 'morvalen run --format json'"},
        {"badseries.json", "the baseline file \"" + dir / "badseries.json" +
                               "\" is not a report written by 'morvalen run --format json'"},
    };
    for (const auto& [name, start] : failures) {
        auto read = commands::ReadBaselineReport(dir / name);
        ASSERT_FALSE(read) << name;
        EXPECT_TRUE(read.error().starts_with(start)) << read.error();
    }
}

TEST(Budget, ChecksEveryTransactionAgainstItsLimits) {
    const auto groups = commands::GroupByTransaction({
        MakeTrace("GET /a", 100, {{"sql", 30}}, "a1"),
        MakeTrace("GET /a", 120, {{"sql", 50}}, "a2"),
        MakeTrace("GET /b", 50, {}, "b1"),
    });
    commands::Budget budget;
    budget.maxResponseTime = 100;
    budget.maxLayers = {{"sql", 40}};
    budget.maxRegression = 10;
    // History, newest first: GET /a's 5 newest are 90 95 200 80 85 (median 90); the 6th is left out.
    std::vector<profiler::RecordedTrace> previous;
    for (const std::int64_t total : {90, 95, 200, 80, 85, 1})
        previous.push_back({MakeTrace("GET /a", total, {}, "old"), ""});
    const auto checks = commands::CheckBudget(budget, groups, previous);
    ASSERT_EQ(checks.size(), 6u);
    std::vector<std::string> described;
    for (const auto& check : checks) described.push_back((check.ok ? "OK " : "FAIL ") + check.Describe());
    EXPECT_EQ(described, (std::vector<std::string>{
                             "OK GET /a: median response time 100 ms, limit 100 ms",
                             "OK GET /a: median sql time 30 ms, limit 40 ms",
                             "FAIL GET /a: median response time 100 ms against baseline 90 ms (+11.1%), limit +10%",
                             "OK GET /b: median response time 50 ms, limit 100 ms",
                             "OK GET /b: median sql time 0 ms, limit 40 ms",
                             "OK GET /b: no baseline, regression not checked",
                         }));
    EXPECT_EQ(checks[2].baseline, 90);
    EXPECT_EQ(checks[5].baseline, std::nullopt);

    // A baseline report replaces the history; exactly at the limit passes.
    budget.baseline = std::map<std::string, std::int64_t>{{"GET /b", 50}, {"GET /a", 91}};
    const auto fromFile = commands::CheckBudget(budget, groups, previous);
    EXPECT_TRUE(fromFile[2].ok);
    EXPECT_EQ(fromFile[2].baseline, 91);
    EXPECT_TRUE(fromFile[5].ok);
    EXPECT_EQ(fromFile[5].Describe(), "GET /b: median response time 50 ms against baseline 50 ms (+0.0%), limit +10%");
}

// The traces of one profiled run, answered once `readyAfterPolls` polls
// have answered "not ready"; empty traces: never ready.
struct ScriptedRun {
    std::string traces;
    int readyAfterPolls = 0;
};

// A service on the fake transport: each profiling session gets the next
// scripted run, and cli-traces answers by the reference in the request body.
class RunSeries : public ::testing::Test {
protected:
    static constexpr const char* kBase = "https://service.test";
    static constexpr const char* kTraces = "/apps/api/acme/shop/cli-traces";

    void SetUp() override {
        env = testing::BaseEnvironment(scratch);
        fake.Stub("POST", "/apps/api/cli-settings",
                  {200, R"({"apps":{"acme/shop":{"organization":"acme","name":"shop"}}})"});
        fake.Respond("POST", "/apps/api/acme/shop/cli-profiling-hash", [this](const testing::FakeRequest&) {
            const std::string reference = "ref-" + std::to_string(++sessions);
            if (!pending.empty()) {
                byReference[reference] = pending.front();
                pending.erase(pending.begin());
            }
            return testing::FakeAnswer{200,
                                       fmt::format(R"({{"session":"session-{}","uuid":"{}"}})", sessions, reference)};
        });
        fake.Respond("POST", kTraces, [this](const testing::FakeRequest& request) {
            auto body = utils::json::Parse(request.body);
            const std::string reference = body ? body->value("ref", "") : "";
            const int polled = pollsByReference[reference]++;
            const auto run = byReference.find(reference);
            const bool ready =
                run != byReference.end() && !run->second.traces.empty() && polled >= run->second.readyAfterPolls;
            return testing::FakeAnswer{200, R"({"traces":)" + (ready ? run->second.traces : "[]") + "}"};
        });
        ASSERT_EQ(RunInProcess({"import", testing::kToken, "--endpoint", kBase}).status, 0);
    }
    void TearDown() override {
        for (const auto& unmet : fake.Unmet()) ADD_FAILURE() << unmet;
    }

    testing::InProcessOutcome RunInProcess(const std::vector<std::string>& args) {
        return testing::RunCommandLineInProcess(args, {.env = env, .network = fake.Network()});
    }
    // The traces of one run: one trace of `transaction` with `total` ms and the given layers.
    static ScriptedRun Ready(std::int64_t total, const std::string& layers = "{}",
                             const std::string& transaction = "GET /cart", int after = 0) {
        static int id = 0;
        return {fmt::format(R"([{{"transaction":"{}","wallTime":{},"url":"https://t/{}","layers":{},"id":"t{}"}}])",
                            transaction, total, ++id, layers, id),
                after};
    }
    // The runs of the sessions to come, in order.
    void ScriptRuns(std::vector<ScriptedRun> runs) { pending = std::move(runs); }
    // How many cli-traces requests each reference got.
    [[nodiscard]] std::map<std::string, int> PollsPerRun() const { return pollsByReference; }

    testing::ScratchDir scratch;
    std::vector<std::string> env;
    testing::FakeHttp fake;
    int sessions = 0;
    std::vector<ScriptedRun> pending;
    std::map<std::string, ScriptedRun> byReference;
    std::map<std::string, int> pollsByReference;
};

TEST_F(RunSeries, SummariesReadyAtOnceWaitOneRound) {
    std::vector<ScriptedRun> next;
    for (int i = 0; i < 10; ++i) next.push_back(Ready(100 + i));
    ScriptRuns(next);
    auto result = RunInProcess({"run", "--samples", "10", "acme/shop", "true"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.sleeps, std::vector<milliseconds>(1, milliseconds(1000)));
    EXPECT_EQ(fake.RequestsTo("/apps/api/acme/shop/cli-profiling-hash").size(), 10u);
    const auto polls = PollsPerRun();
    EXPECT_EQ(polls.size(), 10u);
    for (const auto& [reference, count] : polls) EXPECT_EQ(count, 1) << reference;
    for (int i = 1; i <= 10; ++i)
        EXPECT_NE(result.out.find(fmt::format("[Morvalen] Profiling run {} of 10\n", i)), std::string::npos);
    EXPECT_NE(result.out.find("Samples:              10 of 10\n"), std::string::npos) << result.out;
}

TEST_F(RunSeries, PollingRoundsNeverAskARunMoreThanFiveTimes) {
    ScriptRuns({Ready(10, "{}", "GET /cart", 2), {"", 0}, Ready(30, "{}", "GET /cart", 0)});
    auto result = RunInProcess({"run", "--samples", "3", "acme/shop", "true"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.sleeps, std::vector<milliseconds>(5, milliseconds(1000)));
    EXPECT_EQ(PollsPerRun(), (std::map<std::string, int>{{"ref-1", 3}, {"ref-2", 5}, {"ref-3", 1}}));
    EXPECT_NE(result.out.find("Samples:              2 of 3\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\n[Morvalen] 1 of 3 runs have no summary yet: " + std::string(kBase) +
                              "/o/acme/shop/traces\n"),
              std::string::npos)
        << result.out;
}

TEST_F(RunSeries, ABudgetWithoutSummariesCannotBeChecked) {
    ScriptRuns({{"", 0}, {"", 0}});
    auto failed = RunInProcess({"run", "--samples=2", "--max-response-time=100", "-o", "acme/shop", "true"});
    EXPECT_EQ(failed.status, 6);
    EXPECT_EQ(failed.err, "Error: cannot check the performance budget: no run got a summary\n");
    EXPECT_EQ(failed.out.find("Performance budget:"), std::string::npos);

    env.push_back("MORVALEN_FAIL_OPEN=1");
    ScriptRuns({{"", 0}});
    auto open = RunInProcess({"run", "--max-response-time=100", "-o", "acme/shop", "true"});
    EXPECT_EQ(open.status, 0);
    EXPECT_EQ(open.err, "[Morvalen] Performance budget not checked: the run got no summary\n");
}

}  // namespace
}  // namespace morvalen
