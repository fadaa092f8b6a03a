// A gate that is cancelled (a CI cancel, `timeout`, Ctrl-C) or killed: no
// further run starts, what was made is reported, and no wrapped command
// outlives the tool. Signals to the wrapped command alone are named.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "profiler/records.hpp"
#include "support/service_fixture.hpp"
#include "utils/json.hpp"

namespace morvalen::testing {
namespace {

namespace fs = std::filesystem;

class SeriesCancel : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        ImportSettings();
        env = WithMorvalenOnPath(env, scratch);
    }

    static standin::ScriptedTraces Ready(std::int64_t total) {
        return {fmt::format(R"([{{"transaction":"cli","wallTime":{},"url":"https://t/{}","layers":null,"id":"t{}"}}])",
                            total, total, total)};
    }

    // A wrapped command that counts its runs in `runs` and, from the second
    // run on, waits until a signal, on which it exits 0, as a graceful PHP
    // worker does. Run 1 finishes at once.
    [[nodiscard]] std::string GracefulCommand() const {
        const std::string script = scratch / "graceful.sh";
        WriteFile(script, fmt::format("echo run >> {0}; [ $(wc -l < {0}) -lt 2 ] && exit 0\n"
                                      "trap 'kill $! 2>/dev/null; exit 0' TERM INT HUP QUIT\n"
                                      "sleep 60 & echo $$ > {1}; wait\n",
                                      scratch / "runs", scratch / "waiting"));
        return "bash " + script;
    }

    // Runs `script` in bash with the tool on PATH; `$WAIT_FOR_RUN_2` blocks
    // until the second run has started and set its trap.
    CliResult Shell(const std::string& script) {
        const std::string prelude =
            fmt::format("WAIT_FOR_RUN_2='for i in $(seq 200); do [ -s {} ] && break; sleep 0.05; done; sleep 0.2'\n",
                        scratch / "waiting");
        return RunProgram("/bin/bash", {"bash", "-c", prelude + script}, env);
    }

    [[nodiscard]] std::size_t RunsMade() const {
        const std::string runs = ReadFile(scratch / "runs");
        return static_cast<std::size_t>(std::count(runs.begin(), runs.end(), '\n'));
    }
};

// A process that has ended: gone, or a zombie no one reaps in this container.
bool Ended(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST_F(SeriesCancel, AGroupSigtermEndsTheSeriesAndStillReportsAndRecords) {
    service->ScriptTracesInOrder({Ready(100)});
    const auto result = Shell(fmt::format(
        "setsid morvalen run --samples 10 --max-response-time 1000 --export-json {0} --export-junit {1} acme/shop "
        "{2} > {3} 2> {4} &\n"
        "eval \"$WAIT_FOR_RUN_2\"; kill -TERM -- -$!; wait $!; echo status=$?",
        scratch / "report.json", scratch / "junit.xml", GracefulCommand(), scratch / "out", scratch / "err"));
    const std::string out = ReadFile(scratch / "out");
    const std::string err = ReadFile(scratch / "err");
    EXPECT_EQ(result.out, "status=143\n") << out << err;
    EXPECT_EQ(RunsMade(), 2u);  // no run after the cancel
    EXPECT_NE(out.find("[Morvalen] The series stopped after run 2 of 10: run 2 of 10 was cut short by SIGTERM\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Profiling run 3"), std::string::npos);

    // The report holds run 1 only (the cut-short run measured nothing), and no verdict.
    auto report = utils::json::Parse(ReadFile(scratch / "report.json"));
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["runs"], 2);
    EXPECT_EQ((*report)["stopped"], "run 2 of 10 was cut short by SIGTERM");
    EXPECT_EQ((*report)["budget"]["status"], "not checked");
    EXPECT_EQ((*report)["budget"]["reason"], "run 2 of 10 was cut short by SIGTERM");
    EXPECT_EQ((*report)["transactions"][0]["count"], 1);
    EXPECT_NE(ReadFile(scratch / "junit.xml").find("run 2 of 10 was cut short by SIGTERM"), std::string::npos);
    profiler::RunHistory history;
    ASSERT_TRUE(utils::json::Read(ReadFile(HistoryFile()), history));
    ASSERT_EQ(history["acme/shop"].size(), 1u);
    EXPECT_EQ(history["acme/shop"].front().Id, "t100");
}

// A cancel while the summaries are awaited: what arrived is reported and
// recorded, and the report's status is the one the tool ends with.
TEST_F(SeriesCancel, ACancelDuringTheSummaryWaitReportsWhatArrived) {
    service->ScriptTracesInOrder({Ready(100)});  // run 2's summary never comes
    const auto result = Shell(fmt::format(
        "morvalen run --samples 2 --max-response-time 1000 --export-json {0} acme/shop true > {1} 2> {2} &\n"
        "for i in $(seq 200); do grep -q 'Waiting for summar' {2} && break; sleep 0.05; done\n"
        "kill -TERM $!; wait $!; echo status=$?",
        scratch / "report.json", scratch / "out", scratch / "err"));
    const std::string err = ReadFile(scratch / "err");
    EXPECT_EQ(result.out, "status=143\n") << ReadFile(scratch / "out") << err;
    EXPECT_NE(err.find("[Morvalen] The wait for summaries was cut short by SIGTERM\n"), std::string::npos) << err;
    auto report = utils::json::Parse(ReadFile(scratch / "report.json"));
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["exitStatus"], 143);
    EXPECT_EQ((*report)["stopped"], "the wait for summaries was cut short by SIGTERM");
    EXPECT_EQ((*report)["transactions"][0]["count"], 1);
    profiler::RunHistory history;
    ASSERT_TRUE(utils::json::Read(ReadFile(HistoryFile()), history));
    ASSERT_EQ(history["acme/shop"].size(), 1u);
}

