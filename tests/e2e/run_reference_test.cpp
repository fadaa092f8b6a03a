// `morvalen run --reference`: a second command measured in the same job, in
// turn with the wrapped one, as the baseline of --max-regression. The
// built binary against the stand-in, which hands out sessions in order and
// records which session each page request carried.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "profiler/records.hpp"
#include "support/service_fixture.hpp"
#include "utils/json.hpp"

namespace morvalen::testing {
namespace {

class RunReference : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        ImportSettings();
    }

    // The traces of the sessions in the order they are handed out: a trace
    // of GET /shop/cart with the total, id "t<total>" and an sql layer.
    void ScriptTotals(const std::vector<std::int64_t>& totals) {
        std::vector<standin::ScriptedTraces> runs;
        runs.reserve(totals.size());
        for (const auto total : totals) {
            runs.push_back({fmt::format(R"([{{"transaction":"GET /shop/cart","wallTime":{0},"url":"https://t/{0}",)"
                                        R"("layers":{{"sql":{1}}},"id":"t{0}"}}])",
                                        total, total / 10)});
        }
        service->ScriptTracesInOrder(runs);
    }
    [[nodiscard]] std::string Page(const std::string& side) const {
        return service->BaseUrl() + "/shop/cart?side=" + side;
    }
    [[nodiscard]] std::size_t Sessions() const {
        return service->RequestsTo("/apps/api/acme/shop/cli-profiling-hash").size();
    }
};

// Pairs alternate who runs first, each run with its own session; the
// reference string is split as a shell splits it and nothing is expanded.
TEST_F(RunReference, PairsAlternateAndTheReferenceRunsAsTyped) {
    // Sessions in run order: R C C R R C C R; equal sides.
    ScriptTotals({100, 101, 99, 102, 98, 100, 103, 101});
    const std::string reference = "curl -s -H \"X-Quoted: a b\" -H 'X-Home: $HOME' -H X-Glob:\\ * " + Page("reference");
    auto result = Run({"run", "--warmup", "1", "--samples", "4", "--max-regression", "10", "--format", "json",
                       "--reference", reference, "acme/shop", "curl", "-s", Page("candidate")});
    ASSERT_EQ(result.status, 0) << result.out << result.err;

    const auto pages = service->RequestsTo("/shop/cart");
    ASSERT_EQ(pages.size(), 10u);
    std::vector<std::string> order;
    for (const auto& page : pages) {
        const std::string side = page.target.ends_with("reference") ? "R" : "C";
        order.push_back(side + page.Header("X-MORVALEN-REF"));
        if (side == "R") {
            EXPECT_EQ(page.Header("X-Quoted"), "a b");
            EXPECT_EQ(page.Header("X-Home"), "$HOME");
            EXPECT_EQ(page.Header("X-Glob"), "*");
        }
    }
    // The warm-ups unprofiled, the reference's first; then the pairs.
    EXPECT_EQ(order, (std::vector<std::string>{"R", "C", "Rref-1", "Cref-2", "Cref-3", "Rref-4", "Rref-5", "Cref-6",
                                               "Cref-7", "Rref-8"}));
    EXPECT_EQ(Sessions(), 8u);

    const auto report = utils::json::Parse(result.out);
    ASSERT_TRUE(report) << result.out;
    EXPECT_EQ((*report)["runs"], 4);
    EXPECT_NE(result.out.find("  \"runs\": 4,\n  \"reference\": {\n    \"command\": [\n"), std::string::npos);
    EXPECT_EQ((*report)["reference"].dump(),
              R"({"command":["curl","-s","-H","X-Quoted: a b","-H","X-Home: $HOME","-H","X-Glob: *",")" +
                  Page("reference") + R"("],"runs":4})");
    const auto& transaction = (*report)["transactions"].at(0);
    EXPECT_EQ(transaction["count"], 4);
    const auto& side = transaction["reference"];
    std::vector<std::string> keys;
    for (const auto& [key, value] : side.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"count", "layers", "traces", "wallTime"}));
    EXPECT_EQ(side["count"], 4);
    EXPECT_EQ(side["wallTime"]["median"], 100);
    EXPECT_EQ(side["traces"].at(0)["id"], "t100");
    const auto& check = (*report)["budget"]["checks"].at(0);
    EXPECT_EQ(check["status"], "ok");
    EXPECT_EQ(check["baseline"], 100);
    EXPECT_EQ(check["baselineSamples"], 4);

    // Only the candidate's traces went to the history.
    profiler::RunHistory history;
    ASSERT_TRUE(utils::json::Read(ReadFile(HistoryFile()), history));
    std::vector<std::string> ids;
    for (const auto& trace : history["acme/shop"]) ids.push_back(trace.Id);
    EXPECT_EQ(ids, (std::vector<std::string>{"t103", "t100", "t99", "t101"}));
}

