// `morvalen run --samples` and the performance budget as a CI job uses them:
// the built binary against the stand-in service, which serves scripted
// traces with chosen totals, one list per profiled run in order.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <sstream>

#include "profiler/records.hpp"
#include "support/service_fixture.hpp"
#include "utils/json.hpp"

namespace morvalen::testing {
namespace {

namespace fs = std::filesystem;

// Standard error without the progress lines of a log.
std::string withoutProgress(const std::string& text) {
    // Lines are dropped by prefix, so warnings, the missing-summary notice and the budget messages
    // stay, although they also start with "[Morvalen] ". Tests compare what is left exactly, so a
    // new kind of progress line needs its prefix added here or those comparisons break.
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // The last prefix stops inside the word, so it matches both "summary" and "summaries".
        if (line.starts_with("[Morvalen] Profiling run ") || line.starts_with("[Morvalen] Run ") ||
            line.starts_with("[Morvalen] Warm-up run ") || line.starts_with("[Morvalen] Waiting for summar"))
            continue;
        // getline strips the newline, so it is put back here. A text whose last line has no
        // newline therefore gains one, and a comparison with the result cannot show whether that
        // newline was there.
        out += line + "\n";
    }
    return out;
}

// `text` with each duration of the progress ("1.7 s", "2 min 05 s") shown as
// "D", so that lines holding times compare exactly.
std::string withoutDurations(const std::string& text) {
    // Returns the index just past the run of digits that starts at `at`, or `at` itself when there
    // is no digit there or the text ends there. The tests below use that difference to check the
    // number of digits: a result of `end + 2` for a start of `end + 1` means exactly one digit.
    const auto digitsAt = [&text](std::size_t at) {
        std::size_t end = at;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
        return end;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t end = digitsAt(i);
        if (end == i) {
            out += text[i++];
            continue;
        }
        std::size_t after = std::string::npos;
        // With "1.7 s" at index 0, `end` is 1, the point is at 1, the single decimal at 2 and " s"
        // at 3, so `after` becomes 5. The order of the conditions matters: each match proves the
        // text is long enough for the next compare, which throws std::out_of_range for a start
        // past the end of the string.
        if (text.compare(end, 1, ".") == 0 && digitsAt(end + 1) == end + 2 && text.compare(end + 2, 2, " s") == 0) {
            after = end + 4;
        } else if (text.compare(end, 5, " min ") == 0 && digitsAt(end + 5) == end + 7 &&
                   text.compare(end + 7, 2, " s") == 0) {
            // For "2 min 05 s" at index 0, `end` is 1, " min " takes 1 to 5, the two digits of the
            // seconds 6 and 7, and " s" 8 and 9, so `after` is 10. Seconds with a single digit do
            // not match and stay in the text.
            after = end + 9;
        }
        // A number that is no duration is copied as it stands, so the counts in "run 3 of 10" are
        // still compared exactly.
        if (after == std::string::npos) {
            out.append(text, i, end - i);
            i = end;
        } else {
            out += "D";
            i = after;
        }
    }
    return out;
}

class RunSeries : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        ImportSettings();
    }

    // One run's traces: a trace of `transaction` with `total` ms, the given layers and id "t<total>".
    static standin::ScriptedTraces Ready(std::int64_t total, const std::string& layers = R"({"sql":5})",
                                         const std::string& transaction = "GET /shop/cart") {
        // The transaction and the layers go into the JSON text unescaped. `layers` must therefore
        // be a JSON object already, and a name with special characters must arrive in its escaped
        // form, which ControlsInNamesAreEscapedInTextAndJson relies on. Doubled braces are literal
        // ones for fmt.
        return {fmt::format(R"([{{"transaction":"{}","wallTime":{},"url":"https://t/{}","layers":{},"id":"t{}"}}])",
                            transaction, total, total, layers, total)};
    }
    // The position in `totals` is the number of the profiled run, counted from one, that gets the
    // trace. Warm-up runs have no session and use up no entry.
    void ScriptTotals(const std::vector<std::int64_t>& totals) {
        std::vector<standin::ScriptedTraces> runs;
        for (const auto total : totals) runs.push_back(Ready(total));
        service->ScriptTracesInOrder(runs);
    }
    [[nodiscard]] std::string PageUrl() const { return service->BaseUrl() + "/shop/cart"; }
    [[nodiscard]] std::size_t ApiRequests() const { return service->RequestsTo("/apps/api/").size(); }
    // Counts requests and not runs: a run whose summary is asked for again counts again, so with
    // one request per run the figure equals the number of runs.
    [[nodiscard]] std::size_t TracePolls() const {
        return service->RequestsTo("/apps/api/acme/shop/cli-traces").size();
    }
    // A kept-alive connection keeps its peer, so requests that reuse it fall together in the set
    // and the size is the number of separate connections.
    [[nodiscard]] std::size_t PollConnections() const {
        std::set<std::string> peers;
        for (const auto& request : service->RequestsTo("/apps/api/acme/shop/cli-traces")) peers.insert(request.peer);
        return peers.size();
    }
};

