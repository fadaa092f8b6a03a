// Series of `run` in-process on the fake transport, with the polling pauses
// recorded instead of slept: how summaries are waited for.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commands/summary_collector.hpp"
#include "support/fake_http.hpp"
#include "support/fake_service.hpp"
#include "support/in_process.hpp"
#include "support/traces.hpp"

namespace morvalen {
namespace {

using std::chrono::milliseconds;

using testing::ScriptedRun;

// Series on the fake service, each session with the next scripted run.
class RunSeries : public testing::FakeService {
protected:
    void SetUp() override {
        FakeService::SetUp();
        ScriptSessions();
    }
    // The traces of one run: one trace of `transaction` with `total` ms and the given layers.
    static ScriptedRun Ready(std::int64_t total, const std::string& layers = "{}",
                             const std::string& transaction = "GET /cart", int after = 0) {
        static int id = 0;
        return {testing::TraceAnswer(transaction, total, layers, fmt::format("t{}", ++id)), after};
    }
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
    EXPECT_EQ(open.err, "[Morvalen] Performance budget not checked: no run got a summary\n");
}

// A service whose every poll takes seven seconds: the wait ends 30 seconds
// after the first poll, whatever the number of runs, instead of growing with it.
TEST(SummaryWait, EndsThirtySecondsAfterTheFirstPoll) {
    testing::FakeHttp fake;
    fake.Stub("POST", "/apps/api/acme/shop/cli-traces", {200, R"({"traces":[]})"});
    testing::InProcessContext world({.network = fake.Network()});
    auto clock = std::chrono::steady_clock::time_point{};
    world.ctx.now = [&clock] { return clock += std::chrono::seconds(7); };
    profiler::Settings settings{"token", std::map<std::string, profiler::Application>{}, "https://service.test"};
    const profiler::Application shop{"acme", "shop", std::nullopt, ""};
    std::vector<commands::CollectedSummary> runs;
    for (std::size_t run = 1; run <= 4; ++run) runs.push_back({.run = run, .reference = "ref-" + std::to_string(run)});
    const auto collected = commands::CollectSummaries(world.ctx, settings, shop, runs);
    // Polls start 0, 7, 14, 21 and 28 s after the first; the next would start at 35 s.
    EXPECT_EQ(fake.RequestsTo("/apps/api/acme/shop/cli-traces").size(), 5u);
    EXPECT_EQ(world.sleeps.size(), 2u);
    for (const auto& run : collected) EXPECT_TRUE(run.traces.empty() && !run.failure);
}

}  // namespace
}  // namespace morvalen