TEST_F(RunReference, ASlowerCandidateFailsAgainstTheReference) {
    // R C C R R C C R R C: the candidate 30 % slower.
    ScriptTotals({100, 130, 131, 101, 99, 129, 132, 102, 98, 130});
    auto result = Run({"run", "--samples", "5", "--max-regression", "15", "--max-response-time", "200", "--reference",
                       "curl -s " + Page("reference"), "acme/shop", "curl", "-s", Page("candidate")});
    EXPECT_EQ(result.status, 5) << result.out << result.err;
    // After the candidate's block, the reference beside it.
    EXPECT_NE(result.out.find("Totals in run order:  ▃▆▁█▃\n\nAgainst the reference:\n"
                              "  Transaction   | Layer | Reference | Candidate |                   Change"
                              "                    \n"
                              "----------------+-------+-----------+-----------+------------------------------"
                              "---------------\n"
                              " GET /shop/cart | Total |    100 ms |    130 ms | +30.0% (95% CI +28.0% to +33.0%, "
                              "p = 0.012) \n"
                              "                | sql   |     10 ms |     13 ms | +30.0% (95% CI +30.0% to +40.0%, "
                              "p = 0.009) \n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("[OK]   GET /shop/cart: median response time 130 ms, limit 200 ms\n"), std::string::npos);
    EXPECT_NE(result.out.find("[FAIL] GET /shop/cart: median response time 130 ms against the reference 100 ms "
                              "(+30.0%, "),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("; most grown: sql +30% (10 ms to 13 ms); compare: " + service->BaseUrl() +
                              "/o/acme/shop/trace/t130/compare/t100\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.err.find("Error: performance budget exceeded: GET /shop/cart"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("Warning"), std::string::npos) << result.err;
}

TEST_F(RunReference, AFailingReferenceRunEndsTheSeriesWithItsStatus) {
    const std::string counter = scratch / "count";
    const std::string reference = fmt::format(
        "sh -c 'n=$(cat {0} 2>/dev/null || echo 0); n=$((n+1)); echo $n > {0}; [ $n -lt 2 ] || exit 7'", counter);
    auto result = Run({"run", "--samples", "10", "--format", "json", "--max-regression", "15", "--reference", reference,
                       "acme/shop", "sh", "-c", "exit 0"});
    EXPECT_EQ(result.status, 7) << result.out << result.err;
    EXPECT_EQ(ReadFile(counter), "2\n");
    EXPECT_EQ(Sessions(), 4u);  // R1 C1 C2 R2
    EXPECT_NE(
        result.err.find("[Morvalen] The series stopped after run 4 of 20: reference run 2 exited with status 7\n"),
        std::string::npos)
        << result.err;
    const auto report = utils::json::Parse(result.out);
    ASSERT_TRUE(report) << result.out;
    EXPECT_EQ((*report)["runs"], 2);
    EXPECT_EQ((*report)["reference"]["runs"], 2);
    EXPECT_EQ((*report)["exitStatus"], 7);
    EXPECT_EQ((*report)["stopped"], "reference run 2 exited with status 7");
}

TEST_F(RunReference, FlagErrorsRunNothing) {
    const std::vector<FlagErrorCase> cases = {
        {{"--reference", " \t"}, R"(invalid argument " \t" for "--reference" flag: it names no command)"},
        {{"--reference", "curl 'open"}, R"(invalid argument "curl 'open" for "--reference" flag: a single quote is )"},
        {{"--reference", "curl a\\"}, R"(for "--reference" flag: it ends with a backslash)"},
        {{"--reference", "true", "--max-regression", "10", "--baseline", "main.json"},
         "cannot use --reference together with --baseline"},
    };
    ExpectRunFlagErrors(cases);
    EXPECT_EQ(Sessions(), 0u);
}

}  // namespace
}  // namespace morvalen::testing