TEST_F(RunSeries, TenCurlRunsReportMinMedianMaxAndTheirDrift) {
    // Sorted, these are 100, 100, 110, 120, 130, 140, 150, 160, 170 and 180. They sum to 1360, so
    // the mean is 136. The squared deviations sum to 7440, and divided by 9 (n - 1, not n) that
    // gives a σ of 28.7, shown as 29.
    ScriptTotals({120, 100, 180, 110, 140, 130, 100, 160, 150, 170});
    auto result = Run({"run", "--samples", "10", "acme/shop", "curl", "-s", PageUrl()});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    // Progress is on standard error, a line per run with its duration off a terminal.
    std::string progress;
    for (int i = 1; i <= 10; ++i) progress += fmt::format("[Morvalen] Profiling run {} of 10: D\n", i);
    progress += "[Morvalen] Waiting for summaries from backend..\n";
    EXPECT_EQ(withoutDurations(result.err), progress);

    // Every run carried its own session; all requests shared one connection.
    const auto pages = service->RequestsTo("/shop/cart");
    ASSERT_EQ(pages.size(), 10u);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        // The sessions are numbered in the order they are handed out, so this fails both when a
        // run reuses an earlier session and when two runs swap theirs.
        EXPECT_EQ(pages[i].Header("X-MORVALEN-REF"), "ref-" + std::to_string(i + 1));
    }
    EXPECT_EQ(service->RequestsTo("/apps/api/acme/shop/cli-profiling-hash").size(), 10u);
    EXPECT_EQ(TracePolls(), 10u);  // ready at once: one round, one request per run
    // The sessions came over one kept-alive connection, the polls over a few at the same time.
    const auto sessions = service->RequestsTo("/apps/api/acme/shop/cli-profiling-hash");
    for (const auto& request : sessions) EXPECT_EQ(request.peer, sessions.front().peer);
    EXPECT_LE(PollConnections(), 6u);

    // The median of ten totals is the fifth in order, 130, so that a real trace can be linked for
    // it. The bars spread eight heights between the minimum and the maximum: 120 is a quarter of
    // the way from 100 to 180, a quarter of 7 steps is 1.75, and rounded to 2 that is the third
    // height. A change of the statistics or of the column widths shows up here as a difference in
    // the whole text.
    const std::string expected =
        "\n\nTransaction:          GET /shop/cart\n"
        "Samples:              10 of 10\n"
        "Mean ± σ:             136 ± 29 ms\n"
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
    // Equal totals leave no range to scale the bars over, and both get the lowest one. The link
    // goes from this series' median trace, t150, to t170, which was the newest entry in the
    // history before this series.
    ScriptTotals({150, 150});
    auto again = Run({"run", "--samples", "2", "acme/shop", "curl", "-s", PageUrl()});
    EXPECT_NE(again.out.find("Totals in run order:  ▁▁\n\nCompare against previous traces:\n* of 170 ms: " +
                             service->BaseUrl() + "/o/acme/shop/trace/t150/compare/t170\n"),
              std::string::npos)
        << again.out;
}