TEST_F(SeriesCancel, TimeoutEndsTheSeriesWith128PlusTheSignal) {
    // timeout signals the tool and then its group: one cancel, not two.
    service->ScriptTracesInOrder({Ready(100)});
    const auto started = std::chrono::steady_clock::now();
    const auto result =
        Shell(fmt::format("timeout --preserve-status 2 morvalen run --samples 5 acme/shop {} > {} 2>&1; "
                          "echo status=$?",
                          GracefulCommand(), scratch / "out"));
    const std::string out = ReadFile(scratch / "out");
    EXPECT_EQ(result.out, "status=143\n") << out;
    EXPECT_EQ(RunsMade(), 2u);
    EXPECT_NE(out.find("run 2 of 5 was cut short by SIGTERM"), std::string::npos) << out;
    EXPECT_EQ(out.find("[OK]"), std::string::npos) << out;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(SeriesCancel, ASecondSignalEndsTheToolAtOnce) {
    // The summary of run 1 never comes; a second signal does not wait for it.
    const auto result =
        Shell(fmt::format("morvalen run --samples 4 acme/shop {} > {} 2>&1 &\n"
                          "eval \"$WAIT_FOR_RUN_2\"; kill -HUP $!; sleep 1; kill -TERM $!; wait $!; echo status=$?",
                          GracefulCommand(), scratch / "out"));
    EXPECT_EQ(result.out, "status=143\n") << ReadFile(scratch / "out");
    EXPECT_EQ(RunsMade(), 2u);
}

TEST_F(SeriesCancel, KillingTheToolAloneLeavesNoWrappedCommandRunning) {
    const std::string pidFile = scratch / "child.pid";
    const auto result = Shell(fmt::format(
        "morvalen run --samples 3 acme/shop bash -c 'echo $$ > {0}; exec sleep 60' > /dev/null 2>&1 &\n"
        "for i in $(seq 200); do [ -s {0} ] && break; sleep 0.05; done; kill -KILL $!; wait $!; echo status=$?",
        pidFile));
    EXPECT_EQ(result.out, "status=137\n");
    const std::string child = ReadFile(pidFile).substr(0, ReadFile(pidFile).find('\n'));
    ASSERT_FALSE(child.empty());
    for (int i = 0; i < 100 && !Ended(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(Ended(child)) << "the wrapped command " << child << " outlived the tool";
}

TEST_F(SeriesCancel, ARunEndedByASignalIsNamed) {
    service->ScriptTracesInOrder({Ready(100), Ready(100)});
    const std::string command =
        fmt::format("echo run >> {0}; [ $(wc -l < {0}) -lt 2 ] || kill -SEGV $$", scratch / "runs");
    const auto json = Run({"run", "--samples", "3", "--format", "json", "--max-response-time", "1000", "--export-junit",
                           scratch / "junit.xml", "acme/shop", "bash", "-c", command});
    EXPECT_EQ(json.status, 255) << json.err;  // only the wrapped command got it
    auto report = utils::json::Parse(json.out);
    ASSERT_TRUE(report) << json.out;
    EXPECT_EQ((*report)["exitStatus"], 255);
    EXPECT_EQ((*report)["signal"], "SIGSEGV");
    EXPECT_EQ((*report)["stopped"], "run 2 was ended by SIGSEGV");
    EXPECT_EQ((*report)["budget"]["reason"], "run 2 was ended by SIGSEGV");
    EXPECT_NE(json.err.find("[Morvalen] The series stopped after run 2 of 3: run 2 was ended by SIGSEGV\n"),
              std::string::npos)
        << json.err;
    EXPECT_NE(ReadFile(scratch / "junit.xml").find("run 2 was ended by SIGSEGV"), std::string::npos);
    EXPECT_EQ(json.err.find("status -1"), std::string::npos) << json.err;
}

TEST_F(SeriesCancel, GateJsonWithOutputKeepsTheProgramsOutputOffStandardOutput) {
    service->ScriptTracesInOrder({Ready(100), Ready(100)});
    const auto result = Run({"run", "-o", "--samples", "2", "--format", "json", "acme/shop", "sh", "-c",
                             "echo program says hello; echo and on stderr >&2"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(utils::json::Parse(result.out)) << result.out;
    EXPECT_NE(result.err.find("program says hello\nand on stderr\n"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace morvalen::testing
