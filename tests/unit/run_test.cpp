// The run command's pieces, and its summary logic run in-process against the
// fake transport with the pauses recorded instead of slept.
#include <gtest/gtest.h>

#include "commands/run.hpp"
#include "commands/run_exec.hpp"
#include "commands/run_report.hpp"
#include "support/cli_runner.hpp"
#include "support/fake_http.hpp"
#include "support/in_process.hpp"
#include "utils/json.hpp"

namespace morvalen {
namespace {

using std::chrono::milliseconds;
using testing::ReadFile;
using testing::WriteFile;

// Rows after Total follow the key order of the std::map, so sql, http, compile comes out as
// compile, http, sql. The first column is as wide as its longest name plus a space on each side:
// "compile" gives 9 characters, and the odd space around the centred "Name" goes to the right.
TEST(LayerTable, SortsLayersAndAlignsMilliseconds) {
    profiler::Trace trace{"t", 420, "u",
                          std::map<std::string, std::int64_t>{{"sql", 12}, {"http", 300}, {"compile", 5}}, "id"};
    EXPECT_EQ(commands::LayerTable(trace),
              "  Name   | Response Time \n"
              "---------+---------------\n"
              " Total   |        420 ms \n"
              " compile |          5 ms \n"
              " http    |        300 ms \n"
              " sql     |         12 ms \n");
    // Without layers only the Total row is left, and the name column narrows to the 5 characters
    // of "Total" plus padding. An eight-digit total still fits under the heading, so the second
    // column keeps its width.
    EXPECT_EQ(commands::LayerTable(profiler::Trace{"t", 12345678, "u", std::nullopt, "id"}),
              " Name  | Response Time \n"
              "-------+---------------\n"
              " Total |   12345678 ms \n");
}

// The session and reference travel either in the arguments or in the environment, never both.
// Options for curl and wget go before the user's arguments, while http and https take their header
// items after them.
TEST(Activation, HeadersForHttpClientsVariablesForTheRest) {
    const profiler::ProfilingHash hash{"S", "U"};
    struct Case {
        std::string executable;
        std::vector<std::string> args;
        std::vector<std::string> env;
    };
    // The old pair shows what happens to inherited values: the variable route replaces them,
    // leaving one entry per name, and the header route passes the environment on untouched, old
    // values included.
    const std::vector<std::string> inherited = {"PATH=/bin", "MORVALEN_SESSION=old", "MORVALEN_REF=old"};
    // The executable is matched as written, not by its base name: "curl" gets headers, but
    // "/usr/bin/curl" falls to the variables like php.
    const std::vector<Case> cases = {
        {"curl", {"-H", "X-MORVALEN-REF: U", "-H", "X-MORVALEN-PROFILER: S", "-s", "url"}, inherited},
        {"wget", {"--header=X-MORVALEN-REF: U", "--header=X-MORVALEN-PROFILER: S", "-s", "url"}, inherited},
        {"http", {"-s", "url", "X-MORVALEN-PROFILER:S", "X-MORVALEN-REF:U"}, inherited},
        {"https", {"-s", "url", "X-MORVALEN-PROFILER:S", "X-MORVALEN-REF:U"}, inherited},
        {"/usr/bin/curl", {"-s", "url"}, {"PATH=/bin", "MORVALEN_SESSION=S", "MORVALEN_REF=U"}},
        {"php", {"-s", "url"}, {"PATH=/bin", "MORVALEN_SESSION=S", "MORVALEN_REF=U"}},
    };
    for (const auto& c : cases) {
        // ActivateProfiling changes both vectors in place, so each case needs fresh copies;
        // otherwise the headers of one case would show up in the next.
        std::vector<std::string> args = {"-s", "url"};
        std::vector<std::string> env = inherited;
        commands::ActivateProfiling(c.executable, hash, args, env);
        EXPECT_EQ(args, c.args) << c.executable;
        EXPECT_EQ(env, c.env) << c.executable;
    }
}

// The flag counts only as an argument of its own, spelled exactly -E or --preserve-env. A cluster
// such as -Eu or a list such as --preserve-env=PATH does not count.
TEST(Activation, SudoNeedsAWholePreserveEnvArgument) {
    EXPECT_FALSE(commands::PreserveEnvEnabled({"-u", "www-data", "php", "x.php"}));
    EXPECT_TRUE(commands::PreserveEnvEnabled({"-E", "-u", "www-data", "php"}));
    EXPECT_TRUE(commands::PreserveEnvEnabled({"--preserve-env", "-u", "www-data", "php"}));
    // The position does not matter: an -E after the command and its script is found as well.
    EXPECT_TRUE(commands::PreserveEnvEnabled({"-u", "www-data", "php", "x.php", "-E"}));
    EXPECT_FALSE(commands::PreserveEnvEnabled({"-Eu", "www-data", "php"}));
    EXPECT_FALSE(commands::PreserveEnvEnabled({"--preserve-env=PATH", "php"}));
}

// The summary of a run against the fake transport: the service's answers
// are scripted, the pauses recorded instead of slept.
class RunSummary : public ::testing::Test {
protected:
    static constexpr const char* kBase = "https://service.test";
    static constexpr const char* kTraces = "/apps/api/acme/shop/cli-traces";

