// `morvalen run --max-samples`: a series in steps of --samples that stops as
// soon as every budget check is decided. The built binary against the
// stand-in, which hands out sessions in order, each with its scripted trace.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/service_fixture.hpp"
#include "utils/json.hpp"

namespace morvalen::testing {
namespace {

// A few ms either way, so that no two totals of a side are alike.
constexpr std::array<std::int64_t, 12> kNoise = {-6, 3, -1, 5, 0, -4, 2, 6, -3, 1, 4, -2};

class RunSequential : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        ImportSettings();
    }

    // The traces of `pairs` pairs in the order the sessions are handed out
    // (R C, C R, R C, ...): the reference around `reference` ms, the
    // candidate around `candidate` ms.
    void ScriptPairs(std::size_t pairs, std::int64_t reference, std::int64_t candidate) {
        std::vector<standin::ScriptedTraces> runs;
        runs.reserve(2 * pairs);
        const auto trace = [&runs](std::int64_t total) {
            runs.push_back({fmt::format(R"([{{"transaction":"GET /shop/cart","wallTime":{0},"url":"https://t/{1}",)"
                                        R"("layers":{{"sql":{2}}},"id":"t{1}"}}])",
                                        total, runs.size() + 1, total / 10)});
        };
        for (std::size_t pair = 0; pair < pairs; ++pair) {
            const std::int64_t noise = kNoise[pair % kNoise.size()];
            if (pair % 2 == 0) trace(reference + noise);
            trace(candidate + kNoise[(pair + 5) % kNoise.size()]);
            if (pair % 2 == 1) trace(reference + noise);
        }
        service->ScriptTracesInOrder(runs);
    }
    [[nodiscard]] std::vector<std::string> Args(const std::vector<std::string>& flags) const {
        std::vector<std::string> args = {"run"};
        args.insert(args.end(), flags.begin(), flags.end());
        args.insert(args.end(), {"--reference", "curl -s " + service->BaseUrl() + "/shop/cart?side=reference",
                                 "acme/shop", "curl", "-s", service->BaseUrl() + "/shop/cart?side=candidate"});
        return args;
    }
    [[nodiscard]] std::size_t Sessions() const {
        return service->RequestsTo("/apps/api/acme/shop/cli-profiling-hash").size();
    }
    [[nodiscard]] std::string Markdown() const { return scratch / "perf.md"; }
    [[nodiscard]] std::string Junit() const { return scratch / "perf.xml"; }
};

