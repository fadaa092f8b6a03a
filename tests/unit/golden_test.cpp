// The written shape of what scripts and CI systems read: the gate report in
// text and JSON, the compare document and the history JSON, each compared
// byte for byte with a file written by hand in tests/golden. A renamed key, a
// reordered field or a changed rounding fails here. The JSON reports are
// also the fixtures of the compare tests.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/cli_runner.hpp"
#include "support/fake_service.hpp"
#include "support/traces.hpp"

namespace morvalen {
namespace {

using testing::ReadFile;

std::string Golden(const std::string& name) { return ReadFile(std::string(MORVALEN_GOLDEN_DIR) + "/" + name); }

// The working directory for one scope, so that file names given to a command
// show in its output as given.
class InDirectory {
public:
    explicit InDirectory(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~InDirectory() { std::filesystem::current_path(previous_); }
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;

private:
    std::filesystem::path previous_;
};

// Two series of GET /a on the fake service at a fixed time: the one kept
// from the main branch (100 to 104 ms, sql 5 ms) and a slower one of a merge
// request (120 to 124 ms in shuffled order, sql 9 ms).
class GoldenFiles : public testing::FakeService {
protected:
    void SetUp() override {
        using namespace std::chrono;
        setup.clock = [] { return sys_days{year{2026} / 12 / 17} + hours{10}; };
        FakeService::SetUp();
    }
    testing::InProcessOutcome RunSeries(const std::vector<std::int64_t>& totals, const std::string& prefix,
                                        const std::string& sql, std::vector<std::string> flags) {
        if (!scripted_) ScriptSessions();
        scripted_ = true;
        std::vector<testing::ScriptedRun> runs;
        for (std::size_t i = 0; i < totals.size(); ++i)
            runs.push_back({testing::TraceAnswer("GET /a", totals[i], sql, prefix + std::to_string(i + 1))});
        ScriptRuns(runs);
        std::vector<std::string> args = {"run", "--samples", "5"};
        args.insert(args.end(), flags.begin(), flags.end());
        args.insert(args.end(), {"acme/shop", "true"});
        return RunInProcess(args);
    }
    testing::InProcessOutcome RunMain(std::vector<std::string> flags) {
        return RunSeries({100, 101, 102, 103, 104}, "m", R"({"sql":5})", std::move(flags));
    }
    testing::InProcessOutcome RunMergeRequest(std::vector<std::string> flags) {
        flags.insert(flags.end(),
                     {"--max-regression", "10", "--baseline", std::string(MORVALEN_GOLDEN_DIR) + "/main.json"});
        return RunSeries({122, 120, 124, 121, 123}, "n", R"({"sql":9})", std::move(flags));
    }

private:
    bool scripted_ = false;
};

// The progress of a gate goes to standard error, off a terminal one line a run.
const std::string kProgress =
    "[Morvalen] Profiling run 1 of 5: 0.0 s\n[Morvalen] Profiling run 2 of 5: 0.0 s\n"
    "[Morvalen] Profiling run 3 of 5: 0.0 s\n[Morvalen] Profiling run 4 of 5: 0.0 s\n"
    "[Morvalen] Profiling run 5 of 5: 0.0 s\n[Morvalen] Waiting for summaries from backend..\n";
// compare has no project page to link the median traces on.
const std::string kComparedFailed =
    "GET /a: median response time 122 ms against baseline 102 ms (+19.6%, 95% CI +16.7% to +22.5%, p = 0.008), "
    "limit +10%; most grown: sql +80% (5 ms to 9 ms)";
const std::string kFailed = kComparedFailed + "; compare: https://service.test/o/acme/shop/trace/n1/compare/m3";

TEST_F(GoldenFiles, GateReportInJson) {
    const auto main = RunMain({"--format", "json"});
    EXPECT_EQ(main.status, 0) << main.err;
    EXPECT_EQ(main.out, Golden("main.json"));
    EXPECT_EQ(main.err, kProgress);

    const auto slower = RunMergeRequest({"--format", "json"});
    EXPECT_EQ(slower.status, 5);
    EXPECT_EQ(slower.out, Golden("mr.json"));
    EXPECT_EQ(slower.err, kProgress + "\nPerformance budget:\n[FAIL] " + kFailed +
                              "\nError: performance budget exceeded: " + kFailed + "\n");
}

TEST_F(GoldenFiles, GateReportInText) {
    ASSERT_EQ(RunMain({"--format", "json"}).status, 0);  // the earlier traces the links compare with
    const auto slower = RunMergeRequest({});
    EXPECT_EQ(slower.status, 5);
    EXPECT_EQ(slower.out, Golden("mr.txt"));
    EXPECT_EQ(slower.err, kProgress + "Error: performance budget exceeded: " + kFailed + "\n");
}

TEST_F(GoldenFiles, HistoryInJson) {
    ASSERT_EQ(RunMain({"--format", "json"}).status, 0);
    const auto history = RunInProcess({"history", "acme/shop", "--format", "json"});
    EXPECT_EQ(history.status, 0) << history.err;
    EXPECT_EQ(history.out, Golden("history.json"));
}

TEST_F(GoldenFiles, CompareDocument) {
    const InDirectory golden(MORVALEN_GOLDEN_DIR);
    const auto compared =
        RunInProcess({"compare", "main.json", "mr.json", "--format", "json", "--max-regression", "10"});
    EXPECT_EQ(compared.status, 5);
    EXPECT_EQ(compared.out, Golden("compare.json"));
    EXPECT_EQ(compared.err, "\nPerformance budget:\n[FAIL] " + kComparedFailed +
                                "\nError: performance budget exceeded: " + kComparedFailed + "\n");
}

}  // namespace
}  // namespace morvalen