    // The environment has to be set before the import, since RunInProcess passes it on, and the
    // stubs are in place before the first command runs. A failed import is a fatal failure here,
    // so the test body is then skipped.
    void SetUp() override {
        env = testing::BaseEnvironment(scratch);
        fake.Stub("POST", "/apps/api/cli-settings",
                  {200, R"({"apps":{"acme/shop":{"organization":"acme","name":"shop"},)"
                        R"("acme/blog":{"organization":"acme","name":"blog"}}})"});
        fake.Stub("POST", "/apps/api/acme/shop/cli-profiling-hash", {200, R"({"session":"session-1","uuid":"ref-1"})"});
        ASSERT_EQ(RunInProcess({"import", testing::kToken, "--endpoint", kBase}).status, 0);
    }
    // ADD_FAILURE does not stop the loop, so one test reports all its unmet expectations together.
    void TearDown() override {
        for (const auto& unmet : fake.Unmet()) ADD_FAILURE() << unmet;
    }

    // Calls within a test share the environment and the scratch directory, so a later command sees
    // the settings and history left by an earlier one. The draw is what --sampling is compared
    // with; 0 gets a run profiled unless the rate rules it out.
    testing::InProcessOutcome RunInProcess(const std::vector<std::string>& args, int draw = 0) {
        return testing::RunCommandLineInProcess(args, {.env = env, .network = fake.Network(), .draw = draw});
    }
    // A trace answer for every poll of acme/shop.
    void AnswerTraces(const std::string& tracesJson) {
        // The argument is pasted in as JSON text, so it must be a whole array, "[]" for a summary
        // that is not ready.
        fake.Stub("POST", kTraces, {200, R"({"traces":)" + tracesJson + "}"});
    }
    [[nodiscard]] std::string HistoryFile() const { return scratch / "settings/run-history.json"; }
    // Counts since the fixture was made, so a test with several runs has to compare the count
    // before and after each.
    [[nodiscard]] std::size_t Polls() const { return fake.RequestsTo(kTraces).size(); }

