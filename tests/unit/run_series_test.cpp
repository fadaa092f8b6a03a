// Series of `run` in-process on the fake transport, with the polling pauses
// recorded instead of slept: how summaries are waited for.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commands/summary_collector.hpp"
#include "support/fake_http.hpp"
#include "support/fake_service.hpp"
#include "support/in_process.hpp"
#include "support/traces.hpp"
#include "utils/json.hpp"

namespace morvalen {
namespace {

using std::chrono::milliseconds;

// The pauses of `rounds` polling rounds: the first is shortened by the time
// since the last run ended (a moment here), the others are whole.
::testing::AssertionResult PausesOfRounds(const std::vector<milliseconds>& sleeps, std::size_t rounds) {
    if (sleeps.size() != rounds) return ::testing::AssertionFailure() << sleeps.size() << " pauses";
    for (std::size_t i = 0; i < sleeps.size(); ++i) {
        const bool whole = sleeps[i] == milliseconds(1000);
        if (i == 0 ? !(sleeps[i] > milliseconds(500) && sleeps[i] <= milliseconds(1000)) : !whole)
            return ::testing::AssertionFailure() << "pause " << i << ": " << sleeps[i].count() << " ms";
    }
    return ::testing::AssertionSuccess();
}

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
    EXPECT_TRUE(PausesOfRounds(result.sleeps, 1));
    EXPECT_EQ(fake.RequestsTo("/apps/api/acme/shop/cli-profiling-hash").size(), 10u);
    const auto polls = PollsPerRun();
    EXPECT_EQ(polls.size(), 10u);
    for (const auto& [reference, count] : polls) EXPECT_EQ(count, 1) << reference;
    for (int i = 1; i <= 10; ++i)
        EXPECT_NE(result.err.find(fmt::format("[Morvalen] Profiling run {} of 10: 0.0 s\n", i)), std::string::npos);
    EXPECT_NE(result.out.find("Samples:              10 of 10\n"), std::string::npos) << result.out;
}

TEST_F(RunSeries, ProgressGoesToStandardErrorRedrawnOnATerminal) {
    // Each run takes two seconds of the context's clock.
    std::chrono::steady_clock::time_point now{};
    const utils::ProcessRunner twoSeconds =
        [&now](const utils::ProcessSpec&) -> std::expected<utils::ProcessResult, std::string> {
        now += std::chrono::seconds(2);
        return utils::ProcessResult{};
    };
    const auto clock = [&now] { return now; };
    for (const std::string format : {"text", "json"}) {
        SCOPED_TRACE(format);
        ScriptRuns({Ready(100), Ready(110)});
        std::vector<std::string> terminalEnv = env;
        terminalEnv.push_back("TERM=xterm");
        auto onTerminal = testing::RunCommandLineInProcess(
            {"run", "--warmup=1", "--samples=2", "--format=" + format, "acme/shop", "true"}, {.env = terminalEnv,
                                                                                              .network = fake.Network(),
                                                                                              .processes = twoSeconds,
                                                                                              .now = clock,
                                                                                              .errIsTerminal = true});
        EXPECT_EQ(onTerminal.status, 0) << onTerminal.err;
        EXPECT_TRUE(onTerminal.err.starts_with(
            "\r\x1b[K[Morvalen] warm-up 1 of 1, 0.0 s elapsed"
            "\r\x1b[K\r\x1b[K[Morvalen] run 1 of 2, 2.0 s elapsed, about 4.0 s left, last run 2.0 s"
            "\r\x1b[K\r\x1b[K[Morvalen] run 2 of 2, 4.0 s elapsed, about 2.0 s left, last run 2.0 s"
            "\r\x1b[K[Morvalen] waiting for summaries, 6.0 s elapsed, last run 2.0 s"
            "\r\x1b[K"))
            << onTerminal.err;
        EXPECT_EQ(onTerminal.out.find("run 1 of 2"), std::string::npos) << onTerminal.out;
        EXPECT_EQ(onTerminal.out.find("Waiting"), std::string::npos) << onTerminal.out;

        ScriptRuns({Ready(100), Ready(110)});
        terminalEnv.back() = "TERM=dumb";
        auto dumb = testing::RunCommandLineInProcess({"run", "--samples=2", "--format=" + format, "acme/shop", "true"},
                                                     {.env = terminalEnv,
                                                      .network = fake.Network(),
                                                      .processes = twoSeconds,
                                                      .now = clock,
                                                      .errIsTerminal = true});
        EXPECT_TRUE(
            dumb.err.starts_with("[Morvalen] Profiling run 1 of 2: 2.0 s\n"
                                 "[Morvalen] Profiling run 2 of 2: 2.0 s\n"
                                 "[Morvalen] Waiting for summaries from backend..\n"))
            << dumb.err;
        EXPECT_EQ(dumb.out.find("run 1 of 2"), std::string::npos) << dumb.out;
    }
}

TEST_F(RunSeries, PollingRoundsNeverAskARunMoreThanFiveTimes) {
    ScriptRuns({Ready(10, "{}", "GET /cart", 2), {"", 0}, Ready(30, "{}", "GET /cart", 0)});
    auto result = RunInProcess({"run", "--samples", "3", "acme/shop", "true"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(PausesOfRounds(result.sleeps, 5));
    EXPECT_EQ(PollsPerRun(), (std::map<std::string, int>{{"ref-1", 3}, {"ref-2", 5}, {"ref-3", 1}}));
    EXPECT_NE(result.out.find("Samples:              2 of 3\n"), std::string::npos) << result.out;
    // Said on standard error, whatever the format, so a job log shows it.
    EXPECT_TRUE(
        result.err.ends_with("[Morvalen] Waiting for summaries from backend..\n[Morvalen] 1 of 3 runs have no "
                             "summary yet: " +
                             std::string(kBase) + "/o/acme/shop/traces\n"))
        << result.err;
    auto json = RunInProcess({"run", "--samples", "2", "--format", "json", "acme/shop", "true"});
    EXPECT_TRUE(json.err.ends_with("\n[Morvalen] 2 of 2 runs have no summary yet: " + std::string(kBase) +
                                   "/o/acme/shop/traces\n"))
        << json.err;
}

// A session request that timed out is not made again: every later run would
// wait out the same limit first.
TEST_F(RunSeries, ASessionThatTimedOutIsNotAskedForAgain) {
    fake.Stub("POST", "/apps/api/acme/shop/cli-profiling-hash",
              {200, "", {}, "no answer from the service within 60 s"});
    auto result = RunInProcess({"run", "--samples", "3", "acme/shop", "true"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(fake.RequestsTo("/apps/api/acme/shop/cli-profiling-hash").size(), 1u);
    const std::string told =
        "[Morvalen] The service did not answer in time: the later runs of this series run "
        "unprofiled, without asking it again.\n";
    const auto first = result.out.find(told);
    EXPECT_NE(first, std::string::npos) << result.out;
    EXPECT_EQ(result.out.find(told, first + 1), std::string::npos) << result.out;

    // Another failure leaves the next run free to ask.
    fake.Stub("POST", "/apps/api/acme/shop/cli-profiling-hash", {200, "", {}, "connection refused"});
    auto refused = RunInProcess({"run", "--samples", "3", "acme/shop", "true"});
    EXPECT_EQ(fake.RequestsTo("/apps/api/acme/shop/cli-profiling-hash").size(), 4u);
    EXPECT_EQ(refused.out.find(told), std::string::npos);
    fake.Stub("POST", "/apps/api/acme/shop/cli-profiling-hash", {200, R"({"session":"s","uuid":"ref-9"})"});
    ScriptRuns({Ready(10)});
    EXPECT_EQ(RunInProcess({"run", "--samples", "2", "acme/shop", "true"}).status, 0);
}

TEST_F(RunSeries, ABudgetWithoutSummariesCannotBeChecked) {
    ScriptRuns({{"", 0}, {"", 0}});
    auto failed = RunInProcess({"run", "--samples=2", "--max-response-time=100", "-o", "acme/shop", "true"});
    EXPECT_EQ(failed.status, 6);
    const std::string missing =
        "[Morvalen] {} of {} runs have no summary yet: " + std::string(kBase) + "/o/acme/shop/traces\n";
    // After the progress lines, each on a line of its own.
    EXPECT_TRUE(failed.err.ends_with("summaries from backend..\n" + fmt::format(fmt::runtime(missing), 2, 2) +
                                     "Error: cannot check the performance budget: no run got a summary\n"))
        << failed.err;
    EXPECT_EQ(failed.out.find("Performance budget:"), std::string::npos);

    env.push_back("MORVALEN_FAIL_OPEN=1");
    ScriptRuns({{"", 0}});
    auto open = RunInProcess({"run", "--max-response-time=100", "-o", "acme/shop", "true"});
    EXPECT_EQ(open.status, 0);
    EXPECT_TRUE(open.err.ends_with("summary from backend..\n" + fmt::format(fmt::runtime(missing), 1, 1) +
                                   "[Morvalen] Performance budget not checked: no run got a summary\n"))
        << open.err;
}

// The summary wait on its own, with a clock of the test's: each reading of
// it moves it on by `step`.
struct SummaryWait : ::testing::Test {
    std::vector<commands::CollectedSummary> Collect(std::size_t runs, std::chrono::seconds step,
                                                    std::chrono::seconds endedAgo = {}) {
        world.ctx.now = [this, step] { return clock += step; };
        std::vector<commands::CollectedSummary> pending;
        for (std::size_t run = 1; run <= runs; ++run) {
            pending.push_back({.run = run, .reference = "ref-" + std::to_string(run)});
            if (endedAgo.count() > 0) pending.back().ended = clock - endedAgo;
        }
        return commands::CollectSummaries(world.ctx, settings, shop, pending);
    }
    testing::FakeHttp fake;
    testing::InProcessContext world{{.network = fake.Network()}};
    std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    profiler::Settings settings{"token", std::map<std::string, profiler::Application>{}, "https://service.test"};
    const profiler::Application shop{"acme", "shop", std::nullopt, ""};
};

// A service whose every poll takes seven seconds: the wait ends 30 seconds
// after the first poll, whatever the number of runs, instead of growing with it.
TEST_F(SummaryWait, NoPollStartsThirtySecondsAfterTheFirst) {
    fake.Stub("POST", "/apps/api/acme/shop/cli-traces", {200, R"({"traces":[]})"});
    const auto collected = Collect(10, std::chrono::seconds(7));
    // The first round's polls may start at 7, 14, 21 and 28 s after the first poll; the next reading is 35 s.
    EXPECT_EQ(fake.RequestsTo("/apps/api/acme/shop/cli-traces").size(), 4u);
    EXPECT_EQ(world.sleeps.size(), 1u);
    for (const auto& run : collected) EXPECT_TRUE(run.traces.empty() && !run.failure);
}

// Every run still waiting is asked in each round, the answers kept by run
// whatever order they came in; a run that ended longer ago than the pause is
// asked at once.
TEST_F(SummaryWait, OneRoundAsksEveryRunAndRunsThatEndedLongAgoWaitNoMore) {
    fake.Respond("POST", "/apps/api/acme/shop/cli-traces", [](const testing::FakeRequest& request) {
        auto body = utils::json::Parse(request.body);
        const std::string reference = body ? body->value("ref", "") : "";
        return testing::FakeAnswer{
            200, R"({"traces":[{"transaction":")" + reference + R"(","wallTime":1,"url":"u","layers":{},"id":"i"}]})"};
    });
    const auto collected = Collect(20, std::chrono::seconds(0), std::chrono::seconds(5));
    EXPECT_TRUE(world.sleeps.empty());
    EXPECT_EQ(fake.RequestsTo("/apps/api/acme/shop/cli-traces").size(), 20u);
    ASSERT_EQ(collected.size(), 20u);
    for (const auto& run : collected) {
        ASSERT_EQ(run.traces.size(), 1u);
        EXPECT_EQ(run.traces.front().Transaction, "ref-" + std::to_string(run.run));
    }
}

}  // namespace
}  // namespace morvalen
