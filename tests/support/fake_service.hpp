#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/fake_http.hpp"
#include "support/in_process.hpp"

// The service as the in-process unit tests of `run` script it on the fake
// transport: the settings of acme/shop and acme/blog, imported before each
// test into a private settings directory, and optionally profiling sessions
// whose traces are scripted run by run. Stubs a test leaves unused fail it.
namespace morvalen::testing {

// The traces of one profiled run (a cli-traces "traces" list), answered once
// `readyAfterPolls` polls have answered "not ready"; empty: never ready.
struct ScriptedRun {
    std::string traces;
    int readyAfterPolls = 0;
};

class FakeService : public ::testing::Test {
protected:
    static constexpr const char* kBase = "https://service.test";
    static constexpr const char* kTraces = "/apps/api/acme/shop/cli-traces";

    void SetUp() override;
    void TearDown() override;

    InProcessOutcome RunInProcess(const std::vector<std::string>& args, int draw = 0);
    [[nodiscard]] std::string HistoryFile() const { return scratch / "settings/run-history.json"; }

    // Sessions of acme/shop that each get the next scripted run; cli-traces
    // answers by the reference in the request body.
    void ScriptSessions();
    // The runs of the sessions to come, in order.
    void ScriptRuns(std::vector<ScriptedRun> runs) { pending_ = std::move(runs); }
    // How many cli-traces requests each reference got.
    [[nodiscard]] const std::map<std::string, int>& PollsPerRun() const { return polls_; }

    ScratchDir scratch;
    std::vector<std::string> env;
    FakeHttp fake;
    InProcessSetup setup;  // what RunInProcess hands in, but for env, network and draw

private:
    int sessions_ = 0;
    std::vector<ScriptedRun> pending_;
    std::map<std::string, ScriptedRun> byReference_;
    std::map<std::string, int> polls_;
};

}  // namespace morvalen::testing