    testing::ScratchDir scratch;
    std::vector<std::string> env;
    testing::FakeHttp fake;
};

// A summary that never comes does not fail the command: the status stays that of the program, 0
// here.
TEST_F(RunSummary, NeverReadyStopsAfterFivePolls) {
    AnswerTraces("[]");
    auto result = RunInProcess({"run", "acme/shop", "true"});
    EXPECT_EQ(result.status, 0) << result.err;
    // One whole pause belongs to each poll, so five polls mean five pauses of a second.
    EXPECT_EQ(result.sleeps, std::vector<milliseconds>(5, milliseconds(1000)));
    EXPECT_EQ(Polls(), 5u);
    EXPECT_EQ(result.out,
              "\n[Morvalen] Waiting for summary from backend..\n"
              "[Morvalen] Check " +
                  std::string(kBase) +
                  "/o/acme/shop/traces?cid=ref-1 for your traces, they haven't been "
                  "processed and we stopped waiting.\n"
                  "\nRe-run this command with the output flag 'morvalen run -o acme/shop ...' to see the output of the "
                  "profiled program.\n");
    // With no trace received there is nothing to record, and the history holds no project.
    EXPECT_EQ(ReadFile(HistoryFile()), "{}");

    // In JSON format the waiting line does not precede the notice on standard output, which must
    // open with the link to the traces.
    auto json = RunInProcess({"run", "--format=json", "-o", "acme/shop", "true"});
    EXPECT_TRUE(json.out.starts_with("\n[Morvalen] Check ")) << json.out;
    EXPECT_EQ(json.out.find("Re-run"), std::string::npos);
}

TEST_F(RunSummary, ReadyTracesAreComparedWithTheFiveLatestOfTheirTransaction) {
    std::string history = R"({"acme/blog":[{"id":"b1"}],"acme/shop":[)";
    // The entries carry no date, so their place in the list is their age: old1 is the latest. The
    // "GET /other" entries in between must be passed over without using up any of the five places,
    // so old1 to old5 are offered and old6, old7 and "oldest" are not.
    for (int i = 1; i <= 7; ++i) {
        history += R"({"transaction":"GET /cart","wallTime":)" + std::to_string(100 + i) + R"(,"id":"old)" +
                   std::to_string(i) + "\"},";
        history += R"({"transaction":"GET /other","id":"x"},)";
    }
    history += R"({"transaction":"GET /cart","wallTime":1,"id":"oldest"}]})";
    WriteFile(HistoryFile(), history);
    // The second trace has no earlier one of its transaction, so its report has no comparison
    // section, and its null layers leave a table of Total alone.
    AnswerTraces(R"([{"transaction":"GET /cart","wallTime":420,"url":"https://t/1","layers":{"sql":12},"id":"new1"},
                     {"transaction":"POST /pay","wallTime":9,"url":"https://t/2","layers":null,"id":"new2"}])");
    auto result = RunInProcess({"run", "acme/shop", "true"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.sleeps.size(), 1u);
    const std::string base = kBase;
    EXPECT_EQ(result.out,
              "\n[Morvalen] Waiting for summary from backend.."
              "\n\nTransaction:          GET /cart\nTrace URL:            https://t/1\n\n"
              " Name  | Response Time \n-------+---------------\n Total |        420 ms \n sql   |         12 ms \n"
              "\nCompare against previous traces:\n"
              "* of 101 ms: " +
                  base +
                  "/o/acme/shop/trace/new1/compare/old1\n"
                  "* of 102 ms: " +
                  base +
                  "/o/acme/shop/trace/new1/compare/old2\n"
                  "* of 103 ms: " +
                  base +
                  "/o/acme/shop/trace/new1/compare/old3\n"
                  "* of 104 ms: " +
                  base +
                  "/o/acme/shop/trace/new1/compare/old4\n"
                  "* of 105 ms: " +
                  base +
                  "/o/acme/shop/trace/new1/compare/old5\n"
                  "\n\nTransaction:          POST /pay\nTrace URL:            https://t/2\n\n"
                  " Name  | Response Time \n-------+---------------\n Total |          9 ms \n"
                  "\nRe-run this command with the output flag 'morvalen run -o acme/shop ...' to see the output of the "
                  "profiled program.\n");
    const std::string stored = ReadFile(HistoryFile());
    // An entry without a total stays without one: it is never written as 0.
    EXPECT_TRUE(stored.starts_with(
        R"({"acme/blog":[{"transaction":"","url":"","layers":null,"id":"b1"}],"acme/shop":[{"transaction":"POST /pay")"))
        << stored;
    // The new traces are dated and carry the run's status; the earlier ones follow as they were.
    const auto newest = stored.find(R"("id":"new2","recordedAt":")");
    ASSERT_NE(newest, std::string::npos) << stored;
    // The offset skips the 26 characters of the searched text and the 20 of a time like
    // 2026-12-16T12:00:00Z, 46 in all; 59 is the length of the expected text. The trace listed
    // last by the service is stored first, so new2 is followed by new1 with its 420 ms.
    EXPECT_EQ(stored.substr(newest + 46, 59), R"(","exitStatus":0},{"transaction":"GET /cart","wallTime":420)")
        << stored;
}

// One new trace on top of a hundred makes 101, so the last of the list, old99, is dropped and
// old98 becomes the end. The new trace is dated and sorts ahead of the undated ones, which keep
// their order.
TEST_F(RunSummary, HistoryKeepsTheNewestHundred) {
    std::string history = R"({"acme/shop":[)";
    for (int i = 0; i < 100; ++i) history += std::string(i ? "," : "") + R"({"id":"old)" + std::to_string(i) + "\"}";
    WriteFile(HistoryFile(), history + "]}");
    // A trace without a wallTime is still recorded and takes a place among the hundred.
    AnswerTraces(R"([{"transaction":"t","id":"new"}])");
    ASSERT_EQ(RunInProcess({"run", "-o", "acme/shop", "true"}).status, 0);
    profiler::RunHistory stored;
    ASSERT_TRUE(utils::json::Read(ReadFile(HistoryFile()), stored));
    ASSERT_EQ(stored["acme/shop"].size(), 100u);
    EXPECT_EQ(stored["acme/shop"].front().Id, "new");
    EXPECT_EQ(stored["acme/shop"].back().Id, "old98");
}