// +50 %: the first look (5 pairs) cannot fail at its level of 0.00009, the
// second (10 pairs, 0.0055) does; the other half of the runs is never made.
TEST_F(RunSequential, AClearRegressionStopsAtTheSecondLook) {
    ScriptPairs(20, 100, 150);
    auto result = Run(Args({"--warmup", "1", "--samples", "5", "--max-samples", "20", "--max-regression", "10",
                            "--format", "json", "--export-markdown", Markdown(), "--export-junit", Junit()}));
    ASSERT_EQ(result.status, 5) << result.out << result.err;
    EXPECT_EQ(Sessions(), 20u);
    EXPECT_EQ(service->RequestsTo("/shop/cart").size(), 22u);  // the two warm-ups only before the first step
    EXPECT_NE(result.err.find("[Morvalen] Profiling run 7 of at most 40: "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("[Morvalen] Stopped after 20 of at most 40 runs: every check decided\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("Profiling run 21 "), std::string::npos);

    const auto report = utils::json::Parse(result.out);
    ASSERT_TRUE(report) << result.out;
    EXPECT_EQ((*report)["samples"], 5);
    EXPECT_EQ((*report)["runs"], 10);
    EXPECT_EQ((*report)["maxSamples"], 20);
    EXPECT_EQ((*report)["stoppedEarly"], true);
    const auto& looks = (*report)["looks"];
    ASSERT_EQ(looks.size(), 2u) << result.out;
    EXPECT_EQ(looks.at(0)["samples"], 5);
    EXPECT_EQ(looks.at(0)["decided"].size(), 0u);
    // The levels of the spending function (tests/support/sequential_reference.py).
    EXPECT_NEAR(looks.at(0)["level"].get<double>(), 8.857543832140e-05, 1e-12);
    EXPECT_NEAR(looks.at(1)["level"].get<double>(), 5.486021242463e-03, 1e-12);
    EXPECT_EQ(looks.at(1)["decided"].dump(),
              R"([{"check":"max-regression","status":"fail","transaction":"GET /shop/cart"}])");
    EXPECT_EQ((*report)["budget"]["checks"].at(0)["status"], "fail");

    const std::string markdown = ReadFile(Markdown());
    EXPECT_NE(markdown.find("10 of at most 20 runs made, and 10 of the reference command.\n"), std::string::npos)
        << markdown;
    EXPECT_NE(markdown.find("Stopped after 20 of at most 40 runs\\: every check decided; looks after 5 samples "),
              std::string::npos)
        << markdown;
    const std::string junit = ReadFile(Junit());
    EXPECT_NE(junit.find("  <properties>\n    <property name=\"maxSamples\" value=\"20\"/>\n"
                         "    <property name=\"runs\" value=\"10\"/>\n"
                         "    <property name=\"stoppedEarly\" value=\"true\"/>\n"
                         "    <property name=\"verdict\" value=\"Stopped after 20 of at most 40 runs: every check "
                         "decided\"/>\n"),
              std::string::npos)
        << junit;
}

// No change and a tight interval: the first look passes it clearly.
TEST_F(RunSequential, AnAASeriesWithATightIntervalStopsEarlyAsPassed) {
    ScriptPairs(20, 100, 100);
    auto result = Run(Args({"--samples", "5", "--max-samples", "20", "--max-regression", "10"}));
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(Sessions(), 10u);
    EXPECT_NE(result.err.find("[Morvalen] Stopped after 10 of at most 40 runs: every check decided\n"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.out.find("\nStopped after 10 of at most 40 runs: every check decided; one look after 5 samples "
                              "(level 8.86e-05, 1 check decided).\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("[OK]   GET /shop/cart: median response time "), std::string::npos) << result.out;
}

// +10 % against a limit of +10 %: never over it, and the interval always
// reaches over it, so every look leaves it open until the limit of runs.
TEST_F(RunSequential, ABorderlineSeriesRunsToTheLimit) {
    ScriptPairs(10, 100, 110);
    auto result = Run(Args({"--samples", "5", "--max-samples", "10", "--max-regression", "10", "--format", "json"}));
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(Sessions(), 20u);
    EXPECT_NE(result.err.find("[Morvalen] Stopped after 20 of at most 20 runs: the limit of 20 runs was reached\n"),
              std::string::npos)
        << result.err;
    const auto report = utils::json::Parse(result.out);
    ASSERT_TRUE(report) << result.out;
    EXPECT_EQ((*report)["stoppedEarly"], false);
    EXPECT_EQ((*report)["looks"].size(), 2u);
    EXPECT_EQ((*report)["looks"].at(1)["decided"].at(0)["status"], "ok");
}

// Without a budget nothing can be decided: every run is made, and the report says so.
TEST_F(RunSequential, WithoutABudgetTheSeriesRunsToTheEnd) {
    ScriptPairs(6, 100, 150);
    auto result = Run(Args({"--samples", "2", "--max-samples", "6"}));
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(Sessions(), 12u);
    EXPECT_NE(result.out.find("Stopped after 12 of at most 12 runs: no budget to decide, the limit of 12 runs was "
                              "reached; no looks.\n"),
              std::string::npos)
        << result.out;
}

TEST_F(RunSequential, FlagErrorsRunNothing) {
    const std::vector<FlagErrorCase> cases = {
        {{"--max-samples", "10"}, "--max-samples needs --samples, the size of each step"},
        {{"--samples", "5", "--max-samples", "3"},
         R"(invalid argument "3" for "--max-samples" flag: must be at least --samples (5))"},
        {{"--samples", "5", "--max-samples", "101"},
         R"(invalid argument "101" for "--max-samples" flag: must be between 2 and 100)"},
        {{"--samples", "1", "--max-samples", "1"},
         R"(invalid argument "1" for "--max-samples" flag: must be between 2 and 100)"},
        {{"--samples", "1", "--max-samples", "10", "--sampling", "50"},
         "cannot use --max-samples together with --sampling below 100"},
    };
    ExpectRunFlagErrors(cases);
    EXPECT_EQ(Sessions(), 0u);
}

}  // namespace
}  // namespace morvalen::testing
