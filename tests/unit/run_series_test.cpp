// Series of `run` in-process on the fake transport, with the polling pauses
// recorded instead of slept: how summaries are waited for.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commands/summary_collector.hpp"
#include "support/cli_runner.hpp"
#include "support/fake_http.hpp"
#include "support/in_process.hpp"
#include "utils/json.hpp"

namespace morvalen {
namespace {

using std::chrono::milliseconds;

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
    // After the progress lines, one line of its own.
    EXPECT_TRUE(
        failed.err.ends_with("summaries from backend..\nError: cannot check the performance budget: no run got "
                             "a summary\n"))
        << failed.err;
    EXPECT_EQ(failed.out.find("Performance budget:"), std::string::npos);

    env.push_back("MORVALEN_FAIL_OPEN=1");
    ScriptRuns({{"", 0}});
    auto open = RunInProcess({"run", "--max-response-time=100", "-o", "acme/shop", "true"});
    EXPECT_EQ(open.status, 0);
    EXPECT_TRUE(
        open.err.ends_with("summary from backend..\n[Morvalen] Performance budget not checked: no run got a summary\n"))
        << open.err;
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