TEST_F(RunSummary, JsonReportIsIndentedAndLeavesTheHistoryAlone) {
    AnswerTraces(R"([{"transaction":"t","wallTime":5,"url":"u","layers":{},"id":"i","extra":1}])");
    auto result = RunInProcess({"run", "--format", "json", "acme/shop", "true"});
    EXPECT_EQ(result.status, 0);
    // Only the known fields are written, so "extra" is gone, while empty layers stay an empty
    // object. The report ends without a line break.
    EXPECT_EQ(
        result.out,
        "{\n  \"traces\": [\n    {\n      \"transaction\": \"t\",\n      \"wallTime\": 5,\n      \"url\": \"u\",\n"
        "      \"layers\": {},\n      \"id\": \"i\"\n    }\n  ]\n}");
    EXPECT_EQ(ReadFile(HistoryFile()), "{}");

    // A format that is not known gives the text report instead of an error.
    auto other = RunInProcess({"run", "--format", "yaml", "-o", "acme/shop", "true"});
    EXPECT_TRUE(other.out.starts_with("\n\nTransaction:          t\n")) << other.out;
}

// The program's own failure decides the status, 7, and the failed poll does not change it. The
// summary is still asked for after a failing program, and the poll's error follows the waiting
// line without a line break.
TEST_F(RunSummary, AFailedPollEndsWithTheTraceLink) {
    fake.Stub("POST", kTraces, {.transportError = "connection reset by peer"});
    auto result = RunInProcess({"run", "acme/shop", "sh", "-c", "exit 7"});
    EXPECT_EQ(result.status, 7);
    EXPECT_EQ(result.out,
              "Re-run this command with the output flag 'morvalen run -o ...' to show stdout/stderr streams to find "
              "the error.\n"
              "\n[Morvalen] Waiting for summary from backend..Post \"https://service.test/apps/api/acme/shop/"
              "cli-traces\": connection reset by peer\n"
              "[Morvalen] See your trace at https://service.test/o/acme/shop/traces?parseType=1\n");
    EXPECT_TRUE(result.err.starts_with(
        "Error: \nexit status 7\nUsage:\n  morvalen run [flags] [project] <command> [<command_arg>...]\n"));
}

TEST_F(RunSummary, SamplingDecidesWithTheDraw) {
    // A run is profiled when its draw is below the rate: at 25, a draw of 24 is in and 25 is out.
    // Rates outside the percentage range are accepted: 150 takes a draw of 99, and -5 refuses even
    // 0.
    struct Case {
        std::string sampling;
        int draw;
        bool profiled;
    };
    AnswerTraces("[]");  // polled only by the profiled runs
    for (const auto& c : std::vector<Case>{{"--sampling=150", 99, true},
                                           {"--sampling=-5", 0, false},
                                           {"--sampling=25", 24, true},
                                           {"--sampling=25", 25, false}}) {
        const auto polls = Polls();
        auto result = RunInProcess({"run", c.sampling, "-o", "acme/shop", "true"}, c.draw);
        EXPECT_EQ(result.status, 0);
        // The empty answers make a profiled run use up all five polls, so 5 or 0 new polls tells
        // the two outcomes apart.
        EXPECT_EQ(Polls() - polls, c.profiled ? 5u : 0u) << c.sampling << " " << c.draw;
    }
    // The session is asked for even when the draw rules profiling out.
    EXPECT_EQ(fake.RequestsTo("/apps/api/acme/shop/cli-profiling-hash").size(), 4u);
}

}  // namespace
}  // namespace morvalen