// A busy service that takes a second for each summary: the polls of a round
// go out at the same time over a few connections, so fifty runs get every
// summary within the wait, each its own.
TEST_F(RunSeries, FiftyRunsOfASlowServiceGetTheirSummariesInOneRound) {
    std::vector<std::int64_t> totals;
    // Fifty different totals, 100 to 149, so a summary given to the wrong run or counted twice
    // would disturb the count or the extremes checked below.
    for (std::int64_t i = 0; i < 50; ++i) totals.push_back(100 + i);
    ScriptTotals(totals);
    // Asked for one after the other, the fifty answers would take 50 seconds. Over six connections
    // they take nine turns of about a second.
    service->SetTracesAnswerDelay(1000);
    auto result = Run({"run", "--samples", "50", "--format", "json", "acme/shop", "true"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err.find("no summary yet"), std::string::npos) << result.err;
    EXPECT_EQ(TracePolls(), 50u);  // one round
    // At least two connections show that the polls overlap, and the upper bound keeps a long
    // series from opening a connection per run.
    EXPECT_GE(PollConnections(), 2u);
    EXPECT_LE(PollConnections(), 6u);
    const auto report = utils::json::Parse(result.out);
    ASSERT_TRUE(report) << result.out;
    const auto& transaction = (*report)["transactions"].at(0);
    EXPECT_EQ(transaction["count"], 50);
    EXPECT_EQ(transaction["wallTime"]["min"], 100);
    EXPECT_EQ(transaction["wallTime"]["max"], 149);
}

TEST_F(RunSeries, ProgressIsOneLineRedrawnOnATerminalAndClearedForTheReport) {
    // script(1) gives the gate a pseudo-terminal for standard error; the
    // report goes to a file, as `run ... > report.txt` sends it.
    ScriptTotals({120, 100, 180});
    const std::string report = scratch / "report.txt";
    std::vector<std::string> terminalEnv = env;
    terminalEnv.push_back("TERM=xterm");
    const std::string line =
        fmt::format("'{}' run --warmup 1 --samples 3 acme/shop sh -c 'sleep 0.2' > '{}'", MorvalenBinary(), report);
    // With -q script(1) adds no messages of its own, -e makes it return the status of the command,
    // and -c gives the command line. What the gate writes to the pseudo-terminal comes back as
    // `result.out`, so that is where the progress is found, while the typescript goes to
    // /dev/null.
    const auto result = RunProgram("/usr/bin/script", {"script", "-qec", line, "/dev/null"}, terminalEnv);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const std::string screen = withoutDurations(result.out);
    // Each redraw starts with a carriage return and the erase-to-end-of-line sequence, so a
    // shorter line leaves no rest of a longer one behind.
    EXPECT_NE(screen.find("\r\x1b[K[Morvalen] warm-up 1 of 1, D elapsed"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\r\x1b[K[Morvalen] run 3 of 3, D elapsed, about D left, last run D"), std::string::npos)
        << screen;
    // The last line drawn is the wait's, and it is gone before the report.
    EXPECT_TRUE(screen.ends_with("\r\x1b[K[Morvalen] waiting for summaries, D elapsed, last run D\r\x1b[K")) << screen;
    // A newline would push the line up the screen and leave a copy of the progress behind with
    // each redraw.
    EXPECT_EQ(screen.find('\n'), std::string::npos) << "no line of its own: " << screen;
    const std::string text = ReadFile(report);
    EXPECT_TRUE(text.starts_with("\n\nTransaction:          GET /shop/cart\n")) << text;
    EXPECT_EQ(text.find("run 1"), std::string::npos) << text;
}

TEST_F(RunSeries, PhpScriptSeriesGivesEachRunItsSessionAndStdinToTheFirst) {
    // The script reads its input to the end and prints it next to its session, so the output shows
    // for each run which of the two it got. `-o` below is what lets this output through.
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
    // The median link follows the same rule as the table: of 10, 20, 30 and 40 the lower middle
    // one is 20, so the link points to a trace that exists and not to an average of 25.
    EXPECT_NE(result.out.find("Median trace URL:     https://t/20\n"), std::string::npos);
    EXPECT_NE(result.out.find("Totals in run order:  █▃▆▁\n"), std::string::npos);
}

TEST_F(RunSeries, AFailingRunEndsTheSeriesWithItsStatus) {
    // The third run fails; the two before it and itself still report.
    const std::string counter = scratch / "count";
    // Five totals are scripted although the series should end at the third. The shell command
    // counts its own calls in a file: runs 1 and 2 pass the `-lt 3` test, and run 3 exits with 3.
    ScriptTotals({10, 20, 30, 40, 50});
    auto result = Run({"run", "--samples=5", "--max-response-time=1", "acme/shop", "sh", "-c",
                       "n=$(cat " + counter + " 2>/dev/null || echo 0); n=$((n+1)); echo $n > " + counter +
                           "; [ $n -lt 3 ] || exit 3"});
    // The totals 10, 20 and 30 have a median of 20 ms, far over the limit of 1 ms, which on its
    // own would give status 5. The status of the command takes precedence.
    EXPECT_EQ(result.status, 3) << result.out << result.err;
    // The count kept by the command itself shows that no fourth run was started, not even an
    // unprofiled one.
    EXPECT_EQ(ReadFile(counter), "3\n");
    EXPECT_EQ(service->RequestsTo("/apps/api/acme/shop/cli-profiling-hash").size(), 3u);
    EXPECT_NE(result.out.find("Re-run this command with the output flag 'morvalen run -o ...' to show stdout/stderr "
                              "streams to find the error.\n"
                              "[Morvalen] The series stopped after run 3 of 5: run 3 exited with status 3\n"),
              std::string::npos)
        << result.out;
    // The number of samples is taken from the runs that were made, 3, and not from the 5 that were
    // asked for.
    EXPECT_NE(result.out.find("Samples:              3 of 3\n"), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("[Morvalen] Profiling run 3 of 5: "), std::string::npos);
    EXPECT_EQ(result.err.find("Profiling run 4"), std::string::npos);
    // The command's status wins: no budget line claims a verdict.
    EXPECT_EQ(result.out.find("Performance budget"), std::string::npos);
    EXPECT_TRUE(result.err.ends_with("\n[Morvalen] Waiting for summaries from backend..\nError: exit status 3\n"))
        << result.err;

    // Its JSON says why the series stopped and that the budget was not checked.
    std::filesystem::remove(counter);
    // The counter file had to go first: with its old value of 3 the first run would count 4, fail
    // at once, and the report would speak of run 1.
    ScriptTotals({10, 20, 30});
    auto json = Run({"run", "--samples=5", "--format=json", "--max-response-time=1", "acme/shop", "sh", "-c",
                     "n=$(cat " + counter + " 2>/dev/null || echo 0); n=$((n+1)); echo $n > " + counter +
                         "; [ $n -lt 3 ] || exit 3"});
    EXPECT_EQ(json.status, 3);
    auto report = utils::json::Parse(json.out);
    ASSERT_TRUE(report) << json.out;
    EXPECT_EQ((*report)["runs"], 3);
    EXPECT_EQ((*report)["exitStatus"], 3);
    EXPECT_EQ((*report)["stopped"], "run 3 exited with status 3");
    // The comparison covers the whole object, so an added key fails it as well. The checks stay
    // empty although a budget was given, because a series that broke off is not measured against
    // it.
    EXPECT_EQ((*report)["budget"].dump(),
              R"({"checks":[],"reason":"run 3 exited with status 3","status":"not checked"})");
}

TEST_F(RunSeries, BudgetsPassFailOrCannotBeChecked) {
    struct Case {
        std::vector<std::string> flags;
        int status;
        std::string block;
        std::string err;
    };
    // The totals 300, 200 and 100 have a median of 200, and each trace has 5 ms of sql. The first
    // case sets both limits to exactly these values, which still passes: a limit is exceeded only
    // by a larger figure. The statuses are 0 for a pass, 5 for an exceeded budget and 6 for one
    // that cannot be checked. Layer names are matched with their case, so SQL does not find sql.
    const std::vector<Case> cases = {
        {{"--max-response-time=200", "--max-layer", "sql=5"},
         0,
         "\nPerformance budget:\n"
         "[OK]   GET /shop/cart: median response time 200 ms, limit 200 ms\n"
         "[OK]   GET /shop/cart: median sql time 5 ms, limit 5 ms\n",
         ""},
        {{"--max-response-time=150", "--max-layer=sql=4"},
         5,
         "\nPerformance budget:\n"
         "[FAIL] GET /shop/cart: median response time 200 ms, limit 150 ms\n"
         "[FAIL] GET /shop/cart: median sql time 5 ms, limit 4 ms\n",
         "Error: performance budget exceeded: GET /shop/cart: median response time 200 ms, limit 150 ms; "
         "GET /shop/cart: median sql time 5 ms, limit 4 ms\n"},
        // A layer no trace has never passes for ever: the name is probably wrong.
        {{"--max-layer=SQL=1"},
         6,
         "program.\n",
         "Error: cannot check the performance budget: no trace has the layer SQL; layers seen: sql\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.flags));
        ScriptTotals({300, 200, 100});
        std::vector<std::string> args = {"run", "--samples=3"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        args.insert(args.end(), {"acme/shop", "curl", "-s", PageUrl()});
        auto result = Run(args);
        EXPECT_EQ(result.status, c.status);
        // The budget block has to be the very last output. In the case with the unknown layer,
        // "program." ends the hint about re-running, which shows that no budget block was printed
        // after it.
        EXPECT_TRUE(result.out.ends_with(c.block)) << result.out;
        EXPECT_EQ(withoutProgress(result.err), c.err);
    }
}

TEST_F(RunSeries, AnUncheckableBudgetIsStatusSixUnlessFailOpen) {
    // The single run is profiled but its summary never comes.
    service->ScriptTracesInOrder({{""}});
    // With a single run and no `--samples`, the budget option alone is enough for the gate
    // behaviour.
    auto missing = Run({"run", "--max-response-time=100", "acme/shop", "curl", "-s", PageUrl()});
    EXPECT_EQ(missing.status, 6);
    // The braces are filled in later with the number of runs lacking a summary and the number of
    // runs. fmt::runtime is needed because the string is put together at run time and cannot be
    // checked by the compiler.
    const std::string noSummary =
        "[Morvalen] {} of {} runs have no summary yet: " + service->BaseUrl() + "/o/acme/shop/traces\n";
    EXPECT_EQ(withoutProgress(missing.err), fmt::format(fmt::runtime(noSummary), 1, 1) +
                                                "Error: cannot check the performance budget: no run got a summary\n");
    // The one run was asked about five times before the wait was given up. This count has to be
    // taken here, since further runs in this test could add to it.
    EXPECT_EQ(TracePolls(), 5u);

    // Unprofiled: the session was refused.
    service->Script("/apps/api/acme/shop/cli-profiling-hash", {429, R"({"message":"Quota exceeded"})"});
    // The refused session does not keep the command from running. It exits with 0, so the 6 comes
    // from the budget that could not be checked.
    auto refused = Run({"run", "--max-layer=sql=1", "acme/shop", "sh", "-c", "exit 0"});
    EXPECT_EQ(refused.status, 6);
    EXPECT_EQ(withoutProgress(refused.err), "Error: cannot check the performance budget: run 1 was not profiled\n");
    auto open = Run({"run", "--fail-open", "--max-layer=sql=1", "acme/shop", "sh", "-c", "exit 0"});
    EXPECT_EQ(open.status, 0);
    EXPECT_EQ(withoutProgress(open.err), "[Morvalen] Performance budget not checked: run 1 was not profiled\n");
    // A wrapped command's own status is passed on as it is, without the tool's line.
    auto own = Run({"run", "--fail-open", "--max-layer=sql=1", "acme/shop", "sh", "-c", "exit 6"});
    EXPECT_EQ(own.status, 6);
    EXPECT_EQ(withoutProgress(own.err), "Error: exit status 6\n");
    // The next case needs sessions again, so that it is the fetching of summaries that fails and
    // not the profiling.
    service->Unscript("/apps/api/acme/shop/cli-profiling-hash");

    // A failed summary request.
    service->Script("/apps/api/acme/shop/cli-traces", {302, "", "text/plain", 0, "ftp://elsewhere.test/"});
    // The variable has the same effect as `--fail-open`. It stays in `env` for any later run of
    // this test, so cases that expect status 6 belong above this line.
    env.push_back("MORVALEN_FAIL_OPEN=true");
    auto failed = Run({"run", "--samples=2", "--max-response-time=100", "acme/shop", "curl", "-s", PageUrl()});
    EXPECT_EQ(failed.status, 0) << failed.out;
    EXPECT_TRUE(withoutProgress(failed.err)
                    .starts_with(fmt::format(fmt::runtime(noSummary), 2, 2) +
                                 "[Morvalen] Performance budget not checked: a summary could not be fetched: "))
        << failed.err;
}

TEST_F(RunSeries, FiguresThatAreNoMeasurementsNeverPassABudget) {
    // Once a crash: totals at the ends of int64 through the statistics.
    const std::vector<std::string> hostile = {"-9000000000000000000", "9000000000000000000", "0"};
    // The totals are pasted into the JSON as text, so a case can also hand over null, a quoted
    // string or a number too large for an integer.
    const auto script = [&](const std::vector<std::string>& totals) {
        std::vector<standin::ScriptedTraces> runs;
        for (const auto& total : totals)
            runs.push_back({R"([{"transaction":"GET /cart","wallTime":)" + total + R"(,"layers":{"sql":1}}])"});
        service->ScriptTracesInOrder(runs);
    };
    script(hostile);
    // Without a budget such figures are shown and the run succeeds. The history, which is read
    // back next, has to cope with the stored values as well.
    auto shown = Run({"run", "--samples", "3", "acme/shop", "true"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("Totals in run order:  ▁█▅\n"), std::string::npos) << shown.out;
    auto history = Run({"history", "acme/shop"});
    EXPECT_EQ(history.status, 0) << history.err;

    struct Case {
        std::vector<std::string> totals;
        std::string reason;
    };
    // The reason names the first run with an unusable figure: run 1 for the hostile totals, run 2
    // when null is in second place, run 3 for the quoted NaN. 1e308 is a valid double, but far
    // over the upper bound of 1000000000 ms.
    const std::vector<Case> cases = {
        {hostile, "run 1 has no usable summary: wallTime is not a figure from 0 to 1000000000 ms"},
        {{"10", "null", "12"}, "run 2 has no usable summary: wallTime is not a figure from 0 to 1000000000 ms"},
        {{"10", "11", "\"NaN\""}, "run 3 has no usable summary: wallTime is not a figure from 0 to 1000000000 ms"},
        {{"1e308", "11", "12"}, "run 1 has no usable summary: wallTime is not a figure from 0 to 1000000000 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.totals));
        script(c.totals);
        auto result = Run({"run", "--samples", "3", "--max-response-time", "10", "acme/shop", "true"});
        EXPECT_EQ(result.status, 6);
        EXPECT_TRUE(result.err.ends_with("Error: cannot check the performance budget: " + c.reason + "\n"))
            << result.err;
        EXPECT_EQ(result.out.find("[OK]"), std::string::npos);
    }
    // The layer's time is a quoted "900", which is neither converted to a number nor skipped.
    // Leaving it out could let a limit of 10 ms pass.
    service->ScriptTracesInOrder({{R"([{"transaction":"GET /cart","wallTime":5,"layers":{"sql":"900"}}])"}});
    auto layer = Run({"run", "--max-layer", "sql=10", "acme/shop", "true"});
    EXPECT_EQ(layer.status, 6);
    EXPECT_EQ(withoutProgress(layer.err),
              "Error: cannot check the performance budget: run 1 has no usable summary: layer sql is not a "
              "figure from 0 to 1000000000 ms\n");
}

TEST_F(RunSeries, GateJsonIsOneDocumentWhateverHappened) {
    struct Case {
        std::string name;
        std::vector<std::string> args;  // after "run --format json"
        int status;
        std::string budget;  // the budget's status
    };
    service->Script("/apps/api/acme/shop/cli-profiling-hash", {429, R"({"message":"Quota exceeded"})"});
    // A status of "none" means that no budget was asked for, "not checked" that one was asked for
    // and could not be decided. With `--fail-open` the exit status becomes 0, but the report still
    // says "not checked", so a job reading the JSON can tell it from a pass.
    const std::vector<Case> refused = {
        {"refused sessions", {"--samples=2", "--max-response-time=9", "acme/shop", "true"}, 6, "not checked"},
        {"refused, fail-open",
         {"--samples=2", "--fail-open", "--max-response-time=9", "acme/shop", "true"},
         0,
         "not checked"},
        {"failed run", {"--samples=2", "acme/shop", "sh", "-c", "exit 3"}, 3, "none"},
        // PHP without the extension: the setup warning goes to standard error.
        {"php setup", {"--samples=1", "acme/shop", "php", "-r", "echo 1;"}, 0, "none"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"run", "--format", "json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto result = Run(args);
        EXPECT_EQ(result.status, c.status) << result.err;
        auto report = utils::json::Parse(result.out);
        ASSERT_TRUE(report) << result.out;
        EXPECT_EQ((*report)["project"], "acme/shop");
        EXPECT_EQ((*report)["budget"]["status"], c.budget);
        EXPECT_NE(result.err, "");  // every notice went there
    }
    // The reports below need profiled runs, since their transactions come from the summaries.
    service->Unscript("/apps/api/acme/shop/cli-profiling-hash");

    // One shape for one run and for ten.
    for (const int samples : {1, 10}) {
        std::vector<std::int64_t> totals(static_cast<std::size_t>(samples), 40);
        ScriptTotals(totals);
        auto result = Run({"run", "--format=json", "--samples=" + std::to_string(samples), "acme/shop", "true"});
        EXPECT_EQ(result.status, 0) << result.err;
        auto report = utils::json::Parse(result.out);
        ASSERT_TRUE(report) << result.out;
        std::vector<std::string> keys;
        for (const auto& [key, value] : report->items()) keys.push_back(key);
        // The list is compared as a whole, so a new top-level key must be added here. "stopped" is
        // present even when the series was not cut short, and the keys of a `--max-samples`
        // series, such as "looks" and "stoppedEarly", are absent.
        EXPECT_EQ(keys, (std::vector<std::string>{"budget", "exitStatus", "project", "runs", "samples", "stopped",
                                                  "transactions"}));
        EXPECT_EQ((*report)["runs"], samples);
        EXPECT_EQ((*report)["transactions"][0]["count"], samples);
        EXPECT_EQ((*report)["budget"].dump(), R"({"checks":[],"status":"none"})");
    }
}

TEST_F(RunSeries, RegressionAgainstABaselineFileOrTheHistory) {
    // The main branch's job writes the baseline report; it is recorded too.
    ScriptTotals({100, 90, 110, 95, 105, 100});
    // Sorted, the totals are 90, 95, 100, 100, 105 and 110, so the baseline median is 100.
    // Standard output holds the JSON and nothing else, which is why it can be saved as the
    // baseline file unchanged.
    auto main = Run({"run", "--samples=6", "--format=json", "acme/shop", "curl", "-s", PageUrl()});
    ASSERT_EQ(main.status, 0) << main.err;
    WriteFile(scratch / "main.json", main.out);

    // The median is 122, the lower middle one of 118, 120, 122, 125, 128 and 130, hence +22.0%.
    // The fastest of these runs is slower than the slowest baseline run, 110, so the two series do
    // not overlap.
    ScriptTotals({120, 125, 130, 118, 122, 128});
    auto slower = Run({"run", "--samples=6", "--baseline", scratch / "main.json", "--max-regression=15", "acme/shop",
                       "curl", "-s", PageUrl()});
    EXPECT_EQ(slower.status, 5);
    // A failure links the median traces of both sides (these traces have no layers to name).
    const std::string line =
        "GET /shop/cart: median response time 122 ms against baseline 100 ms (+22.0%, 95% CI +15.0% to +32.0%, "
        "p = 0.005), limit +15%; compare: " +
        service->BaseUrl() + "/o/acme/shop/trace/t122/compare/t100";
    EXPECT_TRUE(slower.out.ends_with("\nPerformance budget:\n[FAIL] " + line + "\n")) << slower.out;
    EXPECT_EQ(withoutProgress(slower.err), "Error: performance budget exceeded: " + line + "\n");

    // The history's baseline is the passing main run, not the failed one: a retry fails again.
    ScriptTotals({120, 125, 130, 118, 122, 128});
    // No `--baseline` here, so the history is used. Had the failed series above become the
    // baseline, 122 would be compared with 122 and the regression would pass on its second try.
    auto retried = Run({"run", "--samples=6", "--max-regression=15", "acme/shop", "curl", "-s", PageUrl()});
    EXPECT_EQ(retried.status, 5) << retried.out;
    EXPECT_TRUE(retried.out.ends_with("\nPerformance budget:\n[FAIL] " + line + "\n")) << retried.out;

    // Another transaction has no baseline: skipped, visible, and no failure.
    service->ScriptTracesInOrder({Ready(999, "{}", "GET /new")});
    auto fresh = Run({"run", "--max-regression=1", "--format=json", "acme/shop", "curl", "-s", PageUrl()});
    EXPECT_EQ(fresh.status, 0);
    auto report = utils::json::Parse(fresh.out);
    ASSERT_TRUE(report) << fresh.out;
    EXPECT_EQ((*report)["budget"].dump(),
              R"({"checks":[{"actual":999,"check":"max-regression","limit":1,"reason":"no baseline","status":"skip",)"
              R"("transaction":"GET /new","unit":"%"}],"status":"passed"})");
}

TEST_F(RunSeries, AHistoryThatVariesBetweenJobsIsNamedBeforeItFailsOnNoise) {
    // Five earlier passing gate jobs whose medians are 100, 110, 90, 105 and 95 ms: σ/mean = 7.9 %.
    for (const std::int64_t median : {100, 110, 90, 105, 95}) {
        // One ms to either side puts the median of each job exactly on the wanted value. The five
        // have a mean of 100 and squared deviations of 250, and 250 / 4 gives a σ of 7.9.
        ScriptTotals({median - 1, median, median + 1});
        ASSERT_EQ(Run({"run", "--samples=3", "--max-response-time=1000", "acme/shop", "curl", "-s", PageUrl()}).status,
                  0);
    }
    ScriptTotals({100, 101, 102});
    const auto warned = Run({"run", "--samples=3", "--max-regression=10", "acme/shop", "curl", "-s", PageUrl()});
    // Twice the variation is 15.8 %, more than the limit of 10 %, so the warning is due.
    EXPECT_NE(withoutProgress(warned.err)
                  .find("[Morvalen] Warning: the medians of the last 5 series of GET /shop/cart vary by ±7.9% between "
                        "jobs; a limit of +10% will fail on that noise alone; --reference measures both in one job\n"),
              std::string::npos)
        << warned.err;

    // Each job above was recorded too; the warning stays off where the history's baseline is not used.
    WriteFile(scratch / "main.json", R"({"traces":[{"transaction":"GET /shop/cart","wallTime":100,"url":"u"}]})");
    const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
        {{"--max-regression=10", "--format=json"}, true},
        {{"--max-regression=16"}, false},  // twice the variation is within the limit
        {{"--max-regression=10", "--baseline", scratch / "main.json"}, false},
    };
    for (const auto& [flags, expected] : cases) {
        ScriptTotals({100, 101, 102});
        std::vector<std::string> args = {"run", "--samples=3"};
        args.insert(args.end(), flags.begin(), flags.end());
        args.insert(args.end(), {"acme/shop", "curl", "-s", PageUrl()});
        const std::string err = withoutProgress(Run(args).err);
        EXPECT_EQ(err.find("[Morvalen] Warning: the medians of the last ") != std::string::npos, expected)
            << flags.back() << "\n"
            << err;
    }
}

TEST_F(RunSeries, AnUnusableBaselineFileLeavesTheBudgetUnchecked) {
    WriteFile(scratch / "notjson.json", "{");
    WriteFile(scratch / "notreport.json", R"({"token":"x"})");
    // The three ways a file can fail: it is not there, it cannot be parsed, or it parses but holds
    // something other than a report. Each has a reason of its own in the message.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"missing.json", "no such file or directory"},
        {"notjson.json", "it is not JSON"},
        {"notreport.json", "it is not a report written by 'morvalen run --format json'"},
    };
    for (const auto& [file, why] : cases) {
        SCOPED_TRACE(file);
        ScriptTotals({10, 10});
        // The command leaves a file behind, so its presence shows that the command was run in
        // spite of the bad baseline.
        auto result = Run({"run", "--samples=2", "--max-regression=5", "--baseline", scratch / file, "acme/shop",
                           "touch", scratch / "ran"});
        EXPECT_EQ(result.status, 6);
        EXPECT_TRUE(fs::exists(scratch / "ran"));  // the command still ran
        EXPECT_TRUE(withoutProgress(result.err)
                        .starts_with("Error: cannot check the performance budget: the baseline file \"" +
                                     scratch / file + "\" cannot be used: "))
            << result.err;
        EXPECT_NE(result.err.find(why), std::string::npos) << result.err;
        // A file left over from this case would make the check pass in the next one even if its
        // command had not run.
        fs::remove(scratch / "ran");
    }
    // The first merge request of a CI set-up has no main-branch report yet.
    ScriptTotals({10});
    auto first =
        Run({"run", "--fail-open", "--max-regression=5", "--baseline", scratch / "missing.json", "acme/shop", "true"});
    EXPECT_EQ(first.status, 0);
    EXPECT_TRUE(withoutProgress(first.err).starts_with("[Morvalen] Performance budget not checked: the baseline file"))
        << first.err;
}

TEST_F(RunSeries, WarmUpsComeFirstUnprofiledAndReadNothing) {
    WriteFile(scratch / "job.php", R"(<?php
$ref = getenv('MORVALEN_REF');
echo "ref=$ref input=" . trim(stream_get_contents(STDIN)) . "\n";
)");
    // Two totals for four runs: the warm-ups take no session and so none of the scripted traces.
    ScriptTotals({40, 20});
    auto result = Run({"run", "-o", "--warmup=2", "--samples=2", "acme/shop", "php", scratch / "job.php"}, "piped\n");
    ASSERT_EQ(result.status, 0) << result.err;
    // The empty reference shows that a warm-up gets no session. Its empty input matters as much: a
    // warm-up that read "piped" would leave nothing for the first profiled run.
    EXPECT_TRUE(result.out.find("ref= input=\nref= input=\nref=ref-1 input=piped\nref=ref-2 input=\n") !=
                std::string::npos)
        << result.out;
    EXPECT_TRUE(withoutDurations(result.err)
                    .starts_with("[Morvalen] Warm-up run 1 of 2: D\n[Morvalen] Warm-up run 2 of 2: D\n"
                                 "[Morvalen] Profiling run 1 of 2: D\n[Morvalen] Profiling run 2 of 2: D\n"))
        << result.err;
    EXPECT_EQ(service->RequestsTo("/apps/api/acme/shop/cli-profiling-hash").size(), 2u);

    // A failing warm-up ends the command before any profiled run.
    auto failing = Run({"run", "--warmup=3", "--samples=2", "--format=json", "acme/shop", "sh", "-c", "exit 7"});
    EXPECT_EQ(failing.status, 7);
    EXPECT_EQ(service->RequestsTo("/apps/api/acme/shop/cli-profiling-hash").size(), 2u);
    auto report = utils::json::Parse(failing.out);
    ASSERT_TRUE(report) << failing.out;
    EXPECT_EQ((*report)["runs"], 0);
    EXPECT_EQ((*report)["exitStatus"], 7);  // the status the command ends with
    EXPECT_EQ((*report)["stopped"], "warm-up run 1 exited with status 7");
    EXPECT_NE(failing.err.find("[Morvalen] The series stopped before run 1 of 2: warm-up run 1 exited with status 7\n"),
              std::string::npos)
        << failing.err;
}

TEST_F(RunSeries, OutliersAreShownAndWarnedAbout) {
    // The sum is 950, so the mean is 95. Nine deviations of 45 and one of 405 give squares of
    // 182250, and the root of a ninth of that is 142. One slow run lifts the mean to nearly twice
    // the usual 50 ms, which is why it is named. The other nine totals are equal, so the outlier
    // has to be found without any spread among them.
    ScriptTotals({50, 50, 50, 50, 50, 500, 50, 50, 50, 50});
    auto result = Run({"run", "--samples=10", "acme/shop", "true"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("Totals in run order:  ▁▁▁▁▁█▁▁▁▁\nOutliers: run 6 (500 ms)\n"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("Mean ± σ:             95 ± 142 ms\n"), std::string::npos) << result.out;
    EXPECT_EQ(withoutProgress(result.err),
              "[Morvalen] Warning: 1 statistical outliers in GET /shop/cart; a warm-up (--warmup) or a "
              "quieter machine may help\n");
}

TEST_F(RunSeries, BadFlagsRunNothingAndAskNothing) {
    // Where a flag has a range, the cases lie just outside its ends, such as 0 and 101 for 1 to
    // 100. The `--baseline` case names a file that need not exist, because the missing
    // `--max-regression` is reported first.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--samples=0"}, R"(invalid argument "0" for "--samples" flag: must be between 1 and 100)"},
        {{"--samples=101"}, R"(invalid argument "101" for "--samples" flag: must be between 1 and 100)"},
        {{"--samples=2", "--sampling=50"}, "cannot use --samples together with --sampling below 100"},
        {{"--warmup=-1"}, R"(invalid argument "-1" for "--warmup" flag: must be between 0 and 100)"},
        {{"--warmup=101"}, R"(invalid argument "101" for "--warmup" flag: must be between 0 and 100)"},
        {{"--max-layer", "sql"}, R"(invalid argument "sql" for "--max-layer" flag: must be NAME=MILLISECONDS)"},
        {{"--max-response-time=0"},
         R"(invalid argument "0" for "--max-response-time" flag: must be a positive number of milliseconds)"},
        {{"--max-regression=1001"},
         R"(invalid argument "1001" for "--max-regression" flag: must be between 1 and 1000)"},
        {{"--max-regression=ten"},
         R"(invalid argument "ten" for "--max-regression" flag: parsing "ten": invalid syntax)"},
        {{"--baseline", "main.json"}, "--baseline needs --max-regression"},
        {{"--significance=0"},
         R"(invalid argument "0" for "--significance" flag: must be a decimal between 0.001 and 0.5)"},
        {{"--significance=0.6"},
         R"(invalid argument "0.6" for "--significance" flag: must be a decimal between 0.001 and 0.5)"},
        {{"--significance=x"},
         R"(invalid argument "x" for "--significance" flag: must be a decimal between 0.001 and 0.5)"},
        {{"--min-samples=0"}, R"(invalid argument "0" for "--min-samples" flag: must be between 1 and 100)"},
        {{"--min-samples=101"}, R"(invalid argument "101" for "--min-samples" flag: must be between 1 and 100)"},
    };
    // Taken before the loop, so that requests made during the set-up do not count against the
    // cases.
    const auto before = service->Requests().size();
    for (const auto& [flags, error] : cases) {
        SCOPED_TRACE(::testing::PrintToString(flags));
        std::vector<std::string> args = {"run"};
        args.insert(args.end(), flags.begin(), flags.end());
        args.insert(args.end(), {"acme/shop", "touch", scratch / "ran"});
        auto result = Run(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        // Just the start is compared, because a wrong flag is followed by the usage text.
        EXPECT_TRUE(result.err.starts_with("Error: " + error)) << result.err;
        EXPECT_FALSE(fs::exists(scratch / "ran"));
    }
    EXPECT_EQ(service->Requests().size(), before);
}

// A transaction name from the service with a C1 control sequence introducer
// and a right-to-left override reaches neither the terminal nor the JSON raw.
TEST_F(RunSeries, ControlsInNamesAreEscapedInTextAndJson) {
    // In the raw string the escapes stay as typed and go into the JSON that way. The program
    // decodes them into U+009B and U+202E, which are the bytes C2 9B and E2 80 AE in UTF-8, and
    // has to turn them back into visible escapes on output.
    const std::string name = R"(GET /a\u009b2J\u202egpj)";
    for (const std::string format : {"text", "json"}) {
        SCOPED_TRACE(format);
        service->ScriptTracesInOrder({Ready(100, "{}", name)});
        // The budget makes the name appear in a check as well as in the transaction, so both
        // places are covered in each format.
        const auto result =
            Run({"run", "--samples=1", "--max-response-time=500", "--format=" + format, "acme/shop", "true"});
        EXPECT_EQ(result.status, 0) << result.err;
        for (const auto& stream : {result.out, result.err}) {
            EXPECT_EQ(stream.find("\xC2\x9B"), std::string::npos) << stream;
            EXPECT_EQ(stream.find("\xE2\x80\xAE"), std::string::npos) << stream;
        }
        EXPECT_NE(result.out.find(R"(GET /a\u009b2J\u202egpj)"), std::string::npos) << result.out;
    }
}

TEST_F(RunSeries, AGateFailsInOneLineAndKeepsTheUsageForMisuse) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // the end of standard error, or its start when the usage follows
        bool usage;
    };
    // In a gate, a failure of the command or a program that is not found ends in one error line,
    // while a misused flag or missing arguments still bring the usage. With `--samples acme/shop`
    // the flag takes the project as its value, hence an invalid argument and not a missing one.
    const std::vector<Case> cases = {
        {{"--samples=2", "acme/shop", "sh", "-c", "exit 3"}, 3, "Error: exit status 3\n", false},
        {{"--warmup=1", "acme/shop", "no-such-program-here"},
         3,
         "Error: Invalid command name: exec: \"no-such-program-here\": executable file not found in $PATH\n",
         false},
        {{"--samples=0", "acme/shop", "true"},
         1,
         "Error: invalid argument \"0\" for \"--samples\" flag: must be between 1 and 100\nUsage:\n",
         true},
        {{"--samples=2"}, 2, "Error: \nMissing arguments\nUsage:\n", true},
        {{"--samples", "acme/shop"}, 1, "Error: invalid argument \"acme/shop\" for \"--samples\" flag", true},
        // Outside a gate the designed output stays.
        {{"acme/shop", "sh", "-c", "exit 3"}, 3, "Error: \nexit status 3\nUsage:\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::vector<std::string> args = {"run"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto result = Run(args);
        EXPECT_EQ(result.status, c.status);
        if (c.usage) {
            EXPECT_TRUE(result.err.starts_with(c.err)) << result.err;
            EXPECT_NE(result.err.find("\nUsage:\n  morvalen run [flags] [project]"), std::string::npos) << result.err;
        } else {
            // A notice of the summary wait may come first; the error is the last line, and no usage.
            EXPECT_TRUE(withoutProgress(result.err).ends_with(c.err)) << result.err;
            EXPECT_EQ(result.err.find("Usage:"), std::string::npos) << result.err;
        }
    }

    // A rejected token in a gate: the reason, once, without usage.
    WriteSettings(R"({"token":"expired","endpoint":")" + service->BaseUrl() + "\"}");
    const auto rejected = Run({"run", "--samples=2", "acme/shop", "true"});
    EXPECT_EQ(rejected.status, 10);
    EXPECT_TRUE(rejected.err.starts_with("Error: ")) << rejected.err;
    // The first newline is the last character, so the message is exactly one line. A missing
    // newline fails too, since find then returns npos.
    EXPECT_EQ(rejected.err.find('\n'), rejected.err.size() - 1) << rejected.err;
}

}  // namespace
}  // namespace morvalen::testing
